#include "batch/batch_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <emmintrin.h>

#include "dp/guide.h"
#include "dp/hard_grad.h"
#include "dp/memory_need.h"
#include "dp/no_finite_alignment.h"
#include "dp/poll_budget.h"
#include "dp/soft_grad.h"
#include "module/param_checks.h"

namespace ulmora {

std::uint64_t params_hash(const AlignParams& p) {
    std::uint64_t h = 0x14650fb0739d0383ull;
    auto mix = [&h](double v) {
        unsigned char bytes[sizeof(double)];
        std::memcpy(bytes, &v, sizeof(double));
        for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
    };
    mix(p.gap_open_a);
    mix(p.gap_extend_a);
    mix(p.gap_open_b);
    mix(p.gap_extend_b);
    for (double v : p.matrix) mix(v);
    return h;
}

bool params_bit_equal(const AlignParams& a, const AlignParams& b) {
    if (a.alphabet != b.alphabet || a.matrix.size() != b.matrix.size()) return false;
    const double ga[4] = {a.gap_open_a, a.gap_extend_a, a.gap_open_b, a.gap_extend_b};
    const double gb[4] = {b.gap_open_a, b.gap_extend_a, b.gap_open_b, b.gap_extend_b};
    if (std::memcmp(ga, gb, sizeof(ga)) != 0) return false;
    return a.matrix.empty() ||
           std::memcmp(a.matrix.data(), b.matrix.data(), a.matrix.size() * sizeof(double)) == 0;
}

// ---------------------------------------------------------------------------
// Work

template <class T, GapModel G, AlignMode M>
BatchEngine<T, G, M>::Work::Work(const BatchEngine& engine) : grad(&engine.alphabet()) {
    apply_settings(engine.settings_);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::Work::apply_settings(const BatchSettings& s) {
    const std::int32_t t = s.traceback;
    full.traceback_auto = t == Traceback::Auto ? 1 : 0;
    full.traceback = t == Traceback::Auto ? auto_traceback<T, G, M>() : t;
    check_hb_cutoff(s.hb_cutoff);
    full.hb_cutoff = s.hb_cutoff;
    full.rowwise = s.fill_rowwise;
    full.soft_impl = s.soft_impl;
    check_soft_temperature(s.soft_temperature);
    banded.traceback_auto = 0;
    banded.traceback = Traceback::Scores;
    banded.soft_impl = s.soft_impl;
    full.soft_temperature = s.soft_temperature;
    banded.set_soft_temperature(s.soft_temperature);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::Work::forget_pair() noexcept {
    auto forget = [](DpSolverBase<T>& s) {
        s.a = nullptr;
        s.b = nullptr;
        s.m = 0;
        s.n = 0;
        s.params = nullptr;
        s.matrix = nullptr;
        s.subst = nullptr;
        s.problem_set = 0;
        s.viterbi_done = 0;
        s.fb_done = 0;
        s.has_soft_counts = 0;
        s.scaled_ok = 0;
        s.scaled_imprecise = 0;
        s.has_pointers = 0;
        s.has_path = 0;
    };
    forget(full);
    forget(banded);
}

// ---------------------------------------------------------------------------
// Engine

template <class T, GapModel G, AlignMode M>
BatchEngine<T, G, M>::BatchEngine(std::int32_t grad_mode, const BatchSettings& settings)
    : settings_(settings),
      grad_mode_(grad_mode),
      traceback_(settings.traceback == Traceback::Auto ? auto_traceback<T, G, M>()
                                                       : settings.traceback) {
    if (settings_.n_threads <= 0) settings_.n_threads = default_thread_count();
}

template <class T, GapModel G, AlignMode M>
const Alphabet& BatchEngine<T, G, M>::alphabet() const {
    if (alphabet_ == nullptr) throw std::logic_error("ulmora: empty batch has no alphabet");
    return *alphabet_;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::load_pair_(FullDp<T, G, M>& full, std::size_t i) const {
    load_pair_with_(full, i, segments_[segment_of_[i]].params);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::load_pair_with_(FullDp<T, G, M>& full, std::size_t i,
                                           const AlignParams* params, const T* rounded) const {
    full.isa_level = segments_[segment_of_[i]].isa_level;
    full.set_problem_rounded(codes_a_.data() + off_a_[i], len_a(i), codes_b_.data() + off_b_[i],
                             len_b(i), params, 0, rounded);
}

template <class T, GapModel G, AlignMode M>
double* BatchEngine<T, G, M>::grad_row_(std::size_t i) {
    const std::uint64_t r = grad_row_size();
    if (grad_mode_ == static_cast<std::int32_t>(GradMode::None) || i >= pair_count() ||
        grad_rows_.size() / r <= i)
        throw std::logic_error("ulmora: internal: pair " + std::to_string(i) +
                               " has no gradient row");
    return grad_rows_.data() + i * r;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::store_grad_row_(std::size_t i, const AlignParams& grad) {
    double* row = grad_row_(i);
    if (grad.matrix.size() != matrix_cells_)
        throw std::logic_error("ulmora: internal: gradient of the wrong size");
    // Streaming stores: a pass writes every row once and reads none back, and
    // the rows of a large batch are far out of the cache, where ordinary
    // stores would first read each line in. The fence orders them before
    // the item's status byte is written.
    auto put = [](double* dst, double v) {
        long long bits;
        std::memcpy(&bits, &v, sizeof bits);
        _mm_stream_si64(reinterpret_cast<long long*>(dst), bits);
    };
    const std::size_t kk = grad.matrix.size();
    for (std::size_t k = 0; k < kk; ++k) put(row + k, grad.matrix[k]);
    put(row + kk, grad.gap_open_a);
    put(row + kk + 1, grad.gap_extend_a);
    put(row + kk + 2, grad.gap_open_b);
    put(row + kk + 3, grad.gap_extend_b);
    _mm_sfence();
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::store_guide_(std::size_t i, const std::int32_t* begin,
                                        const std::int32_t* end) {
    if (static_cast<std::uint64_t>(end - begin) != len_a(i) + 1)
        throw std::logic_error("ulmora: internal: guide of the wrong length");
    std::copy(begin, end, guides_.data() + off_a_[i] + i);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::guard_result_(std::size_t i, double score, bool with_row) {
    const double* row = with_row ? grad_row_(i) : nullptr;
    fail_on_nan_(i, nan_in_result(score, row, grad_row_size()));
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::guard_result_(std::size_t i, double score, const AlignParams& grad) {
    // The row's order: the matrix, then the four gap costs.
    std::int64_t where = nan_in_result(score, grad.matrix.data(), grad.matrix.size());
    if (where < 0) {
        const double gaps[4] = {grad.gap_open_a, grad.gap_extend_a, grad.gap_open_b, grad.gap_extend_b};
        where = nan_in_result(score, gaps, 4);
        if (where > 0) where += static_cast<std::int64_t>(grad.matrix.size());
    }
    fail_on_nan_(i, where);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::fail_on_nan_(std::size_t i, std::int64_t where) {
    if (where < 0) return;
    // A failed result keeps what a parameter change keeps: the guide bits.
    status_[i] = static_cast<std::uint8_t>(status_[i] & kKeptBySetParams);
    raise_nan_result("pair " + std::to_string(i), where, alphabet(), double_forms_);
}

// ---------------------------------------------------------------------------
// Work items

namespace {

// The whole status bytes the work items write (DpValid added when the item
// stored a path).
constexpr std::uint8_t kScored = PairStatus::PathValid | PairStatus::ScoreValid;
constexpr std::uint8_t kScoredWithGrad = kScored | PairStatus::GradValid;
constexpr std::uint8_t kScoredGuidePending = kScoredWithGrad | PairStatus::GuidePending;

void clear_grad(AlignParams& g) {
    std::fill(g.matrix.begin(), g.matrix.end(), 0.0);
    g.gap_open_a = 0.0;
    g.gap_extend_a = 0.0;
    g.gap_open_b = 0.0;
    g.gap_extend_b = 0.0;
}

// Asks a solver for its posterior guide during one soft pass; the request
// is withdrawn however the pass ends, so no later pass pays for it.
template <class Solver>
struct PosteriorGuideRequest {
    Solver& s;
    explicit PosteriorGuideRequest(Solver& solver) : s(solver) { s.want_posterior_guide = 1; }
    ~PosteriorGuideRequest() { s.want_posterior_guide = 0; }
    PosteriorGuideRequest(const PosteriorGuideRequest&) = delete;
    PosteriorGuideRequest& operator=(const PosteriorGuideRequest&) = delete;
};

}  // namespace

template <class T, GapModel G, AlignMode M>
template <class Solver>
void BatchEngine<T, G, M>::finish_hard_item_(std::size_t i, Solver& s, Work& w, bool keep_paths) {
    // Before any traceback: tables that overflowed into NaN give no path.
    guard_result_(i, s.score(), false);
    begin_writes_(i);
    scores_[i] = s.score();
    clear_grad(w.grad);
    // One traceback gives both where the pointers or tables are the source.
    if constexpr (G == GapModel::Affine) {
        if (s.has_path) {
            w.guide = s.guide_from_path(w.ws);
            s.add_hard_grad(w.ws, w.grad);
        } else {
            s.add_hard_grad_with_guide(w.ws, w.grad, &w.guide);
        }
    } else {
        w.guide = s.guide_from_path(w.ws);
        s.add_hard_grad(w.ws, w.grad);
    }
    store_grad_row_(i, w.grad);
    guard_result_(i, scores_[i], w.grad);
    store_guide_(i, w.guide.data(), w.guide.data() + w.guide.size());
    if (keep_paths) store_path_(i, s, w.ws);
    finish_item_(i, kScoredWithGrad);
}

template <class T, GapModel G, AlignMode M>
template <class Solver>
void BatchEngine<T, G, M>::finish_viterbi_first_item_(std::size_t i, Solver& s, Work& w,
                                                      bool keep_paths) {
    guard_result_(i, s.score(), false);
    {
        const std::vector<std::int32_t> g = s.guide_from_path(w.ws);
        store_guide_(i, g.data(), g.data() + g.size());
    }
    if (keep_paths) store_path_(i, s, w.ws);
    if (grad_mode_ != static_cast<std::int32_t>(GradMode::Soft)) {
        begin_writes_(i);
        scores_[i] = s.score();
        finish_item_(i, kScored);
        return;
    }
    naming_pair(i, [&] { s.compute_forward_back(w.ws); });
    begin_writes_(i);
    scores_[i] = s.log_z;
    compute_pair_grad_(i, s, w);
    guard_result_(i, s.log_z, true);
    finish_item_(i, kScoredWithGrad);
}

template <class T, GapModel G, AlignMode M>
template <class Solver>
void BatchEngine<T, G, M>::compute_pair_grad_(std::size_t i, Solver& s, Work& w) {
    clear_grad(w.grad);
    // At T == 1 the log pass's counts are read from its tables only here, so
    // their refusal (the letters not conserved) leaves from here.
    naming_pair(i, [&] { add_soft_grad(s, w.ws, w.grad); });
    store_grad_row_(i, w.grad);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_and_grad_pair_(std::size_t i, Work& w, bool keep_paths) {
    // An older stored path is no longer this pair's alignment, whatever happens next.
    status_[i] = static_cast<std::uint8_t>(status_[i] & ~PairStatus::DpValid);
    FullDp<T, G, M>& full = w.full;
    load_pair_(full, i);
    full.want_posterior_guide = 0;

    if (grad_mode_ == static_cast<std::int32_t>(GradMode::Hard)) {
        full.compute_viterbi(w.ws);
        finish_hard_item_(i, full, w, keep_paths);
        return;
    }

    const bool soft = grad_mode_ == static_cast<std::int32_t>(GradMode::Soft);
    // A kept path comes with the Viterbi guide, so only a pass without paths
    // may leave the guide to later or take it from the posterior.
    if (soft && !keep_paths && settings_.soft_guide_lazy) {
        naming_pair(i, [&] { full.compute_forward_back(w.ws); });
        begin_writes_(i);
        scores_[i] = full.log_z;
        compute_pair_grad_(i, full, w);
        guard_result_(i, full.log_z, true);
        status_[i] = kScoredGuidePending;
        return;
    }
    if (soft && !keep_paths && settings_.soft_guide_posterior) {
        {
            PosteriorGuideRequest<FullDp<T, G, M>> request(full);
            naming_pair(i, [&] { full.compute_forward_back(w.ws); });
        }
        begin_writes_(i);
        scores_[i] = full.log_z;
        compute_pair_grad_(i, full, w);
        guard_result_(i, full.log_z, true);
        const std::vector<std::int32_t>& p = full.posterior_guide;
        std::vector<std::int32_t> g(p.size());
        if (!p.empty())
            monotone_guide(p.data(), 1, static_cast<std::int32_t>(p.size()) - 1, full.cols, g.data());
        store_guide_(i, g.data(), g.data() + g.size());
        status_[i] = kScoredWithGrad;
        return;
    }

    // Viterbi first: the guide (and path) of the best alignment, then the score.
    full.compute_viterbi(w.ws);
    finish_viterbi_first_item_(i, full, w, keep_paths);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::banded_grad_pair_(std::size_t i, Work& w, std::int32_t bandwidth,
                                             bool keep_paths) {
    ensure_guide_(i, w);
    status_[i] = static_cast<std::uint8_t>(status_[i] & ~PairStatus::DpValid);
    const ParamsSegment& seg = segments_[segment_of_[i]];
    BandedDp<T, G, M>& banded = w.banded;
    banded.isa_level = seg.isa_level;
    // The band follows the guide the pair has now; the item then replaces it
    // by the banded alignment's own guide. soft_guide plays no part here: the
    // banded Viterbi always runs, and a soft pass follows it.
    const std::int32_t* g = guides_.data() + off_a_[i] + i;
    banded.set_problem(codes_a_.data() + off_a_[i], len_a(i), codes_b_.data() + off_b_[i],
                       len_b(i), seg.params, bandwidth,
                       std::vector<std::int32_t>(g, g + len_a(i) + 1));
    banded.compute_viterbi(w.ws);
    if (grad_mode_ == static_cast<std::int32_t>(GradMode::Hard))
        finish_hard_item_(i, banded, w, keep_paths);
    else
        finish_viterbi_first_item_(i, banded, w, keep_paths);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::ensure_guide_(std::size_t i, Work& w) {
    if (!(status_[i] & PairStatus::GuidePending)) return;
    const ParamsSegment& seg = segments_[segment_of_[i]];
    // A score-only pass left the parameters it scored with: the guide is the
    // one a full pass under them would have stored, even after set_params.
    load_pair_with_(w.full, i, seg.scored_params != nullptr ? seg.scored_params : seg.params);
    w.full.compute_viterbi(w.ws);
    // No result is stored here, so a NaN raises without touching the pair.
    check_pair_result("pair " + std::to_string(i), w.full.score(), nullptr, alphabet(),
                      double_forms_);
    const std::vector<std::int32_t> g = w.full.guide_from_path(w.ws);
    store_guide_(i, g.data(), g.data() + g.size());
    status_[i] = static_cast<std::uint8_t>(
        status_[i] & ~(PairStatus::GuidePending | PairStatus::DpValid));
}

template <class T, GapModel G, AlignMode M>
template <class Solver>
void BatchEngine<T, G, M>::store_path_from_(std::size_t i, const Solver& s,
                                            const DpWorkspace<T>& ws) {
    if (i >= path_runs_.size() || i >= end_cells_.size())
        throw std::logic_error("ulmora: internal: no stored-path slot for pair " +
                               std::to_string(i));
    std::vector<std::uint8_t> steps;
    s.alignment_steps(ws, steps);
    std::vector<PathRun>& runs = path_runs_[i];
    runs.clear();  // keeps its capacity for the next pass
    PathRunCoder coder(runs);
    for (const std::uint8_t op : steps) coder.add(op);
    coder.finish();
    if constexpr (M == AlignMode::Global)
        end_cells_[i] = {s.rows, s.cols};
    else
        end_cells_[i] = {s.end_i, s.end_j};
    status_[i] = static_cast<std::uint8_t>(status_[i] | PairStatus::DpValid);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::store_path_(std::size_t i, const FullDp<T, G, M>& s,
                                       const DpWorkspace<T>& ws) {
    store_path_from_(i, s, ws);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::store_path_(std::size_t i, const BandedDp<T, G, M>& s,
                                       const DpWorkspace<T>& ws) {
    store_path_from_(i, s, ws);
}

// ---------------------------------------------------------------------------
// Passes

namespace {

// The pairs of one block of a gradient sum, each block summed from +0.0.
constexpr std::uint64_t kSumBlock = 4096;

// Pairs between two looks for an interrupt in a loop over a batch's pairs
// that does little for each (a scan, a copy of cached results): a block.
constexpr std::int64_t kPairsPerLook = static_cast<std::int64_t>(kSumBlock);

}  // namespace

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::prepare_paths_(bool keep_paths, bool release) {
    if (keep_paths) {
        if (path_runs_.size() != pair_count()) {
            path_runs_.resize(pair_count());
            end_cells_.resize(pair_count());
        }
        return;
    }
    drop_paths_(release);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::check_soft_memory_(std::int64_t bandwidth, SoftCaller caller,
                                             std::size_t begin, std::size_t end, bool guided,
                                             bool kept_paths) const {
    if (grad_mode_ != static_cast<std::int32_t>(GradMode::Soft)) return;
    // Millions of pairs take a second to scan: a look every block of pairs,
    // as the gradient sums take them.
    PollBudget looks(kPairsPerLook);
    for (std::size_t i = begin; i < end; ++i) {
        looks.spend(1);
        const PairExtent p = problem_extent<G, T>(len_a(i), len_b(i), alphabet_->size(),
                                                  settings_.hb_cutoff, settings_.soft_impl);
        RouteContext route = soft_route_context<T, G, M>(*segments_[segment_of_[i]].params, settings_.traceback,
                                                         caller, settings_.fill_rowwise != 0);
        route.guided = guided;
        route.full_guide_first = bandwidth >= 0 && (status_[i] & PairStatus::GuidePending) != 0;
        route.kept_paths = kept_paths;
        route.eager_guide = bandwidth < 0 && !(settings_.soft_guide_lazy || settings_.soft_guide_posterior);
        // A batch's refusal names the pair, as its other refusals do; a
        // SeqPair is its one pair.
        try {
            check_soft_memory(p, bandwidth, route);
        } catch (const PairMemoryError& e) {
            if (caller != SoftCaller::Batch) throw;
            throw e.for_pair(i);
        }
    }
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_and_grad_with_dp(bool keep_paths) {
    check_soft_memory_(-1, SoftCaller::Batch, 0, pair_count(),
                       keep_paths || !(settings_.soft_guide_lazy || settings_.soft_guide_posterior), keep_paths);
    prepare_paths_(keep_paths, true);
    ++run_gen_;
    if (grad_mode_ == static_cast<std::int32_t>(GradMode::None) && !keep_paths) {
        score_only_();
        return;
    }
    // The schedules and fills change when and how pairs are solved, never a
    // score, row, guide or path.
    if (settings_.fill_interpair) {
        plan_inter_();
        score_and_grad_inter_(keep_paths);
        return;
    }
    if (settings_.schedule_sorted) {
        score_and_grad_sorted_(keep_paths);
        return;
    }
    score_and_grad_dynamic_(keep_paths);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_and_grad_dynamic_(bool keep_paths) {
    const std::uint64_t n = pair_count();
    if (n == 0) return;
    std::atomic<std::uint64_t> next{0};
    PairRefusals refusals;
    run_pair_workers(pass_threads(settings_.n_threads, n), refusals, [&] {
        Work w(*this);
        claim_pairs_in_order(next, n, refusals,
                             [&](std::uint64_t i) { score_and_grad_pair_(i, w, keep_paths); });
    });
}

// ---------------------------------------------------------------------------
// Gradient sums

template <class T, GapModel G, AlignMode M>
AlignParams BatchEngine<T, G, M>::blocked_sum_(const Alphabet& alphabet,
                                               const double* weights) const {
    const std::uint64_t n = pair_count();
    const std::uint64_t r = grad_row_size();
    const std::uint64_t blocks = (n + kSumBlock - 1) / kSumBlock;
    std::vector<double> partial(blocks * r, 0.0);
    if (blocks > 0) {
        std::atomic<std::uint64_t> next{0};
        const double* rows = grad_rows_.data();
        run_workers_guarded(pass_threads(settings_.n_threads, blocks), [&] {
            for (;;) {
                interruption_point();
                const std::uint64_t b = next.fetch_add(1);
                if (b >= blocks) return;
                double* acc = partial.data() + b * r;
                const std::uint64_t last = std::min(n, (b + 1) * kSumBlock);
                for (std::uint64_t i = b * kSumBlock; i < last; ++i) {
                    const double* row = rows + i * r;
                    if (weights == nullptr) {
                        for (std::uint64_t j = 0; j < r; ++j) acc[j] = acc[j] + row[j];
                    } else {
                        // The product is rounded to double before it is added
                        // (no contraction anywhere in the build).
                        const double wi = weights[i];
                        for (std::uint64_t j = 0; j < r; ++j) {
                            const double x = row[j] * wi;
                            acc[j] = acc[j] + x;
                        }
                    }
                }
            }
        });
    }
    std::vector<double> total(r, 0.0);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const double* acc = partial.data() + b * r;
        for (std::uint64_t j = 0; j < r; ++j) total[j] = total[j] + acc[j];
    }
    AlignParams out(&alphabet);
    if (blocks == 0) return out;  // no pairs: every field +0.0
    const std::uint64_t kk = r - 4;
    if (out.matrix.size() != kk)
        throw std::logic_error("ulmora: internal: gradient sum over another alphabet");
    std::copy(total.begin(), total.begin() + static_cast<std::ptrdiff_t>(kk), out.matrix.begin());
    out.gap_open_a = total[kk];
    out.gap_extend_a = total[kk + 1];
    out.gap_open_b = total[kk + 2];
    out.gap_extend_b = total[kk + 3];
    return out;
}

template <class T, GapModel G, AlignMode M>
AlignParams BatchEngine<T, G, M>::weighted_grad(const double* weights, std::uint64_t count) const {
    const Alphabet& a = alphabet();
    const std::uint64_t n = pair_count();
    if (count != n)
        throw std::invalid_argument("ulmora: weighted_grad() needs one weight per pair (got " +
                                    std::to_string(count) + " weights for " + std::to_string(n) +
                                    " pairs)");
    require_grads_();
    const std::uint64_t bad = first_non_finite(weights, n);
    if (bad < n)
        throw std::invalid_argument("ulmora: weighted_grad(): weights[" + std::to_string(bad) + "] is " +
                                    value_text(weights[bad]) + "; every weight must be finite");
    AlignParams out = blocked_sum_(a, weights);
    // The rows are finite counts, so with finite weights an entry that is not
    // finite means that a product or a running sum overflowed, even where the
    // exact sum is in range: once past the largest double, a sum stays
    // infinite or turns NaN.
    for (std::uint64_t k = 0; k < out.matrix.size() + 4; ++k)
        if (!std::isfinite(field_value(out, k)))
            throw WeightedSumOverflow(param_field_name(a, k));
    return out;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::require_grads_() const {
    const auto missing = [](std::uint8_t s) { return !(s & PairStatus::GradValid); };
    const auto first = std::find_if(status_.begin(), status_.end(), missing);
    if (first == status_.end()) return;
    // compute_grad() releases every row or none, so a held row is named
    // after it only while no other row lacks a score or a kept gradient.
    const auto unheld = std::find_if(status_.begin(), status_.end(), [&](std::uint8_t s) {
        return missing(s) && !(s & PairStatus::GradHeld);
    });
    const std::uint8_t s = unheld != status_.end() ? *unheld : *first;
    const bool none = grad_mode_ == static_cast<std::int32_t>(GradMode::None);
    throw std::logic_error(gradient_not_computed(Asker::Batch, s, none, banded_ready_(Asker::Batch, 0)));
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::release_grad_(std::size_t i, Asker who) {
    const std::uint8_t s = status_[i];
    if (s & PairStatus::GradValid) return;
    // Whatever else the pair lacks, no pass of this problem type would give it a gradient.
    if (grad_mode_ == static_cast<std::int32_t>(GradMode::None))
        throw std::logic_error(no_gradients(who));
    if (!(s & PairStatus::ScoreValid)) throw std::logic_error(score_not_valid(who, banded_ready_(who, i)));
    if (!(s & PairStatus::GradHeld)) throw std::logic_error(gradient_dropped(who, banded_ready_(who, i)));
    status_[i] = static_cast<std::uint8_t>((s & ~PairStatus::GradHeld) | PairStatus::GradValid);
}

template <class T, GapModel G, AlignMode M>
bool BatchEngine<T, G, M>::banded_ready_(Asker who, std::size_t i) const {
    if (who == Asker::Pair) return (status_[i] & PairStatus::PathValid) != 0;
    return std::all_of(status_.begin(), status_.end(),
                       [](std::uint8_t s) { return (s & PairStatus::PathValid) != 0; });
}

template <class T, GapModel G, AlignMode M>
std::uint8_t BatchEngine<T, G, M>::hold_grad_(std::size_t i) {
    status_[i] = held_status(status_[i]);
    return status_[i];
}

namespace {

std::string pass_total_overflow_message(double sum) {
    return std::string("ulmora: the pass total (the sum of the pair scores, in pair order) overflows a double "
                       "to ") +
           (sum > 0 ? "+inf" : "-inf") +
           " although every pair's score is finite; each pair's result is kept: read the scores with "
           "scores() and sum them at a scale that fits.";
}

}  // namespace

template <class T, GapModel G, AlignMode M>
double BatchEngine<T, G, M>::hold_grads_and_sum_(bool hold) {
    if (hold)
        for (std::uint8_t& s : status_) s = held_status(s);
    // A pair with no finite alignment makes the total -inf, whatever the
    // others add up to: a sum of admitted scores that overflowed (a batch of
    // billions of letters, or soft scores near the largest double at a
    // temperature near it) meets it as -inf, never as NaN.
    double sum = 0.0;
    bool forbidden = false;
    for (double s : scores_) {
        if (s == -std::numeric_limits<double>::infinity())
            forbidden = true;
        else
            sum += s;
    }
    if (forbidden) return -std::numeric_limits<double>::infinity();
    // Finite scores whose sum overflows: an infinite total would pass for a
    // result (or, as -inf, for a pair without alignment). The pass itself
    // succeeded, so every pair's result stays cached for scores() and the
    // gradients; only the total has no double to return.
    if (!std::isfinite(sum)) throw std::overflow_error(pass_total_overflow_message(sum));
    return sum;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::drop_paths_(bool release) {
    if (!release) return;
    for (std::uint8_t& s : status_) s = static_cast<std::uint8_t>(s & ~PairStatus::DpValid);
    std::vector<std::vector<PathRun>>().swap(path_runs_);
    std::vector<std::pair<std::int32_t, std::int32_t>>().swap(end_cells_);
}

template <class T, GapModel G, AlignMode M>
typename BatchEngine<T, G, M>::Work& BatchEngine<T, G, M>::scratch_work_() {
    if (!scratch_) {
        scratch_ = std::make_unique<Work>(*this);
    } else {
        scratch_->apply_settings(settings_);
    }
    return *scratch_;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::add_many(const std::vector<std::string_view>& seqs_a,
                                    const std::vector<std::string_view>& seqs_b,
                                    const AlignParams& params, std::int32_t isa_level,
                                    bool name_pairs) {
    if (seqs_a.size() != seqs_b.size())
        throw std::invalid_argument("ulmora: add_many() needs seqs_a and seqs_b of equal length (got " +
                                    std::to_string(seqs_a.size()) + " and " +
                                    std::to_string(seqs_b.size()) + ")");
    if (alphabet_ != nullptr && alphabet_ != params.alphabet)
        throw std::invalid_argument("ulmora: SeqPair over alphabet " +
                                    quoted(params.alphabet->symbols()) +
                                    " cannot join a batch over alphabet " +
                                    quoted(alphabet_->symbols()));
    check_align_params(params, double_forms_);
    const std::uint64_t n = seqs_a.size();
    if (n == 0) return;
    const std::uint64_t c = scores_.size();
    if (n > kMaxBatchPairs - c) throw std::length_error("ulmora: batch too large");

    // Every size is known before anything changes: lengths are checked and
    // summed in 64 bits first.
    std::uint64_t total_a = off_a_.back();
    std::uint64_t total_b = off_b_.back();
    // Millions of pairs take a while even here: a look every block of them.
    PollBudget looks(kPairsPerLook);
    for (std::uint64_t k = 0; k < n; ++k) {
        looks.spend(1);
        check_sequence_length(seqs_a[k].size());
        check_sequence_length(seqs_b[k].size());
        total_a += seqs_a[k].size();
        total_b += seqs_b[k].size();
    }
    const std::uint64_t count = c + n;
    const std::uint64_t kk = static_cast<std::uint64_t>(params.alphabet->size()) *
                             static_cast<std::uint64_t>(params.alphabet->size());
    const bool has_rows = grad_mode_ != static_cast<std::int32_t>(GradMode::None);

    // The arrays may move from here on, and the scratch solvers point into them.
    forget_scratch_pair_();
    const std::size_t codes_a0 = codes_a_.size();
    const std::size_t codes_b0 = codes_b_.size();
    const std::size_t guides0 = guides_.size();
    const std::size_t rows0 = grad_rows_.size();
    const std::uint64_t row = kk + 4;
    try {
        // Room for every array that grows, so that a refusal of memory comes
        // before the first change and nothing below allocates but interning.
        reserve_for(off_a_, count + 1);
        reserve_for(off_b_, count + 1);
        reserve_for(codes_a_, total_a);
        reserve_for(codes_b_, total_b);
        reserve_for(guides_, total_a + count);
        reserve_for(scores_, count);
        reserve_for(status_, count);
        reserve_for(segment_of_, count);
        reserve_for(segments_, segments_.size() + 1);
        if (has_rows) reserve_for(grad_rows_, count * row);

        for (std::uint64_t k = 0; k < n; ++k) {
            looks.spend(1);
            off_a_.push_back(off_a_.back() + seqs_a[k].size());
            off_b_.push_back(off_b_.back() + seqs_b[k].size());
        }
        // Sized without being written: each new pair's worker writes its codes
        // and the initial values of its results.
        codes_a_.resize(total_a);
        codes_b_.resize(total_b);
        guides_.resize(total_a + count);
        scores_.resize(count);
        status_.resize(count);
        segment_of_.resize(count);
        if (has_rows) grad_rows_.resize(count * row);

        const Alphabet& alphabet = *params.alphabet;
        const auto seg = static_cast<std::uint32_t>(segments_.size());
        std::uint8_t* const dst_a = codes_a_.data();
        std::uint8_t* const dst_b = codes_b_.data();
        const std::uint64_t* const oa = off_a_.data();
        const std::uint64_t* const ob = off_b_.data();
        auto encode = [&](std::uint64_t k) {
            const std::uint64_t g = c + k;
            if (name_pairs) {
                encode_to(alphabet, seqs_a[k], dst_a + oa[g], k, 'a');
                encode_to(alphabet, seqs_b[k], dst_b + ob[g], k, 'b');
            } else {
                encode_to(alphabet, seqs_a[k], dst_a + oa[g]);
                encode_to(alphabet, seqs_b[k], dst_b + ob[g]);
            }
            fill_with_looks(guides_.data() + oa[g] + g, oa[g + 1] - oa[g] + 1, std::int32_t{0});
            scores_[g] = 0.0;
            status_[g] = 0;
            segment_of_[g] = seg;
            if (has_rows) std::fill_n(grad_rows_.data() + g * row, row, 0.0);
        };
        parallel_for_(n, encode);

        const AlignParams* record = intern_params_(params);

        // Nothing below throws: the segment has its room.
        alphabet_ = params.alphabet;
        matrix_cells_ = kk;
        segments_.push_back(ParamsSegment{record, isa_level, c, nullptr});
        ++pairs_gen_;
    } catch (...) {
        off_a_.resize(c + 1);
        off_b_.resize(c + 1);
        codes_a_.resize(codes_a0);
        codes_b_.resize(codes_b0);
        guides_.resize(guides0);
        scores_.resize(c);
        status_.resize(c);
        segment_of_.resize(c);
        grad_rows_.resize(rows0);
        throw;
    }
}

template <class T, GapModel G, AlignMode M>
const AlignParams* BatchEngine<T, G, M>::intern_params_(const AlignParams& p) {
    const std::uint64_t h = params_hash(p);
    const auto range = params_index_.equal_range(h);
    for (auto it = range.first; it != range.second; ++it)
        if (params_bit_equal(*it->second, p)) return it->second;
    auto record = std::make_unique<AlignParams>(p);
    reserve_for(params_pool_, params_pool_.size() + 1);
    const AlignParams* raw = record.get();
    params_index_.emplace(h, raw);
    params_pool_.push_back(std::move(record));
    return raw;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::prune_params_() {
    std::vector<const AlignParams*> live;
    live.reserve(2 * segments_.size());
    for (const ParamsSegment& s : segments_) {
        live.push_back(s.params);
        if (s.scored_params != nullptr) live.push_back(s.scored_params);
    }
    std::sort(live.begin(), live.end(), std::less<const AlignParams*>());
    auto is_live = [&live](const AlignParams* r) {
        return std::binary_search(live.begin(), live.end(), r, std::less<const AlignParams*>());
    };
    // The index first, so that no entry ever names a freed record.
    for (auto it = params_index_.begin(); it != params_index_.end();) {
        if (is_live(it->second))
            ++it;
        else
            it = params_index_.erase(it);
    }
    std::erase_if(params_pool_, [&](const std::unique_ptr<AlignParams>& r) { return !is_live(r.get()); });
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::replace_params_(const AlignParams& p, std::string_view instead) {
    if (scores_.empty()) return;
    if (p.alphabet != alphabet_)
        throw std::invalid_argument("ulmora: set_params() cannot change the alphabet (" +
                                    quoted(alphabet_->symbols()) + " -> " +
                                    quoted(p.alphabet->symbols()) + "); " + std::string(instead));
    check_align_params(p, double_forms_);
    const AlignParams* record = intern_params_(p);
    for (ParamsSegment& s : segments_) s.params = record;
    // Results are invalidated before the pool is pruned: should the prune run
    // out of memory, no cached score is left looking valid under new params.
    for (std::uint8_t& s : status_) s = static_cast<std::uint8_t>(s & kKeptBySetParams);
    forget_scratch_pair_();
    prune_params_();
}

template <class T, GapModel G, AlignMode M>
std::string BatchEngine<T, G, M>::decode_(std::size_t i, bool seq_b) const {
    const std::string& symbols = alphabet().symbols();
    const PairArray<std::uint8_t>& codes = seq_b ? codes_b_ : codes_a_;
    const std::vector<std::uint64_t>& off = seq_b ? off_b_ : off_a_;
    const std::uint8_t* c = codes.data() + off[i];
    // A billion letters decode for a second.
    return string_with_looks(off[i + 1] - off[i], [&](std::uint64_t k, std::uint64_t count, char* dst) {
        for (std::uint64_t t = 0; t < count; ++t) dst[t] = symbols[c[k + t]];
    });
}

// Instantiates the nested Work with each engine.
#define ULMORA_INSTANTIATE_ENGINE(T, G, M) template struct BatchEngine<T, G, M>;
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_ENGINE)
#undef ULMORA_INSTANTIATE_ENGINE

// The endings of a work item, which the lane-group passes share.
#define ULMORA_INSTANTIATE_FINISH(T, G, M)                                                   \
    template void BatchEngine<T, G, M>::finish_hard_item_(std::size_t, FullDp<T, G, M>&,     \
                                                          Work&, bool);                      \
    template void BatchEngine<T, G, M>::finish_hard_item_(std::size_t, BandedDp<T, G, M>&,   \
                                                          Work&, bool);                      \
    template void BatchEngine<T, G, M>::finish_viterbi_first_item_(                          \
        std::size_t, FullDp<T, G, M>&, Work&, bool);                                         \
    template void BatchEngine<T, G, M>::finish_viterbi_first_item_(                          \
        std::size_t, BandedDp<T, G, M>&, Work&, bool);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_FINISH)
#undef ULMORA_INSTANTIATE_FINISH

}  // namespace ulmora
