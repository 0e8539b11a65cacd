// align() under grad_mode none plans its problems with the stored batch's
// score-only rules: for the same pairs under the same costs at the same
// level, the streamed plan is the plan of a batch holding them as one
// segment, whatever lane family the pairs reach.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_engine.h"
#include "dp/isa.h"
#include "owned_problems.h"

namespace ulmora {
namespace {

using Views = std::vector<std::string_view>;

AlignParams costs(const char* letters, double top, double open, double extend, double offset) {
    AlignParams p(Alphabet::get(letters));
    const std::size_t k = p.alphabet->size();
    for (std::size_t x = 0; x < k; ++x)
        for (std::size_t y = 0; y < k; ++y) p.matrix[x * k + y] = (x == y ? top : -1.0 - double((x + y) % 3)) + offset;
    p.gap_open_a = p.gap_open_b = open + offset;
    p.gap_extend_a = p.gap_extend_b = extend + offset;
    return p;
}

struct Case {
    const char* what;
    const char* letters;
    bool query;  // one A (of a_hi letters) for every pair
    std::size_t count, a_lo, a_hi, b_lo, b_hi;
    double top, open, extend, offset;  // offset != 0: costs that are not integers
};

template <class Engine>
void expect_same_plans(const Case& c, std::int32_t level) {
    std::mt19937 rng(7);
    const std::string alphabet = c.letters;
    auto word = [&](std::size_t n) {
        std::string w(n, 'A');
        for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
        return w;
    };
    std::vector<std::string> a, b;
    const std::string q = word(c.a_hi);
    for (std::size_t i = 0; i < c.count; ++i) {
        a.push_back(c.query ? q : word(c.a_lo + rng() % (c.a_hi - c.a_lo + 1)));
        b.push_back(word(c.b_lo + rng() % (c.b_hi - c.b_lo + 1)));
    }
    const AlignParams p = costs(c.letters, c.top, c.open, c.extend, c.offset);
    BatchSettings s;
    s.fill_interpair = 1;
    Engine e(static_cast<std::int32_t>(GradMode::None), s);
    Views va, vb;
    for (std::size_t i = 0; i < a.size(); ++i) {
        va.push_back(a[i]);
        vb.push_back(b[i]);
    }
    const OwnedProblems problems(va, vb);
    e.add_many(va, vb, p, level);
    e.plan_score_only_();
    const InterPlan streamed = e.plan_stream_score_only_(problems, *e.segments_[0].params, level);
    const InterPlan& stored = e.score_plan_;
    EXPECT_EQ(streamed.order, stored.order);
    EXPECT_EQ(streamed.singles, stored.singles);
    EXPECT_EQ(streamed.lane_level, stored.lane_level);
    ASSERT_EQ(streamed.groups.size(), stored.groups.size());
    for (std::size_t g = 0; g < stored.groups.size(); ++g) {
        EXPECT_EQ(streamed.groups[g].begin, stored.groups[g].begin);
        EXPECT_EQ(streamed.groups[g].end, stored.groups[g].end);
        EXPECT_EQ(streamed.groups[g].narrow, stored.groups[g].narrow);
    }
}

const char* const kProtein = "ACDEFGHIKLMNPQRSTVWY";

// Corpora that reach each family, and costs on both sides of each rule. The
// rules read the costs over the longest A and the longest B, so the last
// rows hold an A far longer than any B or a B far longer than any A, under
// costs that pass a rule over the shorter pair of lengths and fail it over
// the lengths the pairs hold: a float fill of 100 x 2,000 letters under
// scores of 1,000 and gaps of 500 and 1 is not exact (a 100 x 100 one would
// be), nor do scores of 120 over 300 A letters fit the 16-bit lanes (over
// 100 they would).
const std::vector<Case> kCases = {
    {"query, 8-bit lanes", kProtein, true, 300, 30, 200, 30, 200, 6, 10, 1, 0},
    {"query, 16-bit lanes (open plus extension past 63)", kProtein, true, 300, 30, 200, 30, 200, 6, 70, 1, 0},
    {"query past the 16-bit bound", kProtein, true, 300, 150, 300, 150, 300, 127, 10, 1, 0},
    {"query, real-valued costs", kProtein, true, 300, 30, 200, 30, 200, 6, 10, 1, 0.13},
    {"distinct pairs, integer costs", kProtein, false, 900, 40, 60, 40, 60, 6, 10, 1, 0},
    {"distinct pairs, a few", kProtein, false, 40, 40, 200, 40, 200, 6, 10, 1, 0},
    {"distinct pairs, real-valued costs", kProtein, false, 300, 40, 200, 40, 200, 6, 10, 1, 0.13},
    {"DNA", "ACGT", false, 300, 30, 400, 30, 400, 2, 5, 2, 0},
    {"DNA, real-valued", "ACGT", false, 300, 30, 400, 30, 400, 2, 5, 2, 0.11},
    {"B far longer than A", kProtein, false, 200, 60, 100, 1000, 2000, 1000, 500, 1, 0},
    {"A far longer than B", kProtein, false, 200, 1000, 2000, 60, 100, 1000, 500, 1, 0},
    {"query far longer than B", kProtein, true, 300, 300, 300, 30, 100, 120, 10, 1, 0},
    {"B far longer than the query", kProtein, true, 300, 30, 100, 300, 300, 120, 10, 1, 0},
};

TEST(StreamScorePlan, ProblemsGetTheStoredBatchsPlan) {
    for (const std::int32_t level : {IsaLevel::Sse2, IsaLevel::Avx2, IsaLevel::Avx512})
        for (const Case& c : kCases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", level " << level);
            expect_same_plans<BatchEngine<float, GapModel::Affine, AlignMode::Local>>(c, level);
            expect_same_plans<BatchEngine<double, GapModel::Linear, AlignMode::Local>>(c, level);
            expect_same_plans<BatchEngine<float, GapModel::Affine, AlignMode::Global>>(c, level);
            expect_same_plans<BatchEngine<double, GapModel::Affine, AlignMode::Global>>(c, level);
            expect_same_plans<BatchEngine<float, GapModel::Linear, AlignMode::Global>>(c, level);
        }
}

}  // namespace
}  // namespace ulmora
