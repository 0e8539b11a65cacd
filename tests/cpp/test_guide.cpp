/*
 * Checks fill_guide_gaps, which replaces negative entries of a guide in place, on small worked
 * examples and on gaps wide or large enough to strain its integer arithmetic.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dp/guide.h"

namespace ulmora {
namespace {

using Guide = std::vector<std::int32_t>;

// Works on a by-value copy, so the caller's guide stays as it was.
Guide filled(Guide g) {
    fill_guide_gaps(g.data(), g.data() + g.size());
    return g;
}

TEST(FillGuideGaps, Examples) {
    // A hole between known entries is interpolated: {5, -1, -1, 9} gives 5 + 1*4/3 = 6 and 5 +
    // 2*4/3 = 7. A trailing hole repeats the last known entry; a leading one stays negative.
    struct Case { Guide in, out; };
    const Case cases[] = {
        {{0, -1, -1, -1, -1, 4}, {0, 0, 1, 2, 3, 4}},
        {{5, -1, -1, 9}, {5, 6, 7, 9}},
        {{3, -1, -1}, {3, 3, 3}},
        {{-1, -1, 2, -1}, {-1, -1, 2, 2}},
        {{-1, -1, -1}, {-1, -1, -1}},
        {{-1, -1, 7}, {-1, -1, 7}},
        {{}, {}},
        {{4}, {4}},
        {{0, -5, 3}, {0, 1, 3}},          // every negative entry is a hole
        {{0, -1, -1, 2, -1, 8}, {0, 0, 1, 2, 5, 8}},
        {{6, -1, -1, 0}, {6, 4, 2, 0}},   // truncation toward zero on a descent
    };
    for (const Case& c : cases) EXPECT_EQ(filled(c.in), c.out);
}

TEST(FillGuideGaps, WideInterpolationStaysInRangeAndMonotone) {
    const std::int32_t n = 100000;
    Guide g(100001, -1);
    g[0] = 0;
    g[100000] = n;
    g = filled(g);
    for (std::size_t i = 0; i < g.size(); ++i) {
        ASSERT_GE(g[i], 0);
        ASSERT_LE(g[i], n);
        if (i) {
            ASSERT_GE(g[i], g[i - 1]);
        }
    }
    // the product t * span exceeds int32 here
    Guide h{0, -1, -1, 2000000000};
    EXPECT_EQ(filled(h), (Guide{0, 666666666, 1333333333, 2000000000}));
}

}  // namespace
}  // namespace ulmora
