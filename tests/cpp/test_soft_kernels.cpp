// Differential harness of the per-pair scaled soft kernels: every runnable
// level, reached through the solvers' scaled pass (whole rows and guide
// bands), on random problems whose lengths cover partial lane groups and the
// carry's blocks of four, and on long pairs whose rows rescale and whose
// forward rows the kernels replay from checkpoints. Every member must give,
// in every output and in the row state it records (exponents, maxima, local
// masses), the bits of the scalar twin built with its lane count and its
// fused products: the sse2 member those of scalar_fallback itself; avx2 and
// avx512 those of the twin at 4 and 8 lanes with fused multiply-adds, and
// scalar_fallback's to rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/soft_twin.h"
#include "module/value_types.h"

namespace ulmora {
namespace {

constexpr int kRows[] = {0, 1, 2, 3, 6, 17};
constexpr int kCols[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64};
constexpr double kTemps[] = {0.5, 1.0, 3.0};

AlignParams random_params(const Alphabet* alphabet, std::mt19937& rng) {
    AlignParams p(alphabet);
    const int K = alphabet->size();
    std::normal_distribution<double> d(0.0, 1.0);
    for (int x = 0; x < K; ++x)
        for (int y = 0; y < K; ++y) p.matrix[static_cast<std::size_t>(x * K + y)] = d(rng) + (x == y ? 2.0 : 0.0);
    std::uniform_real_distribution<double> g(0.1, 2.0);
    p.gap_open_a = g(rng);
    p.gap_extend_a = g(rng) / 2;
    p.gap_open_b = g(rng);
    p.gap_extend_b = g(rng) / 2;
    return p;
}

std::vector<std::uint8_t> random_codes(int len, int K, std::mt19937& rng) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(len));
    for (auto& x : v) x = static_cast<std::uint8_t>(rng() % static_cast<unsigned>(K));
    return v;
}

// A non-decreasing guide from 0 to n that wanders around the diagonal.
std::vector<std::int32_t> random_guide(int m, int n, std::mt19937& rng) {
    std::vector<std::int32_t> g(static_cast<std::size_t>(m) + 1);
    for (int i = 0; i <= m; ++i) {
        const int diag = m == 0 ? n : (i * n) / m;
        const int jitter = static_cast<int>(rng() % 5) - 2;
        int v = diag + jitter;
        v = v < 0 ? 0 : (v > n ? n : v);
        if (i > 0 && v < g[static_cast<std::size_t>(i) - 1]) v = g[static_cast<std::size_t>(i) - 1];
        g[static_cast<std::size_t>(i)] = v;
    }
    g[static_cast<std::size_t>(m)] = n;
    return g;
}

struct Outcome {
    std::uint8_t ok = 0;
    double log_z = 0.0;
    std::vector<double> counts;  // K*K substitution counts, then the four gap terms
    std::vector<std::int32_t> guide;
    std::vector<std::int32_t> row_exp;
    std::vector<double> row_stats;  // row maxima, and in local mode the row masses
    std::vector<std::int32_t> row_zero;  // whole rows: where each forward row's nonzero values begin
};

struct Case {
    const Alphabet* alphabet;
    std::vector<std::uint8_t> a, b;
    AlignParams params;
    std::int32_t band;  // < 0: whole rows
    std::vector<std::int32_t> guide;
    double temperature;
};

template <GapModel G, AlignMode M>
Outcome run(const Case& c, int level) {
    Outcome out;
    DpWorkspace<double> ws;
    auto collect = [&](auto& s) {
        s.isa_level = level;
        s.soft_impl = SoftImpl::Scaled;
        s.want_posterior_guide = 1;
        s.set_soft_temperature(c.temperature);
        out.ok = s.forward_back_scaled_(ws) ? 1 : 0;
        if (!out.ok) return;
        out.log_z = s.log_z;
        out.counts = s.soft_counts;
        for (double x : s.soft_gap_counts) out.counts.push_back(x);
        out.guide = s.posterior_guide;
        out.row_exp.assign(ws.row_exp.begin(), ws.row_exp.begin() + s.rows + 1);
        const std::size_t r1 = static_cast<std::size_t>(s.rows) + 1;
        out.row_stats.assign(s.row_stats.begin() + (M == AlignMode::Local ? 0 : static_cast<std::ptrdiff_t>(r1)),
                             s.row_stats.begin() + static_cast<std::ptrdiff_t>(2 * r1));
        if (c.band < 0) out.row_zero.assign(ws.row_zero.begin(), ws.row_zero.begin() + s.rows + 1);
    };
    if (c.band < 0) {
        FullDp<double, G, M> s;
        s.set_problem(c.a.data(), c.a.size(), c.b.data(), c.b.size(), &c.params, 0);
        collect(s);
    } else {
        BandedDp<double, G, M> s;
        s.set_problem(c.a.data(), c.a.size(), c.b.data(), c.b.size(), &c.params, c.band, c.guide);
        collect(s);
    }
    return out;
}

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
}

std::string describe(const Case& c, int level) {
    return "level " + std::to_string(level) + ", " + std::to_string(c.a.size()) + " x " +
           std::to_string(c.b.size()) + ", K " + std::to_string(c.alphabet->size()) + ", band " +
           std::to_string(c.band) + ", T " + std::to_string(c.temperature);
}

void expect_same_bits(const Outcome& got, const Outcome& want, const std::string& what) {
    ASSERT_EQ(got.ok, want.ok) << what;
    if (!want.ok) return;
    EXPECT_EQ(std::memcmp(&got.log_z, &want.log_z, sizeof(double)), 0) << what << ": " << got.log_z << " vs " << want.log_z;
    EXPECT_TRUE(same_bits(got.counts, want.counts)) << what;
    EXPECT_EQ(got.guide, want.guide) << what;
    EXPECT_EQ(got.row_exp, want.row_exp) << what;
    EXPECT_TRUE(same_bits(got.row_stats, want.row_stats)) << what;
}

// The twin at a wider level's lane count with fused products, run through the
// solvers from the kernel table entry that x86 never registers.
double fused_mad(double x, double y, double z) { return std::fma(x, y, z); }
template <int Lanes>
void twin_linear(ScaledSoftArgs* a) {
    soft_twin::linear<Lanes>(a, fused_mad);
}
template <int Lanes>
void twin_affine(ScaledSoftArgs* a) {
    soft_twin::affine<Lanes>(a, fused_mad);
}

template <GapModel G, AlignMode M>
Outcome run_twin(const Case& c, int lanes) {
    KernelTable& t = kernel_tables[IsaLevel::Neon];
    const KernelTable saved = t;
    t.scaled_soft_linear = lanes == 4 ? &twin_linear<4> : &twin_linear<8>;
    t.scaled_soft_affine = lanes == 4 ? &twin_affine<4> : &twin_affine<8>;
    const Outcome out = run<G, M>(c, IsaLevel::Neon);
    t = saved;
    return out;
}

// A level's own kernel with its skipping of zero groups of columns turned
// off: without row_zero it computes every column of every row. The skipped
// groups only ever add zeros, so it must give the bits of the kernel that
// skips them (which the twin, computing every column, checks only at the
// twin's own lane counts and products).
ScaledSoftFn unskipped_kernel[2];
void unskipped_linear(ScaledSoftArgs* a) {
    a->row_zero = nullptr;
    unskipped_kernel[0](a);
}
void unskipped_affine(ScaledSoftArgs* a) {
    a->row_zero = nullptr;
    unskipped_kernel[1](a);
}

template <GapModel G, AlignMode M>
Outcome run_unskipped(const Case& c, int level) {
    KernelTable& t = kernel_tables[level];
    const KernelTable saved = t;
    unskipped_kernel[0] = t.scaled_soft_linear;
    unskipped_kernel[1] = t.scaled_soft_affine;
    t.scaled_soft_linear = &unskipped_linear;
    t.scaled_soft_affine = &unskipped_affine;
    const Outcome out = run<G, M>(c, level);
    t = saved;
    return out;
}

template <GapModel G, AlignMode M>
void compare(const Outcome& got, const Outcome& want, const Case& c, int level) {
    const std::string what = describe(c, level);
    if (level == IsaLevel::Sse2) {
        expect_same_bits(got, want, what);
        return;
    }
    expect_same_bits(got, run_twin<G, M>(c, level == IsaLevel::Avx2 ? 4 : 8), what + " (twin)");
    ASSERT_EQ(got.ok, want.ok) << what;
    if (!want.ok) return;
    EXPECT_NEAR(got.log_z, want.log_z, 1e-12 * std::max(1.0, std::fabs(want.log_z))) << what;
    ASSERT_EQ(got.counts.size(), want.counts.size()) << what;
    for (std::size_t k = 0; k < want.counts.size(); ++k)
        EXPECT_NEAR(got.counts[k], want.counts[k], 1e-11 * std::max(1.0, std::fabs(want.counts[k])))
            << what << ", count " << k;
}

template <GapModel G, AlignMode M>
void differential(unsigned seed) {
    std::mt19937 rng(seed);
    const std::vector<int> levels = runnable_isa_levels();
    for (const char* symbols : {"ACGT", "ACDEFGHIKLMNPQRSTVWY"}) {
        const Alphabet* alphabet = Alphabet::get(symbols);
        const int K = alphabet->size();
        for (int m : kRows) {
            for (int n : kCols) {
                for (std::int32_t band : {-1, 0, 2, 9}) {
                    Case c{alphabet, random_codes(m, K, rng), random_codes(n, K, rng), random_params(alphabet, rng),
                           band, random_guide(m, n, rng), kTemps[rng() % 3]};
                    const Outcome want = run<G, M>(c, IsaLevel::ScalarFallback);
                    ASSERT_EQ(want.ok, 1) << describe(c, -1);
                    for (int level : levels) compare<G, M>(run<G, M>(c, level), want, c, level);
                }
            }
        }
    }
}

// Long, high-scoring pairs: the forward rows rescale (row exponents leave 0)
// and log Z is far beyond 2^1024, so the backward rows must rescale too or the
// pass would overflow; the tables are large enough that the kernels keep
// only checkpoint rows and replay the rest.
template <GapModel G, AlignMode M>
void long_pairs(unsigned seed) {
    std::mt19937 rng(seed);
    const Alphabet* alphabet = Alphabet::get("ACDEFGHIKLMNPQRSTVWY");
    const std::int32_t len = G == GapModel::Linear ? 460 : 280;
    for (std::int32_t band : {-1, 40}) {
        // B is A with one letter in ten replaced: a high diagonal.
        std::vector<std::uint8_t> a = random_codes(len, 20, rng);
        std::vector<std::uint8_t> b = a;
        for (auto& x : b)
            if (rng() % 10 == 0) x = static_cast<std::uint8_t>(rng() % 20);
        Case c{alphabet, a, b, random_params(alphabet, rng), band, random_guide(len, len, rng), 0.3};
        const Outcome want = run<G, M>(c, IsaLevel::ScalarFallback);
        ASSERT_EQ(want.ok, 1) << describe(c, -1);
        EXPECT_GT(want.log_z, 1100.0 * 0.6931471805599453) << describe(c, -1);
        std::int32_t lowest = 0, highest = 0;
        for (std::int32_t e : want.row_exp) {
            lowest = e < lowest ? e : lowest;
            highest = e > highest ? e : highest;
        }
        EXPECT_GT(highest - lowest, 1000) << describe(c, -1);
        for (int level : runnable_isa_levels()) {
            const Outcome got = run<G, M>(c, level);
            compare<G, M>(got, want, c, level);
            // Whole rows at every SIMD level start past the groups of
            // columns that are zero in every state (the twin computes them
            // all, so the bits above say the skipped ones were zeros).
            if (band < 0 && level >= IsaLevel::Sse2) {
                std::int32_t skipped = 0;
                for (std::int32_t w : got.row_zero) skipped = w - 1 > skipped ? w - 1 : skipped;
                EXPECT_GT(skipped, 16) << describe(c, level);
                expect_same_bits(got, run_unskipped<G, M>(c, level), describe(c, level) + " (no skipping)");
            }
        }
    }
}

// A local pass whose rows lie beyond the limits needs rows for its bound on
// what both passes lose; a record without them fails the pass (the bound
// reads as +inf) rather than skipping the bound. Rows below the first
// forward row that can lose a state outright need no bound at all.
TEST(SoftKernels, ABoundWithoutRowsFailsThePass) {
    const std::int32_t m = 6;
    const std::int32_t n = 5;
    std::vector<std::int32_t> row_exp = {0, 400, 1200, 1300, 1300, 1200, 900};
    std::vector<std::int32_t> lo0(m + 1, 0), hi0(m + 1, n);
    // Only what the bound's set-up and one row of it read.
    ScaledSoftArgs a{};
    a.len_a = m;
    a.len_b = n;
    a.local = 1;
    a.row_exp = row_exp.data();
    std::tie(a.row_lo0, a.row_hi0) = std::pair{lo0.data(), hi0.data()};
    a.extend_factor_a = a.extend_factor_b = 0.5;
    for (bool linear : {true, false}) {
        soft_twin::SoftDeficit d;
        soft_twin::soft_deficit_begin(&a, linear, d);
        EXPECT_EQ(d.first, 2);
        EXPECT_TRUE(d.missing);
        EXPECT_FALSE(soft_twin::soft_deficit_wanted(d, 1, 2000, 0));
        EXPECT_TRUE(soft_twin::soft_deficit_wanted(d, 2, 2000, 0));
        soft_twin::SoftBackRow r{};
        r.scale = 1.0;
        std::vector<double> b(n + 2, 1.0);
        const double top = linear ? soft_twin::soft_deficit_row<true>(&a, d, 3, 2000, r, nullptr, nullptr, b.data(),
                                                                      soft_twin::SoftDeficitScalarColumns{})
                                  : soft_twin::soft_deficit_row<false>(&a, d, 3, 2000, r, b.data(), b.data(),
                                                                       b.data(), soft_twin::SoftDeficitScalarColumns{});
        EXPECT_EQ(top, std::numeric_limits<double>::infinity());
    }
    // Exponents within the limits: no bound is set up, whatever the rows.
    std::vector<std::int32_t> low = {0, 100, 200, 300, 300, 200, 100};
    a.row_exp = low.data();
    soft_twin::SoftDeficit d;
    soft_twin::soft_deficit_begin(&a, false, d);
    EXPECT_EQ(d.first, m + 1);
    EXPECT_FALSE(d.missing);
    EXPECT_FALSE(soft_twin::soft_deficit_wanted(d, m, 2000, 0));
}

TEST(SoftKernels, LongPairsRescaleAndReplay) {
    long_pairs<GapModel::Linear, AlignMode::Global>(11);
    long_pairs<GapModel::Linear, AlignMode::Local>(12);
    long_pairs<GapModel::Affine, AlignMode::Global>(13);
    long_pairs<GapModel::Affine, AlignMode::Local>(14);
}

// A long A against a short B with dear gaps: in the middle rows the forward
// mass peaks at the right end and the backward mass at the left, so every
// product of the two is tiny while the posterior factor is near DBL_MAX.
// 470 x 137 keeps every value and factor in range, yet products of the counts
// fall below the normal range: the bound must see that mass and fail the
// pass. 440 x 137 stays clear of it and succeeds.
TEST(SoftKernels, CountProductsBelowTheNormalRangeFailTheBound) {
    const Alphabet* alphabet = Alphabet::get("ACGT");
    AlignParams p(alphabet);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[static_cast<std::size_t>(x * 4 + y)] = x == y ? 2e-3 : -1e-3;
    p.gap_open_a = 1.0;
    p.gap_extend_a = 2.0;
    p.gap_open_b = 2.0;
    p.gap_extend_b = 3.0;
    std::mt19937 rng(20);
    std::vector<int> levels = runnable_isa_levels();
    levels.push_back(IsaLevel::ScalarFallback);
    for (const auto& [m, ok] : {std::pair{470, 0}, std::pair{440, 1}}) {
        const Case c{alphabet, random_codes(m, 4, rng), random_codes(137, 4, rng), p, -1, {}, 1.0};
        for (int level : levels) {
            const Outcome got = run<GapModel::Affine, AlignMode::Global>(c, level);
            EXPECT_EQ(got.ok, ok) << describe(c, level);
        }
    }
}

TEST(SoftKernels, LinearGlobalEveryLevelAgainstTheTwin) { differential<GapModel::Linear, AlignMode::Global>(1); }
TEST(SoftKernels, LinearLocalEveryLevelAgainstTheTwin) { differential<GapModel::Linear, AlignMode::Local>(2); }
TEST(SoftKernels, AffineGlobalEveryLevelAgainstTheTwin) { differential<GapModel::Affine, AlignMode::Global>(3); }
TEST(SoftKernels, AffineLocalEveryLevelAgainstTheTwin) { differential<GapModel::Affine, AlignMode::Local>(4); }

}  // namespace
}  // namespace ulmora
