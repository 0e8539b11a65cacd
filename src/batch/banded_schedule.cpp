#include "batch/banded_schedule.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace ulmora {

std::vector<std::uint64_t> longest_first_order(const std::vector<double>& cost) {
    std::vector<std::uint64_t> order(cost.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    // Costs are finite products of lengths, so `>` is a strict weak order here.
    std::sort(order.begin(), order.end(),
              [&cost](std::uint64_t x, std::uint64_t y) { return cost[x] > cost[y]; });
    return order;
}

}  // namespace ulmora

namespace ulmora {

void check_banded_bandwidth(std::int32_t bandwidth) {
    if (bandwidth >= 1) return;
    throw std::invalid_argument("ulmora: banded_grad() needs bandwidth > 0 (got " +
                                std::to_string(bandwidth) + "); use score_and_grad() for full DP");
}

}  // namespace ulmora
