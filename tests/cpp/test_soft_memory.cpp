// The memory estimate of a soft pass against what the pass really takes:
// each case runs on a fresh workspace, its peak resident set (pages and the
// page tables that map them) measured from just before the pass. The
// estimate must cover the peak, and lie within 1.25 times it plus a fixed
// margin (kMargin), so that a refusal or an admission judged by it matches
// what the call costs.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/memory_need.h"
#include "dp/soft_bands.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {
namespace {

// The huge pages that large blocks may fill at their tails, and the
// allocator's and the process's own slack.
constexpr double kMargin = 24.0 * 1024 * 1024;

double status_bytes(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t len = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, len, key) == 0 && line[len] == ':') return 1024.0 * std::stod(line.substr(len + 1));
    return 0.0;
}

// Resets the peak resident set to the current one; false where the system
// does not allow it.
bool reset_peak() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

std::vector<std::uint8_t> random_letters(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& c : v) c = static_cast<std::uint8_t>(rng() % 4);
    return v;
}

// B is A with about 5% substitutions, so a band keeps to the alignment.
std::vector<std::uint8_t> related(const std::vector<std::uint8_t>& a, std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(n);
    for (std::size_t j = 0; j < n; ++j)
        b[j] = j < a.size() && rng() % 20 != 0 ? a[j] : static_cast<std::uint8_t>(rng() % 4);
    return b;
}

// Matches +2, mismatches -1, gaps open 3 and extend 1 on both sides.
AlignParams dna_params() {
    AlignParams p(Alphabet::get("ACGT"));
    std::fill(p.matrix.begin(), p.matrix.end(), -1.0);
    for (int i = 0; i < 4; ++i) p.matrix[i * 5] = 2.0;
    p.gap_open_a = p.gap_open_b = 3.0;
    p.gap_extend_a = p.gap_extend_b = 1.0;
    return p;
}

struct Shape {
    const char* name;
    std::size_t m, n;
    std::int32_t band;  // < 0: the full solver
    std::int32_t impl;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) { return os << s.name; }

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
    // Large blocks straight from the system and back to it: after the tests
    // before this one, the allocator would otherwise serve them from pages
    // already resident, and the peak would not show them.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    DpWorkspace<double> ws;
    if (!reset_peak()) GTEST_SKIP() << "the peak resident set cannot be reset here";
    const double before = status_bytes("VmRSS");
    const double pte_before = status_bytes("VmPTE");
    s.compute_forward_back(ws);
    const double peak = status_bytes("VmHWM") - before + (status_bytes("VmPTE") - pte_before);
    ASSERT_TRUE(s.fb_done);
    EXPECT_GE(estimate, peak) << c.name;
    EXPECT_LE(estimate, 1.25 * peak + kMargin) << c.name << ": estimate " << estimate << ", peak " << peak;
}

class SoftMemoryEstimate : public ::testing::TestWithParam<Shape> {};

TEST_P(SoftMemoryEstimate, BoundsThePeakOfThePass) {
    const Shape& c = GetParam();
    if (c.band < 0) expect_estimate_bounds_peak<FullDp<double, GapModel::Affine, AlignMode::Global>, GapModel::Affine>(c);
    else if (std::strstr(c.name, "local") != nullptr)
        expect_estimate_bounds_peak<BandedDp<double, GapModel::Affine, AlignMode::Local>, GapModel::Affine>(c);
    else expect_estimate_bounds_peak<BandedDp<double, GapModel::Affine, AlignMode::Global>, GapModel::Affine>(c);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SoftMemoryEstimate,
    ::testing::Values(Shape{"square", 2000, 2000, -1, SoftImpl::Scaled},
                      Shape{"square_log", 1500, 1500, -1, SoftImpl::Log},
                      Shape{"short_a_long_b_log", 8, 1000000, -1, SoftImpl::Log},
                      Shape{"banded", 100000, 100000, 16, SoftImpl::Scaled},
                      Shape{"banded_log", 60000, 60000, 8, SoftImpl::Log},
                      Shape{"banded_local_short_a_long_b", 64, 200000, 3, SoftImpl::Scaled},
                      Shape{"banded_local_short_a_long_b_log", 64, 1000000, 3, SoftImpl::Log}),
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
