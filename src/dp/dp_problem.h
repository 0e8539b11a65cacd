// The per-pair solvers: one loaded pair problem, its settings and the results
// of the last computation on it. A solver owns no DP tables; every computing
// operation takes the calling thread's DpWorkspace.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dp/isa.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {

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
    std::int64_t lane_stride = 0;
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
    std::uint8_t has_soft_counts = 0;
    double soft_temperature = 1.0;
    std::vector<double> exp_subst;
    std::vector<double> soft_counts;
    std::vector<double> letter_acc;
    std::vector<double> row_stats;
    std::vector<std::int32_t> row_ranges;
    double soft_gap_counts[4] = {0.0, 0.0, 0.0, 0.0};
    std::int32_t end_state = 0;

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
    T score_cell(const T* table, std::int32_t i, std::int32_t j) const {
        return table[cell_index_(i, j)];
    }
    std::uint8_t pointer_cell(const std::uint8_t* table, std::int32_t i, std::int32_t j) const {
        return table[cell_index_(i, j)];
    }

protected:
    // Steps shared by both loaders, up to and including the band clamp;
    // leaves problem_set clear.
    void load_(const std::uint8_t* a, std::uint64_t m, const std::uint8_t* b, std::uint64_t n,
               const AlignParams* params, std::int32_t band);

    std::int64_t cell_index_(std::int32_t i, std::int32_t j) const {
        const std::int64_t i64 = i;
        if (lanes != 0) return std::int64_t{lanes} * (i64 * lane_stride + j) + lane;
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

// Aligns over every cell of the (m+1) x (n+1) lattice.
template <class T, GapModel G, AlignMode M>
struct FullDp : DpSolverBase<T> {
    FullDp() = default;
    explicit FullDp(std::int32_t isa_level) : DpSolverBase<T>(isa_level) {}

    // band is validated and clamped as for BandedDp, then ignored by the fills.
    void set_problem(const std::uint8_t* a, std::uint64_t m, const std::uint8_t* b,
                     std::uint64_t n, const AlignParams* params, std::int32_t band);

    // Viterbi alignment (viterbi.cpp, hirschberg.cpp).

    // Soft path (soft*.cpp).

    // Hard gradient and guides (hard_grad.cpp).
};

// Restricts each row to a band of columns around guide_j.
template <class T, GapModel G, AlignMode M>
struct BandedDp : DpSolverBase<T> {
    BandedDp() = default;
    explicit BandedDp(std::int32_t isa_level) : DpSolverBase<T>(isa_level) {}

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

    // Viterbi alignment (viterbi_banded.cpp).

    // Soft path (soft*.cpp).

    // Hard gradient and guides (hard_grad.cpp).
};

}  // namespace ulmora
