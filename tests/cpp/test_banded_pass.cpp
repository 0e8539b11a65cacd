// The banded pass of an engine: the longest-first order and its costs, the
// whole status bytes the pass leaves, pending guides made before the band,
// the hold, and equal results under both schedules and any thread count.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "batch/banded_schedule.h"
#include "batch/batch_engine.h"
#include "batch/seq_pair_batch.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Views = std::vector<std::string_view>;
using Affine = BatchEngine<double, GapModel::Affine, AlignMode::Global>;
using LinearLocal = BatchEngine<float, GapModel::Linear, AlignMode::Local>;

// Both gap sides get the same open and extend costs, so A and B differ only in their letters. The
// matrix is row-major over "ACGT": the entry for letters x and y sits at x * 4 + y, which puts T
// against T at 3 * 4 + 3.
AlignParams dna_params(double match, double mismatch, double open, double extend) {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? match : mismatch;
    p.gap_open_a = open;
    p.gap_extend_a = extend;
    p.gap_open_b = open;
    p.gap_extend_b = extend;
    return p;
}

BatchSettings settings_with(std::int32_t threads, bool sorted = false, bool interpair = false) {
    BatchSettings s;
    s.n_threads = threads;
    s.schedule_sorted = sorted ? 1 : 0;
    s.fill_interpair = interpair ? 1 : 0;
    return s;
}

// The views returned by va() and vb() point into the strings held here, so the Corpus has to stay
// alive and unchanged while they are in use.
struct Corpus {
    std::vector<std::string> a, b;
    Views va() const { return Views(a.begin(), a.end()); }
    Views vb() const { return Views(b.begin(), b.end()); }
};

// Builds 43 pairs, and the same seed repeats the same draws. The first three cover an empty A, an
// empty B and both empty. Of the 40 random ones, each k divisible by 7 (0, 7, ... 35) gives a long
// A of 150 to 249 letters and the others 0 to 29, so the cost per pair varies widely.
Corpus uneven_corpus(unsigned seed) {
    std::mt19937 rng(seed);
    Corpus c;
    c.a = {"", "ACGT", ""};
    c.b = {"GAT", "", ""};
    for (int k = 0; k < 40; ++k) {
        const std::size_t m = k % 7 == 0 ? 150 + rng() % 100 : rng() % 30;
        std::string x, y;
        for (std::size_t t = 0; t < m; ++t) x += "ACGT"[rng() % 4];
        for (const char ch : x) {
            // Out of 16 values, 0 drops the letter from B, 1 puts a random letter in front of it,
            // and 2 swaps it for a random letter, which may turn out to be the same one. B thus
            // stays close to A but drifts off the main diagonal.
            const unsigned r = rng() % 16;
            if (r == 0) continue;
            if (r == 1) y += "ACGT"[rng() % 4];
            y += r == 2 ? "ACGT"[rng() % 4] : ch;
        }
        c.a.push_back(x);
        c.b.push_back(y);
    }
    return c;
}

// ---------------------------------------------------------------------------
// The order

TEST(LongestFirst, CostsAndOrderOfTheWorkedExample) {
    // (len_a, len_b) = (10, 10), (100, 5), (50, 50).
    const std::uint64_t la[] = {10, 100, 50};
    const std::uint64_t lb[] = {10, 5, 50};
    std::vector<double> cost;
    for (int i = 0; i < 3; ++i) cost.push_back(banded_pair_cost(la[i], lb[i], 2));
    // The cost is rows times cells per row: (len_a + 1) * min(2 * band + 1, len_b + 1). With band
    // 2 this gives 11 * 5 = 55, 101 * 5 = 505 and 51 * 5 = 255, so the order is 1, 2, 0.
    EXPECT_EQ(cost, (std::vector<double>{55.0, 505.0, 255.0}));
    EXPECT_EQ(longest_first_order(cost), (std::vector<std::uint64_t>{1, 2, 0}));
    cost.clear();
    for (int i = 0; i < 3; ++i) cost.push_back(banded_pair_cost(la[i], lb[i], 10));
    // A band of 10 allows 21 cells per row, which len_b + 1 cuts to 11 and 6 for the first two
    // pairs: 11 * 11 = 121, 101 * 6 = 606, 51 * 21 = 1071. Pair 2 now moves ahead of pair 1, so
    // the order depends on the band and not on the lengths alone.
    EXPECT_EQ(cost, (std::vector<double>{121.0, 606.0, 1071.0}));
    EXPECT_EQ(longest_first_order(cost), (std::vector<std::uint64_t>{2, 1, 0}));
}

TEST(LongestFirst, WideBandsEmptySequencesAndTies) {
    // No overflow at the largest bandwidth: every row is whole.
    EXPECT_EQ(banded_pair_cost(7, 9, INT_MAX), 8.0 * 10.0);
    // These two lines sit on either side of the point where the band covers a whole row of 10
    // cells: band 4 gives 9 cells, band 5 would give 11 and is cut to 10.
    EXPECT_EQ(banded_pair_cost(7, 9, 4), 8.0 * 9.0);
    EXPECT_EQ(banded_pair_cost(7, 9, 5), 8.0 * 10.0);
    EXPECT_EQ(banded_pair_cost(0, 9, 3), 7.0);   // empty A: min(w, len_b + 1)
    EXPECT_EQ(banded_pair_cost(0, 2, 3), 3.0);
    EXPECT_EQ(banded_pair_cost(12, 0, 3), 13.0);  // empty B: len_a + 1
    // Lengths past 2^32 are counted in 64 bits.
    EXPECT_EQ(banded_pair_cost(std::uint64_t{1} << 40, 1, 1), (double(std::uint64_t{1} << 40) + 1.0) * 2.0);
    EXPECT_TRUE(longest_first_order({}).empty());
    // Equal costs come out together, in some order, behind the larger ones.
    const auto order = longest_first_order({3.0, 5.0, 3.0, 1.0, 5.0});
    ASSERT_EQ(order.size(), 5u);
    // The smaller and larger index of the two tied places are compared, so the check holds
    // whichever of the equal costs comes first. Indices 1 and 4 share cost 5, and 0 and 2 share
    // cost 3.
    EXPECT_EQ((std::vector<std::uint64_t>{std::min(order[0], order[1]), std::max(order[0], order[1])}),
              (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ((std::vector<std::uint64_t>{std::min(order[2], order[3]), std::max(order[2], order[3])}),
              (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(order[4], 3u);
}

TEST(BandedBandwidth, RefusesBelowOne) {
    // The two accepted bounds need no expectation, since an exception from either call would fail
    // the test by itself.
    check_banded_bandwidth(1);
    check_banded_bandwidth(INT_MAX);
    expect_error<std::invalid_argument>(
        [] { check_banded_bandwidth(0); },
        "ulmora: banded_grad() needs bandwidth > 0 (got 0); use score_and_grad() for full DP");
    expect_error<std::invalid_argument>(
        [] { check_banded_bandwidth(INT_MIN); },
        "ulmora: banded_grad() needs bandwidth > 0 (got -2147483648); use score_and_grad() for "
        "full DP");
}

// ---------------------------------------------------------------------------
// The pass

TEST(BandedPass, WritesWholeStatusBytesAndHoldsOnRequest) {
    struct Case {
        std::int32_t grad_mode;
        bool keep, hold;
        std::uint8_t before, after;
    };
    // The expected byte follows from grad_mode, keep and hold, whatever the byte was before.
    // Keeping paths sets 0x20, and not keeping them clears an old 0x20, as in 0x27 to 0x07. In
    // modes 1 and 2 a hold sets 0x40 and leaves out 0x04, so 0x07 becomes 0x43. In mode 0 neither
    // bit appears, and the hold changes nothing.
    const Corpus c = uneven_corpus(1);
    for (const Case& k : std::vector<Case>{
             {1, false, false, 0x27, 0x07}, {1, true, false, 0x07, 0x27}, {1, true, true, 0x67, 0x63},
             {1, false, true, 0x4F, 0x43}, {2, false, false, 0x0F, 0x07}, {2, true, true, 0x01, 0x63},
             {0, false, false, 0x2B, 0x03}, {0, true, true, 0x0B, 0x23}}) {
        Affine e(k.grad_mode, settings_with(3));
        e.add_many(c.va(), c.vb(), dna_params(2, -1, 2, 1), IsaLevel::Auto);
        e.score_and_grad_with_dp(false);
        // The full pass has to run first so that guides exist; only then is each status byte
        // overwritten with the starting value of the case.
        for (auto& s : e.status_) s = k.before;
        const std::uint64_t run_gen = e.run_gen_;
        const double sum = e.banded_grad_with_dp(4, k.keep, k.hold);
        EXPECT_EQ(plain(e.status_), std::vector<std::uint8_t>(e.pair_count(), k.after))
            << "grad_mode " << k.grad_mode << " keep " << k.keep << " before " << int(k.before);
        // The returned total is compared exactly with the scores added in pair order, although
        // three threads share the work.
        double want = 0.0;
        for (double s : e.scores_) want += s;
        EXPECT_EQ(sum, want);
        EXPECT_EQ(e.run_gen_, run_gen);
        // With keep there is one entry per pair, including the pairs with empty sequences; without
        // it the container is left empty.
        EXPECT_EQ(e.path_runs_.size(), k.keep ? e.pair_count() : 0u);
    }
}

TEST(BandedPass, RefusalsChangeNothing) {
    const Corpus c = uneven_corpus(2);
    Affine e(1, settings_with(2));
    // No pairs: 0.0 before any check.
    EXPECT_EQ(e.banded_grad_with_dp(0, true, true), 0.0);
    EXPECT_EQ(e.banded_grad_with_dp(-5, false, false), 0.0);
    e.add_many(c.va(), c.vb(), dna_params(2, -1, 2, 1), IsaLevel::Auto);
    e.score_and_grad_with_dp(true);
    // This pair is added after the full pass and so has no guide. It alone makes the call with
    // band 3 fail, although the other pairs could be banded, and the snapshots below are taken
    // with it already in place.
    e.add_many(Views{"ACG"}, Views{"AG"}, dna_params(2, -1, 2, 1), IsaLevel::Auto);
    const auto scores = plain(e.scores_);
    const auto status = plain(e.status_);
    const auto guides = plain(e.guides_);
    const auto paths = e.path_runs_;
    expect_error<std::invalid_argument>(
        [&] { e.banded_grad_with_dp(0, false, false); },
        "ulmora: banded_grad() needs bandwidth > 0 (got 0); use score_and_grad() for full DP");
    expect_error<std::logic_error>(
        [&] { e.banded_grad_with_dp(3, false, false); },
        "ulmora: banded_grad() needs a guide path; call score_and_grad() at least once first");
    EXPECT_EQ(plain(e.scores_), scores);
    EXPECT_EQ(plain(e.status_), status);
    EXPECT_EQ(plain(e.guides_), guides);
    EXPECT_EQ(e.path_runs_, paths);
}

// Pairs a score-only pass left (status 0x0B, no guide written, scored_params
// set) get the guide a full pass under scored_params stores, then the band.
TEST(BandedPass, PendingGuidesFollowTheScoredParameters) {
    const Corpus c = uneven_corpus(3);
    const AlignParams p1 = dna_params(2, -1, 2, 1);
    const AlignParams p2 = dna_params(1, -3, 0.5, 0.5);
    for (const bool after_set_params : {false, true}) {
        Affine e(1, settings_with(3));
        e.add_many(c.va(), c.vb(), p1, IsaLevel::Auto);
        // The scored parameters are recorded before replace_params_ puts p2 in place. The pending
        // guides must then be made under p1, while the band itself is scored under p2.
        e.segments_[0].scored_params = e.segments_[0].params;
        for (auto& s : e.status_) s = 0x0B;
        // Wiping the guides removes anything left in that storage, so agreement with the reference
        // has to come from guides that the banded pass makes itself.
        std::fill(e.guides_.begin(), e.guides_.end(), 0);
        if (after_set_params) e.replace_params_(p2, "");

        // What the same batch gives after a full pass under p1.
        Affine ref(1, settings_with(1));
        // The reference reaches the same state by the direct route: its guides come from a full
        // pass while p1 is still current, and p2 arrives only afterwards. It uses one thread
        // against three in the engine under test.
        ref.add_many(c.va(), c.vb(), p1, IsaLevel::Auto);
        ref.score_and_grad_with_dp(false);
        if (after_set_params) ref.replace_params_(p2, "");
        ref.banded_grad_with_dp(3, true, false);

        e.banded_grad_with_dp(3, true, false);
        EXPECT_EQ(plain(e.scores_), plain(ref.scores_));
        EXPECT_EQ(plain(e.guides_), plain(ref.guides_));
        EXPECT_EQ(plain(e.grad_rows_), plain(ref.grad_rows_));
        EXPECT_EQ(e.path_runs_, ref.path_runs_);
        EXPECT_EQ(plain(e.status_), std::vector<std::uint8_t>(e.pair_count(), 0x27));
    }
}

// Runs all 24 combinations of keep, thread count, order and fill, and compares each with the
// first: one thread, insertion order, no interpair fill. Paths are collected only in the 12 runs
// that keep them, so they are compared among themselves.
template <class E>
void expect_same_whatever_the_schedule(std::int32_t grad_mode) {
    const Corpus c = uneven_corpus(4);
    const AlignParams p = dna_params(2, -1, 2, 1);
    std::vector<std::vector<double>> scores, rows;
    std::vector<std::vector<std::int32_t>> guides;
    std::vector<std::vector<std::vector<PathRun>>> paths;
    for (const bool keep : {true, false})
        for (const std::int32_t threads : {1, 2, 8})
            for (const bool sorted : {false, true})
                for (const bool interpair : {false, true}) {
                    E e(grad_mode, settings_with(threads, sorted, interpair));
                    e.add_many(c.va(), c.vb(), p, IsaLevel::Auto);
                    e.score_and_grad_with_dp(false);
                    e.banded_grad_with_dp(5, keep, false);
                    // The second, narrower pass works on the state the first one left, so a
                    // difference between schedules after the first pass can also show up here.
                    e.banded_grad_with_dp(2, keep, false);
                    scores.push_back(plain(e.scores_));
                    rows.push_back(plain(e.grad_rows_));
                    guides.push_back(plain(e.guides_));
                    if (keep) paths.push_back(e.path_runs_);
                }
    for (std::size_t k = 1; k < scores.size(); ++k) {
        EXPECT_EQ(scores[k], scores[0]) << k;
        EXPECT_EQ(rows[k], rows[0]) << k;
        EXPECT_EQ(guides[k], guides[0]) << k;
    }
    for (std::size_t k = 1; k < paths.size(); ++k) EXPECT_EQ(paths[k], paths[0]) << k;
}

// Between them the four calls cover grad modes 0, 1 and 2, both gap models, both alignment modes,
// and float as well as double.
TEST(BandedPass, SchedulesFillsAndThreadCountsGiveTheSameResults) {
    expect_same_whatever_the_schedule<Affine>(1);
    expect_same_whatever_the_schedule<Affine>(2);
    expect_same_whatever_the_schedule<LinearLocal>(1);
    expect_same_whatever_the_schedule<LinearLocal>(0);
}

// One runner that fails stops there: which pairs it reached before shows
// the order it took them in. The scaled soft pass refuses the long pair
// only (exp(700) beside the other paths of T over T underflows).
TEST(BandedPass, TheLongestFirstScheduleTakesTheLargestBandFirst) {
    // With band 2 the costs are 5 * 4 = 20 for pair 0, 15 * 5 = 75 for pair 1 and 4 * 4 = 16 for
    // pair 2. Longest first therefore takes 1, 0, 2, and the failing pair comes second instead of
    // first.
    AlignParams p = dna_params(2, -1, 2, 1);
    p.matrix[3 * 4 + 3] = 700.0;
    // Only pair 0 meets the scaled pass's range limit (two T-T matches).
    const Views a = {"ATTA", "GAGGACAGAGGACA", "CAG"};
    const Views b = {"ATT", "GAGACAGAGACA", "CCA"};
    for (const bool sorted : {false, true}) {
        // A single thread is essential: with more runners, other pairs could finish before the
        // failure and the status bytes would no longer show the order.
        BatchSettings s = settings_with(1, sorted);
        s.soft_impl = SoftImpl::ScaledOrLog;
        Affine e(static_cast<std::int32_t>(GradMode::Soft), s);
        e.add_many(a, b, p, IsaLevel::Auto);
        e.score_and_grad_with_dp(false);
        // The full pass ran under ScaledOrLog so that it could get through pair 0 and leave guides
        // for all three. Switching to Scaled only now confines the failure to the banded pass.
        e.settings_.soft_impl = SoftImpl::Scaled;
        // 0x47 differs from the 0x07 that a finished pass without keep or hold writes, so each
        // byte tells whether its pair was reached.
        for (auto& st : e.status_) st = 0x47;
        EXPECT_THROW(e.banded_grad_with_dp(2, false, false), std::domain_error);
        // Insertion order is refused at pair 0 and leaves the rest out;
        // longest first runs pair 1 before it is refused at pair 0.
        EXPECT_EQ(plain(e.status_), (std::vector<std::uint8_t>{
                                        0x47, static_cast<std::uint8_t>(sorted ? 0x07 : 0x47), 0x47}))
            << sorted;
    }
}

// A soft banded pass too wide for this machine is refused before any pair is
// touched: no pending guide made (the short pairs' guides are pending), no
// pair banded. The long pair's guide is no guide at all (-1 in every row),
// which a band around it would refuse at once otherwise.
TEST(BandedPass, ASoftBandBeyondMemoryIsRefusedBeforeAnyPair) {
    // At band 400000 a row holds up to 800001 cells, and with 1000001 rows that is about 8 * 10^11
    // cells for one table.
    const std::string a(1000000, 'A');
    const std::string b(1000000, 'C');
    for (bool interpair : {false, true}) {
        Affine e(static_cast<std::int32_t>(GradMode::Soft), settings_with(2, false, interpair));
        e.add_many(Views{"ACGT", a, "GAT"}, Views{"AGT", b, "GT"}, dna_params(2, -1, 3, 1), IsaLevel::Auto);
        for (auto& st : e.status_) st = PairStatus::PathValid | PairStatus::GuidePending;
        e.status_[1] = PairStatus::PathValid;
        for (auto& g : e.guides_) g = -1;
        const auto before = e.status_;
        try {
            e.banded_grad_with_dp(400000, false, false);
            ADD_FAILURE() << "not refused";
        } catch (const PairMemoryError& x) {
            const std::string m = x.what();
            // Only fixed fragments of the message are checked, because the amounts of memory and
            // the band that would fit depend on the machine.
            EXPECT_EQ(m.rfind("ulmora: the pair (lengths 1000000 x 1000000) needs about ", 0), 0u) << m;
            EXPECT_NE(m.find(" for banded soft tables (band 400000), more than"), std::string::npos) << m;
            EXPECT_NE(m.find("; routes that fit: a narrower band, at most "), std::string::npos) << m;
            EXPECT_NE(m.find(" (banded_grad("), std::string::npos) << m;
            // The first letter is left off so that the search finds the word with either a capital
            // or a small one; the message must not offer that route for a soft band.
            EXPECT_EQ(m.find("irschberg"), std::string::npos) << m;
        }
        // Unchanged bytes show that the short pairs kept their pending mark, so the size check
        // came before any guide was made.
        EXPECT_EQ(e.status_, before);
    }
}

// The same refusal for a single pair: the message has to name realign_banded instead of the batch
// call, and here it also offers hard gradients as a way out. Only PairMemoryError is caught, so an
// error raised by the unusable guide would fail the test.
TEST(BandedPass, APairsSoftRealignBeyondMemoryIsRefusedBeforeItsGuide) {
    const std::string a(1000000, 'A');
    const std::string b(1000000, 'C');
    auto p = SeqPairT<double>::standalone(a, b, dna_params(2, -1, 3, 1), 1, 0, 2, IsaLevel::Auto,
                                          Traceback::Auto);
    p.owned_->visit_engine_([](auto& e) {
        e.status_[0] = PairStatus::PathValid;
        for (auto& g : e.guides_) g = -1;  // no guide: a band around it is refused at once
    });
    try {
        p.realign_banded(400000);
        ADD_FAILURE() << "not refused";
    } catch (const PairMemoryError& x) {
        const std::string m = x.what();
        EXPECT_NE(m.find(" for banded soft tables (band 400000), more than"), std::string::npos) << m;
        EXPECT_NE(m.find(" (realign_banded("), std::string::npos) << m;
        EXPECT_NE(m.find("hard gradients (grad_mode=\"hard\" with this pair's traceback: about "),
                  std::string::npos) << m;
    }
    EXPECT_EQ(p.status(), PairStatus::PathValid);
}

}  // namespace
}  // namespace ulmora
