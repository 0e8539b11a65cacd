// The lane groups of a score-only plan as one runner runs them: the float or
// double lanes, the 16- and 8-bit lanes of a query and the 16-bit lanes of
// distinct pairs, with the checks each makes before its call. The stored
// batch's pass and align() both run their groups here, so a group takes the
// same lanes and gives the same bits whichever of them planned it; they differ
// only in where a member's letters come from and where its score goes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dp/dp_workspace.h"
#include "dp/kernel_table.h"
#include "interpair/lanes.h"
#include "interpair/plan.h"
#include "interpair/query_lanes.h"

namespace ulmora {

// One member of a group: its letter codes and lengths.
struct LaneMember {
    const std::uint8_t* a = nullptr;
    std::int32_t len_a = 0;
    const std::uint8_t* b = nullptr;
    std::int32_t len_b = 0;
};

// What one runner keeps between its groups.
template <class T, GapModel G, AlignMode M>
struct ScoreOnlyLanes {
    LaneScratch<T> lanes;
    QueryCosts query_costs;
    std::vector<std::int32_t> query_scores, lane_scores;
    std::vector<std::uint64_t> pending;
    // Query groups left to go straight to the 16-bit lanes (see below).
    int skip_bytes = 0;

    // Group g of `plan` (members share one parameter record where `shared`),
    // each member's pair run by the callables: member(k) the codes of the
    // member at position k of the plan's order, alone(p) pair p by the
    // per-pair fill, store(p, score) a lane's score for pair p. Every member
    // is attempted under its own pair; a group whose lanes cannot run (no
    // kernel at its level, members under different records, costs the
    // integer lanes do not take) runs in the lanes that can, down to alone.
    template <class Member, class Alone, class Store>
    void run(const InterPlan& plan, const LaneGroup& g, const AlignParams& params, bool shared,
             std::int32_t alphabet_size, DpWorkspace<T>& ws, PairRefusals& refusals, Member&& member,
             Alone&& alone, Store&& store) {
        if (g.narrow && narrow_group(plan, g, params, shared, alphabet_size, refusals, member, alone, store))
            return;
        // In chunks of the element type's lanes.
        const std::int32_t level = plan.lane_level[plan.order[g.begin]];
        const std::uint64_t w = static_cast<std::uint64_t>(std::max<std::int32_t>(1, interpair_lanes<T>(level)));
        for (std::uint64_t b = g.begin; b < g.end; b += w)
            lane_group(plan, {b, std::min(g.end, b + w), 0}, params, shared, alphabet_size, ws, refusals, member,
                       alone, store);
    }

private:
    template <class Member>
    void set_members(const LaneGroup& g, std::size_t w, Member& member) {
        lanes.set_lanes_with(g.end - g.begin, w, [&](std::uint64_t s, std::size_t l) {
            const LaneMember m = member(g.begin + s);
            lanes.seqs_a[l] = m.a;
            lanes.seqs_b[l] = m.b;
            lanes.lens_a[l] = m.len_a;
            lanes.lens_b[l] = m.len_b;
        });
    }

    // One float or double lane call over g, at most the level's lanes.
    template <class Member, class Alone, class Store>
    void lane_group(const InterPlan& plan, const LaneGroup& g, const AlignParams& params, bool shared,
                    std::int32_t alphabet_size, DpWorkspace<T>& ws, PairRefusals& refusals, Member& member,
                    Alone& alone, Store& store) {
        const std::int32_t level = plan.lane_level[plan.order[g.begin]];
        const std::int32_t lane_count = interpair_lanes<T>(level);
        const auto score_slot =
            level >= 0 && level < kKernelTableCount ? interpair_score_slot<T>(kernel_tables[level]) : nullptr;
        bool gate = shared && score_slot != nullptr && lane_count >= 1;
        if constexpr (G == GapModel::Linear && M == AlignMode::Global)
            gate = gate && lane_count >= 4 && alphabet_size <= 8;
        if (!gate) return attempt_each_member(plan.order, g, refusals, alone);

        const std::size_t wl = static_cast<std::size_t>(lane_count);
        set_members(g, wl, member);
        lanes.set_subst(params);
        InterpairArgs<T> args{};
        constexpr bool linear = G == GapModel::Linear;
        set_group_record(args, lanes, params, alphabet_size, M == AlignMode::Local, linear);
        set_group_tables(args, ws, wl * (static_cast<std::size_t>(lanes.max_b) + 1), linear);
        args.scores = lanes.scores.data();
        args.lens_b = lanes.ragged ? lanes.lens_b.data() : nullptr;
        score_slot(&args);
        // Members in length order: each refusal is kept under its own pair.
        for (std::uint64_t k = 0; k < g.end - g.begin; ++k) {
            const std::uint64_t p = plan.order[g.begin + k];
            refusals.attempt(p, [&] { store(p, static_cast<double>(lanes.scores[k])); });
        }
    }

    // The scores of a narrow group's members from query_scores, in member
    // order; a member whose lane reports -1 runs alone.
    template <class Alone, class Store>
    void write_scores(const InterPlan& plan, const LaneGroup& g, PairRefusals& refusals, Alone& alone,
                      Store& store) {
        for (std::uint64_t q = 0; q < g.end - g.begin; ++q) {
            const std::uint64_t p = plan.order[g.begin + q];
            // The 16-bit lanes cannot saturate under these costs; a lane
            // that still reports it runs alone all the same.
            if (query_scores[q] < 0)
                refusals.attempt(p, [&] { alone(p); });
            else
                refusals.attempt(p, [&] { store(p, static_cast<double>(query_scores[q])); });
        }
    }

    // A narrow group on integer lanes. A query group: its 8-bit call where
    // the plan chose those lanes, then a 16-bit call for every member whose
    // 8-bit lane reached the top of its range (and for all of them
    // otherwise). A group of distinct pairs: one call of the pair kernel.
    // False, with nothing written, when a check fails; the group then runs
    // as element-type lane calls.
    template <class Member, class Alone, class Store>
    bool narrow_group(const InterPlan& plan, const LaneGroup& g, const AlignParams& params, bool shared,
                      std::int32_t k, PairRefusals& refusals, Member& member, Alone& alone, Store& store) {
        if constexpr (M != AlignMode::Local) {
            (void)plan, (void)g, (void)params, (void)shared, (void)k, (void)refusals, (void)member, (void)alone,
                (void)store;
            return false;
        } else {
            const std::uint64_t count = g.end - g.begin;
            const std::int32_t level = plan.lane_level[plan.order[g.begin]];
            if (level < 0 || level >= kKernelTableCount || !shared) return false;
            const KernelTable& kt = kernel_tables[level];
            // The group is sized for the 8-bit lanes when the plan chose them.
            const bool has_bytes = g.narrow == 8 && kt.query_score_i8 != nullptr && kt.lanes_i8 > 0;
            const std::int32_t wg = has_bytes ? kt.lanes_i8 : kt.lanes_i16;
            if (kt.query_score == nullptr || kt.lanes_i16 < 1 || count > static_cast<std::uint64_t>(wg))
                return false;
            constexpr bool linear = G == GapModel::Linear;
            set_members(g, static_cast<std::size_t>(wg), member);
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
                write_scores(plan, g, refusals, alone, store);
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
                    const LaneMember m = member(g.begin + at[s]);
                    lanes.seqs_b[l] = m.b;
                    lanes.lens_b[l] = m.len_b;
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
            write_scores(plan, g, refusals, alone, store);
            return true;
        }
    }
};

}  // namespace ulmora
