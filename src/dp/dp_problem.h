// The per-pair solvers: one loaded pair problem, its settings and the results
// of the last computation on it. A solver owns no DP tables; every computing
// operation takes the calling thread's DpWorkspace.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/memory_need.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {

template <class T>
struct DpWorkspace;
struct KernelTable;

// What Traceback::Auto becomes for a full-DP solver of one problem type and
// precision: the memory-bounded Hirschberg routes where affine pairs make
// them pay, pointers elsewhere.
template <class T, GapModel G, AlignMode M>
constexpr std::int32_t auto_traceback() {
    if constexpr (G == GapModel::Linear) return Traceback::Pointers;
    else if constexpr (std::is_same_v<T, float>) return Traceback::HirschbergPmax;
    else if constexpr (M == AlignMode::Global) return Traceback::Hirschberg;
    else return Traceback::Pointers;
}

// std::invalid_argument "ulmora: hb_cutoff must be >= 1" for h < 1: a
// Hirschberg split of a block of one row never shrinks it.
void check_hb_cutoff(std::int32_t h);

// std::invalid_argument unless 0 < t <= DBL_MAX and 1/t is finite (NaN and
// the infinities fail); the message prints t with "%f" (NaN as "NaN",
// whatever its sign), or, for a positive t whose reciprocal overflows, with
// "%g" and that reason.
void check_soft_temperature(double t);

// What FullDp and BandedDp share: every data member, the loader's common
// steps, the result accessors and the cell access. Members are plain data that
// the creator and the computing operations write directly.
template <class T>
struct DpSolverBase {
    const std::uint8_t* a = nullptr;
    std::uint64_t m = 0;
    const std::uint8_t* b = nullptr;
    std::uint64_t n = 0;
    const AlignParams* params = nullptr;
    const double* matrix = nullptr;
    const T* subst = nullptr;
    std::vector<float> subst_f32;
    std::int32_t alphabet_size = 0;
    std::int32_t band = 0;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int64_t stride = 0;
    std::uint64_t cells = 0;
    std::vector<std::int32_t> guide_j;
    std::uint8_t striped = 0;
    std::uint8_t rowwise = 0;
    std::uint8_t want_posterior_guide = 0;
    std::vector<std::int32_t> posterior_guide;
    std::int32_t lanes = 0;
    std::int32_t lane = 0;
    std::uint64_t lane_stride = 0;  // per-lane row width of an interpair table
    std::uint8_t has_pointers = 0;
    std::uint8_t has_path = 0;
    std::vector<std::uint8_t> path;
    std::int32_t path_start_i = 0;
    std::int32_t path_start_j = 0;
    std::int32_t hb_cutoff = 512;
    std::int32_t traceback = Traceback::Pointers;
    std::uint8_t traceback_auto = 1;
    std::int32_t seg_len = 0;
    std::int32_t seg_width = 1;
    std::int32_t isa_level = IsaLevel::Auto;
    std::uint8_t problem_set = 0;
    std::uint8_t viterbi_done = 0;
    std::uint8_t fb_done = 0;
    double viterbi_score = 0.0;
    double log_z = 0.0;
    std::int32_t end_i = 0;
    std::int32_t end_j = 0;
    std::int32_t soft_impl = SoftImpl::Scaled;
    std::uint8_t scaled_ok = 0;
    // Set by a scaled pass refused only because its soft score would lose
    // its precision (and not its range).
    std::uint8_t scaled_imprecise = 0;
    std::uint8_t has_soft_counts = 0;
    double soft_temperature = 1.0;
    std::vector<double> exp_subst;
    std::vector<double> soft_counts;
    std::vector<double> letter_acc;
    std::vector<double> row_stats;
    std::vector<std::int32_t> row_ranges;
    double soft_gap_counts[4] = {0.0, 0.0, 0.0, 0.0};
    std::int32_t end_state = 0;
    // Set by an owner that loads the pair for a soft pass: the banded loader
    // then checks the soft pass's memory before the banded Viterbi spans'
    // (which its pages cover), so that a refusal names the routes that fit
    // that owner.
    std::optional<RouteContext> soft_route;

    DpSolverBase() = default;
    explicit DpSolverBase(std::int32_t level) : isa_level(level) {}

    // std::logic_error "ulmora: call set_problem() first" unless the flag is set.
    static void require_problem_set(bool problem_set);

    // log_z after a soft pass, else the Viterbi score; std::logic_error before either.
    double score() const;

    // Accepts 0 < t <= DBL_MAX (so NaN and infinities are refused).
    void set_soft_temperature(double t);

    // Cell (i, j) of a table in the layout the layout members describe:
    // interpair when lanes is set, else striped, else row-major. Unchecked:
    // this runs once per traceback step.
    // Inlined: the tracebacks read three cells a step through these.
    [[gnu::always_inline]] T score_cell(const T* table, std::int32_t i, std::int32_t j) const {
        return table[cell_index_(i, j)];
    }
    std::uint8_t pointer_cell(const std::uint8_t* table, std::int32_t i, std::int32_t j) const {
        return table[cell_index_(i, j)];
    }

protected:
    // Steps shared by both loaders, up to and including the band clamp;
    // leaves problem_set clear.
    // rounded: params' matrix already rounded to T entry by entry (a lane
    // group's table, made once for all its members), or null to round here.
    void load_(const std::uint8_t* a, std::uint64_t m, const std::uint8_t* b, std::uint64_t n,
               const AlignParams* params, std::int32_t band, const T* rounded = nullptr);

    [[gnu::always_inline]] std::int64_t cell_index_(std::int32_t i, std::int32_t j) const {
        const std::int64_t i64 = i;
        if (lanes != 0)
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(lanes) *
                                                 (static_cast<std::uint64_t>(i64) * lane_stride +
                                                  static_cast<std::uint64_t>(j)) +
                                             static_cast<std::uint64_t>(lane));
        if (striped) {
            const std::int64_t w = seg_width;
            const std::int64_t row = i64 * w * (std::int64_t{seg_len} + 1);
            if (j == 0) return row;
            const std::int64_t k = std::int64_t{j} - 1;
            return row + w * (k % seg_len + 1) + k / seg_len;
        }
        return i64 * stride + j;
    }
};

// A pair as the memory estimates see it, from its lengths and the settings
// of the solver that would take it.
template <GapModel G, class T>
PairExtent problem_extent(std::uint64_t m, std::uint64_t n, std::int32_t alphabet_size,
                          std::int32_t hb_cutoff, std::int32_t soft_impl) {
    PairExtent p;
    p.m = m;
    p.n = n;
    p.elem = sizeof(T);
    p.states = G == GapModel::Affine ? 3 : 1;
    p.alphabet = static_cast<std::uint32_t>(alphabet_size);
    p.hb_cutoff = static_cast<std::uint32_t>(std::max(hb_cutoff, 1));
    // "scaled_or_log" runs the scaled pass first and is checked for it; a
    // pair that falls back is checked for the log pass then (soft_entry).
    p.soft_tables = soft_impl == SoftImpl::Log ? 2 : 1;
    return p;
}

// The loaded pair as the memory estimates see it.
template <GapModel G, class T>
PairExtent pair_extent(const DpSolverBase<T>& s) {
    return problem_extent<G, T>(s.m, s.n, s.alphabet_size, s.hb_cutoff, s.soft_impl);
}

// Every gap cost the model uses is >= 0 (NaN fails the test): what a
// Hirschberg traceback needs.
template <GapModel G>
bool gap_costs_admissible(const AlignParams& p) {
    if (!(p.gap_extend_a >= 0.0) || !(p.gap_extend_b >= 0.0)) return false;
    if constexpr (G == GapModel::Affine) {
        if (!(p.gap_open_a >= 0.0) || !(p.gap_open_b >= 0.0)) return false;
    }
    return true;
}

// What a soft pass's memory refusal names for `caller`, whose hard
// traceback setting is `traceback` (Traceback::Auto allowed), under params;
// `rowwise_fill` is the caller's fill setting, under which a double affine
// pointer traceback keeps score tables.
template <class T, GapModel G, AlignMode M>
RouteContext soft_route_context(const AlignParams& params, std::int32_t traceback, SoftCaller caller,
                                bool rowwise_fill = false) {
    RouteContext c;
    c.caller = caller;
    c.rowwise_tables = std::is_same_v<T, double> && G == GapModel::Affine && rowwise_fill;
    c.traceback_auto = traceback == Traceback::Auto;
    c.traceback = c.traceback_auto ? auto_traceback<T, G, M>() : traceback;
    c.gaps_admissible = gap_costs_admissible<G>(params);
    return c;
}

// Aligns over every cell of the (m+1) x (n+1) lattice.
template <class T, GapModel G, AlignMode M>
struct FullDp : DpSolverBase<T> {
    FullDp() = default;
    explicit FullDp(std::int32_t isa_level) : DpSolverBase<T>(isa_level) {}

    // band is validated and clamped as for BandedDp, then ignored by the fills.
    void set_problem(const std::uint8_t* a, std::uint64_t m, const std::uint8_t* b,
                     std::uint64_t n, const AlignParams* params, std::int32_t band);
    // The same with params' matrix already rounded to T by the caller
    // (rounded: see load_), which the fills read instead of their own copy.
    void set_problem_rounded(const std::uint8_t* a, std::uint64_t m, const std::uint8_t* b,
                             std::uint64_t n, const AlignParams* params, std::int32_t band,
                             const T* rounded);

    // Viterbi alignment (viterbi.cpp, score_only.cpp, hirschberg.cpp, best_cell.cpp).

    // Best score, end cell and one traceback source (path bytes, pointer
    // planes or score tables) of the loaded pair, by the route the traceback
    // mode, the length of A and the gap costs select.
    void compute_viterbi(DpWorkspace<T>& ws);
    // The best score alone, in rolling rows; the solver's results are untouched.
    double score_only(DpWorkspace<T>& ws) const;
    // Affine scalar fills: three score tables, or three pointer planes.
    void fill_scores_(DpWorkspace<T>& ws);
    void fill_pointers_(DpWorkspace<T>& ws);
    // Linear scalar fills: the H table, or one pointer plane.
    void fill_linear_scores_(DpWorkspace<T>& ws);
    void fill_linear_pointers_(DpWorkspace<T>& ws);
    // Affine double only: the score tables one row per row-kernel call.
    void fill_rowwise_(DpWorkspace<T>& ws, const KernelTable& table);
    // One call of a striped fill slot (scores or pointers) and its read-back.
    void striped_fill_(DpWorkspace<T>& ws, const KernelTable& table, bool pointers);
    // Divide and conquer in memory linear in n; global, or local between the
    // cells the best-cell passes find.
    void hirschberg_route_(DpWorkspace<T>& ws);
    void hirschberg_(DpWorkspace<T>& ws, int r0, int r1, int c0, int c1);
    void hirschberg_(DpWorkspace<T>& ws, int r0, int r1, int c0, int c1, bool start_in_gap,
                     bool end_in_gap);
    void hirschberg_half_(DpWorkspace<T>& ws, bool reverse, int r_lo, int r_hi, int c_lo, int c_hi,
                          bool in_gap, T* out_vm, T* out_vx, T* out_vy);
    void hirschberg_leaf_(DpWorkspace<T>& ws, int r0, int r1, int c0, int c1, bool start_in_gap,
                          bool end_in_gap);
    void linear_half_(DpWorkspace<T>& ws, bool reverse, int r_lo, int r_hi, int c_lo, int c_hi,
                      T* out);
    void linear_leaf_(DpWorkspace<T>& ws, int r0, int r1, int c0, int c1);
    void best_cell_pass_(DpWorkspace<T>& ws, bool local, bool reverse, int r0, int r1, int c0,
                         int c1, T* best, int* best_i, int* best_j);
    void best_cell_pass_scalar_(DpWorkspace<T>& ws, bool local, bool reverse, int r0, int r1,
                                int c0, int c1, T* best, int* best_i, int* best_j);
    // The score summed along path from (path_start_i, path_start_j).
    T path_score_() const;

    // Soft path (soft*.cpp).
    // Soft score T*log Z(params/T) and its expected counts: scaled pass first
    // unless soft_impl is Log, the log pass on request or as the fallback.
    void compute_forward_back(DpWorkspace<T>& ws);
    // Adds the expected counts of the last log pass on ws into grad.
    void add_expected_counts_log(DpWorkspace<T>& ws, AlignParams& grad) const;
    bool forward_back_scaled_(DpWorkspace<T>& ws);
    void forward_back_log_(DpWorkspace<T>& ws);

    // Hard gradient and guides (hard_grad.cpp).

    // grad's matrix when grad is over the very alphabet object of the loaded
    // params; std::invalid_argument naming both alphabets otherwise.
    double* checked_grad_matrix(AlignParams& grad) const;
    // Adds the counts of the current alignment to grad, which the caller
    // clears: path bytes, else pointer planes, else score tables.
    void add_hard_grad(const DpWorkspace<T>& ws, AlignParams& grad) const;
    // guide_j of the current alignment (m+1 entries, every hole filled).
    std::vector<std::int32_t> guide_from_path(const DpWorkspace<T>& ws) const;
    // The PathOps of the current alignment in forward order, from the source
    // add_hard_grad reads, so they are the steps it counts.
    void alignment_steps(const DpWorkspace<T>& ws, std::vector<std::uint8_t>& steps) const;
    // add_hard_grad from the pointer planes or score tables (never path
    // bytes) and, when guide is not null, the guide of the same walk.
    void add_hard_grad_with_guide(const DpWorkspace<T>& ws, AlignParams& grad,
                                  std::vector<std::int32_t>* guide) const
        requires(G == GapModel::Affine);

    // What the affine score walk needs besides the tables.
    struct ScoreWalk {
        double* grad_matrix = nullptr;
        const FullDp* solver = nullptr;
        std::vector<std::int32_t>* guide = nullptr;
        AlignParams* grad = nullptr;
    };

private:
    void add_hard_grad_from_scores_(const DpWorkspace<T>& ws, const ScoreWalk& walk) const
        requires(G == GapModel::Affine);

public:
};

// Restricts each row to a band of columns around guide_j.
template <class T, GapModel G, AlignMode M>
struct BandedDp : DpSolverBase<T> {
    BandedDp() = default;
    explicit BandedDp(std::int32_t isa_level) : DpSolverBase<T>(isa_level) {}

    // The layout of the banded score tables, set by compute_viterbi and
    // cleared by set_problem: each row's span (row_span) is stored
    // contiguously, row after row, and cell (i, j) of a span lies at index
    // band_row_base[i] + j. Empty: the tables (filled by other code) are
    // row-major over the whole lattice.
    std::vector<std::int64_t> band_row_base;

    // An empty guide asks for the diagonal guide; a given one is moved in
    // after check_guide accepts it.
    void set_problem(const std::uint8_t* a, std::uint64_t m, const std::uint8_t* b,
                     std::uint64_t n, const AlignParams* params, std::int32_t band,
                     std::vector<std::int32_t> guide);

    // Size, then per entry range before order; std::invalid_argument.
    void check_guide(const std::vector<std::int32_t>& guide) const;

    // Last column of row i's band; the first is max(0, guide_j[i] - band),
    // computed inline by every caller.
    std::int32_t band_hi(std::int32_t i) const {
        if (i == this->rows) return this->cols;
        const std::int32_t g = this->guide_j[i];
        const std::int32_t next = this->guide_j[i + 1];
        std::int32_t hi = g + this->band;
        if (g < next - 1) hi = this->band + next - 1;
        return hi < this->cols ? hi : this->cols;
    }

    // Columns of row i that a recurrence over the bands of rows i-1, i and
    // i+1 can read: those bands plus one cell on each side.
    void row_span(std::int32_t i, std::int32_t& lo, std::int32_t& hi) const {
        auto band_lo = [this](std::int32_t r) {
            const std::int32_t v = this->guide_j[r] - this->band;
            return v > 0 ? v : 0;
        };
        lo = band_lo(i);
        hi = band_hi(i);
        if (i > 0) {
            lo = std::min(lo, band_lo(i - 1));
            hi = std::max(hi, band_hi(i - 1));
        }
        if (i < this->rows) {
            lo = std::min(lo, band_lo(i + 1));
            hi = std::max(hi, band_hi(i + 1));
        }
        lo = std::max(0, lo - 1);
        hi = std::min(this->cols, hi + 1);
    }

    // Writes x into every row's span of a row-major table of doubles (stride
    // n+1) and returns x; cells outside the spans are left alone.
    double fill_band(double* table, double x) const;

    // Cell (i, j) of a banded score table. Only the rows' spans exist, so a
    // cell outside row i's span reads as minus infinity, the value of every
    // cell around the band. A walk over an alignment of finite score never
    // gets there; one over a pair whose band holds no finite path wanders
    // through minus-infinity cells by its tie rules. A lane view reads by
    // the same rule: its group's call writes only the union of its lanes'
    // spans (and the border), so a cell outside this lane's span holds
    // another lane's value or one an earlier group left. Row-major tables
    // over the whole lattice (filled by other code), striped ones and a
    // lane layout without a loaded problem (no band to read by) read as the
    // shared access does.
    T score_cell(const T* table, std::int32_t i, std::int32_t j) const {
        const bool lane_view = this->lanes != 0;
        if (this->striped || (lane_view ? !this->problem_set : band_row_base.empty()))
            return DpSolverBase<T>::score_cell(table, i, j);
        std::int32_t lo = 0;
        std::int32_t hi = -1;
        row_span(i, lo, hi);
        if (j < lo || j > hi) return -std::numeric_limits<T>::infinity();
        if (lane_view) return DpSolverBase<T>::score_cell(table, i, j);
        return table[band_row_base[static_cast<std::size_t>(i)] + j];
    }

    // Lays out band_row_base for the loaded problem; returns the number of
    // elements each banded score table needs.
    std::size_t band_layout_();

    // Viterbi alignment (viterbi_banded.cpp).

    // Score tables over the guide band, always the traceback source here.
    void compute_viterbi(DpWorkspace<T>& ws);
    void fill_scores_(DpWorkspace<T>& ws);
    void fill_linear_(DpWorkspace<T>& ws);
    // Affine double only: each row's band through the row kernel.
    void fill_rowwise_(DpWorkspace<T>& ws, const KernelTable& table);
    // Minus infinity into every row's span of a row-major table.
    void preset_band_(T* table) const;
    // Global boundary inside the band; local zeros on row 0 and column 0.
    void band_boundary_(T* main, T* vx, T* vy) const;
    // Last computed column of row i (the last row differs by mode).
    std::int32_t band_last_(std::int32_t i) const;

    // Soft path (soft*.cpp).
    // Soft score T*log Z(params/T) and its expected counts: scaled pass first
    // unless soft_impl is Log, the log pass on request or as the fallback.
    void compute_forward_back(DpWorkspace<T>& ws);
    // Adds the expected counts of the last log pass on ws into grad.
    void add_expected_counts_log(DpWorkspace<T>& ws, AlignParams& grad) const;
    bool forward_back_scaled_(DpWorkspace<T>& ws);
    void forward_back_log_(DpWorkspace<T>& ws);

    // Hard gradient and guides (hard_grad.cpp): as in FullDp; the banded
    // fills keep score tables only, so the walks read those.

    double* checked_grad_matrix(AlignParams& grad) const;
    void add_hard_grad(const DpWorkspace<T>& ws, AlignParams& grad) const;
    std::vector<std::int32_t> guide_from_path(const DpWorkspace<T>& ws) const;
    void alignment_steps(const DpWorkspace<T>& ws, std::vector<std::uint8_t>& steps) const;
    void add_hard_grad_with_guide(const DpWorkspace<T>& ws, AlignParams& grad,
                                  std::vector<std::int32_t>* guide) const
        requires(G == GapModel::Affine);

    struct ScoreWalk {
        double* grad_matrix = nullptr;
        const BandedDp* solver = nullptr;
        std::vector<std::int32_t>* guide = nullptr;
        AlignParams* grad = nullptr;
    };

private:
    void add_hard_grad_from_scores_(const DpWorkspace<T>& ws, const ScoreWalk& walk) const
        requires(G == GapModel::Affine);

public:
};

}  // namespace ulmora
