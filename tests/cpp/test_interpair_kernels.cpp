// Differential harness of the interpair Viterbi fills (plain and
// ragged-local): every level this CPU runs, both precisions, linear and
// affine, global and local, called through kernel_tables on random lane
// groups; each lane's rectangle of every table, its local score and end cell
// must equal the per-pair scalar fill of that lane's pair bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <vector>

#include "interpair_test_support.h"
#include "test_support.h"

namespace ulmora {
namespace {

using namespace interpair_test;
using kernel_test::Kind;

// Parameter sets: the harness kinds, and three aimed at ties and zeros.
enum class Params { Dyadic, NegativeGaps, ZeroGaps, Real, SignedZeros, NoPositive, Ties };

AlignParams make_params(const Alphabet* al, Params kind, std::mt19937& rng) {
    switch (kind) {
        case Params::Dyadic: return kernel_test::random_params(al, Kind::Dyadic, rng);
        case Params::NegativeGaps: return kernel_test::random_params(al, Kind::NegativeGaps, rng);
        case Params::ZeroGaps: return kernel_test::random_params(al, Kind::ZeroGaps, rng);
        case Params::Real: return kernel_test::random_params(al, Kind::Real, rng);
        default: break;
    }
    AlignParams p(al);
    const int K = al->size();
    std::uniform_int_distribution<int> q(0, 3);
    for (int x = 0; x < K * K; ++x) {
        if (kind == Params::SignedZeros) {
            const int v = q(rng);
            p.matrix[x] = v == 0 ? -0.0 : (v == 1 ? 0.0 : (v == 2 ? -1.0 : 1.0));
        } else if (kind == Params::NoPositive) {
            p.matrix[x] = -0.25 * (1 + q(rng));
        } else {
            p.matrix[x] = q(rng) < 2 ? 1.0 : -1.0;
        }
    }
    if (kind == Params::SignedZeros) {
        // Mixed signs of zero: a +0.0 extend makes the linear ramps -0.0.
        p.gap_open_a = -0.0;
        p.gap_extend_a = 0.0;
        p.gap_open_b = 0.0;
        p.gap_extend_b = -0.0;
    } else {
        p.gap_open_a = p.gap_open_b = kind == Params::Ties ? 1.0 : 0.5;
        p.gap_extend_a = p.gap_extend_b = kind == Params::Ties ? 1.0 : 0.25;
    }
    return p;
}

// How the lane lengths of a group are drawn (n: the largest length).
enum class Shape {
    Equal,      // every lane n x n
    UnevenA,    // A lengths 1..n, every B length n
    RaggedB,    // both lengths 1..n
    RaggedZero, // both lengths 0..n (a lane may be empty)
    Spare,      // a few pairs, the spare lanes repeat the last one
    FullLensB,  // lens_b given, every entry n
};

struct Case {
    const char* what;
    int K;
    Params params;
    Shape shape;
    int n;
};

const Case kCases[] = {
    {"equal dna dyadic", 4, Params::Dyadic, Shape::Equal, 17},
    {"equal protein real", 20, Params::Real, Shape::Equal, 23},
    {"uneven A", 4, Params::Dyadic, Shape::UnevenA, 19},
    {"ragged B dyadic", 4, Params::Dyadic, Shape::RaggedB, 21},
    {"ragged B real protein", 20, Params::Real, Shape::RaggedB, 18},
    {"ragged with empty lanes", 5, Params::Dyadic, Shape::RaggedZero, 9},
    {"spare lanes", 4, Params::Real, Shape::Spare, 15},
    {"lens_b full", 4, Params::Dyadic, Shape::FullLensB, 12},
    {"K=1", 1, Params::Dyadic, Shape::RaggedB, 9},
    {"K=2", 2, Params::Dyadic, Shape::RaggedB, 13},
    {"K=3", 3, Params::Real, Shape::RaggedB, 11},
    {"K=5", 5, Params::Dyadic, Shape::RaggedB, 10},
    {"K=8", 8, Params::Real, Shape::RaggedB, 14},
    {"K=9", 9, Params::Dyadic, Shape::RaggedB, 12},
    {"max length 0", 4, Params::Dyadic, Shape::Equal, 0},
    {"max length 1", 4, Params::Dyadic, Shape::Equal, 1},
    {"max length 1 ragged", 3, Params::Real, Shape::RaggedZero, 1},
    {"negative gaps", 4, Params::NegativeGaps, Shape::RaggedB, 16},
    {"zero gaps", 4, Params::ZeroGaps, Shape::UnevenA, 12},
    {"signed zeros", 4, Params::SignedZeros, Shape::RaggedB, 10},
    {"signed zeros equal", 3, Params::SignedZeros, Shape::Equal, 8},
    {"no positive cell", 4, Params::NoPositive, Shape::RaggedB, 15},
    {"ties", 2, Params::Ties, Shape::RaggedB, 12},
    {"ties equal", 2, Params::Ties, Shape::Equal, 9},
    // Alphabets of protein size and above: rows of scores from the lanes'
    // profiles of B, or, at the levels that gather, in calls that read fewer
    // cells than a profile would hold (few rows over many letters), each
    // cell's own gather.
    {"K=20", 20, Params::Real, Shape::RaggedB, 17},
    {"K=26 uneven A", 26, Params::Dyadic, Shape::UnevenA, 13},
    {"K=20 long rows", 20, Params::Real, Shape::RaggedB, 70},
    {"K=26 few rows", 26, Params::Real, Shape::UnevenA, 4},
};

Group make_group(const Case& c, int W, bool local, std::mt19937& rng) {
    const Alphabet* al = alphabet_of(c.K);
    Group g(make_params(al, c.params, rng));
    std::uniform_int_distribution<int> len1(std::min(1, c.n), c.n), len0(0, c.n);
    // A local group without lens_b needs every B length equal.
    const bool even_b = local && (c.shape == Shape::Equal || c.shape == Shape::UnevenA || c.shape == Shape::Spare);
    std::uniform_int_distribution<int> spare(1, W);
    const int used = c.shape == Shape::Spare ? spare(rng) : W;
    for (int l = 0; l < W; ++l) {
        if (l >= used) {
            g.a.push_back(g.a.back());
            g.b.push_back(g.b.back());
            continue;
        }
        int m = c.n, n = c.n;
        switch (c.shape) {
            case Shape::UnevenA: m = len1(rng); break;
            case Shape::RaggedB:
                m = len1(rng);
                n = len1(rng);
                break;
            case Shape::RaggedZero:
                m = len0(rng);
                n = len0(rng);
                break;
            case Shape::Spare:
                m = len1(rng);
                n = even_b ? c.n : len1(rng);
                break;
            default: break;
        }
        // Lane 0 has the group's largest lengths, so max_len is n.
        if (l == 0) m = n = c.n;
        g.a.push_back(kernel_test::random_codes(m, c.K, rng));
        g.b.push_back(kernel_test::random_codes(n, c.K, rng));
    }
    if (c.params == Params::Ties) {
        // Runs of one letter give equal cells along rows and columns.
        for (auto* s : {&g.a, &g.b})
            for (auto& x : *s)
                for (std::size_t k = 0; k < x.size(); ++k) x[k] = (k / 3) % 2 ? 1 : 0;
    }
    return g;
}

template <class C>
class InterpairFill : public ::testing::Test {};
TYPED_TEST_SUITE(InterpairFill, AllCombos);

TYPED_TEST(InterpairFill, EveryLaneEqualsThePerPairFill) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    constexpr AlignMode M = TypeParam::M;
    constexpr bool local = M == AlignMode::Local;
    const std::vector<int> levels = fill_levels<T>();
    ASSERT_FALSE(levels.empty());
    std::size_t compared = 0;
    for (int level : levels) {
        const int W = lanes_of<T>(kernel_tables[level]);
        for (const Case& cs : kCases) {
            std::mt19937 rng(1000 + 7 * level + cs.n);
            for (int trial = 0; trial < 3; ++trial) {
                const Group g = make_group(cs, W, local, rng);
                Call<T> c;
                run_fill<T>(level, g, G == GapModel::Linear, local, c, nullptr, cs.shape == Shape::FullLensB);
                const std::string what = level_name(level) + " " + cs.what + " trial " + std::to_string(trial);
                for (int l = 0; l < W; ++l) compared += expect_lane_equals_scalar<T, G, M>(c, g, l, what);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    EXPECT_GT(compared, 1000u);
}

// Every cell of every table is written: no poison survives a plain or
// ragged-local fill, in any lane, inside or outside its rectangle.
TYPED_TEST(InterpairFill, WritesEveryCellOfEveryLane) {
    using T = typename TypeParam::T;
    constexpr bool local = TypeParam::M == AlignMode::Local;
    for (int level : fill_levels<T>()) {
        const int W = lanes_of<T>(kernel_tables[level]);
        std::mt19937 rng(5 + level);
        for (const Case& cs : {kCases[3], kCases[5], kCases[13]}) {
            const Group g = make_group(cs, W, local, rng);
            Call<T> c;
            run_fill<T>(level, g, TypeParam::G == GapModel::Linear, local, c);
            for (int k = 0; k < c.table_count(); ++k)
                for (int i = 0; i <= c.ma; ++i)
                    for (int j = 0; j <= c.nb; ++j)
                        for (int l = 0; l < W; ++l)
                            ASSERT_FALSE(same_bits(c.table(k)[c.index(i, j, l)], poison<T>()))
                                << level_name(level) << " " << cs.what << " table " << k << " (" << i << ", "
                                << j << ") lane " << l;
        }
    }
}

// One element type gives the same bits at every level for the same pairs
// (the lanes of the narrower level are a prefix of the wider group's).
TYPED_TEST(InterpairFill, LevelsAgreeOnTheSameGroup) {
    using T = typename TypeParam::T;
    constexpr bool local = TypeParam::M == AlignMode::Local;
    const std::vector<int> levels = fill_levels<T>();
    std::mt19937 rng(77);
    const int Wmax = lanes_of<T>(kernel_tables[levels.back()]);
    const Group wide = make_group(kCases[4], Wmax, local, rng);
    std::vector<Call<T>> calls(levels.size());
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const int W = lanes_of<T>(kernel_tables[levels[k]]);
        Group g(wide.params);
        g.a.assign(wide.a.begin(), wide.a.begin() + W);
        g.b.assign(wide.b.begin(), wide.b.begin() + W);
        // Keep max lengths those of the wide group: lane 0 has them.
        run_fill<T>(levels[k], g, TypeParam::G == GapModel::Linear, local, calls[k], nullptr, true);
    }
    for (std::size_t k = 1; k < levels.size(); ++k) {
        const Call<T>& a = calls[0];
        const Call<T>& b = calls[k];
        ASSERT_EQ(a.ma, b.ma);
        ASSERT_EQ(a.nb, b.nb);
        for (int t = 0; t < a.table_count(); ++t)
            for (int i = 0; i <= a.ma; ++i)
                for (int j = 0; j <= a.nb; ++j)
                    for (int l = 0; l < a.W; ++l)
                        ASSERT_TRUE(same_bits(a.table(t)[a.index(i, j, l)], b.table(t)[b.index(i, j, l)]))
                            << level_name(levels[k]) << " table " << t << " (" << i << ", " << j << ") lane " << l;
        if (local)
            for (int l = 0; l < a.W; ++l) {
                EXPECT_TRUE(same_bits(a.scores[l], b.scores[l]));
                EXPECT_EQ(a.end_i[l], b.end_i[l]);
                EXPECT_EQ(a.end_j[l], b.end_j[l]);
            }
    }
}

// K = 8 letters select through three bit planes; the same matrix padded with
// a ninth letter that no sequence uses goes through the gathered profile.
// Both give the same tables, bit for bit.
TYPED_TEST(InterpairFill, PlanesEqualTheGatheredProfile) {
    using T = typename TypeParam::T;
    constexpr bool local = TypeParam::M == AlignMode::Local;
    for (int level : fill_levels<T>()) {
        const int W = lanes_of<T>(kernel_tables[level]);
        std::mt19937 rng(31 + level);
        const Case cs{"K=8", 8, Params::Real, Shape::RaggedB, 20};
        const Group g8 = make_group(cs, W, local, rng);
        Group g9(AlignParams(alphabet_of(9)));
        for (int x = 0; x < 9; ++x)
            for (int y = 0; y < 9; ++y)
                g9.params.matrix[x * 9 + y] = x < 8 && y < 8 ? g8.params.matrix[x * 8 + y] : 1e6;
        g9.params.gap_open_a = g8.params.gap_open_a;
        g9.params.gap_extend_a = g8.params.gap_extend_a;
        g9.params.gap_open_b = g8.params.gap_open_b;
        g9.params.gap_extend_b = g8.params.gap_extend_b;
        g9.a = g8.a;
        g9.b = g8.b;
        Call<T> c8, c9;
        run_fill<T>(level, g8, TypeParam::G == GapModel::Linear, local, c8);
        run_fill<T>(level, g9, TypeParam::G == GapModel::Linear, local, c9);
        EXPECT_TRUE(same_results(c8, c9)) << level_name(level);
    }
}

// The ragged-local fill on lens_b that are all max_len_b gives the plain
// fill's tables and outputs; a lane whose cells past its own B length score
// higher than its true best still reports the best inside its columns.
TYPED_TEST(InterpairFill, RaggedLocalKeepsEachLaneToItsColumns) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    if constexpr (TypeParam::M == AlignMode::Local) {
        for (int level : fill_levels<T>()) {
            const int W = lanes_of<T>(kernel_tables[level]);
            std::mt19937 rng(3 + level);
            const Group g = make_group(kCases[0], W, true, rng);
            Call<T> plain_call, ragged;
            run_fill<T>(level, g, G == GapModel::Linear, true, plain_call);
            run_fill<T>(level, g, G == GapModel::Linear, true, ragged, nullptr, true);
            EXPECT_TRUE(same_results(plain_call, ragged)) << level_name(level);

            // Letter 0 (A) matches A for 50; the short lanes have no A in B,
            // the long lane 0 gives them a long tail of letter-0 columns.
            AlignParams p(alphabet_of(4));
            for (int k = 0; k < 16; ++k) p.matrix[k] = (k % 5 == 0) ? 2.0 : -1.0;
            p.matrix[0] = 50.0;
            p.gap_open_a = p.gap_open_b = 1.0;
            p.gap_extend_a = p.gap_extend_b = 0.5;
            Group h(p);
            for (int l = 0; l < W; ++l) {
                h.a.push_back(std::vector<std::uint8_t>(12, 0));
                h.b.push_back(l == 0 ? std::vector<std::uint8_t>(30, 1)
                                     : kernel_test::random_codes(3 + l % 7, 4, rng));
                for (auto& x : h.b.back())
                    if (l != 0 && x == 0) x = 2;
            }
            Call<T> c;
            run_fill<T>(level, h, G == GapModel::Linear, true, c);
            for (int l = 0; l < W; ++l) {
                EXPECT_LE(c.end_j[l], static_cast<int>(h.b[l].size())) << l;
                expect_lane_equals_scalar<T, G, AlignMode::Local>(c, h, l, "tail " + level_name(level));
            }
        }
    }
}

// Two threads filling at once, and one thread that alternates levels and
// lengths, give the results of a fresh call (each thread and level keeps
// its own workspace).
TYPED_TEST(InterpairFill, ThreadsAndLevelsKeepTheirOwnWorkspaces) {
    using T = typename TypeParam::T;
    constexpr bool local = TypeParam::M == AlignMode::Local;
    constexpr bool linear = TypeParam::G == GapModel::Linear;
    const std::vector<int> levels = fill_levels<T>();
    std::mt19937 rng(404);
    struct Job {
        int level;
        Group g;
    };
    std::vector<Job> jobs;
    for (int round = 0; round < 3; ++round)
        for (int level : levels) {
            const Case& cs = kCases[round == 1 ? 1 : 4];  // protein: the gathered profile
            Case wider = cs;
            wider.n = round == 0 ? 40 : (round == 1 ? 9 : 25);
            jobs.push_back({level, make_group(wider, lanes_of<T>(kernel_tables[level]), local, rng)});
        }
    std::vector<Call<T>> want(jobs.size());
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        std::thread fresh([&] { run_fill<T>(jobs[k].level, jobs[k].g, linear, local, want[k]); });
        fresh.join();
    }
    // One thread, every level in turn, long and short rows alternating.
    std::vector<Call<T>> alternating(jobs.size());
    for (std::size_t k = 0; k < jobs.size(); ++k) run_fill<T>(jobs[k].level, jobs[k].g, linear, local, alternating[k]);
    for (std::size_t k = 0; k < jobs.size(); ++k) EXPECT_TRUE(same_results(alternating[k], want[k])) << "job " << k;
    // Two threads at once, each over every job, in opposite orders.
    std::vector<Call<T>> t1(jobs.size()), t2(jobs.size());
    std::thread a([&] {
        for (int rep = 0; rep < 4; ++rep)
            for (std::size_t k = 0; k < jobs.size(); ++k) run_fill<T>(jobs[k].level, jobs[k].g, linear, local, t1[k]);
    });
    std::thread b([&] {
        for (int rep = 0; rep < 4; ++rep)
            for (std::size_t k = jobs.size(); k-- > 0;) run_fill<T>(jobs[k].level, jobs[k].g, linear, local, t2[k]);
    });
    a.join();
    b.join();
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        EXPECT_TRUE(same_results(t1[k], want[k])) << "thread 1 job " << k;
        EXPECT_TRUE(same_results(t2[k], want[k])) << "thread 2 job " << k;
    }
}

// A workspace that cannot grow raises std::bad_alloc out of the kernel call,
// before anything is written (a child process with a capped address space).
TEST(InterpairWorkspace, AGrowthFailureRaisesOutOfTheKernelCall) {
#ifdef ULMORA_SKIP_ADDRESS_LIMIT
    GTEST_SKIP() << "the address sanitizer needs more address space than the cap leaves";
#else
    for (int level : fill_levels<float>()) {
        const int code = exit_code_under_address_cap([level] {
            const int W = lanes_of<float>(kernel_tables[level]);
            // Planes for 3 * 2^26 columns of W floats: gigabytes, far past the cap.
            std::vector<std::uint8_t> b(16, 0);
            std::vector<const std::uint8_t*> seqs(W, b.data());
            std::vector<std::int32_t> lens(W, 0);
            std::vector<float> table(64, 7.0f), subst(4, 1.0f);
            InterpairArgs<float> r;
            std::memset(&r, 0, sizeof r);
            r.seqs_a = seqs.data();
            r.lens_a = lens.data();
            r.seqs_b = seqs.data();
            r.max_len_b = 1 << 26;
            r.subst = subst.data();
            r.alphabet_size = 2;
            r.linear = 1;
            r.vm = table.data();
            try {
                fill_slot<float>(kernel_tables[level])(&r);
            } catch (const std::bad_alloc&) {
                return table[0] == 7.0f ? 0 : 5;  // nothing written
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
