#include "logistic/logistic.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/state_errors.h"
#include "module/param_checks.h"

namespace ulmora::logistic {

namespace {

constexpr const char* kBadArguments =
    "ulmora.logistic.fit_alpha: alpha0 and tol must be finite, tol >= 0";
// Scores and labels are checked to be finite first, and the probabilities
// are in [0, 1]: a sum can then leave the double range only through labels
// of enormous magnitude.
constexpr const char* kNonFinite =
    "ulmora.logistic.fit_alpha: non-finite derivative (the labels are so large that a sum "
    "overflows; labels belong in [0, 1])";
constexpr const char* kNoBracket = "ulmora.logistic.fit_alpha: could not bracket the root";
constexpr const char* kNoConvergence = "ulmora.logistic.fit_alpha: did not converge";

// The residuals and weights of the block a thread is working on. Kept per
// thread for the thread's life, so after its first block the evaluation of
// a thread allocates nothing, over any number of calls.
struct BlockScratch {
    std::vector<double> label_parts;
    std::vector<double> residuals;
    std::vector<double> weights;
};

// Element i's residual y - p as y*sigma(-x) - (1-y)*sigma(x), x = alpha + s:
// where p is near 1 that is (y - 1) + sigma(-x), elsewhere y - sigma(x). The
// label part is summed apart from the probability part, so labels that
// saturated probabilities match cancel exactly among themselves, and the
// small probabilities that carry the slope are not rounded away against
// them. The weight is sigma(x)*sigma(-x), which no saturation cancels either.
struct Residual {
    double label;
    double prob;
    double weight;
};

Residual residual(double alpha, double score, double y) {
    const double x = alpha + score;
    const double p = 1.0 / (std::exp(-x) + 1.0);
    const double q = 1.0 / (std::exp(x) + 1.0);
    if (x > 0.0) return {y - 1.0, q, p * q};
    return {y, -p, p * q};
}

// The block sums of the three parts, and the whole evaluation from them.
struct PartSums {
    double label;
    double prob;
    double weight;
};

BlockScratch& logistic_block_scratch() {
    thread_local BlockScratch scratch;
    return scratch;
}

Derivatives checked(Derivatives d) {
    if (!std::isfinite(d.g) || !std::isfinite(d.h)) throw std::invalid_argument(kNonFinite);
    return d;
}

void check_fit_arguments(double alpha0, double tol) {
    if (!std::isfinite(alpha0) || !std::isfinite(tol) || tol < 0.0)
        throw std::invalid_argument(kBadArguments);
}

// A NaN or infinite label would only show as a non-finite derivative, which
// reads like a fault of the scores. Their range stays unchecked.
void check_labels_finite(const char* prefix, const double* labels, std::size_t n) {
    const std::size_t bad = first_non_finite(labels, n);
    if (bad < n)
        throw std::invalid_argument(std::string(prefix) + "labels[" + std::to_string(bad) + "] is " +
                                    value_text(labels[bad]) + "; every label must be finite");
}

// The bracket's failure, naming the labels where they are its cause: g(alpha)
// falls from sum(labels) (alpha -> -inf) to sum(labels) - n (alpha -> +inf),
// so it has a finite root only when the labels average strictly between 0
// and 1. The mean is taken in long double so that large labels cannot
// overflow the sum. Where the labels admit a root, `why` says what stopped
// the search.
[[noreturn]] void raise_no_bracket(const double* labels, std::size_t n, const std::string& why) {
    std::string message = kNoBracket;
    if (n > 0) {
        long double sum = 0.0L;
        for (std::size_t i = 0; i < n; ++i) sum += labels[i];
        if (!(sum > 0.0L && sum < static_cast<long double>(n))) {
            char text[32];
            std::snprintf(text, sizeof text, "%.5Lg", sum / static_cast<long double>(n));
            throw std::runtime_error(message + ": the labels average " + text +
                                     ", outside (0, 1), so no finite intercept fits them");
        }
    }
    throw std::runtime_error(message + ": " + why);
}

// Doubles in their order as unsigned integers: -DBL_MAX lowest, -0.0 and
// +0.0 neighbours, +DBL_MAX highest; within a binade the order is linear in
// the value, across binades it follows the exponent.
std::uint64_t order_key(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

double from_order_key(std::uint64_t key) {
    return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

// The double halfway between lo <= hi in the doubles' order: at most 64
// halvings bring any bracket down to two neighbouring doubles, however many
// binades it spans. Inside one binade it is the midpoint of the values.
double order_midpoint(double lo, double hi) {
    const std::uint64_t a = order_key(lo);
    return from_order_key(a + (order_key(hi) - a) / 2);
}

// The label of largest magnitude, which is what makes residuals overflow.
std::size_t largest_label(const double* labels, std::size_t n) {
    std::size_t k = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (std::fabs(labels[i]) > std::fabs(labels[k])) k = i;
    return k;
}

}  // namespace

void probabilities(const double* scores, std::size_t n, double alpha, double* out, int n_threads) {
    if (n == 0) return;
    detail::for_blocks(n, n_threads, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = detail::probability(alpha, scores[i]);
    });
}

Derivatives evaluate(const double* scores, const double* labels, std::size_t n, double alpha,
                     int n_threads) {
    if (n == 0) return {0.0, 0.0};
    std::vector<PartSums> sums(detail::block_count(n), PartSums{0.0, 0.0, 0.0});
    detail::for_blocks(n, n_threads, [&](std::size_t b, std::size_t begin, std::size_t end) {
        BlockScratch& s = logistic_block_scratch();
        s.label_parts.resize(detail::kBlock);
        s.residuals.resize(detail::kBlock);
        s.weights.resize(detail::kBlock);
        for (std::size_t i = begin; i < end; ++i) {
            const Residual r = residual(alpha, scores[i], labels[i]);
            s.label_parts[i - begin] = r.label;
            s.residuals[i - begin] = r.prob;
            s.weights[i - begin] = r.weight;
        }
        // Strictly left to right from +0.0: the association is part of the
        // result, and the fitted intercept follows its last bits.
        PartSums t{0.0, 0.0, 0.0};
        for (std::size_t k = 0; k < end - begin; ++k) t.label = t.label + s.label_parts[k];
        for (std::size_t k = 0; k < end - begin; ++k) t.prob = t.prob + s.residuals[k];
        for (std::size_t k = 0; k < end - begin; ++k) t.weight = t.weight + s.weights[k];
        sums[b] = t;
    });
    PartSums t{0.0, 0.0, 0.0};
    for (const PartSums& d : sums) t.label = t.label + d.label;
    for (const PartSums& d : sums) t.prob = t.prob + d.prob;
    for (const PartSums& d : sums) t.weight = t.weight + d.weight;
    return {t.label + t.prob, t.weight};
}

namespace {

// The iteration of fit_alpha on arguments already checked.
double fit(const double* scores, const double* labels, std::size_t n, double alpha0, int n_threads,
           double tol, int max_newton, int maxiter, const Derivatives* at_alpha0) {
    const auto at = [&](double x) { return checked(evaluate(scores, labels, n, x, n_threads)); };
    // The step just taken against tol, relative to the new point but never
    // finer than tol itself near 0.
    const auto small = [tol](double step, double x) {
        return std::fabs(step) <= std::max(std::fabs(x), 1.0) * tol;
    };
    // Whether a Newton step d = g/h from x to x_new that meets tol, or that
    // rounding no longer lets move x, may end the fit. Each term p (1 - p)
    // of h changes by at most a factor e^t over a distance t, so the root
    // lies between ln(1 + |d|) and -ln(1 - |d|) from x in the step's
    // direction (anywhere beyond for |d| >= 1). The step ends the fit when
    // that puts the root within tol of x_new, or between x and its
    // neighbour (not past the largest double). Next to the root a step is
    // tiny and always does; but where tol * |alpha| exceeds 1 or
    // neighbouring doubles lie units apart, a step can stand on a plateau of
    // g, far from the root.
    const auto trusted = [&](double x, double d, double x_new) {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        const double size = std::fabs(d);
        const double farthest = size < 1.0 ? -std::log1p(-size) : kInf;
        const double moved = std::fabs(x_new - x);
        const double next = std::nextafter(x, d > 0.0 ? kInf : -kInf);
        return small(std::max(farthest - moved, moved - std::log1p(size)), x_new) ||
               (std::isfinite(next) && farthest <= std::fabs(next - x));
    };

    // Plain Newton while the curvature is positive and every step at most 1.
    double alpha = alpha0;
    if (max_newton > 0) {
        Derivatives e = at_alpha0 != nullptr ? checked(*at_alpha0) : at(alpha);
        for (int k = 0;;) {
            if (!(e.h > 0.0)) break;
            const double d = e.g / e.h;
            if (!std::isfinite(d) || std::fabs(d) > 1.0) break;
            const double from = alpha;
            alpha = alpha + d;
            // A Newton step that no longer moves the iterate is below
            // rounding: g/h is that small only next to the root. It ends the
            // fit whatever tol is, so a tol below rounding (0 included) does
            // not spend every iteration there; unless it leaves the root
            // too loosely placed (below), which is then the bracket's task.
            if ((alpha == from || small(d, alpha)) && trusted(from, d, alpha)) return alpha;
            if (++k == max_newton) break;
            e = at(alpha);
        }
    }

    // A bracket around alpha, each end widened by doubling steps until g
    // changes sign there (g falls as alpha grows). Doubling brackets a near
    // root at most about twice as wide as its distance, which keeps the
    // bisection below short; but a doubling gains one binade an evaluation,
    // and roots of the largest scores lie a thousand binades away from a
    // start near 0 (and a start may be any finite double). Past kDoublings
    // the end therefore goes to the farthest double at once, and the
    // bisection below then halves the bracket in the doubles' order.
    constexpr int kDoublings = 64;
    constexpr double kFarthest = std::numeric_limits<double>::max();
    bool far = false;
    const auto search = [&](double from, double toward) {
        double x = from;
        double step = 1.0;
        for (int j = 0;;) {
            const Derivatives e = at(x);
            if (toward < 0.0 ? !(e.g < 0.0) : !(e.g > 0.0)) return x;
            const std::string lies = toward < 0.0 ? "it lies below " : "it lies above ";
            if (x == toward * kFarthest)
                raise_no_bracket(labels, n,
                                 lies + value_text(x) + ", the " +
                                     (toward < 0.0 ? "lowest" : "highest") +
                                     " double: no intercept a double can hold fits these scores");
            if (++j == maxiter)
                raise_no_bracket(labels, n,
                                 lies + "alpha = " + value_text(x) +
                                     ", where the search ended after maxiter = " +
                                     std::to_string(maxiter) + " evaluations");
            if (j <= kDoublings) {
                x = x + toward * step;
                step = step + step;
            } else {
                x = toward * kFarthest;
                far = true;
            }
        }
    };
    double lo = alpha - 1.0;
    double hi = alpha + 1.0;
    if (maxiter == 0) raise_no_bracket(labels, n, "maxiter = 0 allows no search");
    if (maxiter > 0) {
        lo = search(lo, -1.0);
        hi = search(hi, 1.0);
    }

    // Safeguarded Newton inside [lo, hi]: a Newton step only while it stays
    // in the bracket and is at most half the step before the last one,
    // otherwise the bracket is halved.
    double x = std::min(hi, std::max(lo, alpha));
    Derivatives e = at(x);
    if (maxiter <= 0) throw std::runtime_error(kNoConvergence);
    double dx = hi - lo;
    double dx_old = hi - lo;
    for (int k = 0;;) {
        if (e.g == 0.0) return x;
        double d = 0.0;
        double x_new = 0.0;
        bool newton = false;
        if (e.h > 0.0) {
            d = e.g / e.h;
            x_new = x + d;
            newton = lo <= x_new && x_new <= hi && std::fabs(dx_old * e.h) >= std::fabs(e.g + e.g);
            // A step that would end the fit without placing the root is not
            // taken: the bracket is halved instead.
            if (newton && (x_new == x || small(d, x_new)) && !trusted(x, d, x_new)) newton = false;
        }
        if (!newton && far) {
            // Halving the values of a bracket that spans hundreds of
            // binades would take a step a binade; this takes at most 64.
            // The step is the larger half, which the root may lie in.
            x_new = order_midpoint(lo, hi);
            d = std::max(x_new - lo, hi - x_new);
        } else if (!newton) {
            d = (hi - lo) * 0.5;
            x_new = lo + d;
        }
        // Newton that stands still has reached the root to rounding, as
        // above. A bisection proves nothing by standing still: its first
        // midpoint is where the bracket was centred, the point itself, and
        // g there can be far from 0. It ends only once the bracket can no
        // longer be split, two neighbouring doubles around the root.
        if (small(d, x_new) || (newton ? x_new == x : x_new == lo || x_new == hi)) return x_new;
        // The bracket's sign test below needs g at the midpoint; where that
        // is the point just evaluated, its derivatives are already known.
        if (x_new != x) e = at(x_new);
        ++k;
        dx_old = dx;
        dx = d;
        x = x_new;
        if (k == maxiter) throw std::runtime_error(kNoConvergence);
        if (e.g > 0.0)
            lo = x;
        else
            hi = x;
    }
}

}  // namespace

double fit_alpha(const double* scores, const double* labels, std::size_t n, double alpha0,
                 int n_threads, double tol, int max_newton, int maxiter,
                 const Derivatives* at_alpha0) {
    check_fit_arguments(alpha0, tol);
    // An infinite score saturates its probability, so the derivatives stay
    // finite and the iteration would return an intercept of a likelihood
    // that is -inf (or undefined) at every alpha.
    const std::size_t bad = first_non_finite(scores, n);
    if (bad < n)
        throw std::invalid_argument("ulmora.logistic.fit_alpha: scores[" + std::to_string(bad) + "] is " +
                                    value_text(scores[bad]) + "; every score must be finite");
    check_labels_finite("ulmora.logistic.fit_alpha: ", labels, n);
    return fit(scores, labels, n, alpha0, n_threads, tol, max_newton, maxiter, at_alpha0);
}

template <class T>
Step step(const SeqPairBatchT<T>& batch, const double* labels, std::size_t n, double alpha0) {
    const std::size_t pairs = batch.size();
    if (n != pairs)
        throw std::invalid_argument("ulmora.logistic.step: needs one label per pair (got " +
                                    std::to_string(n) + " labels for " + std::to_string(pairs) +
                                    " pairs)");
    const int n_threads = batch.settings_().n_threads;
    // A copy, checked pair by pair for a valid score. A batch that computes
    // no gradients can never give a step, so its missing score is answered
    // with that, not with a pass that would not help.
    std::vector<double> scores;
    try {
        scores = batch.scores();
    } catch (const std::logic_error&) {
        if (batch.typed() && batch.grad_mode_ == static_cast<std::int32_t>(GradMode::None))
            throw std::logic_error(gradient_not_computed(Asker::Batch, 0, true, false));
        throw;
    }
    // Aligning gives -inf, never NaN or +inf: a global pair with no way
    // through the forbidden moves.
    const std::size_t bad = first_non_finite(scores.data(), n);
    if (bad < n)
        throw std::invalid_argument("ulmora.logistic.step: pair " + std::to_string(bad) + " scores " +
                                    value_text(scores[bad]) +
                                    ": it has no alignment of finite score under these parameters");
    check_labels_finite("ulmora.logistic.step: ", labels, n);
    constexpr double kTol = 1e-12;
    check_fit_arguments(alpha0, kTol);
    const Derivatives at_alpha0 = evaluate(scores.data(), labels, n, alpha0, n_threads);
    const double alpha = fit(scores.data(), labels, n, alpha0, n_threads, kTol, 8, 200, &at_alpha0);
    std::vector<double> residuals(n, 0.0);
    if (n > 0)
        detail::for_blocks(n, n_threads, [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                residuals[i] = labels[i] - detail::probability(alpha, scores[i]);
        });
    try {
        return Step{alpha, batch.weighted_grad(residuals.data(), n)};
    } catch (const WeightedSumOverflow& e) {
        // The weights are residuals the caller never saw: name the labels they come from.
        const std::size_t k = largest_label(labels, n);
        std::string why = "ulmora.logistic.step: the gradient sum of " + e.field +
                          " overflows a double: the residuals (labels minus probabilities) that "
                          "weight the pairs' gradients are too large; labels belong in [0, 1]";
        if (std::fabs(labels[k]) > 1.0)
            why += ", but labels[" + std::to_string(k) + "] is " + value_text(labels[k]);
        throw std::invalid_argument(why);
    }
}

template Step step<float>(const SeqPairBatchT<float>&, const double*, std::size_t, double);
template Step step<double>(const SeqPairBatchT<double>&, const double*, std::size_t, double);

}  // namespace ulmora::logistic
