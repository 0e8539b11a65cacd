// The score-only pass of grad_mode "none": every pair's best score and no
// traceback, gradient, guide or path. A pair runs alone through the solver's
// score-only route, or as one lane of a lane group in one interpair score
// kernel call when its group meets that kernel's conditions.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "batch/batch_engine.h"
#include "dp/kernel_table.h"
#include "interpair/lanes.h"
#include "interpair/query_lanes.h"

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
    QueryCosts query_costs;
    std::vector<std::int32_t> query_scores, lane_scores;
    std::vector<std::uint64_t> pending;
    int skip_bytes = 0;

    auto alone = [&](std::uint64_t p) {
        status_[p] = static_cast<std::uint8_t>(status_[p] & ~PairStatus::DpValid);
        load_pair_(w.full, p);
        const double score = w.full.score_only(w.ws);
        guard_result_(p, score, false);
        scores_[p] = score;
        status_[p] = kScoredPending;
    };

    // One float or double lane call over g, at most the level's lanes.
    auto lane_group = [&](const LaneGroup& g) {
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

    // The scores of a narrow group's members from query_scores, in member
    // order; a member whose lane reports -1 runs alone.
    auto write_scores = [&](const LaneGroup& g) {
        for (std::uint64_t q = 0; q < g.end - g.begin; ++q) {
            const std::uint64_t p = score_plan_.order[g.begin + q];
            // The 16-bit lanes cannot saturate under these costs; a lane
            // that still reports it runs alone all the same.
            if (query_scores[q] < 0) {
                pass.refusals.attempt(p, [&] { alone(p); });
                continue;
            }
            pass.refusals.attempt(p, [&] {
                status_[p] = static_cast<std::uint8_t>(status_[p] & ~PairStatus::DpValid);
                const double score = static_cast<double>(query_scores[q]);
                guard_result_(p, score, false);
                scores_[p] = score;
                status_[p] = kScoredPending;
            });
        }
    };

    // A narrow group on integer lanes. A query group: its 8-bit call where
    // the plan chose those lanes, then a 16-bit call for every member whose
    // 8-bit lane reached the top of its range (and for all of them
    // otherwise). A group of distinct pairs: one call of the pair kernel. False,
    // with nothing written, when a check fails; the group then runs as
    // element-type lane calls.
    auto narrow_group = [&](const LaneGroup& g) {
        if constexpr (M != AlignMode::Local) {
            (void)g;
            return false;
        } else {
            const InterPlan& plan = score_plan_;
            const std::uint64_t count = g.end - g.begin;
            const std::uint64_t f = plan.order[g.begin];
            const std::int32_t level = plan.lane_level[f];
            if (level < 0 || level >= kKernelTableCount || !group_shares_params_(plan.order, g)) return false;
            const KernelTable& kt = kernel_tables[level];
            // The group is sized for the 8-bit lanes when the plan chose them.
            const bool has_bytes = g.narrow == 8 && kt.query_score_i8 != nullptr && kt.lanes_i8 > 0;
            const std::int32_t wg = has_bytes ? kt.lanes_i8 : kt.lanes_i16;
            if (kt.query_score == nullptr || kt.lanes_i16 < 1 || count > static_cast<std::uint64_t>(wg)) return false;
            const AlignParams& params = *segments_[segment_of_[f]].params;
            constexpr bool linear = G == GapModel::Linear;
            const std::int32_t k = alphabet_->size();
            lanes.set_lanes(*this, plan.order, g, static_cast<std::size_t>(wg));
            const std::int32_t la = lanes.lens_a[0];
            if (!query_costs.set<T>(params, linear) ||
                !query_costs.fits_lengths(static_cast<std::uint64_t>(lanes.max_a),
                                          static_cast<std::uint64_t>(lanes.max_b)) ||
                !query_columns_fit(kt.lanes_i16, 16, static_cast<std::uint64_t>(lanes.max_a)))
                return false;
            bool one_a = true;
            for (std::size_t l = 1; l < lanes.lens_a.size() && one_a; ++l)
                one_a = lanes.lens_a[l] == la &&
                        std::memcmp(lanes.seqs_a[l], lanes.seqs_a[0], static_cast<std::size_t>(la)) == 0;
            query_scores.assign(count, -1);
            if (!one_a) {
                // Distinct pairs: one call on the 16-bit lanes of the pair
                // kernel, whose groups the plan sizes by those lanes.
                if (kt.pair_score == nullptr || wg != kt.lanes_i16) return false;
                query_costs.set_pair_table(k);
                lane_scores.assign(static_cast<std::size_t>(kt.lanes_i16), -1);
                PairScoreArgs args{};
                args.seqs_a = lanes.seqs_a.data();
                args.lens_a = lanes.lens_a.data();
                args.seqs_b = lanes.seqs_b.data();
                args.lens_b = lanes.lens_b.data();
                args.max_len_a = lanes.max_a;
                args.max_len_b = lanes.max_b;
                args.pair_table = query_costs.pair_table.data();
                query_costs.fill(args, k, linear);
                args.scores = lane_scores.data();
                kt.pair_score(&args);
                for (std::uint64_t q = 0; q < count; ++q) query_scores[q] = lane_scores[q];
                write_scores(g);
                return true;
            }
            const bool bytes = has_bytes && skip_bytes == 0 && query_costs.fits_bytes() &&
                               query_columns_fit(kt.lanes_i8, 8, static_cast<std::uint64_t>(la));
            if (has_bytes && skip_bytes > 0) --skip_bytes;
            const std::uint8_t* const query = lanes.seqs_a[0];

            // One call over the n members at positions at[0..n) of the group,
            // at most its lanes; spare lanes repeat the last member.
            auto call = [&](QueryScoreFn fn, std::int32_t w, const std::uint64_t* at, std::size_t n) {
                lanes.set_lanes_with(n, static_cast<std::size_t>(w), [&](std::uint64_t s, std::size_t l) {
                    const std::uint64_t q = plan.order[g.begin + at[s]];
                    lanes.seqs_b[l] = codes_b_.data() + off_b_[q];
                    lanes.lens_b[l] = static_cast<std::int32_t>(len_b(q));
                });
                lane_scores.assign(static_cast<std::size_t>(w), -1);
                QueryScoreArgs args{};
                args.query = query;
                args.len_a = la;
                args.seqs_b = lanes.seqs_b.data();
                args.lens_b = lanes.lens_b.data();
                args.max_len_b = lanes.max_b;
                args.subst = query_costs.table.data();
                query_costs.fill(args, k, linear);
                args.scores = lane_scores.data();
                fn(&args);
                for (std::size_t s = 0; s < n; ++s) query_scores[at[s]] = lane_scores[s];
            };

            pending.clear();
            for (std::uint64_t q = 0; q < count; ++q) pending.push_back(q);
            if (bytes) {
                call(kt.query_score_i8, kt.lanes_i8, pending.data(), pending.size());
                pending.clear();
                for (std::uint64_t q = 0; q < count; ++q)
                    if (query_scores[q] < 0) pending.push_back(q);
                // Where most lanes run twice (costs under which local scores
                // pass 127), the next groups go to the 16-bit lanes at once.
                if (2 * pending.size() > count) skip_bytes = 16;
            }
            const auto w16 = static_cast<std::size_t>(kt.lanes_i16);
            for (std::size_t b = 0; b < pending.size(); b += w16)
                call(kt.query_score, kt.lanes_i16, pending.data() + b, std::min(w16, pending.size() - b));
            write_scores(g);
            return true;
        }
    };

    auto group = [&](const LaneGroup& g) {
        if (!g.narrow) return lane_group(g);
        if (narrow_group(g)) return;
        // In chunks of the element type's lanes.
        const std::int32_t level = score_plan_.lane_level[score_plan_.order[g.begin]];
        const std::uint64_t w = static_cast<std::uint64_t>(std::max<std::int32_t>(1, interpair_lanes<T>(level)));
        for (std::uint64_t b = g.begin; b < g.end; b += w) lane_group({b, std::min(g.end, b + w), 0});
    };

    if (!pass.use_plan) {
        claim_pairs_in_order(pass.next, pass.item_count, pass.refusals, alone);
        return;
    }
    claim_items(
        pass.next, pass.item_count, pass.refusals,
        [&](std::uint64_t x) { return item_lowest_pair(score_plan_, x); },
        [&](std::uint64_t x) {
            if (x >= pass.group_count) {
                alone(score_plan_.singles[x - pass.group_count]);
            } else {
                if (x + 1 < pass.group_count)
                    prefetch_group_letters(*this, score_plan_.order, score_plan_.groups[x + 1]);
                group(score_plan_.groups[x]);
            }
        });
}

#define ULMORA_INSTANTIATE_SCORE_ONLY(T, G, M)                 \
    template void BatchEngine<T, G, M>::score_only_();         \
    template void BatchEngine<T, G, M>::score_only_worker_(    \
        BatchEngine<T, G, M>::ScoreOnlyPass&);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_SCORE_ONLY)
#undef ULMORA_INSTANTIATE_SCORE_ONLY

}  // namespace ulmora
