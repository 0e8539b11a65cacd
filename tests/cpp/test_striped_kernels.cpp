// Differential harness of the striped per-pair kernels: every filled slot of
// every level this CPU runs, called through kernel_tables on random problems,
// against the scalar twins (the solver's row-major fills and its two-row
// score-only DP at level scalar_fallback) and against the one-lane build of
// the same bodies, which is bit-exact with every level, the pointer fill's
// rounding case included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/score_only.h"
#include "kernels/vec_prelude.h"
#include "module/value_types.h"
#include "kernel_test_support.h"

namespace ulmora {
namespace one_lane {
#include "kernels/vec.h"
#include "kernels/striped_common.h"
#include "kernels/striped_fill.h"
#include "kernels/striped_score_only.h"
}  // namespace one_lane

namespace {

using namespace kernel_test;

// One problem: codes, parameters and the float or double copy of the matrix
// that a solver made, from which the kernel records are built.
template <class T, AlignMode M>
struct Problem {
    std::vector<std::uint8_t> a, b;
    AlignParams params;
    FullDp<T, GapModel::Affine, M> solver;  // its subst and gap costs in T

    Problem(std::vector<std::uint8_t> aa, std::vector<std::uint8_t> bb, AlignParams p)
        : a(std::move(aa)), b(std::move(bb)), params(std::move(p)) {
        solver.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
    }

    template <class Args>
    void fill_head(Args& r, DpWorkspace<T>* ws) const {
        std::memset(&r, 0, sizeof r);
        r.seq_a = a.data();
        r.len_a = static_cast<std::int32_t>(a.size());
        r.seq_b = b.data();
        r.len_b = static_cast<std::int32_t>(b.size());
        r.subst = solver.subst;
        r.alphabet_size = params.alphabet->size();
        r.gap_open_a = static_cast<T>(params.gap_open_a);
        r.gap_extend_a = static_cast<T>(params.gap_extend_a);
        r.gap_open_b = static_cast<T>(params.gap_open_b);
        r.gap_extend_b = static_cast<T>(params.gap_extend_b);
        r.local = M == AlignMode::Local ? 1 : 0;
        r.ws = ws;
    }
};

// Cell (i, j) of a striped table of W lanes and S segments.
std::int64_t striped_index(int i, int j, int W, int S) {
    const std::int64_t row = std::int64_t{i} * W * (S + 1);
    if (j == 0) return row;
    return row + std::int64_t{W} * ((j - 1) % S + 1) + (j - 1) / S;
}

template <class T>
using FillFn = void (*)(StripedFillArgs<T>*);
template <class T>
using ScoreFn = void (*)(StripedScoreArgs<T>*);

template <class T>
FillFn<T> scores_slot(const KernelTable& t) {
    if constexpr (std::is_same_v<T, double>) return t.striped_scores_f64;
    else return t.striped_scores_f32;
}
template <class T>
FillFn<T> pointers_slot(const KernelTable& t) {
    if constexpr (std::is_same_v<T, double>) return t.striped_pointers_f64;
    else return t.striped_pointers_f32;
}
template <class T>
ScoreFn<T> score_only_slot(const KernelTable& t) {
    if constexpr (std::is_same_v<T, double>) return t.striped_score_only_f64;
    else return t.striped_score_only_f32;
}
template <class T>
int lanes_of(const KernelTable& t) {
    return std::is_same_v<T, double> ? t.lanes_f64 : t.lanes_f32;
}

// The scalar twin's results: row-major tables and planes.
template <class T, AlignMode M>
struct Twin {
    DpWorkspace<T> tables, planes;
    FullDp<T, GapModel::Affine, M> s_tables, s_planes;
    double score_only = 0.0;
};

template <class T, AlignMode M>
void run_twin(const Problem<T, M>& pr, Twin<T, M>& tw) {
    for (auto* s : {&tw.s_tables, &tw.s_planes}) {
        s->isa_level = IsaLevel::ScalarFallback;
        s->traceback_auto = 0;
        s->set_problem(pr.a.data(), pr.a.size(), pr.b.data(), pr.b.size(), &pr.params, 0);
    }
    tw.s_tables.traceback = Traceback::Scores;
    tw.s_tables.compute_viterbi(tw.tables);
    tw.s_planes.traceback = Traceback::Pointers;
    tw.s_planes.compute_viterbi(tw.planes);
    DpWorkspace<T> rows;
    tw.score_only = tw.s_tables.score_only(rows);
}

// A fill's record outputs against the scalar solver's results.
template <class T, class Solver>
void expect_outputs(const StripedFillArgs<T>& r, const Solver& s, int W, const std::string& what) {
    EXPECT_TRUE(same_bits(r.score, s.viterbi_score)) << what << " score " << r.score << " vs " << s.viterbi_score;
    EXPECT_EQ(r.end_i, s.end_i) << what;
    EXPECT_EQ(r.end_j, s.end_j) << what;
    EXPECT_EQ(r.end_state, s.end_state) << what;
    EXPECT_EQ(r.layout, 1) << what;
    EXPECT_EQ(r.lanes, W) << what;
    EXPECT_EQ(r.seg_len, (r.len_b + W - 1) / W) << what;
}

// The left cell (i, j-1) of a Y byte: VX > VM there, but the two open
// candidates tie after the subtraction, so the byte names M by the tie rule
// although the raw values would say X.
template <class T>
bool rounding_case(const DpWorkspace<T>& t, std::size_t st, int i, int j, T oa, T ea) {
    const std::size_t l = static_cast<std::size_t>(i) * st + j - 1;
    const T vm = t.vm[l], vx = t.vx[l];
    return vx > vm && (vm - oa) - ea == (vx - oa) - ea;
}

// Runs one problem through every level and the one-lane build. Returns the
// number of Y bytes that name an opening from M at a rounding case, over the
// levels (each must match the scalar fill's byte there as everywhere).
template <class T, AlignMode M>
int check_problem(const Problem<T, M>& pr, const std::string& what) {
    const int m = static_cast<int>(pr.a.size()), n = static_cast<int>(pr.b.size());
    const std::size_t st = static_cast<std::size_t>(n) + 1;
    Twin<T, M> tw;
    run_twin(pr, tw);
    const T oa = static_cast<T>(pr.params.gap_open_a), ea = static_cast<T>(pr.params.gap_extend_a);

    // The one-lane build: W = 1 puts every cell where the row-major layout has it.
    DpWorkspace<T> one_t, one_p;
    StripedFillArgs<T> one_tr, one_pr;
    pr.fill_head(one_tr, &one_t);
    pr.fill_head(one_pr, &one_p);
    one_lane::striped_scores<one_lane::VecScalar<T>>(&one_tr);
    one_lane::striped_pointers<one_lane::VecScalar<T>>(&one_pr);
    expect_outputs(one_tr, tw.s_tables, 1, what + " one-lane scores");
    expect_outputs(one_pr, tw.s_planes, 1, what + " one-lane pointers");

    int rounding_m = 0;
    std::vector<int> levels = runnable_isa_levels();
    for (int level : levels) {
        const KernelTable& kt = kernel_tables[level];
        const std::string at = what + " level " + isa_level_name(level);
        const int W = lanes_of<T>(kt);
        const int S = (n + W - 1) / W;
        if (!scores_slot<T>(kt) || !pointers_slot<T>(kt) || !score_only_slot<T>(kt)) {
            ADD_FAILURE() << at << ": a striped slot is empty";
            return rounding_m;
        }

        // Score tables: every real cell of all three, bit for bit.
        DpWorkspace<T> ws;
        StripedFillArgs<T> r;
        pr.fill_head(r, &ws);
        scores_slot<T>(kt)(&r);
        expect_outputs(r, tw.s_tables, W, at + " scores");
        int bad = 0;
        for (int i = 0; i <= m && bad < 3; ++i)
            for (int j = 0; j <= n && bad < 3; ++j) {
                const std::int64_t k = striped_index(i, j, W, S);
                const std::size_t c = static_cast<std::size_t>(i) * st + j;
                const bool ok = same_bits(ws.vm[k], tw.tables.vm[c]) && same_bits(ws.vx[k], tw.tables.vx[c]) &&
                                same_bits(ws.vy[k], tw.tables.vy[c]);
                if (!ok) {
                    ADD_FAILURE() << at << " table cell (" << i << ", " << j << "): " << ws.vm[k] << " "
                                  << ws.vx[k] << " " << ws.vy[k] << " vs " << tw.tables.vm[c] << " "
                                  << tw.tables.vx[c] << " " << tw.tables.vy[c];
                    ++bad;
                }
            }

        // Pointer planes: bytes of every real cell against the scalar fill
        // and the one-lane build.
        DpWorkspace<T> wp;
        StripedFillArgs<T> rp;
        pr.fill_head(rp, &wp);
        pointers_slot<T>(kt)(&rp);
        expect_outputs(rp, tw.s_planes, W, at + " pointers");
        bad = 0;
        for (int i = 0; i <= m && bad < 3; ++i)
            for (int j = 0; j <= n && bad < 3; ++j) {
                const std::int64_t k = striped_index(i, j, W, S);
                const std::size_t c = static_cast<std::size_t>(i) * st + j;
                const std::uint8_t gm = wp.ptr_m[k], gx = wp.ptr_x[k], gy = wp.ptr_y[k];
                const bool mx_ok = gm == tw.planes.ptr_m[c] && gx == tw.planes.ptr_x[c];
                const bool y_one = gy == one_p.ptr_y[c];
                const bool y_twin = gy == tw.planes.ptr_y[c];
                if (y_twin && gy == 0 && j >= 1 && rounding_case(tw.tables, st, i, j, oa, ea)) ++rounding_m;
                if (!mx_ok || !y_one || !y_twin) {
                    ADD_FAILURE() << at << " bytes of (" << i << ", " << j << "): " << +gm << +gx << +gy
                                  << " vs scalar " << +tw.planes.ptr_m[c] << +tw.planes.ptr_x[c]
                                  << +tw.planes.ptr_y[c] << ", one-lane Y " << +one_p.ptr_y[c];
                    ++bad;
                }
            }

        // Score only, every variant (3 is no variant: it runs the fused bodies).
        for (std::int32_t variant : {0, 1, 2, 3}) {
            DpWorkspace<T> wr;
            StripedScoreArgs<T> rs;
            pr.fill_head(rs, &wr);
            rs.variant = variant;
            score_only_slot<T>(kt)(&rs);
            // A zero may carry either sign between the bodies.
            if (rs.score == 0.0) {
                EXPECT_EQ(rs.score, tw.score_only) << at << " score only, variant " << variant;
            } else {
                EXPECT_TRUE(same_bits(rs.score, tw.score_only))
                    << at << " score only, variant " << variant << ": " << rs.score << " vs " << tw.score_only;
            }
        }
    }
    return rounding_m;
}

template <class T, AlignMode M>
void sweep() {
    std::mt19937 rng(std::is_same_v<T, double> ? 11 : 12);
    for (Kind kind : kKinds)
        for (const Alphabet* alpha : {dna(), protein()})
            for (int n : kColumnCounts)
                for (int m : kRowCounts) {
                    const int K = alpha->size();
                    Problem<T, M> pr(random_codes(m, K, rng), random_codes(n, K, rng),
                                     random_params(alpha, kind, rng));
                    const std::string what = std::string(kind_name(kind)) + " K " + std::to_string(K) +
                                             " m " + std::to_string(m) + " n " + std::to_string(n);
                    const int rounding_m = check_problem<T, M>(pr, what);
                    if (kind != Kind::Real) {
                        EXPECT_EQ(rounding_m, 0) << what;
                    }
                    if (::testing::Test::HasFailure()) return;
                }
}

TEST(StripedKernels, DoubleGlobal) { sweep<double, AlignMode::Global>(); }
TEST(StripedKernels, DoubleLocal) { sweep<double, AlignMode::Local>(); }
TEST(StripedKernels, FloatGlobal) { sweep<float, AlignMode::Global>(); }
TEST(StripedKernels, FloatLocal) { sweep<float, AlignMode::Local>(); }

// One horizontal gap through the whole row: A's single letter matches only
// B's last one, so the best global path runs a gap across every lane boundary
// and the lazy-F correction needs its full count of passes.
template <class T, AlignMode M>
void long_gap() {
    for (int n : {16, 33, 100, 400}) {
        const std::vector<std::uint8_t> b = long_gap_b(n);
        const AlignParams p = long_gap_params();
        Problem<T, M> pr({0, 0}, b, p);
        EXPECT_EQ((check_problem<T, M>(pr, "long gap n " + std::to_string(n))), 0);
    }
}

TEST(StripedKernels, LongHorizontalGapCrossesEveryLane) {
    long_gap<double, AlignMode::Global>();
    long_gap<float, AlignMode::Global>();
    long_gap<double, AlignMode::Local>();
    long_gap<float, AlignMode::Local>();
}

// A rounding tie built by hand: at (2, 1) VX = 1 + ulp > VM = 1, and both
// open candidates round to -3.5 towards (2, 2). The scalar fill names M
// there by its tie rule, and so does every kernel and the one-lane build.
template <class T>
void rounding_case_shows() {
    AlignParams p(dna());
    for (int k = 0; k < 16; ++k) p.matrix[k] = -100.0;
    const double ulp = std::is_same_v<T, double> ? std::ldexp(1.0, -52) : std::ldexp(1.0, -23);
    p.matrix[0 * 4 + 0] = 1.0 + ulp;  // A/A
    p.matrix[1 * 4 + 0] = 1.0;        // C/A
    p.gap_open_a = 4.0;
    p.gap_extend_a = 0.5;
    p.gap_open_b = 0.0;
    p.gap_extend_b = 0.0;
    Problem<T, AlignMode::Global> pr({0, 1}, {0, 2}, p);
    Twin<T, AlignMode::Global> tw;
    run_twin(pr, tw);
    EXPECT_EQ(tw.planes.ptr_y[2 * 3 + 2], 0) << "scalar fill: M";
    EXPECT_TRUE(rounding_case(tw.tables, 3, 2, 2, static_cast<T>(p.gap_open_a), static_cast<T>(p.gap_extend_a)));
    const int rounding_m = check_problem<T, AlignMode::Global>(pr, "rounding case");
    EXPECT_EQ(rounding_m, static_cast<int>(runnable_isa_levels().size()));
    DpWorkspace<T> ws;
    StripedFillArgs<T> r;
    pr.fill_head(r, &ws);
    one_lane::striped_pointers<one_lane::VecScalar<T>>(&r);
    EXPECT_EQ(ws.ptr_y[2 * 3 + 2], 0) << "one-lane build: M";
}

TEST(StripedKernels, PointerRoundingCaseNamesM) {
    rounding_case_shows<double>();
    rounding_case_shows<float>();
}

// Costs of magnitude 1000 on the 2^-10 grid: each is exact as a float, but a
// path's sums need ten fraction bits that a float of 2^15 no longer has, so
// the regrouped sums of the kernels would round unlike the scalar fill's.
// The exact-cost test counts the grid and refuses them; the same costs
// rounded to integers pass, and double has the digits for both.
AlignParams fine_grid_costs(double step) {
    AlignParams p(dna());
    for (int k = 0; k < 16; ++k) p.matrix[k] = -(999.0 + step);
    for (int k = 0; k < 4; ++k) p.matrix[k * 4 + k] = 1000.0 + step;
    p.gap_open_a = p.gap_open_b = 500.0 + step;
    p.gap_extend_a = p.gap_extend_b = 100.0 + step;
    return p;
}

template <class T>
bool exact_for(const AlignParams& p, std::int32_t len_a, std::int32_t len_b) {
    std::vector<T> s(p.matrix.begin(), p.matrix.end());
    return exact_costs<T>(s.data(), 4, len_a, len_b, static_cast<T>(p.gap_open_a),
                          static_cast<T>(p.gap_extend_a), static_cast<T>(p.gap_open_b),
                          static_cast<T>(p.gap_extend_b));
}

TEST(StripedKernels, ExactCostsCountTheGridOfTheCosts) {
    const double q = std::ldexp(1.0, -10);
    const AlignParams fine = fine_grid_costs(q), whole = fine_grid_costs(0.0);
    EXPECT_FALSE(exact_for<float>(fine, 100, 100));
    EXPECT_TRUE(exact_for<float>(whole, 100, 100));
    EXPECT_TRUE(exact_for<double>(fine, 100, 100));
    EXPECT_TRUE(exact_for<double>(whole, 100, 100));
    // The pair where a fill that took the fine costs for exact parts from the
    // scalar one at every level: 40 A against 20 A, 5 C, 20 A.
    std::vector<std::uint8_t> a(40, 0), b(45, 0);
    for (int j = 20; j < 25; ++j) b[j] = 1;
    EXPECT_EQ((check_problem<float, AlignMode::Global>({a, b, fine}, "fine grid global")), 0);
    EXPECT_EQ((check_problem<float, AlignMode::Local>({a, b, fine}, "fine grid local")), 0);
}

// Score-only body choice by the signs of the gap costs: every body the entry
// can pick gives the scalar score, NaN-free, for local and global.
TEST(StripedKernels, ScoreOnlyBodiesOverGapSigns) {
    std::mt19937 rng(5);
    const double costs[][4] = {{1, 0.5, 2, 0.25},  {-1, 0.5, 2, 0.25}, {1, -0.25, 2, 0.25},
                               {1, 0.5, 2, -0.25}, {1, 0.5, -2, 0.5},  {-0.0, 0.5, 0.0, 0.5},
                               {1, -1, 1, -1}};
    for (const auto& c : costs)
        for (int n : {1, 5, 17, 40}) {
            AlignParams p = random_params(dna(), Kind::Dyadic, rng);
            p.gap_open_a = c[0];
            p.gap_extend_a = c[1];
            p.gap_open_b = c[2];
            p.gap_extend_b = c[3];
            const std::string what = "costs " + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " +
                                     std::to_string(c[2]) + " " + std::to_string(c[3]) + " n " + std::to_string(n);
            Problem<double, AlignMode::Local> local(random_codes(9, 4, rng), random_codes(n, 4, rng), p);
            check_problem<double, AlignMode::Local>(local, what + " local");
            Problem<float, AlignMode::Global> global(random_codes(9, 4, rng), random_codes(n, 4, rng), p);
            check_problem<float, AlignMode::Global>(global, what + " global");
        }
}

// A local best that is a raised Y cell of a row before the last: row 1's
// horizontal gap (an extend below 0 gains) runs from its one match across
// every lane, and every later row loses against it.
template <class T>
void early_row_gap_best() {
    for (int n : {40, 100, 300}) {
        AlignParams p(dna());
        for (int k = 0; k < 16; ++k) p.matrix[k] = -100.0;
        p.matrix[0] = 50.0;  // A/A
        p.gap_open_a = 1.0;
        p.gap_extend_a = -1.0;
        p.gap_open_b = 100.0;
        p.gap_extend_b = 100.0;
        std::vector<std::uint8_t> b(static_cast<std::size_t>(n), 2);
        b[0] = 0;
        Problem<T, AlignMode::Local> pr({0, 1, 1}, b, p);
        check_problem<T, AlignMode::Local>(pr, "early row gap n " + std::to_string(n));
    }
}

TEST(StripedKernels, LocalBestInAnEarlierRowsGap) {
    early_row_gap_best<double>();
    early_row_gap_best<float>();
}

// Inputs with NaN and infinities promise no particular result, but every
// kernel still runs to the end inside its buffers (the sanitizer build checks
// the reads and writes).
TEST(StripedKernels, NonFiniteInputsStayInBounds) {
    std::mt19937 rng(21);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    for (int round = 0; round < 6; ++round) {
        AlignParams p = random_params(dna(), Kind::Dyadic, rng);
        p.matrix[round % 16] = round % 2 ? nan : inf;
        p.matrix[(round * 5 + 3) % 16] = -inf;
        if (round == 4) p.gap_extend_a = nan;
        if (round == 5) p.gap_open_b = inf;
        const std::vector<std::uint8_t> a = random_codes(13, 4, rng), b = random_codes(41, 4, rng);
        for (int level : runnable_isa_levels()) {
            const KernelTable& kt = kernel_tables[level];
            for (int local : {0, 1}) {
                DpWorkspace<float> ws;
                Problem<float, AlignMode::Global> pr(a, b, p);
                StripedFillArgs<float> r;
                pr.fill_head(r, &ws);
                r.local = local;
                kt.striped_scores_f32(&r);
                kt.striped_pointers_f32(&r);
                EXPECT_GE(r.end_i, 0);
                EXPECT_LE(r.end_i, 13);
                EXPECT_GE(r.end_j, 0);
                EXPECT_LE(r.end_j, 41);
                for (std::int32_t variant : {0, 1, 2}) {
                    StripedScoreArgs<float> rs;
                    pr.fill_head(rs, &ws);
                    rs.local = local;
                    rs.variant = variant;
                    kt.striped_score_only_f32(&rs);
                }
            }
        }
    }
}

// Workspace buffers only grow: a smaller pair after a larger one keeps them,
// and gives the results a fresh workspace gives.
TEST(StripedKernels, SmallerPairReusesTheWorkspace) {
    std::mt19937 rng(9);
    const AlignParams p = random_params(protein(), Kind::Dyadic, rng);
    const std::vector<std::uint8_t> a1 = random_codes(40, 20, rng), b1 = random_codes(70, 20, rng);
    const std::vector<std::uint8_t> a2 = random_codes(7, 20, rng), b2 = random_codes(9, 20, rng);
    for (int level : runnable_isa_levels()) {
        const KernelTable& kt = kernel_tables[level];
        DpWorkspace<double> shared, fresh;
        Problem<double, AlignMode::Local> big(a1, b1, p), small(a2, b2, p);
        StripedFillArgs<double> r;
        big.fill_head(r, &shared);
        kt.striped_pointers_f64(&r);
        const std::size_t planes = shared.ptr_m.size();
        small.fill_head(r, &shared);
        kt.striped_pointers_f64(&r);
        EXPECT_EQ(shared.ptr_m.size(), planes);
        StripedFillArgs<double> rf;
        small.fill_head(rf, &fresh);
        kt.striped_pointers_f64(&rf);
        EXPECT_EQ(r.score, rf.score);
        EXPECT_EQ(r.end_i, rf.end_i);
        EXPECT_EQ(r.end_j, rf.end_j);
        const std::size_t used = static_cast<std::size_t>(8) * (rf.seg_len + 1) * r.lanes;
        for (std::size_t k = 0; k < used; ++k) {
            if (k % (static_cast<std::size_t>(rf.seg_len + 1) * r.lanes) != 0 &&
                k % (static_cast<std::size_t>(rf.seg_len + 1) * r.lanes) < static_cast<std::size_t>(r.lanes))
                continue;  // bytes after column 0: not part of the result
            ASSERT_EQ(shared.ptr_m[k], fresh.ptr_m[k]) << k;
            ASSERT_EQ(shared.ptr_y[k], fresh.ptr_y[k]) << k;
        }
    }
}

// Sizes are 64-bit: a 50,000 x 50,000 pair at eight lanes needs more table
// elements than an int32 holds, and a length near INT32_MAX must not wrap
// while its segment count is rounded up.
struct EightLanes {
    static constexpr int kLanes = 8;
};
TEST(StripedKernels, GeometryIsSixtyFourBit) {
    const one_lane::StripedGeometry<EightLanes> g(50000);
    EXPECT_EQ(g.S, 6250);
    EXPECT_EQ(g.R, 6251 * 8);
    EXPECT_EQ(g.table_elements(50000), std::uint64_t{50001} * 6251 * 8);
    EXPECT_GT(g.table_elements(50000), std::uint64_t{std::numeric_limits<std::int32_t>::max()});
    const one_lane::StripedGeometry<EightLanes> big(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(big.S, (std::int64_t{std::numeric_limits<std::int32_t>::max()} + 7) / 8);
    EXPECT_EQ(one_lane::StripedGeometry<EightLanes>(0).S, 0);
    EXPECT_EQ(one_lane::StripedGeometry<EightLanes>(0).R, 8);
}

}  // namespace
}  // namespace ulmora
