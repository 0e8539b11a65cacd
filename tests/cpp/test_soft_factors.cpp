// The constants of an interpair soft call: make_soft_factors against the
// per-pair pass's own formulas and its overflow rule, and the 64-bit buffer
// size and admission budget of a soft lane group.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dp/soft_factors.h"
#include "kernel_test_support.h"
#include "module/value_types.h"

namespace ulmora {
namespace {

bool bits_equal(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

TEST(SoftFactors, MakeSoftFactors) {
    const Alphabet* dna = kernel_test::dna();
    AlignParams p(dna);
    for (std::size_t k = 0; k < 16; ++k) p.matrix[k] = 0.25 * static_cast<double>(k) - 1.5;
    p.gap_open_a = 1.5;
    p.gap_extend_a = 0.5;
    p.gap_open_b = 2.0;
    p.gap_extend_b = 0.25;
    std::vector<double> table;
    InterpairSoftArgs args{};
    // T = 1: exp(S) itself; the factors as the per-pair pass forms them.
    ASSERT_TRUE(make_soft_factors(p, false, table, args, 1.0));
    ASSERT_EQ(table.size(), 16u);
    EXPECT_EQ(args.exp_subst, table.data());
    EXPECT_EQ(args.alphabet_size, 4);
    EXPECT_EQ(args.linear, 0);
    for (std::size_t k = 0; k < 16; ++k) EXPECT_TRUE(bits_equal(table[k], std::exp(p.matrix[k])));
    EXPECT_TRUE(bits_equal(args.open_factor_a, std::exp(-2.0)));
    EXPECT_TRUE(bits_equal(args.extend_factor_b, std::exp(-0.25)));
    EXPECT_EQ(args.buf, nullptr);
    // Low enough a temperature: a score of 2.25 over T overflows exp.
    EXPECT_FALSE(make_soft_factors(p, true, table, args, 2.25 / 710.0));
    EXPECT_EQ(args.linear, 1);
    EXPECT_TRUE(make_soft_factors(p, true, table, args, 2.25 / 709.0));
    // Linear bodies read no open factor: a NaN or overflowing one passes.
    AlignParams q = p;
    q.gap_open_a = std::nan("");
    q.gap_open_b = -800.0;
    EXPECT_TRUE(make_soft_factors(q, true, table, args, 1.0));
    EXPECT_TRUE(std::isnan(args.open_factor_a));
    EXPECT_FALSE(make_soft_factors(q, false, table, args, 1.0));
    q.gap_open_a = 1.0;
    EXPECT_FALSE(make_soft_factors(q, false, table, args, 1.0));
    q.gap_open_b = -700.0;
    EXPECT_TRUE(make_soft_factors(q, false, table, args, 1.0));
    q.gap_extend_b = std::nan("");
    EXPECT_FALSE(make_soft_factors(q, true, table, args, 1.0));
    // A huge temperature: every factor near 1.
    EXPECT_TRUE(make_soft_factors(p, false, table, args, 1e300));
    for (double x : table) EXPECT_NEAR(x, 1.0, 1e-290);
}

TEST(SoftFactors, FactorsBelowTheNormalRangeLeaveTheLanes) {
    const Alphabet* dna = kernel_test::dna();
    AlignParams p(dna);
    for (std::size_t k = 0; k < 16; ++k) p.matrix[k] = k % 5 == 0 ? 2.0 : -1.0;
    p.gap_open_a = p.gap_open_b = 3.0;
    p.gap_extend_a = p.gap_extend_b = 1.0;
    std::vector<double> table;
    InterpairSoftArgs args{};
    // The bound on the factors' roundings: 2^-52 (1 + 2 max |s/T|), here the
    // open factor's 4/T.
    ASSERT_TRUE(make_soft_factors(p, false, table, args, 0.5));
    EXPECT_DOUBLE_EQ(args.factor_rounding, 0x1p-52 * (1.0 + 2.0 * 8.0));
    ASSERT_TRUE(make_soft_factors(p, true, table, args, 0.5));
    EXPECT_DOUBLE_EQ(args.factor_rounding, 0x1p-52 * (1.0 + 2.0 * 4.0));
    // A finite cost whose factor is subnormal (-1/T = -720) or 0 (-760):
    // the members take the per-pair pass; a forbidden entry's exact 0 does not.
    for (double ratio : {720.0, 760.0}) {
        EXPECT_FALSE(make_soft_factors(p, true, table, args, 1.0 / ratio)) << ratio;
        EXPECT_LT(table[1], DBL_MIN);
    }
    AlignParams q = p;
    for (std::size_t k = 0; k < 16; ++k)
        if (q.matrix[k] < 0.0) q.matrix[k] = -INFINITY;
    q.gap_extend_a = q.gap_extend_b = INFINITY;
    EXPECT_TRUE(make_soft_factors(q, true, table, args, 2.0 / 700.0));
    // The open factor of 4/T below the range counts with affine gaps only.
    q.gap_extend_a = q.gap_extend_b = 0.5;
    q.gap_open_a = 3.5;
    EXPECT_TRUE(make_soft_factors(q, true, table, args, 4.0 / 720.0));
    EXPECT_FALSE(make_soft_factors(q, false, table, args, 4.0 / 720.0));
}

TEST(SoftFactors, BufferSizeAndBudgetIn64Bits) {
    std::uint64_t need = 0;
    ASSERT_TRUE(interpair_soft_buf_doubles(8, 39, 39, need));
    EXPECT_EQ(need, 8u * (18u * 41u + 40u * (4u * 39u + 7u)));
    ASSERT_TRUE(interpair_soft_buf_doubles(4, 70000, 70000, need));
    EXPECT_EQ(need, 4ull * (18ull * 70002ull + 70001ull * (4ull * 70000ull + 7ull)));
    need = 17;
    EXPECT_FALSE(interpair_soft_buf_doubles(8, 1ll << 31, 1ll << 31, need));
    EXPECT_FALSE(interpair_soft_buf_doubles(8, 1ll << 40, 1ll << 30, need));
    EXPECT_FALSE(interpair_soft_buf_doubles(-1, 3, 3, need));
    EXPECT_EQ(need, 17u);
    // 57 x 57 cells x 4 lanes x 40 bytes = 519,840 fit in 512 KiB; 58 x 58 do not.
    EXPECT_TRUE(interpair_soft_admits(56, 56, 4, false));
    EXPECT_FALSE(interpair_soft_admits(57, 57, 4, false));
    EXPECT_TRUE(interpair_soft_admits(89, 89, 4, true));
    EXPECT_FALSE(interpair_soft_admits(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 8, true));
    EXPECT_FALSE(interpair_soft_admits(~std::uint64_t{0}, 1, 8, true));
}

}  // namespace
}  // namespace ulmora
