// The engine's cached lane-group plans: kept while their key holds, else
// built in local storage and moved in only when complete, so a failed
// rebuild leaves the previous plan and key in place.
#include <utility>

#include "batch/batch_engine.h"
#include "interpair/lanes.h"

namespace ulmora {

namespace {

template <class T>
void plan_lanes(std::int32_t (&lanes)[kPlanLevels], std::int32_t (&soft_lanes)[kPlanLevels]) {
    for (int level = 0; level < kPlanLevels; ++level) {
        lanes[level] = level < kKernelTableCount ? interpair_lanes<T>(level) : 0;
        soft_lanes[level] = level < kKernelTableCount ? kernel_tables[level].lanes_f64 : 0;
    }
}

}  // namespace

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::plan_inter_() {
    plan_into_(inter_plan_, false);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::plan_score_only_() {
    plan_into_(score_plan_, true);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::plan_into_(InterPlan& p, bool rows_only) {
    const std::int32_t level = current_isa_level();
    const std::int32_t cutoff = settings_.hb_cutoff;
    if (p.pairs_gen == pairs_gen_ && p.isa_level == level && p.hb_cutoff == cutoff) return;

    InterPlanRules rules;
    rules.process_level = level;
    plan_lanes<T>(rules.lanes, rules.soft_lanes);
    constexpr bool affine = G == GapModel::Affine;
    rules.bytes_per_cell = sizeof(T) * (affine ? 3 : 1);
    rules.soft_bytes_per_cell = affine ? 40 : 16;
    rules.soft = grad_mode_ == static_cast<std::int32_t>(GradMode::Soft);
    rules.linear_global = !affine && M == AlignMode::Global;
    rules.global = M == AlignMode::Global;
    rules.alphabet_size = alphabet_ != nullptr ? alphabet_->size() : 0;
    rules.hirschberg = traceback_ == Traceback::Hirschberg || traceback_ == Traceback::HirschbergPmax;
    rules.hb_cutoff = cutoff;
    rules.rows_only = rows_only;

    std::vector<std::int32_t> segment_level(segments_.size());
    for (std::size_t s = 0; s < segments_.size(); ++s) segment_level[s] = segments_[s].isa_level;
    const PlanPairs pairs{pair_count(), off_a_.data(), off_b_.data(), segment_of_.data(),
                          segment_level.data(), codes_a_.data()};
    InterPlan fresh;
    build_inter_plan(pairs, rules, fresh);
    fresh.pairs_gen = pairs_gen_;
    fresh.isa_level = level;
    fresh.hb_cutoff = cutoff;
    p = std::move(fresh);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::plan_banded_inter_() {
    plan_inter_();
    const InterPlan& ip = inter_plan_;
    BandedInterPlan& bp = banded_plan_;
    if (bp.inter_gen == ip.pairs_gen && bp.run_gen == run_gen_ && bp.isa_level == ip.isa_level &&
        bp.hb_cutoff == ip.hb_cutoff)
        return;
    std::int32_t lanes[kPlanLevels];
    std::int32_t soft_lanes[kPlanLevels];
    plan_lanes<T>(lanes, soft_lanes);
    // Linear engines band every pair alone; so does grad_mode soft.
    const bool group =
        G == GapModel::Affine && grad_mode_ != static_cast<std::int32_t>(GradMode::Soft);
    const PlanPairs pairs{pair_count(), off_a_.data(), off_b_.data(), segment_of_.data(), nullptr};
    BandedInterPlan fresh;
    build_banded_plan(ip, pairs, guides_.data(), group, lanes, fresh);
    fresh.inter_gen = ip.pairs_gen;
    fresh.run_gen = run_gen_;
    fresh.isa_level = ip.isa_level;
    fresh.hb_cutoff = ip.hb_cutoff;
    bp = std::move(fresh);
}

#define ULMORA_INSTANTIATE_PLANS(T, G, M)              \
    template void BatchEngine<T, G, M>::plan_inter_(); \
    template void BatchEngine<T, G, M>::plan_score_only_(); \
    template void BatchEngine<T, G, M>::plan_into_(InterPlan&, bool); \
    template void BatchEngine<T, G, M>::plan_banded_inter_();
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_PLANS)
#undef ULMORA_INSTANTIATE_PLANS

}  // namespace ulmora
