// The engine's cached lane-group plans: kept while their key holds, else
// built in local storage and moved in only when complete, so a failed
// rebuild leaves the previous plan and key in place.
#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "batch/batch_engine.h"
#include "dp/exact_costs.h"
#include "interpair/lanes.h"
#include "interpair/query_lanes.h"

namespace ulmora {

namespace {

// Per segment with parameters, fits(params, longest A, longest B) as a
// small number (the fill of a shorter pair reaches no value the longest one
// could not); 0 for a segment without.
template <class Fits>
std::vector<std::uint8_t> per_segment(const std::vector<ParamsSegment>& segments, std::uint64_t count,
                                      const std::uint64_t* off_a, const std::uint64_t* off_b, Fits&& fits) {
    // Zero-filled up front, so a segment skipped below reads as "does not fit", the cautious
    // answer.
    std::vector<std::uint8_t> out(segments.size(), 0);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        // Segments stand in ascending order of their first pair, and each ends where the next
        // begins. With first pairs 0 and 5 and count 9, segment 0 covers pairs 0 to 4 and segment
        // 1 covers pairs 5 to 8.
        const std::uint64_t end = s + 1 < segments.size() ? segments[s + 1].first_pair : count;
        std::uint64_t la = 0, lb = 0;
        for (std::uint64_t i = segments[s].first_pair; i < end; ++i) {
            // The two maxima may come from different pairs: lengths 10 x 50 and 40 x 20 are tested
            // as 40 x 50, which bounds both.
            la = std::max(la, off_a[i + 1] - off_a[i]);
            lb = std::max(lb, off_b[i + 1] - off_b[i]);
        }
        if (segments[s].params == nullptr) continue;
        out[s] = static_cast<std::uint8_t>(fits(*segments[s].params, la, lb));
    }
    return out;
}

// Fills both lane arrays for each plan level. A level past the kernel table gets 0 lanes, and the
// range test comes first so that the table is not read out of bounds.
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

// When this is false the plan's key holds an empty vector, so a change of costs alone does not
// rebuild the plan on account of exactness.
template <class T, GapModel G, AlignMode M>
bool BatchEngine<T, G, M>::plan_reads_exact_(bool rows_only, std::int32_t alphabet_size) {
    return rows_only && G == GapModel::Affine && M == AlignMode::Global && alphabet_size > 8;
}

// Gates both the per-segment verdicts of plan_into_ and the integer lane counts of plan_rules_, so
// the two are present or absent together. Changing the condition in one place only would separate
// them.
template <class T, GapModel G, AlignMode M>
bool BatchEngine<T, G, M>::plan_reads_narrow_(bool rows_only, std::int32_t alphabet_size) {
    return rows_only && M == AlignMode::Local && alphabet_size > 8 && alphabet_size <= kQueryMaxAlphabet;
}

template <class T, GapModel G, AlignMode M>
std::uint8_t BatchEngine<T, G, M>::costs_exact_(const AlignParams& p, std::uint64_t la, std::uint64_t lb) {
    // Lengths are clamped before the narrowing cast; a length of 2^31 would otherwise turn
    // negative as a 32-bit signed integer.
    constexpr std::uint64_t cap = std::numeric_limits<std::int32_t>::max();
    // The matrix is converted to T first, so exactness is judged on the values as the engine's
    // precision holds them.
    std::vector<T> subst(p.matrix.begin(), p.matrix.end());
    const auto k = static_cast<std::int32_t>(p.alphabet->size());
    return exact_costs<T>(subst.data(), k, static_cast<std::int32_t>(std::min(la, cap)),
                          static_cast<std::int32_t>(std::min(lb, cap)), static_cast<T>(p.gap_open_a),
                          static_cast<T>(p.gap_extend_a), static_cast<T>(p.gap_open_b),
                          static_cast<T>(p.gap_extend_b))
               ? 1
               : 0;
}

template <class T, GapModel G, AlignMode M>
std::uint8_t BatchEngine<T, G, M>::costs_narrow_(const AlignParams& p, std::uint64_t la, std::uint64_t lb) {
    QueryCosts costs;
    // The order matters: set loads the costs that the two fits tests then judge, and the short
    // circuit keeps them from running after it fails.
    if (!costs.set<T>(p, G == GapModel::Linear) || !costs.fits_lengths(la, lb)) return 0;
    return costs.fits_bytes() ? 2 : 1;
}

template <class T, GapModel G, AlignMode M>
InterPlanRules BatchEngine<T, G, M>::plan_rules_(std::int32_t level, bool rows_only,
                                                 std::int32_t alphabet_size) const {
    constexpr bool affine = G == GapModel::Affine;
    InterPlanRules rules;
    rules.process_level = level;
    plan_lanes<T>(rules.lanes, rules.soft_lanes);
    // Three tables for affine gaps, one for linear: an affine double engine counts 8 x 3 = 24
    // bytes per cell, a linear float one 4.
    rules.bytes_per_cell = sizeof(T) * (affine ? 3 : 1);
    rules.soft_bytes_per_cell = affine ? 40 : 16;
    rules.soft = grad_mode_ == static_cast<std::int32_t>(GradMode::Soft);
    rules.linear_global = !affine && M == AlignMode::Global;
    rules.global = M == AlignMode::Global;
    rules.alphabet_size = alphabet_size;
    rules.hirschberg = traceback_ == Traceback::Hirschberg || traceback_ == Traceback::HirschbergPmax;
    rules.hb_cutoff = settings_.hb_cutoff;
    rules.rows_only = rows_only;
    if (plan_reads_narrow_(rows_only, alphabet_size))
        for (int l = 0; l < kPlanLevels && l < kKernelTableCount; ++l) {
            const KernelTable& kt = kernel_tables[l];
            // A level can have lanes of a width but no kernel for them, so each count is taken
            // only where its own kernel pointer is set.
            rules.narrow_lanes[l] = kt.query_score != nullptr ? kt.lanes_i16 : 0;
            rules.byte_lanes[l] = kt.query_score_i8 != nullptr ? kt.lanes_i8 : 0;
            rules.pair_lanes[l] = kt.pair_score != nullptr ? kt.lanes_i16 : 0;
        }
    // For the other plan cut_both stays false and the fill thresholds stay 0, so no group is
    // turned away for being too sparse.
    if (rows_only) {
        rules.cut_both = true;
        std::copy(std::begin(kRowsFill), std::end(kRowsFill), rules.rows_fill);
        std::copy(std::begin(kQueryFill), std::end(kQueryFill), rules.query_fill);
        std::copy(std::begin(kPairFill), std::end(kPairFill), rules.pair_fill);
    }
    return rules;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::plan_into_(InterPlan& p, bool rows_only) {
    // The level is read once, so the rules and the stored key name the same one.
    const std::int32_t level = current_isa_level();
    const std::int32_t cutoff = settings_.hb_cutoff;
    // Without an alphabet the size is 0, which makes both predicates below false and leaves both
    // vectors empty.
    const std::int32_t alphabet_size = alphabet_ != nullptr ? alphabet_->size() : 0;
    // Parameters change without new pairs (set_params), so the exactness the
    // score-only plan reads is part of its key.
    const std::vector<std::uint8_t> exact =
        plan_reads_exact_(rows_only, alphabet_size)
            ? per_segment(segments_, pair_count(), off_a_.data(), off_b_.data(), costs_exact_)
            : std::vector<std::uint8_t>{};
    // So is whether each segment's costs fit the 16-bit query lanes.
    const std::vector<std::uint8_t> narrow =
        plan_reads_narrow_(rows_only, alphabet_size)
            ? per_segment(segments_, pair_count(), off_a_.data(), off_b_.data(), costs_narrow_)
            : std::vector<std::uint8_t>{};
    // The verdicts are compared by value, not by a generation count, so new parameters that give
    // the same verdicts keep the plan. They have to be computed before this test, so even a call
    // that keeps the plan scans the pair lengths when it reads them.
    if (p.pairs_gen == pairs_gen_ && p.isa_level == level && p.hb_cutoff == cutoff && p.segment_exact == exact &&
        p.segment_narrow == narrow)
        return;

    const InterPlanRules rules = plan_rules_(level, rows_only, alphabet_size);
    std::vector<std::int32_t> segment_level(segments_.size());
    for (std::size_t s = 0; s < segments_.size(); ++s) segment_level[s] = segments_[s].isa_level;
    // An empty vector's data() need not be null, so null is passed explicitly where the builder
    // should see no verdicts.
    const PlanPairs pairs{pair_count(), off_a_.data(), off_b_.data(), segment_of_.data(),
                          segment_level.data(), codes_a_.data(), exact.empty() ? nullptr : exact.data(),
                          narrow.empty() ? nullptr : narrow.data()};
    InterPlan fresh;
    build_inter_plan(pairs, rules, fresh);
    fresh.segment_exact = exact;
    fresh.segment_narrow = narrow;
    fresh.pairs_gen = pairs_gen_;
    fresh.isa_level = level;
    fresh.hb_cutoff = cutoff;
    // Moving the vectors allocates nothing, so past this point the plan and its key change
    // together.
    p = std::move(fresh);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::plan_banded_inter_() {
    // Must come first: the banded plan takes its levels from inter_plan_, and its key is checked
    // against that plan's key.
    plan_inter_();
    const InterPlan& ip = inter_plan_;
    BandedInterPlan& bp = banded_plan_;
    // The run generation is part of this key because the grouping depends on the guides, which can
    // differ between runs over the same pairs.
    if (bp.inter_gen == ip.pairs_gen && bp.run_gen == run_gen_ && bp.isa_level == ip.isa_level &&
        bp.hb_cutoff == ip.hb_cutoff)
        return;
    std::int32_t lanes[kPlanLevels];
    std::int32_t soft_lanes[kPlanLevels];
    plan_lanes<T>(lanes, soft_lanes);
    // Linear engines band every pair alone; so does grad_mode soft.
    const bool group =
        G == GapModel::Affine && grad_mode_ != static_cast<std::int32_t>(GradMode::Soft);
    // The segment levels are left null because the levels come from the InterPlan's lane_level.
    const PlanPairs pairs{pair_count(), off_a_.data(), off_b_.data(), segment_of_.data(), nullptr};
    BandedInterPlan fresh;
    // A guide has one entry more than its A has letters. For A lengths 3 and 5 the offsets are 0,
    // 3, 8, so pair 1's guide starts at 3 + 1 = 4 and its middle row 5 / 2 = 2 is entry 6.
    build_banded_plan(ip, pairs, guides_.data(), group, lanes, fresh);
    fresh.inter_gen = ip.pairs_gen;
    fresh.run_gen = run_gen_;
    fresh.isa_level = ip.isa_level;
    fresh.hb_cutoff = ip.hb_cutoff;
    bp = std::move(fresh);
}

// The member templates are defined in this source file, so other translation units link only
// against what is instantiated here. A new member that they call needs a line of its own in this
// list.
#define ULMORA_INSTANTIATE_PLANS(T, G, M)              \
    template void BatchEngine<T, G, M>::plan_inter_(); \
    template void BatchEngine<T, G, M>::plan_score_only_(); \
    template void BatchEngine<T, G, M>::plan_into_(InterPlan&, bool); \
    template InterPlanRules BatchEngine<T, G, M>::plan_rules_(std::int32_t, bool, std::int32_t) const; \
    template bool BatchEngine<T, G, M>::plan_reads_exact_(bool, std::int32_t); \
    template bool BatchEngine<T, G, M>::plan_reads_narrow_(bool, std::int32_t); \
    template std::uint8_t BatchEngine<T, G, M>::costs_exact_(const AlignParams&, std::uint64_t, std::uint64_t); \
    template std::uint8_t BatchEngine<T, G, M>::costs_narrow_(const AlignParams&, std::uint64_t, std::uint64_t); \
    template void BatchEngine<T, G, M>::plan_banded_inter_();
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_PLANS)
#undef ULMORA_INSTANTIATE_PLANS

}  // namespace ulmora
