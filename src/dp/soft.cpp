// The soft path of the per-pair solvers: the entry that picks the scaled or the
// log-space forward-backward (dp/soft_log.cpp) and applies the temperature, and
// the scaled driver around the kernel call.
//
// FullDp and BandedDp run the same bodies; they differ only in the column range
// of each row (SoftBands). With a band as wide as B the banded ranges are whole
// rows and both solvers perform the same operations in the same order.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/memory_need.h"
#include "dp/no_finite_alignment.h"
#include "dp/soft_bands.h"
#include "dp/soft_fallback.h"
#include "dp/soft_log.h"
#include "dp/soft_log_floor.h"
#include "kernels/log_soft_args.h"
#include "kernels/soft_args.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

[[noreturn]] void raise_scaled_range(std::int32_t m, std::int32_t n) {
    throw SoftRangeError(
        "ulmora: soft path: this pair's dynamic range does not fit the scaled probability-space "
        "forward-backward (lengths " +
        std::to_string(m) + " x " + std::to_string(n) +
        "; mass lost to underflow could move the result by more than 2^-45, or a step score "
        "exceeds ~709 so exp() overflows \u2014 typically a very low temperature or extreme "
        "scores). Use soft_impl=\"scaled_or_log\" (falls back per pair) or \"log\".");
}

// The scaled pass's refusal of a pair whose soft score it would round away:
// a temperature so high against the pair's scores that each step's factor
// exp(s/T) keeps next to nothing of s/T. The log pass keeps s/T itself.
[[noreturn]] void raise_scaled_imprecise(std::int32_t m, std::int32_t n, double temperature, double scale) {
    char t[32];
    char c[32];
    std::snprintf(t, sizeof t, "%g", temperature);
    std::snprintf(c, sizeof c, "%g", scale);
    throw SoftRangeError(
        "ulmora: soft path: this pair's dynamic range does not fit the scaled probability-space "
        "forward-backward (lengths " +
        std::to_string(m) + " x " + std::to_string(n) + "; at soft temperature " + t +
        " against the pair's scores (the largest finite |cost| of a step is " + c +
        "), T*log Z would lose its precision: each step's factor exp(s/T) rounds away most of s/T). "
        "Use soft_impl=\"scaled_or_log\" (falls back per pair) or \"log\".");
}

// The refusals of a pair that no soft_impl can compute at its temperature,
// each with its cause and a remedy that holds; this is their common start.
std::string no_soft_impl_computes(std::int32_t m, std::int32_t n, double temperature) {
    char t[32];
    std::snprintf(t, sizeof t, "%g", temperature);
    return "ulmora: soft path: this pair (lengths " + std::to_string(m) + " x " + std::to_string(n) +
           ") cannot be computed at soft temperature " + t + " by any soft_impl: ";
}

// params / T, or their sums along a path, leave the double range: a lower
// temperature only makes it worse.
[[noreturn]] void raise_soft_out_of_range(std::int32_t m, std::int32_t n, double temperature) {
    throw SoftRangeError(no_soft_impl_computes(m, n, temperature) +
                         "the parameters divided by the temperature, or their sums along a path, leave the double "
                         "range. Raise the temperature or scale the parameters down.");
}

// x in three significant digits, rounded up: a temperature that the text
// names as enough must be enough.
std::string shown_up(double x) {
    char buf[32];
    for (double y = x;; y = std::nextafter(y * (1.0 + 0x1p-12), DBL_MAX)) {
        std::snprintf(buf, sizeof buf, "%.3g", y);
        if (std::strtod(buf, nullptr) >= x) return buf;
    }
}

// Below the log pass's floor temperature (dp/soft_log_floor.h) its counts
// lose their precision; the floor falls as 1/T, so a higher temperature is
// the way out (and parameters scaled down by the same factor are the same
// problem).
[[noreturn]] void raise_soft_below_floor(std::int32_t m, std::int32_t n, double temperature, const LogFloor& floor,
                                         bool local) {
    char c[32];
    char b[32];
    std::snprintf(c, sizeof c, "%g", floor.cost_scale);
    std::snprintf(b, sizeof b, "%g", floor.best_local);
    std::string text = no_soft_impl_computes(m, n, temperature) +
                       "divided by the temperature, its costs (the largest finite |cost| of a step is " + c +
                       (local ? std::string(", the best local score ") + b : std::string()) +
                       ") are too large for the log-space sums to keep its expected counts to 2^-20 over its " +
                       std::to_string(static_cast<std::int64_t>(m) + n) + " steps. ";
    if (floor.temperature <= DBL_MAX)
        text += "Raise the temperature to at least " + shown_up(floor.temperature) +
                ", where they keep them, or scale the parameters down by the same factor.";
    else
        text += "No temperature keeps them: scale the parameters down.";
    throw SoftRangeError(text);
}

// The log pass's counts do not conserve the pair's letters: its sums lost
// their precision in a way the floor did not foresee, and no setting is
// known to help.
[[noreturn]] void raise_soft_unconserved(std::int32_t m, std::int32_t n, double temperature) {
    throw SoftRangeError(no_soft_impl_computes(m, n, temperature) +
                         "the expected counts of the log-space pass do not conserve the pair's letters, so its sums "
                         "lost their precision.");
}

// The soft score T*log Z of a pass that succeeded, refused where it
// overflows a double (a temperature near the largest double): no soft_impl
// can return it, so none is recommended.
double soft_score_or_refuse(std::int32_t m, std::int32_t n, double log_z, double temperature) {
    if (soft_score_fits(log_z, temperature)) return log_z * temperature;
    char t[32];
    char z[32];
    char product[40];
    std::snprintf(t, sizeof t, "%g", temperature);
    std::snprintf(z, sizeof z, "%g", log_z);
    std::snprintf(product, sizeof product, "%.3Lg",
                  static_cast<long double>(log_z) * static_cast<long double>(temperature));
    throw SoftRangeError("ulmora: soft path: the soft score T*log Z of this pair (lengths " +
                         std::to_string(m) + " x " + std::to_string(n) +
                         ") does not fit a double at soft temperature " + t + ": log Z is " + z +
                         ", so T*log Z is about " + product +
                         ", beyond the largest double (1.8e+308). Lower the temperature.");
}

#include "kernels/soft_conservation.h"

// ------------------------------------------------------------ scaled driver

// The first position at or after v, of the seven following it, whose next
// value (a row's column 1) starts a cache line.
double* col1_on_line(double* v) {
    const std::uintptr_t off = (reinterpret_cast<std::uintptr_t>(v + 1) / sizeof(double)) % 8;
    return v + (8 - off) % 8;
}

// The columns of B by letter for ScaledSoftArgs (letter_cols and the rest
// set), or null where walking the letters' columns in groups of eight would
// visit more than twice the columns of a row, or where the table and a row of
// masses would not stay in about a quarter of a first-level data cache: on
// longer rows they push out the forward rows the next backward row reads
// again, and the sums in column order are as fast (measured: 7% faster at
// 500 columns, 1-2% slower at 1,000 and 2,000 without the bound). Letters go
// most frequent first, so a group's letters have similar counts and few idle
// steps.
void soft_letter_table(ScaledSoftArgs& args, const std::uint8_t* b, std::int32_t n, std::int32_t K,
                       std::vector<std::int32_t>& table) {
    if (n <= 0) return;
    std::vector<std::int64_t> count(static_cast<std::size_t>(K), 0);
    for (std::int32_t j = 0; j < n; ++j) ++count[b[j]];
    std::vector<std::int32_t> order;
    for (std::int32_t c = 0; c < K; ++c)
        if (count[static_cast<std::size_t>(c)] > 0) order.push_back(c);
    std::stable_sort(order.begin(), order.end(), [&count](std::int32_t x, std::int32_t y) {
        return count[static_cast<std::size_t>(x)] > count[static_cast<std::size_t>(y)];
    });
    const std::size_t groups = (order.size() + 7) / 8;
    std::int64_t steps = 0;
    for (std::size_t g = 0; g < groups; ++g) steps += count[static_cast<std::size_t>(order[8 * g])];
    if (8 * steps > 2 * static_cast<std::int64_t>(n)) return;
    constexpr std::int64_t kLetterTableBytes = 12 * 1024;
    if (4 * (9 * static_cast<std::int64_t>(groups) + 8 * steps) + 8 * static_cast<std::int64_t>(n) > kLetterTableBytes)
        return;
    // Each letter's columns in column order, back to back.
    std::vector<std::int64_t> start(static_cast<std::size_t>(K) + 1, 0);
    for (std::int32_t c = 0; c < K; ++c)
        start[static_cast<std::size_t>(c) + 1] = start[static_cast<std::size_t>(c)] + count[static_cast<std::size_t>(c)];
    std::vector<std::int32_t> cols(static_cast<std::size_t>(n));
    std::vector<std::int64_t> next(start.begin(), start.end() - 1);
    for (std::int32_t j = 0; j < n; ++j) cols[static_cast<std::size_t>(next[b[j]]++)] = j + 1;
    table.assign(groups + 8 * groups + 8 * static_cast<std::size_t>(steps), 0);
    std::int32_t* step_of = table.data();
    std::int32_t* lanes = step_of + groups;
    std::int32_t* out = lanes + 8 * groups;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::int64_t t_g = count[static_cast<std::size_t>(order[8 * g])];
        step_of[g] = static_cast<std::int32_t>(t_g);
        for (std::size_t l = 0; l < 8; ++l) {
            const std::size_t k = 8 * g + l;
            const std::int32_t c = k < order.size() ? order[k] : -1;
            lanes[k] = c;
            if (c < 0) continue;
            const std::size_t cu = static_cast<std::size_t>(c);
            for (std::int64_t t = 0; t < count[cu]; ++t)
                out[static_cast<std::size_t>(8 * t) + l] = cols[static_cast<std::size_t>(start[cu] + t)];
        }
        out += 8 * t_g;
    }
    args.letter_steps = step_of;
    args.letter_lanes = lanes;
    args.letter_cols = lanes + 8 * groups;
    args.letter_groups = static_cast<std::int32_t>(groups);
}

// The scaled kernel of a level: its table slot, or the scalar twin for the
// scalar level and an empty slot.
ScaledSoftFn scaled_soft_entry(int level, bool linear) {
    return linear ? kernel_or_twin(level, &KernelTable::scaled_soft_linear, &scaled_soft_fallback_linear)
                  : kernel_or_twin(level, &KernelTable::scaled_soft_affine, &scaled_soft_fallback_affine);
}

// Visits the cost of every step the pair's paths can take, with its index
// in the factor table (-1 to -4 for the gap factors, in ScaledSoftArgs
// order: open a, extend a, open b, extend b): the substitutions between its
// letters of A and of B, and the steps of a gap run (the extension; with
// affine gaps also the first step, open + extension), in A where B has
// letters and in B where A has.
template <GapModel G, class T, class Visit>
void for_each_pair_step(const DpSolverBase<T>& s, Visit&& visit) {
    const AlignParams& p = *s.params;
    auto run = [&visit](double open, double extend, int open_index, int extend_index) {
        if constexpr (G == GapModel::Affine) {
            // A forbidden first step leaves the extension unread.
            if (!std::isfinite(extend + open)) return;
            visit(extend + open, open_index);
        }
        visit(extend, extend_index);
    };
    if (s.cols > 0) run(p.gap_open_a, p.gap_extend_a, -1, -2);
    if (s.rows > 0) run(p.gap_open_b, p.gap_extend_b, -3, -4);
    const std::size_t K = static_cast<std::size_t>(s.alphabet_size);
    std::vector<std::uint8_t> in_b(K, 0);
    for (std::int32_t j = 0; j < s.cols; ++j) in_b[s.b[j]] = 1;
    std::vector<std::uint8_t> seen_a(K, 0);
    for (std::int32_t i = 0; i < s.rows; ++i) {
        if (seen_a[s.a[i]] != 0) continue;
        seen_a[s.a[i]] = 1;
        const std::size_t row = static_cast<std::size_t>(s.a[i]) * K;
        for (std::size_t c = 0; c < K; ++c)
            if (in_b[c] != 0) visit(s.matrix[row + c], static_cast<int>(row + c));
    }
}

// The pair's cost scale S: the largest finite |cost| among the steps its
// paths can take.
template <GapModel G, class T>
double pair_cost_scale(const DpSolverBase<T>& s) {
    double scale = 0.0;
    for_each_pair_step<G>(s, [&scale](double c, int) {
        if (std::isfinite(c) && std::fabs(c) > scale) scale = std::fabs(c);
    });
    return scale;
}

// What the factors of a pass span: whether each is usable (at most
// DBL_MAX, not NaN), whether one lies below the normal range, and the
// largest and the smallest normal one, whose logarithms bound |s/T| for
// the precision rule (a factor below the range is either never read or
// judged apart, below).
struct FactorSpan {
    bool usable = true;
    bool below = false;
    double hi = 1.0;
    double lo = 1.0;

    void take(double f) {
        usable = usable && f <= DBL_MAX;
        below = below || f < DBL_MIN;
        hi = f > hi ? f : hi;
        lo = f >= DBL_MIN && f < lo ? f : lo;
    }

    // log(f) is |s/T| but for f's rounding, which the bound it goes into
    // covers many times over.
    double x_max() const { return std::max(std::log(hi), -std::log(lo)); }
};

// A step the pair's paths can take whose cost is finite but whose factor
// exp(s/T) lies below the normal range keeps a few bits of its value or
// none (0): the paths through it are weighed by its rounding, which the
// underflow bound, made for values that fall below the range within a row,
// does not see (the rows around it are rescaled). The pass keeps such a
// pair only where those paths weigh nothing against Z whatever the factor's
// value: a path through a factor of at most exp(x_low) takes at most
// min(m, n) substitutions, none above exp(x_sub) (x_sub >= 0, the largest
// factor the pair reads of them), and at most m + n gap steps, none above
// exp(x_gap) (x_gap >= 0), among at most 3^(m+n) (m+1)^2 (n+1)^2
// alignments; all of them together must weigh at most 2^-60 of the Z of
// the paths that the pass kept. Otherwise the pair is refused as one whose
// factor overflows. The bound keeps a pair whose finite cost forbids what
// it costs (a mismatch of -10,000 at T = 1), and refuses the pairs near
// the temperature where a cost's factor leaves the range, where its paths
// can carry the whole of Z.
struct FactorsBelowRange {
    bool read = false;
    double x_low = -std::numeric_limits<double>::infinity();
    double x_sub = 0.0;
    double x_gap = 0.0;
};

template <GapModel G, class T>
FactorsBelowRange pair_factors_below_range(const DpSolverBase<T>& s, const ScaledSoftArgs& args, double inv_t) {
    FactorsBelowRange r;
    const double gap[4] = {args.open_factor_a, args.extend_factor_a, args.open_factor_b, args.extend_factor_b};
    for_each_pair_step<G>(s, [&](double c, int k) {
        if (!std::isfinite(c)) return;
        const double f = k >= 0 ? s.exp_subst[static_cast<std::size_t>(k)] : gap[-1 - k];
        const double x = k >= 0 ? inv_t * c : -c * inv_t;
        if (f < DBL_MIN) {
            r.read = true;
            r.x_low = std::max(r.x_low, x);
        } else if (k >= 0) {
            r.x_sub = std::max(r.x_sub, x);
        } else {
            r.x_gap = std::max(r.x_gap, x);
        }
    });
    return r;
}

// margin: the room, in units of log Z, that a build which rounds log Z
// otherwise keeps from the limit to be sure of its verdict.
inline bool paths_below_range_negligible(const FactorsBelowRange& r, std::int32_t m, std::int32_t n, double log_z,
                                         double margin) {
    if (!r.read) return true;
    const double steps = static_cast<double>(m) + static_cast<double>(n);
    const double paths = steps * std::log(3.0) +
                         2.0 * (std::log(static_cast<double>(m) + 1.0) + std::log(static_cast<double>(n) + 1.0));
    const double weight = static_cast<double>(std::min(m, n)) * r.x_sub + steps * r.x_gap;
    return ((paths + weight) + r.x_low) + margin <= log_z - 60.0 * std::log(2.0);
}

// A factor's own rounding e = log(fl(exp(s/T))) - s/T, against the exact
// quotient, in long double (whose 64-bit significand leaves the result
// good to a few units of 2^-64 |s/T|, far below the rounding it measures).
inline long double factor_rounding(double factor, long double cost, long double temperature) {
    return std::log(static_cast<long double>(factor)) - cost / temperature;
}

// What the precision rule asks of a scaled pass that conserved its letters,
// in units of log Z (see soft_precision_need): first on the bound e_max of
// its factors' roundings times its expected steps, and only where that
// does not clear the rule, on the roundings of the factors it read summed
// by their expected counts. x_max: the largest finite |s/T| of its factors.
template <GapModel G, class T>
struct ScaledPrecision {
    const DpSolverBase<T>& s;
    const ScaledSoftArgs& args;
    double x_max;
    double steps;
    double scale = -1.0;
    double exact_need = -1.0;

    double cost_scale() {
        if (scale < 0.0) scale = pair_cost_scale<G>(s);
        return scale;
    }

    bool judged_clear(double need, double margin) {
        if (soft_log_z_clear(args.log_z, margin, need)) return true;
        return soft_scale_clear(cost_scale(), s.soft_temperature, margin, need);
    }

    double summed_need() {
        if (exact_need >= 0.0) return exact_need;
        const long double t = s.soft_temperature;
        long double sum = 0.0L;
        long double e_max = 0.0L;
        auto add = [&](double count, double factor, long double cost) {
            if (count == 0.0 || !(factor > 0.0)) return;
            const long double e = factor_rounding(factor, cost, t);
            sum += static_cast<long double>(count) * e;
            e_max = std::max(e_max, std::fabs(e));
        };
        const std::size_t kk = s.soft_counts.size();
        for (std::size_t k = 0; k < kk; ++k)
            if (std::isfinite(s.matrix[k])) add(s.soft_counts[k], s.exp_subst[k], s.matrix[k]);
        const AlignParams& p = *s.params;
        const double ext_a = -args.grad_gap_extend_a;
        const double ext_b = -args.grad_gap_extend_b;
        if constexpr (G == GapModel::Linear) {
            add(ext_a, args.extend_factor_a, -static_cast<long double>(p.gap_extend_a));
            add(ext_b, args.extend_factor_b, -static_cast<long double>(p.gap_extend_b));
        } else {
            // The first step of each run reads the open factor, the others the extension's.
            const double open_a = -args.grad_gap_open_a;
            const double open_b = -args.grad_gap_open_b;
            add(open_a, args.open_factor_a,
                -(static_cast<long double>(p.gap_open_a) + static_cast<long double>(p.gap_extend_a)));
            add(ext_a - open_a, args.extend_factor_a, -static_cast<long double>(p.gap_extend_a));
            add(open_b, args.open_factor_b,
                -(static_cast<long double>(p.gap_open_b) + static_cast<long double>(p.gap_extend_b)));
            add(ext_b - open_b, args.extend_factor_b, -static_cast<long double>(p.gap_extend_b));
        }
        const double path_steps = static_cast<double>(s.rows) + static_cast<double>(s.cols);
        exact_need = soft_precision_need(steps, static_cast<double>(std::fabs(sum)), path_steps, static_cast<double>(e_max));
        return exact_need;
    }

    bool clear(double margin) {
        const double e_max = soft_factor_rounding_bound(x_max);
        const double path_steps = static_cast<double>(s.rows) + static_cast<double>(s.cols);
        if (judged_clear(soft_precision_need(steps, steps * e_max, path_steps, e_max), margin)) return true;
        return judged_clear(summed_need(), margin);
    }
};

// The counts of a scaled pass that reported ok, checked like the log pass's:
// a pass whose counts do not conserve letters (or are not finite, which
// their sum shows) did not fit (no admissible path, log Z = -inf, has
// nothing to conserve); one that conserves them but whose soft score would
// lose its precision is imprecise. The judge's tolerances, and room to spare
// for the verdict of another build to be sure. x_max: the largest finite
// |s/T| of the pass's factors.
template <GapModel G, AlignMode M, class T>
void scaled_conserved(const DpSolverBase<T>& s, const ScaledSoftArgs& args, double x_max,
                      const FactorsBelowRange& below, bool& conserved, bool& sure, bool& imprecise) {
    imprecise = false;
    conserved = sure = args.ok != 0;
    if (args.ok == 0 || args.log_z == kNegInf) return;
    double subst = 0.0;
    for (double x : s.soft_counts) subst = subst + x;
    const bool local = M == AlignMode::Local;
    conserved = soft_letters_conserved(s.rows, s.cols, local, subst, -args.grad_gap_extend_a,
                                       -args.grad_gap_extend_b, kScaledConservationTolerance);
    sure = conserved && soft_letters_conserved(s.rows, s.cols, local, subst, -args.grad_gap_extend_a,
                                               -args.grad_gap_extend_b, kScaledConservationTolerance / 4.0);
    if (!conserved) return;
    // Outside the range, as a factor that overflows.
    const double room = 0x1p-20 * std::max(1.0, std::fabs(args.log_z));
    conserved = paths_below_range_negligible(below, s.rows, s.cols, args.log_z, 0.0);
    sure = sure && paths_below_range_negligible(below, s.rows, s.cols, args.log_z, room) ==
                       paths_below_range_negligible(below, s.rows, s.cols, args.log_z, -room);
    if (!conserved) return;
    const double steps = (subst - args.grad_gap_extend_a) - args.grad_gap_extend_b;
    ScaledPrecision<G, T> rule{s, args, x_max, steps};
    const bool precise = rule.clear(1.0);
    sure = sure && rule.clear(1.0 + 0x1p-20);
    imprecise = !precise;
    conserved = precise;
}

template <GapModel G, class T, AlignMode M>
bool scaled_pass(DpSolverBase<T>& s, const SoftBands<M>& bd, DpWorkspace<T>& ws) {
    constexpr bool linear = G == GapModel::Linear;
    const std::int32_t m = s.rows;
    const std::int32_t n = s.cols;
    const std::int32_t K = s.alphabet_size;
    const std::size_t kk = static_cast<std::size_t>(K) * static_cast<std::size_t>(K);
    s.exp_subst.resize(kk);
    s.soft_counts.assign(kk, 0.0);
    s.letter_acc.resize(static_cast<std::size_t>(K));
    const double inv_t = 1.0 / s.soft_temperature;
    for (double& x : s.soft_gap_counts) x = 0.0;
    s.scaled_imprecise = 0;

    for (std::size_t k = 0; k < kk; ++k) s.exp_subst[k] = std::exp(inv_t * s.matrix[k]);
    // The table's largest factor and its smallest normal one give the
    // precision rule its bound on |s/T|; one below the normal range (a
    // forbidden entry's 0 too) sends the pair to the scan of what it reads.
    FactorSpan span;
    for (std::size_t k = 0; k < kk; ++k) span.take(s.exp_subst[k]);
    if (!span.usable) return false;

    ScaledSoftArgs args{};
    if (s.want_posterior_guide) {
        s.posterior_guide.assign(static_cast<std::size_t>(m) + 1, 0);
        args.guide = s.posterior_guide.data();
    }

    const AlignParams& p = *s.params;
    args.extend_factor_a = std::exp(-p.gap_extend_a * inv_t);
    args.extend_factor_b = std::exp(-p.gap_extend_b * inv_t);
    span.take(args.extend_factor_a);
    span.take(args.extend_factor_b);
    if constexpr (!linear) {
        args.open_factor_a = std::exp(-(p.gap_extend_a + p.gap_open_a) * inv_t);
        args.open_factor_b = std::exp(-(p.gap_extend_b + p.gap_open_b) * inv_t);
        span.take(args.open_factor_a);
        span.take(args.open_factor_b);
    }
    if (!span.usable) return false;
    const double x_max = span.x_max();
    // Most pairs read no factor below the range; only a table that holds one
    // asks which of them the pair's letters and gaps read.
    const FactorsBelowRange below = span.below ? pair_factors_below_range<G>(s, args, inv_t) : FactorsBelowRange{};

    // The kernels write every cell before they read it and, on long pairs,
    // use only a part of the forward tables: grown without being filled, so
    // the pages they never touch cost nothing. A band runs in windows: its
    // tables keep each row's own columns, back to back
    // (banded_own_offsets), so they take its cells and no page of the
    // columns it does not reach, and every buffer is as long as the widest
    // span rather than a row of B.
    // Whole tables put column 1 of every row on a cache-line boundary (a row
    // stride of whole lines, the first row shifted by up to seven values), so
    // the vector passes, which walk the columns from 1 in groups of a line,
    // load and store whole lines rather than pairs of halves.
    const std::size_t rows1 = static_cast<std::size_t>(m) + 1;
    s.row_ranges.resize(8 * rows1);
    std::int32_t* rr = s.row_ranges.data();
    for (std::int32_t i = 0; i <= m; ++i) {
        const std::size_t x = static_cast<std::size_t>(i);
        const std::int32_t lo = bd.lo(i);
        const std::int32_t hi = bd.hi(i);
        std::int32_t sl = 0;
        std::int32_t sh = 0;
        bd.span(i, sl, sh);
        rr[x] = lo > 1 ? lo : 1;
        rr[rows1 + x] = hi;
        rr[2 * rows1 + x] = lo;
        rr[3 * rows1 + x] = hi;
        rr[4 * rows1 + x] = sl;
        rr[5 * rows1 + x] = sh;
    }
    const std::int64_t stride = bd.banded ? s.stride : (s.stride + 7) / 8 * 8;
    const std::size_t cells =
        bd.banded ? banded_own_offsets(bd, 8, rr + 6 * rows1, rr + 7 * rows1, ws.soft_row_offset)
                  : static_cast<std::size_t>((static_cast<std::uint64_t>(m) + 1) * static_cast<std::uint64_t>(stride) + 8);
    auto grow = [cells](HugeVector<double>& v) { v.grow_scratch(cells); };
    auto line_start = [&bd](double* v) { return bd.banded ? v : col1_on_line(v); };
    if constexpr (linear) {
        grow(ws.alpha);
    } else {
        grow(ws.alpha_m);
        grow(ws.alpha_x);
        grow(ws.alpha_y);
    }
    // The six row buffers (in windows: the six working rows, of which the
    // backward pass no longer needs the odd rows' and gives them to its
    // first three row buffers, then the other three and two profile rows),
    // and in local mode the six rows of the bound on what the backward pass
    // loses live back to back in one block. The kernels clear each buffer before
    // they use it, and the bound's rows only for a pair that needs the
    // bound: grown unfilled, the others cost no page.
    const std::size_t row_len = static_cast<std::size_t>(n) + 2;
    const std::size_t buf_len = (row_len + 7) / 8 * 8;
    // A window holds a span and the column after it, and a vector's slack.
    const std::size_t win_len =
        bd.banded ? (static_cast<std::size_t>(widest_span(bd)) + 1 + 8 + 7) / 8 * 8 : buf_len;
    const std::size_t n_win = bd.banded ? 11 : 6;
    // In windows the bound's five rows are windows and its block flags (three
    // bytes a block of kSoftDeficitBlock columns) follow them.
    const std::size_t flag_len = (3 * (static_cast<std::size_t>(n) / kSoftDeficitBlock + 1) + 7) / 8 + 1;
    const std::size_t deficit_len =
        M != AlignMode::Local ? 0 : (bd.banded ? 5 * win_len + flag_len : 6 * buf_len);
    ws.soft_rows.grow_scratch(n_win * win_len + deficit_len + 8);
    ws.row_exp.resize(rows1);
    if (!bd.banded) ws.row_zero.resize(rows1);
    s.row_stats.resize(2 * rows1);

    // Profile rows as the row buffers: whole lines, column 1 on a line. In
    // windows the kernels fill a row's profile over its span as they reach it.
    double* prof = nullptr;
    if (!bd.banded) {
        ws.soft_profile.assign(static_cast<std::size_t>(K) * buf_len + 8, 0.0);
        prof = col1_on_line(ws.soft_profile.data());
        for (std::int32_t c = 0; c < K; ++c) {
            double* row = prof + static_cast<std::size_t>(c) * buf_len;
            const double* ex = s.exp_subst.data() + static_cast<std::size_t>(c) * K;
            for (std::int32_t j = 0; j < n; ++j) row[j + 1] = ex[s.b[j]];
        }
    }

    args.len_a = m;
    args.len_b = n;
    args.alphabet_size = K;
    args.seq_a = s.a;
    args.seq_b = s.b;
    args.profile = prof;
    if (!bd.banded) soft_letter_table(args, s.b, n, K, ws.soft_letter_cols);
    args.profile_stride = static_cast<std::int64_t>(buf_len);
    args.local = M == AlignMode::Local ? 1 : 0;
    args.full = bd.banded ? 0 : 1;
    args.col0_rows = bd.col0_rows();
    args.row0_cols = bd.hi(0);
    args.row_lo = rr;
    args.row_hi = rr + rows1;
    args.row_lo0 = rr + 2 * rows1;
    args.row_hi0 = rr + 3 * rows1;
    args.span_lo = rr + 4 * rows1;
    args.span_hi = rr + 5 * rows1;
    args.stride = stride;
    if (bd.banded) {
        args.row_offset = ws.soft_row_offset.data();
        args.own_lo = rr + 6 * rows1;
        args.own_hi = rr + 7 * rows1;
        args.window_len = static_cast<std::int32_t>(win_len);
        args.exp_subst = s.exp_subst.data();
    }
    if constexpr (linear) {
        args.fwd_vm = line_start(ws.alpha.data());
    } else {
        args.fwd_vm = line_start(ws.alpha_m.data());
        args.fwd_vx = line_start(ws.alpha_x.data());
        args.fwd_vy = line_start(ws.alpha_y.data());
    }
    double* const rows = col1_on_line(ws.soft_rows.data());
    if (bd.banded) {
        for (std::size_t k = 0; k < 6; ++k) args.work_rows[k] = rows + k * win_len;
        for (std::size_t k = 0; k < 3; ++k) args.row_bufs[k] = args.work_rows[2 * k + 1];
        for (std::size_t k = 3; k < 6; ++k) args.row_bufs[k] = rows + (k + 3) * win_len;
        for (std::size_t k = 0; k < 2; ++k) args.profile_rows[k] = rows + (9 + k) * win_len;
    } else {
        for (std::size_t k = 0; k < 6; ++k) args.row_bufs[k] = rows + k * win_len;
    }
    if constexpr (M == AlignMode::Local)
        for (std::size_t k = 0; k < 6; ++k) args.deficit_rows[k] = rows + n_win * win_len + k * (bd.banded ? win_len : buf_len);
    args.row_exp = ws.row_exp.data();
    if (!bd.banded) args.row_zero = ws.row_zero.data();
    args.row_mass = s.row_stats.data();
    args.row_max = s.row_stats.data() + rows1;
    args.subst_grad = s.soft_counts.data();
    args.letter_acc = s.letter_acc.data();

    const int level = resolve_isa_level(s.isa_level);
    const ScaledSoftFn entry = scaled_soft_entry(level, linear);
    entry(&args);
    // The baseline build (whose bits the scalar twin gives) judges the pair;
    // a verdict of another build stands only where it is sure of it.
    const ScaledSoftFn baseline = scaled_soft_entry(IsaLevel::Sse2, linear);
    const bool judged =
        entry == baseline || entry == (linear ? scaled_soft_fallback_linear : scaled_soft_fallback_affine);
    bool conserved = false;
    bool sure = false;
    bool imprecise = false;
    scaled_conserved<G, M>(s, args, x_max, below, conserved, sure, imprecise);
    if (level > IsaLevel::Sse2 && !judged && (!sure || args.unsure != 0)) {
        std::fill(s.soft_counts.begin(), s.soft_counts.end(), 0.0);
        args.ok = 0;
        args.unsure = 0;
        baseline(&args);
        scaled_conserved<G, M>(s, args, x_max, below, conserved, sure, imprecise);
    }

    s.scaled_imprecise = imprecise ? 1 : 0;
    if (!conserved) return false;
    s.log_z = args.log_z;
    s.soft_gap_counts[0] = args.grad_gap_open_a;
    s.soft_gap_counts[1] = args.grad_gap_extend_a;
    s.soft_gap_counts[2] = args.grad_gap_open_b;
    s.soft_gap_counts[3] = args.grad_gap_extend_b;
    return true;
}

// ------------------------------------------------------------ soft entry

// Whether some alignment within the passes' ranges takes no forbidden move
// under p (a -inf substitution, a +inf gap cost). Asked only once a soft pass
// has failed, to tell a pair whose weight is exactly zero from one whose sums
// left the double range. The rows run as the log passes' do, two at a time,
// each clearing only what its row two back wrote, so a band costs its cells.
template <GapModel G, class T, AlignMode M>
bool finite_alignment_exists(const DpSolverBase<T>& s, const SoftBands<M>& bd, const AlignParams& p) {
    if constexpr (M == AlignMode::Local) {
        return true;  // the empty alignment
    } else {
        constexpr double inf = std::numeric_limits<double>::infinity();
        const std::int32_t m = s.rows;
        const std::int32_t n = s.cols;
        const std::int32_t K = s.alphabet_size;
        bool h_ok = p.gap_extend_a < inf;
        bool v_ok = p.gap_extend_b < inf;
        if constexpr (G == GapModel::Affine) {
            h_ok = h_ok && p.gap_open_a < inf;
            v_ok = v_ok && p.gap_open_b < inf;
        }
        std::vector<std::uint8_t> prev(static_cast<std::size_t>(n) + 1, 0);
        std::vector<std::uint8_t> cur(static_cast<std::size_t>(n) + 1, 0);
        auto at = [](std::vector<std::uint8_t>& v, std::int32_t j) -> std::uint8_t& {
            return v[static_cast<std::size_t>(j)];
        };
        std::int32_t cur_lo = 0;
        std::int32_t cur_hi = bd.hi(0);
        std::int32_t prev_lo = 0;
        std::int32_t prev_hi = -1;
        at(cur, 0) = 1;
        for (std::int32_t j = 1; j <= cur_hi; ++j) at(cur, j) = at(cur, j - 1) != 0 && h_ok;
        const std::int32_t c = bd.col0_rows();
        for (std::int32_t i = 1; i <= m; ++i) {
            prev.swap(cur);
            for (std::int32_t j = prev_lo; j <= prev_hi; ++j) at(cur, j) = 0;
            prev_lo = cur_lo;
            prev_hi = cur_hi;
            const std::int32_t lo = bd.lo(i);
            const std::int32_t j0 = lo > 1 ? lo : 1;
            cur_hi = bd.hi(i);
            cur_lo = i <= c ? 0 : j0;
            if (i <= c) at(cur, 0) = at(prev, 0) != 0 && v_ok;
            const double* srow = p.matrix.data() + static_cast<std::size_t>(s.a[i - 1]) * K;
            for (std::int32_t j = j0; j <= cur_hi; ++j)
                at(cur, j) = (at(prev, j - 1) != 0 && srow[s.b[j - 1]] > -inf) ||
                             (at(prev, j) != 0 && v_ok) || (at(cur, j - 1) != 0 && h_ok);
        }
        return at(cur, n) != 0;
    }
}

template <class T, GapModel G, AlignMode M>
SoftBands<M> solver_bands(const FullDp<T, G, M>& s) {
    return bands_of<M>(s, false);
}
template <class T, GapModel G, AlignMode M>
SoftBands<M> solver_bands(const BandedDp<T, G, M>& s) {
    return bands_of<M>(s, true);
}

// The first question about a failed soft pass: a pair with no alignment of
// finite score under p (the solver's own parameters, before any temperature)
// raises NoFiniteAlignment, whatever else went wrong.
template <GapModel G, class Solver>
void require_finite_alignment(const Solver& s, const AlignParams& p) {
    const auto bd = solver_bands(s);
    if (!finite_alignment_exists<G>(s, bd, p)) throw NoFiniteAlignment("the pair", s.rows, s.cols, bd.banded);
}

template <class Solver>
struct BandedSolver {
    static constexpr bool value = false;
};
template <class T, GapModel G, AlignMode M>
struct BandedSolver<BandedDp<T, G, M>> {
    static constexpr bool value = true;
};

// Whether every parameter the pass reads is finite in params/T wherever it
// is finite in params (the open costs are not read with linear gaps).
template <GapModel G>
bool scaled_params_finite(const AlignParams& p, const AlignParams& scaled) {
    auto kept = [](double x, double y) { return !std::isfinite(x) || std::isfinite(y); };
    for (std::size_t k = 0; k < p.matrix.size(); ++k)
        if (!kept(p.matrix[k], scaled.matrix[k])) return false;
    bool ok = kept(p.gap_extend_a, scaled.gap_extend_a) && kept(p.gap_extend_b, scaled.gap_extend_b);
    if constexpr (G == GapModel::Affine)
        ok = ok && kept(p.gap_open_a, scaled.gap_open_a) && kept(p.gap_open_b, scaled.gap_open_b);
    return ok;
}

// The log pass's refusals, asked before it runs (and by a scaled refusal
// before it names the log pass): params / T must stay finite where params
// are (1/T is finite, but params / T may not be: the log pass would return
// NaN for everything), and the temperature must keep the pair's counts
// (dp/soft_log_floor.h). A pair with no alignment of finite score says so
// first, whatever else went wrong.
template <GapModel G, class Solver, AlignMode M>
void require_log_pass_fits(const Solver& s, const SoftBands<M>& bd) {
    const double t = s.soft_temperature;
    if (t != 1.0 && !scaled_params_finite<G>(*s.params, *s.params * (1.0 / t))) {
        require_finite_alignment<G>(s, *s.params);
        raise_soft_out_of_range(s.rows, s.cols, t);
    }
    LogFloor floor;
    if (!log_pass_keeps_counts<G>(s, bd, pair_cost_scale<G>(s), floor)) {
        require_finite_alignment<G>(s, *s.params);
        raise_soft_below_floor(s.rows, s.cols, t, floor, M == AlignMode::Local);
    }
}

// A log pass that found log Z = -inf: the pair has no alignment of finite
// score, or one exists and its sums along a path left the double range
// (costs whose sum overflows).
template <GapModel G, class Solver>
void require_log_z_reached(const Solver& s, const AlignParams& own) {
    require_finite_alignment<G>(s, own);
    raise_soft_out_of_range(s.rows, s.cols, s.soft_temperature);
}

// Puts the solver's own params back however the log pass at T != 1 ends.
template <class T>
struct ParamsRestore {
    DpSolverBase<T>& s;
    const AlignParams* params;
    const double* matrix;
    ~ParamsRestore() {
        s.params = params;
        s.matrix = matrix;
    }
};

template <GapModel G, class Solver, class T>
void soft_entry(Solver& s, DpWorkspace<T>& ws) {
    Solver::require_problem_set(s.problem_set);
    // A failed pass must not leave an earlier pair's soft score answering score().
    s.fb_done = 0;
    s.has_soft_counts = 0;
    s.scaled_ok = 0;
    if (s.soft_impl != SoftImpl::Log) {
        if (s.forward_back_scaled_(ws)) {
            s.log_z = soft_score_or_refuse(s.rows, s.cols, s.log_z, s.soft_temperature);
            s.has_soft_counts = 1;
            s.scaled_ok = 1;
            s.fb_done = 1;
            return;
        }
        if (s.soft_impl == SoftImpl::Scaled) {
            require_finite_alignment<G>(s, *s.params);
            // Recommend the log pass only where it succeeds: its own checks.
            require_log_pass_fits<G>(s, solver_bands(s));
            if (s.scaled_imprecise != 0)
                raise_scaled_imprecise(s.rows, s.cols, s.soft_temperature, pair_cost_scale<G>(s));
            raise_scaled_range(s.rows, s.cols);
        }
    }
    // What no memory can help comes first.
    require_log_pass_fits<G>(s, solver_bands(s));
    // "scaled_or_log" was admitted for the scaled pass; the log pass that a
    // pair falls back to needs more (twice its tables with affine gaps),
    // judged now.
    PairExtent log_extent = soft_extent(s);
    log_extent.soft_tables = 2;
    log_extent.after_scaled = s.soft_impl != SoftImpl::Log;
    const std::int64_t band = BandedSolver<Solver>::value ? s.band : -1;
    RouteContext context = s.soft_route ? *s.soft_route : RouteContext{};
    context.scaled_failed = s.soft_impl != SoftImpl::Log;
    // A Viterbi pass of this pair since its load (a batch's guide) holds its
    // tables on the same workspace.
    context.guided = context.guided || s.viterbi_done != 0;
    if (s.soft_impl != SoftImpl::Log) check_soft_memory(log_extent, band, context);
    // The banded log passes preset every span they read: their tables need
    // no zeros, and rows that hold only their own columns keep them to the
    // band's cells (with whole vectors of slack past the last row).
    const std::size_t cells =
        BandedSolver<Solver>::value ? banded_own_offsets(solver_bands(s), kLogSoftPad, nullptr, nullptr, ws.soft_row_offset)
                                    : static_cast<std::size_t>(s.cells);
    auto grow = [cells](HugeVector<double>& v) {
        if constexpr (BandedSolver<Solver>::value) v.grow_scratch(cells);
        else if (v.size() < cells) v.resize_with_looks(cells);
    };
    try {
        if constexpr (G == GapModel::Linear) {
            grow(ws.alpha);
        } else {
            grow(ws.alpha_m);
            grow(ws.alpha_x);
            grow(ws.alpha_y);
            grow(ws.beta_m);
            grow(ws.beta_x);
            grow(ws.beta_y);
        }
    } catch (const std::bad_alloc&) {
        const DpRoute route = band < 0 ? DpRoute::SoftFull : DpRoute::SoftBand;
        raise_route_memory(log_extent, route, route_bytes(log_extent, route, band < 0 ? 0 : band), band < 0 ? 0 : band,
                           true, context);
    }
    const double t = s.soft_temperature;
    if (t == 1.0) {
        // The owner takes the counts from the tables itself.
        s.forward_back_log_(ws);
        if (s.log_z == kNegInf) require_log_z_reached<G>(s, *s.params);
        s.fb_done = 1;
        return;
    }
    const double r = 1.0 / t;
    const AlignParams scaled = *s.params * r;
    {
        ParamsRestore<T> restore{s, s.params, s.matrix};
        s.params = &scaled;
        s.matrix = scaled.matrix.data();
        AlignParams record(scaled.alphabet);
        s.forward_back_log_(ws);
        if (s.log_z == kNegInf) require_log_z_reached<G>(s, *restore.params);
        s.add_expected_counts_log(ws, record);
        const std::size_t kk = static_cast<std::size_t>(s.alphabet_size) * s.alphabet_size;
        s.soft_counts.assign(record.matrix.begin(), record.matrix.begin() + static_cast<std::ptrdiff_t>(kk));
        s.soft_gap_counts[0] = record.gap_open_a;
        s.soft_gap_counts[1] = record.gap_extend_a;
        s.soft_gap_counts[2] = record.gap_open_b;
        s.soft_gap_counts[3] = record.gap_extend_b;
        s.log_z = soft_score_or_refuse(s.rows, s.cols, s.log_z, t);
        s.has_soft_counts = 1;
    }
    s.fb_done = 1;
}

}  // namespace

// ---------------------------------------------------------------- members

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::compute_forward_back(DpWorkspace<T>& ws) {
    with_route_memory(pair_extent<G>(*this), DpRoute::SoftFull, 0,
                      [&] { soft_entry<G>(*this, ws); });
}

template <class T, GapModel G, AlignMode M>
bool FullDp<T, G, M>::forward_back_scaled_(DpWorkspace<T>& ws) {
    return scaled_pass<G>(*this, bands_of<M>(*this, false), ws);
}

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::forward_back_log_(DpWorkspace<T>& ws) {
    log_soft_pass<G>(*this, bands_of<M>(*this, false), ws);
}

template <class T, GapModel G, AlignMode M>
void FullDp<T, G, M>::add_expected_counts_log(DpWorkspace<T>& ws, AlignParams& grad) const {
    double* mat = this->checked_grad_matrix(grad);
    if (!log_soft_counts<G>(*this, bands_of<M>(*this, false), ws, mat, grad))
        raise_soft_unconserved(this->rows, this->cols, this->soft_temperature);
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::compute_forward_back(DpWorkspace<T>& ws) {
    with_route_memory(soft_extent(*this), DpRoute::SoftBand, this->band,
                      [&] { soft_entry<G>(*this, ws); });
}

template <class T, GapModel G, AlignMode M>
bool BandedDp<T, G, M>::forward_back_scaled_(DpWorkspace<T>& ws) {
    return scaled_pass<G>(*this, bands_of<M>(*this, true), ws);
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::forward_back_log_(DpWorkspace<T>& ws) {
    log_soft_pass<G>(*this, bands_of<M>(*this, true), ws);
}

template <class T, GapModel G, AlignMode M>
void BandedDp<T, G, M>::add_expected_counts_log(DpWorkspace<T>& ws, AlignParams& grad) const {
    double* mat = this->checked_grad_matrix(grad);
    if (!log_soft_counts<G>(*this, bands_of<M>(*this, true), ws, mat, grad))
        raise_soft_unconserved(this->rows, this->cols, this->soft_temperature);
}

#define ULMORA_INSTANTIATE_SOFT(Solver, T, G, M)                                                  \
    template void Solver<T, GapModel::G, AlignMode::M>::compute_forward_back(DpWorkspace<T>&);  \
    template bool Solver<T, GapModel::G, AlignMode::M>::forward_back_scaled_(DpWorkspace<T>&);  \
    template void Solver<T, GapModel::G, AlignMode::M>::forward_back_log_(DpWorkspace<T>&);     \
    template void Solver<T, GapModel::G, AlignMode::M>::add_expected_counts_log(DpWorkspace<T>&, \
                                                                                AlignParams&) const;

#define ULMORA_INSTANTIATE_SOFT_BOTH(T, G, M)   \
    ULMORA_INSTANTIATE_SOFT(FullDp, T, G, M)    \
    ULMORA_INSTANTIATE_SOFT(BandedDp, T, G, M)

ULMORA_INSTANTIATE_SOFT_BOTH(float, Linear, Global)
ULMORA_INSTANTIATE_SOFT_BOTH(float, Linear, Local)
ULMORA_INSTANTIATE_SOFT_BOTH(float, Affine, Global)
ULMORA_INSTANTIATE_SOFT_BOTH(float, Affine, Local)
ULMORA_INSTANTIATE_SOFT_BOTH(double, Linear, Global)
ULMORA_INSTANTIATE_SOFT_BOTH(double, Linear, Local)
ULMORA_INSTANTIATE_SOFT_BOTH(double, Affine, Global)
ULMORA_INSTANTIATE_SOFT_BOTH(double, Affine, Local)

#undef ULMORA_INSTANTIATE_SOFT_BOTH
#undef ULMORA_INSTANTIATE_SOFT

}  // namespace ulmora
