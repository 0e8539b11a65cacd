// Hard gradients and guides through the solvers' own fills: every traceback
// route, the banded solver and add_hard_grad_with_guide agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/hard_grad.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Guide = std::vector<std::int32_t>;
using Vec = std::vector<double>;

// Flattens parameters or a gradient into one vector: the matrix first, then gap open and extend
// for A, then for B. With the four-letter alphabet used below the matrix fills entries 0 to 15 and
// the gap values 16 to 19, and the test unpacks gradients by these positions.
Vec vec(const AlignParams& g) {
    Vec v = g.matrix;
    v.insert(v.end(), {g.gap_open_a, g.gap_extend_a, g.gap_open_b, g.gap_extend_b});
    return v;
}

// The score is linear in the parameters once a path is fixed, so the product of its gradient and
// the parameters gives the score back. This needs gap counts to enter with a negative sign: in the
// affine model, matches worth 3 and 2 and a one-letter gap with open 1 and extend 1 give 3 + 2 - 1
// - 1 = 3.
double dot(const AlignParams& g, const AlignParams& p) {
    const Vec a = vec(g), b = vec(p);
    double s = 0;
    for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
    return s;
}

template <class C>
class HardGradE2E : public ::testing::Test {};
TYPED_TEST_SUITE(HardGradE2E, AllCombos);

struct Result {
    double score;
    Vec grad;
    Guide guide;
    bool path, pointers;
};

// The fill must come first, because the gradient and the guide are read from what it leaves in s
// and ws. The gradient is added into g, so each run starts with a new one.
template <class S, class T>
Result run(S& s, DpWorkspace<T>& ws) {
    s.compute_viterbi(ws);
    AlignParams g(s.params->alphabet);
    s.add_hard_grad(ws, g);
    return {s.score(), vec(g), s.guide_from_path(ws), s.has_path != 0, s.has_pointers != 0};
}

TYPED_TEST(HardGradE2E, RoutesBandsAndTheCombinedWalkAgree) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    constexpr AlignMode M = TypeParam::M;
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int trial = 0; trial < 30; ++trial) {
        AlignParams p(Alphabet::get("ACGT"));
        // Even trials use small integers, which make ties frequent and keep sums exact even in
        // float; odd trials use real values.
        const bool ints = trial % 2 == 0;
        // The remainder is unsigned, so it is converted to double before the minus sign; negating
        // it first would wrap around. Integer trials get 1 to 3 on the diagonal and 0 to -2
        // elsewhere.
        for (int x = 0; x < 4; ++x)
            for (int y = 0; y < 4; ++y)
                p.matrix[x * 4 + y] = ints ? (x == y ? 1.0 + rng() % 3 : -double(rng() % 3))
                                           : (x == y ? 1.5 : -0.5) + 0.7 * u(rng);
        // Gap costs never go below zero: 0 to 2 in integer trials, about 0.7 to 1.3 for open and
        // 0.2 to 0.6 for extend otherwise.
        p.gap_open_a = ints ? double(rng() % 3) : 1 + 0.3 * u(rng);
        p.gap_extend_a = ints ? double(rng() % 3) : 0.4 + 0.2 * u(rng);
        p.gap_open_b = ints ? double(rng() % 3) : 1 + 0.3 * u(rng);
        p.gap_extend_b = ints ? double(rng() % 3) : 0.4 + 0.2 * u(rng);
        std::vector<std::uint8_t> a(8 + rng() % 20), b(8 + rng() % 20);
        for (auto& c : a) c = rng() % 4;
        for (auto& c : b) c = rng() % 4;
        DpWorkspace<T> ws;

        auto full = [&](std::int32_t traceback, std::int32_t cutoff) {
            // The solver keeps a pointer to p, which run reads through s.params, so p has to
            // outlive s.
            FullDp<T, G, M> s;
            s.traceback = traceback;
            s.traceback_auto = 0;
            s.hb_cutoff = cutoff;
            s.isa_level = IsaLevel::ScalarFallback;
            s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
            return run(s, ws);
        };
        const Result ptr = full(Traceback::Pointers, 512);
        const Result sco = full(Traceback::Scores, 512);
        EXPECT_TRUE(ptr.pointers);
        // The score route stores neither pointers nor a path, so its moves come from the score
        // tables, and ties must still be broken as the pointer route breaks them.
        EXPECT_FALSE(sco.pointers || sco.path);
        EXPECT_EQ(ptr.score, sco.score);
        EXPECT_EQ(ptr.grad, sco.grad) << trial;
        EXPECT_EQ(ptr.guide, sco.guide) << trial;
        // Exact equality holds for integers only; with real values the fill and the product round
        // differently.
        if (ints) {
            AlignParams g(p.alphabet);
            g.matrix = std::vector<double>(ptr.grad.begin(), ptr.grad.begin() + 16);
            g.gap_open_a = ptr.grad[16];
            g.gap_extend_a = ptr.grad[17];
            g.gap_open_b = ptr.grad[18];
            g.gap_extend_b = ptr.grad[19];
            EXPECT_EQ(dot(g, p), ptr.score);
        }

        // Hirschberg: path bytes, whose counts reproduce the score recomputed
        // along the path, and whose guide is a valid one.
        const Result hb = full(Traceback::Hirschberg, 3);
        EXPECT_TRUE(hb.path);
        {
            AlignParams g(p.alphabet);
            g.matrix = std::vector<double>(hb.grad.begin(), hb.grad.begin() + 16);
            g.gap_open_a = hb.grad[16];
            g.gap_extend_a = hb.grad[17];
            g.gap_open_b = hb.grad[18];
            g.gap_extend_b = hb.grad[19];
            EXPECT_NEAR(dot(g, p), hb.score, 1e-4) << "hb trial " << trial;
        }
        // This one is an assertion because back() and the loop below rely on the size: one entry
        // for each row from 0 to a.size().
        ASSERT_EQ(hb.guide.size(), a.size() + 1);
        EXPECT_EQ(hb.guide.back(), static_cast<std::int32_t>(b.size()));
        // Guide columns never step back and stay within 0 to b.size(); the first entry is compared
        // with 0.
        for (std::size_t i = 0; i < hb.guide.size(); ++i) {
            EXPECT_GE(hb.guide[i], i ? hb.guide[i - 1] : 0);
            EXPECT_LE(hb.guide[i], static_cast<std::int32_t>(b.size()));
        }

        // A band covering every column is the full DP.
        BandedDp<T, G, M> bd;
        bd.isa_level = IsaLevel::ScalarFallback;
        bd.set_problem(a.data(), a.size(), b.data(), b.size(), &p, static_cast<std::int32_t>(b.size()), Guide{});
        const Result band = run(bd, ws);
        EXPECT_EQ(band.score, ptr.score);
        EXPECT_EQ(band.grad, ptr.grad) << trial;
        EXPECT_EQ(band.guide, ptr.guide) << trial;

        if constexpr (G == GapModel::Affine) {
            // Gradient and guide from the combined walk must equal those of the two separate calls
            // in run, for both ways of tracing back.
            for (std::int32_t tb : {Traceback::Pointers, Traceback::Scores}) {
                FullDp<T, G, M> s;
                s.traceback = tb;
                s.traceback_auto = 0;
                s.isa_level = IsaLevel::ScalarFallback;
                s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
                s.compute_viterbi(ws);
                AlignParams g(p.alphabet);
                Guide guide;
                s.add_hard_grad_with_guide(ws, g, &guide);
                EXPECT_EQ(vec(g), ptr.grad);
                EXPECT_EQ(guide, ptr.guide);
            }
            AlignParams g(p.alphabet);
            Guide guide;
            bd.add_hard_grad_with_guide(ws, g, &guide);
            EXPECT_EQ(vec(g), ptr.grad);
            EXPECT_EQ(guide, ptr.guide);
        }
    }
}

}  // namespace
}  // namespace ulmora
