// The banded interpair fill: each lane inside its own guide band against the
// per-pair banded solver (scalar level) of that lane's pair, cell for cell
// inside the band and at the band's reach along row 0 and column 0; cells
// of the rows' computed ranges outside a lane's band hold -inf, cells outside
// the computed ranges keep what the table held; full-width bands give the
// plain fill's tables; empty-band rows and spare lanes with empty bands; a
// lane view reads every cell as the per-pair banded solver does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "interpair/lanes.h"
#include "interpair_test_support.h"
#include "test_support.h"

namespace ulmora {
namespace {

using namespace interpair_test;
using kernel_test::Kind;

// A random guide of m + 1 non-decreasing columns from 0 to n.
std::vector<std::int32_t> random_guide(int m, int n, std::mt19937& rng) {
    std::vector<std::int32_t> g(static_cast<std::size_t>(m) + 1);
    std::uniform_int_distribution<int> col(0, n);
    for (auto& x : g) x = col(rng);
    std::sort(g.begin(), g.end());
    g.front() = 0;
    g.back() = n;
    return g;
}

// One lane's band as the callers build it from the per-pair banded solver:
// the guide band with the first column raised to 1 and the last at most the
// B length; rows past the A length empty (1 .. 0).
template <class S>
void lane_band(const S& s, int l, int W, int ma, Bands& b) {
    const int m = s.rows, n = s.cols;
    for (int i = 1; i <= ma; ++i) {
        std::int32_t lo = 1, hi = 0;
        if (i <= m) {
            lo = std::max(1, s.guide_j[i] - s.band);
            hi = std::min(n, s.band_last_(i));
        }
        b.lo[static_cast<std::size_t>(i) * W + l] = lo;
        b.hi[static_cast<std::size_t>(i) * W + l] = hi;
    }
    std::int32_t reach = 0;
    while (reach < m && s.guide_j[reach + 1] - s.band <= 0) ++reach;
    b.col0_rows[l] = reach;
    b.row0_cols[l] = m == 0 && n == 0 ? 0 : std::min(n, s.band_hi(0));
}

// Each row's computed range: the lanes' bands of rows i - 1, i and i + 1,
// one column wider on each side, inside 1 .. nb.
void row_ranges(Bands& b, int W, int ma, int nb) {
    b.row_lo.assign(static_cast<std::size_t>(ma) + 1, 1);
    b.row_hi.assign(static_cast<std::size_t>(ma) + 1, 0);
    for (int i = 1; i <= ma; ++i) {
        int lo = nb + 1, hi = 0;
        for (int r = std::max(1, i - 1); r <= std::min(ma, i + 1); ++r)
            for (int l = 0; l < W; ++l) {
                const int blo = b.lo[static_cast<std::size_t>(r) * W + l], bhi = b.hi[static_cast<std::size_t>(r) * W + l];
                if (blo > bhi) continue;
                lo = std::min(lo, blo - 1);
                hi = std::max(hi, bhi + 1);
            }
        b.row_lo[i] = std::max(1, lo);
        b.row_hi[i] = std::min(nb, hi);
    }
}

Bands empty_bands(int W, int ma) {
    Bands b;
    b.lo.assign(static_cast<std::size_t>(ma + 1) * W, 1);
    b.hi.assign(static_cast<std::size_t>(ma + 1) * W, 0);
    b.col0_rows.assign(W, 0);
    b.row0_cols.assign(W, 0);
    return b;
}

// The per-pair banded solver (scalar level) of each of the first `used`
// lanes of g, loaded with a band drawn from `band` around a random guide
// (the diagonal one when `diagonal`) and filled into ws[l]; then
// on_lane(solver, l).
template <class S, class T, class Band, class OnLane>
void solve_lanes(const Group& g, int used, Band& band, std::mt19937& rng, bool diagonal, std::vector<S>& solvers,
                 std::vector<DpWorkspace<T>>& ws, OnLane&& on_lane) {
    solvers.reserve(static_cast<std::size_t>(g.width()));
    for (int l = 0; l < used; ++l) {
        solvers.emplace_back(IsaLevel::ScalarFallback);
        S& s = solvers.back();
        const int m = static_cast<int>(g.a[l].size()), nl = static_cast<int>(g.b[l].size());
        s.set_problem(g.a[l].data(), m, g.b[l].data(), nl, &g.params, band(rng),
                      diagonal ? std::vector<std::int32_t>{} : random_guide(m, nl, rng));
        s.compute_viterbi(ws[l]);
        on_lane(s, l);
    }
}

template <class T>
T ninf() {
    return -std::numeric_limits<T>::infinity();
}

template <class C>
class InterpairBanded : public ::testing::Test {};
TYPED_TEST_SUITE(InterpairBanded, AllCombos);

TYPED_TEST(InterpairBanded, EachLaneEqualsTheBandedSolverInsideItsBand) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    constexpr AlignMode M = TypeParam::M;
    constexpr bool local = M == AlignMode::Local;
    std::size_t in_band = 0;
    std::size_t lanes_run = 0;  // over the levels this CPU runs
    for (int level : fill_levels<T>()) {
        const int W = lanes_of<T>(kernel_tables[level]);
        lanes_run += static_cast<std::size_t>(W);
        std::mt19937 rng(600 + level);
        for (int trial = 0; trial < 28; ++trial) {
            // The last trials: protein pairs in bands about as wide as B, so
            // that a call reads its scores from the lanes' profiles, where
            // narrow bands gather them at the levels that gather.
            const bool wide = trial >= 24;
            const int K = wide || trial % 3 == 0 ? 20 : 4;
            const Kind kind = kernel_test::kKinds[trial % 4];
            Group g(kernel_test::random_params(alphabet_of(K), kind, rng));
            const int n = wide ? 48 : 6 + trial % 17;
            std::uniform_int_distribution<int> len(wide ? 40 : 1, n), band(wide ? 40 : 0, wide ? 48 : trial % 2 ? 2 : 6);
            const int used = trial % 5 == 0 ? std::max(1, W / 2) : W;
            for (int l = 0; l < used; ++l) {
                g.a.push_back(kernel_test::random_codes(l == 0 ? n : len(rng), K, rng));
                g.b.push_back(kernel_test::random_codes(l == 0 ? n : len(rng), K, rng));
            }
            // Spare lanes as the banded pass gives them: the last pair's
            // sequences, A length 0, empty bands, zero reach.
            for (int l = used; l < W; ++l) {
                g.a.push_back({});
                g.b.push_back(g.b[used - 1]);
            }
            const int ma = g.max_a(), nb = g.max_b();
            Bands b = empty_bands(W, ma);
            std::vector<BandedDp<T, G, M>> solvers;
            std::vector<DpWorkspace<T>> ws(W);
            solve_lanes(g, used, band, rng, trial % 4 == 1, solvers, ws,
                        [&](const BandedDp<T, G, M>& s, int l) { lane_band(s, l, W, ma, b); });
            row_ranges(b, W, ma, nb);
            Call<T> c;
            run_fill<T>(level, g, G == GapModel::Linear, local, c, &b);
            const std::string what = level_name(level) + " trial " + std::to_string(trial);
            for (int l = 0; l < W; ++l) {
                const bool spare = l >= used;
                const int m = static_cast<int>(g.a[l].size()), nl = static_cast<int>(g.b[l].size());
                for (int t = 0; t < c.table_count(); ++t) {
                    const T* ref = spare ? nullptr : (G == GapModel::Linear ? ws[l].h.data()
                                                                            : (t == 0 ? ws[l].vm.data()
                                                                                      : (t == 1 ? ws[l].vx.data()
                                                                                                : ws[l].vy.data())));
                    // The solver's banded tables are read through its own cell access.
                    auto want_at = [&](int i, int j) { return solvers[l].score_cell(ref, i, j); };
                    for (int i = 1; i <= ma; ++i) {
                        const int blo = b.lo[static_cast<std::size_t>(i) * W + l];
                        const int bhi = b.hi[static_cast<std::size_t>(i) * W + l];
                        for (int j = 1; j <= nb; ++j) {
                            const T got = c.table(t)[c.index(i, j, l)];
                            if (j < b.row_lo[i] || j > b.row_hi[i]) {
                                ASSERT_TRUE(same_bits(got, poison<T>())) << what << " wrote outside the range (" << i
                                                                         << ", " << j << ") lane " << l;
                            } else if (j < blo || j > bhi) {
                                ASSERT_TRUE(same_bits(got, ninf<T>()))
                                    << what << " out-of-band (" << i << ", " << j << ") lane " << l << ": " << got;
                            } else {
                                ++in_band;
                                ASSERT_TRUE(same_bits(got, want_at(i, j)))
                                    << what << " table " << t << " (" << i << ", " << j << ") lane " << l << ": "
                                    << got << " vs " << want_at(i, j);
                            }
                        }
                    }
                    // The border: the solver's values within the reach, -inf
                    // beyond (global); local zeros in VM everywhere.
                    for (int j = 0; j <= nb; ++j) {
                        const T got = c.table(t)[c.index(0, j, l)];
                        const bool vm = t == 0;
                        if (local) {
                            ASSERT_TRUE(same_bits(got, vm ? T(0) : ninf<T>())) << what << " row 0 col " << j;
                        } else if (!spare && j <= b.row0_cols[l]) {
                            ASSERT_TRUE(same_bits(got, want_at(0, j))) << what << " row 0 col " << j << " lane " << l;
                        } else {
                            ASSERT_TRUE(same_bits(got, j == 0 && vm ? T(0) : ninf<T>()))
                                << what << " row 0 col " << j << " lane " << l;
                        }
                    }
                    for (int i = 1; i <= ma; ++i) {
                        const T got = c.table(t)[c.index(i, 0, l)];
                        if (local) {
                            ASSERT_TRUE(same_bits(got, t == 0 ? T(0) : ninf<T>())) << what << " col 0 row " << i;
                        } else if (!spare && i <= b.col0_rows[l]) {
                            ASSERT_TRUE(same_bits(got, want_at(i, 0))) << what << " col 0 row " << i << " lane " << l;
                        } else {
                            ASSERT_TRUE(same_bits(got, ninf<T>())) << what << " col 0 row " << i << " lane " << l;
                        }
                    }
                }
                if (local) {
                    const double want = spare ? 0.0 : solvers[l].viterbi_score;
                    EXPECT_TRUE(same_bits(c.scores[l], static_cast<T>(want))) << what << " lane " << l;
                    EXPECT_EQ(c.end_i[l], spare ? 0 : solvers[l].end_i) << what << " lane " << l;
                    EXPECT_EQ(c.end_j[l], spare ? 0 : solvers[l].end_j) << what << " lane " << l;
                    EXPECT_LE(c.end_i[l], m);
                    EXPECT_LE(c.end_j[l], nl);
                }
            }
        }
    }
    // Each lane of each level compared several hundred cells inside its band
    // (without AVX-512 there are fewer lanes to compare).
    EXPECT_GT(in_band, 500u * lanes_run);
}

// A banded solver pointed at lane l of the group's tables (the lane view of
// the banded passes) reads every cell of its lattice, inside its row spans
// or not, as the per-pair banded solver reads its own tables: the call
// leaves the cells outside the group's ranges as they were (here a NaN), and
// a lane's span ends where other lanes' bands go on. So its walks give the
// per-pair gradient and guide, also where forbidden moves leave a band
// without a finite path and the walk follows its tie rules through -inf.
TYPED_TEST(InterpairBanded, ALaneViewReadsEveryCellAsTheBandedSolverDoes) {
    using T = typename TypeParam::T;
    constexpr GapModel G = TypeParam::G;
    constexpr AlignMode M = TypeParam::M;
    constexpr bool local = M == AlignMode::Local;
    const double inf = std::numeric_limits<double>::infinity();
    std::size_t outside = 0;
    std::size_t lost = 0;
    for (int level : fill_levels<T>()) {
        const int W = lanes_of<T>(kernel_tables[level]);
        std::mt19937 rng(700 + level);
        for (int trial = 0; trial < 24; ++trial) {
            AlignParams p = kernel_test::random_params(alphabet_of(4), Kind::Dyadic, rng);
            // Two forbidden substitutions, and one gap kind forbidden in turn.
            p.matrix[1] = p.matrix[4] = -inf;
            p.matrix[11] = -inf;
            if (trial % 3 == 0) p.gap_extend_a = inf;
            if (trial % 3 == 1) p.gap_open_b = inf;
            Group g(p);
            const int n = 5 + trial % 13;
            std::uniform_int_distribution<int> len(0, n), band(0, 2);
            const int used = trial % 4 == 0 ? std::max(1, W - 1) : W;
            for (int l = 0; l < used; ++l) {
                g.a.push_back(kernel_test::random_codes(len(rng), 4, rng));
                g.b.push_back(kernel_test::random_codes(l == 0 ? n : len(rng), 4, rng));
            }
            for (int l = used; l < W; ++l) {
                g.a.push_back({});
                g.b.push_back(g.b[used - 1]);
            }
            const int ma = g.max_a(), nb = g.max_b();
            // The bands and row ranges as the banded passes build them.
            BandArrays arrays;
            arrays.reset(static_cast<std::size_t>(W), static_cast<std::size_t>(ma), nb);
            std::vector<BandedDp<T, G, M>> solvers;
            std::vector<DpWorkspace<T>> ws(W);
            solve_lanes(g, used, band, rng, trial % 2 == 1, solvers, ws, [&](const BandedDp<T, G, M>& s, int l) {
                add_lane_band(arrays, s, static_cast<std::size_t>(l), static_cast<std::size_t>(W));
            });
            const Bands b{arrays.band_lo, arrays.band_hi, arrays.row_lo, arrays.row_hi, arrays.col0_rows,
                          arrays.row0_cols};
            Call<T> c;
            run_fill<T>(level, g, G == GapModel::Linear, local, c, &b);
            const std::string what = level_name(level) + " trial " + std::to_string(trial);
            for (int l = 0; l < used; ++l) {
                const BandedDp<T, G, M>& s = solvers[l];
                BandedDp<T, G, M> view(IsaLevel::ScalarFallback);
                view.set_problem(s.a, s.m, s.b, s.n, &g.params, s.band, s.guide_j);
                view.lanes = W;
                view.lane = l;
                view.lane_stride = static_cast<std::uint64_t>(nb) + 1;
                view.end_i = s.end_i;
                view.end_j = s.end_j;
                view.end_state = s.end_state;
                view.viterbi_score = s.viterbi_score;
                view.viterbi_done = 1;
                for (int t = 0; t < c.table_count(); ++t) {
                    const T* ref = G == GapModel::Linear
                                       ? ws[l].h.data()
                                       : (t == 0 ? ws[l].vm.data() : (t == 1 ? ws[l].vx.data() : ws[l].vy.data()));
                    for (int i = 0; i <= s.rows; ++i) {
                        std::int32_t lo = 0, hi = -1;
                        s.row_span(i, lo, hi);
                        for (int j = 0; j <= nb; ++j) {
                            outside += j < lo || j > hi;
                            ASSERT_TRUE(same_bits(view.score_cell(c.table(t), i, j), s.score_cell(ref, i, j)))
                                << what << " table " << t << " (" << i << ", " << j << ") lane " << l;
                        }
                    }
                }
                lost += s.viterbi_score == -inf;
                AlignParams want(g.params.alphabet), got(g.params.alphabet);
                s.add_hard_grad(ws[l], want);
                view.add_hard_grad(c.ws, got);
                EXPECT_EQ(got.matrix, want.matrix) << what << " lane " << l;
                EXPECT_EQ(std::vector<double>({got.gap_open_a, got.gap_extend_a, got.gap_open_b, got.gap_extend_b}),
                          std::vector<double>({want.gap_open_a, want.gap_extend_a, want.gap_open_b, want.gap_extend_b}))
                    << what << " lane " << l;
                EXPECT_EQ(view.guide_from_path(c.ws), s.guide_from_path(ws[l])) << what << " lane " << l;
            }
        }
    }
    EXPECT_GT(outside, 1000u);
    if (!local) {
        EXPECT_GT(lost, 20u);
    }
}

// Bands over every column reproduce the plain fill's tables and outputs.
TYPED_TEST(InterpairBanded, FullBandsGiveThePlainTables) {
    using T = typename TypeParam::T;
    constexpr bool linear = TypeParam::G == GapModel::Linear;
    constexpr bool local = TypeParam::M == AlignMode::Local;
    for (int level : fill_levels<T>()) {
        const int W = lanes_of<T>(kernel_tables[level]);
        std::mt19937 rng(70 + level);
        for (int trial = 0; trial < 4; ++trial) {
            Group g(kernel_test::random_params(alphabet_of(trial % 2 ? 20 : 4), kernel_test::kKinds[trial], rng));
            const int n = 5 + 7 * trial;
            std::uniform_int_distribution<int> len(1, n);
            for (int l = 0; l < W; ++l) {
                g.a.push_back(kernel_test::random_codes(l == 0 ? n : len(rng), g.params.alphabet->size(), rng));
                // A local plain group has one B length.
                g.b.push_back(kernel_test::random_codes(l == 0 || local ? n : len(rng), g.params.alphabet->size(), rng));
            }
            const int ma = g.max_a(), nb = g.max_b();
            Bands b;
            b.lo.assign(static_cast<std::size_t>(ma + 1) * W, 1);
            b.hi.assign(static_cast<std::size_t>(ma + 1) * W, nb);
            b.row_lo.assign(ma + 1, 1);
            b.row_hi.assign(ma + 1, nb);
            b.col0_rows.assign(W, ma);
            b.row0_cols.assign(W, nb);
            Call<T> banded, plain_call;
            run_fill<T>(level, g, linear, local, banded, &b);
            run_fill<T>(level, g, linear, local, plain_call);
            EXPECT_TRUE(same_results(banded, plain_call)) << level_name(level) << " trial " << trial;
        }
    }
}

// Rows without a computed cell keep their contents past column 0; a lane
// whose band is empty in a row gets -inf in every state of that row's range
// and keeps its result; lanes with no band at all are -inf except the border.
TYPED_TEST(InterpairBanded, EmptyBandRowsAndEmptyLanes) {
    using T = typename TypeParam::T;
    constexpr bool linear = TypeParam::G == GapModel::Linear;
    constexpr bool local = TypeParam::M == AlignMode::Local;
    for (int level : fill_levels<T>()) {
        const int W = lanes_of<T>(kernel_tables[level]);
        std::mt19937 rng(90 + level);
        Group g(kernel_test::random_params(alphabet_of(4), Kind::Dyadic, rng));
        const int n = 12;
        for (int l = 0; l < W; ++l) {
            g.a.push_back(kernel_test::random_codes(l % 2 ? 0 : n, 4, rng));
            g.b.push_back(kernel_test::random_codes(n, 4, rng));
        }
        const int ma = n, nb = n;
        Bands b = empty_bands(W, ma);
        // Even lanes: full bands, except row 5 where lane 0's band is empty.
        for (int i = 1; i <= ma; ++i)
            for (int l = 0; l < W; l += 2) {
                b.lo[static_cast<std::size_t>(i) * W + l] = 1;
                b.hi[static_cast<std::size_t>(i) * W + l] = (i == 5 && l == 0) ? 0 : nb;
            }
        for (int l = 0; l < W; l += 2) {
            b.col0_rows[l] = ma;
            b.row0_cols[l] = nb;
        }
        b.row_lo.assign(ma + 1, 1);
        b.row_hi.assign(ma + 1, nb);
        b.row_lo[8] = 3;  // row 8: nothing computed
        b.row_hi[8] = 2;
        Call<T> c;
        run_fill<T>(level, g, linear, local, c, &b);
        const std::string what = level_name(level);
        for (int t = 0; t < c.table_count(); ++t)
            for (int l = 0; l < W; ++l) {
                for (int j = 1; j <= nb; ++j) {
                    ASSERT_TRUE(same_bits(c.table(t)[c.index(8, j, l)], poison<T>())) << what << " row 8";
                    if (l == 0) {
                        ASSERT_TRUE(same_bits(c.table(t)[c.index(5, j, l)], ninf<T>())) << what << " row 5";
                    }
                }
                if (l % 2 == 0) continue;
                // An empty lane: every written cell -inf but the border.
                for (int i = 0; i <= ma; ++i)
                    for (int j = 0; j <= nb; ++j) {
                        if (i == 8 && j > 0) continue;
                        T want = ninf<T>();
                        if (t == 0 && (local ? (i == 0 || j == 0) : (i == 0 && j == 0))) want = T(0);
                        ASSERT_TRUE(same_bits(c.table(t)[c.index(i, j, l)], want))
                            << what << " empty lane " << l << " (" << i << ", " << j << ")";
                    }
                if (local) {
                    EXPECT_TRUE(same_bits(c.scores[l], T(0)));
                    EXPECT_EQ(c.end_i[l], 0);
                    EXPECT_EQ(c.end_j[l], 0);
                }
            }
        if (local) {
            // Lane 0's end never lies in its empty row or the uncomputed one.
            EXPECT_NE(c.end_i[0], 5);
            EXPECT_NE(c.end_i[0], 8);
        }
    }
}

// A row whose range starts past column 1 takes -inf as its left values, even
// where the table holds finite values of an earlier call left of the range.
TYPED_TEST(InterpairBanded, RowStartingPastColumnOneTakesNoLeftValue) {
    using T = typename TypeParam::T;
    constexpr bool linear = TypeParam::G == GapModel::Linear;
    constexpr bool local = TypeParam::M == AlignMode::Local;
    for (int level : fill_levels<T>()) {
        const int W = lanes_of<T>(kernel_tables[level]);
        std::mt19937 rng(120 + level);
        // A cheap gap in A: a finite left value would win the cell.
        AlignParams p = kernel_test::random_params(alphabet_of(4), Kind::Dyadic, rng);
        p.gap_open_a = 0.0;
        p.gap_extend_a = 0.125;
        Group g(p);
        const int n = 10, first = 4, row = 6;
        for (int l = 0; l < W; ++l) {
            g.a.push_back(kernel_test::random_codes(n, 4, rng));
            g.b.push_back(kernel_test::random_codes(n, 4, rng));
        }
        Bands b = empty_bands(W, n);
        for (int i = 1; i <= n; ++i)
            for (int l = 0; l < W; ++l) {
                b.lo[static_cast<std::size_t>(i) * W + l] = i == row ? first : 1;
                b.hi[static_cast<std::size_t>(i) * W + l] = n;
            }
        b.col0_rows.assign(W, n);
        b.row0_cols.assign(W, n);
        b.row_lo.assign(n + 1, 1);
        b.row_hi.assign(n + 1, n);
        b.row_lo[row] = first;
        Call<T> c;
        run_fill<T>(level, g, linear, local, c);  // finite values everywhere
        run_fill<T>(level, g, linear, local, c, &b, false, true);
        const T eb = static_cast<T>(p.gap_extend_b);
        for (int l = 0; l < W; ++l) {
            ASSERT_FALSE(same_bits(c.table(0)[c.index(row, first - 1, l)], poison<T>()));
            if (linear) {
                const T s = static_cast<T>(p.matrix[g.a[l][row - 1] * 4 + g.b[l][first - 1]]);
                const T up = c.table(0)[c.index(row - 1, first, l)] - eb;
                const T diag = c.table(0)[c.index(row - 1, first - 1, l)] + s;
                T want = up > diag ? up : diag;
                if (local && want < T(0)) want = T(0);
                EXPECT_TRUE(same_bits(c.table(0)[c.index(row, first, l)], want)) << level_name(level) << " lane " << l;
            } else {
                EXPECT_TRUE(same_bits(c.table(2)[c.index(row, first, l)], ninf<T>())) << level_name(level) << " lane " << l;
            }
        }
    }
}

}  // namespace
}  // namespace ulmora
