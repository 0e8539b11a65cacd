// The lane-group pass of align() against its per-problem pass (fill
// "striped"): scores bit for bit and hard gradients exactly (integer costs),
// soft within 1e-12, at every level and thread count, with counting wrappers
// around the real kernels to see that the groups ran in lanes. Also the
// score-only groups through a stand-in in the empty score slot, the band
// arrays of a guided lane, errors inside a group, refused allocations and
// the soft hand-backs to the per-problem path.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_refusal.h"
#include "batch/batch_engine.h"
#include "dp/isa.h"
#include "interpair_stand_in.h"
#include "kernels/interpair_soft_args.h"
#include "owned_problems.h"
#include "test_support.h"

namespace ulmora {
namespace {

// Every score is a whole number, so any sum of them is exact in float as in double at these
// lengths, and two kernels that add in a different order still agree bit for bit. Mismatches vary
// with the letters: A against C costs -1 - 1 = -2, A against G costs -1 - 0 = -1.
AlignParams int_params() {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? 2.0 : -1.0 - (x + y) % 2;
    // The two sides get different opening costs, so a kernel that swapped the gap directions would
    // change the score.
    p.gap_open_a = 2.0;
    p.gap_extend_a = 1.0;
    p.gap_open_b = 1.0;
    p.gap_extend_b = 1.0;
    return p;
}

// Costs that round in binary, for the comparisons that must hold without exact sums. The matrix is
// not symmetric: letter 0 against 3 gives -0.6 - 0.33 = -0.93, letter 3 against 0 gives -0.27, so
// a transposed lookup shows up too.
AlignParams real_params() {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? 1.375 : -0.6 + 0.11 * (x - y);
    p.gap_open_a = 1.3;
    p.gap_extend_a = 0.45;
    p.gap_open_b = 0.9;
    p.gap_extend_b = 0.55;
    return p;
}

// The fill letter is only a placeholder, since each position is drawn anew. One draw is taken per
// letter, so the generator's state after the call depends on n, and changing one length shifts
// every later string of a corpus.
std::string dna(std::mt19937& rng, std::size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Strings and the problems viewing them; guides only when asked.
struct Corpus {
    std::vector<std::string> a, b;
    std::vector<std::vector<std::int32_t>> guides;
    // Pairs go in by index, so b needs at least as many strings as a. The guides are copied as
    // they stand: empty unless add_guides() ran before this call.
    OwnedProblems problems() const {
        OwnedProblems out;
        for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a[i], b[i]);
        out.guides = guides;
        return out;
    }
};

// Ragged lengths around a few sizes, so that groups form with B lengths
// that differ inside them; empty sequences; one A past a small hb_cutoff;
// pairs with no positive local cell; equal pairs.
Corpus corpus(unsigned seed) {
    std::mt19937 rng(seed);
    Corpus c;
    // The edge cases are paired by position with the list below: an empty A, then an empty B, then
    // two pairs sharing no letter, then lengths that differ by one, then an equal pair.
    c.a = {"", "ACGT", "AAAA", "CCCCCC", "ACGT", "ACGTA", "GATTACA"};
    c.b = {"GAT", "", "CCCCC", "AAAA", "ACGTT", "ACGT", "GATTACA"};
    for (int k = 0; k < 70; ++k) {
        // The base runs through 3, 14, 25 and 36. A adds 0 to 5 letters and B adds 0 to 8, so
        // pairs of one base have close but unequal lengths, and B never passes 44 letters.
        const std::size_t base = 3 + 11 * (k % 4);
        c.a.push_back(dna(rng, base + rng() % 6));
        c.b.push_back(dna(rng, base + rng() % 9));
    }
    // At 90 letters this is the longest sequence of the corpus: above the cutoff of 20 that one
    // test sets, and below 512.
    c.a.push_back(dna(rng, 90));
    c.b.push_back(dna(rng, 40));
    return c;
}

// Guided problems for the banded pass: a guide from a random walk, or none
// (the diagonal) when band > 0.
void add_guides(Corpus& c, std::mt19937& rng, bool all) {
    // Every problem first gets an empty guide, which is what a skipped one keeps. This also clears
    // the guides of an earlier call.
    c.guides.assign(c.a.size(), {});
    for (std::size_t i = 0; i < c.a.size(); ++i) {
        if (!all && i % 3 == 0) continue;
        const std::int32_t m = static_cast<std::int32_t>(c.a[i].size());
        const std::int32_t n = static_cast<std::int32_t>(c.b[i].size());
        // A guide has m + 1 entries, one for each row from 0, and starts at column 0. For an empty
        // A it is just {0}: the loop below does not run, so its division by m never sees zero.
        std::vector<std::int32_t> g(static_cast<std::size_t>(m) + 1, 0);
        for (std::int32_t r = 1; r <= m; ++r) {
            const std::int32_t diag = static_cast<std::int32_t>(
                std::llround(static_cast<double>(n) * r / static_cast<double>(m)));
            // The draw is cast to a signed type before 1 is taken off; in the generator's unsigned
            // type a draw of 0 would wrap instead of giving -1.
            const std::int32_t jitter = static_cast<std::int32_t>(rng() % 3) - 1;
            // The clamp keeps each entry in 0..n and the outer max keeps the guide from stepping
            // back. With m = 3 and n = 5 the diagonal is 2, 3, 5; jitters of +1, -1, +1 turn it
            // into 3, max(3, 2) = 3 and min(5, 6) = 5.
            g[r] = std::max(g[r - 1], std::min(n, std::max(0, diag + jitter)));
        }
        if (m > 0) g[m] = std::max(g[m - 1], g[m]);
        c.guides[i] = g;
    }
}

// Counts the calls of the real kernels of one level, and the soft lanes
// they reported as failed; restores the entry after.
struct Counting {
    // The state is static because the table holds plain function pointers, which can't carry an
    // object. So only one Counting may be alive at a time: a second one on the same level would
    // save the wrapper as the real kernel, and the wrapper would then call itself without end.
    static inline KernelTable real{};
    // Worker threads raise these at the same time, hence the atomics. The other static members are
    // plain because they are set before a run and only read during it.
    static inline std::atomic<int> fills{0}, banded_fills{0}, softs{0}, soft_failed_lanes{0};
    static inline int soft_lanes = 0;
    // Turns lane 0 of every soft call off after the call, its outputs NaN.
    static inline bool fail_lane0 = false;
    int level;
    KernelTable saved;
    template <class T>
    static void fill(InterpairArgs<T>* a) {
        // The count goes up before the real kernel runs, so it tells how many calls were made,
        // whatever their outcome. Banded calls are counted in both counters.
        ++fills;
        if (a->band_lo != nullptr) ++banded_fills;
        interpair_fill_slot<T>(real)(a);
    }
    static void soft(InterpairSoftArgs* a) {
        ++softs;
        // The real kernel has to run first, because the ok flags are its output. Lanes it failed
        // itself are counted before lane 0 is forced off, so soft_failed_lanes holds no forced
        // failure.
        real.interpair_soft(a);
        for (int l = 0; l < soft_lanes; ++l) soft_failed_lanes += a->ok[l] == 0 ? 1 : 0;
        if (!fail_lane0) return;
        a->ok[0] = 0;
        // NaN makes a misuse visible: if the engine added any of these values to a score or
        // gradient, the total would become NaN and miss every tolerance.
        a->log_z[0] = std::nan("");
        a->subst_grad[0] = std::nan("");
        a->gap_grad[0] = std::nan("");
    }
    // Saves the level's whole entry, resets the counters and then puts the wrappers in. A test
    // that wants fail_lane0 must therefore set it after construction, since it is cleared here.
    explicit Counting(int lvl) : level(lvl), saved(kernel_tables[lvl]) {
        real = saved;
        fills = 0;
        banded_fills = 0;
        softs = 0;
        soft_failed_lanes = 0;
        fail_lane0 = false;
        soft_lanes = saved.lanes_f64;
        KernelTable& t = kernel_tables[lvl];
        // An empty slot stays empty. A wrapper there would make the level look as if it had the
        // kernel, and would then call through null.
        if (t.interpair_fill_f32 != nullptr) t.interpair_fill_f32 = &fill<float>;
        if (t.interpair_fill_f64 != nullptr) t.interpair_fill_f64 = &fill<double>;
        if (t.interpair_soft != nullptr) t.interpair_soft = &soft;
    }
    // Putting back the whole entry undoes the wrappers even when a failed assertion leaves the
    // test early, so later tests meet the real kernels.
    ~Counting() {
        kernel_tables[level] = saved;
        fail_lane0 = false;
    }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
};

// Runs one batch on a fresh engine, so nothing is carried over between the runs being compared.
// The settings come by value: the thread count and the interpair switch are overwritten here
// without touching the caller's copy, while its other fields pass through.
template <class E>
BatchResult run(std::int32_t grad_mode, bool interpair, std::int32_t threads,
                const StreamProblems& problems, const AlignParams& params,
                std::int32_t band, std::int32_t level, BatchSettings s = {}) {
    s.n_threads = threads;
    s.fill_interpair = interpair ? 1 : 0;
    E e(grad_mode, s);
    return e.align_stream(problems, params, band, level);
}

// Lays a gradient out as one vector, so that it can be compared in one go. For the four-letter
// alphabet, index 0 to 15 is the matrix, 16 and 17 are the A gap's open and extend, 18 and 19 the
// B gap's.
std::vector<double> flat(const AlignParams& g) {
    std::vector<double> v = g.matrix;
    v.insert(v.end(), {g.gap_open_a, g.gap_extend_a, g.gap_open_b, g.gap_extend_b});
    return v;
}

// The tolerance is relative above 1 and absolute below: a wanted value of 250 allows 2.5e-10, one
// of 0.3 allows 1e-12. A NaN on either side fails.
void expect_close(const std::vector<double>& got, const std::vector<double>& want,
                  const std::string& what) {
    // Guards the indexing below. It leaves only this helper, so the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], 1e-12 * std::max(1.0, std::fabs(want[k]))) << what << ", " << k;
}

template <class C>
class StreamInter : public ::testing::Test {};
TYPED_TEST_SUITE(StreamInter, AllCombos);

TYPED_TEST(StreamInter, LaneGroupsGiveThePerProblemResults) {
    using T = typename TypeParam::T;
    using E = BatchEngine<T, TypeParam::G, TypeParam::M>;
    const Corpus c = corpus(2601);
    const OwnedProblems problems = c.problems();
    for (const int level : runnable_isa_levels()) {
        for (const GradMode gm : {GradMode::None, GradMode::Hard, GradMode::Soft}) {
            const bool soft = gm == GradMode::Soft;
            // Soft results are compared within a tolerance and can use costs that round; the other
            // modes are compared with EXPECT_EQ and need the integer ones.
            const AlignParams p = soft ? real_params() : int_params();
            const auto g = static_cast<std::int32_t>(gm);
            for (const std::int32_t hb : {512, 20}) {
                BatchSettings s;
                s.hb_cutoff = hb;
                const BatchResult want = run<E>(g, false, 1, problems, p, 0, level, s);
                for (const std::int32_t threads : {1, 3, 8}) {
                    const std::string what = "level " + std::to_string(level) + ", grad " +
                                             std::to_string(g) + ", hb " + std::to_string(hb) +
                                             ", threads " + std::to_string(threads);
                    // Built inside the innermost loop so that each run starts from zero counts and
                    // the table is restored before the next one. The reference run above goes
                    // through the real kernels.
                    Counting counting(level);
                    const BatchResult got = run<E>(g, true, threads, problems, p, 0, level, s);
                    if (soft) {
                        expect_close(got.scores, want.scores, what);
                        expect_close(flat(got.grad), flat(want.grad), what);
                        EXPECT_GT(Counting::softs, 0) << what;
                    } else {
                        EXPECT_EQ(got.scores, want.scores) << what;
                        EXPECT_EQ(flat(got.grad), flat(want.grad)) << what;
                        // The condition under which lane fills are expected. An affine or local
                        // engine meets it at any width, a linear global one only from four lanes
                        // on, and only hard gradients count, because score-only groups don't use
                        // the fill slot. Equal results alone would not show that the lanes were
                        // used.
                        const bool gate = (TypeParam::G == GapModel::Affine ||
                                           TypeParam::M == AlignMode::Local ||
                                           interpair_lanes<T>(level) >= 4) &&
                                          gm == GradMode::Hard;
                        if (gate) {
                            EXPECT_GT(Counting::fills, 0) << what;
                        } else {
                            EXPECT_EQ(Counting::fills, 0) << what;
                        }
                    }
                }
            }
        }
    }
}

TYPED_TEST(StreamInter, GuidedLaneGroupsGiveThePerProblemResults) {
    using T = typename TypeParam::T;
    using E = BatchEngine<T, TypeParam::G, TypeParam::M>;
    std::mt19937 rng(77);
    for (const bool all_guided : {true, false}) {
        Corpus c = corpus(2602);
        add_guides(c, rng, all_guided);
        const OwnedProblems problems = c.problems();
        for (const int level : runnable_isa_levels()) {
            for (const GradMode gm : {GradMode::None, GradMode::Hard}) {
                const auto g = static_cast<std::int32_t>(gm);
                // Band 100 is wider than any sequence of the corpus, whose longest has 90 letters,
                // while 0 and 1 leave very narrow windows.
                for (const std::int32_t band : {0, 1, 3, 100}) {
                    // A problem without a guide needs a band above 0, so the mixed corpus skips
                    // band 0.
                    if (band == 0 && !all_guided) continue;
                    const AlignParams p = int_params();
                    const BatchResult want = run<E>(g, false, 1, problems, p, band, level);
                    for (const std::int32_t threads : {1, 3}) {
                        const std::string what = "level " + std::to_string(level) + ", grad " +
                                                 std::to_string(g) + ", band " +
                                                 std::to_string(band) + ", threads " +
                                                 std::to_string(threads);
                        Counting counting(level);
                        const BatchResult got = run<E>(g, true, threads, problems, p, band, level);
                        EXPECT_EQ(got.scores, want.scores) << what;
                        EXPECT_EQ(flat(got.grad), flat(want.grad)) << what;
                        // Linear engines band every problem alone.
                        if (TypeParam::G == GapModel::Affine) {
                            // Unlike the unbanded test, this also expects fills under
                            // GradMode::None: a guided score-only group does go through the fill
                            // slot.
                            EXPECT_GT(Counting::banded_fills, 0) << what;
                        } else {
                            EXPECT_EQ(Counting::fills, 0) << what;
                        }
                    }
                }
            }
        }
    }
}

// A score-only stand-in for the empty score slot: the fill stand-in on
// tables of its own, each lane's score read at its own end cell (global) or
// taken from the fill (local). Records whether it saw per-lane B lengths.
struct ScoreStandIn {
    static inline std::atomic<int> calls{0}, ragged_calls{0};
    template <class T>
    static void score(InterpairArgs<T>* a) {
        ++calls;
        if (a->lens_b != nullptr) ++ragged_calls;
        const int W = stand_in::lane_count<T>();
        const std::size_t st = static_cast<std::size_t>(a->max_len_b) + 1;
        // The product starts from a std::size_t, so it is computed at that width and not in int.
        const std::size_t cells = static_cast<std::size_t>(W) * st * (a->max_len_a + 1);
        std::vector<T> vm(cells), vx(cells), vy(cells);
        std::vector<std::int32_t> ei(W), ej(W);
        // Works on a copy of the record, so the private tables and end cells never reach the
        // caller's record. The copy still points at the caller's scores, which is how the fill
        // delivers a local score and why local mode can return right after it.
        InterpairArgs<T> f = *a;
        f.vm = vm.data();
        f.vx = a->linear ? nullptr : vx.data();
        f.vy = a->linear ? nullptr : vy.data();
        f.end_i = ei.data();
        f.end_j = ej.data();
        stand_in::fill<T>(&f);
        if (a->mode == 1) return;
        for (int l = 0; l < W; ++l) {
            const std::size_t i = static_cast<std::size_t>(a->lens_a[l]);
            // Without lens_b all lanes share the longest B. With it, a shorter lane must be read
            // at its own last column, since the cells beyond belong to padding.
            const std::size_t j = a->lens_b != nullptr ? static_cast<std::size_t>(a->lens_b[l])
                                                       : static_cast<std::size_t>(a->max_len_b);
            // Lanes are interleaved within a cell. With W = 4 and max_len_b = 5, st is 6, and lane
            // 1 of cell (2, 3) lies at 4 * (2 * 6 + 3) + 1 = 61.
            const std::size_t at = static_cast<std::size_t>(W) * (i * st + j) + l;
            T best = vm[at];
            if (!a->linear) {
                if (vx[at] > best) best = vx[at];
                if (vy[at] > best) best = vy[at];
            }
            a->scores[l] = best;
        }
    }
};

TYPED_TEST(StreamInter, ScoreOnlyGroupsUseTheScoreSlotWhenFilled) {
    using T = typename TypeParam::T;
    using E = BatchEngine<T, TypeParam::G, TypeParam::M>;
    const Corpus c = corpus(2603);
    const OwnedProblems problems = c.problems();
    const AlignParams p = real_params();
    const auto none = static_cast<std::int32_t>(GradMode::None);
    for (const int level : runnable_isa_levels()) {
        const BatchResult want = run<E>(none, false, 1, problems, p, 0, level);
        for (const bool slot : {false, true}) {
            stand_in::Installed kernels(level, kernel_tables[level].lanes_f32,
                                        kernel_tables[level].lanes_f64);
            KernelTable& t = kernel_tables[level];
            t.interpair_score_f32 = slot ? &ScoreStandIn::score<float> : nullptr;
            t.interpair_score_f64 = slot ? &ScoreStandIn::score<double> : nullptr;
            for (const std::int32_t threads : {1, 3}) {
                ScoreStandIn::calls = 0;
                ScoreStandIn::ragged_calls = 0;
                stand_in::calls() = 0;
                const std::string what = "level " + std::to_string(level) + (slot ? ", slot" : "");
                const BatchResult got = run<E>(none, true, threads, problems, p, 0, level);
                EXPECT_EQ(got.scores, want.scores) << what;
                // Without a gradient mode the returned gradient has to equal freshly constructed
                // parameters.
                EXPECT_EQ(flat(got.grad), flat(AlignParams(p.alphabet))) << what;
                const bool gate = TypeParam::G == GapModel::Affine ||
                                  TypeParam::M == AlignMode::Local || interpair_lanes<T>(level) >= 4;
                if (!gate) continue;
                // Score-only groups never call the fill (the stand-in's own
                // fill calls are the score stand-in's); without the slot the
                // members run alone, without any lane kernel.
                if (slot) {
                    EXPECT_GT(ScoreStandIn::calls, 0) << what;
                    EXPECT_GT(ScoreStandIn::ragged_calls, 0) << what;
                    // (The stand-in's own counter is not atomic.)
                    if (threads == 1) {
                        // Each score call makes one fill call, so equal counts prove that the
                        // engine itself called no fill.
                        EXPECT_EQ(stand_in::calls(), ScoreStandIn::calls) << what;
                    }
                } else {
                    EXPECT_EQ(stand_in::calls(), 0) << what;
                }
            }
        }
    }
}

TEST(StreamInter, BandArraysOfTheWorkedExample) {
    // Global, w = 1, m = 3, n = 5, no guide: g = (0, 2, 3, 5).
    using Banded = BandedDp<double, GapModel::Affine, AlignMode::Global>;
    const AlignParams p = int_params();
    const std::vector<std::uint8_t> a = {0, 1, 2};
    const std::vector<std::uint8_t> b = {0, 1, 2, 3, 0};
    Banded s(IsaLevel::Auto);
    s.set_problem(a.data(), 3, b.data(), 5, &p, 1, {});
    EXPECT_EQ(s.guide_j, (std::vector<std::int32_t>{0, 2, 3, 5}));
    BandArrays bands;
    // Two lanes with only lane 0 filled, so that the spare lane shows what reset() leaves behind.
    const std::size_t W = 2;
    bands.reset(W, 3, 5);
    add_lane_band(bands, s, 0, W);
    auto lane = [&](const std::vector<std::int32_t>& v, std::size_t l) {
        std::vector<std::int32_t> out;
        // Row i of lane l lies at i * W + l: row 2 is index 4 for lane 0 and index 5 for lane 1.
        // Row 0 is left out.
        for (std::size_t i = 1; i <= 3; ++i) out.push_back(v[i * W + l]);
        return out;
    };
    // The lower bounds are the guide less w: 2 - 1, 3 - 1 and 5 - 1. The upper bounds are not
    // simply the guide plus w: row 2 reaches column 5, not 4, and row 3 stops at n = 5.
    EXPECT_EQ(lane(bands.band_lo, 0), (std::vector<std::int32_t>{1, 2, 4}));
    EXPECT_EQ(lane(bands.band_hi, 0), (std::vector<std::int32_t>{3, 5, 5}));
    // The row arrays hold one value per row for all lanes and are wider than lane 0's band: row 3
    // starts at 1 although the lane starts at 4, and row 1 ends at 5 although the lane ends at 3.
    EXPECT_EQ(std::vector<std::int32_t>(bands.row_lo.begin() + 1, bands.row_lo.end()),
              (std::vector<std::int32_t>{1, 1, 1}));
    EXPECT_EQ(std::vector<std::int32_t>(bands.row_hi.begin() + 1, bands.row_hi.end()),
              (std::vector<std::int32_t>{5, 5, 5}));
    EXPECT_EQ(bands.col0_rows[0], 0);
    EXPECT_EQ(bands.row0_cols[0], 2);
    // The spare lane keeps an empty band in every row and no reach.
    EXPECT_EQ(lane(bands.band_lo, 1), (std::vector<std::int32_t>{1, 1, 1}));
    EXPECT_EQ(lane(bands.band_hi, 1), (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_EQ(bands.col0_rows[1], 0);
    EXPECT_EQ(bands.row0_cols[1], 0);
    // Row 0 of the row-indexed arrays keeps its reset value.
    EXPECT_EQ(bands.row_lo[0], 6);
    EXPECT_EQ(bands.row_hi[0], 0);
}

TEST(StreamInter, ABadLetterInTheThirdMemberNamesThatMember) {
    using E = BatchEngine<float, GapModel::Affine, AlignMode::Local>;
    Corpus c;
    for (int k = 0; k < 5; ++k) {
        c.a.push_back("ACGTACG");
        c.b.push_back("ACGTAC");
    }
    c.b[2] = "ACGNAC";
    const OwnedProblems problems = c.problems();
    for (const int level : runnable_isa_levels()) {
        for (const GradMode gm : {GradMode::None, GradMode::Hard, GradMode::Soft}) {
            Counting counting(level);
            BatchSettings s;
            // With more threads, a group holding only good problems could reach its kernel while
            // another one fails, and the count below would no longer be zero.
            s.n_threads = 1;
            E e(static_cast<std::int32_t>(gm), s);
            expect_error<std::invalid_argument>(
                [&] { e.align_stream(problems, int_params(), 0, level); },
                "ulmora: pair 2, sequence b: character 'N' at position 3 is not in alphabet "
                "\"ACGT\"");
            // With three lanes or more the first group holds problem 2; it
            // failed at its encoding, before its kernel call.
            const int lanes = gm == GradMode::Soft ? kernel_tables[level].lanes_f64
                                                   : kernel_tables[level].lanes_f32;
            if (lanes >= 3) {
                EXPECT_EQ(Counting::fills + Counting::softs, 0) << level;
            }
        }
    }
}

TEST(StreamInter, ARefusedAllocationFailsTheWholeCall) {
    using E = BatchEngine<double, GapModel::Affine, AlignMode::Global>;
    const Corpus c = corpus(2604);
    const OwnedProblems problems = c.problems();
    const AlignParams p = int_params();
    for (const GradMode gm : {GradMode::Hard, GradMode::Soft}) {
        const auto g = static_cast<std::int32_t>(gm);
        const BatchResult want = run<E>(g, true, 1, problems, p, 0, IsaLevel::Auto);
        int refused = 0;
        // Moves the refused allocation one step further each round until a call gets through, so
        // every allocation point on the way is tried. A fresh engine per round keeps buffers of a
        // failed call from hiding later points, and it is built before refusal starts, so only
        // align_stream() is under test.
        for (long n = 0;; ++n) {
            // Ends the test if the call never succeeds, where the loop would otherwise run
            // forever.
            ASSERT_LT(n, 20000);
            BatchSettings s;
            s.n_threads = 1;
            E e(g, s);
            bool done = false;
            refuse_allocation_after(n);
            try {
                const BatchResult got = e.align_stream(problems, p, 0, IsaLevel::Auto);
                // Refusal must stop before the comparisons, because flat() allocates as well.
                stop_refusing_allocations();
                EXPECT_EQ(got.scores, want.scores);
                EXPECT_EQ(flat(got.grad), flat(want.grad));
                done = true;
            } catch (const std::bad_alloc&) {
                stop_refusing_allocations();
                ++refused;
            }
            if (done) break;
        }
        // Shows that the sweep really hit allocations inside the call and did not succeed at once.
        EXPECT_GT(refused, 10);
    }
}

TEST(StreamInter, UnrepresentableSoftFactorsRunEveryProblemAlone) {
    using E = BatchEngine<double, GapModel::Affine, AlignMode::Global>;
    const Corpus c = corpus(2605);
    const OwnedProblems problems = c.problems();
    const AlignParams p = real_params();
    const auto soft = static_cast<std::int32_t>(GradMode::Soft);
    for (const int level : runnable_isa_levels()) {
        BatchSettings s;
        // A double overflows in exp() just above 709.78, and the exponent here is 1375.
        s.soft_temperature = 0.001;  // exp(1.375 / 0.001) is not finite
        s.soft_impl = SoftImpl::ScaledOrLog;
        const BatchResult want = run<E>(soft, false, 1, problems, p, 0, level, s);
        Counting counting(level);
        const BatchResult got = run<E>(soft, true, 3, problems, p, 0, level, s);
        EXPECT_EQ(Counting::softs, 0);
        // Each problem takes the same path in both runs, so the scores match exactly; the gradient
        // gets a tolerance because three threads may sum it in another order.
        EXPECT_EQ(got.scores, want.scores);
        expect_close(flat(got.grad), flat(want.grad), "scaled_or_log");
        s.soft_impl = SoftImpl::Scaled;
        EXPECT_THROW(run<E>(soft, true, 3, problems, p, 0, level, s), std::domain_error);
        EXPECT_EQ(Counting::softs, 0);
    }
}

TEST(StreamInter, AFailedSoftLaneRunsItsProblemAlone) {
    // Rows past a lane's A length are computed with letter 0; with that
    // letter's factors near DBL_MAX the shorter lane's ok goes off.
    using E = BatchEngine<double, GapModel::Linear, AlignMode::Global>;
    AlignParams p = real_params();
    // Row 0 of the matrix, the scores of an A letter. At temperature 1, exp(709.7) is about
    // 1.65e308, below the largest double of about 1.80e308, so each factor is finite but a product
    // of two is not.
    for (int k = 0; k < 4; ++k) p.matrix[k] = 709.7;
    for (int k = 1; k < 4; ++k) p.matrix[k * 4 + k] = 3.0;
    Corpus c;
    std::mt19937 rng(5);
    for (int k = 0; k < 2; ++k) {
        std::string s(8, 'C');
        // No sequence contains the letter A, so the huge factors can enter only through padded
        // rows and the true results stay moderate.
        for (char& x : s) x = "CGT"[rng() % 3];
        c.a.push_back(s);
        c.b.push_back(s);
    }
    // Problem 0 keeps 8 letters and problem 1 grows to 30, so a lane group of the two pads problem
    // 0 by 22 rows.
    c.a[1] += std::string(22, 'G');
    const OwnedProblems problems = c.problems();
    const auto soft = static_cast<std::int32_t>(GradMode::Soft);
    for (const int level : runnable_isa_levels()) {
        const BatchResult want = run<E>(soft, false, 1, problems, p, 0, level);
        Counting counting(level);
        const BatchResult got = run<E>(soft, true, 1, problems, p, 0, level);
        // Both problems share a single group, which is what makes the shorter one padded at all.
        EXPECT_EQ(Counting::softs, 1);
        EXPECT_GE(Counting::soft_failed_lanes, 1);
        // The failed lane's problem took the per-problem path: same bits.
        EXPECT_EQ(got.scores[0], want.scores[0]);
        expect_close(got.scores, want.scores, "level " + std::to_string(level));
        expect_close(flat(got.grad), flat(want.grad), "level " + std::to_string(level));
    }
}

TEST(StreamInter, EveryFailedSoftLaneTakesThePerProblemPath) {
    using E = BatchEngine<float, GapModel::Affine, AlignMode::Local>;
    const Corpus c = corpus(2606);
    const OwnedProblems problems = c.problems();
    const AlignParams p = real_params();
    const auto soft = static_cast<std::int32_t>(GradMode::Soft);
    for (const int level : runnable_isa_levels()) {
        const BatchResult want = run<E>(soft, false, 1, problems, p, 0, level);
        Counting counting(level);
        // Must follow the constructor, which clears the flag.
        Counting::fail_lane0 = true;
        const BatchResult got = run<E>(soft, true, 3, problems, p, 0, level);
        // More than three calls means that the forced failure was met in several groups, not in
        // one alone.
        EXPECT_GT(Counting::softs, 3);
        // Lane 0 of each group solved alone: the per-problem bits; the other
        // lanes the kernel's, close to them.
        expect_close(got.scores, want.scores, "level " + std::to_string(level));
        expect_close(flat(got.grad), flat(want.grad), "level " + std::to_string(level));
    }
}

}  // namespace
}  // namespace ulmora
