// The best score of a pair without any traceback: a striped score-only
// kernel when the level has one, else two (linear) or six (affine) rolling rows.
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/kernel_table.h"
#include "dp/score_only.h"
#include "dp/viterbi.h"
#include "kernels/kernel_args.h"

namespace ulmora {

using namespace viterbi;

// Turns a pair of sequences into its best alignment score alone, keeping rows of B instead of a
// whole table. Memory is checked first; then a striped kernel takes the pair if the level's table
// has one for T, and its score is returned directly. Otherwise scalar loops fill row i from row i
// - 1 in the workspace's buffers and swap the two. Global mode reads the last row's final cell,
// local mode the largest cell met. The environment variable parsed here only picks the kernel's
// body and has no effect on the scalar loops.
std::int32_t parse_score_variant(const char* value) {
    // Tested first because building a string_view from a null pointer is undefined.
    if (value == nullptr) return ScoreVariant::Default;
    const std::string_view v(value);
    if (v == "twopass") return ScoreVariant::TwoPass;
    if (v == "fused3") return ScoreVariant::Fused3;
    return ScoreVariant::Default;
}

namespace {

// One value per instantiation, read on its first kernel-path call only: a
// later change of the environment is not seen.
template <class T, GapModel G, AlignMode M>
std::int32_t score_variant() {
    static const std::int32_t v = parse_score_variant(std::getenv("ULMORA_SCORE_VARIANT"));
    return v;
}

}  // namespace

template <class T, GapModel G, AlignMode M>
double FullDp<T, G, M>::score_only(DpWorkspace<T>& ws) const {
    this->require_problem_set(this->problem_set);
    // Rows of B only, but B can be as long as any sequence.
    const PairExtent extent = pair_extent<G>(*this);
    // Asked before any buffer grows, for the kernel and the scalar loops alike.
    check_route_memory(extent, DpRoute::ScoreOnly, route_bytes(extent, DpRoute::ScoreOnly));
    constexpr bool affine = G == GapModel::Affine;
    constexpr bool local = M == AlignMode::Local;
    const GapCosts<T> g(*this->params);
    if (const KernelTable* kt = kernel_table_for(this->isa_level)) {
        StripedScoreF64 f64 = nullptr;
        StripedScoreF32 f32 = nullptr;
        if constexpr (std::is_same_v<T, double>)
            f64 = kt->striped_score_only_f64;
        else
            f32 = kt->striped_score_only_f32;
        // At most one pointer can be set, the one matching T. An empty slot falls through to the
        // scalar loops, as a missing table does.
        if (f64 != nullptr || f32 != nullptr) {
            StripedScoreArgs<T> args;
            std::memset(&args, 0, sizeof args);
            args.seq_a = this->a;
            args.len_a = this->rows;
            args.seq_b = this->b;
            args.len_b = this->cols;
            args.subst = this->subst;
            args.alphabet_size = this->alphabet_size;
            // Linear gaps pass an open cost of 0, so the one argument struct serves both gap
            // models.
            args.gap_open_a = affine ? g.oa : T(0);
            args.gap_extend_a = g.ea;
            args.gap_open_b = affine ? g.ob : T(0);
            args.gap_extend_b = g.eb;
            args.local = local ? 1 : 0;
            args.variant = score_variant<T, G, M>();
            args.ws = &ws;
            args.score = 0.0;
            if constexpr (std::is_same_v<T, double>)
                f64(&args);
            else
                f32(&args);
            return args.score;
        }
    }

    const std::int32_t m = this->rows;
    const std::int32_t n = this->cols;
    // Widened before the addition, so n + 1 cannot overflow 32 bits.
    const std::size_t row_len = static_cast<std::size_t>(n) + 1;
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    const T ninf = neg_inf<T>();
    if constexpr (!affine) {
        // The pointers are taken after growing, since growth may move the storage. Old contents do
        // not matter: row 0 is written in full and later cells are written before they are read.
        grow(ws.cur_m, row_len);
        grow(ws.prev_m, row_len);
        T* cur = ws.cur_m.data();
        T* prev = ws.prev_m.data();
        T best = T(0);
        for (std::int32_t j = 0; j <= n; ++j)
            prev[j] = local ? T(0) : (j == 0 ? T(0) : linear_border<T>(j, g.ea));
        if (local && m == 0) return 0.0;
        // poll counts rows down and is renewed when it reaches 0; a renewal of 1 would call
        // rows_until_poll on each row.
        for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
            if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
            const T* srow = S + static_cast<std::int64_t>(this->a[i - 1]) * K;
            cur[0] = local ? T(0) : linear_border<T>(i, g.eb);
            // The left and diagonal neighbours stay in registers: reloading
            // the value just stored puts a store-forwarding delay on the
            // recurrence's critical path. Same operations, same bits.
            const std::uint8_t* bj = this->b;
            T left = cur[0];
            T diag = prev[0];
            for (std::int32_t j = 1; j <= n; ++j) {
                const T above = prev[j];
                const T d = srow[bj[j - 1]] + diag;
                // A step down pays eb, a step right ea. With both 2, diag 5, a substitution of 3,
                // above 7 and left 11, the candidates are 8, 5 and 9, so the cell becomes 9.
                const T up = above - g.eb;
                const T t = up > d ? up : d;
                const T l = left - g.ea;
                T v = l > t ? l : t;
                if (local) {
                    // Flooring at 0 lets a local alignment start at any cell.
                    v = floor0(v);
                    if (v > best) best = v;
                }
                cur[j] = v;
                left = v;
                diag = above;
            }
            std::swap(cur, prev);
        }
        // The swap after each row leaves row m in prev. With m = 0 the loop never ran, and prev[n]
        // is still the border of row 0.
        return static_cast<double>(local ? best : prev[n]);
    } else {
        grow(ws.cur_m, row_len);
        grow(ws.cur_x, row_len);
        grow(ws.cur_y, row_len);
        grow(ws.prev_m, row_len);
        grow(ws.prev_x, row_len);
        grow(ws.prev_y, row_len);
        T* cm = ws.cur_m.data();
        T* cx = ws.cur_x.data();
        T* cy = ws.cur_y.data();
        T* qm = ws.prev_m.data();
        T* qx = ws.prev_x.data();
        T* qy = ws.prev_y.data();
        for (std::int32_t j = 0; j <= n; ++j) {
            if (local) {
                qm[j] = T(0);
                qx[j] = ninf;
                qy[j] = ninf;
            } else {
                // Only the M state is open at the origin; the rest of row 0 is reachable only as
                // one gap run, held in Y.
                qm[j] = j == 0 ? T(0) : ninf;
                qx[j] = ninf;
                qy[j] = j == 0 ? ninf : affine_border<T>(j, g.ea, g.oa);
            }
        }
        T best = T(0);
        if (local && m == 0) return 0.0;
        for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
            if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
            const T* srow = S + static_cast<std::int64_t>(this->a[i - 1]) * K;
            cm[0] = local ? T(0) : ninf;
            cx[0] = local ? ninf : affine_border<T>(i, g.eb, g.ob);
            cy[0] = ninf;
            // Neighbours carried in registers, as in the linear loop.
            const std::uint8_t* bj = this->b;
            T lm = cm[0], lx = cx[0], ly = cy[0];
            T dm = qm[0], dx = qx[0], dy = qy[0];
            for (std::int32_t j = 1; j <= n; ++j) {
                const T um = qm[j], ux = qx[j], uy = qy[j];
                T vm = srow[bj[j - 1]] + best3(dm, dx, dy);
                if (local) vm = floor0(vm);
                // Entering X from M or Y pays open plus extension, staying in X the extension
                // alone: with ob 10 and eb 1, a run of three costs 13. The costs are subtracted
                // one at a time; merging them could change the rounding.
                const T vx = best3((um - g.ob) - g.eb, ux - g.eb, (uy - g.ob) - g.eb);
                const T vy = best3((lm - g.oa) - g.ea, (lx - g.oa) - g.ea, ly - g.ea);
                cm[j] = vm;
                cx[j] = vx;
                cy[j] = vy;
                lm = vm;
                lx = vx;
                ly = vy;
                // The old upper neighbours become the next column's diagonal, so this must follow
                // the use of dm, dx and dy in vm.
                dm = um;
                dx = ux;
                dy = uy;
                if (local) {
                    // A gap state can exceed the cell it came from only if a gap cost is negative;
                    // taking all three covers that too.
                    const T c = best3(vm, vx, vy);
                    if (c > best) best = c;
                }
            }
            std::swap(cm, qm);
            std::swap(cx, qx);
            std::swap(cy, qy);
        }
        // A global alignment may end in a pair or in a gap of either kind, so all three states
        // compete.
        return static_cast<double>(local ? best : best3(qm[n], qx[n], qy[n]));
    }
}

#define ULMORA_INSTANTIATE_SCORE_ONLY(T, G, M) \
    template double FullDp<T, GapModel::G, AlignMode::M>::score_only(DpWorkspace<T>&) const;

// The member template is defined in this source file, so a further combination of T, G and M needs
// its own line here to link from elsewhere.
ULMORA_INSTANTIATE_SCORE_ONLY(float, Linear, Global)
ULMORA_INSTANTIATE_SCORE_ONLY(float, Linear, Local)
ULMORA_INSTANTIATE_SCORE_ONLY(float, Affine, Global)
ULMORA_INSTANTIATE_SCORE_ONLY(float, Affine, Local)
ULMORA_INSTANTIATE_SCORE_ONLY(double, Linear, Global)
ULMORA_INSTANTIATE_SCORE_ONLY(double, Linear, Local)
ULMORA_INSTANTIATE_SCORE_ONLY(double, Affine, Global)
ULMORA_INSTANTIATE_SCORE_ONLY(double, Affine, Local)

#undef ULMORA_INSTANTIATE_SCORE_ONLY

}  // namespace ulmora
