// BatchEngine::store_soft_lane_: one interpair soft lane's results stored as
// its pair's score, gradient row and (soft_guide "posterior") guide, as the
// per-pair soft branches of the work item store them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "batch/batch_engine.h"
#include "batch/soft_lane_results.h"
#include "dp/guide.h"

namespace ulmora {

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::store_soft_lane_(std::size_t i, const SoftLaneResult& lane) {
    // The soft score T*log Z, the value a per-pair soft pass leaves in log_z.
    scores_[i] = lane.log_z * settings_.soft_temperature;
    // The kernel's counts already carry the gradient's signs: copied as they are.
    double* row = grad_row_(i);
    std::copy(lane.subst_grad, lane.subst_grad + matrix_cells_, row);
    std::copy(lane.gap_grad, lane.gap_grad + 4, row + matrix_cells_);
    guard_result_(i, scores_[i], true);
    if (!settings_.soft_guide_posterior || lane.guide == nullptr) return;
    // The posterior branch's rule: columns clamped to B, never decreasing.
    const std::int32_t m = static_cast<std::int32_t>(len_a(i));
    const std::int32_t n = static_cast<std::int32_t>(len_b(i));
    std::vector<std::int32_t> g(static_cast<std::size_t>(m) + 1);
    monotone_guide(lane.guide, lane.guide_stride, m, n, g.data());
    store_guide_(i, g.data(), g.data() + g.size());
}

#define ULMORA_INSTANTIATE_STORE_SOFT_LANE(T, G, M) \
    template void BatchEngine<T, G, M>::store_soft_lane_(std::size_t, const SoftLaneResult&);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_STORE_SOFT_LANE)
#undef ULMORA_INSTANTIATE_STORE_SOFT_LANE

}  // namespace ulmora
