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

// The sums as the link defines them: left to right inside blocks of 4096
// from +0.0, then the block sums in block order.
Derivatives fold(const std::vector<double>& s, const std::vector<double>& y, double alpha) {
    double g = 0.0;
    double h = 0.0;
    for (std::size_t first = 0; first < s.size(); first += 4096) {
        double gb = 0.0;
        double hb = 0.0;
        for (std::size_t i = first; i < std::min(s.size(), first + 4096); ++i) {
            const double p = 1.0 / (std::exp(-(alpha + s[i])) + 1.0);
            gb = gb + (y[i] - p);
            hb = hb + (1.0 - p) * p;
        }
        g = g + gb;
        h = h + hb;
    }
    return {g, h};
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
        "ulmora.logistic.fit_alpha: non-finite derivative (a score is NaN or infinite)");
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
