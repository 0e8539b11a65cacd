// align() under grad_mode "none": the stored batch's score-only plan and lane
// groups over the call's problems, so a problem takes the lanes a stored pair
// of its lengths would take, under the same rule, with the same bits.
//
// What follows the number of problems: the call reads their strings in
// place (StreamProblems), so beyond the binding's views of them (32 bytes a
// problem, and 16 of references) and the scores (8) only the plan does, at
// its peak about 32 bytes a problem (interpair/plan.cpp: a class of A's
// letters, a sort key of one word in two buffers, the run order and a lane
// level), plus the classes of distinct A letters (12 bytes each and 16 to
// 48 of their table; one for a query against many targets). Each runner
// encodes the letters of the group it runs into its own buffers, so the DP
// memory follows the threads and the groups in flight.
#include <algorithm>
#include <string>

#include "batch/batch_engine.h"
#include "batch/score_only_lanes.h"

namespace ulmora {

template <class T, GapModel G, AlignMode M>
InterPlan BatchEngine<T, G, M>::plan_stream_score_only_(const StreamProblems& problems,
                                                        const AlignParams& params, std::int32_t level) const {
    const std::uint64_t n = problems.size();
    const std::int32_t k = params.alphabet->size();
    std::uint64_t longest_a = 0, longest_b = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        longest_a = std::max<std::uint64_t>(longest_a, problems[i].a.size());
        longest_b = std::max<std::uint64_t>(longest_b, problems[i].b.size());
    }
    // One segment: the batch judges each segment's costs over its longest
    // pair, so the call's costs are judged over its longest problem.
    const std::uint8_t exact = plan_reads_exact_(true, k) ? costs_exact_(params, longest_a, longest_b) : 0;
    const std::uint8_t narrow = plan_reads_narrow_(true, k) ? costs_narrow_(params, longest_a, longest_b) : 0;
    // The plan reads the lengths and, for its queries, the letters from the
    // caller's strings in place, whose bytes tell letters apart as their
    // codes do (a byte outside the alphabet refuses its problem before any
    // lane reads it).
    PlanPairs pairs;
    pairs.count = n;
    pairs.views_a = problems.views_a();
    pairs.views_b = problems.views_b();
    pairs.segment_level = &level;
    pairs.segment_exact = plan_reads_exact_(true, k) ? &exact : nullptr;
    pairs.segment_narrow = plan_reads_narrow_(true, k) ? &narrow : nullptr;
    InterPlan plan;
    build_inter_plan(pairs, plan_rules_(level, true, k), plan);
    return plan;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::stream_score_only_(const StreamProblems& problems,
                                              const AlignParams& params, std::int32_t isa_level,
                                              BatchResult& result, std::int32_t level) const {
    const std::int32_t k = params.alphabet->size();
    const InterPlan plan = plan_stream_score_only_(problems, params, level);

    const std::uint64_t group_count = plan.groups.size();
    const std::uint64_t items = group_count + plan.singles.size();
    StreamCursor cursor;
    PairRefusals& refusals = cursor.refusals;
    run_pair_workers(pass_threads(settings_.n_threads, items), refusals, [&] {
        FullDp<T, G, M> full(isa_level);
        configure_stream_solver_(full);
        DpWorkspace<T> ws;
        std::vector<std::uint8_t> single_a, single_b;
        std::vector<std::vector<std::uint8_t>> codes_a, codes_b;
        ScoreOnlyLanes<T, G, M> lanes;
        AlignParams no_grad(params.alphabet);
        std::uint64_t begin = 0;  // the position of the running group's first member

        auto alone = [&](std::uint64_t i) {
            stream_scalar_pair_(full, problems, i, params, 0, ws, single_a, single_b, result, no_grad);
        };
        auto store = [&](std::uint64_t i, double score) {
            result.scores[i] = score;
            if (score != score) raise_nan_result("pair " + std::to_string(i), 0, *params.alphabet, double_forms_);
        };
        auto member = [&](std::uint64_t at) {
            const std::vector<std::uint8_t>& a = codes_a[at - begin];
            const std::vector<std::uint8_t>& b = codes_b[at - begin];
            return LaneMember{a.data(), static_cast<std::int32_t>(a.size()), b.data(),
                              static_cast<std::int32_t>(b.size())};
        };
        claim_items(
            cursor.next, items, refusals, [&](std::uint64_t x) { return item_lowest_pair(plan, x); },
            [&](std::uint64_t x) {
                if (x >= group_count) return alone(plan.singles[x - group_count]);
                const LaneGroup& g = plan.groups[x];
                if (!encode_members_(problems, *params.alphabet, plan.order, g, codes_a, codes_b, refusals))
                    return attempt_each_member(plan.order, g, refusals, alone);
                begin = g.begin;
                // The next group's letters, which stand anywhere in the
                // caller's memory, are asked for while this one runs.
                if (x + 1 < group_count) {
                    const LaneGroup& next = plan.groups[x + 1];
                    for (std::uint64_t q = next.begin; q < next.end; ++q) {
                        const ProblemInstance& pi = problems[plan.order[q]];
                        __builtin_prefetch(pi.a.data());
                        if (pi.a.size() > 64) __builtin_prefetch(pi.a.data() + 64);
                        __builtin_prefetch(pi.b.data());
                        if (pi.b.size() > 64) __builtin_prefetch(pi.b.data() + 64);
                    }
                }
                lanes.run(plan, g, params, true, k, ws, refusals, member, alone, store);
            });
    });
}

#define ULMORA_INSTANTIATE_STREAM_SCORE_ONLY(T, G, M)                                            \
    template void BatchEngine<T, G, M>::stream_score_only_(const StreamProblems&,                \
                                                           const AlignParams&, std::int32_t,    \
                                                           BatchResult&, std::int32_t) const;   \
    template InterPlan BatchEngine<T, G, M>::plan_stream_score_only_(                            \
        const StreamProblems&, const AlignParams&, std::int32_t) const;
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_STREAM_SCORE_ONLY)
#undef ULMORA_INSTANTIATE_STREAM_SCORE_ONLY

}  // namespace ulmora
