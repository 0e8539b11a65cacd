// The interpair passes of score_and_grad and banded_grad, run with a scalar
// stand-in in the interpair fill slots: every lane read through the lane
// view must store what the per-pair route (fill "striped") stores, bit for
// bit: scores, gradient rows, guides, stored paths, status bytes and sums,
// at every level, for any thread count, with and without kept paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_engine.h"
#include "dp/isa.h"
#include "interpair_stand_in.h"
#include "kernels/interpair_soft_args.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Views = std::vector<std::string_view>;

AlignParams dna_params(double match, double mismatch, double open, double extend) {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? match : mismatch + 0.125 * (x - y);
    p.gap_open_a = open;
    p.gap_extend_a = extend;
    p.gap_open_b = open + 0.5;
    p.gap_extend_b = extend;
    return p;
}

// Integer costs, where ties between states and paths are everywhere.
AlignParams tie_params() {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? 2.0 : -1.0;
    p.gap_open_a = p.gap_open_b = 1.0;
    p.gap_extend_a = p.gap_extend_b = 1.0;
    return p;
}

struct Corpus {
    std::vector<std::string> a, b;
};

std::string dna(std::mt19937& rng, std::size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Ragged lengths around a few sizes (so that groups form and B lengths
// differ inside them), empty sequences, one long A, a pair with no positive
// cell for local alignment, and pairs whose global end ties VM and VX.
// Three segments: the first and the third share one interned record, the
// second has its own and mostly lengths of its own; a few of its pairs land
// in groups of the others, whose members then run alone.
struct Segments {
    Corpus seg[3];
};

void add_pairs(Corpus& c, std::mt19937& rng, int count, std::size_t first_base) {
    for (int k = 0; k < count; ++k) {
        const std::size_t base = first_base + 9 * (k % 4);
        c.a.push_back(dna(rng, base + rng() % 6));
        c.b.push_back(dna(rng, base + rng() % 8));
    }
}

Segments corpus(unsigned seed) {
    std::mt19937 rng(seed);
    Segments s;
    s.seg[0].a = {"", "ACGT", "AAAA", "CCCCCC", "ACGT", "ACGTA"};
    s.seg[0].b = {"GAT", "", "CCCCC", "AAAA", "ACGTT", "ACGT"};
    add_pairs(s.seg[0], rng, 40, 4);
    s.seg[0].a.push_back(dna(rng, 70));
    s.seg[0].b.push_back(dna(rng, 30));
    add_pairs(s.seg[1], rng, 16, 45);
    add_pairs(s.seg[1], rng, 1, 4);
    add_pairs(s.seg[2], rng, 16, 4);
    return s;
}

template <class E>
E make_engine(std::int32_t grad_mode, bool interpair, std::int32_t threads, const Segments& c,
              std::int32_t level, std::int32_t hb_cutoff) {
    BatchSettings s;
    s.n_threads = threads;
    s.fill_interpair = interpair ? 1 : 0;
    s.hb_cutoff = hb_cutoff;
    E e(grad_mode, s);
    const AlignParams p = dna_params(1.5, -0.75, 1.25, 0.5);
    auto add = [&](const Corpus& k, const AlignParams& params, std::int32_t lvl) {
        e.add_many(Views(k.a.begin(), k.a.end()), Views(k.b.begin(), k.b.end()), params, lvl);
    };
    add(c.seg[0], p, level);
    add(c.seg[1], tie_params(), level);
    add(c.seg[2], p, IsaLevel::Auto);
    return e;
}

template <class E>
void expect_same_results(const E& got, const E& want, const std::string& what) {
    EXPECT_EQ(plain(got.scores_), plain(want.scores_)) << what;
    EXPECT_EQ(plain(got.status_), plain(want.status_)) << what;
    EXPECT_EQ(plain(got.guides_), plain(want.guides_)) << what;
    EXPECT_EQ(plain(got.grad_rows_), plain(want.grad_rows_)) << what;
    EXPECT_EQ(got.path_runs_, want.path_runs_) << what;
    EXPECT_EQ(got.end_cells_, want.end_cells_) << what;
}

// Soft lanes come from the interpair soft kernel, which agrees with the
// per-pair scaled pass to rounding, not bit for bit: scores and gradient
// rows within 1e-12 of the per-pair values (relative, with a floor of 1 for
// counts near zero); the Viterbi guides, stored paths and status bytes are
// the per-pair ones exactly.
inline void expect_close(const std::vector<double>& got, const std::vector<double>& want,
                         const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], 1e-12 * std::max(1.0, std::fabs(want[k]))) << what << " entry " << k;
}

template <class E>
void expect_soft_results_close(const E& got, const E& want, const std::string& what) {
    expect_close(plain(got.scores_), plain(want.scores_), what + " scores");
    EXPECT_EQ(plain(got.status_), plain(want.status_)) << what;
    EXPECT_EQ(plain(got.guides_), plain(want.guides_)) << what;
    expect_close(plain(got.grad_rows_), plain(want.grad_rows_), what + " rows");
    EXPECT_EQ(got.path_runs_, want.path_runs_) << what;
    EXPECT_EQ(got.end_cells_, want.end_cells_) << what;
}

template <class E>
double grad_sum(const E& e) {
    if (e.grad_mode_ == static_cast<std::int32_t>(GradMode::None)) return 0.0;
    const AlignParams s = e.blocked_sum_(e.alphabet(), nullptr);
    double t = s.gap_open_a + s.gap_extend_a + s.gap_open_b + s.gap_extend_b;
    for (double v : s.matrix) t += v;
    return t;
}

// The stand-in at one level, with that level's own lane counts.
struct LevelKernels : stand_in::Installed {
    explicit LevelKernels(int level)
        : stand_in::Installed(level, kernel_tables[level].lanes_f32, kernel_tables[level].lanes_f64) {}
};

template <class C>
class InterpairPass : public ::testing::Test {};
TYPED_TEST_SUITE(InterpairPass, AllCombos);

TYPED_TEST(InterpairPass, LanesStoreWhatThePerPairRouteStores) {
    using T = typename TypeParam::T;
    using E = BatchEngine<T, TypeParam::G, TypeParam::M>;
    const Segments c = corpus(2201);
    for (const int level : runnable_isa_levels()) {
        LevelKernels kernels(level);
        for (const auto gm : {GradMode::Hard, GradMode::None, GradMode::Soft})
            for (const bool keep : {false, true}) {
                if (gm == GradMode::None && !keep) continue;  // the score-only pass
                for (const std::int32_t hb : {512, 20}) {
                    const std::int32_t g = static_cast<std::int32_t>(gm);
                    E want = make_engine<E>(g, false, 2, c, level, hb);
                    want.score_and_grad_with_dp(keep);
                    const double want_sum = want.hold_grads_and_sum_(false);
                    for (const std::int32_t threads : {1, 3, 8}) {
                        E got = make_engine<E>(g, true, threads, c, level, hb);
                        stand_in::calls() = 0;
                        got.score_and_grad_with_dp(keep);
                        const std::string what = "level " + std::to_string(level) + " mode " +
                                                 std::to_string(g) + " keep " +
                                                 std::to_string(keep) + " hb " + std::to_string(hb) +
                                                 " threads " + std::to_string(threads);
                        // Soft groups (eager guides) are filled like hard ones.
                        // Linear global lanes start at four (double at sse2 has two).
                        if (TypeParam::G == GapModel::Linear &&
                                   TypeParam::M == AlignMode::Global &&
                                   interpair_lanes<T>(level) < 4) {
                            // (The Auto segment follows the process level.) Soft
                            // plans keep such groups; the pass refuses their fill.
                            if (gm != GradMode::Soft) {
                                for (const LaneGroup& gr : got.inter_plan_.groups)
                                    EXPECT_NE(got.inter_plan_.lane_level[got.inter_plan_.order[gr.begin]],
                                              level)
                                        << what;
                            }
                            EXPECT_EQ(stand_in::calls(), 0) << what;
                        } else {
                            EXPECT_GE(stand_in::calls(), 2) << what;
                        }
                        if (gm == GradMode::Soft) {
                            EXPECT_FALSE(got.inter_plan_.groups.empty()) << what;
                            expect_soft_results_close(got, want, what);
                            const double got_sum = got.hold_grads_and_sum_(false);
                            EXPECT_NEAR(got_sum, want_sum, 1e-12 * std::max(1.0, std::fabs(want_sum))) << what;
                            EXPECT_NEAR(grad_sum(got), grad_sum(want), 1e-10 * std::fabs(grad_sum(want))) << what;
                            continue;
                        }
                        expect_same_results(got, want, what);
                        EXPECT_EQ(got.hold_grads_and_sum_(false), want_sum) << what;
                        EXPECT_EQ(grad_sum(got), grad_sum(want)) << what;
                    }
                }
            }
    }
}

// Without the soft kernel slot every soft member takes its per-pair route:
// the per-pair soft pass on the lane view of a filled group (which must leave
// the group's tables to the later lanes' tracebacks) or the whole per-pair
// work item in a group without fill; either way the per-pair bits.
// Every level's soft slot emptied (the Auto segment runs at the process
// level), and put back however the test ends.
struct NoSoftKernels {
    InterpairSoftFn saved[kKernelTableCount];
    NoSoftKernels() {
        for (int k = 0; k < kKernelTableCount; ++k) {
            saved[k] = kernel_tables[k].interpair_soft;
            kernel_tables[k].interpair_soft = nullptr;
        }
    }
    ~NoSoftKernels() {
        for (int k = 0; k < kKernelTableCount; ++k) kernel_tables[k].interpair_soft = saved[k];
    }
    NoSoftKernels(const NoSoftKernels&) = delete;
    NoSoftKernels& operator=(const NoSoftKernels&) = delete;
};

TYPED_TEST(InterpairPass, SoftWithoutTheSoftKernelStoresThePerPairResults) {
    using E = BatchEngine<typename TypeParam::T, TypeParam::G, TypeParam::M>;
    const Segments c = corpus(2203);
    const std::int32_t g = static_cast<std::int32_t>(GradMode::Soft);
    for (const int level : runnable_isa_levels()) {
        LevelKernels kernels(level);
        const NoSoftKernels no_soft;
        for (const int guide : {0, 1, 2})  // eager, lazy, posterior
            for (const bool keep : {false, true}) {
                auto with_guide = [guide](E e) {
                    e.settings_.soft_guide_lazy = guide == 1;
                    e.settings_.soft_guide_posterior = guide == 2;
                    return e;
                };
                E want = with_guide(make_engine<E>(g, false, 2, c, level, 512));
                want.score_and_grad_with_dp(keep);
                for (const std::int32_t threads : {1, 3}) {
                    E got = with_guide(make_engine<E>(g, true, threads, c, level, 512));
                    stand_in::calls() = 0;
                    got.score_and_grad_with_dp(keep);
                    const std::string what = "level " + std::to_string(level) + " guide " +
                                             std::to_string(guide) + " keep " + std::to_string(keep) +
                                             " threads " + std::to_string(threads);
                    EXPECT_FALSE(got.inter_plan_.groups.empty()) << what;
                    const bool refused = TypeParam::G == GapModel::Linear &&
                                         TypeParam::M == AlignMode::Global &&
                                         interpair_lanes<typename TypeParam::T>(level) < 4;
                    if ((guide == 0 || keep) && !refused) EXPECT_GE(stand_in::calls(), 2) << what;
                    else EXPECT_EQ(stand_in::calls(), 0) << what;
                    expect_same_results(got, want, what);
                }
            }
    }
}

// A lane whose counts stop conserving letters is not ok and takes the
// per-pair route. The slot's wrapper hands the kernel a table in which
// exp(S[C][G]/T) is the negative x near sqrt(3) - 3 where the 2 x 2 total
// x^2 + 6x + 6 of unit factors (linear global) nearly vanishes: only a lane
// that sets a C of A against a G of B cancels, into huge counts of both
// signs that nothing in the range checks catches. No caller makes such a
// factor; the wrapper stands for a pass whose sums lost their precision.
namespace skewed {
InterpairSoftFn real = nullptr;
int calls = 0;
void soft(InterpairSoftArgs* a) {
    const std::size_t K = static_cast<std::size_t>(a->alphabet_size);
    std::vector<double> table(a->exp_subst, a->exp_subst + K * K);
    table[1 * K + 2] = (std::sqrt(3.0) - 3.0) + 1e-12;
    const double* kept = a->exp_subst;
    a->exp_subst = table.data();
    real(a);
    a->exp_subst = kept;
    ++calls;
}
}  // namespace skewed

template <class T>
void expect_unconserved_lane_takes_the_per_pair_route() {
    using E = BatchEngine<T, GapModel::Linear, AlignMode::Global>;
    const AlignParams unit(Alphabet::get("ACGT"));  // every factor 1
    const std::vector<std::string> a = {"AA", "CC", "AT", "TA", "AG", "TT", "CC", "GA"};
    const std::vector<std::string> b = {"AA", "GG", "TA", "AT", "TT", "AA", "GG", "GA"};
    const std::int32_t g = static_cast<std::int32_t>(GradMode::Soft);
    for (const int level : runnable_isa_levels()) {
        BatchSettings s;
        s.n_threads = 1;
        s.fill_interpair = 0;
        E want(g, s);
        want.add_many(Views(a.begin(), a.end()), Views(b.begin(), b.end()), unit, level);
        want.score_and_grad_with_dp(false);
        s.fill_interpair = 1;
        E got(g, s);
        got.add_many(Views(a.begin(), a.end()), Views(b.begin(), b.end()), unit, level);
        const InterpairSoftFn saved = kernel_tables[level].interpair_soft;
        skewed::real = saved;
        skewed::calls = 0;
        kernel_tables[level].interpair_soft = &skewed::soft;
        got.score_and_grad_with_dp(false);
        kernel_tables[level].interpair_soft = saved;
        const std::string what = "level " + std::to_string(level);
        ASSERT_GE(skewed::calls, 1) << what;
        // Every group holds a C-against-G lane next to ordinary ones.
        for (const LaneGroup& gr : got.inter_plan_.groups) EXPECT_GE(gr.end - gr.begin, 2u) << what;
        EXPECT_EQ(plain(got.status_), plain(want.status_)) << what;
        EXPECT_EQ(plain(got.guides_), plain(want.guides_)) << what;
        const std::size_t row = got.grad_row_size();
        for (std::size_t i = 0; i < a.size(); ++i) {
            const bool cancels = a[i] == "CC";
            // The cancelling lane: the per-pair pass's bits; the others: the
            // kernel's values, to rounding.
            const double tol = cancels ? 0.0 : 1e-12;
            EXPECT_NEAR(got.scores_[i], want.scores_[i], tol * std::max(1.0, std::fabs(want.scores_[i])))
                << what << " pair " << i;
            for (std::size_t k = 0; k < row; ++k) {
                const double x = got.grad_rows_[i * row + k];
                const double y = want.grad_rows_[i * row + k];
                EXPECT_NEAR(x, y, tol * std::max(1.0, std::fabs(y))) << what << " pair " << i << " entry " << k;
            }
        }
    }
}

TEST(InterpairSoftPass, ALaneThatDoesNotConserveLettersTakesThePerPairRoute) {
    expect_unconserved_lane_takes_the_per_pair_route<float>();
    expect_unconserved_lane_takes_the_per_pair_route<double>();
}

TYPED_TEST(InterpairPass, BandedLanesStoreWhatThePerPairBandedItemStores) {
    using T = typename TypeParam::T;
    using E = BatchEngine<T, TypeParam::G, TypeParam::M>;
    const Segments c = corpus(2202);
    constexpr bool affine = TypeParam::G == GapModel::Affine;
    for (const int level : runnable_isa_levels()) {
        LevelKernels kernels(level);
        for (const auto gm : {GradMode::Hard, GradMode::None})
            for (const std::int32_t bandwidth : {1, 3, 100}) {
                const std::int32_t g = static_cast<std::int32_t>(gm);
                E want = make_engine<E>(g, false, 2, c, level, 512);
                want.score_and_grad_with_dp(true);  // guides of the full alignments
                want.banded_grad_with_dp(bandwidth, false, false);
                for (const std::int32_t threads : {1, 3, 8}) {
                    E got = make_engine<E>(g, true, threads, c, level, 512);
                    got.settings_.fill_interpair = 0;
                    got.score_and_grad_with_dp(true);
                    got.settings_.fill_interpair = 1;
                    stand_in::calls() = 0;
                    const double sum = got.banded_grad_with_dp(bandwidth, false, false);
                    const std::string what = "level " + std::to_string(level) + " mode " +
                                             std::to_string(g) + " band " +
                                             std::to_string(bandwidth) + " threads " +
                                             std::to_string(threads);
                    if (affine) {
                        EXPECT_GT(got.banded_plan_.groups.size(), 4u) << what;
                        EXPECT_GT(stand_in::calls(), 0) << what;
                    } else {
                        EXPECT_TRUE(got.banded_plan_.groups.empty()) << what;
                        EXPECT_EQ(stand_in::calls(), 0) << what;
                    }
                    expect_same_results(got, want, what);
                    EXPECT_EQ(sum, want.hold_grads_and_sum_(false)) << what;
                    EXPECT_EQ(grad_sum(got), grad_sum(want)) << what;
                }
            }
    }
}

// Pending guides (left by a score-only pass) are made before the band is
// built, exactly as the per-pair banded item makes them.
TEST(InterpairBandedPass, PendingGuidesAreMadeFirst) {
    using E = BatchEngine<float, GapModel::Affine, AlignMode::Local>;
    const Segments c = corpus(2203);
    const int level = runnable_isa_levels().back();
    LevelKernels kernels(level);
    E want = make_engine<E>(static_cast<std::int32_t>(GradMode::None), false, 3, c, level, 512);
    E got = make_engine<E>(static_cast<std::int32_t>(GradMode::None), true, 3, c, level, 512);
    for (E* e : {&want, &got}) {
        e->score_and_grad_with_dp(false);  // score-only: every guide pending
        EXPECT_EQ(e->status_[7], 0x0B);
        e->banded_grad_with_dp(2, false, false);
    }
    EXPECT_GT(stand_in::calls(), 0);
    expect_same_results(got, want, "pending guides");
}

// A pair whose writes fail part-way (here its stored path has no slot) holds
// its new score, and none of its old valid bits says otherwise: as a lane
// of a group and as a single of the per-pair route alike.
TEST(InterpairPassFailure, AFailedPairKeepsNoStaleValidBits) {
    using E = BatchEngine<double, GapModel::Affine, AlignMode::Global>;
    LevelKernels kernels(IsaLevel::Sse2);
    for (const bool interpair : {true, false}) {
        E e(static_cast<std::int32_t>(GradMode::Hard), BatchSettings{});
        e.settings_.n_threads = 1;
        e.settings_.fill_interpair = interpair ? 1 : 0;
        const AlignParams p = dna_params(1.5, -0.75, 1.25, 0.5);
        e.add_many(Views{"ACGTAC", "ACGTTA"}, Views{"ACGAC", "ACGTA"}, p, IsaLevel::Sse2);
        e.add_many(Views{"TTTTTTTTTTTTTTTTTTTT"}, Views{"TTTTTTTTTTTTTTTTTTTT"}, p,
                   IsaLevel::Sse2);  // a group of its own
        e.score_and_grad_with_dp(false);
        EXPECT_EQ(plain(e.status_), std::vector<std::uint8_t>(3, 0x07));
        const std::vector<double> scores = plain(e.scores_);
        for (double& s : e.scores_) s = -99.0;
        for (std::uint8_t& s : e.status_) s = 0x47;  // scored, gradient valid and held bits
        // No stored-path slots: every pair it reaches fails after its
        // score, gradient row and guide, and pair 0's refusal is raised.
        const std::string refusal = "ulmora: internal: no stored-path slot for pair 0";
        if (interpair) {
            ASSERT_EQ(e.inter_plan_.groups.size(), 2u);
            expect_error<std::logic_error>([&] { e.score_and_grad_inter_(true); }, refusal);
        } else {
            expect_error<std::logic_error>([&] { e.score_and_grad_dynamic_(true); }, refusal);
        }
        // In index order the worker stops at pair 0. A lane group tries its
        // every member, whatever its index, so that a refused member cannot
        // hide a lower one behind it; pair 2's group lies above the refusal
        // and is left out.
        const std::vector<std::uint64_t> reached =
            interpair ? std::vector<std::uint64_t>{0, 1} : std::vector<std::uint64_t>{0};
        for (std::uint64_t i = 0; i < 3; ++i) {
            const bool tried = std::find(reached.begin(), reached.end(), i) != reached.end();
            EXPECT_EQ(e.scores_[i], tried ? scores[i] : -99.0) << interpair << i;
            EXPECT_EQ(e.status_[i], tried ? PairStatus::PathValid : 0x47) << interpair << i;
        }
    }
}

// Spare lanes repeat the last member in score_and_grad; in banded_grad they
// align nothing. What the pass passed to the kernel shows it.
TEST(InterpairPassRecord, SpareLanesAndTheRecordFields) {
    using E = BatchEngine<float, GapModel::Affine, AlignMode::Local>;
    LevelKernels kernels(IsaLevel::Sse2);  // four float lanes
    E e(static_cast<std::int32_t>(GradMode::Hard), BatchSettings{});
    const AlignParams p = dna_params(1.5, -0.75, 1.25, 0.5);
    e.add_many(Views{"ACGTAC", "ACG"}, Views{"ACGAC", "ACGTA"}, p, IsaLevel::Sse2);
    e.score_and_grad_with_dp(false);
    ASSERT_EQ(stand_in::calls(), 1);
    InterpairArgs<float> a = stand_in::last_args<float>();
    // Ordered by B, then A: pair 1 (B 5, A 3), then pair 0 (B 5, A 6).
    EXPECT_EQ(e.inter_plan_.order, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(a.max_len_a, 6);
    EXPECT_EQ(a.max_len_b, 5);
    EXPECT_EQ(a.lens_b, nullptr);
    EXPECT_EQ(a.mode, 1);
    EXPECT_EQ(a.linear, 0);
    EXPECT_EQ(a.band_lo, nullptr);
    EXPECT_EQ(a.gap_open_b, static_cast<float>(p.gap_open_b));
    e.banded_grad_with_dp(2, false, false);
    ASSERT_EQ(stand_in::calls(), 2);
    a = stand_in::last_args<float>();
    EXPECT_NE(a.band_lo, nullptr);
    EXPECT_EQ(a.lens_b, nullptr);
}

}  // namespace
}  // namespace ulmora
