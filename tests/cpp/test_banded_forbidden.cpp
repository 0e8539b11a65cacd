// Banded walks over pairs with forbidden moves (minus-infinity substitutions,
// infinite gap costs). Where the band holds no finite path the walks follow
// their tie rules through minus-infinity cells and may leave the band; every
// cell outside the rows' spans must then read as minus infinity, whatever
// the table's memory holds. Each case runs on tables filled beforehand with
// NaN, infinities and large finite values, and every result must be the same
// bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "module/options.h"
#include "module/value_types.h"
#include "test_support.h"

namespace ulmora {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    const char* name;
    std::size_t m, n;
    double gap_extend_a, gap_extend_b;
    std::int32_t band;
    int guide;  // 0: the diagonal; 1: skewed_guide; 2: late_guide
    bool no_global_path;  // no global alignment has a finite score
};

// Matches score 2, mismatches -1, and A/C and G/T pairs forbidden.
AlignParams forbidding_params(double ea, double eb) {
    AlignParams p(Alphabet::get("ACGT"));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) p.matrix[i * 4 + j] = i == j ? 2.0 : -1.0;
    p.matrix[0 * 4 + 1] = p.matrix[1 * 4 + 0] = -kInf;
    p.matrix[2 * 4 + 3] = p.matrix[3 * 4 + 2] = -kInf;
    p.gap_open_a = 3.0;
    p.gap_extend_a = ea;
    p.gap_open_b = 2.0;
    p.gap_extend_b = eb;
    return p;
}

std::vector<std::uint8_t> random_codes(std::size_t len, std::mt19937& rng) {
    std::vector<std::uint8_t> v(len);
    for (auto& c : v) c = static_cast<std::uint8_t>(rng() % 4);
    return v;
}

// Stays in column 0 for the first third of the rows, then climbs to n.
std::vector<std::int32_t> skewed_guide(std::size_t m, std::size_t n) {
    std::vector<std::int32_t> g(m + 1);
    for (std::size_t i = 0; i <= m; ++i)
        g[i] = i < m / 3 ? 0 : static_cast<std::int32_t>((n * (i - m / 3)) / (m - m / 3));
    return g;
}

// Starts at column n / 2: the origin lies outside the band (a global path
// enters it along the border of row 0), and row 0's span starts ahead of
// the stored rows.
std::vector<std::int32_t> late_guide(std::size_t m, std::size_t n) {
    std::vector<std::int32_t> g(m + 1);
    for (std::size_t i = 0; i <= m; ++i) g[i] = static_cast<std::int32_t>(n / 2 + (n - n / 2) * i / m);
    return g;
}

template <class T>
void poison(DpWorkspace<T>& ws, T value) {
    for (HugeVector<T>* t : {&ws.h, &ws.vm, &ws.vx, &ws.vy}) std::fill(t->begin(), t->end(), value);
}

template <class C>
class BandedForbidden : public ::testing::Test {};
TYPED_TEST_SUITE(BandedForbidden, AllCombos);

template <class S>
struct ProblemOf;
template <template <class, GapModel, AlignMode> class S, class T, GapModel G, AlignMode M>
struct ProblemOf<S<T, G, M>> {
    static constexpr bool linear_global = G == GapModel::Linear && M == AlignMode::Global;
};
template <class S>
constexpr bool ends_at_corner = ProblemOf<S>::linear_global;

// Score, end cell and state, then every walk's counts, guide and steps.
template <class Solver, class T>
std::vector<double> outcome(Solver& s, DpWorkspace<T>& ws, const AlignParams& params) {
    s.compute_viterbi(ws);
    // A global linear alignment ends at (m, n), which not every fill records.
    const bool corner = ends_at_corner<Solver>;
    std::vector<double> out = {s.viterbi_score, double(corner ? s.rows : s.end_i),
                               double(corner ? s.cols : s.end_j), double(s.end_state)};
    auto put = [&out](const AlignParams& g) {
        out.insert(out.end(), g.matrix.begin(), g.matrix.end());
        out.insert(out.end(), {g.gap_open_a, g.gap_extend_a, g.gap_open_b, g.gap_extend_b});
    };
    AlignParams grad(params.alphabet);
    s.add_hard_grad(ws, grad);
    put(grad);
    for (const std::int32_t g : s.guide_from_path(ws)) out.push_back(g);
    std::vector<std::uint8_t> steps;
    s.alignment_steps(ws, steps);
    out.insert(out.end(), steps.begin(), steps.end());
    if constexpr (requires { s.add_hard_grad_with_guide(ws, grad, nullptr); }) {
        AlignParams g2(params.alphabet);
        std::vector<std::int32_t> guide;
        s.add_hard_grad_with_guide(ws, g2, &guide);
        put(g2);
        out.insert(out.end(), guide.begin(), guide.end());
    }
    return out;
}

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

TYPED_TEST(BandedForbidden, WalksGiveTheSameResultsOnPoisonedTables) {
    using T = typename TypeParam::T;
    using Solver = BandedDp<T, TypeParam::G, TypeParam::M>;
    const Case cases[] = {
        // Horizontal gaps forbidden and n > m: no global path at all, and the
        // tie walk's diagonal leaves the diagonal guide's band at once.
        {"wide, no horizontal gaps", 40, 90, kInf, 1.0, 3, 0, true},
        {"tall, no vertical gaps", 90, 40, 1.0, kInf, 2, 0, true},
        {"skewed guide, no gaps", 60, 60, kInf, kInf, 4, 1, false},
        {"skewed guide, band 0", 50, 70, 1.0, 1.0, 0, 1, false},
        {"forbidden pairs only", 70, 70, 1.0, 1.0, 5, 0, false},
        {"late guide", 30, 80, 1.0, 1.0, 2, 2, false},
        {"late guide, band 0", 20, 200, kInf, 1.0, 0, 2, false},
    };
    std::mt19937 rng(20);
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    const T poisons[] = {nan, -inf, inf, T(1e30), T(0), T(-1e30)};
    for (const Case& c : cases) {
        const AlignParams params = forbidding_params(c.gap_extend_a, c.gap_extend_b);
        const std::vector<std::uint8_t> a = random_codes(c.m, rng);
        const std::vector<std::uint8_t> b = random_codes(c.n, rng);
        const std::vector<std::int32_t> guide = c.guide == 1   ? skewed_guide(c.m, c.n)
                                                : c.guide == 2 ? late_guide(c.m, c.n)
                                                               : std::vector<std::int32_t>{};
        Solver s;
        s.traceback = Traceback::Scores;
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, c.band, guide);
        DpWorkspace<T> fresh;
        const std::vector<double> want = outcome(s, fresh, params);
        for (const T p : poisons) {
            DpWorkspace<T> ws;
            s.compute_viterbi(ws);  // sizes the tables, then every cell is overwritten
            poison(ws, p);
            EXPECT_TRUE(same_bits(outcome(s, ws, params), want)) << c.name << ", poison " << p;
        }
        if (TypeParam::M == AlignMode::Global && c.no_global_path) {
            EXPECT_EQ(want[0], -kInf) << c.name;
        }
    }
}

// A band as wide as B makes every cell a span cell: the banded walks then
// take exactly the full-DP score walk, minus-infinity pairs included.
TYPED_TEST(BandedForbidden, FullWidthBandWalksAsTheFullScoreTables) {
    using T = typename TypeParam::T;
    using Solver = BandedDp<T, TypeParam::G, TypeParam::M>;
    using Full = FullDp<T, TypeParam::G, TypeParam::M>;
    std::mt19937 rng(27);
    for (const auto& [ea, eb] : {std::pair{kInf, 1.0}, std::pair{1.0, kInf}, std::pair{1.0, 1.0}}) {
        const AlignParams params = forbidding_params(ea, eb);
        const std::vector<std::uint8_t> a = random_codes(30, rng);
        const std::vector<std::uint8_t> b = random_codes(45, rng);
        Solver s;
        s.traceback = Traceback::Scores;
        s.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 45, {});
        Full f;
        f.traceback = Traceback::Scores;
        f.traceback_auto = 0;
        f.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
        DpWorkspace<T> ws_s;
        DpWorkspace<T> ws_f;
        const std::vector<double> got = outcome(s, ws_s, params);
        const std::vector<double> want = outcome(f, ws_f, params);
        EXPECT_TRUE(same_bits(got, want)) << "ea " << ea << ", eb " << eb;
    }
}

}  // namespace
}  // namespace ulmora
