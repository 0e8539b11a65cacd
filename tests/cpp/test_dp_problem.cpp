/*
 * Checks how the full and banded alignment solvers take in a problem, without running a DP pass.
 * Typed tests go through set_problem, mostly by way of load(), then read the solver's public
 * members to see geometry, flags, substitution values and guide. Results are faked by writing the
 * done flags and scores by hand, which works only after a load, because a load clears those flags.
 * The later tests cover the banded solver's guide, the columns it gives each row and its packed
 * table, and end with the index arithmetic shared by both solver kinds.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "dp/dp_problem.h"
#include "test_support.h"

namespace ulmora {
namespace {

using Guide = std::vector<std::int32_t>;

template <class S>
struct is_banded : std::false_type {};
// Matches BandedDp for each element type, gap model and mode; a FullDp falls back to the false
// primary template. load() and the geometry test branch on this at compile time.
template <class T, GapModel G, AlignMode M>
struct is_banded<BandedDp<T, G, M>> : std::true_type {};

// The pointer has to come off first: remove_cv on a pointer to const float strips only qualifiers
// of the pointer itself, so the reverse order would leave const float.
template <class S>
using elem_t = std::remove_cv_t<std::remove_pointer_t<decltype(S::subst)>>;

// Codes for either sequence; set_problem only borrows the pointers.
const std::vector<std::uint8_t>& codes() {
    // Static, so the address is the same on each call and outlives the solvers that keep it. Tests
    // compare s.a with this data() pointer, which a fresh vector per call would break.
    static const std::vector<std::uint8_t> c(64, 1);
    return c;
}

AlignParams dna_params() {
    AlignParams p(Alphabet::get("ACGT"));
    // Each entry encodes its own index, entry 0 being -3 and entry 15 being 12, so a misplaced
    // entry shows up. These small integers are exact in float as well as in double.
    for (std::size_t k = 0; k < p.matrix.size(); ++k) p.matrix[k] = static_cast<double>(k) - 3.0;
    p.gap_open_a = 1.0;
    p.gap_extend_a = 0.5;
    p.gap_open_b = 2.0;
    p.gap_extend_b = 0.25;
    return p;
}

// Loads with the diagonal guide for a BandedDp.
template <class S>
void load(S& s, std::uint64_t m, std::uint64_t n, const AlignParams& p, std::int32_t band) {
    // Must be if constexpr: the branch not taken is discarded when the template is instantiated,
    // so a FullDp never has to accept the extra guide argument. The empty Guide asks a BandedDp to
    // build the diagonal one itself.
    if constexpr (is_banded<S>::value)
        s.set_problem(codes().data(), m, codes().data(), n, &p, band, Guide{});
    else
        s.set_problem(codes().data(), m, codes().data(), n, &p, band);
}

// GoogleTest builds a new fixture for each test, so a test starts with a solver that has had no
// load. Loops inside a test do reuse the same solver, so state carries over from one case to the
// next.
template <class S>
class Solver : public ::testing::Test {
protected:
    // Declared before s and therefore destroyed after it. The solver keeps a pointer to params,
    // and a double solver also reads the matrix in place, so params has to live longer.
    AlignParams params = dna_params();
    S s;
};

using AllSolvers = ::testing::Types<
    FullDp<float, GapModel::Linear, AlignMode::Global>, FullDp<float, GapModel::Linear, AlignMode::Local>,
    FullDp<float, GapModel::Affine, AlignMode::Global>, FullDp<float, GapModel::Affine, AlignMode::Local>,
    FullDp<double, GapModel::Linear, AlignMode::Global>, FullDp<double, GapModel::Linear, AlignMode::Local>,
    FullDp<double, GapModel::Affine, AlignMode::Global>, FullDp<double, GapModel::Affine, AlignMode::Local>,
    BandedDp<float, GapModel::Linear, AlignMode::Global>, BandedDp<float, GapModel::Linear, AlignMode::Local>,
    BandedDp<float, GapModel::Affine, AlignMode::Global>, BandedDp<float, GapModel::Affine, AlignMode::Local>,
    BandedDp<double, GapModel::Linear, AlignMode::Global>, BandedDp<double, GapModel::Linear, AlignMode::Local>,
    BandedDp<double, GapModel::Affine, AlignMode::Global>, BandedDp<double, GapModel::Affine, AlignMode::Local>>;
TYPED_TEST_SUITE(Solver, AllSolvers);

// Two separate states have their own message: no valid problem loaded, and a problem without a
// finished pass. The tests compare the full text, so rewording either message in the solver means
// changing it here too.
const char* const kNotSet = "ulmora: call set_problem() first";
const char* const kNoResult = "ulmora: call compute_viterbi() or compute_forward_back() before score()";

TYPED_TEST(Solver, CreationDefaults) {
    const TypeParam& s = this->s;
    EXPECT_EQ(s.hb_cutoff, 512);
    EXPECT_EQ(s.traceback, Traceback::Pointers);
    EXPECT_EQ(s.traceback_auto, 1);
    EXPECT_EQ(s.seg_width, 1);
    EXPECT_EQ(s.isa_level, IsaLevel::Auto);
    EXPECT_EQ(s.soft_temperature, 1.0);
    EXPECT_EQ(s.soft_impl, SoftImpl::Scaled);
    EXPECT_EQ(s.a, nullptr);
    EXPECT_EQ(s.params, nullptr);
    EXPECT_EQ(s.subst, nullptr);
    EXPECT_EQ(s.seg_len, 0);
    EXPECT_EQ(s.lanes, 0);
    EXPECT_EQ(s.striped, 0);
    EXPECT_EQ(s.rowwise, 0);
    EXPECT_EQ(s.problem_set, 0);
    EXPECT_EQ(s.viterbi_done, 0);
    EXPECT_EQ(s.fb_done, 0);
    EXPECT_EQ(s.end_state, 0);
    EXPECT_TRUE(s.guide_j.empty());
    EXPECT_TRUE(s.subst_f32.empty());
    // The element type is spelled double, so these counts are compared as doubles for float
    // solvers too.
    for (double g : s.soft_gap_counts) EXPECT_EQ(g, 0.0);
    // The constructor taking a level is a second way to create a solver, so one unrelated default
    // is checked again to show that the other members are still initialised.
    const TypeParam named(IsaLevel::ScalarFallback);
    EXPECT_EQ(named.isa_level, IsaLevel::ScalarFallback);
    EXPECT_EQ(named.hb_cutoff, 512);
}

TYPED_TEST(Solver, LoadSetsGeometryAndClampsTheBand) {
    struct Case { std::uint64_t m, n; std::int32_t band, stored; };
    // The band is cut down to n, not to the shorter length: 3x3 with band 7 stores 3, while 0x6
    // with band 6 keeps 6 although m is 0.
    const Case cases[] = {{4, 10, 2, 2}, {3, 3, 7, 3}, {5, 0, 0, 0}, {0, 0, 5, 0}, {0, 6, 6, 6}};
    TypeParam& s = this->s;
    for (const Case& c : cases) {
        // Set by hand before the load so that the zeros expected below prove the load cleared
        // them.
        s.viterbi_done = 1;
        s.fb_done = 1;
        load(s, c.m, c.n, this->params, c.band);
        EXPECT_EQ(s.band, c.stored) << c.m << "x" << c.n;
        EXPECT_EQ(s.rows, static_cast<std::int32_t>(c.m));
        EXPECT_EQ(s.cols, static_cast<std::int32_t>(c.n));
        // A table has one more row and column than the sequences have symbols. For 4x10 the stride
        // is 11 and cells is 5 * 11 = 55.
        EXPECT_EQ(s.stride, static_cast<std::int64_t>(c.n + 1));
        EXPECT_EQ(s.cells, (c.m + 1) * (c.n + 1));
        EXPECT_EQ(s.m, c.m);
        EXPECT_EQ(s.n, c.n);
        EXPECT_EQ(s.a, codes().data());
        EXPECT_EQ(s.params, &this->params);
        EXPECT_EQ(s.matrix, this->params.matrix.data());
        EXPECT_EQ(s.alphabet_size, 4);
        EXPECT_EQ(s.problem_set, 1);
        EXPECT_EQ(s.viterbi_done, 0);
        EXPECT_EQ(s.fb_done, 0);
        if constexpr (!is_banded<TypeParam>::value) {
            EXPECT_TRUE(s.guide_j.empty());
        }
    }
}

TYPED_TEST(Solver, NegativeBandIsRefusedAfterTheGeometryIsWritten) {
    TypeParam& s = this->s;
    // A good load first, so that problem_set is 1 and the sizes are 2x2. The refused 3x7 load then
    // has something visible to change.
    load(s, 2, 2, this->params, 0);
    s.viterbi_done = 1;
    expect_error<std::invalid_argument>([&] { load(s, 3, 7, this->params, -1); },
                                        "ulmora: band must be >= 0, got -1");
    EXPECT_EQ(s.problem_set, 0);
    // The sizes already belong to the refused problem, so after a failed load only problem_set
    // tells whether rows and cols may be used.
    EXPECT_EQ(s.rows, 3);
    EXPECT_EQ(s.cols, 7);
    // viterbi_done was 1 before the refused load, so this message shows that the flag is cleared
    // even when the load throws.
    expect_error<std::logic_error>([&] { (void)s.score(); }, kNoResult);
    expect_error<std::logic_error>([&] { TypeParam::require_problem_set(s.problem_set); }, kNotSet);
    load(s, 3, 7, this->params, 1);
    EXPECT_NO_THROW(TypeParam::require_problem_set(s.problem_set));
}

TYPED_TEST(Solver, OverlongSequencesAreRefused) {
    TypeParam& s = this->s;
    // The limit is 2^30 - 1 = 1073741823, so this is exactly one symbol too many. The vector
    // behind the pointer has just 64 codes, which does no harm because the length is refused
    // first.
    const std::uint64_t too_long = kMaxSequenceLength + 1;
    const std::string msg = "ulmora: sequence of 1073741824 symbols is too long (at most 1073741823)";
    load(s, 2, 2, this->params, 0);
    expect_error<std::invalid_argument>([&] { load(s, too_long, 3, this->params, 0); }, msg);
    EXPECT_EQ(s.problem_set, 0);
    expect_error<std::invalid_argument>([&] { load(s, 3, too_long, this->params, 0); }, msg);
    EXPECT_EQ(s.problem_set, 0);
    // The length is checked before the band.
    expect_error<std::invalid_argument>([&] { load(s, too_long, 3, this->params, -4); }, msg);
}

TYPED_TEST(Solver, ScoreAnswersWithTheLastPassSinceTheLoad) {
    struct Case { bool viterbi, fb; double want; bool throws; };
    // viterbi_score 1.5, log_z 2.5: the soft result wins while fb_done is set.
    const Case cases[] = {{false, false, 0, true}, {true, false, 1.5, false},
                          {false, true, 2.5, false}, {true, true, 2.5, false}};
    TypeParam& s = this->s;
    for (const Case& c : cases) {
        // The load has to come before the assignments below, since it resets both done flags.
        load(s, 2, 3, this->params, 0);
        s.viterbi_score = 1.5;
        s.log_z = 2.5;
        // Setting the flags stands in for running a pass; score() picks its answer from them. With
        // both set it returns log_z, 2.5, and with only this one it returns viterbi_score, 1.5.
        s.viterbi_done = c.viterbi;
        s.fb_done = c.fb;
        if (c.throws)
            expect_error<std::logic_error>([&] { (void)s.score(); }, kNoResult);
        else
            EXPECT_EQ(s.score(), c.want) << c.viterbi << c.fb;
        // A new load forgets every result.
        load(s, 2, 3, this->params, 0);
        expect_error<std::logic_error>([&] { (void)s.score(); }, kNoResult);
    }
}

TYPED_TEST(Solver, SoftTemperatureRange) {
    struct Case { double t; const char* shown; };  // shown == nullptr: accepted
    const double inf = std::numeric_limits<double>::infinity();
    // The lower limit comes from the reciprocal, not from the sign alone. DBL_MIN is 2^-1022 and
    // its reciprocal 2^1022 is finite, so it is accepted; 1e-309 would give 1e309, beyond DBL_MAX,
    // and is refused. Such tiny values are shown in short exponent form, as six decimals would
    // print them as zero.
    const Case cases[] = {
        {0.0, "0.000000"}, {-0.0, "-0.000000"}, {-2.5, "-2.500000"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {inf, "inf"}, {-inf, "-inf"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},  // sign bit set: %f says "-nan"
        {1e-300, nullptr}, {DBL_MAX, nullptr}, {0.5, nullptr}, {DBL_MIN, nullptr},
        {DBL_TRUE_MIN, "4.94066e-324 (its reciprocal overflows a double)"},
        {1e-309, "1e-309 (its reciprocal overflows a double)"},
    };
    TypeParam& s = this->s;
    for (const Case& c : cases) {
        // Restores a known valid value for each case, so a refused call can be shown to leave 3.0
        // untouched.
        s.set_soft_temperature(3.0);
        if (c.shown) {
            expect_error<std::invalid_argument>(
                [&] { s.set_soft_temperature(c.t); },
                std::string("ulmora: soft temperature must be finite and > 0, got ") + c.shown);
            EXPECT_EQ(s.soft_temperature, 3.0);
        } else {
            s.set_soft_temperature(c.t);
            EXPECT_EQ(s.soft_temperature, c.t);
        }
    }
}

TYPED_TEST(Solver, SubstitutionValuesInTheElementType) {
    using T = elem_t<TypeParam>;
    TypeParam& s = this->s;
    // The entries are changed before the load because a float solver fills its converted copy
    // there; a later change to params would not reach subst_f32.
    this->params.matrix[0] = 0.1;
    this->params.matrix[5] = 1e300;
    this->params.matrix[6] = -1e300;
    load(s, 2, 2, this->params, 0);
    // matrix still points at the doubles of params, so the large value survives here even when the
    // float copy holds infinity.
    EXPECT_EQ(s.matrix[5], 1e300);
    if constexpr (std::is_same_v<T, float>) {
        // Four symbols give 4 * 4 = 16 entries.
        ASSERT_EQ(s.subst_f32.size(), 16u);
        EXPECT_EQ(s.subst, s.subst_f32.data());
        EXPECT_EQ(s.subst[0], 0.1f);
        EXPECT_EQ(s.subst[5], std::numeric_limits<float>::infinity());
        EXPECT_EQ(s.subst[6], -std::numeric_limits<float>::infinity());
        EXPECT_EQ(s.subst[15], 12.0f);
    } else {
        // A double solver needs no conversion, so subst aliases the matrix in params and subst_f32
        // stays empty.
        EXPECT_EQ(s.subst, this->params.matrix.data());
        EXPECT_TRUE(s.subst_f32.empty());
        EXPECT_EQ(s.subst[0], 0.1);
    }
}

TEST(FullDp, LongestSequenceIsAccepted) {
    const AlignParams p = dna_params();
    FullDp<float, GapModel::Affine, AlignMode::Global> s;
    s.set_problem(codes().data(), kMaxSequenceLength, codes().data(), 1, &p, 0);
    EXPECT_EQ(s.rows, 1073741823);
    // (2^30 - 1 + 1) * (1 + 1) = 2^31, one more than a signed 32-bit integer can hold, so cells
    // has to be computed in 64 bits. No table of that size is allocated.
    EXPECT_EQ(s.cells, std::uint64_t{1} << 31);
    EXPECT_EQ(s.problem_set, 1);
}

// ------------------------------------------------------------- guides

template <class S>
class Banded : public Solver<S> {};
using BandedSolvers = ::testing::Types<
    BandedDp<float, GapModel::Linear, AlignMode::Global>, BandedDp<float, GapModel::Affine, AlignMode::Local>,
    BandedDp<double, GapModel::Linear, AlignMode::Local>, BandedDp<double, GapModel::Affine, AlignMode::Global>>;
// Four of the eight banded types are enough to pair each element type with both gap models and
// both modes.
TYPED_TEST_SUITE(Banded, BandedSolvers);

TYPED_TEST(Banded, DiagonalGuideRoundsHalvesUp) {
    struct Case { std::uint64_t m, n; Guide want; };
    // Row i expects i * n / m rounded to the nearest column, halves going up. For 4x10 the exact
    // values 0, 2.5, 5, 7.5, 10 become 0, 3, 5, 8, 10. With m = 0 there is no division to make,
    // and the single row gets column 0 even when n is 7.
    const Case cases[] = {
        {4, 10, {0, 3, 5, 8, 10}}, {3, 2, {0, 1, 1, 2}}, {0, 7, {0}}, {0, 0, {0}},
        {3, 0, {0, 0, 0, 0}}, {1, 1, {0, 1}}, {2, 5, {0, 3, 5}},
    };
    for (const Case& c : cases) {
        load(this->s, c.m, c.n, this->params, 1);
        EXPECT_EQ(this->s.guide_j, c.want) << c.m << "x" << c.n;
    }
}

TYPED_TEST(Banded, GivenGuideIsMovedIn) {
    TypeParam& s = this->s;
    Guide g{0, 0, 3};
    // Taken before the move, since g no longer owns the buffer afterwards. Finding the same
    // address in guide_j proves the vector was handed over and not copied.
    const std::int32_t* storage = g.data();
    s.set_problem(codes().data(), 2, codes().data(), 3, &this->params, 0, std::move(g));
    EXPECT_EQ(s.problem_set, 1);
    EXPECT_EQ(s.guide_j, (Guide{0, 0, 3}));
    EXPECT_EQ(s.guide_j.data(), storage);
}

struct GuideCase {
    std::uint64_t m, n;
    Guide guide;
    const char* error;  // nullptr: accepted
};

// A guide needs m + 1 entries, each within [0, n] and none smaller than the one before. The order
// of the checks matters for the message: {2, -1, 3} both leaves the range and decreases at row 1,
// and the range error is the one reported. A guide need not start at 0 or climb by single steps,
// as {4} and {0, 3, 3} show.
const GuideCase kGuideCases[] = {
    {3, 5, {0, 1},
     "ulmora: guide_j has 2 entries, but sequence A of length 3 needs 4 (do the aligned strings "
     "spell the input sequences?)"},
    {2, 3, {0, 1, 2, 3},
     "ulmora: guide_j has 4 entries, but sequence A of length 2 needs 3 (do the aligned strings "
     "spell the input sequences?)"},
    {2, 3, {0, 4, 3}, "ulmora: guide_j[1] = 4 is outside [0, 3] for sequence B of length 3"},
    {2, 3, {2, -1, 3}, "ulmora: guide_j[1] = -1 is outside [0, 3] for sequence B of length 3"},
    {2, 3, {0, 2, 1}, "ulmora: guide_j decreases at row 2 (2 -> 1)"},
    {2, 3, {-1, 0, 0}, "ulmora: guide_j[0] = -1 is outside [0, 3] for sequence B of length 3"},
    {2, 3, {0, 0, 3}, nullptr},
    {2, 3, {0, 3, 3}, nullptr},
    {0, 4, {4}, nullptr},
    {0, 4, {5}, "ulmora: guide_j[0] = 5 is outside [0, 4] for sequence B of length 4"},
};

TYPED_TEST(Banded, CheckGuideOnALoadedProblem) {
    TypeParam& s = this->s;
    for (const GuideCase& c : kGuideCases) {
        // check_guide compares against the lengths of the current problem, so a load of the right
        // size has to come first.
        load(s, c.m, c.n, this->params, 0);
        if (c.error)
            expect_error<std::invalid_argument>([&] { s.check_guide(c.guide); }, c.error);
        else
            EXPECT_NO_THROW(s.check_guide(c.guide));
    }
    // An empty guide means "use the diagonal" only to set_problem. Passed straight to check_guide
    // it is a vector with 0 entries and is refused.
    load(s, 2, 3, this->params, 0);
    expect_error<std::invalid_argument>(
        [&] { s.check_guide(Guide{}); },
        "ulmora: guide_j has 0 entries, but sequence A of length 2 needs 3 (do the aligned strings "
        "spell the input sequences?)");
}

TYPED_TEST(Banded, RefusedLoadsKeepTheOldGuide) {
    TypeParam& s = this->s;
    const Guide old{0, 1, 1, 2};
    for (const GuideCase& c : kGuideCases) {
        // Reloaded for each case, because an accepted guide from the previous round would have
        // replaced the old one.
        s.set_problem(codes().data(), 3, codes().data(), 2, &this->params, 0, old);
        ASSERT_EQ(s.guide_j, old);
        Guide given = c.guide;
        if (c.error) {
            expect_error<std::invalid_argument>(
                [&] { s.set_problem(codes().data(), c.m, codes().data(), c.n, &this->params, 0, given); },
                c.error);
            // The kept guide has four entries for the earlier 3x2 problem and need not fit the
            // refused sizes, so problem_set has to be 0 here.
            EXPECT_EQ(s.problem_set, 0);
            EXPECT_EQ(s.guide_j, old);
            EXPECT_EQ(given, c.guide);
        } else {
            s.set_problem(codes().data(), c.m, codes().data(), c.n, &this->params, 0, given);
            EXPECT_EQ(s.problem_set, 1);
            EXPECT_EQ(s.guide_j, c.guide);
        }
    }
    // The band is checked before the guide, which is then never looked at.
    s.set_problem(codes().data(), 3, codes().data(), 2, &this->params, 0, old);
    // The guide passed here decreases at row 2, so it would be refused too; getting the band
    // message shows which check runs first.
    expect_error<std::invalid_argument>(
        [&] { s.set_problem(codes().data(), 2, codes().data(), 3, &this->params, -1, Guide{0, 2, 1}); },
        "ulmora: band must be >= 0, got -1");
    EXPECT_EQ(s.guide_j, old);
    EXPECT_EQ(s.problem_set, 0);
    // A refused band keeps the guide even when none was given.
    expect_error<std::invalid_argument>(
        [&] { s.set_problem(codes().data(), 5, codes().data(), 5, &this->params, -3, Guide{}); },
        "ulmora: band must be >= 0, got -3");
    EXPECT_EQ(s.guide_j, old);
}

// ------------------------------------------------------- band geometry

struct Range {
    std::int32_t lo, hi;
    bool operator==(const Range&) const = default;
};
// Lets GoogleTest print a failing range as [lo, hi]. It is found by argument-dependent lookup, so
// it has to stay in the namespace of Range.
std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << "[" << r.lo << ", " << r.hi << "]";
}

// bands and spans hold one inclusive range for each of the m + 1 rows. The band is what a row
// covers by itself, the span the wider stretch of its table row that is kept ready.
struct GeometryCase {
    const char* what;
    std::uint64_t m, n;
    std::int32_t band;
    Guide guide;  // empty: diagonal
    std::vector<Range> bands, spans;
};

// A band also stretches right to meet the next row: with guide [0,0,3,3] and band 0, row 1 covers
// 0 to 2, ending just before row 2's column 3. The last row reaches n, so guide [3] with band 1
// and n = 5 gives [2, 5], not [2, 4]. The spans listed run from one column left of the previous
// row's band to one column right of the next row's, clamped to [0, n]; row 3 of the first case
// starts at 3 - 1 = 2.
const GeometryCase kGeometry[] = {
    {"band 0, guide [0,0,3,3]", 3, 3, 0, {0, 0, 3, 3},
     {{0, 0}, {0, 2}, {3, 3}, {3, 3}},
     {{0, 3}, {0, 3}, {0, 3}, {2, 3}}},
    {"band 1, diagonal 4x4", 4, 4, 1, {},
     {{0, 1}, {0, 2}, {1, 3}, {2, 4}, {3, 4}},
     {{0, 3}, {0, 4}, {0, 4}, {0, 4}, {1, 4}}},
    {"m = 0, guide [3], band 1", 0, 5, 1, {3}, {{2, 5}}, {{1, 5}}},
    {"band 0, diagonal 2x6", 2, 6, 0, {},
     {{0, 2}, {3, 5}, {6, 6}},
     {{0, 6}, {0, 6}, {2, 6}}},
};

TYPED_TEST(Banded, BandsAndSpans) {
    TypeParam& s = this->s;
    for (const GeometryCase& c : kGeometry) {
        s.set_problem(codes().data(), c.m, codes().data(), c.n, &this->params, c.band, c.guide);
        for (std::int32_t i = 0; i <= s.rows; ++i) {
            // The lower end is worked out here from the guide and the stored, already clamped
            // band; the upper end comes from band_hi because it also depends on the neighbouring
            // row.
            const Range band{std::max(0, s.guide_j[i] - s.band), s.band_hi(i)};
            EXPECT_EQ(band, c.bands[i]) << c.what << ", band of row " << i;
            // -7 can't be a column, so an end that row_span leaves unwritten shows up as a
            // mismatch.
            Range span{-7, -7};
            s.row_span(i, span.lo, span.hi);
            EXPECT_EQ(span, c.spans[i]) << c.what << ", span of row " << i;
        }
    }
}

TYPED_TEST(Banded, FillBandWritesOnlyTheSpans) {
    TypeParam& s = this->s;
    for (const GeometryCase& c : kGeometry) {
        s.set_problem(codes().data(), c.m, codes().data(), c.n, &this->params, c.band, c.guide);
        // fill_band addresses the full table, row i starting at i * (n + 1), unlike the packed
        // layout of the next test. The table is double for float solvers too.
        const std::size_t width = c.n + 1;
        // One spare cell past the table shows that nothing writes beyond it.
        std::vector<double> table(s.cells + 1, 42.0);
        const double x = -std::numeric_limits<double>::infinity();
        EXPECT_EQ(s.fill_band(table.data(), x), x);
        for (std::size_t i = 0; i <= c.m; ++i)
            for (std::size_t j = 0; j < width; ++j) {
                // Cells outside the span must still hold 42, the value the table was created with.
                const bool in = static_cast<std::int32_t>(j) >= c.spans[i].lo &&
                                static_cast<std::int32_t>(j) <= c.spans[i].hi;
                EXPECT_EQ(table[i * width + j], in ? x : 42.0) << c.what << " (" << i << ", " << j << ")";
            }
        EXPECT_EQ(table.back(), 42.0);
        // A second fill with another value shows that the argument is what gets written and
        // returned, not a fixed minus infinity.
        EXPECT_EQ(s.fill_band(table.data(), 0.0), 0.0);
        EXPECT_EQ(table[c.spans[0].lo], 0.0);
    }
}

// The banded fills' layout: the rows' spans one after the other, after the
// fewest unused lead elements that keep every row's column 0 inside the
// block; the banded cell access reads a span cell there and minus infinity
// elsewhere.
TYPED_TEST(Banded, CompactLayoutPacksTheSpans) {
    using T = elem_t<TypeParam>;
    TypeParam& s = this->s;
    for (const GeometryCase& c : kGeometry) {
        s.set_problem(codes().data(), c.m, codes().data(), c.n, &this->params, c.band, c.guide);
        // A load leaves the row bases empty, also on a solver that packed an earlier case;
        // band_layout_ fills them and returns the number of elements the table needs.
        EXPECT_TRUE(s.band_row_base.empty()) << c.what;
        const std::size_t need = s.band_layout_();
        ASSERT_EQ(s.band_row_base.size(), c.m + 1) << c.what;
        std::int64_t offset = 0;
        std::int64_t lead = 0;
        for (std::size_t i = 0; i <= c.m; ++i) {
            // Column 0 of a row lies lo elements before the start of its span. If fewer than lo
            // elements precede that span, the base would be negative, so the lead grows by the
            // shortfall.
            lead = std::max(lead, std::int64_t{c.spans[i].lo} - offset);
            offset += c.spans[i].hi - c.spans[i].lo + 1;
        }
        EXPECT_EQ(need, static_cast<std::size_t>(lead + offset)) << c.what;
        std::int64_t next = lead;
        for (std::size_t i = 0; i <= c.m; ++i) {
            EXPECT_GE(s.band_row_base[i], 0) << c.what << ", row " << i;
            // A base points at the row's column 0, not at its span. In the first case the spans
            // start at elements 0, 4, 8 and 12, and the last begins at column 2, so its base is 12
            // - 2 = 10.
            EXPECT_EQ(s.band_row_base[i] + c.spans[i].lo, next) << c.what << ", row " << i;
            next += c.spans[i].hi - c.spans[i].lo + 1;
        }
        std::vector<T> table(need);
        // Each element holds its own index, so the value read back tells which element was
        // accessed.
        for (std::size_t k = 0; k < need; ++k) table[k] = static_cast<T>(k);
        for (std::size_t i = 0; i <= c.m; ++i)
            for (std::int32_t j = 0; j <= static_cast<std::int32_t>(c.n); ++j) {
                const bool in = j >= c.spans[i].lo && j <= c.spans[i].hi;
                // Being inside the block is not enough. In the first case row 3 has base 10, so
                // its column 0 would land on element 10, which is column 2 of row 2; the access
                // has to test the span and answer minus infinity.
                const T want = in ? static_cast<T>(s.band_row_base[i] + j) : -std::numeric_limits<T>::infinity();
                EXPECT_EQ(s.score_cell(table.data(), static_cast<std::int32_t>(i), j), want)
                    << c.what << " (" << i << ", " << j << ")";
            }
    }
    // m = 0 with the guide at 3: the span [1, 5] follows one lead element.
    s.set_problem(codes().data(), 0, codes().data(), 5, &this->params, 1, {3});
    EXPECT_EQ(s.band_layout_(), 6u);
    EXPECT_EQ(s.band_row_base, std::vector<std::int64_t>{0});
}

// ------------------------------------------------------------ cell access

struct CellCase {
    const char* what;
    std::int32_t lanes, lane;
    std::uint64_t lane_stride;
    bool striped;
    std::int32_t seg_len, seg_width;
    std::int64_t stride;
    std::int32_t i, j;
    std::int64_t index;
};

// Row-major is i * stride + j: 2 * 5 + 3 = 13. Striped rows take (seg_len + 1) * W elements, with
// column 0 in a block of its own. For W = 4 and seg_len = 3, cell (1, 10) has (10 - 1) % 3 = 0 and
// (10 - 1) / 3 = 3, giving 16 + (0 + 1) * 4 + 3 = 23. Interpair is (i * lane_stride + j) * lanes +
// lane: (9 + 3) * 4 + 2 = 50. One case sets both layouts to fix which takes precedence.
const CellCase kCells[] = {
    {"row-major n=4", 0, 0, 0, false, 0, 1, 5, 2, 3, 13},
    {"row-major n=4, column 0", 0, 0, 0, false, 0, 1, 5, 3, 0, 15},
    {"striped W=4 seg_len=3", 0, 0, 0, true, 3, 4, 0, 1, 0, 16},
    {"striped W=4 seg_len=3", 0, 0, 0, true, 3, 4, 0, 1, 1, 20},
    {"striped W=4 seg_len=3", 0, 0, 0, true, 3, 4, 0, 1, 4, 21},
    {"striped W=4 seg_len=3", 0, 0, 0, true, 3, 4, 0, 1, 10, 23},
    {"striped W=4 seg_len=3", 0, 0, 0, true, 3, 4, 0, 2, 12, 47},
    {"striped W=4 seg_len=3", 0, 0, 0, true, 3, 4, 0, 0, 3, 12},
    {"striped W=1 seg_len=5 is row-major, stride 6", 0, 0, 0, true, 5, 1, 0, 2, 4, 16},
    {"striped W=1 seg_len=5 is row-major, stride 6", 0, 0, 0, true, 5, 1, 0, 3, 5, 23},
    {"striped W=1 seg_len=5 is row-major, stride 6", 0, 0, 0, true, 5, 1, 0, 1, 0, 6},
    {"interpair lanes 4 lane 2 stride 9", 4, 2, 9, false, 0, 1, 5, 1, 3, 50},
    {"interpair wins over striped", 4, 2, 9, true, 3, 4, 5, 1, 3, 50},
    {"interpair lanes 8 lane 0", 8, 0, 4, false, 0, 1, 5, 0, 0, 0},
};

template <class S>
class CellAccess : public Solver<S> {};
using CellSolvers = ::testing::Types<
    FullDp<float, GapModel::Affine, AlignMode::Global>, FullDp<double, GapModel::Linear, AlignMode::Local>,
    BandedDp<float, GapModel::Linear, AlignMode::Local>, BandedDp<double, GapModel::Affine, AlignMode::Global>>;
TYPED_TEST_SUITE(CellAccess, CellSolvers);

TYPED_TEST(CellAccess, IndexFollowsTheLayoutMembers) {
    using T = elem_t<TypeParam>;
    std::vector<T> scores(256);
    std::vector<std::uint8_t> pointers(256);
    for (std::size_t k = 0; k < scores.size(); ++k) {
        scores[k] = static_cast<T>(k);
        // Runs the opposite way to scores, so the two tables give different values for the same
        // index. 256 elements is also as many as a byte can number without repeats.
        pointers[k] = static_cast<std::uint8_t>(255 - k);
    }
    TypeParam& s = this->s;
    for (const CellCase& c : kCells) {
        // The members are set directly and no problem is loaded. A banded solver therefore has no
        // row bases yet and must use the same index formulas as a full one.
        s.lanes = c.lanes;
        s.lane = c.lane;
        s.lane_stride = c.lane_stride;
        s.striped = c.striped;
        s.seg_len = c.seg_len;
        s.seg_width = c.seg_width;
        s.stride = c.stride;
        EXPECT_EQ(s.score_cell(scores.data(), c.i, c.j), static_cast<T>(c.index))
            << c.what << " (" << c.i << ", " << c.j << ")";
        EXPECT_EQ(s.pointer_cell(pointers.data(), c.i, c.j), 255 - c.index)
            << c.what << " (" << c.i << ", " << c.j << ")";
    }
}

}  // namespace
}  // namespace ulmora
