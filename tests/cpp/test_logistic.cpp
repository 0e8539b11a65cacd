// The logistic link's block driver, derivative sums and the intercept fit's
// use of a pair evaluated beforehand (which Python cannot pass).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logistic/logistic.h"
#include "test_support.h"

namespace ulmora {
namespace {

using logistic::Derivatives;
using logistic::detail::block_threads;
using logistic::detail::for_blocks;

std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

TEST(LogisticBlockThreads, OnePerBlockAtMostAndNoCapOnTheRequest) {
    EXPECT_EQ(block_threads(64, 3), 3);
    EXPECT_EQ(block_threads(2, 3), 2);
    EXPECT_EQ(block_threads(7, 1), 1);
    EXPECT_EQ(block_threads(-3, 1), 1);
    EXPECT_EQ(block_threads(5, 0), 1);
    const std::size_t many = std::size_t{1} << 40;
    EXPECT_EQ(block_threads(0, many), default_thread_count());
    EXPECT_EQ(block_threads(-1, 2), std::min(default_thread_count(), 2));
    // Unlike the batch passes, nothing caps the count at 2^30.
    EXPECT_EQ(block_threads(INT_MAX, many), INT_MAX);
}

TEST(LogisticForBlocks, EveryBlockOnceWithItsRange) {
    for (std::size_t n : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                          std::size_t{3 * 4096 + 5}}) {
        for (int threads : {1, 3, 64}) {
            const std::size_t blocks = (n + 4095) / 4096;
            std::vector<int> calls(blocks, 0);
            std::vector<int> touched(n, 0);
            std::mutex mutex;
            bool ranges_ok = true;
            for_blocks(n, threads, [&](std::size_t b, std::size_t begin, std::size_t end) {
                std::lock_guard<std::mutex> lock(mutex);
                ++calls.at(b);
                ranges_ok = ranges_ok && begin == b * 4096 && end == std::min(n, (b + 1) * 4096);
                for (std::size_t i = begin; i < end; ++i) ++touched.at(i);
            });
            EXPECT_TRUE(ranges_ok) << n << " " << threads;
            EXPECT_EQ(calls, std::vector<int>(blocks, 1)) << n << " " << threads;
            EXPECT_EQ(touched, std::vector<int>(n, 1)) << n << " " << threads;
        }
    }
}

TEST(LogisticForBlocks, OneBlockStaysOnTheCallingThread) {
    std::set<std::thread::id> ids;
    for_blocks(4096, 64, [&](std::size_t, std::size_t, std::size_t) {
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(LogisticForBlocks, AFailingBlockIsRethrownAfterTheOthersRan) {
    for (int threads : {1, 4}) {
        const std::size_t n = 10 * 4096;
        std::vector<int> done(10, 0);
        std::mutex mutex;
        expect_error<std::runtime_error>(
            [&] {
                for_blocks(n, threads, [&](std::size_t b, std::size_t, std::size_t) {
                    if (b == 2) throw std::runtime_error("block 2");
                    std::lock_guard<std::mutex> lock(mutex);
                    ++done[b];
                });
            },
            "block 2");
        // The failing runner stops and the others drain every remaining
        // block; a lone runner stops the pass with its error.
        int ran = 0;
        for (int d : done) ran += d;
        EXPECT_EQ(ran, threads == 1 ? 2 : 9) << threads;
        for (int d : done) EXPECT_LE(d, 1);
    }
}

// The sums as the link defines them: each residual split into its label
// part and its probability part (y - 1 and sigma(-x) where x > 0, y and
// -sigma(x) elsewhere) and the weight sigma(x) sigma(-x); each of the three
// summed left to right inside blocks of 4096 from +0.0, then the block sums
// in block order; g = label sum + probability sum.
Derivatives fold(const std::vector<double>& s, const std::vector<double>& y, double alpha) {
    double k = 0.0;
    double t = 0.0;
    double h = 0.0;
    for (std::size_t first = 0; first < s.size(); first += 4096) {
        double kb = 0.0;
        double tb = 0.0;
        double hb = 0.0;
        for (std::size_t i = first; i < std::min(s.size(), first + 4096); ++i) {
            const double x = alpha + s[i];
            const double p = 1.0 / (std::exp(-x) + 1.0);
            const double q = 1.0 / (std::exp(x) + 1.0);
            kb = kb + (x > 0.0 ? y[i] - 1.0 : y[i]);
            tb = tb + (x > 0.0 ? q : -p);
            hb = hb + p * q;
        }
        k = k + kb;
        t = t + tb;
        h = h + hb;
    }
    return {k + t, h};
}

TEST(LogisticEvaluate, BlockSumsInBlockOrderOnAnyThreadCount) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> score(0.0, 3.0);
    std::uniform_real_distribution<double> label(0.0, 1.0);
    const std::size_t n = 9000;
    std::vector<double> s(n);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = score(rng);
        y[i] = label(rng);
    }
    const double alpha = 0.37;
    const Derivatives want = fold(s, y, alpha);
    // The block order shows in the bits: a plain running sum differs.
    double plain = 0.0;
    for (std::size_t i = 0; i < n; ++i) plain = plain + (y[i] - 1.0 / (std::exp(-(alpha + s[i])) + 1.0));
    ASSERT_NE(bits(plain), bits(want.g));
    for (int threads : {0, 1, 2, 7, 64}) {
        const Derivatives got = logistic::evaluate(s.data(), y.data(), n, alpha, threads);
        EXPECT_EQ(bits(got.g), bits(want.g)) << threads;
        EXPECT_EQ(bits(got.h), bits(want.h)) << threads;
    }
}

TEST(LogisticEvaluate, EmptyAndSaturatedElements) {
    const Derivatives none = logistic::evaluate(nullptr, nullptr, 0, 1.0, 4);
    EXPECT_EQ(bits(none.g), bits(0.0));
    EXPECT_EQ(bits(none.h), bits(0.0));
    // alpha + s = -1000: p = 0, so r = y and w = 0; +1000: p = 1, w = 0;
    // the infinities saturate the same way.
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> s{-1000.5, 999.5, -inf, inf};
    const std::vector<double> y{0.25, 0.5, 0.125, 1.0};
    const Derivatives d = logistic::evaluate(s.data(), y.data(), s.size(), 0.5, 1);
    EXPECT_EQ(d.g, 0.25 + (0.5 - 1.0) + 0.125 + 0.0);
    EXPECT_EQ(bits(d.h), bits(0.0));
    // A NaN label poisons g alone.
    const std::vector<double> nan_label{0.5, std::nan("")};
    const std::vector<double> two{0.0, 1.0};
    const Derivatives e = logistic::evaluate(two.data(), nan_label.data(), 2, 0.0, 1);
    EXPECT_TRUE(std::isnan(e.g));
    EXPECT_TRUE(std::isfinite(e.h));
}

// Scores {0, 0} with labels {1, 0}: g(a) = -tanh(a/2) and h(a) = (1 - tanh^2(a/2))/2,
// so a Newton step from a lands on a - sinh(a), and the root is 0.
TEST(LogisticFitAlpha, NewtonStepsAreTheHandComputedIterates) {
    const std::vector<double> s{0.0, 0.0};
    const std::vector<double> y{1.0, 0.0};
    auto fit = [&](double alpha0, double tol) {
        return logistic::fit_alpha(s.data(), y.data(), 2, alpha0, 1, tol, 8, 200, nullptr);
    };
    // Plain Newton from 0.5: steps -sinh(0.5) = -0.52 and then 0.021; with tol
    // 0.1 the second one ends the fit.
    const double a1 = 0.5 - std::sinh(0.5);
    const double a2 = a1 - std::sinh(a1);
    EXPECT_NEAR(fit(0.5, 0.1), a2, 1e-15);
    EXPECT_NEAR(fit(0.5, 1e-12), 0.0, 1e-15);
    // From 3 the first Newton step (-sinh(3) / ... = -10) is longer than 1:
    // the bracket. Lower end: g(2) < 0, g(1) < 0, g(-1) > 0, so lo = -1;
    // upper end: g(4) < 0, so hi = 4. Safeguarded Newton from x = 3: the
    // Newton point 3 - sinh(3) = -7.02 leaves the bracket, so it bisects to
    // 1.5 (step 2.5, hi = 1.5); then Newton to x2 = 1.5 - sinh(1.5) = -0.629
    // (|5 h| = 1.49 >= |2 g| = 1.27; lo = x2), to x3 = x2 - sinh(x2) = 0.0425
    // (|2.5 h| = 1.13 >= 0.61) and to x4 = x3 - sinh(x3) (|2.13 h| >= 0.042).
    const double x2 = 1.5 - std::sinh(1.5);
    const double x3 = x2 - std::sinh(x2);
    const double x4 = x3 - std::sinh(x3);
    EXPECT_EQ(bits(fit(3.0, 2.0)), bits(1.5));   // step 2.5 <= 1.5 * 2
    EXPECT_NEAR(fit(3.0, 1.0), x3, 1e-15);      // steps 2.5 > 1.5, 2.13 > 1, then 0.67 <= 1
    EXPECT_NEAR(fit(3.0, 0.1), x4, 1e-15);      // then 0.042 <= 0.1
    EXPECT_NEAR(fit(3.0, 1e-12), 0.0, 1e-15);
}

TEST(LogisticFitAlpha, APairEvaluatedBeforehandStandsForTheFirstEvaluation) {
    const std::vector<double> s{-1.0, 0.5, 2.0, 3.0};
    const std::vector<double> y{0.0, 1.0, 0.0, 1.0};
    const double alpha0 = 0.25;
    // A pair saying g = 0 at alpha0 ends the fit there, though the true g is not 0.
    const Derivatives zero{0.0, 1.0};
    EXPECT_NE(logistic::evaluate(s.data(), y.data(), 4, alpha0, 1).g, 0.0);
    EXPECT_EQ(bits(logistic::fit_alpha(s.data(), y.data(), 4, alpha0, 1, 1e-12, 8, 200, &zero)),
              bits(alpha0));
    // The true pair gives the same result as none.
    const Derivatives truth = logistic::evaluate(s.data(), y.data(), 4, alpha0, 1);
    EXPECT_EQ(bits(logistic::fit_alpha(s.data(), y.data(), 4, alpha0, 1, 1e-12, 8, 200, &truth)),
              bits(logistic::fit_alpha(s.data(), y.data(), 4, alpha0, 1, 1e-12, 8, 200, nullptr)));
    // A given pair is checked like an evaluation...
    const Derivatives bad{std::nan(""), 1.0};
    expect_error<std::invalid_argument>(
        [&] { logistic::fit_alpha(s.data(), y.data(), 4, alpha0, 1, 1e-12, 8, 200, &bad); },
        "ulmora.logistic.fit_alpha: non-finite derivative (the labels are so large that a sum "
        "overflows; labels belong in [0, 1])");
    // ...and ignored without Newton steps.
    EXPECT_EQ(bits(logistic::fit_alpha(s.data(), y.data(), 4, alpha0, 1, 1e-12, 0, 200, &bad)),
              bits(logistic::fit_alpha(s.data(), y.data(), 4, alpha0, 1, 1e-12, 0, 200, nullptr)));
    // The argument check comes before any use of the pair.
    expect_error<std::invalid_argument>(
        [&] { logistic::fit_alpha(s.data(), y.data(), 4, alpha0, 1, -1.0, 8, 200, &bad); },
        "ulmora.logistic.fit_alpha: alpha0 and tol must be finite, tol >= 0");
}

}  // namespace
}  // namespace ulmora
