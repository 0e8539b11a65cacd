#include "dp/soft_factors.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ulmora {

bool make_soft_factors(const AlignParams& params, bool linear, std::vector<double>& exp_table,
                       InterpairSoftArgs& args, double T) {
    const double inv_t = 1.0 / T;
    const std::size_t K = static_cast<std::size_t>(params.alphabet->size());
    exp_table.resize(K * K);
    bool ok = true;
    for (std::size_t k = 0; k < K * K; ++k) {
        exp_table[k] = std::exp(inv_t * params.matrix[k]);
        if (!(exp_table[k] <= DBL_MAX)) ok = false;
    }
    args.open_factor_a = std::exp(-(params.gap_extend_a + params.gap_open_a) * inv_t);
    args.extend_factor_a = std::exp(-params.gap_extend_a * inv_t);
    args.open_factor_b = std::exp(-(params.gap_extend_b + params.gap_open_b) * inv_t);
    args.extend_factor_b = std::exp(-params.gap_extend_b * inv_t);
    args.linear = linear ? 1 : 0;
    args.exp_subst = exp_table.data();
    args.alphabet_size = static_cast<std::int32_t>(K);
    ok = ok && args.extend_factor_a <= DBL_MAX && args.extend_factor_b <= DBL_MAX;
    if (!linear) ok = ok && args.open_factor_a <= DBL_MAX && args.open_factor_b <= DBL_MAX;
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
    return bytes <= kSoftBudgetBytes;
}

}  // namespace ulmora
