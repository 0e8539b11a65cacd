// The interpair soft kernel: every runnable level, lane by lane, against the
// per-pair scaled pass (scalar fallback), and the sse2 member against the
// one-lane twin built here from the same body, bit for bit. Then the lane
// properties (position invariance, other lanes' lengths, the ragged body),
// the closed forms of small problems, the letter lookup's two forms, and the
// letter-conservation check that keeps lost precision from passing as ok.
#include "kernels/vec_prelude.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/soft_factors.h"
#include "kernel_test_support.h"
#include "module/value_types.h"

// The one-lane twin: the kernel body over VecScalar, as baseline code.
namespace ulmora::interpair_soft_twin {
#include "kernels/vec.h"
#include "kernels/scaled_soft_common.h"
#include "kernels/interpair_soft.h"
}  // namespace ulmora::interpair_soft_twin

namespace ulmora {
namespace {

using kernel_test::random_codes;
using KernelFn = void (*)(InterpairSoftArgs*);

void twin_call(InterpairSoftArgs* a) {
    interpair_soft_twin::interpair_soft<interpair_soft_twin::VecScalar<double>>(a);
}

struct Pair {
    std::vector<std::uint8_t> a, b;
};

struct Problem {
    const AlignParams* params;
    bool linear;
    bool local;
    double T;
};

// One lane's results: ok, log Z, the K*K counts then the four gap terms, the
// guide rows 0..len_a.
struct Lane {
    std::int32_t ok = 0;
    double log_z = 0.0;
    std::vector<double> counts;
    std::vector<std::int32_t> guide;
};

struct Call {
    KernelFn fn;
    int lanes;
};

std::vector<Call> level_calls() {
    std::vector<Call> calls;
    for (int level : runnable_isa_levels())
        calls.push_back({kernel_tables[level].interpair_soft, kernel_tables[level].lanes_f64});
    return calls;
}

// Runs exactly `lanes` pairs in one kernel call. ragged sets lens_b (with n
// at least n_min); stale scratch and outputs are NaN-filled first unless
// `clean`.
std::vector<Lane> run_call(KernelFn fn, int lanes, const std::vector<Pair>& pairs, const Problem& pb, bool ragged,
                           bool want_guide = true, std::int32_t n_min = 0, bool clean = false,
                           const std::vector<double>* table_override = nullptr) {
    EXPECT_EQ(static_cast<int>(pairs.size()), lanes);
    const std::size_t W = static_cast<std::size_t>(lanes);
    std::vector<const std::uint8_t*> sa(W), sb(W);
    std::vector<std::int32_t> la(W), lb(W);
    std::int32_t m = 0;
    std::int32_t n = n_min;
    for (std::size_t l = 0; l < W; ++l) {
        sa[l] = pairs[l].a.data();
        sb[l] = pairs[l].b.data();
        la[l] = static_cast<std::int32_t>(pairs[l].a.size());
        lb[l] = static_cast<std::int32_t>(pairs[l].b.size());
        m = std::max(m, la[l]);
        n = std::max(n, lb[l]);
    }
    InterpairSoftArgs args{};
    std::vector<double> table;
    EXPECT_TRUE(make_soft_factors(*pb.params, pb.linear, table, args, pb.T));
    if (table_override != nullptr) args.exp_subst = table_override->data();
    const int K = args.alphabet_size;
    const std::size_t kk = static_cast<std::size_t>(K) * K;
    std::uint64_t need = 0;
    EXPECT_TRUE(interpair_soft_buf_doubles(lanes, m, n, need));
    const double stale = clean ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    std::vector<double> raw(need + 8, stale);
    double* buf = raw.data();
    while (reinterpret_cast<std::uintptr_t>(buf) % 64 != 0) ++buf;
    std::vector<std::int32_t> row_exp(W * (static_cast<std::size_t>(m) + 1), clean ? 0 : 12345);
    std::vector<double> log_z(W, stale), subst(W * kk, stale), gap(4 * W, stale);
    std::vector<std::int32_t> ok(W, 7), guide(W * (static_cast<std::size_t>(m) + 1), -5);
    args.seqs_a = sa.data();
    args.lens_a = la.data();
    args.seqs_b = sb.data();
    args.max_len_b = n;
    args.max_len_a = m;
    args.lens_b = ragged ? lb.data() : nullptr;
    args.mode = pb.local ? 1 : 0;
    args.buf = buf;
    args.row_exp = row_exp.data();
    args.log_z = log_z.data();
    args.subst_grad = subst.data();
    args.gap_grad = gap.data();
    args.ok = ok.data();
    args.guide = want_guide ? guide.data() : nullptr;
    fn(&args);
    std::vector<Lane> out(W);
    for (std::size_t l = 0; l < W; ++l) {
        Lane& r = out[l];
        r.ok = ok[l];
        r.log_z = log_z[l];
        r.counts.assign(subst.begin() + static_cast<std::ptrdiff_t>(l * kk),
                        subst.begin() + static_cast<std::ptrdiff_t>((l + 1) * kk));
        r.counts.insert(r.counts.end(), gap.begin() + static_cast<std::ptrdiff_t>(4 * l),
                        gap.begin() + static_cast<std::ptrdiff_t>(4 * l + 4));
        if (want_guide)
            for (std::int32_t i = 0; i <= la[l]; ++i) r.guide.push_back(guide[static_cast<std::size_t>(i) * W + l]);
    }
    return out;
}

template <GapModel G, AlignMode M>
Lane per_pair_as(const Pair& q, const Problem& pb) {
    FullDp<double, G, M> s;
    DpWorkspace<double> ws;
    s.set_problem(q.a.data(), q.a.size(), q.b.data(), q.b.size(), pb.params, 0);
    s.isa_level = IsaLevel::ScalarFallback;
    s.soft_impl = SoftImpl::Scaled;
    s.want_posterior_guide = 1;
    s.set_soft_temperature(pb.T);
    Lane r;
    r.ok = s.forward_back_scaled_(ws) ? 1 : 0;
    r.log_z = s.log_z;
    r.counts = s.soft_counts;
    for (double x : s.soft_gap_counts) r.counts.push_back(x);
    r.guide = s.posterior_guide;
    return r;
}

// The per-pair scaled pass of one pair (scalar fallback, whole rows).
Lane per_pair(const Pair& q, const Problem& pb) {
    if (pb.linear)
        return pb.local ? per_pair_as<GapModel::Linear, AlignMode::Local>(q, pb)
                        : per_pair_as<GapModel::Linear, AlignMode::Global>(q, pb);
    return pb.local ? per_pair_as<GapModel::Affine, AlignMode::Local>(q, pb)
                    : per_pair_as<GapModel::Affine, AlignMode::Global>(q, pb);
}

bool bits_equal(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

void expect_same_bits(const Lane& got, const Lane& want, const std::string& what, bool with_ok = true) {
    if (with_ok) {
        EXPECT_EQ(got.ok, want.ok) << what;
    }
    EXPECT_TRUE(bits_equal(got.log_z, want.log_z)) << what << ": " << got.log_z << " vs " << want.log_z;
    ASSERT_EQ(got.counts.size(), want.counts.size()) << what;
    for (std::size_t k = 0; k < want.counts.size(); ++k)
        EXPECT_TRUE(bits_equal(got.counts[k], want.counts[k]))
            << what << ", count " << k << ": " << got.counts[k] << " vs " << want.counts[k];
    EXPECT_EQ(got.guide, want.guide) << what;
}

void expect_close(const Lane& got, const Lane& want, const std::string& what) {
    ASSERT_EQ(want.ok, 1) << what;
    ASSERT_EQ(got.ok, 1) << what;
    EXPECT_NEAR(got.log_z, want.log_z, 1e-12 * std::max(1.0, std::fabs(want.log_z))) << what;
    ASSERT_EQ(got.counts.size(), want.counts.size()) << what;
    for (std::size_t k = 0; k < want.counts.size(); ++k)
        EXPECT_NEAR(got.counts[k], want.counts[k], 1e-12 * std::max(1.0, std::fabs(want.counts[k])))
            << what << ", count " << k;
}

std::string name(const Problem& pb, bool ragged, int lanes) {
    return std::string(pb.linear ? "linear " : "affine ") + (pb.local ? "local" : "global") +
           (ragged ? " ragged" : " uniform") + ", W " + std::to_string(lanes) + ", K " +
           std::to_string(pb.params->alphabet->size()) + ", T " + std::to_string(pb.T);
}

// W random pairs; uniform groups share one B length.
std::vector<Pair> random_group(int lanes, int K, bool ragged, int max_len, std::mt19937& rng) {
    std::uniform_int_distribution<int> len(1, max_len);
    const int n = len(rng);
    std::vector<Pair> g(static_cast<std::size_t>(lanes));
    for (Pair& p : g) {
        p.a = random_codes(len(rng), K, rng);
        p.b = random_codes(ragged ? len(rng) : n, K, rng);
    }
    return g;
}

struct Shape {
    bool linear;
    bool local;
};
constexpr Shape kShapes[] = {{true, false}, {true, true}, {false, false}, {false, true}};

TEST(InterpairSoft, SlotFilledAtEveryLevel) {
    for (int level = IsaLevel::Sse2; level <= IsaLevel::Avx512; ++level)
        EXPECT_NE(kernel_tables[level].interpair_soft, nullptr) << level;
}

// Each lane against the per-pair pass of its own pair; at sse2 every lane
// also against the twin run on that pair alone.
TEST(InterpairSoft, LanesAgreeWithThePerPairPass) {
    std::mt19937 rng(24);
    for (const Alphabet* alphabet : {kernel_test::dna(), kernel_test::protein()}) {
        const int K = alphabet->size();
        for (const Shape& sh : kShapes) {
            for (bool ragged : {false, true}) {
                for (int rep = 0; rep < 6; ++rep) {
                    const AlignParams params = kernel_test::random_params(alphabet, kernel_test::Kind::Real, rng);
                    const Problem pb{&params, sh.linear, sh.local, rep % 3 == 0 ? 0.5 : (rep % 3 == 1 ? 1.0 : 3.0)};
                    for (const Call& call : level_calls()) {
                        const std::vector<Pair> g = random_group(call.lanes, K, ragged, rep < 3 ? 9 : 40, rng);
                        const std::vector<Lane> got = run_call(call.fn, call.lanes, g, pb, ragged);
                        std::int32_t n = 0;
                        for (const Pair& p : g) n = std::max(n, static_cast<std::int32_t>(p.b.size()));
                        for (int l = 0; l < call.lanes; ++l) {
                            const std::string what = name(pb, ragged, call.lanes) + ", lane " + std::to_string(l);
                            const Lane want = per_pair(g[static_cast<std::size_t>(l)], pb);
                            expect_close(got[static_cast<std::size_t>(l)], want, what);
                            if (call.lanes != 2) continue;
                            const Lane twin = run_call(twin_call, 1, {g[static_cast<std::size_t>(l)]}, pb, ragged, true, n)[0];
                            expect_same_bits(got[static_cast<std::size_t>(l)], twin, what + " (twin)");
                        }
                    }
                }
            }
        }
    }
}

// Equal masses may fall either way under another rounding, so the guide is
// compared with the per-pair pass where one path dominates: a pair against
// itself with a strong diagonal leaves row i at column i.
TEST(InterpairSoft, GuideFollowsADominantPath) {
    std::mt19937 rng(31);
    const Alphabet* alphabet = kernel_test::protein();
    AlignParams params(alphabet);
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y) params.matrix[static_cast<std::size_t>(x * 20 + y)] = x == y ? 6.0 : -2.0;
    params.gap_open_a = params.gap_open_b = 3.0;
    params.gap_extend_a = params.gap_extend_b = 1.0;
    for (const Shape& sh : kShapes) {
        const Problem pb{&params, sh.linear, sh.local, 1.0};
        for (const Call& call : level_calls()) {
            std::vector<Pair> g(static_cast<std::size_t>(call.lanes));
            for (Pair& p : g) {
                p.a = random_codes(5 + static_cast<int>(rng() % 20), 20, rng);
                p.b = p.a;
            }
            const std::vector<Lane> got = run_call(call.fn, call.lanes, g, pb, true);
            for (int l = 0; l < call.lanes; ++l) {
                const std::string what = name(pb, true, call.lanes);
                const Lane& r = got[static_cast<std::size_t>(l)];
                EXPECT_EQ(r.guide, per_pair(g[static_cast<std::size_t>(l)], pb).guide) << what;
                const std::size_t m = g[static_cast<std::size_t>(l)].a.size();
                ASSERT_EQ(r.guide.size(), m + 1) << what;
                for (std::size_t i = 0; i < m; ++i) EXPECT_EQ(r.guide[i], static_cast<std::int32_t>(i)) << what << " row " << i;
                EXPECT_EQ(r.guide[m], static_cast<std::int32_t>(m)) << what;
            }
        }
    }
}

// Long, high-scoring pairs: rows rescale forward and backward.
// One related pair per lane: 60 to 89 protein letters, about one in eight
// replaced in B, so that each holds one strong alignment.
std::vector<Pair> related_group(int lanes, std::mt19937& rng) {
    std::vector<Pair> g(static_cast<std::size_t>(lanes));
    for (Pair& p : g) {
        p.a = random_codes(60 + static_cast<int>(rng() % 30), 20, rng);
        p.b = p.a;
        for (auto& x : p.b)
            if (rng() % 8 == 0) x = static_cast<std::uint8_t>(rng() % 20);
    }
    return g;
}

TEST(InterpairSoft, RescalingPairsAgreeWithThePerPairPass) {
    std::mt19937 rng(25);
    const Alphabet* alphabet = kernel_test::protein();
    for (const Shape& sh : kShapes) {
        const AlignParams params = kernel_test::random_params(alphabet, kernel_test::Kind::Real, rng);
        // Local pairs stay below the range where both passes can lose states
        // outright (about 1,900 bits of log Z for one alignment), whose lanes
        // take the per-pair route (LocalLanesThatBothPassesCanLoseRunAlone).
        const Problem pb{&params, sh.linear, sh.local, sh.local ? 0.15 : 0.1};
        for (const Call& call : level_calls()) {
            const std::vector<Pair> g = related_group(call.lanes, rng);
            const std::vector<Lane> got = run_call(call.fn, call.lanes, g, pb, true);
            for (int l = 0; l < call.lanes; ++l) {
                const Lane want = per_pair(g[static_cast<std::size_t>(l)], pb);
                EXPECT_GT(want.log_z, 300.0 * 0.6931471805599453);
                expect_close(got[static_cast<std::size_t>(l)], want, name(pb, true, call.lanes));
            }
        }
    }
}

// Local pairs whose forward and backward rows both lie beyond the range in
// which no state is dropped outright: the per-pair pass then bounds what
// both of its passes lose, which the lanes do not, so every such lane is
// handed to the per-pair route (ok 0), at every level, while the per-pair
// pass admits the pair.
TEST(InterpairSoft, LocalLanesThatBothPassesCanLoseRunAlone) {
    std::mt19937 rng(31);
    const Alphabet* alphabet = kernel_test::protein();
    int handed = 0;
    for (bool linear : {true, false}) {
        const AlignParams params = kernel_test::random_params(alphabet, kernel_test::Kind::Real, rng);
        const Problem pb{&params, linear, true, 0.05};
        for (const Call& call : level_calls()) {
            const std::vector<Pair> g = related_group(call.lanes, rng);
            const std::vector<Lane> got = run_call(call.fn, call.lanes, g, pb, true);
            for (int l = 0; l < call.lanes; ++l) {
                const Lane want = per_pair(g[static_cast<std::size_t>(l)], pb);
                ASSERT_EQ(want.ok, 1) << name(pb, true, call.lanes) << ", lane " << l;
                ASSERT_GT(want.log_z, 2500.0 * 0.6931471805599453) << name(pb, true, call.lanes) << ", lane " << l;
                EXPECT_EQ(got[static_cast<std::size_t>(l)].ok, 0) << name(pb, true, call.lanes) << ", lane " << l;
                ++handed;
            }
        }
    }
    EXPECT_GT(handed, 0);
}

// At low temperatures, over letters with many forbidden substitutions and
// real-valued gaps, the per-pair scaled pass refuses some pairs (its
// underflow bound, or a factor out of range). A lane of such a pair must not
// be ok, whatever its level and its group's other lengths, or fill
// "interpair" would compute a pair that the module functions and the other
// fills refuse or send to the log pass.
TEST(InterpairSoft, ALaneIsNotOkWhereThePerPairPassFails) {
    std::mt19937 rng(27);
    const Alphabet* alphabet = Alphabet::get("ACDEFGHIKLM");
    const int K = alphabet->size();
    std::vector<Call> calls = level_calls();
    calls.push_back({twin_call, 1});
    // Negative gap costs too: their factors above 1 enter the underflow
    // bound as the step weight, which the lanes' copy of the check must apply.
    std::uniform_real_distribution<double> gap(-1.0, 4.0);
    int refused = 0;
    int taken = 0;
    for (const Shape& sh : kShapes) {
        for (bool ragged : {false, true}) {
            for (int rep = 0; rep < 60; ++rep) {
                AlignParams params = kernel_test::random_params(alphabet, kernel_test::Kind::Real, rng);
                for (double& x : params.matrix)
                    if (rng() % 3 == 0) x = -std::numeric_limits<double>::infinity();
                params.gap_open_a = gap(rng);
                params.gap_extend_a = gap(rng);
                params.gap_open_b = gap(rng);
                params.gap_extend_b = gap(rng);
                const Problem pb{&params, sh.linear, sh.local, 0.025 * std::pow(1.3, rep % 10)};
                for (const Call& call : calls) {
                    const std::vector<Pair> g = random_group(call.lanes, K, ragged, 36, rng);
                    const std::vector<Lane> got = run_call(call.fn, call.lanes, g, pb, ragged);
                    for (int l = 0; l < call.lanes; ++l) {
                        if (per_pair(g[static_cast<std::size_t>(l)], pb).ok == 0) {
                            ++refused;
                            EXPECT_EQ(got[static_cast<std::size_t>(l)].ok, 0)
                                << name(pb, ragged, call.lanes) << ", lane " << l;
                        } else if (got[static_cast<std::size_t>(l)].ok == 1) {
                            ++taken;
                        }
                    }
                }
            }
        }
    }
    // Both outcomes occur often (about 500 refused lanes and 6,700 ok ones).
    EXPECT_GT(refused, 40);
    EXPECT_GT(taken, 40);
}

TEST(InterpairSoft, LanePositionDoesNotChangeBits) {
    std::mt19937 rng(26);
    for (const Shape& sh : kShapes) {
        const AlignParams params = kernel_test::random_params(kernel_test::dna(), kernel_test::Kind::Real, rng);
        const Problem pb{&params, sh.linear, sh.local, 1.0};
        for (bool ragged : {false, true}) {
            for (const Call& call : level_calls()) {
                const std::vector<Pair> g = random_group(call.lanes, 4, ragged, 25, rng);
                std::vector<Pair> h(g.rbegin(), g.rend());
                std::rotate(h.begin(), h.begin() + 1, h.end());
                const std::vector<Lane> x = run_call(call.fn, call.lanes, g, pb, ragged);
                const std::vector<Lane> y = run_call(call.fn, call.lanes, h, pb, ragged);
                for (int l = 0; l < call.lanes; ++l) {
                    const int moved = (2 * call.lanes - 2 - l) % call.lanes;
                    expect_same_bits(y[static_cast<std::size_t>(moved)], x[static_cast<std::size_t>(l)],
                                     name(pb, ragged, call.lanes) + ", lane " + std::to_string(l));
                }
            }
        }
    }
}

// Rows past a lane's A length are computed with letter 0; with that letter's
// factors near DBL_MAX they overflow, which may only turn the lane's ok off.
TEST(InterpairSoft, AnotherLanesLongerAOnlyTurnsOkOff) {
    std::mt19937 rng(27);
    for (const Shape& sh : kShapes) {
        for (bool letter0_huge : {false, true}) {
            AlignParams params = kernel_test::random_params(kernel_test::dna(), kernel_test::Kind::Real, rng);
            for (int k = 0; k < 4; ++k) params.matrix[k] = letter0_huge ? 709.7 : params.matrix[k];
            for (int k = 1; k < 4; ++k) params.matrix[k * 4 + k] = 3.0;
            const Problem pb{&params, sh.linear, sh.local, 1.0};
            for (const Call& call : level_calls()) {
                if (call.lanes < 2) continue;
                std::vector<Pair> g(static_cast<std::size_t>(call.lanes));
                for (Pair& p : g) {
                    p.a.assign(8, 0);
                    for (auto& x : p.a) x = static_cast<std::uint8_t>(1 + rng() % 3);
                    p.b = p.a;
                }
                const std::vector<Lane> base = run_call(call.fn, call.lanes, g, pb, false);
                std::vector<Pair> longer = g;
                longer[1].a.resize(30, 2);
                const std::vector<Lane> with = run_call(call.fn, call.lanes, longer, pb, false);
                const std::string what = name(pb, false, call.lanes) + (letter0_huge ? ", letter 0 huge" : "");
                EXPECT_EQ(base[0].ok, 1) << what;
                EXPECT_EQ(with[0].ok, letter0_huge ? 0 : 1) << what;
                expect_same_bits(with[0], base[0], what, false);
            }
        }
    }
}

TEST(InterpairSoft, RaggedBodyWithEqualLengthsIsTheUniformBody) {
    std::mt19937 rng(28);
    for (const Alphabet* alphabet : {kernel_test::dna(), kernel_test::protein()})
        for (const Shape& sh : kShapes) {
            const AlignParams params = kernel_test::random_params(alphabet, kernel_test::Kind::Real, rng);
            const Problem pb{&params, sh.linear, sh.local, 0.7};
            for (const Call& call : level_calls()) {
                const std::vector<Pair> g = random_group(call.lanes, alphabet->size(), false, 20, rng);
                const std::vector<Lane> u = run_call(call.fn, call.lanes, g, pb, false);
                const std::vector<Lane> r = run_call(call.fn, call.lanes, g, pb, true);
                for (int l = 0; l < call.lanes; ++l)
                    expect_same_bits(r[static_cast<std::size_t>(l)], u[static_cast<std::size_t>(l)],
                                     name(pb, true, call.lanes));
            }
        }
}

// Neither the guide nor what the buffers held before changes a result.
TEST(InterpairSoft, GuideAndStaleBuffersDoNotChangeResults) {
    std::mt19937 rng(29);
    for (const Shape& sh : kShapes) {
        const AlignParams params = kernel_test::random_params(kernel_test::protein(), kernel_test::Kind::Real, rng);
        const Problem pb{&params, sh.linear, sh.local, 1.0};
        for (const Call& call : level_calls()) {
            const std::vector<Pair> g = random_group(call.lanes, 20, true, 20, rng);
            const std::vector<Lane> x = run_call(call.fn, call.lanes, g, pb, true, true, 0, false);
            std::vector<Lane> y = run_call(call.fn, call.lanes, g, pb, true, false, 0, true);
            for (int l = 0; l < call.lanes; ++l) {
                y[static_cast<std::size_t>(l)].guide = x[static_cast<std::size_t>(l)].guide;
                expect_same_bits(y[static_cast<std::size_t>(l)], x[static_cast<std::size_t>(l)], name(pb, true, call.lanes));
            }
        }
    }
}

// The same pairs over 8 letters and over 9 with an unused ninth: the mask
// and the lane-read lookups give the same forward values, so log Z, the gap
// terms, ok and the guide keep their bits; the counts sum in another order.
TEST(InterpairSoft, NinthUnusedLetterKeepsTheResults) {
    std::mt19937 rng(30);
    const Alphabet* a8 = Alphabet::get("ACDEFGHI");
    const Alphabet* a9 = Alphabet::get("ACDEFGHIK");
    for (const Shape& sh : kShapes) {
        const AlignParams p9 = kernel_test::random_params(a9, kernel_test::Kind::Real, rng);
        AlignParams p8 = p9;
        p8.alphabet = a8;
        p8.matrix.assign(64, 0.0);
        for (int x = 0; x < 8; ++x)
            for (int y = 0; y < 8; ++y) p8.matrix[static_cast<std::size_t>(x * 8 + y)] = p9.matrix[static_cast<std::size_t>(x * 9 + y)];
        for (bool ragged : {false, true})
            for (const Call& call : level_calls()) {
                const std::vector<Pair> g = random_group(call.lanes, 8, ragged, 30, rng);
                const std::vector<Lane> r8 = run_call(call.fn, call.lanes, g, {&p8, sh.linear, sh.local, 1.0}, ragged);
                const std::vector<Lane> r9 = run_call(call.fn, call.lanes, g, {&p9, sh.linear, sh.local, 1.0}, ragged);
                const std::string what = name({&p9, sh.linear, sh.local, 1.0}, ragged, call.lanes);
                for (int l = 0; l < call.lanes; ++l) {
                    const Lane& x = r8[static_cast<std::size_t>(l)];
                    const Lane& y = r9[static_cast<std::size_t>(l)];
                    EXPECT_EQ(x.ok, 1) << what;
                    EXPECT_EQ(y.ok, 1) << what;
                    EXPECT_TRUE(bits_equal(x.log_z, y.log_z)) << what;
                    EXPECT_EQ(x.guide, y.guide) << what;
                    for (int k = 0; k < 4; ++k) EXPECT_TRUE(bits_equal(x.counts[64 + k], y.counts[81 + k])) << what;
                    for (int u = 0; u < 9; ++u)
                        for (int v = 0; v < 9; ++v) {
                            const double c9 = y.counts[static_cast<std::size_t>(u * 9 + v)];
                            const double c8 = u < 8 && v < 8 ? x.counts[static_cast<std::size_t>(u * 8 + v)] : 0.0;
                            EXPECT_NEAR(c9, c8, 1e-13 * std::max(1.0, c8)) << what << " " << u << "," << v;
                        }
                }
            }
    }
}

// Problems small enough to count their paths by hand.
TEST(InterpairSoft, ClosedForms) {
    const Alphabet* dna = kernel_test::dna();
    std::vector<Call> calls = level_calls();
    calls.push_back({twin_call, 1});
    auto group = [](int lanes, int m, int n) {
        return std::vector<Pair>(static_cast<std::size_t>(lanes),
                                 Pair{std::vector<std::uint8_t>(static_cast<std::size_t>(m), 1),
                                      std::vector<std::uint8_t>(static_cast<std::size_t>(n), 2)});
    };
    auto near = [](double got, double want) { return std::fabs(got - want) <= 1e-14 * std::max(1.0, std::fabs(want)); };
    for (const Call& call : calls) {
        const std::string what = "W " + std::to_string(call.lanes);
        // Linear, global, every factor 1: Z counts the alignments.
        const AlignParams unit(dna);
        for (const auto& [len, z] : {std::pair{1, 3.0}, std::pair{2, 13.0}}) {
            const Lane r = run_call(call.fn, call.lanes, group(call.lanes, len, len), {&unit, true, false, 1.0}, false)[0];
            EXPECT_EQ(r.ok, 1) << what;
            EXPECT_TRUE(near(r.log_z, std::log(z))) << what << " " << len << ": " << r.log_z;
            if (len == 1) {
                EXPECT_TRUE(near(r.counts[1 * 4 + 2], 1.0 / 3.0)) << what;
                EXPECT_TRUE(bits_equal(r.counts[16], 0.0) && bits_equal(r.counts[18], 0.0)) << what;
                EXPECT_TRUE(near(r.counts[17], -2.0 / 3.0) && near(r.counts[19], -2.0 / 3.0)) << what;
            }
        }
        // Exact ties: with unit factors every column of row 0 of a 1 x 4
        // problem but the last leaves the row with mass 2; the smallest wins.
        // Unit factors keep every value an exact integer, so the per-pair
        // pass sees the same ties in every shape.
        {
            const Lane r = run_call(call.fn, call.lanes, group(call.lanes, 1, 4), {&unit, true, false, 1.0}, false)[0];
            EXPECT_EQ(r.guide, (std::vector<std::int32_t>{0, 4})) << what;
            for (const Shape& sh : kShapes)
                for (const auto& [m, n] : {std::pair{1, 4}, std::pair{3, 5}, std::pair{4, 2}}) {
                    const Problem pb{&unit, sh.linear, sh.local, 1.0};
                    const std::vector<Pair> g = group(call.lanes, m, n);
                    EXPECT_EQ(run_call(call.fn, call.lanes, g, pb, false)[0].guide, per_pair(g[0], pb).guide)
                        << what << ", " << name(pb, false, call.lanes) << ", " << m << " x " << n;
                }
        }
        // Affine, m = n = 1: the diagonal, and one gap in each sequence (two
        // orders) globally; the four empty paths and three one-step paths locally.
        AlignParams p(dna);
        p.matrix[1 * 4 + 2] = 0.7;
        p.gap_open_a = 0.4;
        p.gap_extend_a = 0.3;
        p.gap_open_b = 0.9;
        p.gap_extend_b = 0.2;
        const double E = std::exp(0.7), oa = std::exp(-0.7), ob = std::exp(-1.1);
        for (bool local : {false, true}) {
            const Lane r = run_call(call.fn, call.lanes, group(call.lanes, 1, 1), {&p, false, local, 1.0}, false)[0];
            const double Z = local ? 4.0 + E + oa + ob : E + 2.0 * oa * ob;
            EXPECT_EQ(r.ok, 1) << what;
            EXPECT_TRUE(near(r.log_z, std::log(Z))) << what << " local " << local;
            EXPECT_TRUE(near(r.counts[1 * 4 + 2], E / Z)) << what << " local " << local;
            const double want[4] = {local ? -oa / Z : -2 * oa * ob / Z, local ? -oa / Z : -2 * oa * ob / Z,
                                    local ? -ob / Z : -2 * oa * ob / Z, local ? -ob / Z : -2 * oa * ob / Z};
            for (int k = 0; k < 4; ++k) EXPECT_TRUE(near(r.counts[16 + static_cast<std::size_t>(k)], want[k])) << what << " " << k;
        }
        // Local with every factor 0: only the empty paths, (L+1)(LB+1) of them.
        AlignParams zero(dna);
        for (double& x : zero.matrix) x = -std::numeric_limits<double>::infinity();
        zero.gap_open_a = zero.gap_extend_a = zero.gap_open_b = zero.gap_extend_b = std::numeric_limits<double>::infinity();
        for (bool linear : {true, false}) {
            const Lane r = run_call(call.fn, call.lanes, group(call.lanes, 3, 5), {&zero, linear, true, 1.0}, false)[0];
            EXPECT_EQ(r.ok, 1) << what;
            EXPECT_TRUE(near(r.log_z, std::log(24.0))) << what;
            for (int k = 0; k < 16; ++k) EXPECT_TRUE(bits_equal(r.counts[static_cast<std::size_t>(k)], 0.0)) << what;
            for (int k = 0; k < 4; ++k)
                EXPECT_TRUE(bits_equal(r.counts[16 + static_cast<std::size_t>(k)], linear && k % 2 == 0 ? 0.0 : -0.0))
                    << what << " linear " << linear << " gap " << k;
        }
    }
}

// The inline ldexp of the bodies is the library's, bit for bit, also where
// results are subnormal (under the bodies' flush-to-zero mode too), zero,
// infinite or NaN.
TEST(InterpairSoft, InlineLdexpIsTheLibrarys) {
    const double xs[] = {0.0, -0.0, 1.0, 0.7, -1.5, 1.9999999999999998, 0x1p-1074, 0x1p-1030, DBL_MIN, DBL_MAX,
                         std::numeric_limits<double>::infinity(), std::nan("")};
    const int ks[] = {0, 1, -1, 256, -256, 1023, 1024, -1022, -1023, -1074, -1080, 2000, -2000, 52, -52};
    for (bool flush : {false, true}) {
        const unsigned saved = _mm_getcsr();
        if (flush) _mm_setcsr(saved | 0x8000u);
        for (double x : xs)
            for (int k : ks) {
                const double got = interpair_soft_twin::soft_ldexp(x, k);
                const double want = std::ldexp(x, k);
                EXPECT_TRUE(bits_equal(got, want) || (std::isnan(got) && std::isnan(want))) << x << " " << k;
            }
        _mm_setcsr(saved);
    }
}

// The letter counts of more than 8 letters, scattered column by column: a
// lane whose factor lies below the normal range weighs each term as
// ldexp(term * inv, k), not by the factor itself, whose low bits are lost
// (or flushed); a row that holds such a lane weighs its normal lanes as
// before.
TEST(InterpairSoft, ScatteredCountsWeighFactorsBelowTheNormalRange) {
    using interpair_soft_twin::IpCountRow;
    using interpair_soft_twin::soft_factor;
    constexpr int W = 2;
    constexpr std::int32_t K = 10;
    constexpr std::int32_t n = 3;
    const std::uint8_t a0[] = {1}, a1[] = {2};
    const std::uint8_t b0[] = {0, 4, 9}, b1[] = {9, 9, 3};
    const std::uint8_t* seqs_a[W] = {a0, a1};
    const std::uint8_t* seqs_b[W] = {b0, b1};
    std::vector<double> grad(static_cast<std::size_t>(W * K * K), 0.0);
    InterpairSoftArgs args{};
    args.alphabet_size = K;
    args.seqs_a = seqs_a;
    args.seqs_b = seqs_b;
    args.subst_grad = grad.data();
    std::vector<double> colt(static_cast<std::size_t>((n + 1) * W), 0.0);
    for (std::int32_t j = 1; j <= n; ++j)
        for (int l = 0; l < W; ++l)
            colt[static_cast<std::size_t>(j * W + l)] = std::ldexp(1.0 + 0.3 * j + 0.1 * l, 1000);
    const double inv = 0.70710678118654757;
    const auto normal = soft_factor(inv, -1010);
    const auto low = soft_factor(inv, -1060);
    ASSERT_GE(normal.f, DBL_MIN);
    ASSERT_LT(low.f, DBL_MIN);
    IpCountRow<W> row;
    const double unused[8][W] = {};
    row.add(&args, 0, 1, n, unused, normal);
    row.add(&args, 1, 1, n, unused, low);
    row.run(colt.data());

    for (int l = 0; l < W; ++l) {
        std::vector<double> want(static_cast<std::size_t>(K * K), 0.0);
        const int k = l == 0 ? -1010 : -1060;
        for (std::int32_t j = 1; j <= n; ++j) {
            double& cell = want[static_cast<std::size_t>(seqs_a[l][0] * K + seqs_b[l][j - 1])];
            cell = std::ldexp(colt[static_cast<std::size_t>(j * W + l)] * inv, k) + cell;
        }
        for (std::int32_t c = 0; c < K * K; ++c)
            EXPECT_TRUE(bits_equal(grad[static_cast<std::size_t>(l * K * K + c)],
                                   want[static_cast<std::size_t>(c)]))
                << "lane " << l << " entry " << c;
    }
}

// The one check of every soft pass: the kernel lanes hold the per-pair
// scaled pass's tolerance, the log pass keeps its wider one.
TEST(InterpairSoft, LetterConservationCheck) {
    using interpair_soft_twin::soft_letters_conserved;
    for (double tol : {interpair_soft_twin::kScaledConservationTolerance,
                       interpair_soft_twin::kSoftConservationTolerance}) {
        EXPECT_TRUE(soft_letters_conserved(10, 12, false, 7.0, 5.0, 3.0, tol));
        EXPECT_FALSE(soft_letters_conserved(10, 12, false, 7.0, 5.0, 3.0 + 2e-3, tol));
        EXPECT_FALSE(soft_letters_conserved(10, 12, false, 7.0, 5.0 - 2e-3, 3.0, tol));
        EXPECT_TRUE(soft_letters_conserved(10, 12, true, 2.0, 1.0, 1.0, tol));
        EXPECT_FALSE(soft_letters_conserved(10, 12, true, 2.0, 11.0, 1.0, tol));
        EXPECT_FALSE(soft_letters_conserved(10, 12, true, std::nan(""), 1.0, 1.0, tol));
    }
    EXPECT_EQ(interpair_soft_twin::kScaledConservationTolerance, 1e-9);
    EXPECT_EQ(interpair_soft_twin::kSoftConservationTolerance, 0x1p-14);
    // 2e-8 off over 10 letters: inside the log pass's 6.1e-4, outside the scaled 1e-8;
    // 2e-4 off: still inside the log pass's (which its temperature floor keeps far
    // from), 1e-3 off beyond it.
    EXPECT_FALSE(soft_letters_conserved(10, 12, false, 7.0, 5.0, 3.0 + 2e-8,
                                        interpair_soft_twin::kScaledConservationTolerance));
    EXPECT_TRUE(soft_letters_conserved(10, 12, false, 7.0, 5.0, 3.0 + 2e-8,
                                       interpair_soft_twin::kSoftConservationTolerance));
    EXPECT_TRUE(soft_letters_conserved(10, 12, false, 7.0, 5.0, 3.0 + 2e-4,
                                       interpair_soft_twin::kSoftConservationTolerance));
    EXPECT_FALSE(soft_letters_conserved(10, 12, false, 7.0, 5.0, 3.0 + 1e-3,
                                        interpair_soft_twin::kSoftConservationTolerance));
}

// Counts that cancel: with a negative factor x (no caller makes one; the
// kernel takes what it is given) the 2 x 2 total x^2 + 6x + 6 of unit gaps
// nearly vanishes near x = sqrt(3) - 3, so the counts are huge, of both
// signs, and lose the letters they should conserve while nothing leaves the
// double range: only the conservation check can turn ok off.
TEST(InterpairSoft, CountsThatDoNotConserveLettersAreNotOk) {
    const AlignParams unit(kernel_test::dna());
    std::vector<Call> calls = level_calls();
    calls.push_back({twin_call, 1});
    for (const Call& call : calls) {
        for (double off : {0.5, 1e-12}) {
            std::vector<double> table(16, 1.0);
            table[1 * 4 + 2] = (std::sqrt(3.0) - 3.0) + off;
            const std::vector<Pair> g(static_cast<std::size_t>(call.lanes), Pair{{1, 1}, {2, 2}});
            const Lane r = run_call(call.fn, call.lanes, g, {&unit, true, false, 1.0}, false, true, 0, false, &table)[0];
            EXPECT_EQ(r.ok, off > 0.1 ? 1 : 0) << "W " << call.lanes << ", off " << off;
        }
    }
}

}  // namespace
}  // namespace ulmora
