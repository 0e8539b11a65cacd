// Score-only groups that run only where they pay: the fill a group admitted
// by its rows must reach (at its boundary, per family), the groups cut by
// both lengths, and the rules the engines hand their score-only plans.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "batch/batch_engine.h"
#include "dp/isa.h"
#include "interpair/plan.h"

namespace ulmora {
namespace {

constexpr std::int32_t L = IsaLevel::Avx2;

struct Pairs {
    std::vector<std::uint64_t> off_a{0}, off_b{0};
    std::vector<std::uint8_t> letters;
    std::int32_t level = L;
    std::uint8_t narrow = 0;
    InterPlan plan;

    // Pairs of the given lengths; A letters all 0 unless `distinct`, where
    // each pair's A differs from every other's.
    void build(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& lens, const InterPlanRules& r,
               bool distinct = false, bool narrow_costs = false) {
        for (std::size_t i = 0; i < lens.size(); ++i) {
            off_a.push_back(off_a.back() + lens[i].first);
            off_b.push_back(off_b.back() + lens[i].second);
            for (std::uint64_t k = 0; k < lens[i].first; ++k)
                letters.push_back(distinct ? static_cast<std::uint8_t>((i >> (2 * (k % 4))) % 4 + 4 * (k == 0)) : 0);
        }
        narrow = narrow_costs ? 1 : 0;
        PlanPairs p;
        p.count = lens.size();
        p.off_a = off_a.data();
        p.off_b = off_b.data();
        p.segment_level = &level;
        p.letters_a = letters.data();
        p.segment_narrow = narrow_costs ? &narrow : nullptr;
        build_inter_plan(p, r, plan);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> groups() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const LaneGroup& g : plan.groups) out.emplace_back(g.begin, g.end);
        return out;
    }
};

InterPlanRules dna_rows(std::uint16_t fill) {
    InterPlanRules r;
    r.process_level = L;
    r.lanes[L] = 4;
    r.bytes_per_cell = 12;
    r.alphabet_size = 4;
    r.rows_only = true;
    r.rows_fill[L] = fill;
    return r;
}

using Index = std::vector<std::uint64_t>;

// Two members of 10 x 10 fill exactly half of four lanes of 10 x 10: the
// group runs at a fill of 128/256; a member of 10 x 9 leaves it short.
TEST(PlanPayoff, AGroupRunsFromExactlyItsFill) {
    Pairs at;
    at.build({{10, 10}, {10, 10}, {50, 200}}, dna_rows(128));
    EXPECT_EQ(at.groups(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}}));
    // The lone 50 x 200 pair fills a quarter of its lanes: a single.
    EXPECT_EQ(at.plan.singles, (Index{2}));
    EXPECT_EQ(at.plan.lane_level, (std::vector<std::int32_t>{L, L, -1}));
    Pairs short_of;
    short_of.build({{50, 200}, {10, 9}, {10, 10}}, dna_rows(128));
    EXPECT_TRUE(short_of.plan.groups.empty());
    EXPECT_TRUE(short_of.plan.order.empty());
    EXPECT_EQ(short_of.plan.singles, (Index{0, 1, 2}));
    EXPECT_EQ(short_of.plan.lane_level, (std::vector<std::int32_t>{-1, -1, -1}));
    // No fill asked: every group runs, as before.
    Pairs any;
    any.build({{50, 200}, {10, 9}, {10, 10}}, dna_rows(0));
    EXPECT_EQ(any.plan.groups.size(), 2u);
    EXPECT_TRUE(any.plan.singles.empty());
}

// Members of unpaid groups join the singles in index order, among those
// the budgets left out.
TEST(PlanPayoff, SinglesStayInIndexOrder) {
    InterPlanRules r = dna_rows(200);
    r.lanes[L] = 2;
    r.rows_only = false;  // the table budget, which the 400 x 400 pair passes
    Pairs p;
    p.build({{10, 10}, {400, 400}, {10, 10}, {30, 10}}, r);
    // Not admitted by rows: no fill applies, the short pairs group.
    EXPECT_EQ(p.plan.singles, (Index{1}));
    EXPECT_EQ(p.plan.order, (Index{0, 2, 3}));
    r.rows_only = true;
    Pairs q;
    q.build({{10, 10}, {400, 400}, {10, 10}, {30, 10}}, r);
    // {0, 2} fills its two lanes; {3} and {1} alone fill half of theirs.
    EXPECT_EQ(q.plan.order, (Index{0, 2}));
    EXPECT_EQ(q.plan.singles, (Index{1, 3}));
}

// Only groups admitted by their rows are judged: local pairs over more than
// 8 letters whose A is no query's keep the table budget and every group.
TEST(PlanPayoff, GroupsAdmittedByTheTableBudgetAlwaysRun) {
    InterPlanRules r = dna_rows(255);
    r.alphabet_size = 20;
    Pairs p;
    p.build({{10, 10}, {12, 12}}, r, true);
    EXPECT_EQ(p.groups(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}}));
    // Global pairs under costs that are not exact are admitted by their rows.
    r.global = true;
    Pairs g;
    g.build({{10, 10}, {12, 12}}, r, true);
    EXPECT_TRUE(g.plan.groups.empty());
}

// Each family reads its own fill: the element type's lanes rows_fill, a
// query's integer lanes query_fill, distinct pairs' lanes pair_fill.
TEST(PlanPayoff, EachFamilyReadsItsOwnFill) {
    InterPlanRules r = dna_rows(0);
    r.alphabet_size = 20;
    r.narrow_lanes[L] = 4;
    r.pair_lanes[L] = 4;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> one_each = {{10, 10}};
    for (int family = 0; family < 3; ++family) {
        InterPlanRules x = r;
        std::uint16_t* fill[3] = {x.rows_fill, x.query_fill, x.pair_fill};
        for (int other = 0; other < 3; ++other) fill[other][L] = other == family ? 0 : 255;
        // A query: 4 pairs of one A (float lanes without narrow costs);
        // distinct pairs: 1 pair of its own A under narrow costs.
        Pairs query_float, query_int, distinct;
        query_float.build({{10, 10}, {10, 10}, {10, 10}, {10, 40}}, x, false, false);
        query_int.build({{10, 10}, {10, 10}, {10, 10}, {10, 40}}, x, false, true);
        distinct.build(one_each, x, true, true);
        SCOPED_TRACE(family);
        // The family whose fill is 0 keeps its groups, the others lose the
        // ones that do not fill every lane.
        EXPECT_EQ(query_float.plan.groups.size() == 2, family == 0);
        EXPECT_EQ(query_int.plan.groups.size() == 2, family == 1);
        EXPECT_EQ(distinct.plan.groups.size() == 1, family == 2);
    }
}

// Global groups admitted by their rows are cut by both lengths: by B alone
// the four pairs would share one group and run 300 rows in every lane.
TEST(PlanPayoff, GlobalRowsGroupsAreCutByBothLengths) {
    InterPlanRules r = dna_rows(0);
    r.global = true;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> lens = {{100, 100}, {300, 100}, {100, 102}, {300, 101}};
    Pairs by_b;
    by_b.build(lens, r);
    EXPECT_EQ(by_b.groups().size(), 1u);
    r.cut_both = true;
    Pairs both;
    both.build(lens, r);
    EXPECT_EQ(both.plan.order, (Index{0, 2, 1, 3}));
    EXPECT_EQ(both.groups(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {2, 4}}));
    // Local plans keep the cut by B.
    r.global = false;
    Pairs local;
    local.build(lens, r);
    EXPECT_EQ(local.groups().size(), 1u);
}

// The engines' score-only plans, which align() shares, ask the documented
// fills and cut global groups by both lengths; their other plans ask none.
TEST(PlanPayoff, EnginesAskTheFillsOfTheirScoreOnlyPlans) {
    BatchSettings settings;
    const BatchEngine<float, GapModel::Affine, AlignMode::Local> e(0, settings);
    const InterPlanRules rows = e.plan_rules_(IsaLevel::Avx512, true, 20);
    const InterPlanRules full = e.plan_rules_(IsaLevel::Avx512, false, 20);
    for (int l = 0; l < kPlanLevels; ++l) {
        EXPECT_EQ(rows.rows_fill[l], kRowsFill[l]);
        EXPECT_EQ(rows.query_fill[l], kQueryFill[l]);
        EXPECT_EQ(rows.pair_fill[l], kPairFill[l]);
        EXPECT_EQ(full.rows_fill[l] + full.query_fill[l] + full.pair_fill[l], 0);
    }
    EXPECT_TRUE(rows.cut_both);
    EXPECT_FALSE(full.cut_both);
    // As measured here: the distinct pairs' lanes pay only nearly full.
    EXPECT_EQ(kPairFill[IsaLevel::Avx2], 192);
    EXPECT_EQ(kPairFill[IsaLevel::Avx512], 192);
    EXPECT_EQ(kRowsFill[IsaLevel::Avx512], 128);
}

}  // namespace
}  // namespace ulmora
