// The logistic link from per-pair alignment scores to binary labels,
// P(y = 1) = 1 / (1 + exp(-(alpha + score))): probabilities, the derivative
// sums of the log-likelihood in alpha, the intercept fit and one training
// step over a batch's cached scores and gradients. Every sum runs over fixed
// blocks of 4096 elements, left to right inside a block and then over the
// blocks in block order, so every result has the same bits on any thread
// count.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "batch/seq_pair_batch.h"
#include "batch/workers.h"
#include "module/value_types.h"

namespace ulmora::logistic {

// One training step's result: the fitted intercept and the log-likelihood
// gradient sum_i (y_i - p_i) grad_i at that intercept.
struct Step {
    double alpha;
    AlignParams grad;
};

// The first derivative of the log-likelihood in alpha (g) and minus its
// second derivative (h, never negative).
struct Derivatives {
    double g;
    double h;
};

namespace detail {

inline constexpr std::size_t kBlock = 4096;

inline std::size_t block_count(std::size_t n) { return (n + (kBlock - 1)) / kBlock; }

// Runners of a pass over `blocks` blocks: n_threads (below 1: the process
// default), at most one per block, at least 1.
inline int block_threads(int n_threads, std::size_t blocks) {
    std::uint64_t t = static_cast<std::uint64_t>(n_threads >= 1 ? n_threads : default_thread_count());
    if (t > blocks) t = blocks;
    return t < 1 ? 1 : static_cast<int>(t);
}

// f(block, begin, end) exactly once for every block of 4096 elements of
// [0, n), blocks handed to whichever runner asks next. f writes only what
// belongs to its block. The first error of any runner is rethrown after the
// join; the other runners finish the remaining blocks.
template <class F>
void for_blocks(std::size_t n, int n_threads, F&& f) {
    const std::size_t blocks = block_count(n);
    std::atomic<std::uint64_t> next{0};
    run_workers_guarded(block_threads(n_threads, blocks), [&] {
        for (;;) {
            interruption_point();
            const std::uint64_t b = next.fetch_add(1);
            if (b >= blocks) return;
            const std::size_t begin = static_cast<std::size_t>(b) * kBlock;
            const std::size_t end = begin + kBlock < n ? begin + kBlock : n;
            f(static_cast<std::size_t>(b), begin, end);
        }
    });
}

// The one form every probability takes, so that the residuals of a step
// and the probabilities returned to Python have the same bits.
inline double probability(double alpha, double score) {
    const double e = std::exp(-(alpha + score));
    return 1.0 / (e + 1.0);
}

}  // namespace detail

// out[i] = 1 / (exp(-(alpha + scores[i])) + 1) for every i < n.
void probabilities(const double* scores, std::size_t n, double alpha, double* out, int n_threads);

// (sum_i (labels[i] - p_i), sum_i (1 - p_i) p_i) at alpha, each term formed
// so that no saturation of p cancels it (the label parts of the residuals
// summed apart from their probability parts, then added); (0, 0) for n = 0
// without starting a thread.
Derivatives evaluate(const double* scores, const double* labels, std::size_t n, double alpha,
                     int n_threads);

// The intercept maximising the log-likelihood, from alpha0: plain Newton
// steps while each is at most 1, otherwise a bracket and a safeguarded
// Newton inside it. The bracket reaches any finite double, so every finite
// score whose root a double can hold is fitted from any start.
// at_alpha0, when not null, is the pair already evaluated at alpha0.
// Throws std::invalid_argument for bad arguments, then for the first score
// that is not finite, then for the first label that is not finite, then
// for a non-finite derivative (labels so large that a sum overflows);
// std::runtime_error when no bracket is found (saying why: labels that
// average outside (0, 1), a search that maxiter cut short, a root beyond
// the doubles) or the iteration does not converge.
double fit_alpha(const double* scores, const double* labels, std::size_t n, double alpha0,
                 int n_threads, double tol, int max_newton, int maxiter,
                 const Derivatives* at_alpha0);

// One training step over the batch's cached scores and gradients; the batch
// is only read. Throws, in this order: a label count other than the pair
// count, a pair without a valid score (in a batch of grad_mode "none":
// that it computes no gradients), the first pair whose score is not
// finite (-inf: no alignment of finite score), the first label that is not
// finite, the fit's failures, then no alphabet or a pair without a released
// gradient, and last a gradient sum that overflows (labels far outside
// [0, 1]), named after the labels.
template <class T>
Step step(const SeqPairBatchT<T>& batch, const double* labels, std::size_t n, double alpha0);

extern template Step step<float>(const SeqPairBatchT<float>&, const double*, std::size_t, double);
extern template Step step<double>(const SeqPairBatchT<double>&, const double*, std::size_t, double);

}  // namespace ulmora::logistic
