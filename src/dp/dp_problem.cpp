#include "dp/dp_problem.h"
#include "dp/poll_budget.h"
#include "dp/soft_bands.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace ulmora {

template <class T>
void DpSolverBase<T>::require_problem_set(bool problem_set) {
    if (!problem_set) throw std::logic_error("ulmora: call set_problem() first");
}

template <class T>
double DpSolverBase<T>::score() const {
    // Whichever pass ran last since the load answers: compute_viterbi clears
    // fb_done, compute_forward_back leaves viterbi_done alone.
    if (fb_done) return log_z;
    if (viterbi_done) return viterbi_score;
    throw std::logic_error("ulmora: call compute_viterbi() or compute_forward_back() before score()");
}

void check_hb_cutoff(std::int32_t h) {
    if (h < 1) throw std::invalid_argument("ulmora: hb_cutoff must be >= 1");
}

void check_soft_temperature(double t) {
    // Written as positive tests so that NaN fails them. The soft passes scale
    // by 1/T, so a temperature whose reciprocal overflows (the smallest
    // subnormals) is refused too.
    if (t > 0.0 && t <= DBL_MAX && 1.0 / t <= DBL_MAX) return;
    // A positive temperature too small to invert would print as 0.000000:
    // show it as given, and say why it is refused, since it is finite and > 0.
    // NaN shows as the parameter messages show it: %f would print "-nan" for
    // one whose sign bit is set (inf - inf on x86).
    std::string shown = std::isnan(t) ? std::string("NaN") : std::to_string(t);
    if (t > 0.0 && t <= DBL_MAX) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", t);
        shown = std::string(buf) + " (its reciprocal overflows a double)";
    }
    throw std::invalid_argument("ulmora: soft temperature must be finite and > 0, got " + shown);
}

template <class T>
void DpSolverBase<T>::set_soft_temperature(double t) {
    check_soft_temperature(t);
    soft_temperature = t;
}

template <class T>
void DpSolverBase<T>::load_(const std::uint8_t* a_codes, std::uint64_t m_len,
                            const std::uint8_t* b_codes, std::uint64_t n_len,
                            const AlignParams* p, std::int32_t band_arg, const T* rounded) {
    a = a_codes;
    m = m_len;
    b = b_codes;
    n = n_len;
    params = p;
    matrix = p->matrix.data();
    problem_set = 0;
    viterbi_done = 0;
    fb_done = 0;
    // A solver reused across pairs (a batch thread's working set) must not
    // offer the soft counts of the previous pair as this one's.
    has_soft_counts = 0;
    scaled_ok = 0;
    scaled_imprecise = 0;
    // Every DP index is int32: refusing longer sequences here keeps rows + 1
    // and cols + 1 in range even for callers that did not encode the pair.
    check_sequence_length(m_len);
    check_sequence_length(n_len);
    alphabet_size = p->alphabet->size();
    if (rounded != nullptr) {
        subst = rounded;
    } else if constexpr (std::is_same_v<T, float>) {
        const std::size_t kk = static_cast<std::size_t>(alphabet_size) * alphabet_size;
        subst_f32.resize(kk);
        // Round to nearest once here; entries beyond float range become infinities.
        for (std::size_t k = 0; k < kk; ++k) subst_f32[k] = static_cast<float>(matrix[k]);
        subst = subst_f32.data();
    } else {
        subst = matrix;
    }
    band = band_arg;
    rows = static_cast<std::int32_t>(m_len);
    cols = static_cast<std::int32_t>(n_len);
    stride = std::int64_t{cols} + 1;
    cells = static_cast<std::uint64_t>(std::int64_t{rows} + 1) *
            static_cast<std::uint64_t>(std::int64_t{cols} + 1);
    if (band < 0) throw std::invalid_argument("ulmora: band must be >= 0, got " + std::to_string(band));
    band = std::min(band, cols);
}

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::set_problem(const std::uint8_t* a, std::uint64_t m, const std::uint8_t* b,
                                  std::uint64_t n, const AlignParams* params, std::int32_t band) {
    set_problem_rounded(a, m, b, n, params, band, nullptr);
}

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::set_problem_rounded(const std::uint8_t* a, std::uint64_t m, const std::uint8_t* b,
                                          std::uint64_t n, const AlignParams* params, std::int32_t band,
                                          const T* rounded) {
    this->load_(a, m, b, n, params, band, rounded);
    this->problem_set = 1;
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::set_problem(const std::uint8_t* a, std::uint64_t m, const std::uint8_t* b,
                                    std::uint64_t n, const AlignParams* params, std::int32_t band,
                                    std::vector<std::int32_t> guide) {
    band_row_base.clear();
    this->load_(a, m, b, n, params, band);
    // Before the diagonal guide, which alone takes four bytes a row: a long
    // A makes every per-row structure of a banded call large.
    PairExtent extent = pair_extent<G>(*this);
    if (guide.empty()) extent = around_diagonal_guide(extent, this->band);
    if (this->soft_route) check_soft_memory(extent, this->band, *this->soft_route);
    check_route_memory(extent, DpRoute::Band, route_bytes(extent, DpRoute::Band, this->band),
                       this->band);
    if (guide.empty()) {
        const std::int32_t r = this->rows;
        this->guide_j.resize(static_cast<std::size_t>(r) + 1);
        if (r <= 0) {
            this->guide_j[0] = 0;
        } else {
            // Product first, then the division, halves rounded away from zero.
            const double c = static_cast<double>(this->cols);
            const double rd = static_cast<double>(r);
            PollBudget looks;
            for (std::int32_t i = 0; i <= r; ++i) {
                looks.spend(1);
                this->guide_j[i] = static_cast<std::int32_t>(std::llround(c * static_cast<double>(i) / rd));
            }
        }
    } else {
        check_guide(guide);
        this->guide_j = std::move(guide);
    }
    this->problem_set = 1;
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::check_guide(const std::vector<std::int32_t>& guide) const {
    const std::int64_t r = this->rows;
    const std::int32_t c = this->cols;
    if (static_cast<std::int64_t>(guide.size()) != r + 1)
        throw std::invalid_argument("ulmora: guide_j has " + std::to_string(guide.size()) +
                                    " entries, but sequence A of length " + std::to_string(r) +
                                    " needs " + std::to_string(r + 1) +
                                    " (do the aligned strings spell the input sequences?)");
    // Entry by entry, range before order: a guide that leaves the range where
    // it also decreases reports the range.
    PollBudget looks;
    for (std::int64_t i = 0; i <= r; ++i) {
        looks.spend(1);
        const std::int32_t g = guide[static_cast<std::size_t>(i)];
        if (g < 0 || g > c)
            throw std::invalid_argument("ulmora: guide_j[" + std::to_string(i) + "] = " +
                                        std::to_string(g) + " is outside [0, " + std::to_string(c) +
                                        "] for sequence B of length " + std::to_string(c));
        if (i >= 1) {
            const std::int32_t prev = guide[static_cast<std::size_t>(i - 1)];
            if (g < prev)
                throw std::invalid_argument("ulmora: guide_j decreases at row " + std::to_string(i) +
                                            " (" + std::to_string(prev) + " -> " +
                                            std::to_string(g) + ")");
        }
    }
}

template <class T, GapModel G, AlignMode M>
double BandedDp<T, G, M>::fill_band(double* table, double x) const {
    if (this->rows < 0) return x;
    for (std::int32_t i = 0; i <= this->rows; ++i) {
        std::int32_t lo = 0;
        std::int32_t hi = -1;
        row_span(i, lo, hi);
        double* row = table + static_cast<std::int64_t>(i) * this->stride;
        for (std::int32_t j = lo; j <= hi; ++j) row[j] = x;
    }
    return x;
}

template struct DpSolverBase<float>;
template struct DpSolverBase<double>;

#define ULMORA_INSTANTIATE_SOLVERS(T, G, M) \
    template struct FullDp<T, GapModel::G, AlignMode::M>; \
    template struct BandedDp<T, GapModel::G, AlignMode::M>;

ULMORA_INSTANTIATE_SOLVERS(float, Linear, Global)
ULMORA_INSTANTIATE_SOLVERS(float, Linear, Local)
ULMORA_INSTANTIATE_SOLVERS(float, Affine, Global)
ULMORA_INSTANTIATE_SOLVERS(float, Affine, Local)
ULMORA_INSTANTIATE_SOLVERS(double, Linear, Global)
ULMORA_INSTANTIATE_SOLVERS(double, Linear, Local)
ULMORA_INSTANTIATE_SOLVERS(double, Affine, Global)
ULMORA_INSTANTIATE_SOLVERS(double, Affine, Local)

#undef ULMORA_INSTANTIATE_SOLVERS

}  // namespace ulmora
