/*
 * Runs the soft alignment solver along its scaled probability-space route and its log-space route
 * and checks that log Z, expected counts, posterior guides and errors agree. In the typed tests,
 * codes and parameters go through load into a solver, compute_forward_back fills the solver and a
 * workspace, and collect and flat turn the counts into one comparable vector. The problem must be
 * set before the pass, and the log route's counts may have to be read from the same workspace.
 * Several tests put their own functions into the global kernel_tables and put the saved slots
 * back. The last tests skip the solver and call the scalar kernels and log_add_exp directly.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/kernel_table.h"
#include "dp/no_finite_alignment.h"
#include "dp/soft.h"
#include "dp/soft_fallback.h"
#include "kernels/soft_args.h"

namespace ulmora {
namespace {

using Guide = std::vector<std::int32_t>;
using Codes = std::vector<std::uint8_t>;

// Turns the template arguments of a solver type into constants the tests can branch on. The
// primary template has no definition, so a solver type that matches neither specialization fails
// to compile instead of getting wrong defaults.
template <class S>
struct soft_traits;
template <class T, GapModel G, AlignMode M>
struct soft_traits<FullDp<T, G, M>> {
    using elem = T;
    static constexpr bool banded = false;
    static constexpr bool affine = G == GapModel::Affine;
    static constexpr bool local = M == AlignMode::Local;
};
template <class T, GapModel G, AlignMode M>
struct soft_traits<BandedDp<T, G, M>> {
    using elem = T;
    static constexpr bool banded = true;
    static constexpr bool affine = G == GapModel::Affine;
    static constexpr bool local = M == AlignMode::Local;
};

// Repeatable parameters for a seed. In the 4 x 4 matrix the indices divisible by 5 are 0, 5, 10
// and 15, which is the diagonal, so matches score about 2 higher than mismatches. The four gap
// costs all differ, so a mix-up of a with b, or of open with extend, changes the results.
AlignParams soft_params(unsigned seed) {
    AlignParams p(Alphabet::get("ACGT"));
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    for (std::size_t k = 0; k < p.matrix.size(); ++k) p.matrix[k] = d(rng) + (k % 5 == 0 ? 2.0 : 0.0);
    p.gap_open_a = 1.25;
    p.gap_extend_a = 0.6;
    p.gap_open_b = 1.75;
    p.gap_extend_b = 0.35;
    return p;
}

// Takes the generator by reference, so a second call continues the stream and gives different
// letters. Codes lie in 0..3, valid indices for a four-letter alphabet, and len 0 gives an empty
// vector.
Codes random_codes(std::mt19937& rng, int len) {
    Codes c(static_cast<std::size_t>(len));
    for (auto& x : c) x = static_cast<std::uint8_t>(rng() % 4);
    return c;
}

// Hands raw pointers into a, b and p to the solver, so the caller must keep all three alive until
// the results have been read. A guide given for a whole-row solver is dropped silently, because
// just the banded branch passes it on.
template <class S>
void load(S& s, const Codes& a, const Codes& b, const AlignParams& p, std::int32_t band,
          Guide guide = {}) {
    if constexpr (soft_traits<S>::banded)
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, band, std::move(guide));
    else
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, band);
}

// The gradient an owner collects after compute_forward_back.
template <class S, class W>
AlignParams collect(S& s, W& ws) {
    // Starts from a zero gradient, to which both branches add. Where the counts sit depends on the
    // route: in the solver's own arrays when has_soft_counts is set, otherwise in the tables of
    // ws. So ws must be the workspace of the solver's last pass and must not have been used for
    // another pass since.
    AlignParams g(s.params->alphabet);
    if (s.has_soft_counts) {
        for (std::size_t k = 0; k < g.matrix.size(); ++k) g.matrix[k] += s.soft_counts[k];
        g.gap_open_a += s.soft_gap_counts[0];
        g.gap_extend_a += s.soft_gap_counts[1];
        g.gap_open_b += s.soft_gap_counts[2];
        g.gap_extend_b += s.soft_gap_counts[3];
    } else {
        s.add_expected_counts_log(ws, g);
    }
    return g;
}

// The matrix entries come first, then open a, extend a, open b and extend b, which makes 16 + 4 =
// 20 values for a four-letter alphabet. Comparing two gradients entry by entry relies on this
// fixed order.
std::vector<double> flat(const AlignParams& g) {
    std::vector<double> v = g.matrix;
    v.push_back(g.gap_open_a);
    v.push_back(g.gap_extend_a);
    v.push_back(g.gap_open_b);
    v.push_back(g.gap_extend_b);
    return v;
}

// The tolerance is absolute for entries below 1 in size and relative above: with rel 1e-11, an
// entry of 50 may differ by 5e-10. The size check is an ASSERT because the loop indexes y by the
// length of x; it leaves just this helper, and the calling test goes on.
void expect_near_all(const std::vector<double>& x, const std::vector<double>& y, double rel) {
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t k = 0; k < x.size(); ++k)
        EXPECT_NEAR(x[k], y[k], rel * std::max(1.0, std::fabs(y[k]))) << "entry " << k;
}

// Holds no state, so anything shared between tests lives in globals such as the kernel tables.
// Each TYPED_TEST below is instantiated once per solver type in the list.
template <class S>
class SoftSolver : public ::testing::Test {};

using SoftSolvers = ::testing::Types<
    FullDp<float, GapModel::Linear, AlignMode::Global>, FullDp<float, GapModel::Linear, AlignMode::Local>,
    FullDp<float, GapModel::Affine, AlignMode::Global>, FullDp<float, GapModel::Affine, AlignMode::Local>,
    FullDp<double, GapModel::Linear, AlignMode::Global>, FullDp<double, GapModel::Linear, AlignMode::Local>,
    FullDp<double, GapModel::Affine, AlignMode::Global>, FullDp<double, GapModel::Affine, AlignMode::Local>,
    BandedDp<float, GapModel::Linear, AlignMode::Global>, BandedDp<float, GapModel::Linear, AlignMode::Local>,
    BandedDp<float, GapModel::Affine, AlignMode::Global>, BandedDp<float, GapModel::Affine, AlignMode::Local>,
    BandedDp<double, GapModel::Linear, AlignMode::Global>, BandedDp<double, GapModel::Linear, AlignMode::Local>,
    BandedDp<double, GapModel::Affine, AlignMode::Global>, BandedDp<double, GapModel::Affine, AlignMode::Local>>;
TYPED_TEST_SUITE(SoftSolver, SoftSolvers);

// The scalar twin of the scaled kernel against the log-space pass: the same
// log Z, counts and posterior guide, for whole rows and bands, at several
// temperatures, including empty sequences.
TYPED_TEST(SoftSolver, ScaledFallbackAgreesWithLogPass) {
    using S = TypeParam;
    using W = DpWorkspace<typename soft_traits<S>::elem>;
    const AlignParams p = soft_params(1);
    std::mt19937 rng(5);
    struct Case { int m, n, band; };
    // Covers both sequences empty, one of them empty, a single cell, lengths that differ far more
    // than the band (7 x 20 with band 3), and a band as wide as the sequences are long.
    const Case cases[] = {{0, 0, 0}, {0, 5, 1}, {4, 0, 1}, {1, 1, 0}, {12, 9, 2}, {30, 33, 4},
                          {7, 20, 3}, {40, 40, 40}};
    for (const Case& c : cases) {
        const Codes a = random_codes(rng, c.m);
        const Codes b = random_codes(rng, c.n);
        for (double t : {0.5, 1.0, 2.5}) {
            S scaled;
            // Pins the scaled pass to the scalar kernel, so the result does not depend on which
            // instruction set the machine offers.
            scaled.isa_level = IsaLevel::ScalarFallback;
            scaled.soft_impl = SoftImpl::Scaled;
            scaled.want_posterior_guide = 1;
            scaled.set_soft_temperature(t);
            load(scaled, a, b, p, c.band);
            W ws1;
            scaled.compute_forward_back(ws1);
            EXPECT_EQ(scaled.scaled_ok, 1);
            EXPECT_EQ(scaled.has_soft_counts, 1);

            S logp;
            logp.soft_impl = SoftImpl::Log;
            logp.want_posterior_guide = 1;
            logp.set_soft_temperature(t);
            load(logp, a, b, p, c.band);
            W ws2;
            logp.compute_forward_back(ws2);
            // A cleared scaled_ok shows that the result came from the log pass, so the comparison
            // below really sets two different routes against each other.
            EXPECT_EQ(logp.scaled_ok, 0);

            EXPECT_NEAR(scaled.log_z, logp.log_z, 1e-12 * std::max(1.0, std::fabs(logp.log_z)))
                << c.m << "x" << c.n << " T=" << t;
            expect_near_all(flat(collect(scaled, ws1)), flat(collect(logp, ws2)), 1e-11);
            // Both routes pick a most probable exit column per row; a
            // dominant alignment is what makes them comparable exactly.
            ASSERT_EQ(scaled.posterior_guide.size(), static_cast<std::size_t>(c.m) + 1);
            ASSERT_EQ(logp.posterior_guide.size(), static_cast<std::size_t>(c.m) + 1);
            // A global path has to end at column n, so the last row's exit is fixed. A local path
            // may end earlier, which leaves nothing to check for it here.
            if (!soft_traits<S>::local) {
                EXPECT_EQ(scaled.posterior_guide.back(), c.n);
                EXPECT_EQ(logp.posterior_guide.back(), c.n);
            }
        }
    }
}

TYPED_TEST(SoftSolver, PosteriorGuidesOfBothRoutesAgreeOnADominantAlignment) {
    using S = TypeParam;
    using W = DpWorkspace<typename soft_traits<S>::elem>;
    // At temperature 0.7 a match weighs exp(4 / 0.7), about 303, and a mismatch exp(-3 / 0.7),
    // about 0.014. Such a gap between good and bad paths keeps rounding differences between the
    // routes from changing the chosen columns.
    AlignParams p(Alphabet::get("ACGT"));
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[static_cast<std::size_t>(x * 4 + y)] = x == y ? 4.0 : -3.0;
    p.gap_open_a = p.gap_open_b = 2.0;
    p.gap_extend_a = p.gap_extend_b = 1.0;
    const Codes a = {0, 1, 2, 3, 0, 1, 2};
    const Codes b = {0, 1, 3, 3, 3, 0, 1, 2};
    Guide g[2];
    for (int route = 0; route < 2; ++route) {
        S s;
        s.soft_impl = route == 0 ? SoftImpl::Scaled : SoftImpl::Log;
        s.want_posterior_guide = 1;
        s.set_soft_temperature(0.7);
        load(s, a, b, p, 3);
        W ws;
        s.compute_forward_back(ws);
        g[route] = s.posterior_guide;
    }
    EXPECT_EQ(g[0], g[1]);
    if (!soft_traits<S>::local) {
        EXPECT_EQ(g[0].back(), 8);
    }
}

// Who holds the counts after each route, and that an owner collects them once.
TYPED_TEST(SoftSolver, OwnerProtocol) {
    using S = TypeParam;
    using W = DpWorkspace<typename soft_traits<S>::elem>;
    const AlignParams p = soft_params(2);
    std::mt19937 rng(9);
    const Codes a = random_codes(rng, 6);
    const Codes b = random_codes(rng, 8);

    // Log pass at T = 1: the counts stay in the tables, the solver's are untouched.
    S s;
    s.soft_impl = SoftImpl::Log;
    load(s, a, b, p, 2);
    // Fills the solver's count array with a value the pass would not produce. Finding all 16
    // entries still at 42 afterwards proves that the log pass at T = 1 did not write there.
    s.soft_counts.assign(16, 42.0);
    W ws;
    s.compute_forward_back(ws);
    EXPECT_EQ(s.has_soft_counts, 0);
    EXPECT_EQ(s.fb_done, 1);
    // The score is T times log Z, so at T = 1 the two must be equal bit for bit.
    EXPECT_EQ(s.score(), s.log_z);
    EXPECT_EQ(s.soft_counts, std::vector<double>(16, 42.0));
    AlignParams once(p.alphabet);
    s.add_expected_counts_log(ws, once);
    // Reading the counts does not use up the tables, and each call adds to the gradient instead of
    // overwriting it. A second call therefore counts the pair twice, which is why an owner must
    // collect exactly once per pass.
    AlignParams twice(p.alphabet);
    s.add_expected_counts_log(ws, twice);
    s.add_expected_counts_log(ws, twice);
    // Term by term into the same entries: twice the counts up to rounding.
    std::vector<double> doubled = flat(once);
    for (double& x : doubled) x = x + x;
    expect_near_all(flat(twice), doubled, 1e-14);

    // Log pass at T = 2: counts under params/2 kept in the solver, the score
    // is 2 log Z(params/2) and the params are the caller's again.
    const AlignParams half = p * 0.5;
    S h;
    h.soft_impl = SoftImpl::Log;
    load(h, a, b, half, 2);
    W wsh;
    h.compute_forward_back(wsh);
    // With the parameters already halved, h runs at its default temperature of 1, so multiplying
    // its log Z by 2 gives the score that the solver at T = 2 has to reach.
    const double want_score = h.log_z * 2.0;
    const std::vector<double> want = flat(collect(h, wsh));

    S t2;
    t2.soft_impl = SoftImpl::Log;
    t2.set_soft_temperature(2.0);
    load(t2, a, b, p, 2);
    W ws2;
    t2.compute_forward_back(ws2);
    EXPECT_EQ(t2.has_soft_counts, 1);
    EXPECT_EQ(t2.params, &p);
    EXPECT_EQ(t2.matrix, p.matrix.data());
    EXPECT_NEAR(t2.score(), want_score, 1e-12 * std::fabs(want_score));
    // The counts need no factor of 2. Differentiating T log Z(params/T) by the parameters gives T
    // times 1/T times the counts, so the counts under params/2 are already the gradient of the
    // score.
    expect_near_all(flat(collect(t2, ws2)), want, 1e-12);
    if (!soft_traits<S>::affine) {
        EXPECT_EQ(t2.soft_gap_counts[0], 0.0);
        EXPECT_EQ(t2.soft_gap_counts[2], 0.0);
    }

    // A gradient over another alphabet is refused before anything is added.
    AlignParams other(Alphabet::get("ACGU"));
    try {
        s.add_expected_counts_log(ws, other);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ulmora: gradient alphabet \"ACGU\" does not match params alphabet \"ACGT\"");
    }
    EXPECT_EQ(flat(other), std::vector<double>(20, 0.0));
}

// A failed scaled pass raises the range error with m first, keeps no earlier
// soft result, and under scaled_or_log quietly takes the log pass.
TYPED_TEST(SoftSolver, RangeFailureAndFallback) {
    using S = TypeParam;
    using W = DpWorkspace<typename soft_traits<S>::elem>;
    const AlignParams p = soft_params(3);
    std::mt19937 rng(4);
    const Codes a = random_codes(rng, 3);
    const Codes b = random_codes(rng, 5);
    // Leaves soft_impl at its default. The error expected below shows that this default is the
    // scaled route without a fallback to the log pass.
    S s;
    load(s, a, b, p, 1);
    W ws;
    s.compute_forward_back(ws);
    ASSERT_EQ(s.fb_done, 1);
    // Changes the temperature with no new load, so the problem set above stays in force. At 1e-3 a
    // score of 2 becomes exp(2000), far beyond the limit of about exp(709) for a double.
    s.set_soft_temperature(1e-3);
    try {
        s.compute_forward_back(ws);
        ADD_FAILURE() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ulmora: soft path: this pair's dynamic range does not fit the scaled "
                  "probability-space forward-backward (lengths 3 x 5; mass lost to underflow could "
                  "move the result by more than 2^-45, or a step score exceeds ~709 so exp() "
                  "overflows \u2014 typically a very low temperature or extreme scores). Use "
                  "soft_impl=\"scaled_or_log\" (falls back per pair) or \"log\".");
    }
    // The first pass had set fb_done, so finding it cleared shows that the failure withdrew the
    // earlier result. Otherwise score() would return the value for the old temperature.
    EXPECT_EQ(s.fb_done, 0);
    EXPECT_EQ(s.has_soft_counts, 0);
    EXPECT_THROW((void)s.score(), std::logic_error);

    // The same solver and workspace are used again without a reload, so a failed pass must leave
    // the problem intact.
    s.soft_impl = SoftImpl::ScaledOrLog;
    s.compute_forward_back(ws);
    S l;
    l.soft_impl = SoftImpl::Log;
    l.set_soft_temperature(1e-3);
    load(l, a, b, p, 1);
    W wl;
    l.compute_forward_back(wl);
    EXPECT_EQ(s.scaled_ok, 0);
    // Exact equality is right here: after the fallback both solvers run the same log pass on the
    // same input. It also shows that nothing the failed scaled attempt wrote into ws reaches the
    // score or the counts.
    EXPECT_EQ(s.score(), l.score());
    EXPECT_EQ(flat(collect(s, ws)), flat(collect(l, wl)));

    // A solver that was given no problem must refuse to run, here with a logic_error and not with
    // one of the numeric errors.
    S none;
    EXPECT_THROW(none.compute_forward_back(ws), std::logic_error);
}

// A pair whose every alignment puts a letter of A against a gap (its cost
// +inf): in global mode every soft_impl at every temperature raises
// NoFiniteAlignment, keeping no soft result, and the solver then computes
// the next pair; in local mode the empty alignment gives it a score. Under
// finite but huge gaps the same pair keeps the range error.
TYPED_TEST(SoftSolver, NoFiniteAlignmentIsNotARangeFailure) {
    using S = TypeParam;
    using W = DpWorkspace<typename soft_traits<S>::elem>;
    AlignParams p = soft_params(9);
    p.gap_open_b = std::numeric_limits<double>::infinity();
    p.gap_extend_b = std::numeric_limits<double>::infinity();
    const Codes a = {0, 1, 2, 3, 0};
    const Codes b = {0, 2, 3};
    // With 5 letters in a and 3 in b, at least two letters of a must face a gap, which costs
    // infinity here. Against the 6 letters of b_long all five can be paired and just one letter of
    // b is left over, whose cost is finite.
    const Codes b_long = {0, 2, 3, 1, 1, 0};
    // One entry per row of a including row 0, so 6 entries, ending at column 3, the length of b.
    // The guide for b_long further down ends at 6 for the same reason.
    const Guide guide = {0, 1, 2, 3, 3, 3};
    const std::string want = NoFiniteAlignment::message("the pair", 5, 3, soft_traits<S>::banded);
    for (std::int32_t impl : {SoftImpl::Scaled, SoftImpl::ScaledOrLog, SoftImpl::Log}) {
        for (double t : {1.0, 0.25}) {
            S s;
            s.soft_impl = impl;
            s.set_soft_temperature(t);
            W ws;
            load(s, a, b, p, 2, guide);
            if constexpr (soft_traits<S>::local) {
                s.compute_forward_back(ws);
                // The empty alignment has weight exp(0) = 1, so the sum over local alignments is
                // at least 1 and its log at least 0.
                EXPECT_GE(s.score(), 0.0);
                continue;
            }
            try {
                s.compute_forward_back(ws);
                ADD_FAILURE() << "no exception";
            } catch (const NoFiniteAlignment& e) {
                EXPECT_EQ(std::string(e.what()), want);
                // The renamed copy changes just the subject of the message; the lengths and the
                // banded flag must carry over.
                const NoFiniteAlignment r = e.renamed("pair 7");
                EXPECT_EQ(std::string(r.what()), NoFiniteAlignment::message("pair 7", 5, 3, soft_traits<S>::banded));
            }
            EXPECT_EQ(s.fb_done, 0);
            EXPECT_EQ(s.has_soft_counts, 0);
            EXPECT_THROW((void)s.score(), std::logic_error);
            // A pass at another temperature works on scaled parameters, so this checks that the
            // caller's pointer is back in place even when the pass ends by throwing.
            EXPECT_EQ(s.params, &p);
            load(s, a, b_long, p, 3, {0, 1, 2, 3, 4, 6});
            s.compute_forward_back(ws);
            EXPECT_TRUE(std::isfinite(s.score()));
        }
    }
    if constexpr (!soft_traits<S>::local) {
        // Each cost is finite, but the two or more gap steps this pair needs add up to at least
        // 2e308, beyond the largest double of about 1.8e308. The total becomes infinite although
        // the alignment exists, and this has to be told apart from an infinite cost.
        p.gap_open_b = 1e308;
        p.gap_extend_b = 1e308;
        S s;
        s.soft_impl = SoftImpl::Log;
        W ws;
        load(s, a, b, p, 2, guide);
        bool range = false;
        // The pass and the reading of the counts share one try block, so the range error may come
        // from either. If neither throws, range stays false and the check after the block fails.
        try {
            s.compute_forward_back(ws);
            AlignParams g(p.alphabet);
            s.add_expected_counts_log(ws, g);
        } catch (const NoFiniteAlignment&) {
            ADD_FAILURE() << "a finite alignment exists";
        } catch (const std::domain_error& e) {
            range = std::string(e.what()).find("Raise the temperature") != std::string::npos;
        }
        EXPECT_TRUE(range);
    }
}

// The solver reaches a filled kernel slot at its level and the scalar twin
// otherwise.
int g_linear_calls = 0;
// The counters are globals because a table slot holds a plain function, which cannot carry state
// of its own. The test that uses them resets both before it runs.
int g_affine_calls = 0;
// Counts the call and then hands over to the scalar kernel, so the solver still gets a valid
// result.
void counting_linear(ScaledSoftArgs* a) {
    ++g_linear_calls;
    scaled_soft_fallback_linear(a);
}
void counting_affine(ScaledSoftArgs* a) {
    ++g_affine_calls;
    scaled_soft_fallback_affine(a);
}

TYPED_TEST(SoftSolver, DispatchThroughTheKernelTable) {
    using S = TypeParam;
    using W = DpWorkspace<typename soft_traits<S>::elem>;
    const AlignParams p = soft_params(6);
    const Codes a = {0, 1, 2, 3};
    const Codes b = {0, 2, 3};
    KernelTable& k0 = kernel_tables[0];
    // The table is shared by the whole process, so both slots are saved here and put back before
    // the checks; otherwise later tests would run through the counting functions.
    const ScaledSoftFn saved_l = k0.scaled_soft_linear;
    const ScaledSoftFn saved_a = k0.scaled_soft_affine;
    k0.scaled_soft_linear = counting_linear;
    k0.scaled_soft_affine = counting_affine;
    g_linear_calls = g_affine_calls = 0;
    double z[2] = {0.0, 0.0};
    // Level 0 goes through the patched slot and level -1 past the table to the scalar kernel. A
    // total of one call after both runs shows that just the first used the slot, and since both
    // end in the same kernel, their log Z must match exactly.
    for (int level : {0, -1}) {
        S s;
        s.isa_level = level;
        load(s, a, b, p, 1);
        W ws;
        s.compute_forward_back(ws);
        z[level == 0 ? 0 : 1] = s.log_z;
    }
    k0.scaled_soft_linear = saved_l;
    k0.scaled_soft_affine = saved_a;
    EXPECT_EQ(g_linear_calls, soft_traits<S>::affine ? 0 : 1);
    EXPECT_EQ(g_affine_calls, soft_traits<S>::affine ? 1 : 0);
    EXPECT_EQ(z[0], z[1]);
}

// The baseline level judges every pair. A level above it keeps its own
// verdict where it is sure of it; a result it reports unsure, or a failure,
// is taken again from the baseline kernel. Stand-ins at the avx2 slot: one
// that is sure of a result altered by one unit in the last place of log Z
// (so that its use is visible), one that reports the altered result unsure,
// and one that fails every pair.
template <bool Linear, bool Unsure, bool Fail>
void stand_in(ScaledSoftArgs* a) {
    // The kernel has to run first because it writes ok and log_z itself; changes made before it
    // would be overwritten.
    if (Linear) scaled_soft_fallback_linear(a);
    else scaled_soft_fallback_affine(a);
    a->log_z = std::nextafter(a->log_z, 1e300);
    if (Unsure) a->unsure = 1;
    if (Fail) a->ok = 0;
}

TYPED_TEST(SoftSolver, TheBaselineJudgesWhatAnotherLevelIsUnsureOf) {
    using S = TypeParam;
    using W = DpWorkspace<typename soft_traits<S>::elem>;
    constexpr bool linear = !soft_traits<S>::affine;
    const AlignParams p = soft_params(8);
    const Codes a = {0, 1, 2, 3, 1};
    const Codes b = {0, 2, 3, 1};
    // Patches the slot that fits the gap model, runs one pair and restores the slot before
    // returning, so successive calls do not affect each other.
    auto run = [&](int level, ScaledSoftFn slot) {
        KernelTable& k1 = kernel_tables[1];
        const ScaledSoftFn saved = linear ? k1.scaled_soft_linear : k1.scaled_soft_affine;
        (linear ? k1.scaled_soft_linear : k1.scaled_soft_affine) = slot;
        S s;
        s.isa_level = level;
        s.soft_impl = SoftImpl::Scaled;
        load(s, a, b, p, 1);
        W ws;
        s.compute_forward_back(ws);
        (linear ? k1.scaled_soft_linear : k1.scaled_soft_affine) = saved;
        return s.log_z;
    };
    // Slot 1 is empty in this run, which does no harm because level 0 does not take its kernel
    // from there.
    const double judge = run(0, nullptr);
    const double altered = std::nextafter(judge, 1e300);
    EXPECT_EQ(run(1, stand_in<linear, false, false>), altered);
    EXPECT_EQ(run(1, stand_in<linear, true, false>), judge);
    EXPECT_EQ(run(1, stand_in<linear, false, true>), judge);
    // The baseline's own verdict stands, sure or not.
    KernelTable& k0 = kernel_tables[0];
    const ScaledSoftFn saved = linear ? k0.scaled_soft_linear : k0.scaled_soft_affine;
    (linear ? k0.scaled_soft_linear : k0.scaled_soft_affine) = stand_in<linear, true, false>;
    S s;
    s.isa_level = 0;
    load(s, a, b, p, 1);
    W ws;
    s.compute_forward_back(ws);
    (linear ? k0.scaled_soft_linear : k0.scaled_soft_affine) = saved;
    EXPECT_EQ(s.log_z, altered);
}

// A scaled pass that reports success but whose counts stop conserving
// letters is treated as not fitting: "scaled" raises, "scaled_or_log" takes
// the log pass.
void leaky_linear(ScaledSoftArgs* a) {
    scaled_soft_fallback_linear(a);
    // Leaves ok untouched and adds one whole pairing that no path made. In global mode the
    // substitution and gap counts for the 5 letters of a then sum to 6 instead of 5.
    a->subst_grad[0] = a->subst_grad[0] + 1.0;
}
void leaky_affine(ScaledSoftArgs* a) {
    scaled_soft_fallback_affine(a);
    a->subst_grad[0] = a->subst_grad[0] + 1.0;
}

TYPED_TEST(SoftSolver, ScaledPassThatLosesLettersCountsAsNotFitting) {
    using S = TypeParam;
    using W = DpWorkspace<typename soft_traits<S>::elem>;
    const AlignParams p = soft_params(6);
    const Codes a = {0, 1, 2, 3, 1};
    const Codes b = {0, 2, 3, 1};
    KernelTable& k0 = kernel_tables[0];
    const ScaledSoftFn saved_l = k0.scaled_soft_linear;
    const ScaledSoftFn saved_a = k0.scaled_soft_affine;
    k0.scaled_soft_linear = leaky_linear;
    k0.scaled_soft_affine = leaky_affine;
    S s;
    s.isa_level = 0;
    load(s, a, b, p, 1);
    W ws;
    s.soft_impl = SoftImpl::Scaled;
    EXPECT_THROW(s.compute_forward_back(ws), std::domain_error);
    EXPECT_EQ(s.fb_done, 0);
    s.soft_impl = SoftImpl::ScaledOrLog;
    // The leaking kernel is still installed here, so a good result can come just from the log
    // pass. The slots are restored after this second run and not between the two.
    s.compute_forward_back(ws);
    k0.scaled_soft_linear = saved_l;
    k0.scaled_soft_affine = saved_a;
    EXPECT_EQ(s.scaled_ok, 0);
    S l;
    l.soft_impl = SoftImpl::Log;
    load(l, a, b, p, 1);
    W wl;
    l.compute_forward_back(wl);
    EXPECT_EQ(s.score(), l.score());
    EXPECT_EQ(flat(collect(s, ws)), flat(collect(l, wl)));
}

// Global banded problems whose guide starts right of the band: the leading
// horizontal run of row 0 is part of every admissible path and must be
// counted as often as the forward pass weighs it.
template <class S>
class SoftBandedGlobal : public ::testing::Test {};
using BandedGlobalSolvers = ::testing::Types<
    BandedDp<float, GapModel::Linear, AlignMode::Global>, BandedDp<float, GapModel::Affine, AlignMode::Global>,
    BandedDp<double, GapModel::Linear, AlignMode::Global>, BandedDp<double, GapModel::Affine, AlignMode::Global>>;
TYPED_TEST_SUITE(SoftBandedGlobal, BandedGlobalSolvers);

TYPED_TEST(SoftBandedGlobal, RunLeftOfTheBand) {
    using S = TypeParam;
    using W = DpWorkspace<typename soft_traits<S>::elem>;
    {
        const AlignParams p = soft_params(7);
        const Codes a = {1, 2, 0};
        const Codes b = {3, 1, 0, 2, 2, 1};
        // The first entries are 3, 2 and 4, all greater than the larger width of 1, so column 0
        // lies outside the band of row 0 in every round. The last entry is 6, the length of b, so
        // the end cell can be reached.
        for (Guide g : {Guide{3, 4, 5, 6}, Guide{2, 3, 6, 6}, Guide{4, 4, 4, 6}}) {
            for (std::int32_t w : {0, 1}) {
                for (int impl : {SoftImpl::Scaled, SoftImpl::Log}) {
                    for (double t : {1.0, 1.5}) {
                        auto run = [&](const AlignParams& q, AlignParams* grad) {
                            S s;
                            s.soft_impl = impl;
                            s.set_soft_temperature(t);
                            load(s, a, b, q, w, g);
                            W ws;
                            s.compute_forward_back(ws);
                            if (grad) *grad = collect(s, ws);
                            return s.log_z;
                        };
                        AlignParams grad(p.alphabet);
                        run(p, &grad);
                        // Gap gradients are negative counts, so subtracting one adds its letters.
                        // If all 3 letters of a are paired, subst is 3 and gap_extend_a is -3,
                        // giving 6 letters of b, while gap_extend_b is 0, giving 3 letters of a.
                        double subst = 0.0;
                        for (double x : grad.matrix) subst += x;
                        // Every path consumes each letter of A and of B once.
                        EXPECT_NEAR(subst - grad.gap_extend_a, 6.0, 1e-12);
                        EXPECT_NEAR(subst - grad.gap_extend_b, 3.0, 1e-12);
                        // And the gap entries are derivatives of the soft score.
                        const double h = 1e-5;
                        auto fd = [&](double AlignParams::*f) {
                            AlignParams up = p;
                            AlignParams dn = p;
                            up.*f += h;
                            dn.*f -= h;
                            return (run(up, nullptr) - run(dn, nullptr)) / (2 * h);
                        };
                        EXPECT_NEAR(grad.gap_extend_a, fd(&AlignParams::gap_extend_a), 1e-6);
                        EXPECT_NEAR(grad.gap_extend_b, fd(&AlignParams::gap_extend_b), 1e-6);
                        if (soft_traits<S>::affine) {
                            EXPECT_NEAR(grad.gap_open_a, fd(&AlignParams::gap_open_a), 1e-6);
                            EXPECT_NEAR(grad.gap_open_b, fd(&AlignParams::gap_open_b), 1e-6);
                        }
                    }
                }
            }
        }
    }
}

// Direct calls of the scalar twins on hand-filled records: the closed forms
// of a single row and a single column, and the end cell outside the range.
TEST(SoftFallback, SingleRowAndColumnClosedForms) {
    for (int affine = 0; affine < 2; ++affine) {
        for (int local = 0; local < 2; ++local) {
            for (int shape = 0; shape < 2; ++shape) {
                // One sequence is empty in each shape: either a single row of 5 columns or a
                // single column of 4 rows. That leaves one global path, made of gaps alone, whose
                // weight can be written down directly.
                const int m = shape == 0 ? 0 : 4;
                const int n = shape == 0 ? 5 : 0;
                // Six arrays of m + 1 entries packed one after another, in the order in which the
                // row and span pointers are set below. The first two exclude column 0, so with n =
                // 0 they describe the empty range 1..0; the others include it.
                std::vector<std::int32_t> ranges(6 * static_cast<std::size_t>(m + 1));
                for (int i = 0; i <= m; ++i) {
                    ranges[static_cast<std::size_t>(i)] = 1;
                    ranges[static_cast<std::size_t>(m + 1 + i)] = n;
                    ranges[static_cast<std::size_t>(2 * (m + 1) + i)] = 0;
                    ranges[static_cast<std::size_t>(3 * (m + 1) + i)] = n;
                    ranges[static_cast<std::size_t>(4 * (m + 1) + i)] = 0;
                    ranges[static_cast<std::size_t>(5 * (m + 1) + i)] = n;
                }
                // Weights cannot be negative, so the filler -1 would disturb the result if a
                // kernel read a cell before writing it. There is room for three tables, of which
                // the linear kernel gets just the first.
                std::vector<double> fv(static_cast<std::size_t>((m + 1) * (n + 1)) * 3, -1.0);
                std::vector<double> rows(6 * static_cast<std::size_t>(n + 2), -1.0);
                std::vector<double> profile(static_cast<std::size_t>(n + 2), 0.0);
                std::vector<std::int32_t> rexp(static_cast<std::size_t>(m + 1));
                std::vector<double> stats(2 * static_cast<std::size_t>(m + 1));
                std::vector<std::int32_t> guide(static_cast<std::size_t>(m + 1), -7);
                double sg = 0.0;
                double acc = 0.0;
                const Codes sa(static_cast<std::size_t>(m), 0);
                const Codes sb(static_cast<std::size_t>(n), 0);
                // Value initialization zeroes the record, so in the linear case the open factors
                // stay 0 and the two extra table pointers stay null.
                ScaledSoftArgs r{};
                r.len_a = m;
                r.len_b = n;
                r.alphabet_size = 1;
                r.seq_a = sa.data();
                r.seq_b = sb.data();
                r.profile = profile.data();
                r.profile_stride = n + 2;
                // These are weights already, not costs. In the affine case the open factor is the
                // whole weight of a gap's first step, and the extend factor applies from the
                // second step on.
                const double ea = 0.6;
                const double eb = 0.3;
                const double oa = 0.2;
                const double ob = 0.1;
                r.extend_factor_a = ea;
                r.extend_factor_b = eb;
                if (affine) {
                    r.open_factor_a = oa;
                    r.open_factor_b = ob;
                }
                r.local = local;
                r.full = 1;
                r.col0_rows = m;
                r.row0_cols = n;
                const std::size_t r1 = static_cast<std::size_t>(m + 1);
                r.row_lo = ranges.data();
                r.row_hi = ranges.data() + r1;
                r.row_lo0 = ranges.data() + 2 * r1;
                r.row_hi0 = ranges.data() + 3 * r1;
                r.span_lo = ranges.data() + 4 * r1;
                r.span_hi = ranges.data() + 5 * r1;
                r.stride = n + 1;
                const std::size_t cells = static_cast<std::size_t>((m + 1) * (n + 1));
                r.fwd_vm = fv.data();
                if (affine) {
                    r.fwd_vx = fv.data() + cells;
                    r.fwd_vy = fv.data() + 2 * cells;
                }
                for (std::size_t k = 0; k < 6; ++k) r.row_bufs[k] = rows.data() + k * static_cast<std::size_t>(n + 2);
                r.row_exp = rexp.data();
                r.row_mass = stats.data();
                r.row_max = stats.data() + r1;
                r.subst_grad = &sg;
                r.letter_acc = &acc;
                r.guide = guide.data();
                if (affine) scaled_soft_fallback_affine(&r);
                else scaled_soft_fallback_linear(&r);
                ASSERT_EQ(r.ok, 1);
                // With one sequence empty no two letters can be paired, so the single substitution
                // count must remain exactly 0.
                EXPECT_EQ(sg, 0.0);
                const int len = m + n;
                if (local) {
                    // Just the empty alignment counts, once per cell with weight 1: the row of 6
                    // cells gives log 6 and the column of 5 cells log 5. Gap steps contribute
                    // nothing, hence the exact zeros below.
                    EXPECT_NEAR(r.log_z, std::log(static_cast<double>(len + 1)), 1e-15);
                    EXPECT_EQ(r.grad_gap_extend_a, 0.0);
                    EXPECT_EQ(r.grad_gap_extend_b, 0.0);
                    EXPECT_EQ(r.grad_gap_open_a, 0.0);
                    EXPECT_EQ(r.grad_gap_open_b, 0.0);
                } else {
                    const double e = shape == 0 ? ea : eb;
                    const double o = shape == 0 ? oa : ob;
                    // For the affine row this is log 0.2 + 4 log 0.6, about -3.65; for the linear
                    // row it is 5 log 0.6.
                    const double want = affine ? std::log(o) + (len - 1) * std::log(e) : len * std::log(e);
                    EXPECT_NEAR(r.log_z, want, 1e-13);
                    const double steps = shape == 0 ? r.grad_gap_extend_a : r.grad_gap_extend_b;
                    const double opens = shape == 0 ? r.grad_gap_open_a : r.grad_gap_open_b;
                    // The step count includes the first step even in the affine case, where the
                    // open factor carries that step's weight. A run of 5 therefore reports -5
                    // steps and -1 opening, not -4 steps.
                    EXPECT_NEAR(steps, -len, 1e-13);
                    EXPECT_NEAR(opens, affine ? -1.0 : 0.0, 1e-13);
                    EXPECT_EQ(guide[static_cast<std::size_t>(m)], n);
                    // The other direction's counts are negated empty sums.
                    const double other = shape == 0 ? r.grad_gap_extend_b : r.grad_gap_extend_a;
                    EXPECT_EQ(other, 0.0);
                    // Negative zero compares equal to zero, so the sign needs a check of its own.
                    EXPECT_TRUE(std::signbit(other));
                }
                // Global with the end column outside the last row's range.
                if (!local) {
                    // Ends the last row's range that includes column 0 one column early, so the
                    // end cell (m, n) is no longer part of it. With n = 0 the bound would be -1,
                    // and that shape is not run.
                    ranges[3 * r1 + static_cast<std::size_t>(m)] = n - 1;
                    if (n >= 1) {
                        // Cleared so that the 1 found afterwards must come from this call. An
                        // unreachable end cell is reported as a completed pass with log Z of minus
                        // infinity, not as a failure, and the gradient is a plain positive zero,
                        // unlike the negated sums above.
                        r.ok = 0;
                        if (affine) scaled_soft_fallback_affine(&r);
                        else scaled_soft_fallback_linear(&r);
                        EXPECT_EQ(r.ok, 1);
                        EXPECT_EQ(r.log_z, -std::numeric_limits<double>::infinity());
                        EXPECT_EQ(r.grad_gap_extend_a, 0.0);
                        EXPECT_FALSE(std::signbit(r.grad_gap_extend_a));
                    }
                }
            }
        }
    }
}

TEST(SoftFallback, LogAddExpTestOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Subtracting the two arguments here would give NaN, so minus infinity has to be handled
    // before the general formula. The NaN checks below show that this shortcut must not hide a NaN
    // in the other argument.
    EXPECT_EQ(log_add_exp(-inf, -inf), -inf);
    EXPECT_EQ(log_add_exp(-inf, 2.5), 2.5);
    EXPECT_EQ(log_add_exp(2.5, -inf), 2.5);
    EXPECT_TRUE(std::isnan(log_add_exp(-inf, nan)));
    EXPECT_TRUE(std::isnan(log_add_exp(nan, -inf)));
    EXPECT_TRUE(std::isnan(log_add_exp(nan, 1.0)));
    EXPECT_TRUE(std::isnan(log_add_exp(1.0, nan)));
    EXPECT_EQ(log_add_exp(1.0, 1.0), 1.0 + std::log1p(1.0));
    // The larger argument is taken out first, so the exponent is 1 - 3 = -2 in either order and
    // cannot overflow. Swapping the arguments has to give the same bits.
    EXPECT_EQ(log_add_exp(3.0, 1.0), 3.0 + std::log1p(std::exp(-2.0)));
    EXPECT_EQ(log_add_exp(1.0, 3.0), 3.0 + std::log1p(std::exp(-2.0)));
}

}  // namespace
}  // namespace ulmora
