// The scaled pass's arithmetic at the top and bottom of the double range:
// posterior factors below the normal range, rows whose maximum reaches
// 2^1023, and posterior guides whose products would overflow. Every level
// shares these steps (kernels/scaled_soft_common.h), so the scalar twin's
// copy speaks for all of them.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dp/soft_twin.h"

namespace ulmora {
namespace {

using namespace soft_twin;

TEST(SoftRangeEdge, AFactorBelowTheNormalRangeStillWeighsItsSum) {
    // A sum of 1.5 * 2^1023 weighed by 0.75 * 2^-1024: the count is 0.5625,
    // although the factor itself is no normal double (it is flushed to 0
    // while the pass runs).
    const SoftFlushToZero flush;
    const SoftFactor f = soft_factor(0.75, -1024);
    EXPECT_FALSE(f.f >= DBL_MIN);
    EXPECT_EQ(soft_weigh(0x1.8p1023, f), 0.5625);
    // A normal factor keeps its one product.
    const SoftFactor g = soft_factor(0.75, -20);
    EXPECT_EQ(soft_weigh(3.0, g), 3.0 * std::ldexp(0.75, -20));
    // What the weighing leaves below the normal range is lost, as any
    // flushed value is.
    EXPECT_EQ(soft_weigh(1.0, soft_factor(0.75, -1100)), 0.0);
}

TEST(SoftRangeEdge, ARowAt2To1023IsRescaledByANormalPowerOfTwo) {
    EXPECT_EQ(soft_rescale_exponent(0x1.8p1023), 1022);
    EXPECT_EQ(soft_rescale_exponent(0x1p1022), 1022);
    EXPECT_EQ(soft_rescale_exponent(0x1p300), 300);
    EXPECT_EQ(soft_rescale_exponent(0x1p-300), -300);
    const SoftFlushToZero flush;
    EXPECT_EQ(0x1.8p1023 * std::ldexp(1.0, -soft_rescale_exponent(0x1.8p1023)), 3.0);
}

TEST(SoftRangeEdge, TheGuideKeepsItsColumnWhereItsProductsWouldOverflow) {
    const SoftFlushToZero flush;
    // Linear: the mass leaving column j is (B[j] - ea B[j+1]) F[j]; the
    // forward values near 2^300 times backward ones near 2^900 overflow,
    // and column 2 carries the most.
    const std::vector<double> cur = {0x1p899, 0x1p900, 0x1.8p900, 0x1p897};
    const std::vector<double> fc = {0x1p300, 0x1p300, 0x1p300, 0x1p301};
    const double ea = 0.5;
    const double bmax = 0x1.8p900;
    const double fmax = 0x1p301;
    const double gs = soft_guide_scale(fmax, bmax);
    EXPECT_LT(gs, 1.0);
    // Z at 2^1201, so that column 2 holds most of it (row 0, no exponents).
    std::int32_t row_exp[1] = {0};
    ScaledSoftArgs args{};
    args.row_exp = row_exp;
    const SoftTotal tot{1.0, 1201};
    EXPECT_EQ(soft_guide_linear(&args, 0, 0, tot, 0, 3, cur.data(), fc.data(), ea, gs), 2);
    // Where nothing overflows the scale is 1 and the choice is the same.
    EXPECT_EQ(soft_guide_scale(0x1p10, 0x1p900), 1.0);
    const std::vector<double> small_f = {0x1p10, 0x1p10, 0x1p10, 0x1p11};
    const SoftTotal small_tot{1.0, 911};
    EXPECT_EQ(soft_guide_linear(&args, 0, 0, small_tot, 0, 3, cur.data(), small_f.data(), ea, 1.0), 2);
    // The same row against a Z 2^40 times greater is negligible: no column.
    const SoftTotal big_tot{1.0, 1241};
    EXPECT_EQ(soft_guide_linear(&args, 0, 0, big_tot, 0, 3, cur.data(), fc.data(), ea, gs), -1);
    // Masses within 2^-20 of the greatest tie, and the first column wins;
    // a column a little further below does not.
    const std::vector<double> tie_b = {0x1p-3, 1.0, 1.0 - 0x1p-22, 0.0};
    const std::vector<double> ones = {1.0, 1.0, 1.0, 1.0};
    const SoftTotal unit{1.0, 2};
    EXPECT_EQ(soft_guide_linear(&args, 0, 0, unit, 0, 3, tie_b.data(), ones.data(), 0.0, 1.0), 1);
    const std::vector<double> apart_b = {0x1p-3, 1.0 - 0x1p-18, 1.0, 0.0};
    EXPECT_EQ(soft_guide_linear(&args, 0, 0, unit, 0, 3, apart_b.data(), ones.data(), 0.0, 1.0), 2);

    // Affine: the cell's three states less the mass that goes on in Y.
    const std::vector<double> Mc = {0x1p300, 0x1p300, 0x1p301, 0x1p300};
    const std::vector<double> Xc = {0x1p299, 0x1p299, 0x1p299, 0x1p299};
    const std::vector<double> Yc = {0.0, 0x1p298, 0x1p298, 0x1p298};
    const std::vector<double> bm = {0x1p900, 0x1p901, 0x1p901, 0x1p899};
    const std::vector<double> bx = {0x1p899, 0x1p899, 0x1p899, 0x1p899};
    const std::vector<double> by = {0x1p898, 0x1p898, 0x1p898, 0x1p898};
    const double ga = soft_guide_scale(0x1.8p301, 0x1.8p901);
    EXPECT_LT(ga, 1.0);
    const SoftTotal affine_tot{1.0, 1203};
    EXPECT_EQ(soft_guide_affine(&args, 0, 0, affine_tot, 0, 3, Mc.data(), Xc.data(), Yc.data(), bm.data(), bx.data(),
                                by.data(), ga),
              2);
}

TEST(SoftRangeEdge, NearALimitAPassIsUnsure) {
    // Values a rounding away from a rescale bound, or (rescaled) from a
    // power of two, or near the top of the range.
    EXPECT_TRUE(soft_scale_unsure(0x1p256));
    EXPECT_TRUE(soft_scale_unsure(std::nextafter(0x1p256, 0.0)));
    EXPECT_TRUE(soft_scale_unsure(std::nextafter(0x1p-256, 1.0)));
    EXPECT_TRUE(soft_scale_unsure(0x1.000001p400));
    EXPECT_TRUE(soft_scale_unsure(0x1.fffffffp400));
    EXPECT_TRUE(soft_scale_unsure(0x1p1017));
    EXPECT_TRUE(soft_scale_unsure(HUGE_VAL));
    EXPECT_FALSE(soft_scale_unsure(0.0));
    EXPECT_FALSE(soft_scale_unsure(1.0));
    EXPECT_FALSE(soft_scale_unsure(0x1.8p255));
    EXPECT_FALSE(soft_scale_unsure(0x1.8p400));
    EXPECT_TRUE(soft_sum_unsure(0x1p1017));
    EXPECT_TRUE(soft_sum_unsure(std::nan("")));
    EXPECT_FALSE(soft_sum_unsure(0x1p1000));
}

}  // namespace
}  // namespace ulmora
