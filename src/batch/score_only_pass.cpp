// The score-only pass of grad_mode "none": every pair's best score and no
// traceback, gradient, guide or path. A pair runs alone through the solver's
// score-only route, or as one lane of a lane group in one interpair score
// kernel call when its group meets that kernel's conditions.
#include <type_traits>

#include "batch/batch_engine.h"
#include "dp/kernel_table.h"
#include "interpair/lanes.h"

namespace ulmora {

namespace {

constexpr std::uint8_t kScoredPending =
    PairStatus::PathValid | PairStatus::ScoreValid | PairStatus::GuidePending;

}  // namespace

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_only_() {
    for (ParamsSegment& s : segments_) s.scored_params = s.params;
    prune_params_();
    ScoreOnlyPass pass;
    pass.use_plan = settings_.fill_interpair != 0;
    if (pass.use_plan) {
        plan_score_only_();
        pass.group_count = score_plan_.groups.size();
        pass.item_count = pass.group_count + score_plan_.singles.size();
    } else {
        pass.item_count = pair_count();
    }
    if (pass.item_count == 0) return;
    run_pair_workers(pass_threads(settings_.n_threads, pass.item_count), pass.refusals,
                     [this, &pass] { score_only_worker_(pass); });
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_only_worker_(ScoreOnlyPass& pass) {
    Work w(*this);
    LaneScratch<T> lanes;

    auto alone = [&](std::uint64_t p) {
        status_[p] = static_cast<std::uint8_t>(status_[p] & ~PairStatus::DpValid);
        load_pair_(w.full, p);
        const double score = w.full.score_only(w.ws);
        guard_result_(p, score, false);
        scores_[p] = score;
        status_[p] = kScoredPending;
    };

    auto group = [&](const LaneGroup& g) {
        const InterPlan& plan = score_plan_;
        const std::uint64_t count = g.end - g.begin;
        const std::uint64_t f = plan.order[g.begin];
        const AlignParams* params = segments_[segment_of_[f]].params;
        const bool eligible = group_shares_params_(plan.order, g);

        const std::int32_t level = plan.lane_level[f];
        const std::int32_t lane_count = interpair_lanes<T>(level);
        const auto score_slot = level >= 0 && level < kKernelTableCount
                                    ? interpair_score_slot<T>(kernel_tables[level])
                                    : nullptr;
        const bool has_score = score_slot != nullptr;
        bool gate = eligible && has_score && lane_count >= 1;
        if constexpr (G == GapModel::Linear && M == AlignMode::Global)
            gate = gate && lane_count >= 4 && alphabet_->size() <= 8;
        if (!gate) {
            for (std::uint64_t k = g.begin; k < g.end; ++k) alone(plan.order[k]);
            return;
        }

        const std::size_t wl = static_cast<std::size_t>(lane_count);
        lanes.set_lanes(*this, plan.order, g, wl);
        lanes.set_subst(*params);

        InterpairArgs<T> args{};
        constexpr bool linear = G == GapModel::Linear;
        set_group_record(args, lanes, *params, alphabet_->size(), M == AlignMode::Local, linear);
        set_group_tables(args, w.ws, wl * (static_cast<std::size_t>(lanes.max_b) + 1), linear);
        args.scores = lanes.scores.data();
        args.lens_b = lanes.ragged ? lanes.lens_b.data() : nullptr;
        score_slot(&args);

        // Members in length order: each refusal is kept under its own pair.
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint64_t p = plan.order[g.begin + k];
            pass.refusals.attempt(p, [&] {
                status_[p] = static_cast<std::uint8_t>(status_[p] & ~PairStatus::DpValid);
                const double score = static_cast<double>(lanes.scores[k]);
                guard_result_(p, score, false);
                scores_[p] = score;
                status_[p] = kScoredPending;
            });
        }
    };

    if (!pass.use_plan) {
        claim_pairs_in_order(pass.next, pass.item_count, pass.refusals, alone);
        return;
    }
    claim_items(
        pass.next, pass.item_count, pass.refusals,
        [&](std::uint64_t x) { return item_lowest_pair(score_plan_, x); },
        [&](std::uint64_t x) {
            if (x >= pass.group_count)
                alone(score_plan_.singles[x - pass.group_count]);
            else
                group(score_plan_.groups[x]);
        });
}

#define ULMORA_INSTANTIATE_SCORE_ONLY(T, G, M)                 \
    template void BatchEngine<T, G, M>::score_only_();         \
    template void BatchEngine<T, G, M>::score_only_worker_(    \
        BatchEngine<T, G, M>::ScoreOnlyPass&);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_SCORE_ONLY)
#undef ULMORA_INSTANTIATE_SCORE_ONLY

}  // namespace ulmora
