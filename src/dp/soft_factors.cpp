/*
 * Turns alignment costs into exponential factors for an interpair soft kernel, and sizes such a
 * call: the doubles its buffer takes, and whether its cells fit a fixed byte budget. The factor
 * step fills its part of the argument record even when it reports failure, and leaves the
 * substitution table in a vector the caller owns. The sizing functions share no state with it and
 * refuse a size that overflows instead of wrapping.
 */
#include "dp/soft_factors.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ulmora {

namespace {
#include "kernels/soft_conservation.h"
}  // namespace

bool make_soft_factors(const AlignParams& params, bool linear, std::vector<double>& exp_table,
                       InterpairSoftArgs& args, double T) {
    const double inv_t = 1.0 / T;
    const std::size_t K = static_cast<std::size_t>(params.alphabet->size());
    exp_table.resize(K * K);
    bool ok = true;
    double x_max = 0.0;
    // Infinite exponents are passed through but not recorded, so a forbidden step does not make
    // x_max infinite.
    auto exponent = [&x_max](double x) {
        if (std::fabs(x) <= DBL_MAX && std::fabs(x) > x_max) x_max = std::fabs(x);
        return x;
    };
    // A factor below the normal range keeps a few bits of its value or none,
    // which the lanes' checks cannot see: the members take the per-pair
    // pass, which weighs the paths through such a factor that a pair reads.
    auto usable = [](double factor, double cost) {
        // A matrix entry of -inf gives an exact 0 and passes. A gap cost of 800 at T = 1 also
        // gives 0, but by underflow from a finite cost, and fails. NaN fails the first comparison.
        return factor <= DBL_MAX && (factor >= DBL_MIN || !std::isfinite(cost));
    };
    for (std::size_t k = 0; k < K * K; ++k) {
        exp_table[k] = std::exp(exponent(inv_t * params.matrix[k]));
        if (!usable(exp_table[k], params.matrix[k])) ok = false;
    }
    // Linear bodies read no open factor.
    auto open_exponent = [&](double x) { return linear ? x : exponent(x); };
    args.open_factor_a = std::exp(open_exponent(-(params.gap_extend_a + params.gap_open_a) * inv_t));
    args.extend_factor_a = std::exp(exponent(-params.gap_extend_a * inv_t));
    args.open_factor_b = std::exp(open_exponent(-(params.gap_extend_b + params.gap_open_b) * inv_t));
    args.extend_factor_b = std::exp(exponent(-params.gap_extend_b * inv_t));
    args.linear = linear ? 1 : 0;
    // Points into the caller's vector, which must outlive the kernel call and not be resized
    // before it.
    args.exp_subst = exp_table.data();
    args.alphabet_size = static_cast<std::int32_t>(K);
    // Taken after all the exponents above have been seen, as x_max is their running maximum.
    args.factor_rounding = soft_factor_rounding_bound(x_max);
    ok = ok && usable(args.extend_factor_a, params.gap_extend_a) && usable(args.extend_factor_b, params.gap_extend_b);
    if (!linear)
        ok = ok && usable(args.open_factor_a, params.gap_extend_a + params.gap_open_a) &&
             usable(args.open_factor_b, params.gap_extend_b + params.gap_open_b);
    return ok;
}

bool interpair_soft_buf_doubles(std::int64_t lanes, std::int64_t m, std::int64_t n, std::uint64_t& out) {
    if (lanes < 0 || m < 0 || n < 0) return false;
    const std::uint64_t W = static_cast<std::uint64_t>(lanes);
    const std::uint64_t rows = static_cast<std::uint64_t>(m);
    const std::uint64_t cols = static_cast<std::uint64_t>(n);
    std::uint64_t rim = 0, cell_row = 0, body = 0, total = 0, per_lane = 0;
    // 18(n+2) + (m+1)(4n+7), each step checked.
    if (__builtin_add_overflow(cols, 2u, &rim) || __builtin_mul_overflow(rim, 18u, &rim)) return false;
    if (__builtin_mul_overflow(cols, 4u, &cell_row) || __builtin_add_overflow(cell_row, 7u, &cell_row)) return false;
    if (__builtin_add_overflow(rows, 1u, &body) || __builtin_mul_overflow(body, cell_row, &body)) return false;
    // With 4 lanes, m = 2 and n = 3: 18 * 5 + 3 * 19 = 147 per lane, 588 in total.
    if (__builtin_add_overflow(rim, body, &per_lane) || __builtin_mul_overflow(per_lane, W, &total)) return false;
    out = total;
    return true;
}

bool interpair_soft_admits(std::uint64_t len_a, std::uint64_t len_b, std::uint64_t lanes, bool linear) {
    constexpr std::uint64_t kSoftBudgetBytes = 524288;
    std::uint64_t rows = 0, cols = 0, bytes = 0;
    if (__builtin_add_overflow(len_a, 1u, &rows) || __builtin_add_overflow(len_b, 1u, &cols)) return false;
    if (__builtin_mul_overflow(rows, cols, &bytes) || __builtin_mul_overflow(bytes, lanes, &bytes) ||
        __builtin_mul_overflow(bytes, linear ? 16u : 40u, &bytes))
        return false;
    // Lengths 63 and 63 in 4 lanes make 16384 cells: 262144 bytes when linear, admitted, and
    // 655360 when affine, refused.
    return bytes <= kSoftBudgetBytes;
}

}  // namespace ulmora
