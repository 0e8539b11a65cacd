// The score-only pass of grad_mode "none": every pair's best score and no
// traceback, gradient, guide or path. A pair runs alone through the solver's
// score-only route, or as one lane of a lane group in one interpair score
// kernel call when its group meets that kernel's conditions.
#include "batch/batch_engine.h"
#include "batch/score_only_lanes.h"

namespace ulmora {

namespace {

// The status a pair ends with once its score is stored. DpValid is absent, so the path readers of
// SeqPairT throw for such a pair, and GuidePending makes guide_j() build the guide on demand.
constexpr std::uint8_t kScoredPending =
    PairStatus::PathValid | PairStatus::ScoreValid | PairStatus::GuidePending;

}  // namespace

// Counts the work items, then lets the workers claim them from one shared pass. With a plan, an
// item is a lane group or a single pair; without one, it is a pair index.
template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_only_() {
    for (ParamsSegment& s : segments_) s.scored_params = s.params;
    prune_params_();
    ScoreOnlyPass pass;
    pass.use_plan = settings_.fill_interpair != 0;
    if (pass.use_plan) {
        plan_score_only_();
        // Groups are numbered before singles: 3 groups and 5 singles make 8 items, and item 4 is
        // singles[1].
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
    ScoreOnlyLanes<T, G, M> lanes;

    auto store = [&](std::uint64_t p, double score) {
        // Cleared before the guard, so if guard_result_ throws, the pair does not pass for one
        // with a stored path.
        status_[p] = static_cast<std::uint8_t>(status_[p] & ~PairStatus::DpValid);
        guard_result_(p, score, false);
        scores_[p] = score;
        status_[p] = kScoredPending;
    };
    auto alone = [&](std::uint64_t p) {
        // Cleared here as well, since loading or filling can fail before store is reached.
        status_[p] = static_cast<std::uint8_t>(status_[p] & ~PairStatus::DpValid);
        load_pair_(w.full, p);
        store(p, w.full.score_only(w.ws));
    };
    // k is a position in the plan's order, not a pair index. The pointers reach into the batch's
    // own code arrays.
    auto member = [&](std::uint64_t k) {
        const std::uint64_t q = score_plan_.order[k];
        return LaneMember{codes_a_.data() + off_a_[q], static_cast<std::int32_t>(len_a(q)),
                          codes_b_.data() + off_b_[q], static_cast<std::int32_t>(len_b(q))};
    };

    if (!pass.use_plan) {
        claim_pairs_in_order(pass.next, pass.item_count, pass.refusals, alone);
        return;
    }
    claim_items(
        pass.next, pass.item_count, pass.refusals,
        [&](std::uint64_t x) { return item_lowest_pair(score_plan_, x); },
        [&](std::uint64_t x) {
            if (x >= pass.group_count) return alone(score_plan_.singles[x - pass.group_count]);
            // Singles follow the last group, so only a group with another group after it looks
            // ahead.
            if (x + 1 < pass.group_count)
                prefetch_group_letters(*this, score_plan_.order, score_plan_.groups[x + 1]);
            const LaneGroup& g = score_plan_.groups[x];
            // The first member's record stands for the whole group. Where group_shares_params_
            // says the members differ, the lanes are passed over and each pair runs through alone.
            const AlignParams& params = *segments_[segment_of_[score_plan_.order[g.begin]]].params;
            lanes.run(score_plan_, g, params, group_shares_params_(score_plan_.order, g), alphabet_->size(), w.ws,
                      pass.refusals, member, alone, store);
        });
}

#define ULMORA_INSTANTIATE_SCORE_ONLY(T, G, M)                 \
    template void BatchEngine<T, G, M>::score_only_();         \
    template void BatchEngine<T, G, M>::score_only_worker_(    \
        BatchEngine<T, G, M>::ScoreOnlyPass&);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_SCORE_ONLY)
#undef ULMORA_INSTANTIATE_SCORE_ONLY

}  // namespace ulmora
