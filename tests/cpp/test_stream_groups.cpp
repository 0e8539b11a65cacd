// Admission, run order and group cut of the streaming lane-group pass, as
// pure functions of the problems' lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "owned_problems.h"
#include "stream/stream_groups.h"

namespace ulmora {
namespace {

using Lens = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Problems of the given (len_a, len_b); the strings outlive the views.
struct Problems {
    // Declared before `p`, so the strings are destroyed after the views into them.
    std::vector<std::string> a, b;
    OwnedProblems p;
    explicit Problems(const Lens& lens) {
        for (const auto& [la, lb] : lens) {
            a.emplace_back(la, 'A');
            b.emplace_back(lb, 'C');
        }
        // The views are taken in a second loop, once both vectors have stopped growing. A
        // reallocation moves the strings, and a short string stores its characters inside the
        // object, so a view taken in the first loop could dangle.
        for (std::size_t i = 0; i < lens.size(); ++i) p.push_back(a[i], b[i]);
    }
};

// Every problem a candidate: only emptiness makes a single.
StreamLaneRules open_rules() { return StreamLaneRules{}; }

// Half-open ranges of positions in `g.order`, not of input indices: the problem at position k is
// `g.order[k]`.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(const StreamGroups& g) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const LaneGroup& r : g.groups) out.emplace_back(r.begin, r.end);
    return out;
}

// The problems die on return, so tests may read only indices and ranges from the result, never
// sequence data.
StreamGroups plan(const Lens& lens, std::int32_t lanes, const StreamLaneRules& rules = open_rules()) {
    Problems p(lens);
    StreamGroups g;
    plan_stream_groups(p.p, rules, lanes, g);
    return g;
}

// With every len_a equal, the run order depends on len_b alone, then on input order.
Lens with_b(const std::vector<std::uint64_t>& bs) {
    Lens l;
    for (const std::uint64_t b : bs) l.emplace_back(7, b);
    return l;
}

TEST(StreamGroups, WorkedExamplesOfTheCut) {
    struct Case {
        const char* what;
        Lens lens;
        // The most problems a group may hold. 0 cuts as 1 does, into groups of one.
        std::int32_t lanes;
        std::vector<std::uint64_t> order;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> groups;
    };
    // A problem joins while 4 * len_b <= 5 * first + 16, where first is the len_b that opened the
    // group. From 100 the limit is 516, so 129 (516) joins and 130 (520) opens the next group.
    // From 10 it is 66: 16 (64) joins but 19 (76) does not, though measured from its neighbour 16
    // (limit 96) it would.
    const std::vector<Case> cases = {
        {"p0..p3", {{5, 10}, {3, 10}, {7, 4}, {3, 10}}, 4, {2, 1, 3, 0}, {{0, 1}, {1, 4}}},
        {"equality joins", with_b({100, 120, 129, 130}), 8, {0, 1, 2, 3}, {{0, 3}, {3, 4}}},
        {"measured from the first", with_b({10, 14, 16, 19}), 8, {0, 1, 2, 3}, {{0, 3}, {3, 4}}},
        {"len_b 1 takes up to 5", with_b({1, 5, 6}), 8, {0, 1, 2}, {{0, 2}, {2, 3}}},
        {"twelve of one length", Lens(12, {3, 3}), 4,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {{0, 4}, {4, 8}, {8, 12}}},
        {"ten of one length", Lens(10, {3, 3}), 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {{0, 4}, {4, 8}, {8, 10}}},
        {"one lane", with_b({3, 3, 3}), 1, {0, 1, 2}, {{0, 1}, {1, 2}, {2, 3}}},
        {"no lanes", with_b({3, 3}), 0, {0, 1}, {{0, 1}, {1, 2}}},
        {"one candidate", with_b({9}), 8, {0}, {{0, 1}}},
        {"shorter A first, then input order", {{4, 6}, {2, 6}, {4, 6}, {2, 6}}, 8, {1, 3, 0, 2},
         {{0, 4}}},
    };
    for (const Case& c : cases) {
        const StreamGroups g = plan(c.lens, c.lanes);
        EXPECT_EQ(g.order, c.order) << c.what;
        EXPECT_EQ(ranges(g), c.groups) << c.what;
        EXPECT_TRUE(g.singles.empty()) << c.what;
    }
}

// One empty side is enough to make a single. Singles and order both hold input indices, and the 4
// items are one group plus three singles, not the five problems.
TEST(StreamGroups, EmptyProblemsAreSinglesInInputOrder) {
    const StreamGroups g = plan({{0, 3}, {4, 4}, {3, 0}, {0, 0}, {4, 4}}, 4);
    EXPECT_EQ(g.singles, (std::vector<std::uint64_t>{0, 2, 3}));
    EXPECT_EQ(g.order, (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(ranges(g), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}}));
    EXPECT_EQ(g.items(), 4u);
    // Without candidates the cut yields no group at all, rather than one empty range.
    const StreamGroups none = plan({{0, 3}, {2, 0}}, 4);
    EXPECT_TRUE(none.order.empty());
    EXPECT_TRUE(none.groups.empty());
    EXPECT_EQ(none.singles, (std::vector<std::uint64_t>{0, 1}));
}

TEST(StreamGroups, TableBudgetAdmitsTheEqualProductOnly) {
    // 16 lanes x 4 bytes x (len_a + 1) x (len_b + 1) <= 1310720: 20480
    // cells, which 128 x 160 makes exactly.
    StreamLaneRules r;
    r.fill_lanes = 16;
    r.bytes_per_cell = 4;
    EXPECT_TRUE(stream_lane_candidate(127, 159, r));
    // One more base on either side is too much: 129 x 160 = 20640 cells, and 128 x 161 = 20608.
    EXPECT_FALSE(stream_lane_candidate(128, 159, r));
    EXPECT_FALSE(stream_lane_candidate(127, 160, r));
    // Affine double: 8 lanes x 24 bytes, 6826 cells is the last to fit
    // (6826 x 192 = 1310592; 6827 x 192 = 1310784).
    r.fill_lanes = 8;
    r.bytes_per_cell = 24;
    // The integer division gives 67 - 1 = 66, so the table has 101 x 67 = 6767 cells, the most
    // that rows of 101 allow within 6826.
    EXPECT_TRUE(stream_lane_candidate(100, 6826 / 101 - 1, r));
    EXPECT_TRUE(stream_lane_candidate(1, 3412, r));   // 2 x 3413 = 6826
    EXPECT_FALSE(stream_lane_candidate(1, 3413, r));  // 2 x 3414 = 6828
    // Soft: 8 double lanes x 40 bytes, 524288 / 320 = 1638.4 cells.
    StreamLaneRules s;
    s.soft = true;
    s.soft_lanes = 8;
    s.soft_bytes_per_cell = 40;
    EXPECT_TRUE(stream_lane_candidate(1, 818, s));   // 2 x 819 = 1638
    EXPECT_FALSE(stream_lane_candidate(1, 819, s));  // 2 x 820 = 1640
    s.soft_bytes_per_cell = 16;                      // 4096 cells exactly
    EXPECT_TRUE(stream_lane_candidate(63, 63, s));
    // 65 x 64 = 4160 cells, over the 4096 that 8 x 16 bytes per cell leave of 524288.
    EXPECT_FALSE(stream_lane_candidate(64, 63, s));
    // The soft pass also keeps the fill table budget.
    s.fill_lanes = 16;
    // The soft table of 64 x 64 cells still fits, so the refusal comes from the fill budget alone:
    // 1572864 bytes.
    s.bytes_per_cell = 24;
    EXPECT_FALSE(stream_lane_candidate(63, 63, s));  // 16 x 24 x 4096 > 1310720
}

TEST(StreamGroups, HugeLengthsNeverWrapTheProducts) {
    StreamLaneRules r;
    r.fill_lanes = 16;
    r.bytes_per_cell = 12;
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // (2^32) x (2^32) x 16 x 12 wraps to 0 in 64 bits.
    EXPECT_FALSE(stream_lane_candidate(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1, r));
    // Here len_a + 1 itself wraps to 0, which would make the table look empty and let it pass any
    // budget.
    EXPECT_FALSE(stream_lane_candidate(top, 1, r));
    EXPECT_FALSE(stream_lane_candidate(1, top - 1, r));
    StreamLaneRules s;
    s.soft = true;
    s.soft_lanes = 8;
    s.soft_bytes_per_cell = 40;
    EXPECT_FALSE(stream_lane_candidate(std::uint64_t{1} << 40, std::uint64_t{1} << 30, s));
}

// The cutoff is inclusive, looks at len_a only and counts only while `hirschberg` is set;
// `hb_cutoff` alone changes nothing.
TEST(StreamGroups, HirschbergCutoffKeepsLongerAOut) {
    StreamLaneRules r;
    r.hirschberg = true;
    r.hb_cutoff = 30;
    EXPECT_TRUE(stream_lane_candidate(30, 5, r));
    EXPECT_FALSE(stream_lane_candidate(31, 5, r));
    r.hirschberg = false;
    EXPECT_TRUE(stream_lane_candidate(31, 5, r));
    r.hirschberg = true;
    const StreamGroups g = plan({{31, 4}, {30, 4}, {2, 4}}, 4, r);
    EXPECT_EQ(g.singles, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(g.order, (std::vector<std::uint64_t>{2, 1}));
}

TEST(StreamGroups, RunOrderIsStableOverManyCandidates) {
    Lens lens;
    // The length pairs repeat every 11 * 17 = 187 problems, so 0 and 187 are both (1, 1). Such
    // exact duplicates are what exercise the last tie-break, the input index.
    for (std::uint64_t i = 0; i < 300; ++i) lens.emplace_back(1 + (i * 7) % 11, 1 + (i * 13) % 17);
    const StreamGroups g = plan(lens, 16);
    ASSERT_EQ(g.order.size(), lens.size());
    for (std::size_t k = 1; k < g.order.size(); ++k) {
        const auto x = lens[g.order[k - 1]];
        const auto y = lens[g.order[k]];
        // Strictly increasing by (len_b, len_a, input index), which also rules out an index
        // planned twice.
        const bool ok = x.second < y.second ||
                        (x.second == y.second &&
                         (x.first < y.first || (x.first == y.first && g.order[k - 1] < g.order[k])));
        ASSERT_TRUE(ok) << k;
    }
    // Each group must begin where the previous one ended, and the last must end at the order's
    // size, so the groups cover the order without gap or overlap.
    std::uint64_t at = 0;
    for (const LaneGroup& r : g.groups) {
        ASSERT_EQ(r.begin, at);
        // Checked before `r.begin` is used as a position: an empty group could point past the
        // order's end.
        ASSERT_GE(r.end - r.begin, 1u);
        ASSERT_LE(r.end - r.begin, 16u);
        const std::uint64_t first = lens[g.order[r.begin]].second;
        for (std::uint64_t k = r.begin; k < r.end; ++k)
            ASSERT_LE(4 * lens[g.order[k]].second, 5 * first + 16);
        // The next group starts with the first that broke the rule (or a full group).
        if (r.end < g.order.size() && r.end - r.begin < 16) {
            // Groups must also be as long as the rule allows; otherwise a cut into single problems
            // would pass the checks above.
            ASSERT_GT(4 * lens[g.order[r.end]].second, 5 * first + 16);
        }
        at = r.end;
    }
    EXPECT_EQ(at, g.order.size());
}

}  // namespace
}  // namespace ulmora
