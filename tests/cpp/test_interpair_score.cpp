// Differential harness of the interpair score-only kernels: every level this
// CPU runs, both precisions, linear and affine, global and local, through
// kernel_tables on random lane groups. Each lane's score must equal, bit for
// bit, the one-lane twin of the same body run on that lane's own data (so no
// lane depends on its neighbours, its position or the level), and the
// per-pair score-only route up to the sign of a zero.
#include "kernels/vec_prelude.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>


#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "interpair_test_support.h"
#include "test_support.h"

// The one-lane twin: the score bodies over VecScalar, as baseline code.
namespace ulmora::interpair_score_twin {
#include "kernels/vec.h"
#include "kernels/lane_profile.h"
#include "kernels/interpair_workspace.h"
#include "kernels/interpair_score.h"
}  // namespace ulmora::interpair_score_twin

namespace ulmora {
namespace {

using namespace interpair_test;
namespace twin = interpair_score_twin;

template <class T>
Fill<T> score_slot(const KernelTable& t) {
    if constexpr (std::is_same_v<T, double>) return t.interpair_score_f64;
    else return t.interpair_score_f32;
}

template <class T>
std::vector<int> score_levels() {
    return levels_with([](const KernelTable& t) { return score_slot<T>(t); });
}

// One call's record over W lanes (lane l: a[l], b[l]); rows and scores
// poisoned first. lens_b is passed when the B lengths differ.
template <class T>
struct ScoreCall {
    std::vector<const std::uint8_t*> pa, pb;
    std::vector<std::int32_t> la, lb;
    std::vector<T> subst;
    DpWorkspace<T> ws;
    std::vector<T> scores;
    InterpairArgs<T> r;

    void build(const Group& g, int W, bool linear, bool local, int ma, int nb, bool ragged) {
        pa.resize(W);
        pb.resize(W);
        la.resize(W);
        lb.resize(W);
        for (int l = 0; l < W; ++l) {
            pa[l] = g.a[l].data();
            pb[l] = g.b[l].data();
            la[l] = static_cast<std::int32_t>(g.a[l].size());
            lb[l] = static_cast<std::int32_t>(g.b[l].size());
        }
        subst.resize(g.params.matrix.size());
        for (std::size_t k = 0; k < subst.size(); ++k) subst[k] = static_cast<T>(g.params.matrix[k]);
        const std::size_t rows = static_cast<std::size_t>(W) * (static_cast<std::size_t>(nb) + 1);
        ws.vm.assign(rows, poison<T>());
        ws.vx.assign(rows, poison<T>());
        ws.vy.assign(rows, poison<T>());
        scores.assign(W, poison<T>());
        std::memset(&r, 0, sizeof r);
        r.seqs_a = pa.data();
        r.lens_a = la.data();
        r.seqs_b = pb.data();
        r.max_len_b = nb;
        r.max_len_a = ma;
        r.subst = subst.data();
        r.alphabet_size = g.params.alphabet->size();
        r.gap_open_a = static_cast<T>(g.params.gap_open_a);
        r.gap_extend_a = static_cast<T>(g.params.gap_extend_a);
        r.gap_open_b = static_cast<T>(g.params.gap_open_b);
        r.gap_extend_b = static_cast<T>(g.params.gap_extend_b);
        r.mode = local ? 1 : 0;
        r.linear = linear ? 1 : 0;
        r.vm = ws.vm.data();
        r.vx = ws.vx.data();
        r.vy = ws.vy.data();
        r.scores = scores.data();
        r.lens_b = ragged ? lb.data() : nullptr;
    }
};

// The W lane scores of one kernel call at a level.
template <class T>
std::vector<T> run_level(int level, const Group& g, bool linear, bool local) {
    ScoreCall<T> c;
    const int W = lanes_of<T>(kernel_tables[level]);
    c.build(g, W, linear, local, g.max_a(), g.max_b(), g.uneven_b());
    score_slot<T>(kernel_tables[level])(&c.r);
    return c.scores;
}

// Lane l of the group run alone in the one-lane twin, with the group's
// extent: the same operations on the same values as lane l of the group.
template <class T>
T run_twin(const Group& g, int l, bool linear, bool local) {
    Group one(g.params);
    one.a = {g.a[l]};
    one.b = {g.b[l]};
    ScoreCall<T> c;
    const bool ragged = g.uneven_b();
    c.build(one, 1, linear, local, g.max_a(), g.max_b(), ragged);
    twin::interpair_score<twin::VecScalar<T>>(&c.r);
    return c.scores[0];
}

// The per-pair score-only route of the scalar code.
template <class T, GapModel G, AlignMode M>
T per_pair(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, const AlignParams& p) {
    DpWorkspace<T> ws;
    FullDp<T, G, M> s{IsaLevel::ScalarFallback};
    s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
    return static_cast<T>(s.score_only(ws));
}

template <class T>
bool same_up_to_zero_sign(T x, T y) {
    return same_bits(x, y) || (x == T(0) && y == T(0));
}

// Gap sets of every sign class, and the usual random kinds.
enum class Gaps { Dyadic, Real, Zero, SignedZeros, NegativeOpen, NegativeExtend, NegativeBoth };

AlignParams make_params(const Alphabet* al, Gaps kind, std::mt19937& rng) {
    using kernel_test::Kind;
    AlignParams p = kernel_test::random_params(al, kind == Gaps::Real ? Kind::Real : Kind::Dyadic, rng);
    std::uniform_int_distribution<int> g(1, 12);
    switch (kind) {
        case Gaps::Zero: p.gap_open_a = p.gap_extend_a = p.gap_open_b = p.gap_extend_b = 0.0; break;
        case Gaps::SignedZeros:
            p.gap_open_a = -0.0;
            p.gap_extend_a = 0.0;
            p.gap_open_b = 0.0;
            p.gap_extend_b = -0.0;
            break;
        case Gaps::NegativeOpen:
            p.gap_open_a = -g(rng) / 4.0;
            p.gap_open_b = g(rng) / 8.0;
            break;
        case Gaps::NegativeExtend:
            p.gap_extend_b = -g(rng) / 16.0;
            break;
        case Gaps::NegativeBoth:
            p.gap_open_b = -g(rng) / 4.0;
            p.gap_extend_a = -g(rng) / 16.0;
            break;
        default: break;
    }
    return p;
}

enum class Shape { Equal, UnevenA, RaggedB, RaggedZero, Spare, EmptyALane };

Group make_group(int K, Gaps gaps, Shape shape, int n, int W, std::mt19937& rng) {
    Group g(make_params(alphabet_of(K), gaps, rng));
    std::uniform_int_distribution<int> len1(std::min(1, n), n), len0(0, n), spare(1, W);
    const int used = shape == Shape::Spare ? spare(rng) : W;
    for (int l = 0; l < W; ++l) {
        if (l >= used) {
            g.a.push_back(g.a.back());
            g.b.push_back(g.b.back());
            continue;
        }
        int la = n, lb = n;
        switch (shape) {
            case Shape::UnevenA: la = len1(rng); break;
            case Shape::RaggedB: la = len1(rng); lb = len1(rng); break;
            case Shape::RaggedZero: la = len0(rng); lb = len0(rng); break;
            case Shape::Spare: la = len1(rng); lb = len1(rng); break;
            case Shape::EmptyALane: la = l == W - 1 ? 0 : len1(rng); break;
            default: break;
        }
        if (l == 0 && shape != Shape::Spare) la = lb = n;
        g.a.push_back(kernel_test::random_codes(la, K, rng));
        g.b.push_back(kernel_test::random_codes(lb, K, rng));
    }
    return g;
}

template <class C>
class InterpairScore : public ::testing::Test {};
TYPED_TEST_SUITE(InterpairScore, AllCombos);

TYPED_TEST(InterpairScore, EveryLaneEqualsItsTwinAndThePerPairRoute) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    constexpr AlignMode M = TypeParam::M;
    constexpr bool linear = G == GapModel::Linear, local = M == AlignMode::Local;
    const std::vector<int> levels = score_levels<T>();
    std::size_t simd_levels = 0;
    for (int level : runnable_isa_levels()) simd_levels += level >= 0 ? 1 : 0;
    ASSERT_EQ(levels.size(), simd_levels);  // every level the CPU runs has the slots
    const Gaps kGaps[] = {Gaps::Dyadic, Gaps::Real, Gaps::Zero, Gaps::SignedZeros,
                          Gaps::NegativeOpen, Gaps::NegativeExtend, Gaps::NegativeBoth};
    const Shape kShapes[] = {Shape::Equal, Shape::UnevenA, Shape::RaggedB, Shape::RaggedZero, Shape::Spare,
                             Shape::EmptyALane};
    std::size_t compared = 0;
    std::size_t lanes_run = 0;  // over the levels this CPU runs
    for (int level : levels) {
        const int W = lanes_of<T>(kernel_tables[level]);
        lanes_run += static_cast<std::size_t>(W);
        for (int K : {1, 2, 4, 8, 9, 20})
            for (Gaps gaps : kGaps)
                for (Shape shape : kShapes)
                    for (int n : {0, 1, 2, 7, 16, 60}) {
                        std::mt19937 rng(static_cast<unsigned>(K * 1000 + static_cast<int>(gaps) * 100 +
                                                               static_cast<int>(shape) * 10 + n + level));
                        const Group g = make_group(K, gaps, shape, n, W, rng);
                        const std::vector<T> got = run_level<T>(level, g, linear, local);
                        for (int l = 0; l < W; ++l) {
                            const T tw = run_twin<T>(g, l, linear, local);
                            const T pp = per_pair<T, G, M>(g.a[l], g.b[l], g.params);
                            ++compared;
                            ASSERT_TRUE(same_bits(got[l], tw))
                                << level_name(level) << " K " << K << " gaps " << static_cast<int>(gaps)
                                << " shape " << static_cast<int>(shape) << " n " << n << " lane " << l << ": "
                                << got[l] << " vs twin " << tw;
                            ASSERT_TRUE(same_up_to_zero_sign(got[l], pp))
                                << level_name(level) << " K " << K << " gaps " << static_cast<int>(gaps)
                                << " shape " << static_cast<int>(shape) << " n " << n << " lane " << l << ": "
                                << got[l] << " vs per pair " << pp;
                            if (local) {
                                ASSERT_TRUE(!std::signbit(got[l]) && !std::isnan(got[l]));
                            }
                        }
                    }
    }
    // Every lane of every case at every level the CPU runs was compared.
    EXPECT_GT(lanes_run, 0u);
    EXPECT_EQ(compared, lanes_run * std::size(kGaps) * std::size(kShapes) * 6u * 6u);
}

// Longer lanes (rows run in pairs; some lanes end on odd rows) against the
// per-pair route, and the group scores identical at every level.
TYPED_TEST(InterpairScore, LongRaggedGroupsAgreeAcrossLevels) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    constexpr AlignMode M = TypeParam::M;
    constexpr bool linear = G == GapModel::Linear, local = M == AlignMode::Local;
    for (int shared = 0; shared < 3; ++shared)
    for (int K : {4, 9, 20}) {
        std::mt19937 rng(77 + K);
        // 16 pairs, scored in groups of each level's width; with `shared`
        // one A sequence in every lane (longer than the alphabet, so that a
        // gathered call reuses its single-letter rows), then one of them cut.
        Group all = make_group(K, Gaps::Real, Shape::RaggedB, 61, 16, rng);
        if (shared > 0)
            for (int l = 0; l < 16; ++l) all.a[l] = all.a[0];
        if (shared > 1) all.a[5].resize(30);
        std::vector<T> want(16);
        for (int l = 0; l < 16; ++l) want[l] = per_pair<T, G, M>(all.a[l], all.b[l], all.params);
        for (int level : score_levels<T>()) {
            const int W = lanes_of<T>(kernel_tables[level]);
            for (int first = 0; first < 16; first += W) {
                Group g(all.params);
                for (int l = 0; l < W; ++l) {
                    g.a.push_back(all.a[std::min(first + l, 15)]);
                    g.b.push_back(all.b[std::min(first + l, 15)]);
                }
                const std::vector<T> got = run_level<T>(level, g, linear, local);
                for (int l = 0; l < W && first + l < 16; ++l)
                    EXPECT_TRUE(same_up_to_zero_sign(got[l], want[first + l]))
                        << level_name(level) << " K " << K << " shared " << shared << " pair " << first + l
                        << ": " << got[l] << " vs "
                        << want[first + l];
            }
        }
    }
}

struct Worked {
    const char* what;
    bool linear, local;
    double s, oa, ea, ob, eb;
    int la, lb;
    double want;
};

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const Worked kWorked[] = {
    {"vertical run does not re-open from itself", false, false, 0, 0, 0, -5, 1, 3, 1, 8},
    {"local best inside a gap state", false, true, -5, -5, 1, 10, 10, 1, 3, 4},
    {"local best inside a negative-extension run", false, true, -5, 1, -2, 0, 0, 1, 4, 7},
    {"empty A, negative extension", false, false, 1, 1, -2, 0, 0, 0, 3, 5},
    {"empty A, negative open", false, false, 1, -5, 1, 0, 1, 0, 3, 2},
    {"empty A and B", false, false, 1, -5, 1, 0, 1, 0, 0, 0},
    {"empty B, negative open", false, false, 1, 0, 1, -5, 1, 3, 0, 2},
    {"NaN open in A, A shorter than B", false, false, 1, kNan, 1, 1, 1, 1, 2, -kInf},
    {"NaN open in A, empty A", false, false, 1, kNan, 1, 1, 1, 0, 1, -kInf},
    {"NaN open in B, local", false, true, 1, -3, 1, kNan, 1, 1, 2, 1},
    {"open in B 100, local", false, true, 1, -3, 1, 100, 1, 1, 2, 3},
    {"linear, empty A", true, false, 1, kNan, 2, kNan, 3, 0, 3, -6},
    {"linear, empty B", true, false, 1, kNan, 2, kNan, 3, 3, 0, -9},
    {"local, every score negative", false, true, -1, 1, 1, 1, 1, 5, 5, 0},
    {"local linear, every score negative", true, true, -1, 1, 1, 1, 1, 5, 5, 0},
};

template <class T>
class InterpairScoreTyped : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(InterpairScoreTyped, Precisions);

// Worked values of one-letter problems, at every level and in the twin; every
// lane holds the same pair, and a lane of the twin's own extent.
TYPED_TEST(InterpairScoreTyped, WorkedValues) {
    using T = TypeParam;
    for (const Worked& w : kWorked) {
        Group g(AlignParams(alphabet_of(1)));
        g.params.matrix[0] = w.s;
        g.params.gap_open_a = w.oa;
        g.params.gap_extend_a = w.ea;
        g.params.gap_open_b = w.ob;
        g.params.gap_extend_b = w.eb;
        for (int level : score_levels<T>()) {
            const int W = lanes_of<T>(kernel_tables[level]);
            g.a.assign(W, std::vector<std::uint8_t>(w.la, 0));
            g.b.assign(W, std::vector<std::uint8_t>(w.lb, 0));
            const std::vector<T> got = run_level<T>(level, g, w.linear, w.local);
            for (int l = 0; l < W; ++l) {
                EXPECT_TRUE(same_up_to_zero_sign(got[l], static_cast<T>(w.want)))
                    << w.what << " " << level_name(level) << " lane " << l << ": " << got[l];
                if (w.want == 0 && w.local) {
                    EXPECT_FALSE(std::signbit(got[l])) << w.what;
                }
            }
            EXPECT_TRUE(same_bits(run_twin<T>(g, 0, w.linear, w.local), got[0])) << w.what;
        }
    }
}

// A lane with an empty A among longer ones keeps its row-0 score; a group of
// maximum lengths 0 scores every lane; spare lanes equal the last member.
TYPED_TEST(InterpairScoreTyped, ShortAndSpareLanes) {
    using T = TypeParam;
    std::mt19937 rng(3);
    for (int level : score_levels<T>()) {
        const int W = lanes_of<T>(kernel_tables[level]);
        for (bool linear : {false, true})
            for (bool local : {false, true}) {
                Group g(kernel_test::random_params(alphabet_of(4), kernel_test::Kind::Dyadic, rng));
                for (int l = 0; l < W; ++l) {
                    g.a.push_back(kernel_test::random_codes(l == 0 ? 0 : 9, 4, rng));
                    g.b.push_back(kernel_test::random_codes(l == 0 ? 5 : 9, 4, rng));
                }
                std::vector<T> got = run_level<T>(level, g, linear, local);
                const T want0 = local ? T(0)
                                      : (linear ? -(T(5) * static_cast<T>(g.params.gap_extend_a))
                                                : -(T(5) * static_cast<T>(g.params.gap_extend_a) +
                                                    static_cast<T>(g.params.gap_open_a)));
                EXPECT_TRUE(same_bits(got[0], want0)) << level_name(level) << ": " << got[0];

                Group empty(g.params);
                empty.a.assign(W, {});
                empty.b.assign(W, {});
                got = run_level<T>(level, empty, linear, local);
                for (int l = 0; l < W; ++l) EXPECT_TRUE(same_bits(got[l], T(0))) << level_name(level);

                // Lane 0 a pair of its own, lane 1 the last member, the rest its copies.
                Group spare(g.params);
                spare.a.push_back(g.a[1]);
                spare.b.push_back(g.b[1]);
                for (int l = 1; l < W; ++l) {
                    spare.a.push_back(l == 1 ? kernel_test::random_codes(11, 4, rng) : spare.a[1]);
                    spare.b.push_back(l == 1 ? kernel_test::random_codes(6, 4, rng) : spare.b[1]);
                }
                got = run_level<T>(level, spare, linear, local);
                for (int l = 2; l < W; ++l) EXPECT_TRUE(same_bits(got[l], got[1])) << level_name(level);
            }
    }
}

// The body by gap model and sign class: a NaN open takes the negative-opening
// body, a NaN extension with non-negative opens the negative-extension body,
// -0.0 the non-negative body, and a linear group the linear body whatever its
// gap values.
TEST(InterpairScoreDispatch, BodyBySignClass) {
    using B = twin::InterpairScoreBody;
    struct D {
        int linear;
        double oa, ea, ob, eb;
        int body;
    };
    const D kCases[] = {
        {0, kNan, 1, 1, 1, B::NegativeOpen},   {0, 1, 1, kNan, 1, B::NegativeOpen},
        {0, 1, kNan, 1, 1, B::NegativeExtend}, {0, 1, 1, 1, kNan, B::NegativeExtend},
        {0, 1, -1, -1, 1, B::NegativeOpen},    {0, 1, -1, 1, 1, B::NegativeExtend},
        {0, 1, 1, -0.0, 1, B::NonNegative},    {0, -0.0, -0.0, -0.0, -0.0, B::NonNegative},
        {0, 0, 0, 0, 0, B::NonNegative},       {1, kNan, kNan, -1, -1, B::Linear},
        {0, kNan, -1, 1, 1, B::NegativeOpen},
    };
    for (const D& d : kCases) {
        for (int t = 0; t < 2; ++t) {
            auto check = [&](auto zero) {
                using T = decltype(zero);
                InterpairArgs<T> a;
                std::memset(&a, 0, sizeof a);
                a.linear = d.linear;
                a.gap_open_a = static_cast<T>(d.oa);
                a.gap_extend_a = static_cast<T>(d.ea);
                a.gap_open_b = static_cast<T>(d.ob);
                a.gap_extend_b = static_cast<T>(d.eb);
                EXPECT_EQ(twin::interpair_score_body_for(a), d.body)
                    << d.linear << " " << d.oa << " " << d.ea << " " << d.ob << " " << d.eb;
            };
            if (t == 0) check(0.0);
            else check(0.0f);
        }
    }
}

// The dispatch reaches the bodies it names: the folded rows are wrong for a
// negative B opening (a vertical run would re-open from itself, 12 instead
// of 8), so the worked value shows that the three-state body ran; and with
// a negative extension the local best inside a gap needs the cell-value
// best of the negative-extension body (the non-negative body would give 0).
TEST(InterpairScoreDispatch, BodiesThatOnlyTheirClassGetsRight) {
    Group g(AlignParams(alphabet_of(1)));
    g.params.matrix[0] = 0;
    g.params.gap_open_a = 0;
    g.params.gap_extend_a = 0;
    g.params.gap_open_b = -5;
    g.params.gap_extend_b = 1;
    g.a = {std::vector<std::uint8_t>(3, 0)};
    g.b = {std::vector<std::uint8_t>(1, 0)};
    ScoreCall<double> c;
    c.build(g, 1, false, false, 3, 1, false);
    twin::interpair_score_nonneg<twin::VecScalar<double>, false>(&c.r);
    EXPECT_EQ(c.scores[0], 12.0);  // the fold, run outside its class
    twin::interpair_score<twin::VecScalar<double>>(&c.r);
    EXPECT_EQ(c.scores[0], 8.0);

    g.params.matrix[0] = -5;
    g.params.gap_open_a = 1;
    g.params.gap_extend_a = -2;
    g.params.gap_open_b = 0;
    g.params.gap_extend_b = 0;
    g.a = {std::vector<std::uint8_t>(1, 0)};
    g.b = {std::vector<std::uint8_t>(4, 0)};
    c.build(g, 1, false, true, 1, 4, false);
    twin::interpair_score_nonneg<twin::VecScalar<double>, false>(&c.r);
    EXPECT_EQ(c.scores[0], 0.0);
    twin::interpair_score<twin::VecScalar<double>>(&c.r);
    EXPECT_EQ(c.scores[0], 7.0);
}

// A workspace that cannot grow raises std::bad_alloc out of the score call
// before any row or score is written.
TEST(InterpairScoreWorkspace, AGrowthFailureRaisesOutOfTheKernelCall) {
#ifdef ULMORA_SKIP_ADDRESS_LIMIT
    GTEST_SKIP() << "the address sanitizer needs more address space than the cap leaves";
#else
    for (int level : score_levels<double>()) {
        const int code = exit_code_under_address_cap([level] {
            const int W = lanes_of<double>(kernel_tables[level]);
            std::vector<std::uint8_t> b(16, 0);
            std::vector<const std::uint8_t*> seqs(W, b.data());
            std::vector<std::int32_t> lens(W, 0);
            std::vector<double> row(64, 7.0), subst(100, 1.0), scores(W, 7.0);
            InterpairArgs<double> r;
            std::memset(&r, 0, sizeof r);
            r.seqs_a = seqs.data();
            r.lens_a = lens.data();
            r.seqs_b = seqs.data();
            r.max_len_b = 1 << 26;  // planes and profile of gigabytes, far past the cap
            r.subst = subst.data();
            r.alphabet_size = 10;
            r.vm = r.vx = r.vy = row.data();
            r.scores = scores.data();
            try {
                score_slot<double>(kernel_tables[level])(&r);
            } catch (const std::bad_alloc&) {
                return row[0] == 7.0 && scores[0] == 7.0 ? 0 : 5;
            } catch (...) {
                return 3;
            }
            return 2;
        });
        EXPECT_EQ(code, 0) << level_name(level) << " (2: no exception, 3: another one, 5: wrote)";
    }
#endif
}

}  // namespace
}  // namespace ulmora
