// Lane views: a per-pair solver pointed at lane l of an interpair group's
// tables (lanes = W, lane = l, lane_stride = max_len_b + 1, no pointer planes,
// no path bytes, not striped) reads that lane in place through score_cell,
// so the per-pair tracebacks give the hard gradient, guide and stored path
// of the same pair aligned alone, whichever lane it sits in.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dp/viterbi.h"
#include "interpair_test_support.h"
#include "test_support.h"

namespace ulmora {
namespace {

using namespace interpair_test;
using kernel_test::Kind;

// What the tracebacks of one solver give.
struct Traced {
    double score = 0.0;
    std::int32_t end_i = 0, end_j = 0, end_state = 0;
    std::vector<double> grad;  // K*K matrix, then the four gap fields
    std::vector<std::int32_t> guide;
    std::vector<std::uint8_t> steps;
};

template <class S, class T>
Traced trace(const S& s, const DpWorkspace<T>& ws, const Alphabet* alphabet) {
    Traced t;
    t.score = s.viterbi_score;
    t.end_i = s.end_i;
    t.end_j = s.end_j;
    t.end_state = s.end_state;
    AlignParams grad(alphabet);
    s.add_hard_grad(ws, grad);
    t.grad = grad.matrix;
    t.grad.insert(t.grad.end(), {grad.gap_open_a, grad.gap_extend_a, grad.gap_open_b, grad.gap_extend_b});
    t.guide = s.guide_from_path(ws);
    s.alignment_steps(ws, t.steps);
    return t;
}

// Points a loaded solver at lane l of the call's tables and sets the result
// fields as the interpair passes do: the lane's end cell (global) or the
// kernel's end cell (local), the score of that cell and its state.
template <class T, GapModel G, AlignMode M>
void view_lane(FullDp<T, G, M>& s, const Call<T>& c, int l) {
    s.lanes = c.W;
    s.lane = l;
    s.lane_stride = static_cast<std::uint64_t>(c.nb) + 1;
    s.striped = 0;
    s.has_pointers = 0;
    s.has_path = 0;
    if constexpr (M == AlignMode::Global) {
        if constexpr (G == GapModel::Affine) {
            viterbi::record_global_end(s, c.ws.vm.data(), c.ws.vx.data(), c.ws.vy.data());
        } else {
            s.end_i = s.rows;
            s.end_j = s.cols;
            s.viterbi_score = static_cast<double>(s.score_cell(c.ws.h.data(), s.rows, s.cols));
        }
    } else {
        s.end_i = c.end_i[l];
        s.end_j = c.end_j[l];
        s.viterbi_score = static_cast<double>(c.scores[l]);
        if constexpr (G == GapModel::Affine)
            s.end_state = viterbi::state3(s.score_cell(c.ws.vm.data(), s.end_i, s.end_j),
                                          s.score_cell(c.ws.vx.data(), s.end_i, s.end_j),
                                          s.score_cell(c.ws.vy.data(), s.end_i, s.end_j));
    }
    s.viterbi_done = 1;
}

template <class C>
class InterpairLaneView : public ::testing::Test {};
TYPED_TEST_SUITE(InterpairLaneView, AllCombos);

TYPED_TEST(InterpairLaneView, EveryLanePositionTracesLikeThePairAlone) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    constexpr AlignMode M = TypeParam::M;
    constexpr bool local = M == AlignMode::Local;
    for (int level : fill_levels<T>()) {
        const int W = lanes_of<T>(kernel_tables[level]);
        std::mt19937 rng(800 + level);
        for (int trial = 0; trial < 4; ++trial) {
            const int K = trial % 2 ? 20 : 4;
            Group base(kernel_test::random_params(alphabet_of(K), kernel_test::kKinds[trial], rng));
            std::uniform_int_distribution<int> len(1, 24);
            for (int l = 0; l < W; ++l) {
                base.a.push_back(kernel_test::random_codes(len(rng), K, rng));
                base.b.push_back(kernel_test::random_codes(len(rng), K, rng));
            }
            // The pair alone, through the per-pair score-table route.
            std::vector<Traced> alone;
            for (int l = 0; l < W; ++l) {
                Scalar<T, G, M> ref(base.a[l], base.b[l], base.params);
                alone.push_back(trace(ref.s, ref.ws, base.params.alphabet));
            }
            // Rotations of the group put every pair into every lane.
            for (int shift = 0; shift < W; ++shift) {
                Group g(base.params);
                for (int l = 0; l < W; ++l) {
                    g.a.push_back(base.a[(l + shift) % W]);
                    g.b.push_back(base.b[(l + shift) % W]);
                }
                Call<T> c;
                run_fill<T>(level, g, G == GapModel::Linear, local, c);
                for (int l = 0; l < W; ++l) {
                    const int pair = (l + shift) % W;
                    FullDp<T, G, M> s(level);
                    s.set_problem(g.a[l].data(), g.a[l].size(), g.b[l].data(), g.b[l].size(), &g.params, 0);
                    view_lane(s, c, l);
                    const Traced got = trace(s, c.ws, g.params.alphabet);
                    const Traced& want = alone[pair];
                    const std::string what =
                        level_name(level) + " trial " + std::to_string(trial) + " pair " + std::to_string(pair) +
                        " in lane " + std::to_string(l);
                    EXPECT_TRUE(same_bits(got.score, want.score)) << what << " " << got.score << " vs " << want.score;
                    EXPECT_EQ(got.end_i, want.end_i) << what;
                    EXPECT_EQ(got.end_j, want.end_j) << what;
                    if (G == GapModel::Affine) {
                        EXPECT_EQ(got.end_state, want.end_state) << what;
                    }
                    EXPECT_EQ(got.grad, want.grad) << what;
                    EXPECT_EQ(got.guide, want.guide) << what;
                    EXPECT_EQ(got.steps, want.steps) << what;
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// The next per-pair fill on a solver last used as a lane view is an
// ordinary per-pair solve again.
TYPED_TEST(InterpairLaneView, APerPairFillClearsTheView) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    constexpr AlignMode M = TypeParam::M;
    const int level = fill_levels<T>().back();
    const int W = lanes_of<T>(kernel_tables[level]);
    std::mt19937 rng(9);
    Group g(kernel_test::random_params(alphabet_of(4), Kind::Dyadic, rng));
    for (int l = 0; l < W; ++l) {
        g.a.push_back(kernel_test::random_codes(9 + l % 3, 4, rng));
        g.b.push_back(kernel_test::random_codes(M == AlignMode::Local ? 11 : 7 + l % 5, 4, rng));
    }
    Call<T> c;
    run_fill<T>(level, g, G == GapModel::Linear, M == AlignMode::Local, c);
    FullDp<T, G, M> s(IsaLevel::ScalarFallback);
    s.traceback = Traceback::Scores;
    s.traceback_auto = 0;
    s.set_problem(g.a[1].data(), g.a[1].size(), g.b[1].data(), g.b[1].size(), &g.params, 0);
    view_lane(s, c, 1);
    DpWorkspace<T> ws;
    s.compute_viterbi(ws);
    EXPECT_EQ(s.lanes, 0);
    Scalar<T, G, M> ref(g.a[1], g.b[1], g.params);
    const Traced got = trace(s, ws, g.params.alphabet);
    const Traced want = trace(ref.s, ref.ws, g.params.alphabet);
    EXPECT_EQ(got.grad, want.grad);
    EXPECT_EQ(got.guide, want.guide);
    EXPECT_EQ(got.steps, want.steps);
}

}  // namespace
}  // namespace ulmora
