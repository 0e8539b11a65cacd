// The memory estimate of a soft pass against what the pass really takes:
// each case runs on a fresh workspace, its peak resident set (pages and the
// page tables that map them) measured from just before the pass. The
// estimate must cover the peak, and lie within 1.25 times it plus a fixed
// margin (kMargin), so that a refusal or an admission judged by it matches
// what the call costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/memory_need.h"
#include "dp/soft_bands.h"
#include "module/options.h"
#include "module/value_types.h"
#include "memory_test_support.h"

namespace ulmora {
namespace {

// The huge pages that large blocks may fill at their tails, and the
// allocator's and the process's own slack.
constexpr double kMargin = 24.0 * 1024 * 1024;

struct Shape {
    const char* name;
    std::size_t m, n;
    std::int32_t band;  // < 0: the full solver
    std::int32_t impl;
    bool linear = false;
    bool single = false;  // a float solver (its soft tables are double all the same)
};

std::ostream& operator<<(std::ostream& os, const Shape& s) { return os << s.name; }

// The score type of a solver, whose workspace it takes.
template <class Solver>
struct ElemOf;
template <template <class, GapModel, AlignMode> class S, class T, GapModel G, AlignMode M>
struct ElemOf<S<T, G, M>> {
    using type = T;
};

template <class Solver, GapModel G>
void expect_estimate_bounds_peak(const Shape& c) {
    const std::vector<std::uint8_t> a = random_letters(c.m, 11);
    const std::vector<std::uint8_t> b = related(a, c.n, 12);
    const AlignParams params = dna_params();
    Solver s;
    s.soft_impl = c.impl;
    // A local band far from the pair's alignment holds short matches only:
    // at T = 1 its log Z is small against its length for the scaled
    // pass's precision rule, so it is scored colder.
    if (std::strstr(c.name, "local") != nullptr) s.set_soft_temperature(0.02);
    if constexpr (requires { s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, c.band, {}); })
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, c.band, {});
    else
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
    const DpRoute route = c.band < 0 ? DpRoute::SoftFull : DpRoute::SoftBand;
    const double estimate = route_bytes(soft_extent(s), route, c.band < 0 ? 0 : s.band);
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's redzones and quarantine add to every peak";
#endif
    DpWorkspace<typename ElemOf<Solver>::type> ws;
    PeakMeter meter;
    if (!meter.start()) GTEST_SKIP() << "the peak resident set cannot be reset here";
    s.compute_forward_back(ws);
    const double peak = meter.bytes();
    ASSERT_TRUE(s.fb_done);
    EXPECT_GE(estimate, peak) << c.name;
    EXPECT_LE(estimate, 1.25 * peak + kMargin) << c.name << ": estimate " << estimate << ", peak " << peak;
}

class SoftMemoryEstimate : public ::testing::TestWithParam<Shape> {};

TEST_P(SoftMemoryEstimate, BoundsThePeakOfThePass) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's redzones and quarantine add to every peak";
#endif
    const Shape& c = GetParam();
    const auto typed = []<class T, GapModel G>(const Shape& s) {
        if (s.band < 0) expect_estimate_bounds_peak<FullDp<T, G, AlignMode::Global>, G>(s);
        else if (std::strstr(s.name, "local") != nullptr) expect_estimate_bounds_peak<BandedDp<T, G, AlignMode::Local>, G>(s);
        else expect_estimate_bounds_peak<BandedDp<T, G, AlignMode::Global>, G>(s);
    };
    const auto run = [&](const Shape& s) {
        if (s.linear && s.single) typed.template operator()<float, GapModel::Linear>(s);
        else if (s.linear) typed.template operator()<double, GapModel::Linear>(s);
        else typed.template operator()<double, GapModel::Affine>(s);
    };
    measure_in_fresh_process([&] { run(small_shape_of(c)); }, [&] { run(c); });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SoftMemoryEstimate,
    ::testing::Values(Shape{"square", 2000, 2000, -1, SoftImpl::Scaled},
                      Shape{"square_log", 1500, 1500, -1, SoftImpl::Log},
                      Shape{"short_a_long_b_log", 8, 1000000, -1, SoftImpl::Log},
                      Shape{"banded", 100000, 100000, 16, SoftImpl::Scaled},
                      Shape{"banded_log", 60000, 60000, 8, SoftImpl::Log},
                      Shape{"banded_local_short_a_long_b", 64, 200000, 3, SoftImpl::Scaled},
                      Shape{"banded_local_short_a_long_b_log", 64, 1000000, 3, SoftImpl::Log},
                      // Linear gaps: one table in either pass.
                      Shape{"linear_square", 4000, 4000, -1, SoftImpl::Scaled, true},
                      Shape{"linear_square_log", 3000, 3000, -1, SoftImpl::Log, true},
                      Shape{"linear_short_a_long_b_log", 8, 1000000, -1, SoftImpl::Log, true},
                      Shape{"linear_banded", 100000, 100000, 16, SoftImpl::Scaled, true},
                      Shape{"linear_banded_log", 100000, 100000, 16, SoftImpl::Log, true},
                      Shape{"linear_banded_log_float", 100000, 100000, 16, SoftImpl::Log, true, true},
                      Shape{"linear_banded_local_short_a_long_b_log", 64, 1000000, 3, SoftImpl::Log, true}),
    [](const ::testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

// The admission of a banded soft pass takes the diagonal guide's widest span
// before the guide is made: never narrower than the guide's own.
TEST(SoftMemoryEstimate, DiagonalSpanBoundsTheGuidesWidestSpan) {
    const std::vector<std::uint8_t> a = random_letters(200, 3);
    const std::vector<std::uint8_t> b = random_letters(200000, 4);
    const AlignParams params = dna_params();
    for (std::size_t m : {1, 2, 3, 7, 64, 200})
        for (std::size_t n : {0, 1, 5, 199, 1000, 200000})
            for (std::int32_t band : {0, 1, 3, 40}) {
                BandedDp<double, GapModel::Affine, AlignMode::Global> g;
                g.set_problem(a.data(), m, b.data(), n, &params, band, {});
                BandedDp<double, GapModel::Affine, AlignMode::Local> l;
                l.set_problem(a.data(), m, b.data(), n, &params, band, {});
                const std::int64_t bound = diagonal_widest_span(static_cast<std::int64_t>(m), static_cast<std::int64_t>(n), g.band);
                EXPECT_GE(bound, widest_span(bands_of<AlignMode::Global>(g, true))) << m << " x " << n << ", band " << band;
                EXPECT_GE(bound, widest_span(bands_of<AlignMode::Local>(l, true))) << m << " x " << n << ", band " << band;
            }
}

}  // namespace
}  // namespace ulmora
