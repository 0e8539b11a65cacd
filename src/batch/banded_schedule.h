// The order in which the longest-first banded schedule hands out pairs: by
// the size of each pair's band, so that the costliest pairs start first and
// the pairs left over at the end of a pass are the cheapest.
#pragma once

#include <cstdint>
#include <vector>

namespace ulmora {

// Cells of a band of half-width `bandwidth` over len_a + 1 rows: each row
// holds 2 * bandwidth + 1 columns, capped at the len_b + 1 a row has. All in
// double, so no bandwidth overflows.
inline double banded_pair_cost(std::uint64_t len_a, std::uint64_t len_b, std::int32_t bandwidth) {
    const double w = 2.0 * static_cast<double>(bandwidth) + 1.0;
    const double la = static_cast<double>(len_a + 1);
    const double lb = static_cast<double>(len_b + 1);
    return la * (w < lb ? w : lb);
}

// Pair indices 0 .. n-1 by decreasing cost. Equal costs are in no defined
// order: that decides only which runner takes a pair, never its result.
std::vector<std::uint64_t> longest_first_order(const std::vector<double>& cost);

}  // namespace ulmora

namespace ulmora {

// A banded pass needs a band of at least one column on each side of the
// guide; std::invalid_argument, pointing at full DP, otherwise.
void check_banded_bandwidth(std::int32_t bandwidth);

}  // namespace ulmora
