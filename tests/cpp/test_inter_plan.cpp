// The lane-group plans: the builders against a plain copy of the admission
// and grouping rules (budgets taken in 128-bit arithmetic, so the copy
// cannot wrap), the worked numbers of the rules, the banded plan's runs and
// chunks, the engine's cache keys, and a rebuild refused its memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "alloc_refusal.h"
#include "batch/batch_engine.h"
#include "dp/isa.h"
#include "interpair/plan.h"
#include "interpair_stand_in.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Views = std::vector<std::string_view>;

// ---------------------------------------------------------------------------
// The rules, written out plainly

struct RefPair {
    std::uint64_t la, lb;
    std::int32_t level;  // the segment's level
    bool exact = false;  // the segment's costs are exact
};

struct RefPlan {
    std::vector<std::uint64_t> order, singles;
    std::vector<std::int32_t> lane_level;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> groups;
};

RefPlan ref_plan(const std::vector<RefPair>& pairs, const InterPlanRules& r) {
    using U = unsigned __int128;
    RefPlan out;
    out.lane_level.assign(pairs.size(), -1);
    std::vector<std::tuple<std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t>> rec;
    for (std::uint64_t i = 0; i < pairs.size(); ++i) {
        const RefPair& p = pairs[i];
        std::int32_t level = p.level == -2 ? r.process_level : p.level;
        bool ok = p.la > 0 && p.lb > 0 && level >= 0 && level < kPlanLevels;
        const std::int32_t w = ok ? r.lanes[level] : 0;
        ok = ok && w > 0;
        const U cells = U(p.la + 1) * U(p.lb + 1);
        const bool by_rows = r.rows_only && (r.alphabet_size <= 8 || (r.global && !p.exact));
        const U kept = by_rows ? U(p.lb + 1) : cells;  // one row, or the whole tables
        ok = ok && kept * U(w) * U(r.bytes_per_cell) <= U(kLaneTableBudget);
        if (ok && r.soft)
            ok = cells * U(r.soft_lanes[level]) * U(r.soft_bytes_per_cell) <= U(kLaneSoftBudget);
        if (ok && !r.soft && r.linear_global) ok = w >= 4 && r.alphabet_size <= 8;
        if (ok && r.hirschberg && !r.rows_only) ok = p.la <= std::uint64_t(r.hb_cutoff);
        if (!ok) {
            out.singles.push_back(i);
            continue;
        }
        out.lane_level[i] = level;
        rec.emplace_back(level, p.lb, p.la, i);
    }
    std::sort(rec.begin(), rec.end());
    for (const auto& t : rec) out.order.push_back(std::get<3>(t));
    for (std::size_t p = 0; p < rec.size();) {
        const auto [level, lb, la, pair] = rec[p];
        std::size_t q = p + 1;
        while (q < rec.size() && q - p < std::size_t(r.lanes[level]) &&
               std::get<0>(rec[q]) == level && 4 * std::get<1>(rec[q]) <= 5 * lb + 16)
            ++q;
        out.groups.emplace_back(p, q);
        p = q;
    }
    return out;
}

// The builder over the same pairs, one segment per pair.
struct Built {
    std::vector<std::uint64_t> off_a{0}, off_b{0};
    std::vector<std::uint32_t> seg;
    std::vector<std::int32_t> seg_level;
    std::vector<std::uint8_t> seg_exact;
    std::vector<std::uint8_t> letters_a;  // empty: the plan reads no letters
    InterPlan plan;
    PlanPairs pairs() const {
        return {seg.size(), off_a.data(),     off_b.data(),
                seg.data(), seg_level.data(), letters_a.empty() ? nullptr : letters_a.data(),
                seg_exact.empty() ? nullptr : seg_exact.data()};
    }
};

Built build(const std::vector<RefPair>& pairs, const InterPlanRules& r) {
    Built b;
    for (const RefPair& p : pairs) {
        b.off_a.push_back(b.off_a.back() + p.la);
        b.off_b.push_back(b.off_b.back() + p.lb);
        b.seg.push_back(static_cast<std::uint32_t>(b.seg_level.size()));
        b.seg_level.push_back(p.level);
        b.seg_exact.push_back(p.exact ? 1 : 0);
    }
    build_inter_plan(b.pairs(), r, b.plan);
    return b;
}

void expect_same(const Built& b, const RefPlan& ref) {
    EXPECT_EQ(b.plan.order, ref.order);
    EXPECT_EQ(b.plan.singles, ref.singles);
    EXPECT_EQ(b.plan.lane_level, ref.lane_level);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> groups;
    for (const LaneGroup& g : b.plan.groups) groups.emplace_back(g.begin, g.end);
    EXPECT_EQ(groups, ref.groups);
}

InterPlanRules avx2_affine(std::uint64_t bytes, std::int32_t w) {
    InterPlanRules r;
    r.process_level = IsaLevel::Avx2;
    r.lanes[IsaLevel::Avx2] = w;
    r.soft_lanes[IsaLevel::Avx2] = 4;
    r.bytes_per_cell = bytes;
    r.soft_bytes_per_cell = 40;
    r.alphabet_size = 20;
    return r;
}

TEST(InterPlanBuild, AgreesWithThePlainRulesOnRandomBatches) {
    std::mt19937 rng(22);
    for (int round = 0; round < 400; ++round) {
        InterPlanRules r;
        r.process_level = static_cast<std::int32_t>(rng() % 4) - 1;
        for (int l = 0; l < kPlanLevels; ++l) {
            r.lanes[l] = rng() % 5 == 0 ? 0 : 1 << (rng() % 5);
            r.soft_lanes[l] = 1 << (rng() % 4);
        }
        const bool affine = rng() % 2;
        r.bytes_per_cell = (affine ? 3 : 1) * (rng() % 2 ? 4 : 8);
        r.soft_bytes_per_cell = affine ? 40 : 16;
        r.soft = rng() % 3 == 0;
        r.global = rng() % 2;
        r.linear_global = !affine && r.global;
        r.alphabet_size = 4 + static_cast<std::int32_t>(rng() % 8);
        r.hirschberg = rng() % 2;
        r.hb_cutoff = 1 + static_cast<std::int32_t>(rng() % 200);
        r.rows_only = rng() % 4 == 0;
        std::vector<RefPair> pairs(rng() % 60);
        for (RefPair& p : pairs) {
            p.la = rng() % 8 == 0 ? 0 : rng() % 300;
            p.lb = rng() % 8 == 0 ? 0 : rng() % (rng() % 2 ? 300 : 40);
            p.level = static_cast<std::int32_t>(rng() % 6) - 2;
            p.exact = rng() % 2;
        }
        // A length past 40 bits widens every key to two words; two such
        // lengths pass what two words hold, and the plan sorts its records.
        if (!pairs.empty() && round % 10 >= 7) pairs[rng() % pairs.size()].la = std::uint64_t{1} << 40;
        if (!pairs.empty() && round % 10 == 9) pairs[rng() % pairs.size()].lb = std::uint64_t{1} << 40;
        const Built b = build(pairs, r);
        SCOPED_TRACE(round);
        expect_same(b, ref_plan(pairs, r));
    }
}

// The plan's record order against the same keys sorted as tuples: random
// records with many ties, in pair order (the plan's own records, sorted by
// packed keys) and out of it, and lengths past 32 bits (sorted record by
// record).
TEST(InterPlanBuild, RecordsSortByTheirKeysInEveryForm) {
    std::mt19937_64 rng(9);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = rng() % 200;
        std::vector<InterPlanRecord> records(n);
        for (std::size_t k = 0; k < n; ++k) {
            InterPlanRecord& r = records[k];
            r.level = static_cast<std::int32_t>(rng() % 4);
            r.query = rng() % 3 == 0 ? 1 + rng() % 5 : 0;
            r.narrow = static_cast<std::uint8_t>((rng() % 3) * 8);
            r.tight = rng() % 2 == 0;
            r.len_b = 1 + rng() % 9;
            r.len_a = 1 + rng() % 9;
            r.class_a = r.len_a & ~std::uint64_t{1};
            r.pair = k;
            if (round % 5 == 1) r.len_b += std::uint64_t{1} << 32;
            if (round % 5 == 2) r.len_a += std::uint64_t{1} << 40;
            if (round % 5 == 3) r.query <<= 58;
        }
        if (round % 7 == 4) std::shuffle(records.begin(), records.end(), rng);
        const auto key = [](const InterPlanRecord& r) {
            const bool both = (r.narrow != 0 && r.query == 0) || r.tight;
            return std::make_tuple(r.level, r.query, r.narrow, r.tight, both ? r.class_a : 0, r.len_b, r.len_a,
                                   r.pair);
        };
        std::vector<InterPlanRecord> want = records;
        std::sort(want.begin(), want.end(),
                  [&](const InterPlanRecord& x, const InterPlanRecord& y) { return key(x) < key(y); });
        sort_records(records);
        SCOPED_TRACE(round);
        ASSERT_EQ(records.size(), want.size());
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(records[k].pair, want[k].pair) << k;
    }
}

struct AdmitCase {
    const char* what;
    InterPlanRules rules;
    std::uint64_t la, lb;
    std::int32_t level;
    bool admitted;
    bool exact = false;  // the pair's costs are exact
};

InterPlanRules with(InterPlanRules r, void (*change)(InterPlanRules&)) {
    change(r);
    return r;
}

TEST(InterPlanBuild, WorkedNumbersOfTheAdmissionRules) {
    const InterPlanRules f32 = avx2_affine(12, 8), f64 = avx2_affine(24, 4);
    const InterPlanRules soft = with(f32, [](InterPlanRules& r) { r.soft = true; });
    const InterPlanRules hb = with(f32, [](InterPlanRules& r) {
        r.hirschberg = true;
        r.hb_cutoff = 40;
    });
    const InterPlanRules lin = with(avx2_affine(8, 4), [](InterPlanRules& r) {
        r.linear_global = true;
        r.alphabet_size = 8;
        r.soft_bytes_per_cell = 16;
    });
    const InterPlanRules lin_w2 = with(lin, [](InterPlanRules& r) { r.lanes[IsaLevel::Avx2] = 2; });
    const InterPlanRules lin_k9 = with(lin, [](InterPlanRules& r) { r.alphabet_size = 9; });
    const InterPlanRules rows = with(f32, [](InterPlanRules& r) {
        r.rows_only = true;
        r.alphabet_size = 8;
    });
    const InterPlanRules rows_k9 = with(rows, [](InterPlanRules& r) { r.alphabet_size = 9; });
    const InterPlanRules rows_k20_global = with(rows, [](InterPlanRules& r) {
        r.alphabet_size = 20;
        r.global = true;
    });
    const InterPlanRules rows_k127_global = with(rows_k20_global, [](InterPlanRules& r) { r.alphabet_size = 127; });
    // A linear float engine's one table at AVX2 (8 lanes x 4 bytes), and its
    // soft pass (4 double lanes x 16 bytes): each budget met exactly.
    const InterPlanRules lin_f32 = avx2_affine(4, 8);
    const InterPlanRules lin_soft = with(lin_f32, [](InterPlanRules& r) {
        r.soft = true;
        r.soft_bytes_per_cell = 16;
    });
    const std::int32_t L = IsaLevel::Avx2;
    const std::uint64_t big = (std::uint64_t{1} << 29) - 1;  // cells 2^58: 8 * 24 * 2^58 wraps to 0
    const std::vector<AdmitCase> cases = {
        {"affine float 115 x 115", f32, 115, 115, L, true},
        {"affine float 116 x 116", f32, 116, 116, L, false},
        {"affine double 115 x 115", f64, 115, 115, L, true},
        {"affine double 116 x 116", f64, 116, 116, L, false},
        {"linear float 159 x 255: 160 x 256 x 8 x 4 = the budget", lin_f32, 159, 255, L, true},
        {"linear float 159 x 256", lin_f32, 159, 256, L, false},
        {"linear float 160 x 255", lin_f32, 160, 255, L, false},
        {"linear soft 63 x 127: 64 x 128 x 4 x 16 = the soft budget", lin_soft, 63, 127, L, true},
        {"linear soft 63 x 128", lin_soft, 63, 128, L, false},
        {"linear soft 64 x 127", lin_soft, 64, 127, L, false},
        {"soft 56 x 56", soft, 56, 56, L, true},
        {"soft 57 x 57", soft, 57, 57, L, false},
        {"hirschberg len_a = cutoff", hb, 40, 90, L, true},
        {"hirschberg len_a = cutoff + 1", hb, 41, 90, L, false},
        {"no hirschberg len_a = 41", f32, 41, 90, L, true},
        {"linear global W = 4, K = 8", lin, 30, 30, L, true},
        {"linear global W = 2", lin_w2, 30, 30, L, false},
        {"linear global K = 9", lin_k9, 30, 30, L, false},
        {"linear global soft W = 2", with(lin_w2, [](InterPlanRules& r) { r.soft = true; }), 30, 30, L,
         true},
        {"linear global soft K = 9", with(lin_k9, [](InterPlanRules& r) { r.soft = true; }), 30, 30, L,
         true},
        {"budget product that wraps", with(f64, [](InterPlanRules& r) { r.lanes[IsaLevel::Avx2] = 8; }),
         big, big, L, false},
        {"empty A", f32, 0, 10, L, false},
        {"empty B", f32, 10, 0, L, false},
        {"scalar segment", f32, 10, 10, IsaLevel::ScalarFallback, false},
        {"auto segment", f32, 10, 10, IsaLevel::Auto, true},
        {"auto under scalar process level",
         with(f32, [](InterPlanRules& r) { r.process_level = IsaLevel::ScalarFallback; }), 10, 10,
         IsaLevel::Auto, false},
        {"level without the fill", f32, 10, 10, IsaLevel::Sse2, false},
        // The score-only plan: one row of 8 lanes x 12 bytes per column.
        {"rows only, B 13652", rows, 100000, 13652, L, true},
        {"rows only, B 13653", rows, 1, 13653, L, false},
        {"rows only, hirschberg len_a past the cutoff", with(rows, [](InterPlanRules& r) {
             r.hirschberg = true;
             r.hb_cutoff = 40;
         }), 41, 90, L, true},
        {"rows only, empty A", rows, 0, 10, L, false},
        {"rows only, K = 9, tables of 115 x 115", rows_k9, 115, 115, L, true},
        {"rows only, K = 9, tables of 116 x 116", rows_k9, 116, 116, L, false},
        {"rows only, K = 9, hirschberg len_a past the cutoff", with(rows_k9, [](InterPlanRules& r) {
             r.hirschberg = true;
             r.hb_cutoff = 40;
         }), 41, 90, L, true},
        {"rows only, linear global K = 9", with(lin_k9, [](InterPlanRules& r) { r.rows_only = true; }), 300,
         300, L, false},
        // Global score-only lanes of any alphabet under costs that are not
        // exact: one row per table.
        {"rows only, global K = 20, B 13652", rows_k20_global, 100000, 13652, L, true},
        {"rows only, global K = 20, B 13653", rows_k20_global, 1, 13653, L, false},
        {"rows only, global K = 127, tables of 300 x 300", rows_k127_global, 300, 300, L, true},
        {"rows only, local K = 20, tables of 300 x 300",
         with(rows_k20_global, [](InterPlanRules& r) { r.global = false; }), 300, 300, L, false},
        {"global K = 20, tables of 300 x 300 outside the score-only pass",
         with(rows_k20_global, [](InterPlanRules& r) { r.rows_only = false; }), 300, 300, L, false},
        // Under exact costs, global pairs over more than 8 letters keep the
        // table budget (the striped fill beats lanes past it); 8 letters do not.
        {"rows only, global K = 20, exact costs, tables of 115 x 115", rows_k20_global, 115, 115, L, true, true},
        {"rows only, global K = 20, exact costs, tables of 116 x 116", rows_k20_global, 116, 116, L, false,
         true},
        {"rows only, global K = 127, exact costs, tables of 300 x 300", rows_k127_global, 300, 300, L, false,
         true},
        {"rows only, global K = 8, exact costs, B 13652",
         with(rows, [](InterPlanRules& r) { r.global = true; }), 100000, 13652, L, true, true},
        {"rows only, K = 8, exact costs, B 13652", rows, 100000, 13652, L, true, true},
        {"exact costs outside the score-only pass, 115 x 115",
         with(rows_k20_global, [](InterPlanRules& r) { r.rows_only = false; }), 115, 115, L, true, true},
    };
    for (const AdmitCase& c : cases) {
        const Built b = build({{c.la, c.lb, c.level, c.exact}}, c.rules);
        EXPECT_EQ(b.plan.order.size(), c.admitted ? 1u : 0u) << c.what;
        EXPECT_EQ(b.plan.singles.size(), c.admitted ? 0u : 1u) << c.what;
        EXPECT_EQ(b.plan.lane_level[0], c.admitted ? IsaLevel::Avx2 : -1) << c.what;
    }
    // The wrap itself: the plain 64-bit product of the last budget case is 0.
    EXPECT_EQ((big + 1) * (big + 1) * 8u * 24u, 0u);
    EXPECT_FALSE(product_within({big + 1, big + 1, 8, 24}, kLaneTableBudget));
    EXPECT_TRUE(product_within({116, 116, 8, 12}, kLaneTableBudget));
    EXPECT_FALSE(product_within({117, 117, 8, 12}, kLaneTableBudget));
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> group_ranges(const InterPlan& p) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const LaneGroup& g : p.groups) out.emplace_back(g.begin, g.end);
    return out;
}

TEST(InterPlanBuild, GroupsAreCutAgainstTheFirstMembersB) {
    const InterPlanRules r = avx2_affine(1, 8);
    const std::int32_t L = IsaLevel::Avx2;
    // B 130, 100, 129: {100, 129} and {130}; order sorted by B.
    Built b = build({{5, 130, L}, {5, 100, L}, {5, 129, L}}, r);
    EXPECT_EQ(b.plan.order, (std::vector<std::uint64_t>{1, 2, 0}));
    EXPECT_EQ(group_ranges(b.plan), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {2, 3}}));
    // A first B of 1 takes members up to B 5.
    b = build({{3, 1, L}, {3, 5, L}, {3, 6, L}}, r);
    EXPECT_EQ(group_ranges(b.plan), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {2, 3}}));
    // Twenty equal pairs with W = 8: 8, 8, 4; ties in lengths by index.
    b = build(std::vector<RefPair>(20, {7, 7, L}), r);
    EXPECT_EQ(group_ranges(b.plan),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 8}, {8, 16}, {16, 20}}));
    EXPECT_TRUE(std::is_sorted(b.plan.order.begin(), b.plan.order.end()));
    // One level per group, the lower level first; A lengths sort within a B.
    InterPlanRules two = r;
    two.lanes[IsaLevel::Sse2] = 4;
    b = build({{9, 10, L}, {5, 10, IsaLevel::Sse2}, {4, 10, L}, {6, 10, IsaLevel::Sse2}}, two);
    EXPECT_EQ(b.plan.order, (std::vector<std::uint64_t>{1, 3, 2, 0}));
    EXPECT_EQ(group_ranges(b.plan), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {2, 4}}));
    EXPECT_EQ(b.plan.lane_level, (std::vector<std::int32_t>{L, 0, L, 0}));
    // No pairs: nothing at all.
    b = build({}, r);
    EXPECT_TRUE(b.plan.order.empty() && b.plan.singles.empty() && b.plan.groups.empty() &&
                b.plan.lane_level.empty());
}

// Local score-only plans over more than 8 letters: a pair whose A letters
// are those of at least W pairs runs by its rows, with the pairs of its A.
TEST(InterPlanBuild, QueriesOfLocalScoreOnlyPlansGroupByTheirA) {
    const std::int32_t L = IsaLevel::Avx2;
    InterPlanRules rows = avx2_affine(12, 8);  // 8 lanes; tables of 115 x 115 at most
    rows.rows_only = true;
    std::mt19937 rng(52);
    auto word = [&](std::uint64_t n) {
        std::vector<std::uint8_t> w(n);
        for (std::uint8_t& c : w) c = static_cast<std::uint8_t>(rng() % 20);
        return w;
    };
    const std::vector<std::uint8_t> q = word(300), r = word(300);
    std::vector<std::uint8_t> near = q;  // one letter off q
    near[299] = static_cast<std::uint8_t>((near[299] + 1) % 20);
    // Pairs 0-8 read q (9 >= W), 9-15 read r (7 < W), 16 reads near, 17-19
    // are short pairs of their own A inside the table budget.
    std::vector<std::vector<std::uint8_t>> as;
    std::vector<std::uint64_t> lbs;
    for (int k = 0; k < 9; ++k) as.push_back(q), lbs.push_back(200 + 30 * ((k * 5) % 9));
    for (int k = 0; k < 7; ++k) as.push_back(r), lbs.push_back(300);
    as.push_back(near), lbs.push_back(300);
    for (int k = 0; k < 3; ++k) as.push_back(word(50)), lbs.push_back(60 - k);
    auto built = [&](const InterPlanRules& rules, bool letters) {
        Built b;
        for (std::size_t i = 0; i < as.size(); ++i) {
            b.off_a.push_back(b.off_a.back() + as[i].size());
            b.off_b.push_back(b.off_b.back() + lbs[i]);
            b.seg.push_back(static_cast<std::uint32_t>(i));
            b.seg_level.push_back(L);
            if (letters) b.letters_a.insert(b.letters_a.end(), as[i].begin(), as[i].end());
        }
        build_inter_plan(b.pairs(), rules, b.plan);
        return b;
    };
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    using Index = std::vector<std::uint64_t>;
    // The short pairs first (no shared A), then q's pairs by B: 200, 230, ... 440.
    Built b = built(rows, true);
    EXPECT_EQ(b.plan.order, (Index{19, 18, 17, 0, 2, 4, 6, 8, 1, 3, 5, 7}));
    EXPECT_EQ(b.plan.singles, (Index{9, 10, 11, 12, 13, 14, 15, 16}));
    // q's groups are cut by B as any group is: {200, 230}, {260, 290, 320}, {350 .. 440}.
    EXPECT_EQ(group_ranges(b.plan), (Ranges{{0, 3}, {3, 5}, {5, 8}, {8, 12}}));
    // Without the letters, in global mode, or over 8 letters, no A is read:
    // the plans of the lengths alone.
    const InterPlanRules global = with(rows, [](InterPlanRules& x) { x.global = true; });
    const InterPlanRules k8 = with(rows, [](InterPlanRules& x) { x.alphabet_size = 8; });
    const InterPlanRules hard = with(rows, [](InterPlanRules& x) { x.rows_only = false; });
    for (const InterPlanRules* rules : {&global, &k8, &hard}) {
        const Built with_letters = built(*rules, true), without = built(*rules, false);
        EXPECT_EQ(with_letters.plan.order, without.plan.order);
        EXPECT_EQ(with_letters.plan.singles, without.plan.singles);
        EXPECT_EQ(group_ranges(with_letters.plan), group_ranges(without.plan));
    }
    b = built(rows, false);
    EXPECT_EQ(b.plan.order, (Index{19, 18, 17}));
    // W pairs of one A are enough; W - 1 are not.
    as.resize(8), lbs.resize(8);
    EXPECT_EQ(built(rows, true).plan.order.size(), 8u);
    as.resize(7), lbs.resize(7);
    EXPECT_EQ(built(rows, true).plan.order.size(), 0u);
}

// The plan of local score-only pairs over 20 letters whose every A is shared
// by at least W pairs (all admitted by their rows, no integer lanes, every
// group run), written out plainly: the pairs of equal letters ranked by
// their first pair, sorted by that rank, B and A lengths and index, and cut
// at W members or where B passes 5/4 of the first member's plus 4.
RefPlan ref_query_plan(const std::vector<std::vector<std::uint8_t>>& as, const std::vector<std::uint64_t>& lbs,
                       std::int32_t level, std::uint64_t w) {
    const auto text = [&](std::uint64_t i) { return std::string(as[i].begin(), as[i].end()); };
    std::map<std::string, std::uint64_t> first;
    for (std::uint64_t i = 0; i < as.size(); ++i) first.emplace(text(i), i);
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> rec;
    for (std::uint64_t i = 0; i < as.size(); ++i) rec.emplace_back(first[text(i)], lbs[i], as[i].size(), i);
    std::sort(rec.begin(), rec.end());
    RefPlan out;
    out.lane_level.assign(as.size(), level);
    for (const auto& t : rec) out.order.push_back(std::get<3>(t));
    for (std::size_t p = 0; p < rec.size();) {
        std::size_t q = p + 1;
        while (q < rec.size() && q - p < w && std::get<0>(rec[q]) == std::get<0>(rec[p]) &&
               4 * std::get<1>(rec[q]) <= 5 * std::get<1>(rec[p]) + 16)
            ++q;
        out.groups.emplace_back(p, q);
        p = q;
    }
    return out;
}

// Queries are found by their letters however their classes meet in the
// plan's table: many queries whose pairs interleave (so that some land on a
// slot another holds and must look past it), a batch whose evenly spread
// sample sees one query where hundreds follow (the table grows while it is
// filled), equal letters at other places, letters that begin another's,
// and runs of pairs that read one string in place (the caller's [query] *
// n), in both the batch's form (codes end to end) and align()'s (views of
// the caller's strings).
TEST(InterPlanBuild, EveryQueryIsFoundWhereverItsClassLands) {
    const std::int32_t L = IsaLevel::Avx2;
    InterPlanRules rules = avx2_affine(12, 8);
    rules.rows_only = true;
    using Letters = std::vector<std::uint8_t>;
    struct Corpus {
        const char* what;
        std::vector<Letters> words;    // the distinct A letters
        std::vector<std::size_t> use;  // pair i reads words[use[i]]
    };
    std::mt19937 rng(61);
    auto words = [&](std::size_t count, std::size_t len) {
        std::vector<Letters> out(count, Letters(len));
        for (Letters& w : out)
            for (std::uint8_t& c : w) c = static_cast<std::uint8_t>(rng() % 20);
        return out;
    };
    std::vector<Corpus> corpora;
    {
        Corpus c{"64 queries of 8 pairs, interleaved", words(64, 40), {}};
        for (std::size_t i = 0; i < 512; ++i) c.use.push_back(i % 64);
        corpora.push_back(c);
    }
    {
        // 8192 pairs: every 32nd reads word 0 (all the sample sees), the
        // others 992 words of 8 pairs each.
        Corpus c{"a sample that sees one query of many", words(993, 24), {}};
        for (std::size_t i = 0, k = 0; i < 8192; ++i) c.use.push_back(i % 32 == 0 ? 0 : 1 + k++ / 8);
        corpora.push_back(c);
    }
    {
        // Word 2 has word 1's letters (one query, two strings), word 5 is
        // word 0 and one letter more.
        Corpus c{"runs of one query, queries that share letters", words(6, 300), {}};
        c.words[2] = c.words[1];
        c.words[3].resize(299);
        c.words[4].resize(1);
        c.words[5] = c.words[0];
        c.words[5].push_back(7);
        for (std::size_t i = 0; i < 600; ++i) c.use.push_back((i / 25) % 6);
        corpora.push_back(c);
    }
    using Index = std::vector<std::uint64_t>;
    for (const Corpus& c : corpora) {
        SCOPED_TRACE(c.what);
        std::vector<Letters> as;
        std::vector<std::uint64_t> lbs;
        for (std::size_t i = 0; i < c.use.size(); ++i) {
            as.push_back(c.words[c.use[i]]);
            lbs.push_back(20 + rng() % 60);
        }
        const RefPlan want = ref_query_plan(as, lbs, L, 8);
        // The batch's form: every pair's letters at a place of their own.
        Built b;
        for (std::size_t i = 0; i < as.size(); ++i) {
            b.off_a.push_back(b.off_a.back() + as[i].size());
            b.off_b.push_back(b.off_b.back() + lbs[i]);
            b.seg.push_back(0);
            b.letters_a.insert(b.letters_a.end(), as[i].begin(), as[i].end());
        }
        b.seg_level.push_back(L);
        build_inter_plan(b.pairs(), rules, b.plan);
        expect_same(b, want);
        // align()'s form: views of one string per word, so runs of a word
        // read one place.
        std::vector<std::string> text;
        for (const Letters& w : c.words) text.emplace_back(w.begin(), w.end());
        std::vector<std::string> bs;
        for (const std::uint64_t lb : lbs) bs.emplace_back(lb, '\1');
        Views va, vb;
        for (std::size_t i = 0; i < as.size(); ++i) {
            va.push_back(text[c.use[i]]);
            vb.push_back(bs[i]);
        }
        PlanPairs views;
        views.count = va.size();
        views.views_a = va.data();
        views.views_b = vb.data();
        views.segment_level = &L;
        Built v;
        build_inter_plan(views, rules, v.plan);
        expect_same(v, want);
        EXPECT_EQ(v.plan.order.size(), as.size());
        EXPECT_EQ(v.plan.singles, Index{});
    }
}

// A query's pairs group by the integer lanes their segment's costs fit: 8-bit
// lanes where the level has them and the costs fit those (2), else 16-bit
// (1), else the element type's lanes (0). Pairs of one A in segments of
// different fits sort apart and never share a group; a query too long for
// the column budget keeps the element type's lanes.
TEST(InterPlanBuild, QueryGroupsTakeTheWidthOfTheIntegerLanesTheirCostsFit) {
    const std::int32_t L = IsaLevel::Avx2;
    InterPlanRules rules = avx2_affine(12, 8);
    rules.rows_only = true;
    rules.narrow_lanes[L] = 16;
    rules.byte_lanes[L] = 32;
    std::mt19937 rng(49);
    std::vector<std::uint8_t> q(300);
    for (std::uint8_t& c : q) c = static_cast<std::uint8_t>(rng() % 20);
    // 40 pairs reading q, B of 300 letters each; pair k in segment seg_of(k).
    auto built = [&](const InterPlanRules& r, const std::vector<std::uint8_t>& fits, auto seg_of,
                     std::size_t la = 300) {
        Built b;
        for (std::uint32_t k = 0; k < 40; ++k) {
            b.off_a.push_back(b.off_a.back() + la);
            b.off_b.push_back(b.off_b.back() + 300);
            b.seg.push_back(seg_of(k));
            for (std::size_t i = 0; i < la; ++i) b.letters_a.push_back(q[i % q.size()]);
        }
        b.seg_level.assign(fits.size(), L);
        PlanPairs pairs = b.pairs();
        pairs.segment_narrow = fits.data();
        build_inter_plan(pairs, r, b.plan);
        return b;
    };
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    auto widths = [](const InterPlan& p) {
        std::vector<int> out;
        for (const LaneGroup& g : p.groups) out.push_back(g.narrow);
        return out;
    };
    auto one = [](std::uint32_t) { return 0u; };
    struct Case {
        std::uint8_t fit;
        std::int32_t byte_lanes;
        Ranges groups;
        std::vector<int> bits;
    };
    for (const Case& c : {Case{2, 32, {{0, 32}, {32, 40}}, {8, 8}},
                          Case{2, 0, {{0, 16}, {16, 32}, {32, 40}}, {16, 16, 16}},
                          Case{1, 32, {{0, 16}, {16, 32}, {32, 40}}, {16, 16, 16}},
                          Case{0, 32, {{0, 8}, {8, 16}, {16, 24}, {24, 32}, {32, 40}}, {0, 0, 0, 0, 0}}}) {
        InterPlanRules r = rules;
        r.byte_lanes[L] = c.byte_lanes;
        const Built b = built(r, {c.fit}, one);
        EXPECT_EQ(b.plan.order.size(), 40u) << int(c.fit);
        EXPECT_EQ(group_ranges(b.plan), c.groups) << int(c.fit) << " " << c.byte_lanes;
        EXPECT_EQ(widths(b.plan), c.bits) << int(c.fit) << " " << c.byte_lanes;
    }
    // Odd pairs in a segment that fits the 16-bit lanes only: 20 and 20.
    const Built mixed = built(rules, {2, 1}, [](std::uint32_t k) { return k % 2; });
    EXPECT_EQ(group_ranges(mixed.plan), (Ranges{{0, 20}, {20, 36}, {36, 40}}));
    EXPECT_EQ(widths(mixed.plan), (std::vector<int>{8, 16, 16}));
    for (std::uint64_t k = 0; k < 20; ++k) EXPECT_EQ(mixed.plan.order[k] % 2, 0u) << k;
    // Two columns of rows 0..32767 fill the budget at 32 byte lanes (and at
    // 16 of 16 bits); one row more keeps the element type's lanes.
    EXPECT_EQ(widths(built(rules, {2}, one, 32767).plan), (std::vector<int>{8, 8}));
    EXPECT_EQ(widths(built(rules, {2}, one, 32768).plan), (std::vector<int>{0, 0, 0, 0, 0}));
    // Without the per-segment fits no group is narrow.
    Built plain = built(rules, {2}, one);
    plain.plan = InterPlan{};
    build_inter_plan(plain.pairs(), rules, plain.plan);
    EXPECT_EQ(widths(plain.plan), (std::vector<int>{0, 0, 0, 0, 0}));
}

// Local pairs of their own A join groups of distinct pairs on the 16-bit
// lanes where the level has the pair kernel and the costs fit: sorted by A
// length, then B length, and cut where either passes 5/4 of the first
// member's plus 4. Without the pair kernel, or under costs that fit no
// integer lanes, such pairs past the table budget run alone.
TEST(InterPlanBuild, DistinctPairsGroupByBothLengthsOnThePairLanes) {
    const std::int32_t L = IsaLevel::Avx2;
    InterPlanRules rules = avx2_affine(12, 8);  // tables of 115 x 115 at most
    rules.rows_only = true;
    rules.narrow_lanes[L] = 16;
    rules.pair_lanes[L] = 16;
    std::mt19937 rng(53);
    // Pair k: A of la[k] letters (every A its own), B of lb[k].
    const std::vector<std::uint64_t> la = {200, 120, 201, 130, 119, 202, 150, 200, 300, 118};
    const std::vector<std::uint64_t> lb = {150, 150, 120, 140, 150, 151, 150, 400, 150, 149};
    auto built = [&](const InterPlanRules& r, std::uint8_t fit) {
        Built b;
        for (std::size_t k = 0; k < la.size(); ++k) {
            b.off_a.push_back(b.off_a.back() + la[k]);
            b.off_b.push_back(b.off_b.back() + lb[k]);
            b.seg.push_back(0);
            for (std::uint64_t i = 0; i < la[k]; ++i) b.letters_a.push_back(static_cast<std::uint8_t>(rng() % 20));
        }
        b.seg_level.push_back(L);
        const std::vector<std::uint8_t> fits = {fit};
        PlanPairs pairs = b.pairs();
        pairs.segment_narrow = fits.data();
        build_inter_plan(pairs, r, b.plan);
        return b;
    };
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    using Index = std::vector<std::uint64_t>;
    const Built b = built(rules, 1);
    // A's classes (five leading bits): 112-119 {9, 4}, 120-127 {1},
    // 128-143 {3}, 144-159 {6}, 192-207 {2, 0, 5, 7}, 288-319 {8}; by B
    // within a class. Cuts: 4 * 150 <= 5 * 118 + 16 but 200 is past it;
    // pair 7's B of 400 is past pair 2's 120; 300 is past 200.
    EXPECT_EQ(b.plan.order, (Index{9, 4, 1, 3, 6, 2, 0, 5, 7, 8}));
    EXPECT_EQ(group_ranges(b.plan), (Ranges{{0, 5}, {5, 8}, {8, 9}, {9, 10}}));
    for (const LaneGroup& g : b.plan.groups) EXPECT_EQ(g.narrow, 16);
    EXPECT_TRUE(b.plan.singles.empty());
    // No pair kernel, or costs that fit no integer lanes: past the table
    // budget, every pair alone.
    InterPlanRules none = rules;
    none.pair_lanes[L] = 0;
    for (const Built& x : {built(none, 1), built(rules, 0)}) {
        EXPECT_TRUE(x.plan.order.empty());
        EXPECT_EQ(x.plan.singles.size(), la.size());
    }
}

// The longest query the README quotes for the integer lanes at AVX-512 (32
// lanes of 16 bits, 64 of 8): two columns of 16,383 letters plus row 0 fit
// the column budget, one more letter does not.
TEST(InterPlanBuild, TheQueryLengthTheReadmeQuotesAtAvx512) {
    EXPECT_EQ(kQueryColumnBudget, std::uint64_t{2} << 20);
    EXPECT_TRUE(query_columns_fit(32, 16, 16383));
    EXPECT_FALSE(query_columns_fit(32, 16, 16384));
    EXPECT_TRUE(query_columns_fit(64, 8, 16383));
    EXPECT_FALSE(query_columns_fit(64, 8, 16384));
    EXPECT_FALSE(query_columns_fit(0, 16, 1));
}

// ---------------------------------------------------------------------------
// The banded plan

struct BandedCase {
    std::vector<RefPair> pairs;
    std::vector<std::int32_t> mids;  // guide value at row len_a / 2
};

BandedInterPlan build_banded(const Built& b, const std::vector<std::int32_t>& mids, bool group,
                             std::int32_t w, std::vector<std::int32_t>& guides) {
    guides.assign(b.off_a.back() + b.seg.size(), -1);
    for (std::size_t i = 0; i < b.seg.size(); ++i) {
        const std::uint64_t la = b.off_a[i + 1] - b.off_a[i];
        guides[b.off_a[i] + i + la / 2] = mids[i];
    }
    std::int32_t lanes[kPlanLevels] = {w, w, w, w};
    BandedInterPlan out;
    build_banded_plan(b.plan, b.pairs(), guides.data(), group, lanes, out);
    return out;
}

TEST(BandedPlanBuild, RunsOfOneBLengthByGuideMiddleColumnInChunksOfW) {
    const std::int32_t L = IsaLevel::Avx2;
    const InterPlanRules r = avx2_affine(1, 8);
    std::vector<std::int32_t> guides;
    // Pairs 4, 7, 9 of B 50 with middle columns 30, 10, 20, pair 2 of B 51.
    std::vector<RefPair> pairs(10, {0, 0, L});
    pairs[4] = {12, 50, L};
    pairs[7] = {12, 50, L};
    pairs[9] = {12, 50, L};
    pairs[2] = {12, 51, L};
    std::vector<std::int32_t> mids(10, 0);
    mids[4] = 30;
    mids[7] = 10;
    mids[9] = 20;
    Built b = build(pairs, r);
    BandedInterPlan bp = build_banded(b, mids, true, 4, guides);
    EXPECT_EQ(bp.order, (std::vector<std::uint64_t>{7, 9, 4, 2}));
    EXPECT_EQ((std::vector<std::uint64_t>{bp.groups[0].begin, bp.groups[0].end, bp.groups[1].begin,
                                          bp.groups[1].end}),
              (std::vector<std::uint64_t>{0, 3, 3, 4}));
    EXPECT_EQ(bp.singles, (std::vector<std::uint64_t>{0, 1, 3, 5, 6, 8}));

    // Nine of one run with W = 4: 4, 4, 1; ties by the smaller A, then index.
    std::vector<RefPair> nine = {{5, 20, L}, {3, 20, L}, {4, 20, L}, {5, 20, L}, {6, 20, L},
                                 {7, 20, L}, {8, 20, L}, {9, 20, L}, {10, 20, L}};
    b = build(nine, r);
    bp = build_banded(b, std::vector<std::int32_t>(9, 7), true, 4, guides);
    EXPECT_EQ(bp.order, (std::vector<std::uint64_t>{1, 2, 0, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(bp.groups.size(), 3u);
    EXPECT_EQ(bp.groups[2].begin, 8u);
    EXPECT_EQ(bp.groups[2].end, 9u);

    // Different levels or B lengths never share a group.
    InterPlanRules two = r;
    two.lanes[IsaLevel::Sse2] = 8;
    b = build({{5, 20, L}, {5, 20, IsaLevel::Sse2}, {5, 21, L}}, two);
    ASSERT_EQ(b.plan.groups.size(), 2u);  // B 20 and 21 share an InterPlan group
    bp = build_banded(b, {1, 1, 1}, true, 8, guides);
    EXPECT_EQ(bp.groups.size(), 3u);

    // Without grouping (linear engines, grad_mode soft): all pairs single, ascending.
    b = build(pairs, r);
    bp = build_banded(b, mids, false, 4, guides);
    EXPECT_TRUE(bp.order.empty() && bp.groups.empty());
    EXPECT_EQ(bp.singles, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// ---------------------------------------------------------------------------
// The engine's cached plans

AlignParams dna(double open) {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? 2.0 : -1.0;
    p.gap_open_a = p.gap_open_b = open;
    p.gap_extend_a = p.gap_extend_b = 0.5;
    return p;
}

BatchSettings interpair_settings() {
    BatchSettings s;
    s.n_threads = 2;
    s.traceback = Traceback::Pointers;
    return s;
}

using E = BatchEngine<double, GapModel::Affine, AlignMode::Global>;

// The score-only pass keeps a plan of its own: a DNA pair far past the
// table budget runs in lanes there (its rows are small), never in the plan
// of the Viterbi passes, and the two plans do not disturb each other.
TEST(InterPlanCache, TheScoreOnlyPlanAdmitsByRowMemory) {
    stand_in::Installed kernels(IsaLevel::Sse2, 4, 2);
    E e(static_cast<std::int32_t>(GradMode::None), interpair_settings());
    const std::string long_a(400, 'A'), long_b(300, 'C');
    e.add_many(Views{long_a, "ACG"}, Views{long_b, "AGT"}, dna(1.0), IsaLevel::Sse2);
    e.plan_inter_();
    EXPECT_EQ(e.inter_plan_.order, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(e.inter_plan_.singles, (std::vector<std::uint64_t>{0}));
    e.plan_score_only_();
    EXPECT_EQ(e.score_plan_.order, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_TRUE(e.score_plan_.singles.empty());
    const auto* id = e.inter_plan_.lane_level.data();
    e.plan_inter_();
    EXPECT_EQ(e.inter_plan_.lane_level.data(), id);
}

AlignParams protein(double extend) {
    AlignParams p(Alphabet::get("ACDEFGHIKLMNPQRSTVWY"));
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y) p.matrix[x * 20 + y] = x == y ? 5.0 : -1.0;
    p.gap_open_a = p.gap_open_b = 10.0;
    p.gap_extend_a = p.gap_extend_b = extend;
    return p;
}

// Global score-only pairs over 20 letters past the table budget (2 double
// lanes x 24 bytes: 200 x 200 is past it) run in lanes under costs that are
// not exact and alone under exact ones; set_params changes which, so the
// plan follows it, and keeps its storage while the exactness stays.
TEST(InterPlanCache, TheScoreOnlyPlanFollowsTheExactnessOfTheCosts) {
    stand_in::Installed kernels(IsaLevel::Sse2, 4, 2);
    E e(static_cast<std::int32_t>(GradMode::None), interpair_settings());
    const std::string a(200, 'W'), b(200, 'Y');
    e.add_many(Views{a, "ACD"}, Views{b, "ACE"}, protein(0.1), IsaLevel::Sse2);
    e.plan_score_only_();
    EXPECT_EQ(e.score_plan_.order, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_TRUE(e.score_plan_.singles.empty());
    const auto* id = e.score_plan_.lane_level.data();
    e.replace_params_(protein(0.3), "x");
    e.plan_score_only_();
    EXPECT_EQ(e.score_plan_.lane_level.data(), id) << "still not exact";
    e.replace_params_(protein(1.0), "x");
    e.plan_score_only_();
    EXPECT_EQ(e.score_plan_.order, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(e.score_plan_.singles, (std::vector<std::uint64_t>{0}));
    e.replace_params_(protein(0.1), "x");
    e.plan_score_only_();
    EXPECT_EQ(e.score_plan_.order, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_TRUE(e.score_plan_.singles.empty());
}

TEST(InterPlanCache, TheKeyIsPairsLevelAndHbCutoff) {
    stand_in::Installed kernels(IsaLevel::Sse2, 4, 2);
    E e(static_cast<std::int32_t>(GradMode::Hard), interpair_settings());
    e.plan_inter_();  // no pairs: key set, nothing planned
    EXPECT_EQ(e.inter_plan_.pairs_gen, 0u);
    EXPECT_TRUE(e.inter_plan_.lane_level.empty() && e.inter_plan_.groups.empty());
    e.add_many(Views{"ACGT", "ACG", "AC"}, Views{"ACGT", "AGT", ""}, dna(1.0), IsaLevel::Sse2);
    auto plan_id = [&] { return e.inter_plan_.lane_level.data(); };
    e.plan_inter_();
    EXPECT_EQ(e.inter_plan_.order, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(e.inter_plan_.singles, (std::vector<std::uint64_t>{2}));
    const auto* id = plan_id();
    auto kept = [&](const char* what) {
        e.plan_inter_();
        EXPECT_EQ(plan_id(), id) << what;
    };
    auto rebuilt = [&](const char* what) {
        e.plan_inter_();
        EXPECT_NE(plan_id(), id) << what;
        id = plan_id();
    };
    kept("nothing changed");
    e.replace_params_(dna(2.0), "x");
    kept("set_params");
    e.settings_.fill_interpair = 0;
    e.settings_.schedule_sorted = 1;
    kept("fill and schedule");
    e.score_and_grad_with_dp(false);
    kept("a score_and_grad");
    e.add_many(Views{}, Views{}, dna(1.0), IsaLevel::Sse2);
    kept("add_many of nothing");
    e.add_many(Views{"A"}, Views{"A"}, dna(1.0), IsaLevel::Sse2);
    rebuilt("add_many");
    EXPECT_EQ(e.inter_plan_.lane_level.size(), 4u);
    e.settings_.hb_cutoff = 7;
    rebuilt("hb_cutoff, under traceback pointers too");
    e.settings_.hb_cutoff = 8;
    e.settings_.hb_cutoff = 7;
    kept("hb_cutoff set back to the key's value");
    const std::string level = isa_level_name(current_isa_level());
    set_isa_level("sse2");
    if (level != "sse2") rebuilt("set_isa_level");
    set_isa_level(level);
    if (level != "sse2") rebuilt("set_isa_level back");
}

TEST(InterPlanCache, TheBandedPlanFollowsTheInterPlanAndEveryScoreAndGrad) {
    stand_in::Installed kernels(IsaLevel::Sse2, 4, 2);
    E e(static_cast<std::int32_t>(GradMode::Hard), interpair_settings());
    e.add_many(Views{"ACGT", "ACGA", "AC"}, Views{"ACGT", "AGTT", "ACGT"}, dna(1.0), IsaLevel::Sse2);
    e.score_and_grad_with_dp(false);
    e.plan_banded_inter_();
    EXPECT_EQ(e.banded_plan_.run_gen, e.run_gen_);
    EXPECT_EQ(e.banded_plan_.inter_gen, e.inter_plan_.pairs_gen);
    ASSERT_EQ(e.banded_plan_.groups.size(), 2u);  // one run of B 4 in chunks of two lanes
    auto id = e.banded_plan_.order.data();
    e.banded_grad_with_dp(1, false, false);
    e.banded_grad_with_dp(3, false, false);
    EXPECT_EQ(e.banded_plan_.order.data(), id) << "banded_grad with any bandwidth keeps it";
    e.score_and_grad_with_dp(false);
    e.plan_banded_inter_();
    EXPECT_NE(e.banded_plan_.order.data(), id) << "a score_and_grad rebuilds it";
    id = e.banded_plan_.order.data();
    e.add_many(Views{"A"}, Views{"A"}, dna(1.0), IsaLevel::Sse2);
    e.score_and_grad_with_dp(false);
    const auto inter_gen = e.inter_plan_.pairs_gen;
    e.plan_banded_inter_();
    EXPECT_EQ(e.banded_plan_.inter_gen, inter_gen);
    EXPECT_EQ(e.banded_plan_.singles, std::vector<std::uint64_t>{});

    // Soft engines and linear engines band every pair alone.
    BatchEngine<double, GapModel::Affine, AlignMode::Global> soft(
        static_cast<std::int32_t>(GradMode::Soft), interpair_settings());
    BatchEngine<float, GapModel::Linear, AlignMode::Local> lin(
        static_cast<std::int32_t>(GradMode::Hard), interpair_settings());
    soft.add_many(Views{"ACG", "ACG"}, Views{"ACG", "ACG"}, dna(1.0), IsaLevel::Sse2);
    lin.add_many(Views{"ACG", "ACG"}, Views{"ACG", "ACG"}, dna(1.0), IsaLevel::Sse2);
    soft.plan_banded_inter_();
    lin.plan_banded_inter_();
    EXPECT_EQ(soft.inter_plan_.groups.size(), 1u);
    EXPECT_EQ(lin.inter_plan_.groups.size(), 1u);
    EXPECT_TRUE(soft.banded_plan_.groups.empty() && lin.banded_plan_.groups.empty());
    EXPECT_EQ(soft.banded_plan_.singles, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(lin.banded_plan_.singles, (std::vector<std::uint64_t>{0, 1}));
}

// The stored batch's plan over the real kernels' lane counts admits a pair
// whose tables meet a budget exactly and no pair one letter longer: the fill
// table budget at AVX2 (a linear float lane group keeps 8 x 4 bytes a cell),
// and with soft on the soft budget too (16 bytes a double lane: 4 lanes at
// AVX2, 8 at AVX-512). Levels this CPU cannot run are skipped.
TEST(InterPlanCache, TheStoredPlanMeetsEachBudgetExactly) {
    struct Case {
        const char* what;
        std::int32_t level;
        GradMode grad;
        std::size_t la, lb;  // admitted; one more letter in A or in B is not
    };
    const Case cases[] = {
        {"table budget at AVX2", IsaLevel::Avx2, GradMode::Hard, 159, 255},
        {"soft budget at AVX2", IsaLevel::Avx2, GradMode::Soft, 63, 127},
        {"soft budget at AVX-512", IsaLevel::Avx512, GradMode::Soft, 63, 63},
    };
    const std::vector<int> runnable = runnable_isa_levels();
    int ran = 0;
    for (const Case& c : cases) {
        if (std::find(runnable.begin(), runnable.end(), c.level) == runnable.end()) continue;
        ++ran;
        BatchEngine<float, GapModel::Linear, AlignMode::Local> e(static_cast<std::int32_t>(c.grad),
                                                                 interpair_settings());
        const std::string a(c.la, 'A'), a1(c.la + 1, 'A'), b(c.lb, 'C'), b1(c.lb + 1, 'C');
        e.add_many(Views{a, a, a1}, Views{b, b1, b}, dna(1.0), c.level);
        e.plan_inter_();
        EXPECT_EQ(e.inter_plan_.order, std::vector<std::uint64_t>{0}) << c.what;
        EXPECT_EQ(e.inter_plan_.singles, (std::vector<std::uint64_t>{1, 2})) << c.what;
        EXPECT_EQ(e.inter_plan_.lane_level[0], c.level) << c.what;
    }
    if (ran == 0) GTEST_SKIP() << "neither AVX2 nor AVX-512 runs here";
}

// The sizes the README quotes for AVX-512, whose kernels are registered
// whether or not they run here (a plan only reads their lane counts): an
// affine float lane holds up to 81 x 81 letters, an affine soft lane up to
// 39 x 39; one letter more in each sequence runs alone.
TEST(InterPlanCache, TheLaneSizesTheReadmeQuotesAtAvx512) {
    struct Case {
        GradMode grad;
        std::size_t fits;  // fits x fits is admitted, (fits + 1) x (fits + 1) is not
    };
    for (const Case& c : {Case{GradMode::Hard, 81}, Case{GradMode::Soft, 39}}) {
        BatchEngine<float, GapModel::Affine, AlignMode::Global> e(static_cast<std::int32_t>(c.grad),
                                                                  interpair_settings());
        const std::string a(c.fits, 'A'), a1(c.fits + 1, 'A');
        e.add_many(Views{a, a1}, Views{a, a1}, dna(1.0), IsaLevel::Auto);
        e.segments_[0].isa_level = IsaLevel::Avx512;
        e.plan_inter_();
        EXPECT_EQ(e.inter_plan_.order, std::vector<std::uint64_t>{0}) << c.fits;
        EXPECT_EQ(e.inter_plan_.singles, std::vector<std::uint64_t>{1}) << c.fits;
        EXPECT_EQ(e.inter_plan_.lane_level[0], IsaLevel::Avx512) << c.fits;
    }
}

// Traceback "auto" resolves per engine: the Hirschberg routes (float affine,
// double affine global) keep a pair longer than hb_cutoff out of the lanes.
TEST(InterPlanCache, TheHirschbergRuleFollowsTheEnginesTraceback) {
    stand_in::Installed kernels(IsaLevel::Sse2, 4, 2);
    const std::string a512(512, 'A'), a513(513, 'A');
    auto singles_of = [&](auto engine) {
        engine.add_many(Views{a512, a513}, Views{"AC", "AC"}, dna(1.0), IsaLevel::Sse2);
        engine.plan_inter_();
        return engine.inter_plan_.singles;
    };
    const std::int32_t hard = static_cast<std::int32_t>(GradMode::Hard);
    BatchSettings s;
    s.n_threads = 1;
    EXPECT_EQ(singles_of(BatchEngine<float, GapModel::Affine, AlignMode::Local>(hard, s)),
              std::vector<std::uint64_t>{1});
    EXPECT_EQ(singles_of(BatchEngine<double, GapModel::Affine, AlignMode::Global>(hard, s)),
              std::vector<std::uint64_t>{1});
    EXPECT_EQ(singles_of(BatchEngine<double, GapModel::Affine, AlignMode::Local>(hard, s)),
              std::vector<std::uint64_t>{});
    s.traceback = Traceback::Pointers;
    EXPECT_EQ(singles_of(BatchEngine<float, GapModel::Affine, AlignMode::Global>(hard, s)),
              std::vector<std::uint64_t>{});
    s.traceback = Traceback::Hirschberg;
    EXPECT_EQ(singles_of(BatchEngine<double, GapModel::Linear, AlignMode::Local>(hard, s)),
              std::vector<std::uint64_t>{1});
}

TEST(InterPlanCache, ARebuildRefusedItsMemoryLeavesTheOldPlan) {
    stand_in::Installed kernels(IsaLevel::Sse2, 4, 2);
    E e(static_cast<std::int32_t>(GradMode::Hard), interpair_settings());
    e.add_many(Views{"ACGT", "ACG", "AC"}, Views{"ACGT", "AGT", ""}, dna(1.0), IsaLevel::Sse2);
    e.score_and_grad_with_dp(false);
    e.plan_banded_inter_();
    const InterPlan inter = e.inter_plan_;
    const BandedInterPlan banded = e.banded_plan_;
    e.add_many(Views{"GGA", "T"}, Views{"GGA", "TT"}, dna(1.0), IsaLevel::Sse2);
    int refusals = 0;
    for (long k = 0;; ++k) {
        refuse_allocation_after(k);
        bool failed = false;
        try {
            e.plan_banded_inter_();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        stop_refusing_allocations();
        if (!failed) break;
        ++refusals;
        // The InterPlan may be current already; whichever plan failed is unchanged.
        if (e.inter_plan_.pairs_gen != e.pairs_gen_) {
            EXPECT_EQ(e.inter_plan_.pairs_gen, inter.pairs_gen) << k;
            EXPECT_EQ(e.inter_plan_.order, inter.order) << k;
            EXPECT_EQ(e.inter_plan_.singles, inter.singles) << k;
            EXPECT_EQ(e.inter_plan_.lane_level, inter.lane_level) << k;
            EXPECT_EQ(group_ranges(e.inter_plan_), group_ranges(inter)) << k;
        }
        EXPECT_EQ(e.banded_plan_.inter_gen, banded.inter_gen) << k;
        EXPECT_EQ(e.banded_plan_.order, banded.order) << k;
        EXPECT_EQ(e.banded_plan_.singles, banded.singles) << k;
    }
    EXPECT_GE(refusals, 6);
    EXPECT_EQ(e.inter_plan_.lane_level.size(), 5u);
    EXPECT_EQ(e.banded_plan_.inter_gen, e.pairs_gen_);
}

}  // namespace
}  // namespace ulmora
