// Hirschberg divide and conquer: one optimal alignment in memory linear in
// the columns. A block is split at its middle row by a forward and a reverse
// half pass; blocks of at most hb_cutoff rows are solved from pointer planes.
// Only the upper half recurses; the lower half is handled by the loop, which
// keeps the depth near log2(m / hb_cutoff).
#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/exact_costs.h"
#include "dp/kernel_table.h"
#include "dp/viterbi.h"
#include "kernels/kernel_args.h"

namespace ulmora {

using namespace viterbi;

namespace {
// Rows of the first try of a local alignment's anchored pass (exact values).
constexpr int kAnchoredRows = 64;
}  // namespace

// Finds the path first and scores it afterwards. A global alignment hands the whole matrix to
// hirschberg_. A local one first runs a forward pass for the best end cell, then a pass anchored
// there and running backwards for the start cell, and gives hirschberg_ just the rectangle between
// them, which is then a global problem. The leaves append steps to path from start to end, and
// path_score_ adds up the finished path.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::hirschberg_route_(DpWorkspace<T>& ws) {
    constexpr bool affine = G == GapModel::Affine;
    constexpr bool local = M == AlignMode::Local;
    const std::int32_t m = this->rows;
    const std::int32_t n = this->cols;
    // The leaves only append, so steps left from an earlier run would end up in front of the new
    // path. The start cell is reset as well because path_score_ walks from it, and the global
    // branches leave it at (0, 0).
    this->path.clear();
    this->path_start_i = 0;
    this->path_start_j = 0;
    auto state_of_last_step = [this]() -> std::int32_t {
        if (this->path.empty()) return DpState::M;
        const std::uint8_t op = this->path.back();
        return op == PathOp::GapInB ? DpState::X : (op == PathOp::GapInA ? DpState::Y : DpState::M);
    };
    // An empty local alignment is a valid result: score 0, end cell (0, 0), no steps, and has_path
    // still set. It relies on path and the start cell having been reset above.
    auto empty_local = [this] {
        this->viterbi_score = 0.0;
        this->end_i = 0;
        this->end_j = 0;
        if constexpr (affine) this->end_state = DpState::M;
        this->has_path = 1;
    };

    if constexpr (!local) {
        if constexpr (affine) {
            // Each step consumes a row, a column or both, so m + n steps is the longest possible
            // path. For m = 3 and n = 2 that is five gap steps with no diagonal.
            this->path.reserve(static_cast<std::size_t>(m) + static_cast<std::size_t>(n));
            hirschberg_(ws, 0, m, 0, n, false, false);
            this->end_state = state_of_last_step();
        } else {
            hirschberg_(ws, 0, m, 0, n);
        }
        // The split search yields only split columns and the leaves only steps, so the total has
        // to be recomputed from the path. This must come after hirschberg_ has appended the last
        // block.
        this->viterbi_score = static_cast<double>(path_score_());
        this->end_i = m;
        this->end_j = n;
        this->has_path = 1;
    } else if constexpr (affine) {
        T best = T(0);
        int bi = 0, bj = 0;
        best_cell_pass_(ws, true, false, 0, m, 0, n, &best, &bi, &bj);
        // A best score of zero or less, or an end on row or column 0, leaves no pair to align, so
        // the rectangle search below is skipped.
        if (best <= T(0) || bi < 1 || bj < 1) {
            empty_local();
            return;
        }
        T s = T(0);
        int si = 0, sj = 0;
        const GapCosts<T> g(*this->params);
        if (exact_costs<T>(this->subst, this->alphabet_size, m, n, g.oa, g.ea, g.ob, g.eb)) {
            // The anchored pass back from the end, over the first k rows nearest
            // the end, k doubling. Every cell of that pass scores an alignment
            // ending at the end cell, which a local alignment matches or beats
            // (this route has no gap bonus, so a leading gap only lowers it);
            // with exact values none exceeds the local score, so once these
            // rows reach it, the first cell holding it (row-major, from the
            // end) lies among them and is the whole pass's answer.
            for (int k = std::min(bi, kAnchoredRows);; k = std::min(bi, 2 * k)) {
                // With bi = 200 the tries cover the last 64, then 128, then all 200 rows. The k ==
                // bi test ends the loop even if s never equals best. Each try starts again from
                // the end cell, and doubling keeps the repeated rows within a constant factor of
                // the last try.
                best_cell_pass_(ws, false, true, bi - k, bi, 0, bj, &s, &si, &sj);
                if (s == best || k == bi) break;
            }
        } else {
            // Without exact values, forward and backward sums of the same alignment can round
            // differently, so s == best would be no reliable stop. One pass over all bi rows is
            // used instead.
            best_cell_pass_(ws, false, true, 0, bi, 0, bj, &s, &si, &sj);
        }
        // si and sj count rows and columns backwards from the end cell. With bi = 10 and si = 4
        // the path covers a[6 .. 10), so start_i is 6.
        const int start_i = bi - si;
        const int start_j = bj - sj;
        hirschberg_(ws, start_i, bi, start_j, bj, false, false);
        this->path_start_i = start_i;
        this->path_start_j = start_j;
        this->viterbi_score = this->path.empty() ? 0.0 : static_cast<double>(path_score_());
        this->end_i = bi;
        this->end_j = bj;
        this->end_state = state_of_last_step();
        this->has_path = 1;
    } else {
        // Linear local: the two best-cell passes are plain scalar code.
        const GapCosts<T> g(*this->params);
        const T* S = this->subst;
        const std::int32_t K = this->alphabet_size;
        const std::size_t len = static_cast<std::size_t>(n) + 1;
        // One buffer holds two rows of n + 1 values: the forward row first, the reverse row after
        // it. hirschberg_ reuses hb_rows as scratch, so it may run only once both passes have
        // finished with their rows.
        grow(ws.hb_rows, 2 * len);
        T* row = ws.hb_rows.data();
        for (std::int32_t j = 0; j <= n; ++j) row[j] = T(0);
        T best = T(0);
        int bi = 0, bj = 0;
        for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
            if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
            const T* srow = S + static_cast<std::int64_t>(this->a[i - 1]) * K;
            // Column 0 is never written after its initial zero, so each row starts with 0 both on
            // the diagonal and on the left: a local alignment may begin at any row for free.
            T diag_old = row[0];
            T left = row[0];
            for (std::int32_t j = 1; j <= n; ++j) {
                const T up_old = row[j];
                const T l = left - g.ea;
                const T d = diag_old + srow[this->b[j - 1]];
                const T up = up_old - g.eb;
                const T t = up > d ? up : d;
                T v = l > t ? l : t;
                v = floor0(v);
                row[j] = v;
                // The strict comparison keeps the first of several equal cells in row-major order.
                // As best starts at 0, a cell scoring exactly 0 never becomes the end.
                if (v > best) {
                    best = v;
                    bi = i;
                    bj = j;
                }
                diag_old = up_old;
                left = v;
            }
        }
        if (best <= T(0)) {
            empty_local();
            return;
        }
        // Reverse, anchored at (bi, bj): R(i, k) aligns a[i .. bi) with b[k .. bj) globally.
        T* rr = ws.hb_rows.data() + len;
        // Row bi of the reverse pass: rr[k] is the cost of leaving b[k .. bj) against a gap.
        // Unlike the forward pass nothing is floored at zero, because every alignment here must
        // reach the anchor. With ea = 1 and bj = 3 the row is -3, -2, -1, 0.
        rr[bj] = T(0);
        for (std::int32_t k = bj - 1; k >= 0; --k) rr[k] = rr[k + 1] - g.ea;
        T rbest = rr[0];
        int start_i = bi, start_j = 0;
        for (std::int32_t k = 0; k <= bj; ++k) {
            if (rr[k] > rbest) {
                rbest = rr[k];
                start_i = bi;
                start_j = k;
            }
        }
        for (std::int32_t i = bi - 1, poll = rows_until_poll(n); i >= 0; --i) {
            if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
            const T* srow = S + static_cast<std::int64_t>(this->a[i]) * K;
            // The old rr[bj] is the diagonal neighbour of column bj - 1, so it must be saved
            // before the next line replaces it with the pure gap score of a[i .. bi).
            T diag_old = rr[bj];
            rr[bj] = rr[bj] - g.eb;
            if (rr[bj] > rbest) {
                rbest = rr[bj];
                start_i = i;
                start_j = bj;
            }
            T left = rr[bj];
            for (std::int32_t k = bj - 1; k >= 0; --k) {
                // The row is updated in place from right to left. At this point rr[k] still
                // belongs to row i + 1, diag_old is the old value of column k + 1, and left is its
                // new value. Saving up_old before the write keeps the next column's diagonal
                // intact.
                const T up_old = rr[k];
                const T l = left - g.ea;
                const T d = srow[this->b[k]] + diag_old;
                const T up = up_old - g.eb;
                const T t = up > d ? up : d;
                const T v = l > t ? l : t;
                rr[k] = v;
                if (v > rbest) {
                    rbest = v;
                    start_i = i;
                    start_j = k;
                }
                diag_old = up_old;
                left = v;
            }
        }
        // The start cell must be stored before path_score_ runs, since that method reads a and b
        // from there. hirschberg_ does not use it and takes its bounds as arguments.
        this->path_start_i = start_i;
        this->path_start_j = start_j;
        hirschberg_(ws, start_i, bi, start_j, bj);
        this->viterbi_score = static_cast<double>(path_score_());
        this->end_i = bi;
        this->end_j = bj;
        this->has_path = 1;
    }
}

// Replays the path from its start cell, adding terms in path order. An affine gap pays its open
// when the previous step is of another kind, so a GapInB straight after a GapInA opens anew, and a
// gap at the very start also pays because previous begins at -1. With ob = 2, eb = 1 and a pair
// worth 5, the path Diag, GapInB, GapInB gives 5 - 2 - 1 - 1 = 1.
template <class T, GapModel G, AlignMode M>
T FullDp<T, G, M>::path_score_() const {
    const GapCosts<T> g(*this->params);
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    T sum = T(0);
    std::int64_t i = this->path_start_i;
    std::int64_t j = this->path_start_j;
    int previous = -1;
    for (const std::uint8_t op : this->path) {
        if (op == PathOp::Diag) {
            ++i;
            ++j;
            sum += S[static_cast<std::int64_t>(this->a[i - 1]) * K + this->b[j - 1]];
        } else if (op == PathOp::GapInB) {
            if constexpr (G == GapModel::Affine)
                sum = (previous == PathOp::GapInB ? sum : sum - g.ob) - g.eb;
            else
                sum -= g.eb;
            ++i;
        } else {
            if constexpr (G == GapModel::Affine)
                sum = (previous == PathOp::GapInA ? sum : sum - g.oa) - g.ea;
            else
                sum -= g.ea;
            ++j;
        }
        previous = op;
    }
    return sum;
}

// ---------------------------------------------------------------------------
// Linear gaps

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::linear_half_(DpWorkspace<T>& ws, bool reverse, int r_lo, int r_hi, int c_lo,
                                   int c_hi, T* out) {
    // Scores the row block against every prefix of the column block with a single row of memory:
    // out[j] ends as the best global score of all rows with the first j columns. In reverse both
    // sequences are read from their far ends, so out[j] is for the last j columns.
    const GapCosts<T> g(*this->params);
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    const int rows = r_hi - r_lo;
    const int cols = c_hi - c_lo;
    const std::size_t len = static_cast<std::size_t>(cols) + 1;
    grow(ws.hb_rows, 2 * len);
    T* row = ws.hb_rows.data();
    // Boundaries by repeated subtraction, as the leaves make them.
    row[0] = T(0);
    for (int j = 1; j <= cols; ++j) row[j] = row[j - 1] - g.ea;
    for (int i = 1, poll = rows_until_poll(cols); i <= rows; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(cols);
        // Only the reading direction differs between the halves. For rows 4 to 8 the forward pass
        // reads a[4], a[5], a[6], a[7] and the reverse pass a[7], a[6], a[5], a[4].
        const std::uint8_t ai = reverse ? this->a[r_hi - i] : this->a[r_lo + i - 1];
        const T* srow = S + static_cast<std::int64_t>(ai) * K;
        T diag_old = row[0];
        row[0] = row[0] - g.eb;
        T left = row[0];
        for (int j = 1; j <= cols; ++j) {
            const std::uint8_t bj = reverse ? this->b[c_hi - j] : this->b[c_lo + j - 1];
            const T up_old = row[j];
            const T d = diag_old + srow[bj];
            const T up = up_old - g.eb;
            const T l = left - g.ea;
            const T t = up > d ? up : d;
            const T v = l > t ? l : t;
            row[j] = v;
            diag_old = up_old;
            left = v;
        }
    }
    // The result is copied out because hb_rows is shared scratch: the second half pass overwrites
    // it while the first half's scores are still needed.
    std::memcpy(out, row, len * sizeof(T));
}

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::linear_leaf_(DpWorkspace<T>& ws, int r0, int r1, int c0, int c1) {
    // Solves a small block with one step byte per cell, then walks back from its lower right
    // corner. Memory is (rows + 1) * (cols + 1) bytes, which stays linear in the columns because
    // hirschberg_ limits the rows to hb_cutoff. A block with zero rows works too and yields only
    // GapInA steps.
    const GapCosts<T> g(*this->params);
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    const int rows = r1 - r0;
    const int cols = c1 - c0;
    const std::int64_t st = std::int64_t{cols} + 1;
    grow(ws.ptr_m, static_cast<std::size_t>((std::int64_t{rows} + 1) * st));
    grow(ws.hb_rows, static_cast<std::size_t>(2 * st));
    std::uint8_t* p = ws.ptr_m.data();
    T* prev = ws.hb_rows.data();
    T* cur = prev + st;
    prev[0] = T(0);
    for (int j = 1; j <= cols; ++j) {
        prev[j] = prev[j - 1] - g.ea;
        p[j] = PathOp::GapInA;
    }
    for (int i = 1, poll = rows_until_poll(cols); i <= rows; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(cols);
        const T* srow = S + static_cast<std::int64_t>(this->a[r0 + i - 1]) * K;
        std::uint8_t* pr = p + i * st;
        cur[0] = prev[0] - g.eb;
        pr[0] = PathOp::GapInB;
        for (int j = 1; j <= cols; ++j) {
            const T d = prev[j - 1] + srow[this->b[c0 + j - 1]];
            const T up = prev[j] - g.eb;
            const T l = cur[j - 1] - g.ea;
            // Ties are settled here and fix which of several optimal paths is reported: Diag beats
            // GapInB, and GapInA must be strictly better than both. With d = up = l = 4 the step
            // is Diag; with d = 3 and up = l = 4 it is GapInB.
            std::uint8_t op = up > d ? PathOp::GapInB : PathOp::Diag;
            const T v = up > d ? up : d;
            T h = v;
            if (l > v) {
                h = l;
                op = PathOp::GapInA;
            }
            cur[j] = h;
            pr[j] = op;
        }
        std::swap(prev, cur);
    }
    // The path already holds the steps of the blocks above, so only the part from this index on is
    // reversed at the end.
    const std::size_t first = this->path.size();
    std::int64_t i = rows, j = cols;
    // Row 0 holds only GapInA and column 0 only GapInB, so the walk cannot leave the block. Cell
    // (0, 0) has no byte written, and the loop stops before reading it.
    while (i > 0 || j > 0) {
        const std::uint8_t op = p[i * st + j];
        this->path.push_back(op);
        if (op == PathOp::Diag) {
            --i;
            --j;
        } else if (op == PathOp::GapInB) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(this->path.begin() + static_cast<std::ptrdiff_t>(first), this->path.end());
}

// Splits rows r0 to r1 until the leaf takes over. The upper part is finished completely before the
// loop goes on to the lower one, which is what puts the appended steps in order. hb_cutoff must be
// at least 1: with 0, a one-row block would split into an empty part and itself, and never shrink.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::hirschberg_(DpWorkspace<T>& ws, int r0, int r1, int c0, int c1) {
    for (;;) {
        const int rows = r1 - r0;
        const int cols = c1 - c0;
        if (rows <= this->hb_cutoff) {
            linear_leaf_(ws, r0, r1, c0, c1);
            return;
        }
        const std::size_t len = static_cast<std::size_t>(cols) + 1;
        grow(ws.hb_rows, 2 * len);
        grow(ws.hb_fwd, len);
        grow(ws.hb_bwd, len);
        const int mid = r0 + rows / 2;
        linear_half_(ws, false, r0, mid, c0, c1, ws.hb_fwd.data());
        linear_half_(ws, true, mid, r1, c0, c1, ws.hb_bwd.data());
        const T* fwd = ws.hb_fwd.data();
        const T* bwd = ws.hb_bwd.data();
        T best = neg_inf<T>();
        int kbest = 0;
        // Giving k columns to the upper half leaves cols - k for the lower: with three columns, k
        // = 1 pairs fwd[1] with bwd[2]. Equal sums keep the smallest k, and if no sum exceeds the
        // initial best the split stays at column c0.
        for (int k = 0; k <= cols; ++k) {
            const T s = fwd[k] + bwd[cols - k];
            if (s > best) {
                best = s;
                kbest = k;
            }
        }
        const int split = c0 + kbest;
        // The recursion overwrites hb_fwd and hb_bwd, so from here on only split and mid may be
        // used from this round. The next round fills the buffers afresh.
        hirschberg_(ws, r0, mid, c0, split);
        r0 = mid;
        c0 = split;
    }
}

// ---------------------------------------------------------------------------
// Affine gaps

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::hirschberg_(DpWorkspace<T>& ws, int r0, int r1, int c0, int c1,
                                  bool start_in_gap, bool end_in_gap) {
    // The affine version also has to tell whether a vertical gap run crosses a block's border.
    // start_in_gap forces the block to begin inside such a run and end_in_gap to finish inside
    // one; the half passes leave the open of these border runs uncharged. lowest is the smallest
    // finite value, used below to sort out minus infinity.
    const T lowest = std::numeric_limits<T>::lowest();
    const T ob = static_cast<T>(this->params->gap_open_b);
    for (;;) {
        const int rows = r1 - r0;
        const int cols = c1 - c0;
        if (rows <= this->hb_cutoff) {
            hirschberg_leaf_(ws, r0, r1, c0, c1, start_in_gap, end_in_gap);
            return;
        }
        const std::size_t len = static_cast<std::size_t>(cols) + 1;
        // Three states need two rows each in the scratch buffer, and one result row each per half.
        // In f and bk the M scores come first, X starts at len and Y at 2 * len.
        grow(ws.hb_rows, 6 * len);
        grow(ws.hb_fwd, 3 * len);
        grow(ws.hb_bwd, 3 * len);
        const int mid = r0 + rows / 2;
        T* f = ws.hb_fwd.data();
        T* bk = ws.hb_bwd.data();
        hirschberg_half_(ws, false, r0, mid, c0, c1, start_in_gap, f, f + len, f + 2 * len);
        // The reverse half starts at the bottom of the block, so the flag for its start is
        // end_in_gap.
        hirschberg_half_(ws, true, mid, r1, c0, c1, end_in_gap, bk, bk + len, bk + 2 * len);
        T best = neg_inf<T>();
        int kbest = 0;
        bool cross = false;
        for (int k = 0; k <= cols; ++k) {
            const std::size_t kb = static_cast<std::size_t>(cols - k);
            const T fx = f[len + k];
            const T bx = bk[len + kb];
            const T F = best3(f[k], fx, f[2 * len + k]);
            const T B = best3(bk[kb], bx, bk[2 * len + kb]);
            if (F + B > best) {
                best = F + B;
                kbest = k;
                cross = false;
            }
            // One vertical run through the middle row: both halves charged its open.
            if (fx >= lowest && bx >= lowest) {
                // With ob = 5 and eb = 1, a run of two rows above and two below scores -7 in each
                // half; adding ob once gives -9, the price of one run of four. If both border
                // flags are set, each border run is counted without its open, so merging them into
                // one still saves exactly one open. A tie keeps the plain join, since only a
                // strictly larger sum sets cross.
                const T gsum = (fx + bx) + ob;
                if (gsum > best) {
                    best = gsum;
                    kbest = k;
                    cross = true;
                }
            }
        }
        const int split = c0 + kbest;
        // The same flag closes the upper block and opens the lower one, so both sides agree that
        // the run continues. end_in_gap still belongs to the lower block and stays unchanged
        // through the loop.
        hirschberg_(ws, r0, mid, c0, split, start_in_gap, cross);
        r0 = mid;
        c0 = split;
        start_in_gap = cross;
    }
}

// Affine half pass: for every column count it leaves the best score ending in each of the states
// M, X and Y, kept apart because the caller needs X alone to join a run across the middle row. A
// vector kernel does the work if the table has one; otherwise the scalar code below does.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::hirschberg_half_(DpWorkspace<T>& ws, bool reverse, int r_lo, int r_hi,
                                       int c_lo, int c_hi, bool in_gap, T* out_vm, T* out_vx,
                                       T* out_vy) {
    const GapCosts<T> g(*this->params);
    const bool pmax = this->traceback == Traceback::HirschbergPmax;
    const int rows = r_hi - r_lo;
    const int cols = c_hi - c_lo;
    if (const KernelTable* kt = kernel_table_for(this->isa_level)) {
        HirschbergHalfF64 f64 = nullptr;
        HirschbergHalfF32 f32 = nullptr;
        if constexpr (std::is_same_v<T, double>)
            f64 = pmax ? kt->hirschberg_half_pmax_f64 : kt->hirschberg_half_f64;
        else
            f32 = pmax ? kt->hirschberg_half_pmax_f32 : kt->hirschberg_half_f32;
        // At most one of the two pointers is set, according to T. If the table lacks the kernel
        // both stay null and control falls through to the scalar loop.
        if (f64 != nullptr || f32 != nullptr) {
            HirschbergHalfArgs<T> args;
            // Zeroing the whole struct gives every field not assigned below a defined value.
            std::memset(&args, 0, sizeof args);
            args.seq_a = this->a;
            args.seq_b = this->b;
            args.subst = this->subst;
            args.alphabet_size = this->alphabet_size;
            args.gap_open_a = g.oa;
            args.gap_extend_a = g.ea;
            args.gap_open_b = g.ob;
            args.gap_extend_b = g.eb;
            // Offset and stride express the reading direction: a reverse pass over rows 4 to 8
            // starts at 7 and steps by -1, reading the same symbols in the same order as the
            // scalar loop.
            args.a_offset = reverse ? r_hi - 1 : r_lo;
            args.a_stride = reverse ? -1 : 1;
            args.b_offset = reverse ? c_hi - 1 : c_lo;
            args.b_stride = reverse ? -1 : 1;
            args.rows = rows;
            args.cols = cols;
            args.start_in_gap = in_gap ? 1 : 0;
            args.ws = &ws;
            args.row_vm = out_vm;
            args.row_vx = out_vx;
            args.row_vy = out_vy;
            if constexpr (std::is_same_v<T, double>)
                f64(&args);
            else
                f32(&args);
            return;
        }
    }

    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    const std::size_t len = static_cast<std::size_t>(cols) + 1;
    grow(ws.hb_rows, 6 * len);
    T* base = ws.hb_rows.data();
    T* pm = base;
    T* px = base + len;
    T* py = base + 2 * len;
    T* cm = base + 3 * len;
    T* cx = base + 4 * len;
    T* cy = base + 5 * len;
    const T* ramp = nullptr;
    if (pmax) {
        grow(ws.hb_ramp, len);
        T* rp = ws.hb_ramp.data();
        for (int k = 0; k <= cols; ++k) rp[k] = static_cast<T>(k) * g.ea;
        ramp = rp;
    }
    const T ninf = neg_inf<T>();
    // When the block starts inside a run, the origin gets minus infinity instead of 0. That rules
    // out a diagonal or horizontal first step and leaves the vertical step in row 1 as the only
    // way out.
    affine_row0(pm, px, py, cols, in_gap ? ninf : T(0), g);
    for (int i = 1, poll = rows_until_poll(cols); i <= rows; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(cols);
        const std::uint8_t ai = reverse ? this->a[r_hi - i] : this->a[r_lo + i - 1];
        const T* srow = S + static_cast<std::int64_t>(ai) * K;
        cm[0] = ninf;
        cy[0] = ninf;
        cx[0] = best3((pm[0] - g.ob) - g.eb, px[0] - g.eb, (py[0] - g.ob) - g.eb);
        // This has to follow the general formula, which yields minus infinity from a closed
        // origin. Just the extension is charged, because the open of this run is accounted for
        // outside the block.
        if (in_gap && i == 1) cx[0] = T(0) - g.eb;
        T carry = ninf - g.ea;
        for (int j = 1; j <= cols; ++j) {
            const std::uint8_t bj = reverse ? this->b[c_hi - j] : this->b[c_lo + j - 1];
            cm[j] = best3(pm[j - 1], px[j - 1], py[j - 1]) + srow[bj];
            cx[j] = best3((pm[j] - g.ob) - g.eb, px[j] - g.eb, (py[j] - g.ob) - g.eb);
            if (pmax) {
                // Prefix-maximum form of the horizontal gap: adding the ramp makes candidates from
                // different columns comparable, so one running maximum replaces the chain through
                // cy[j - 1]. With oa = 2, ea = 1 and best M or X values 5 and 3 in columns 0 and
                // 1, the candidates are 2 and 1; the carry stays 2, giving cy[1] = 2 and cy[2] =
                // 1. The chained form gives the same numbers, though floating-point rounding may
                // differ.
                const T c = cx[j - 1] > cm[j - 1] ? cx[j - 1] : cm[j - 1];
                const T t = ((c - g.oa) - g.ea) + ramp[j - 1];
                carry = t >= carry ? t : carry;
                cy[j] = carry - ramp[j - 1];
            } else {
                cy[j] = best3((cm[j - 1] - g.oa) - g.ea, (cx[j - 1] - g.oa) - g.ea, cy[j - 1] - g.ea);
            }
        }
        std::swap(pm, cm);
        std::swap(px, cx);
        std::swap(py, cy);
    }
    // After the last swap pm, px and py point to the final row. With zero rows they still point to
    // row 0, so an empty half gives the right result too.
    std::memcpy(out_vm, pm, len * sizeof(T));
    std::memcpy(out_vx, px, len * sizeof(T));
    std::memcpy(out_vy, py, len * sizeof(T));
}

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::hirschberg_leaf_(DpWorkspace<T>& ws, int r0, int r1, int c0, int c1,
                                       bool start_in_gap, bool end_in_gap) {
    // Solves a small affine block from three planes of bytes, one per state. A byte names the
    // state of the predecessor cell, not the step itself, as the step follows from the plane the
    // walk is in.
    const int rows = r1 - r0;
    const int cols = c1 - c0;
    // The walk below is a do-while and would push one step even for an empty block, so this case
    // must leave early.
    if (rows == 0 && cols == 0) return;
    const GapCosts<T> g(*this->params);
    T end_m, end_x, end_y;
    // Byte of cell (i, j) of a plane, in the layout the fill left.
    std::int64_t plane = 0;
    std::int64_t row_bytes = 0;
    std::int32_t seg_len = 0;
    std::int32_t lanes = 0;
    bool striped_planes = false;

    HirschbergLeafF64 f64 = nullptr;
    HirschbergLeafF32 f32 = nullptr;
    if (const KernelTable* kt = kernel_table_for(this->isa_level)) {
        if constexpr (std::is_same_v<T, double>)
            f64 = kt->hirschberg_leaf_f64;
        else
            f32 = kt->hirschberg_leaf_f32;
    }
    if (f64 != nullptr || f32 != nullptr) {
        HirschbergLeafArgs<T> args;
        std::memset(&args, 0, sizeof args);
        args.seq_a = this->a;
        args.seq_b = this->b;
        args.subst = this->subst;
        args.alphabet_size = this->alphabet_size;
        args.gap_open_a = g.oa;
        args.gap_extend_a = g.ea;
        args.gap_open_b = g.ob;
        args.gap_extend_b = g.eb;
        args.a_offset = r0;
        args.a_stride = 1;
        args.b_offset = c0;
        args.b_stride = 1;
        args.rows = rows;
        args.cols = cols;
        args.start_in_gap = start_in_gap ? 1 : 0;
        args.ws = &ws;
        if constexpr (std::is_same_v<T, double>)
            f64(&args);
        else
            f32(&args);
        end_m = args.end_vm;
        end_x = args.end_vx;
        end_y = args.end_vy;
        seg_len = args.seg_len;
        lanes = args.lanes;
        // In the kernel's layout a row consists of seg_len + 1 groups of lanes bytes. The first
        // group is kept for column 0, so the real columns begin one group later.
        row_bytes = std::int64_t{lanes} * (std::int64_t{seg_len} + 1);
        plane = (std::int64_t{rows} + 1) * row_bytes;
        striped_planes = true;
    } else {
        const T* S = this->subst;
        const std::int32_t K = this->alphabet_size;
        const std::int64_t st = std::int64_t{cols} + 1;
        const std::size_t len = static_cast<std::size_t>(st);
        row_bytes = st;
        plane = (std::int64_t{rows} + 1) * st;
        // The planes lie in the order M, X, Y because byte_at multiplies the state's number by the
        // plane size to find them.
        grow(ws.hb_leaf_ptr, static_cast<std::size_t>(3 * plane));
        grow(ws.hb_rows, 6 * len);
        std::uint8_t* bm = ws.hb_leaf_ptr.data();
        std::uint8_t* bx = bm + plane;
        std::uint8_t* by = bx + plane;
        T* base = ws.hb_rows.data();
        T* pm = base;
        T* px = base + len;
        T* py = base + 2 * len;
        T* cm = base + 3 * len;
        T* cx = base + 4 * len;
        T* cy = base + 5 * len;
        const T ninf = neg_inf<T>();
        pm[0] = start_in_gap ? ninf : T(0);
        px[0] = ninf;
        py[0] = ninf;
        bm[0] = bx[0] = by[0] = PathOp::Stop;
        {
            // Left neighbour in scalars, as in the half pass.
            T lm = pm[0], lx = px[0], ly = py[0];
            // Row 0 can only be reached by horizontal steps. The gap opens from the origin at j =
            // 1; after that lm and lx are minus infinity, so it can only be extended. If the block
            // starts inside a vertical run, the origin is closed and the whole row stays
            // unreachable.
            for (int j = 1; j <= cols; ++j) {
                const T ym = (lm - g.oa) - g.ea, yx = (lx - g.oa) - g.ea, yy = ly - g.ea;
                ly = best3(ym, yx, yy);
                pm[j] = ninf;
                px[j] = ninf;
                py[j] = ly;
                bm[j] = PathOp::Stop;
                bx[j] = PathOp::Stop;
                by[j] = state3(ym, yx, yy);
                lm = ninf;
                lx = ninf;
            }
        }
        for (int i = 1, poll = rows_until_poll(cols); i <= rows; ++i) {
            if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(cols);
            const T* srow = S + static_cast<std::int64_t>(this->a[r0 + i - 1]) * K;
            const std::int64_t r = i * st;
            cm[0] = ninf;
            cy[0] = ninf;
            {
                const T xm = (pm[0] - g.ob) - g.eb, xx = px[0] - g.eb, xy = (py[0] - g.ob) - g.eb;
                cx[0] = best3(xm, xx, xy);
                bx[r] = state3(xm, xx, xy);
            }
            // Replaces the value and byte just stored for column 0: the run entering from above
            // continues for the price of one extension.
            if (start_in_gap && i == 1) {
                cx[0] = T(0) - g.eb;
                bx[r] = DpState::X;
            }
            bm[r] = PathOp::Stop;
            by[r] = PathOp::Stop;
            for (int j = 1; j <= cols; ++j) {
                // M looks at the diagonal neighbour, X at the one above and Y at the one to the
                // left in the current row, so cm and cx of column j - 1 must be complete before
                // cy[j] is computed.
                const T dm = pm[j - 1], dx = px[j - 1], dy = py[j - 1];
                cm[j] = best3(dm, dx, dy) + srow[this->b[c0 + j - 1]];
                bm[r + j] = state3(dm, dx, dy);
                const T xm = (pm[j] - g.ob) - g.eb, xx = px[j] - g.eb, xy = (py[j] - g.ob) - g.eb;
                cx[j] = best3(xm, xx, xy);
                bx[r + j] = state3(xm, xx, xy);
                const T ym = (cm[j - 1] - g.oa) - g.ea, yx = (cx[j - 1] - g.oa) - g.ea,
                        yy = cy[j - 1] - g.ea;
                cy[j] = best3(ym, yx, yy);
                by[r + j] = state3(ym, yx, yy);
            }
            std::swap(pm, cm);
            std::swap(px, cx);
            std::swap(py, cy);
        }
        end_m = pm[cols];
        end_x = px[cols];
        end_y = py[cols];
    }

    // Taken only after either branch has filled the planes, so that it points to the buffer as it
    // stands now.
    const std::uint8_t* planes = ws.hb_leaf_ptr.data();
    auto byte_at = [&](std::uint8_t state, std::int64_t i, std::int64_t j) -> std::uint8_t {
        std::int64_t off = i * row_bytes;
        if (striped_planes) {
            // Columns run down the segment first and then into the next lane. With lanes = 4 and
            // seg_len = 3, column 5 lies in group 4 % 3 + 1 = 2 and lane 4 / 3 = 1, at offset 4 *
            // 2 + 1 = 9 of a 16-byte row.
            if (j > 0) off += std::int64_t{lanes} * ((j - 1) % seg_len + 1) + (j - 1) / seg_len;
        } else {
            off += j;
        }
        return planes[state * plane + off];
    };
    // If the run goes on below the block, the walk must start in X even when another state scores
    // higher here; the split was chosen on that condition.
    std::uint8_t state = end_in_gap ? std::uint8_t{DpState::X} : state3(end_m, end_x, end_y);
    const std::size_t first = this->path.size();
    std::int64_t i = rows, j = cols;
    do {
        // Border guard: a block without any finite path (an infinite gap
        // cost, say) can leave the walk in a state whose move would cross
        // the block's edge. Column 0 can only be left upwards and row 0 only
        // leftwards, so the walk stays inside and the step counts hold.
        if (j == 0)
            state = DpState::X;
        else if (i == 0)
            state = DpState::Y;
        // The state is stored directly as a path step, so the numbers of M, X and Y must equal
        // those of Diag, GapInB and GapInA.
        this->path.push_back(state);
        // The byte has to be read before i and j move, since it belongs to the cell being left. In
        // state X at (3, 2), for example, a byte of 0 means the walk goes on in M at (2, 2).
        const std::uint8_t next = byte_at(state, i, j);
        if (state == DpState::M) {
            --i;
            --j;
        } else if (state == DpState::X) {
            --i;
        } else {
            --j;
        }
        state = next == 1 ? DpState::X : (next == 2 ? DpState::Y : DpState::M);
    } while (i > 0 || j > 0);
    std::reverse(this->path.begin() + static_cast<std::ptrdiff_t>(first), this->path.end());
}

// The member definitions live in this source file, so every combination used elsewhere has to be
// instantiated explicitly. Both hirschberg_ overloads and the linear helpers are instantiated for
// either gap model, so each body must compile even where the route never calls it.
#define ULMORA_INSTANTIATE_HIRSCHBERG(T, G, M)                                                     \
    template void FullDp<T, GapModel::G, AlignMode::M>::hirschberg_route_(DpWorkspace<T>&);        \
    template T FullDp<T, GapModel::G, AlignMode::M>::path_score_() const;                          \
    template void FullDp<T, GapModel::G, AlignMode::M>::linear_half_(DpWorkspace<T>&, bool, int,   \
                                                                     int, int, int, T*);           \
    template void FullDp<T, GapModel::G, AlignMode::M>::linear_leaf_(DpWorkspace<T>&, int, int,    \
                                                                     int, int);                    \
    template void FullDp<T, GapModel::G, AlignMode::M>::hirschberg_(DpWorkspace<T>&, int, int,     \
                                                                    int, int);                     \
    template void FullDp<T, GapModel::G, AlignMode::M>::hirschberg_(DpWorkspace<T>&, int, int,     \
                                                                    int, int, bool, bool);         \
    template void FullDp<T, GapModel::G, AlignMode::M>::hirschberg_half_(                          \
        DpWorkspace<T>&, bool, int, int, int, int, bool, T*, T*, T*);                              \
    template void FullDp<T, GapModel::G, AlignMode::M>::hirschberg_leaf_(DpWorkspace<T>&, int,     \
                                                                         int, int, int, bool, bool);

// Two value types, two gap models and two alignment modes give eight sets. A further type or mode
// needs its own lines here, or its callers will not link.
ULMORA_INSTANTIATE_HIRSCHBERG(float, Linear, Global)
ULMORA_INSTANTIATE_HIRSCHBERG(float, Linear, Local)
ULMORA_INSTANTIATE_HIRSCHBERG(float, Affine, Global)
ULMORA_INSTANTIATE_HIRSCHBERG(float, Affine, Local)
ULMORA_INSTANTIATE_HIRSCHBERG(double, Linear, Global)
ULMORA_INSTANTIATE_HIRSCHBERG(double, Linear, Local)
ULMORA_INSTANTIATE_HIRSCHBERG(double, Affine, Global)
ULMORA_INSTANTIATE_HIRSCHBERG(double, Affine, Local)

#undef ULMORA_INSTANTIATE_HIRSCHBERG

}  // namespace ulmora
