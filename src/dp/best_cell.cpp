// Best-cell passes of affine local alignment on the Hirschberg route: a
// score-only sweep of a block (forward and free-start, or reversed and
// anchored at the block's origin) that reports the first cell, in row-major
// order, whose value is strictly greater than 0 and than every earlier one.
#include <cstring>
#include <type_traits>
#include <utility>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/kernel_table.h"
#include "dp/viterbi.h"
#include "kernels/kernel_args.h"

namespace ulmora {

using namespace viterbi;

// Runs the striped kernel of this problem's ISA level when there is one, else the scalar sweep,
// which takes the same arguments.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::best_cell_pass_(DpWorkspace<T>& ws, bool local, bool reverse, int r0,
                                      int r1, int c0, int c1, T* best, int* best_i, int* best_j) {
    // Both pointers exist for either T, but only the one matching T can be set, so a single test
    // below covers a missing table and a missing table entry.
    BestCellF64 f64 = nullptr;
    BestCellF32 f32 = nullptr;
    if (const KernelTable* kt = kernel_table_for(this->isa_level)) {
        if constexpr (std::is_same_v<T, double>)
            f64 = kt->striped_best_cell_f64;
        else
            f32 = kt->striped_best_cell_f32;
    }
    if (f64 == nullptr && f32 == nullptr) {
        best_cell_pass_scalar_(ws, local, reverse, r0, r1, c0, c1, best, best_i, best_j);
        return;
    }
    const GapCosts<T> g(*this->params);
    BestCellArgs<T> args;
    // Fields not assigned below reach the kernel as zero.
    std::memset(&args, 0, sizeof args);
    args.seq_a = this->a;
    args.seq_b = this->b;
    args.subst = this->subst;
    args.alphabet_size = this->alphabet_size;
    args.gap_open_a = g.oa;
    args.gap_extend_a = g.ea;
    args.gap_open_b = g.ob;
    args.gap_extend_b = g.eb;
    // A reversed block starts at its last row and steps back: r0 = 10, r1 = 15 gives offset 14,
    // stride -1 and 5 rows, so 14 down to 10.
    args.a_offset = reverse ? r1 - 1 : r0;
    args.a_stride = reverse ? -1 : 1;
    args.b_offset = reverse ? c1 - 1 : c0;
    args.b_stride = reverse ? -1 : 1;
    args.rows = r1 - r0;
    args.cols = c1 - c0;
    args.local = local ? 1 : 0;
    args.pmax = this->traceback == Traceback::HirschbergPmax ? 1 : 0;
    args.ws = &ws;
    if constexpr (std::is_same_v<T, double>)
        (void)f64(&args);
    else
        (void)f32(&args);
    *best = args.best;
    *best_i = args.best_i;
    *best_j = args.best_j;
}

// Sweeps three states row by row, keeping only the previous and the current row. The reported cell
// counts from 1 at the corner where the sweep starts: (i, j) stands for a[r0 + i - 1] and b[c0 + j
// - 1] forward, a[r1 - i] and b[c1 - j] reversed.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::best_cell_pass_scalar_(DpWorkspace<T>& ws, bool local, bool reverse, int r0,
                                             int r1, int c0, int c1, T* best, int* best_i,
                                             int* best_j) {
    // Starting at 0 means a block with no positive cell, or an empty one, reports 0 at (0, 0).
    T rec = T(0);
    int ri = 0, rj = 0;
    *best = rec;
    *best_i = 0;
    *best_j = 0;
    const int rows = r1 - r0;
    const int cols = c1 - c0;
    if (rows == 0 || cols == 0) return;
    const GapCosts<T> g(*this->params);
    const bool pmax = this->traceback == Traceback::HirschbergPmax;
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    const std::size_t len = static_cast<std::size_t>(cols) + 1;
    // Previous and current rows of the three states share one buffer: cols = 4 gives len = 5, so
    // 30 elements, with px at 5 and cm at 15.
    grow(ws.hb_rows, 6 * len);
    const T* ramp = nullptr;
    if (pmax) {
        grow(ws.hb_ramp, len);
        T* rp = ws.hb_ramp.data();
        for (int k = 0; k < cols; ++k) rp[k] = static_cast<T>(k) * g.ea;
        ramp = rp;
    }
    T* base = ws.hb_rows.data();
    T* pm = base;
    T* px = base + len;
    T* py = base + 2 * len;
    T* cm = base + 3 * len;
    T* cx = base + 4 * len;
    T* cy = base + 5 * len;
    const T ninf = neg_inf<T>();
    // A zero match value in every column lets an alignment begin anywhere along the top edge.
    if (local) {
        for (int j = 0; j <= cols; ++j) {
            pm[j] = T(0);
            px[j] = ninf;
            py[j] = ninf;
        }
    } else {
        affine_row0(pm, px, py, cols, T(0), g);
    }
    // rows_until_poll looks for an interrupt itself and may throw, then says how many rows may
    // pass before the next look.
    for (int i = 1, poll = rows_until_poll(cols); i <= rows; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(cols);
        const std::uint8_t ai = reverse ? this->a[r1 - i] : this->a[r0 + i - 1];
        const T* srow = S + static_cast<std::int64_t>(ai) * K;
        cm[0] = local ? T(0) : ninf;
        cx[0] = best3((pm[0] - g.ob) - g.eb, px[0] - g.eb, (py[0] - g.ob) - g.eb);
        cy[0] = ninf;
        // Equals cy[0] - g.ea, the extension that the plain recurrence would see at j = 1, as
        // ramp[0] is 0.
        T carry = ninf - g.ea;
        for (int j = 1; j <= cols; ++j) {
            const std::uint8_t bj = reverse ? this->b[c1 - j] : this->b[c0 + j - 1];
            T vm = best3(pm[j - 1], px[j - 1], py[j - 1]) + srow[bj];
            // Only the match state is floored; negative gap states do no harm, since rec is never
            // below 0.
            if (local) vm = floor0(vm);
            // Reads only the previous row. Entering a gap pays open plus one extension, so a gap
            // of 3 with open 10 and extend 1 costs 13.
            const T vx = best3((pm[j] - g.ob) - g.eb, px[j] - g.eb, (py[j] - g.ob) - g.eb);
            T vy;
            // Replaces the dependence on cy[j - 1] by a running maximum: adding the ramp makes
            // candidates from different columns comparable, and subtracting it charges the
            // extensions since. With open 10, extend 1 and c = 20 at column 0, carry is 9, and at
            // j = 3 vy is 9 - 2 = 7, the same as 20 - 10 - 3.
            if (pmax) {
                const T c = cx[j - 1] > cm[j - 1] ? cx[j - 1] : cm[j - 1];
                const T t = ((c - g.oa) - g.ea) + ramp[j - 1];
                carry = t >= carry ? t : carry;
                vy = carry - ramp[j - 1];
            } else {
                vy = best3((cm[j - 1] - g.oa) - g.ea, (cx[j - 1] - g.oa) - g.ea, cy[j - 1] - g.ea);
            }
            cm[j] = vm;
            cx[j] = vx;
            cy[j] = vy;
            const T v = best3(vm, vx, vy);
            if (v > rec) {
                rec = v;
                ri = i;
                rj = j;
            }
        }
        // Only pointers move. The old rows now under cm, cx and cy are overwritten from column 0
        // on before being read.
        std::swap(pm, cm);
        std::swap(px, cx);
        std::swap(py, cy);
    }
    *best = rec;
    *best_i = ri;
    *best_j = rj;
}

// The template bodies live in this source file, so other translation units can link only to the
// combinations instantiated here.
#define ULMORA_INSTANTIATE_BEST_CELL(T, G, M)                                                    \
    template void FullDp<T, GapModel::G, AlignMode::M>::best_cell_pass_(                         \
        DpWorkspace<T>&, bool, bool, int, int, int, int, T*, int*, int*);                        \
    template void FullDp<T, GapModel::G, AlignMode::M>::best_cell_pass_scalar_(                  \
        DpWorkspace<T>&, bool, bool, int, int, int, int, T*, int*, int*);

// Neither body consults G or M: both use affine costs from params, and local is a run-time
// argument, so a Global instance can also run a local sweep.
ULMORA_INSTANTIATE_BEST_CELL(float, Linear, Global)
ULMORA_INSTANTIATE_BEST_CELL(float, Linear, Local)
ULMORA_INSTANTIATE_BEST_CELL(float, Affine, Global)
ULMORA_INSTANTIATE_BEST_CELL(float, Affine, Local)
ULMORA_INSTANTIATE_BEST_CELL(double, Linear, Global)
ULMORA_INSTANTIATE_BEST_CELL(double, Linear, Local)
ULMORA_INSTANTIATE_BEST_CELL(double, Affine, Global)
ULMORA_INSTANTIATE_BEST_CELL(double, Affine, Local)

#undef ULMORA_INSTANTIATE_BEST_CELL

}  // namespace ulmora
