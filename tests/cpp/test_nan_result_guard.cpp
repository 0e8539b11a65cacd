// The last guard on batch results: a NaN score raises, naming the lowest bad
// pair, and leaves nothing of that pair looking valid. Parameters whose sums
// can overflow are refused before any pass, so the test plants them in the
// batch's interned record after the check, where no caller can reach.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "batch/seq_pair_batch.h"
#include "dp/pair_status.h"
#include "module/param_checks.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Views = std::vector<std::string_view>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Matches worth `big`, every mismatch forbidden, gaps in B forbidden too.
AlignParams overflowing(double big) {
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[x * 4 + y] = x == y ? big : -kInf;
    p.gap_open_a = 1.0;
    p.gap_extend_a = kInf;
    p.gap_open_b = 1.0;
    p.gap_extend_b = kInf;
    return p;
}

// A finite value whose sum of two overflows in T.
template <class T>
double too_big() {
    return 0.9 * static_cast<double>(std::numeric_limits<T>::max());
}

template <class T>
std::string nan_message(const std::string& pair) {
    std::string m = "ulmora: " + pair +
                    " has a NaN score: sums of the parameters overflow; scale them down";
    if (std::is_same_v<T, float>) m += " or use SeqPairBatchDouble";
    return m;
}

// Sets the matches of every interned record of b, past its parameter check.
template <class T>
void plant_matches(SeqPairBatchT<T>& b, double value) {
    b.visit_engine_([value](auto& e) {
        for (const ParamsSegment& seg : e.segments_)
            for (int x = 0; x < 4; ++x) const_cast<AlignParams*>(seg.params)->matrix[x * 5] = value;
    });
}

// Four affine global pairs under admitted parameters, then matches that a
// sum of two cannot hold: pair 1 ("AA" against "AAC") meets +inf + -inf.
template <class T>
SeqPairBatchT<T> planted_batch(std::int32_t threads, std::int32_t grad_mode, std::int32_t fill) {
    BatchSettings s;
    s.n_threads = threads;
    s.fill_rowwise = fill == 1;
    s.fill_interpair = fill == 2;
    SeqPairBatchT<T> b(s, 1, 0, grad_mode);
    b.add_many(Views{"ACGT", "AA", "GATTACA", "C"}, Views{"ACT", "AAC", "GATCA", "C"},
               overflowing(1.0), 1, true, 0, true, grad_mode, true, -2);
    plant_matches(b, too_big<T>());
    return b;
}

template <class T>
std::uint8_t status_of(SeqPairBatchT<T>& b, std::size_t i) {
    return b.visit_engine_([i](auto& e) { return e.status_[i]; });
}

constexpr std::uint8_t kResults = PairStatus::ScoreValid | PairStatus::GradValid |
                                  PairStatus::GradHeld | PairStatus::DpValid;

template <class T>
class NanResultGuard : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NanResultGuard, Precisions);

TYPED_TEST(NanResultGuard, AHardPassRaisesOnEveryFillAndThreadCount) {
    using T = TypeParam;
    for (std::int32_t threads : {1, 8})
        for (std::int32_t fill : {0, 1, 2})
            for (bool keep : {false, true}) {
                SeqPairBatchT<T> b = planted_batch<T>(threads, 1, fill);
                expect_error<std::invalid_argument>([&] { b.score_and_grad(keep, false); },
                                                    nan_message<T>("pair 1"));
                EXPECT_EQ(status_of(b, 1) & kResults, 0) << threads << " " << fill;
                EXPECT_THROW((void)b.scores(), std::logic_error);
            }
}

TYPED_TEST(NanResultGuard, AScoreOnlyScoreDoesNotSurviveAPassThatMeetsTheNan) {
    using T = TypeParam;
    for (std::int32_t fill : {0, 1, 2}) {
        // The score-only route meets no NaN and scores the pair (-inf).
        SeqPairBatchT<T> none = planted_batch<T>(2, 0, fill);
        none.score_and_grad(false, false);
        EXPECT_EQ(none.scores()[1], -kInf);
        EXPECT_TRUE(status_of(none, 1) & PairStatus::ScoreValid);
        expect_error<std::invalid_argument>([&] { none.score_and_grad(true, false); },
                                            nan_message<T>("pair 1"));
        EXPECT_EQ(status_of(none, 1) & PairStatus::ScoreValid, 0);
    }
}

TYPED_TEST(NanResultGuard, ABandedPassRaisesAndKeepsTheGuide) {
    using T = TypeParam;
    SeqPairBatchT<T> b = planted_batch<T>(2, 1, 2);
    plant_matches(b, 1.0);
    b.score_and_grad(false, false);
    // As set_params leaves it: results cleared, guides kept.
    b.set_params(overflowing(1.0));
    plant_matches(b, too_big<T>());
    expect_error<std::invalid_argument>([&] { b.banded_grad(3, false, false); },
                                        nan_message<T>("pair 1"));
    EXPECT_EQ(status_of(b, 1) & PairStatus::ScoreValid, 0);
    EXPECT_TRUE(status_of(b, 1) & PairStatus::PathValid);  // its guide stays for later
}

// Pairs 3, 6 and 9 meet the NaN (score only: +inf matches; hard: sums of
// two matches), pair 9 the longest of all: the sorted schedule starts with
// it and the lane groups follow the lengths, yet every pass names pair 3 on
// every run, thread count, fill and schedule. (The per-pair score-only
// route scores these pairs -inf and meets no NaN: only the lane groups'
// score-only pass is checked here.)
TYPED_TEST(NanResultGuard, EveryPassNamesTheLowestPairThatMeetsTheNan) {
    using T = TypeParam;
    const std::string a9(60, 'A');
    const std::string b9 = a9 + "C";
    const Views a0 = {"C", "GG", "T", "AA", "AC", "G", "AAAA", "C", "GG", a9, "T", "AC"};
    const Views b0 = {"C", "GG", "T", "AAC", "CA", "G", "AAAAC", "C", "GG", b9, "T", "CA"};
    // The twelve pairs sixteen times over, so that the score-only lane
    // groups fill their lanes and run (emptier ones leave their members to
    // the per-pair route); pair 3 stays the lowest to meet the NaN.
    Views a, b;
    for (int copy = 0; copy < 16; ++copy) {
        a.insert(a.end(), a0.begin(), a0.end());
        b.insert(b.end(), b0.begin(), b0.end());
    }
    for (std::int32_t grad_mode : {0, 1})
        for (std::int32_t threads : {1, 8})
            for (std::int32_t fill : {0, 1, 2})
                for (bool sorted : {false, true})
                    for (int rep = 0; rep < 3; ++rep) {
                        if (grad_mode == 0 && fill != 2) continue;
                        SCOPED_TRACE(::testing::Message() << "grad_mode " << grad_mode << ", threads "
                                                          << threads << ", fill " << fill
                                                          << ", sorted " << sorted);
                        BatchSettings s;
                        s.n_threads = threads;
                        s.fill_rowwise = fill == 1;
                        s.fill_interpair = fill == 2;
                        s.schedule_sorted = sorted;
                        SeqPairBatchT<T> bt(s, 1, 0, grad_mode);
                        bt.add_many(a, b, overflowing(1.0), 1, true, 0, true, grad_mode, true, -2);
                        plant_matches(bt, grad_mode == 0 ? kInf : too_big<T>());
                        expect_error<std::invalid_argument>(
                            [&] { bt.score_and_grad(false, false); }, nan_message<T>("pair 3"));
                    }
}

// Admitted scores are finite or -inf, but a sum over enough pairs can still
// overflow: a pair without an alignment then makes the total -inf, not NaN.
TEST(BatchTotal, APairWithoutAnAlignmentMakesItMinusInfinityEvenPastOverflow) {
    using Engine = BatchEngine<double, GapModel::Linear, AlignMode::Global>;
    BatchSettings s;
    s.n_threads = 1;
    Engine e(1, s);
    e.add_many(Views{"A", "C", "G", "T"}, Views{"A", "C", "G", "T"}, overflowing(1.0), -2);
    const double big = std::numeric_limits<double>::max();
    auto total = [&](std::vector<double> scores) {
        for (std::size_t i = 0; i < scores.size(); ++i) e.scores_[i] = scores[i];
        return e.hold_grads_and_sum_(false);
    };
    EXPECT_EQ(total({big, big, -kInf, 1.0}), -kInf);
    EXPECT_EQ(total({-kInf, big, big, 0.0}), -kInf);
    // Finite scores whose sum overflows either way have no total to return.
    EXPECT_THROW(total({big, big, 1.0, 2.0}), std::overflow_error);
    EXPECT_THROW(total({-big, 1.0, -big, 2.0}), std::overflow_error);
    // Otherwise the sum runs in pair order from +0.0, as it always did.
    EXPECT_EQ(total({0.1, 0.2, 0.3, -0.0}), ((0.0 + 0.1) + 0.2) + 0.3);
    EXPECT_FALSE(std::signbit(total({-0.0, -0.0, -0.0, -0.0})));
}

// The row search: the first NaN by position (1-based after the score),
// whatever infinities and zeros of either sign lie around it, in rows of
// every length around the eight-wide sums and their tail.
TEST(NanInResult, FindsTheFirstNaNOfARowAndOnlyANaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(nan_in_result(nan, nullptr, 0), 0);
    EXPECT_EQ(nan_in_result(1.0, nullptr, 0), -1);
    for (std::uint64_t n : {1u, 7u, 8u, 9u, 16u, 17u, 404u}) {
        std::vector<double> row(n);
        for (std::uint64_t k = 0; k < n; ++k) row[k] = k % 3 == 0 ? -0.0 : static_cast<double>(k) - 5.0;
        EXPECT_EQ(nan_in_result(2.0, row.data(), n), -1) << n;
        EXPECT_EQ(nan_in_result(nan, row.data(), n), 0) << n;
        // Infinities alone are no NaN, wherever they are.
        row[0] = kInf;
        row[n - 1] = -kInf;
        EXPECT_EQ(nan_in_result(2.0, row.data(), n), -1) << n;
        for (std::uint64_t at : {std::uint64_t{0}, n / 2, n - 1}) {
            std::vector<double> r = row;
            r[at] = nan;
            if (at + 1 < n) r[n - 1] = -nan;
            EXPECT_EQ(nan_in_result(2.0, r.data(), n), static_cast<std::int64_t>(at) + 1) << n << " " << at;
        }
    }
}

// The hard pass checks the gradient it has just stored from the values it
// stored: the same verdict and message as the check of the row itself, for
// a NaN anywhere in the matrix or the gaps.
TEST(NanInResult, TheGuardOfTheStoredValuesNamesWhatTheRowGuardNames) {
    using Engine = BatchEngine<double, GapModel::Affine, AlignMode::Global>;
    BatchSettings s;
    s.n_threads = 1;
    Engine e(static_cast<std::int32_t>(GradMode::Hard), s);
    e.add_many(Views{"ACGT"}, Views{"AGT"}, overflowing(1.0), -2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto message = [&](auto&& guard) {
        try {
            guard();
        } catch (const std::invalid_argument& err) {
            return std::string(err.what());
        }
        return std::string("no error");
    };
    AlignParams g(Alphabet::get("ACGT"));
    e.store_grad_row_(0, g);
    EXPECT_EQ(message([&] { e.guard_result_(0, 1.0, g); }), "no error");
    for (int at : {0, 5, 15, 16, 17, 18, 19}) {
        AlignParams bad(Alphabet::get("ACGT"));
        bad.matrix[3] = kInf;
        if (at < 16) bad.matrix[static_cast<std::size_t>(at)] = nan;
        else if (at == 16) bad.gap_open_a = nan;
        else if (at == 17) bad.gap_extend_a = nan;
        else if (at == 18) bad.gap_open_b = nan;
        else bad.gap_extend_b = nan;
        e.store_grad_row_(0, bad);
        const std::string from_values = message([&] { e.guard_result_(0, 1.0, bad); });
        EXPECT_NE(from_values, "no error") << at;
        EXPECT_EQ(from_values, message([&] { e.guard_result_(0, 1.0, true); })) << at;
    }
}

}  // namespace
}  // namespace ulmora
