// The per-pair log soft kernels against their scalar twin: every runnable
// level, reached through the solvers' log pass (whole rows and guide bands,
// every problem type, both element types), must give the twin's bits in log
// Z, in every kept count and total and in the posterior guide, on random
// problems whose lengths cover partial vectors and with edge parameters
// (gap bonuses, forbidden moves, large scores); and the polynomial exp,
// log1p and log of the kernels stay within two units in the last place of
// the standard library's on the one-lane type and on SSE2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/no_finite_alignment.h"
#include "module/options.h"
#include "module/value_types.h"

#include "kernels/vec_prelude.h"

namespace ulmora {
namespace log_soft_math_test {
#include "kernels/vec.h"
#include "kernels/log_soft_math.h"
}  // namespace log_soft_math_test

namespace {

constexpr int kRows[] = {0, 1, 2, 3, 7, 18};
constexpr int kCols[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33};
constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Kind { Plain, Bonus, Forbidden, Large };

AlignParams params_of(Kind kind, std::mt19937& rng) {
    AlignParams p(Alphabet::get("ACGT"));
    std::normal_distribution<double> d(0.0, 1.0);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[static_cast<std::size_t>(x * 4 + y)] = d(rng) + (x == y ? 2.0 : 0.0);
    std::uniform_real_distribution<double> g(0.1, 2.0);
    p.gap_open_a = g(rng);
    p.gap_extend_a = g(rng) / 2;
    p.gap_open_b = g(rng);
    p.gap_extend_b = g(rng) / 2;
    if (kind == Kind::Bonus) {
        p.gap_open_a = -0.5;
        p.gap_extend_b = -0.25;
    } else if (kind == Kind::Forbidden) {
        p.matrix[1] = -kInf;
        p.gap_open_b = kInf;
    } else if (kind == Kind::Large) {
        for (double& x : p.matrix) x *= 300.0;
    }
    return p;
}

std::vector<std::uint8_t> codes(int len, std::mt19937& rng) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(len));
    for (auto& x : v) x = static_cast<std::uint8_t>(rng() % 4u);
    return v;
}

// The guide of a random path from (0, 0) to (m, n): per row, the column at
// which the path enters it.
std::vector<std::int32_t> path_guide(int m, int n, std::mt19937& rng) {
    std::vector<std::int32_t> g(1, 0);
    int i = 0, j = 0;
    while (i < m) {
        const unsigned step = j < n ? rng() % 3u : 1u;  // 0 right, 1 down, 2 diagonal
        if (step != 1) ++j;
        if (step != 0) {
            ++i;
            g.push_back(j);
        }
    }
    g[static_cast<std::size_t>(m)] = n;
    return g;
}

struct Outcome {
    bool refused = false;  // no alignment of finite score
    double log_z = 0.0;
    std::vector<double> kept;
    std::vector<std::int32_t> guide;
};

// The solver's log pass at T = 1, which keeps the counts in the workspace.
template <class T, class Solver>
Outcome run(Solver& s, int level) {
    s.isa_level = level;
    s.soft_impl = SoftImpl::Log;
    s.want_posterior_guide = 1;
    DpWorkspace<T> ws;
    try {
        s.compute_forward_back(ws);
    } catch (const NoFiniteAlignment&) {
        return {true, 0.0, {}, {}};
    }
    EXPECT_EQ(s.has_soft_counts, 0);
    return {false, s.log_z, std::vector<double>(ws.log_counts.begin(), ws.log_counts.end()), s.posterior_guide};
}

void expect_same_bits(const Outcome& got, const Outcome& want, const char* what) {
    ASSERT_EQ(got.refused, want.refused) << what;
    EXPECT_EQ(std::memcmp(&got.log_z, &want.log_z, sizeof(double)), 0) << what << " log Z " << got.log_z
                                                                       << " vs " << want.log_z;
    ASSERT_EQ(got.kept.size(), want.kept.size()) << what;
    for (std::size_t k = 0; k < got.kept.size(); ++k)
        EXPECT_EQ(std::memcmp(&got.kept[k], &want.kept[k], sizeof(double)), 0)
            << what << " kept entry " << k << ": " << got.kept[k] << " vs " << want.kept[k];
    EXPECT_EQ(got.guide, want.guide) << what;
}

template <class T, GapModel G, AlignMode M>
void every_level_gives_the_twin_bits(unsigned seed) {
    std::mt19937 rng(seed);
    int problems = 0;
    for (Kind kind : {Kind::Plain, Kind::Bonus, Kind::Forbidden, Kind::Large}) {
        const AlignParams p = params_of(kind, rng);
        for (int m : kRows)
            for (int n : kCols) {
                const auto a = codes(m, rng);
                const auto b = codes(n, rng);
                FullDp<T, G, M> full;
                full.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
                const Outcome want = run<T>(full, IsaLevel::ScalarFallback);
                const int w = n == 0 ? 0 : 1 + static_cast<int>(rng() % 3u);
                BandedDp<T, G, M> banded;
                banded.set_problem(a.data(), a.size(), b.data(), b.size(), &p, w, path_guide(m, n, rng));
                const Outcome want_band = run<T>(banded, IsaLevel::ScalarFallback);
                for (int level : runnable_isa_levels()) {
                    expect_same_bits(run<T>(full, level), want, isa_level_name(level));
                    expect_same_bits(run<T>(banded, level), want_band, isa_level_name(level));
                }
                ++problems;
            }
    }
    EXPECT_GT(problems, 0);
}

TEST(LogSoftKernels, EveryLevelGivesTheScalarTwinBits) {
    every_level_gives_the_twin_bits<double, GapModel::Linear, AlignMode::Global>(1);
    every_level_gives_the_twin_bits<double, GapModel::Linear, AlignMode::Local>(2);
    every_level_gives_the_twin_bits<double, GapModel::Affine, AlignMode::Global>(3);
    every_level_gives_the_twin_bits<double, GapModel::Affine, AlignMode::Local>(4);
    every_level_gives_the_twin_bits<float, GapModel::Linear, AlignMode::Global>(5);
    every_level_gives_the_twin_bits<float, GapModel::Linear, AlignMode::Local>(6);
    every_level_gives_the_twin_bits<float, GapModel::Affine, AlignMode::Global>(7);
    every_level_gives_the_twin_bits<float, GapModel::Affine, AlignMode::Local>(8);
}

// A pair whose log-space sums left the double range (gap costs near the top
// of it, whose sums overflow) is refused by the entry, which finds log Z =
// -inf with an alignment of finite score; after the pass alone, the counts'
// conservation check refuses it before anything is added: the caller's
// gradient is left as it was.
TEST(LogSoftKernels, RefusedCountsLeaveTheGradientUnchanged) {
    std::mt19937 rng(9);
    AlignParams p = params_of(Kind::Plain, rng);
    p.gap_open_b = 1e308;
    p.gap_extend_b = 1e308;
    // More letters in A than in B: every alignment takes vertical steps.
    const auto a = codes(9, rng);
    const auto b = codes(6, rng);
    FullDp<double, GapModel::Affine, AlignMode::Global> s;
    s.soft_impl = SoftImpl::Log;
    s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
    DpWorkspace<double> ws;
    try {
        s.compute_forward_back(ws);
        ADD_FAILURE() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_NE(std::string(e.what()).find("leave the double range"), std::string::npos) << e.what();
    }
    s.forward_back_log_(ws);
    AlignParams g(p.alphabet);
    for (double& x : g.matrix) x = 1.0;
    g.gap_open_a = g.gap_extend_a = g.gap_open_b = g.gap_extend_b = 1.0;
    EXPECT_THROW(s.add_expected_counts_log(ws, g), std::domain_error);
    for (double x : g.matrix) EXPECT_EQ(x, 1.0);
    EXPECT_EQ(g.gap_open_a, 1.0);
    EXPECT_EQ(g.gap_extend_a, 1.0);
    EXPECT_EQ(g.gap_open_b, 1.0);
    EXPECT_EQ(g.gap_extend_b, 1.0);
}

// ---------------------------------------------------------------- the math

double ulps(double got, double want) {
    if (got == want) return 0.0;
    const double unit = std::nextafter(std::fabs(want), kInf) - std::fabs(want);
    return std::fabs(got - want) / unit;
}

template <class V>
double lane0(V v) {
    return v.lane(0);
}

template <class V>
void math_within_two_ulps() {
    using namespace log_soft_math_test;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double worst_exp = 0.0, worst_log1p = 0.0, worst_log = 0.0, worst_small = 0.0, worst_wide = 0.0;
    for (int k = 0; k < 200000; ++k) {
        const double x = -706.0 + 1415.0 * u(rng);
        worst_exp = std::max(worst_exp, ulps(lane0(ls_exp(V::set1(x))), std::exp(x)));
        const double s = k % 2 ? 2.0 * u(rng) : std::ldexp(u(rng), -static_cast<int>(rng() % 80u));
        worst_log1p = std::max(worst_log1p, ulps(lane0(ls_log1p(V::set1(s))), std::log1p(s)));
        const double y = std::ldexp(1.0 + u(rng), static_cast<int>(rng() % 40u));
        worst_log = std::max(worst_log, ulps(lane0(ls_log(V::set1(y))), std::log(y)));
        // Remainders from far below one to a row's length, on both sides of
        // the wide log1p's switch at 0.5.
        const double w =
            k % 3 == 0 ? s : k % 3 == 1 ? 2.0 * u(rng) : std::ldexp(1.0 + u(rng), static_cast<int>(rng() % 20u));
        const double got_wide = ulps(lane0(ls_log1p_wide(V::set1(w))), std::log1p(w));
        if (w < 0.5) worst_small = std::max(worst_small, got_wide);
        else worst_wide = std::max(worst_wide, got_wide);
    }
    EXPECT_LE(worst_exp, 2.0);
    EXPECT_LE(worst_log1p, 2.0);
    EXPECT_LE(worst_log, 2.0);
    EXPECT_LE(worst_small, 2.0);
    EXPECT_LE(worst_wide, 4.0);
    EXPECT_EQ(lane0(ls_log1p_wide(V::set1(0.0))), 0.0);
    EXPECT_EQ(lane0(ls_log1p_wide(V::set1(0x1p-60))), 0x1p-60);
    EXPECT_EQ(lane0(ls_exp(V::set1(-kInf))), 0.0);
    EXPECT_EQ(lane0(ls_exp(V::set1(-708.0))), 0.0);
    EXPECT_EQ(lane0(ls_exp(V::set1(710.0))), kInf);
    EXPECT_EQ(lane0(ls_exp(V::set1(kInf))), kInf);
    EXPECT_TRUE(std::isnan(lane0(ls_exp(V::set1(std::nan(""))))));
    EXPECT_EQ(lane0(ls_exp(V::set1(0.0))), 1.0);
    EXPECT_EQ(lane0(ls_log1p(V::set1(0.0))), 0.0);
    EXPECT_EQ(lane0(ls_log(V::set1(1.0))), 0.0);
    // The log-space sums keep log_add_exp's rules for -inf and NaN.
    const V ninf = V::set1(-kInf), nan = V::set1(std::nan("")), two = V::set1(2.5);
    EXPECT_EQ(lane0(ls_add(ninf, ninf)), -kInf);
    EXPECT_EQ(lane0(ls_add(ninf, two)), 2.5);
    EXPECT_EQ(lane0(ls_add(two, ninf)), 2.5);
    EXPECT_TRUE(std::isnan(lane0(ls_add(nan, ninf))));
    EXPECT_TRUE(std::isnan(lane0(ls_add(ninf, nan))));
    EXPECT_TRUE(std::isnan(lane0(ls_add(nan, two))));
    EXPECT_EQ(lane0(ls_add3(ninf, ninf, ninf)), -kInf);
    EXPECT_EQ(lane0(ls_add3(ninf, two, ninf)), 2.5);
    EXPECT_TRUE(std::isnan(lane0(ls_add3(ninf, ninf, nan))));
    EXPECT_TRUE(std::isnan(lane0(ls_add3(nan, two, two))));
    EXPECT_NEAR(lane0(ls_add3(two, V::set1(1.0), V::set1(-3.0))),
                std::log(std::exp(2.5) + std::exp(1.0) + std::exp(-3.0)), 1e-15);
}

TEST(LogSoftKernels, PolynomialExpAndLogWithinTwoUlps) {
    math_within_two_ulps<log_soft_math_test::VecScalar<double>>();
    math_within_two_ulps<log_soft_math_test::VecSse2<double>>();
}

}  // namespace
}  // namespace ulmora
