// Full-DP Viterbi alignment: route selection and the full-table fills.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/kernel_table.h"
#include "dp/viterbi.h"
#include "kernels/kernel_args.h"

namespace ulmora {

using namespace viterbi;

namespace {

// 2 MiB, compared with the byte size of one whole score table. For double that is 262144 cells, so
// a pair of 511 by 511, whose table has 512 * 512 cells, still just fits.
constexpr std::uint64_t kSmallTableBytes = std::uint64_t{2} << 20;

// What the traceback will work from, chosen before the fill itself. Pointers states the wish only:
// an affine pair on that route may still end up with score tables, when the chosen kernel writes
// no pointers.
enum class Route { Scores, Pointers, Hirschberg };

}  // namespace

// Works in three stages: pick a route from the traceback mode and the length of A, pick a fill
// that the kernel table can provide, then run it under the memory check. The order matters,
// because the check needs to know which tables the fill will keep. An exception at any stage
// leaves viterbi_done at 0.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::compute_viterbi(DpWorkspace<T>& ws) {
    this->require_problem_set(this->problem_set);
    // Cleared first, so that a refused or failed call never leaves an earlier
    // result looking current.
    this->viterbi_done = 0;
    this->fb_done = 0;
    this->striped = 0;
    this->has_pointers = 0;
    this->has_path = 0;
    this->lanes = 0;
    // Every route refuses it, not only Hirschberg's, so that a bad cutoff
    // shows on the first pair whatever its length.
    check_hb_cutoff(this->hb_cutoff);

    constexpr bool affine = G == GapModel::Affine;
    constexpr bool is_double = std::is_same_v<T, double>;
    const std::int32_t tb = this->traceback;
    const bool hb_mode = tb == Traceback::Hirschberg || tb == Traceback::HirschbergPmax;
    // Strictly greater, so an A of exactly hb_cutoff rows still counts as short and takes the
    // pointer route.
    const bool long_a = this->rows > this->hb_cutoff;
    // The pointer route a Hirschberg mode falls back to for a long A.
    const bool hb_fallback = hb_mode && long_a;

    Route route = Route::Scores;
    if (tb == Traceback::Pointers) {
        route = Route::Pointers;
        // A small linear table costs less than a pointer plane's bookkeeping.
        if constexpr (!affine) {
            // Applies only when the mode was chosen automatically. A caller who asked for pointers
            // by name gets them for small pairs too.
            if (this->traceback_auto && this->cells * sizeof(T) <= kSmallTableBytes)
                route = Route::Scores;
        }
    } else if (hb_mode) {
        // The sign of the gap costs is not tested for a short A, so a negative penalty is accepted
        // here and matters only once A passes the cutoff.
        if (!long_a) {
            route = Route::Pointers;
        } else if (gap_costs_admissible<G>(*this->params)) {
            route = Route::Hirschberg;
        } else if (this->traceback_auto) {
            route = Route::Pointers;
        } else {
            // Only an explicit Hirschberg request gets here, since the automatic mode has already
            // fallen back to pointers. Nothing has been grown yet and the result flags are already
            // cleared.
            throw std::invalid_argument(
                "ulmora: traceback=\"hirschberg\" / \"hirschberg_pmax\" needs non-negative gap "
                "penalties (got a negative one); use traceback=\"pointers\" or \"auto\"");
        }
    }

    // The affine fill, picked once: the memory check judges the tables it
    // keeps, so a pointer route whose fill keeps score tables (the row-wise
    // fill, or a level with a striped score fill and no striped pointer
    // fill) needs those tables.
    enum class Fill { Scalar, Rowwise, StripedScores, StripedPointers, ScalarPointers };
    // A linear problem skips the choice below and keeps Scalar. Its switch is never reached, but
    // pointer_tables reads this value, and Scalar makes that false, so a linear pointer route is
    // judged by its pointer plane.
    Fill fill = Fill::Scalar;
    // Null means there are no kernels to call, and both routes below then use the plain loops of
    // this class.
    const KernelTable* kt = affine ? kernel_table_for(this->isa_level) : nullptr;
    if constexpr (affine) {
        if (route == Route::Scores) {
            if (kt == nullptr) fill = Fill::Scalar;
            else if constexpr (is_double) {
                // The order is row-wise if asked for, then striped, then row-wise again as a
                // substitute where the level has no striped score kernel, and the scalar loop
                // last. Each kernel pointer is tested here because the fill methods call it
                // without another check.
                if (this->rowwise && kt->rowwise_row_local != nullptr) fill = Fill::Rowwise;
                else if (kt->striped_scores_f64 != nullptr) fill = Fill::StripedScores;
                else if (kt->rowwise_row_local != nullptr) fill = Fill::Rowwise;
                else fill = Fill::Scalar;
            } else {
                fill = kt->striped_scores_f32 != nullptr ? Fill::StripedScores : Fill::Scalar;
            }
        } else if (route == Route::Pointers) {
            if (kt == nullptr) fill = Fill::ScalarPointers;
            else if constexpr (is_double) {
                // The row-wise fill keeps three tables of doubles, 24 bytes a cell, against 3
                // bytes a cell for the planes of fill_pointers_. A Hirschberg mode that fell back
                // for a long A therefore ignores the row-wise request and tries the striped
                // pointer kernel first.
                if (this->rowwise && !hb_fallback && kt->rowwise_row_local != nullptr) fill = Fill::Rowwise;
                else if (kt->striped_pointers_f64 != nullptr) fill = Fill::StripedPointers;
                else if (kt->striped_scores_f64 != nullptr) fill = Fill::StripedScores;
                else fill = Fill::ScalarPointers;
            } else {
                if (kt->striped_pointers_f32 != nullptr) fill = Fill::StripedPointers;
                else if (kt->striped_scores_f32 != nullptr) fill = Fill::StripedScores;
                else fill = Fill::ScalarPointers;
            }
        }
    }
    const bool pointer_tables = route == Route::Pointers && (fill == Fill::Rowwise || fill == Fill::StripedScores);
    // Refused before any table grows when the machine cannot hold them.
    const DpRoute need = route == Route::Hirschberg                  ? DpRoute::Hirschberg
                         : route == Route::Scores || pointer_tables ? DpRoute::ScoreTables
                                                                     : DpRoute::PointerPlanes;
    // All growing and filling happens inside this callback, so the check comes before the first
    // allocation. The tables grow in the callback or in the fill it calls, depending on the route.
    with_route_memory(pair_extent<G>(*this), need, 0, [&] {
        if (route == Route::Hirschberg) {
            hirschberg_route_(ws);
        } else if constexpr (!affine) {
            if (route == Route::Scores) {
                // fill_linear_scores_ expects its table to be large enough already, whereas
                // fill_linear_pointers_ grows its own plane and rows.
                grow(ws.h, this->cells);
                fill_linear_scores_(ws);
            } else {
                fill_linear_pointers_(ws);
            }
        } else {
            auto grow_tables = [&] {
                grow(ws.vm, this->cells);
                grow(ws.vx, this->cells);
                grow(ws.vy, this->cells);
            };
            // The row-major fills need (m+1)(n+1) cells; a striped kernel grows
            // the tables to its own layout itself.
            switch (fill) {
                case Fill::Scalar:
                    grow_tables();
                    fill_scores_(ws);
                    break;
                case Fill::Rowwise:
                    grow_tables();
                    fill_rowwise_(ws, *kt);
                    break;
                case Fill::StripedScores: striped_fill_(ws, *kt, false); break;
                case Fill::StripedPointers: striped_fill_(ws, *kt, true); break;
                case Fill::ScalarPointers: fill_pointers_(ws); break;
            }
        }
    });
    // Set last, after the callback has returned, so that a throw from the memory check, a grow or
    // a fill cannot mark a partial table as a result.
    this->viterbi_done = 1;
    this->fb_done = 0;
}

// Packs the problem into a plain argument struct, calls the striped kernel for T, and copies the
// score, end cell and layout back out of the same struct. The kernel pointer selected by the flag
// must not be null; compute_viterbi has checked that when it picked the fill.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::striped_fill_(DpWorkspace<T>& ws, const KernelTable& table, bool pointers) {
    StripedFillArgs<T> args;
    // Fields not assigned below, the outputs among them, reach the kernel as zero instead of as
    // stack contents.
    std::memset(&args, 0, sizeof args);
    const GapCosts<T> g(*this->params);
    args.seq_a = this->a;
    args.len_a = this->rows;
    args.seq_b = this->b;
    args.len_b = this->cols;
    args.subst = this->subst;
    args.alphabet_size = this->alphabet_size;
    args.gap_open_a = g.oa;
    args.gap_extend_a = g.ea;
    args.gap_open_b = g.ob;
    args.gap_extend_b = g.eb;
    args.local = M == AlignMode::Local ? 1 : 0;
    args.ws = &ws;
    if constexpr (std::is_same_v<T, double>)
        (pointers ? table.striped_pointers_f64 : table.striped_scores_f64)(&args);
    else
        (pointers ? table.striped_pointers_f32 : table.striped_scores_f32)(&args);
    this->viterbi_score = args.score;
    this->end_i = args.end_i;
    this->end_j = args.end_j;
    // The kernel reports its end state as a number: 0 is M, 1 is X, and any other value is taken
    // as Y.
    this->end_state = args.end_state == 0 ? DpState::M : (args.end_state == 1 ? DpState::X : DpState::Y);
    this->has_pointers = pointers ? 1 : 0;
    // Only layout 1 marks the tables as striped. Otherwise seg_len and seg_width keep whatever
    // they held before, so they may be read only while striped is 1.
    if (args.layout == 1) {
        this->striped = 1;
        this->seg_len = args.seg_len;
        this->seg_width = args.lanes;
    } else {
        this->striped = 0;
    }
}

// Fills three row-major tables, with cell (i, j) at i * (n + 1) + j. vm ends in an aligned pair,
// vx in a step down that uses a letter of A and pays the b costs, and vy in a step right that uses
// a letter of B and pays the a costs. The tables must already hold this->cells entries.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::fill_scores_(DpWorkspace<T>& ws) {
    constexpr bool local = M == AlignMode::Local;
    const std::int32_t m = this->rows;
    const std::int32_t n = this->cols;
    // Kept in 64 bits so that i * st is too. A pair of 50000 by 50000 has about 2.5e9 cells,
    // beyond the 32-bit range.
    const std::int64_t st = std::int64_t{n} + 1;
    const GapCosts<T> g(*this->params);
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    T* vm = ws.vm.data();
    T* vx = ws.vx.data();
    T* vy = ws.vy.data();
    const T ninf = neg_inf<T>();
    // A border cell that a state cannot reach must lose every comparison, such as vx in row 0 or
    // vy in column 0. The loops below then overwrite only the borders that are reachable.
    std::fill(vm, vm + this->cells, ninf);
    std::fill(vx, vx + this->cells, ninf);
    std::fill(vy, vy + this->cells, ninf);
    // A local alignment may begin at any cell, so the whole border of vm is a free start. A global
    // one starts at (0, 0) only, and its other border cells are leading gaps.
    if (local) {
        for (std::int32_t i = 0; i <= m; ++i) vm[i * st] = T(0);
        for (std::int32_t j = 0; j <= n; ++j) vm[j] = T(0);
    } else {
        vm[0] = T(0);
        for (std::int32_t i = 1; i <= m; ++i) vx[i * st] = affine_border<T>(i, g.eb, g.ob);
        for (std::int32_t j = 1; j <= n; ++j) vy[j] = affine_border<T>(j, g.ea, g.oa);
    }
    std::int32_t ei = 0, ej = 0;
    std::int32_t es = DpState::M;
    // With the strict comparison below, a local pair with no positive cell keeps score 0 at (0, 0)
    // in state M, and among equal maxima the first in row order wins.
    T best = T(0);
    for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
        // rows_until_poll runs once before the loop and again whenever its count is used up. If it
        // returns 3, rows 1 and 2 only count down and row 3 calls it again.
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        const T* srow = S + static_cast<std::int64_t>(this->a[i - 1]) * K;
        const std::int64_t r = i * st;
        const std::int64_t u = r - st;
        for (std::int32_t j = 1; j <= n; ++j) {
            // A pair may follow any of the three states, all read at the diagonal neighbour in the
            // row above.
            T cm = best3(vm[u + j - 1], vx[u + j - 1], vy[u + j - 1]) + srow[this->b[j - 1]];
            if (local) cm = floor0(cm);
            // Opening costs open plus extend, and staying in X costs extend alone. With open 5 and
            // extend 1, an M of 10 gives 4 one row down and 3 in the row after. Coming from Y
            // counts as opening a new gap.
            const T xv = best3((vm[u + j] - g.ob) - g.eb, vx[u + j] - g.eb, (vy[u + j] - g.ob) - g.eb);
            // Reads the current row at j - 1, so columns must run left to right and all three
            // values must be stored before the next column.
            const T yv = best3((vm[r + j - 1] - g.oa) - g.ea, (vx[r + j - 1] - g.oa) - g.ea,
                               vy[r + j - 1] - g.ea);
            vm[r + j] = cm;
            vx[r + j] = xv;
            vy[r + j] = yv;
            if (local) {
                const T c = best3(cm, xv, yv);
                if (c > best) {
                    best = c;
                    ei = i;
                    ej = j;
                    es = state3(cm, xv, yv);
                }
            }
        }
    }
    T score = best;
    if (!local) {
        ei = m;
        ej = n;
        const T a_m = this->score_cell(vm, m, n);
        const T a_x = this->score_cell(vx, m, n);
        const T a_y = this->score_cell(vy, m, n);
        // state3 names the winning state and pick3 takes that state's own value, so the score and
        // end_state always describe the same table.
        es = state3(a_m, a_x, a_y);
        score = pick3(static_cast<std::uint8_t>(es), a_m, a_x, a_y);
    }
    this->end_i = ei;
    this->end_j = ej;
    this->end_state = es;
    this->viterbi_score = static_cast<double>(score);
}

// Runs the same recurrence as fill_scores_ but keeps only two score rows per state, and records
// for each cell and state which state it came from. The byte in ptr_m refers to the diagonal
// neighbour, ptr_x to the cell above and ptr_y to the cell on the left. It grows its own buffers.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::fill_pointers_(DpWorkspace<T>& ws) {
    constexpr bool local = M == AlignMode::Local;
    const std::int32_t m = this->rows;
    const std::int32_t n = this->cols;
    const std::int64_t st = std::int64_t{n} + 1;
    const std::size_t row_len = static_cast<std::size_t>(n) + 1;
    grow(ws.ptr_m, this->cells);
    grow(ws.ptr_x, this->cells);
    grow(ws.ptr_y, this->cells);
    grow(ws.cur_m, row_len);
    grow(ws.cur_x, row_len);
    grow(ws.cur_y, row_len);
    grow(ws.prev_m, row_len);
    grow(ws.prev_x, row_len);
    grow(ws.prev_y, row_len);
    const GapCosts<T> g(*this->params);
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    std::uint8_t* pm = ws.ptr_m.data();
    std::uint8_t* px = ws.ptr_x.data();
    std::uint8_t* py = ws.ptr_y.data();
    T* cm = ws.cur_m.data();
    T* cx = ws.cur_x.data();
    T* cy = ws.cur_y.data();
    T* qm = ws.prev_m.data();
    T* qx = ws.prev_x.data();
    T* qy = ws.prev_y.data();
    const T ninf = neg_inf<T>();

    // Row 0.
    for (std::int32_t j = 0; j <= n; ++j) {
        if (local) {
            qm[j] = T(0);
            qx[j] = ninf;
            qy[j] = ninf;
        } else {
            qm[j] = j == 0 ? T(0) : ninf;
            qx[j] = ninf;
            qy[j] = j == 0 ? ninf : affine_border<T>(j, g.ea, g.oa);
        }
        pm[j] = PathOp::Stop;
        px[j] = 0;
        // The first step of a leading gap comes from M at the corner and the later ones from Y
        // itself, so j = 1, 2, 3 store 0, 2, 2. Column 0 does the same for X with 0, 1, 1.
        py[j] = j <= 1 ? 0 : 2;
    }
    std::int32_t ei = 0, ej = 0;
    std::int32_t es = DpState::M;
    T best = T(0);
    for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        const T* srow = S + static_cast<std::int64_t>(this->a[i - 1]) * K;
        const std::int64_t r = i * st;
        cm[0] = local ? T(0) : ninf;
        cx[0] = local ? ninf : affine_border<T>(i, g.eb, g.ob);
        cy[0] = ninf;
        pm[r] = PathOp::Stop;
        px[r] = i == 1 ? 0 : 1;
        py[r] = 0;
        for (std::int32_t j = 1; j <= n; ++j) {
            const T dm = qm[j - 1], dx = qx[j - 1], dy = qy[j - 1];
            T vmv = best3(dm, dx, dy) + srow[this->b[j - 1]];
            // Taken from the three predecessors before the substitution score is added; that score
            // is the same for all of them and cannot change the winner.
            std::uint8_t bm = state3(dm, dx, dy);
            if (local) {
                vmv = floor0(vmv);
                // Must come after the floor. With a best predecessor of 2 and a substitution score
                // of -3, the cell becomes 0 and its pointer is replaced by Stop, so a path begins
                // after it instead of running through it. An exact 0 is treated alike.
                if (vmv <= T(0)) bm = PathOp::Stop;
            }
            const T xm = (qm[j] - g.ob) - g.eb, xx = qx[j] - g.eb, xy = (qy[j] - g.ob) - g.eb;
            const T vxv = best3(xm, xx, xy);
            const T ym = (cm[j - 1] - g.oa) - g.ea, yx = (cx[j - 1] - g.oa) - g.ea,
                    yy = cy[j - 1] - g.ea;
            const T vyv = best3(ym, yx, yy);
            cm[j] = vmv;
            cx[j] = vxv;
            cy[j] = vyv;
            pm[r + j] = bm;
            px[r + j] = state3(xm, xx, xy);
            py[r + j] = state3(ym, yx, yy);
            if (local) {
                const T c = best3(vmv, vxv, vyv);
                if (c > best) {
                    best = c;
                    ei = i;
                    ej = j;
                    es = state3(vmv, vxv, vyv);
                }
            }
        }
        // Swaps the local pointers, not the data. After the loop the q rows hold row m, and they
        // hold row 0 when A is empty, which is why the global end below reads them and not the c
        // rows.
        std::swap(cm, qm);
        std::swap(cx, qx);
        std::swap(cy, qy);
    }
    T score = best;
    if (!local) {
        ei = m;
        ej = n;
        es = state3(qm[n], qx[n], qy[n]);
        score = pick3(static_cast<std::uint8_t>(es), qm[n], qx[n], qy[n]);
    }
    this->end_i = ei;
    this->end_j = ej;
    this->end_state = es;
    this->viterbi_score = static_cast<double>(score);
    this->has_pointers = 1;
}

// With linear gaps one table is enough, because a gap step costs the same whatever came before it.
// The table ws.h must already hold this->cells entries. end_state is not written here.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::fill_linear_scores_(DpWorkspace<T>& ws) {
    constexpr bool local = M == AlignMode::Local;
    const std::int32_t m = this->rows;
    const std::int32_t n = this->cols;
    const std::int64_t st = std::int64_t{n} + 1;
    const GapCosts<T> g(*this->params);
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    T* h = ws.h.data();
    for (std::int32_t j = 0; j <= n; ++j) h[j] = local ? T(0) : (j == 0 ? T(0) : linear_border<T>(j, g.ea));
    for (std::int32_t i = 1; i <= m; ++i) h[i * st] = local ? T(0) : linear_border<T>(i, g.eb);
    std::int32_t ei = 0, ej = 0;
    T best = T(0);
    for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        const T* srow = S + static_cast<std::int64_t>(this->a[i - 1]) * K;
        const std::int64_t r = i * st;
        const std::int64_t u = r - st;
        for (std::int32_t j = 1; j <= n; ++j) {
            const T d = h[u + j - 1] + srow[this->b[j - 1]];
            const T up = h[u + j] - g.eb;
            const T l = h[r + j - 1] - g.ea;
            // For example, with d = 5, up = 7 and l = 6, t becomes 7 and v stays 7. Ties do not
            // matter to the stored value, only to the pointers that fill_linear_pointers_ writes.
            const T t = up > d ? up : d;
            T v = l > t ? l : t;
            if (local) {
                v = floor0(v);
                if (v > best) {
                    best = v;
                    ei = i;
                    ej = j;
                }
            }
            h[r + j] = v;
        }
    }
    if (local) {
        this->end_i = ei;
        this->end_j = ej;
        this->viterbi_score = static_cast<double>(best);
    } else {
        this->end_i = m;
        this->end_j = n;
        // Also right for an empty sequence, where the corner is a border cell set before the
        // loops.
        this->viterbi_score = static_cast<double>(h[m * st + n]);
    }
}

// Linear counterpart of fill_pointers_: two rolling score rows and one byte per cell that holds
// the move itself, not a predecessor state.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::fill_linear_pointers_(DpWorkspace<T>& ws) {
    constexpr bool local = M == AlignMode::Local;
    const std::int32_t m = this->rows;
    const std::int32_t n = this->cols;
    const std::int64_t st = std::int64_t{n} + 1;
    const std::size_t row_len = static_cast<std::size_t>(n) + 1;
    grow(ws.ptr_m, this->cells);
    grow(ws.cur_m, row_len);
    grow(ws.prev_m, row_len);
    const GapCosts<T> g(*this->params);
    const T* S = this->subst;
    const std::int32_t K = this->alphabet_size;
    std::uint8_t* p = ws.ptr_m.data();
    T* cur = ws.cur_m.data();
    T* prev = ws.prev_m.data();
    for (std::int32_t j = 0; j <= n; ++j) {
        prev[j] = local ? T(0) : (j == 0 ? T(0) : linear_border<T>(j, g.ea));
        // In global mode row 0 leads left to the corner through GapInA and column 0 leads up to it
        // through GapInB, so a path that meets a border can still reach (0, 0). In local mode the
        // border ends the path.
        p[j] = (local || j == 0) ? PathOp::Stop : PathOp::GapInA;
    }
    std::int32_t ei = 0, ej = 0;
    T best = T(0);
    for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
        if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
        const T* srow = S + static_cast<std::int64_t>(this->a[i - 1]) * K;
        const std::int64_t r = i * st;
        cur[0] = local ? T(0) : linear_border<T>(i, g.eb);
        p[r] = local ? PathOp::Stop : PathOp::GapInB;
        // Diagonal and up have no left-to-right dependency; the left pass
        // follows over the final values.
        for (std::int32_t j = 1; j <= n; ++j) {
            const T d = prev[j - 1] + srow[this->b[j - 1]];
            const T up = prev[j] - g.eb;
            // Strict here and in the left pass, so on equal scores the diagonal is kept before the
            // step up, and the step up before the step left.
            const bool take_up = up > d;
            cur[j] = take_up ? up : d;
            p[r + j] = take_up ? PathOp::GapInB : PathOp::Diag;
        }
        // Must go left to right, since cur[j - 1] has to be final before it is extended. With a
        // gap cost of 1, the values 10, 2, 3 become 10, 9, 8: the third cell gains from the new
        // second one.
        for (std::int32_t j = 1; j <= n; ++j) {
            const T l = cur[j - 1] - g.ea;
            if (l > cur[j]) {
                cur[j] = l;
                p[r + j] = PathOp::GapInA;
            }
            if (local) {
                // The floor belongs in this pass, after the left move has been tried. Flooring
                // earlier would let a Stop be decided before the last candidate was known.
                cur[j] = floor0(cur[j]);
                if (cur[j] <= T(0)) p[r + j] = PathOp::Stop;
                if (cur[j] > best) {
                    best = cur[j];
                    ei = i;
                    ej = j;
                }
            }
        }
        std::swap(cur, prev);
    }
    if (local) {
        this->end_i = ei;
        this->end_j = ej;
        this->viterbi_score = static_cast<double>(best);
    } else {
        this->end_i = m;
        this->end_j = n;
        // The last swap moved row m into prev; cur holds an older row.
        this->viterbi_score = static_cast<double>(prev[n]);
    }
    this->has_pointers = 1;
}

// Computes the tables of fill_scores_ one row per kernel call, with borders and end cell handled
// here. The three tables must have been grown by the caller.
template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::fill_rowwise_(DpWorkspace<T>& ws, const KernelTable& table) {
    // The explicit instantiations below also build this method for float and linear problems. The
    // compile-time branch keeps the double-only kernel call out of those.
    if constexpr (!std::is_same_v<T, double> || G != GapModel::Affine) {
        // The row kernels exist for affine double problems only.
        (void)ws;
        (void)table;
        throw std::logic_error("ulmora: internal: row-wise fill needs an affine double problem");
    } else {
        constexpr bool local = M == AlignMode::Local;
        const std::int32_t m = this->rows;
        const std::int32_t n = this->cols;
        const std::int64_t st = std::int64_t{n} + 1;
        const AlignParams& p = *this->params;
        const std::int32_t K = this->alphabet_size;
        double* vm = ws.vm.data();
        double* vx = ws.vx.data();
        double* vy = ws.vy.data();
        const double ninf = neg_inf<double>();
        // Only row 0 and column 0 are set, unlike the full clear in fill_scores_, because the row
        // kernel writes columns 1 to n of each later row.
        for (double* t : {vm, vx, vy}) {
            for (std::int32_t j = 0; j <= n; ++j) t[j] = ninf;
            for (std::int32_t i = 1; i <= m; ++i) t[i * st] = ninf;
        }
        if (local) {
            for (std::int32_t i = 0; i <= m; ++i) vm[i * st] = 0.0;
            for (std::int32_t j = 0; j <= n; ++j) vm[j] = 0.0;
        } else {
            vm[0] = 0.0;
            for (std::int32_t i = 1; i <= m; ++i)
                vx[i * st] = affine_border<double>(i, p.gap_extend_b, p.gap_open_b);
            for (std::int32_t j = 1; j <= n; ++j)
                vy[j] = affine_border<double>(j, p.gap_extend_a, p.gap_open_a);
        }
        // One row for each letter code, holding its score against every position of B, so the
        // kernel can read scores in column order without looking up letters. Entry 0 is padding
        // that keeps profile index j in line with table column j.
        grow(ws.query_profile, static_cast<std::size_t>(K) * static_cast<std::size_t>(st));
        double* prof = ws.query_profile.data();
        for (std::int32_t c = 0; c < K; ++c) {
            double* row = prof + c * st;
            row[0] = 0.0;
            for (std::int32_t j = 1; j <= n; ++j) row[j] = this->matrix[c * K + this->b[j - 1]];
        }
        this->end_i = 0;
        this->end_j = 0;
        this->end_state = DpState::M;
        double best = 0.0;
        const RowwiseRowFn fn = local ? table.rowwise_row_local : table.rowwise_row_global;
        const std::int32_t chunk = table.rowwise_chunk;
        // With an empty B there is no column for a kernel to fill. The local score then stays 0
        // and the global end comes from the column 0 border.
        if (n >= 1) {
            for (std::int32_t i = 1, poll = rows_until_poll(n); i <= m; ++i) {
                if (__builtin_expect(--poll == 0, 0)) poll = rows_until_poll(n);
                const std::int64_t r = i * st;
                const std::int64_t u = r - st;
                // The first three pointers are the row being written and the next three the
                // finished row above it, so rows must be processed in order.
                const double rmax = fn(vm + r, vx + r, vy + r, vm + u, vx + u, vy + u, p.gap_open_a,
                                       p.gap_extend_a, p.gap_open_b, p.gap_extend_b,
                                       prof + static_cast<std::int64_t>(this->a[i - 1]) * st, 1, n,
                                       chunk);
                // The kernel returns a maximum without its place, so the end cell is looked up
                // only for a row that beats the best so far. An equal later row is ignored.
                if (local && rmax > best) {
                    record_row_end(*this, vm, vx, vy, r, i, 1, n, rmax);
                    best = rmax;
                }
            }
        }
        if (local) {
            this->viterbi_score = best;
        } else {
            record_global_end(*this, vm, vx, vy);
        }
    }
}

// The member templates are defined in this source file, so other translation units can link only
// against what is instantiated here. A new member defined above needs its own line in this macro.
#define ULMORA_INSTANTIATE_VITERBI(T, G, M)                                                   \
    template void FullDp<T, GapModel::G, AlignMode::M>::compute_viterbi(DpWorkspace<T>&);     \
    template void FullDp<T, GapModel::G, AlignMode::M>::striped_fill_(DpWorkspace<T>&,        \
                                                                      const KernelTable&, bool); \
    template void FullDp<T, GapModel::G, AlignMode::M>::fill_scores_(DpWorkspace<T>&);        \
    template void FullDp<T, GapModel::G, AlignMode::M>::fill_pointers_(DpWorkspace<T>&);      \
    template void FullDp<T, GapModel::G, AlignMode::M>::fill_linear_scores_(DpWorkspace<T>&); \
    template void FullDp<T, GapModel::G, AlignMode::M>::fill_linear_pointers_(DpWorkspace<T>&); \
    template void FullDp<T, GapModel::G, AlignMode::M>::fill_rowwise_(DpWorkspace<T>&,        \
                                                                      const KernelTable&);

// Covers each pairing of float or double, linear or affine gaps, and global or local mode. Every
// member is built for all eight, even where compute_viterbi would not call it, such as the linear
// fills of an affine problem.
ULMORA_INSTANTIATE_VITERBI(float, Linear, Global)
ULMORA_INSTANTIATE_VITERBI(float, Linear, Local)
ULMORA_INSTANTIATE_VITERBI(float, Affine, Global)
ULMORA_INSTANTIATE_VITERBI(float, Affine, Local)
ULMORA_INSTANTIATE_VITERBI(double, Linear, Global)
ULMORA_INSTANTIATE_VITERBI(double, Linear, Local)
ULMORA_INSTANTIATE_VITERBI(double, Affine, Global)
ULMORA_INSTANTIATE_VITERBI(double, Affine, Local)

#undef ULMORA_INSTANTIATE_VITERBI

}  // namespace ulmora
