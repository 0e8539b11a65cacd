// Lane groups of a batch: which pairs run together, one per vector lane, in
// one interpair kernel call, and which run alone. The builders are pure
// functions of the pair lengths, the pairs' levels and a few engine
// constants (never the parameter values); the engine caches their results
// under a key and rebuilds only when the key changes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace ulmora {

// Positions [begin, end) of a plan's order vector.
struct LaneGroup {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    // A score-only query group sized by its level's 16- or 8-bit lanes
    // (InterPlanRules::narrow_lanes): 16 or 8, else 0.
    std::uint8_t narrow = 0;
};

// The lowest pair index of item k of a plan whose items are its groups in
// order, then its singles (a plan with order, groups and singles).
template <class Plan>
std::uint64_t item_lowest_pair(const Plan& plan, std::uint64_t k) {
    if (k >= plan.groups.size()) return plan.singles[k - plan.groups.size()];
    const LaneGroup& g = plan.groups[k];
    std::uint64_t low = ~std::uint64_t{0};
    for (std::uint64_t q = g.begin; q < g.end; ++q)
        if (plan.order[q] < low) low = plan.order[q];
    return low;
}

// Every pair of the batch is in exactly one group or among the singles. The
// members of a group stand consecutively in `order` and share one lane level
// (lane_level, per pair; -1 for a single) at which the interpair fill of the
// engine's precision exists; a group holds 1 to W members, W that level's
// lane count. The initial key matches no engine, so the first call builds.
struct InterPlan {
    std::uint64_t pairs_gen = ~std::uint64_t{0};
    std::int32_t isa_level = -1000;
    std::int32_t hb_cutoff = -1;
    // Per segment, whether its costs were exact when the plan was built
    // (PlanPairs::segment_exact; empty where the plan does not read it).
    std::vector<std::uint8_t> segment_exact;
    // Per segment, which query lanes its costs fit (PlanPairs::segment_narrow;
    // empty where the plan does not read it).
    std::vector<std::uint8_t> segment_narrow;
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> singles;
    std::vector<std::int32_t> lane_level;
    std::vector<LaneGroup> groups;
};

// The banded pass's groups: the admitted pairs of one level and exactly one
// B length, ordered by their guide's middle column and cut into chunks of W.
// A group's level is the InterPlan's lane_level of its first member.
struct BandedInterPlan {
    std::uint64_t inter_gen = ~std::uint64_t{0};
    std::uint64_t run_gen = ~std::uint64_t{0};
    std::int32_t isa_level = -1000;
    std::int32_t hb_cutoff = -1;
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> singles;
    std::vector<LaneGroup> groups;
};

// Sort record of one admitted pair: (level, query, narrow, len_b, len_a,
// pair) ascending; query is 0 unless the pair shares its A with others (see
// InterPlanRules::rows_only), narrow the lane bits of a pair of a 16- or
// 8-bit query group (LaneGroup::narrow), else 0.
// tight marks a pair grouped by both lengths (InterPlanRules::cut_both), rows
// one admitted by its rows (InterPlanRules::rows_fill); class_a is len_a
// without all but its five leading bits (classes of at most 1/16 of their
// lengths), by which groups cut by both lengths sort first. The plan keeps
// its records packed into one or two words where their fields fit (nearly
// always), so it holds no record of this size per pair.
struct InterPlanRecord {
    std::int32_t level;
    std::uint64_t query;
    std::uint8_t narrow;
    std::uint64_t len_b;
    std::uint64_t len_a;
    std::uint64_t pair;
    bool tight = false;
    bool rows = false;
    std::uint64_t class_a = 0;
};

// Sort record of one pair of a banded run: (guide_mid, len_a, pair) ascending.
struct BandedPlanRecord {
    std::int32_t guide_mid;
    std::int32_t len_a;
    std::uint64_t pair;
};

// Bytes of interpair tables one kernel call may keep (about a second-level
// cache), and of the soft pass's double rows.
inline constexpr std::uint64_t kLaneTableBudget = 1310720;
inline constexpr std::uint64_t kLaneSoftBudget = 524288;

// Bytes of the two columns one 16- or 8-bit query call keeps (each of A's
// length).
inline constexpr std::uint64_t kQueryColumnBudget = 2u << 20;

// Whether the columns of a query call with `lanes` lanes of `bits` and an A
// of len_a letters fit that budget (sizes in 64 bits).
inline bool query_columns_fit(std::int32_t lanes, std::int32_t bits, std::uint64_t len_a) {
    if (lanes <= 0 || len_a >= (std::uint64_t{1} << 32)) return false;
    const std::uint64_t column = (len_a + 1) * static_cast<std::uint64_t>(lanes) * static_cast<std::uint64_t>(bits / 8);
    return 2 * column <= kQueryColumnBudget;
}

// Levels a plan can name: the entries of the kernel table.
inline constexpr int kPlanLevels = 4;

// The fills the score-only plans ask of a group admitted by its rows
// (InterPlanRules::rows_fill, query_fill, pair_fill), per level (SSE2, AVX2,
// AVX-512), in 1/256 of its lane cells: about where, on one thread on an
// AMD EPYC, a group of that family and level ran as fast as its members
// alone (protein pairs of 80-1,000 letters; the float lanes pay from a
// lower fill on short pairs than on long ones, these sit between). The
// lanes of distinct pairs gather their scores, which that processor does
// slowly: they paid only in nearly full groups of ragged batches.
inline constexpr std::uint16_t kRowsFill[kPlanLevels] = {128, 128, 128, 0};
inline constexpr std::uint16_t kQueryFill[kPlanLevels] = {64, 56, 40, 0};
inline constexpr std::uint16_t kPairFill[kPlanLevels] = {0, 192, 192, 0};

// The product of the factors is at most budget. Each factor is tested
// against what is left of the budget before it is multiplied in, so no
// product wraps however long the sequences are.
bool product_within(std::initializer_list<std::uint64_t> factors, std::uint64_t budget);

// What admission and grouping read besides the pairs.
struct InterPlanRules {
    // The process level that a segment of level Auto (-2) follows.
    std::int32_t process_level = -1;
    // Per level: the lane count of the engine's precision when that level has
    // the interpair fill of that precision, else 0.
    std::int32_t lanes[kPlanLevels] = {0, 0, 0, 0};
    // Per level: the double lane count (the soft pass computes in double).
    std::int32_t soft_lanes[kPlanLevels] = {0, 0, 0, 0};
    std::uint64_t bytes_per_cell = 0;       // sizeof(T) times the tables kept
    std::uint64_t soft_bytes_per_cell = 0;  // 16 linear, 40 affine
    bool soft = false;                      // grad_mode soft
    bool linear_global = false;
    bool global = false;  // the engine's mode is Global
    std::int32_t alphabet_size = 0;
    bool hirschberg = false;  // the engine's resolved traceback is a Hirschberg one
    std::int32_t hb_cutoff = 512;
    // The score-only pass's plan: its kernels keep rolling rows only, so no
    // traceback rule applies and, for alphabets of at most eight letters or
    // in global mode under costs that are not exact, a pair is admitted by
    // the bytes of one row per table (cols x W x bytes_per_cell) instead of
    // whole tables. Under exact costs (integer-valued, say) the per-pair
    // striped fill regroups its sums and beats global lane groups of pairs
    // past the table budget, so there larger alphabets keep that budget.
    // Larger alphabets in local mode keep the table budget too (there the
    // per-pair striped fill, whose local cells settle early, is faster than
    // lane groups of long pairs with their per-row profile), except for a
    // query: a pair whose A
    // letters are those of at least W pairs of the batch (W its level's
    // lanes) is admitted by its rows. Pairs of one A then group together
    // (their records carry as their query the rank of that A among the A
    // letters of two pairs or more, from 1, in the order of their lowest
    // pair indexes), so a group's rows read one letter in every lane and its
    // profile rows are made once per letter; that beats the per-pair fill.
    // Pairs on integer lanes (narrow_lanes, byte_lanes, pair_lanes) are
    // admitted by their rows too.
    bool rows_only = false;
    // Per level: the 16- and 8-bit lanes of its query score kernels, else 0.
    // A query pair admitted by its rows whose segment's costs fit such lanes
    // (PlanPairs::segment_narrow) and whose columns fit their budget joins a
    // group of up to that many pairs of its A, marked with the lane bits (8
    // where the level has them and the costs fit, else 16): every value of
    // such a fill is a small integer, so integer lanes give the same scores
    // with two to eight times the lanes.
    std::int32_t narrow_lanes[kPlanLevels] = {0, 0, 0, 0};
    std::int32_t byte_lanes[kPlanLevels] = {0, 0, 0, 0};
    // Per level: the 16-bit lanes of its kernel of distinct pairs, else 0.
    // A local pair over more than 8 letters whose A is not a query's, under
    // such costs and with its A's rows within the column budget, is admitted
    // by its rows into a group of up to that many such pairs (narrow 16, no
    // query), sorted and cut by both lengths.
    std::int32_t pair_lanes[kPlanLevels] = {0, 0, 0, 0};
    // Global pairs admitted by their rows group by both lengths, as the
    // distinct pairs do: sorted by A's length class, then by B, and cut where
    // either length passes 5/4 of the first member's plus 4. Their lanes run
    // every row to the group's longest A, which B alone leaves anywhere in
    // the batch's range.
    bool cut_both = false;
    // Per level, the least share of a group's lane cells (W times its
    // longest A times its longest B), in 1/256, that its members' own cells
    // fill for the group to run in lanes, where its pairs were admitted by
    // their rows: in the element type's lanes (rows_fill), on a query's 16-
    // or 8-bit lanes (query_fill) and on the lanes of distinct pairs
    // (pair_fill). A group short of it costs more than its members alone:
    // they run by the per-pair fill. 0: every such group runs.
    std::uint16_t rows_fill[kPlanLevels] = {0, 0, 0, 0};
    std::uint16_t query_fill[kPlanLevels] = {0, 0, 0, 0};
    std::uint16_t pair_fill[kPlanLevels] = {0, 0, 0, 0};
};

// The pairs a plan is built over: pair i has letters off_a[i]..off_a[i+1]-1
// of A (likewise B) and its segment segment_of[i], whose level is
// segment_level[segment_of[i]].
struct PlanPairs {
    std::uint64_t count = 0;
    const std::uint64_t* off_a = nullptr;
    const std::uint64_t* off_b = nullptr;
    // Null: every pair is of segment 0.
    const std::uint32_t* segment_of = nullptr;
    const std::int32_t* segment_level = nullptr;
    // The A letters, pair i's at letters_a + off_a[i]; only the queries of
    // local score-only plans over more than 8 letters read them (none
    // without).
    const std::uint8_t* letters_a = nullptr;
    // Per segment, 1 when its costs are exact (exact_costs) over its longest
    // A and B; only global score-only plans over more than 8 letters read it
    // (none: no segment's are).
    const std::uint8_t* segment_exact = nullptr;
    // Per segment, 1 when its costs fit the 16-bit query lanes over its
    // longest A and B (QueryCosts::set and fits_lengths), 2 when they fit
    // the 8-bit ones too (QueryCosts::fits_bytes), else 0; only the queries
    // of local score-only plans read it (none: no segment's do).
    const std::uint8_t* segment_narrow = nullptr;
    // Where off_a is null (build_inter_plan only): pair i is views_a[i]
    // against views_b[i] (the caller's strings, whose bytes tell letters
    // apart as their codes do), read in place of the offsets and of
    // letters_a.
    const std::string_view* views_a = nullptr;
    const std::string_view* views_b = nullptr;
};

// The four vectors of a new plan into `out` (which starts empty); the key is
// the caller's. Only std::bad_alloc can leave it, with `out` partly built.
void build_inter_plan(const PlanPairs& pairs, const InterPlanRules& rules, InterPlan& out);

// The plan's order of its records: by level, query, lane bits, tight, A's
// length class where the group is cut by both lengths, B's length, A's
// length, pair.
void sort_records(std::vector<InterPlanRecord>& records);

// The three vectors of a new banded plan from a current InterPlan. With
// `group` (affine engines outside grad_mode soft) runs of one level and one
// B length are sorted by the guide value at row len_a / 2 (guides: the
// engine's flat guide array, pair i's guide at off_a[i] + i) and cut into
// chunks of lanes[level]; without it every pair is single, ascending.
void build_banded_plan(const InterPlan& inter, const PlanPairs& pairs, const std::int32_t* guides,
                       bool group, const std::int32_t* lanes, BandedInterPlan& out);

}  // namespace ulmora
