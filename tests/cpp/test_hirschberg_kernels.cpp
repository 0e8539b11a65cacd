// Differential harness of the Hirschberg half-pass, leaf and best-cell
// kernels and of the row-segment kernels: every slot of every level this CPU
// runs, and the one-lane build of the same bodies, on random blocks (forward
// and reversed, starting inside a gap or not, exact and prefix-maximum
// carry) against the scalar twins of the solver: its half pass, its leaf
// planes, its best-cell pass and its row-major fills.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "dp/path.h"
#include "kernels/vec_prelude.h"
#include "module/value_types.h"
#include "kernel_test_support.h"

namespace ulmora {
namespace one_lane {
#include "kernels/vec.h"
#include "kernels/striped_common.h"
#include "kernels/striped_fill.h"
#include "kernels/hirschberg_common.h"
#include "kernels/hirschberg_half.h"
#include "kernels/hirschberg_leaf.h"
#include "kernels/best_cell.h"
#include "kernels/rowwise_row.h"
}  // namespace one_lane

namespace {

using namespace kernel_test;

// The Hirschberg routes run with non-negative gap costs only.
constexpr Kind kHbKinds[] = {Kind::Dyadic, Kind::ZeroGaps, Kind::Real};

template <class T>
struct HbKernels {
    std::string name;
    int lanes;
    int level;  // the table's level, or -1 for the one-lane build
    void (*half)(HirschbergHalfArgs<T>*);
    void (*half_pmax)(HirschbergHalfArgs<T>*);
    void (*leaf)(HirschbergLeafArgs<T>*);
    std::int32_t (*best)(BestCellArgs<T>*);
};

// The one-lane build, then every runnable level's slots (all must be filled).
template <class T>
std::vector<HbKernels<T>> hb_kernels() {
    using One = one_lane::VecScalar<T>;
    std::vector<HbKernels<T>> v{{"one-lane", 1, -1, &one_lane::hirschberg_half<One>,
                                 &one_lane::hirschberg_half_pmax<One>, &one_lane::hirschberg_leaf<One>,
                                 &one_lane::striped_best_cell<One>}};
    for (int level : runnable_isa_levels()) {
        const KernelTable& t = kernel_tables[level];
        if constexpr (std::is_same_v<T, double>)
            v.push_back({isa_level_name(level), t.lanes_f64, level, t.hirschberg_half_f64, t.hirschberg_half_pmax_f64,
                         t.hirschberg_leaf_f64, t.striped_best_cell_f64});
        else
            v.push_back({isa_level_name(level), t.lanes_f32, level, t.hirschberg_half_f32, t.hirschberg_half_pmax_f32,
                         t.hirschberg_leaf_f32, t.striped_best_cell_f32});
        const HbKernels<T>& k = v.back();
        EXPECT_TRUE(k.half && k.half_pmax && k.leaf && k.best) << k.name << ": a slot is empty";
    }
    return v;
}

// One block [r0, r1) x [c0, c1) of a problem, with the scalar twin: a solver
// at level scalar_fallback whose float or double matrix the records use.
template <class T>
struct Block {
    std::vector<std::uint8_t> a, b;
    AlignParams params;
    int r0, r1, c0, c1;
    FullDp<T, GapModel::Affine, AlignMode::Global> twin;

    Block(std::vector<std::uint8_t> aa, std::vector<std::uint8_t> bb, AlignParams p, int r0_, int r1_, int c0_,
          int c1_)
        : a(std::move(aa)), b(std::move(bb)), params(std::move(p)), r0(r0_), r1(r1_), c0(c0_), c1(c1_) {
        twin.isa_level = IsaLevel::ScalarFallback;
        twin.traceback_auto = 0;
        twin.hb_cutoff = 1 << 20;
        twin.set_problem(a.data(), a.size(), b.data(), b.size(), &params, 0);
    }
    int rows() const { return r1 - r0; }
    int cols() const { return c1 - c0; }

    // The record head as the solver's callers fill it.
    template <class Args>
    void head(Args& r, bool reverse, DpWorkspace<T>* ws) const {
        std::memset(&r, 0, sizeof r);
        r.seq_a = a.data();
        r.seq_b = b.data();
        r.subst = twin.subst;
        r.alphabet_size = params.alphabet->size();
        r.gap_open_a = static_cast<T>(params.gap_open_a);
        r.gap_extend_a = static_cast<T>(params.gap_extend_a);
        r.gap_open_b = static_cast<T>(params.gap_open_b);
        r.gap_extend_b = static_cast<T>(params.gap_extend_b);
        r.a_offset = reverse ? r1 - 1 : r0;
        r.a_stride = reverse ? -1 : 1;
        r.b_offset = reverse ? c1 - 1 : c0;
        r.b_stride = reverse ? -1 : 1;
        r.rows = rows();
        r.cols = cols();
        r.ws = ws;
    }

    // The twin's half pass: three rows of cols + 1 values, one after the other.
    std::vector<T> twin_half(bool pmax, bool reverse, bool in_gap, int rows_used) {
        const std::size_t len = static_cast<std::size_t>(cols()) + 1;
        std::vector<T> out(3 * len);
        DpWorkspace<T> ws;
        twin.traceback = pmax ? Traceback::HirschbergPmax : Traceback::Hirschberg;
        twin.hirschberg_half_(ws, reverse, r0, r0 + rows_used, c0, c1, in_gap, out.data(), out.data() + len,
                              out.data() + 2 * len);
        return out;
    }
};

template <class T>
bool rows_equal(const std::vector<T>& got, const std::vector<T>& want, const std::string& what) {
    for (std::size_t k = 0; k < want.size(); ++k)
        if (!same_bits(got[k], want[k])) {
            const std::size_t len = want.size() / 3;
            ADD_FAILURE() << what << ": row " << "MXY"[k / len] << " column " << k % len << ": " << got[k] << " vs "
                          << want[k];
            return false;
        }
    return true;
}

template <class T>
void check_half(Block<T>& blk, const std::vector<HbKernels<T>>& sets, std::vector<DpWorkspace<T>>& wss,
                const std::string& what) {
    const std::size_t len = static_cast<std::size_t>(blk.cols()) + 1;
    for (bool pmax : {false, true})
        for (bool reverse : {false, true})
            for (bool in_gap : {false, true}) {
                const std::vector<T> want = blk.twin_half(pmax, reverse, in_gap, blk.rows());
                for (std::size_t k = 0; k < sets.size(); ++k) {
                    std::vector<T> got(3 * len, std::numeric_limits<T>::quiet_NaN());
                    HirschbergHalfArgs<T> r;
                    blk.head(r, reverse, &wss[k]);
                    r.start_in_gap = in_gap ? 1 : 0;
                    r.row_vm = got.data();
                    r.row_vx = got.data() + len;
                    r.row_vy = got.data() + 2 * len;
                    (pmax ? sets[k].half_pmax : sets[k].half)(&r);
                    if (!rows_equal(got, want,
                                    what + " " + sets[k].name + (pmax ? " pmax" : " exact") +
                                        (reverse ? " reverse" : " forward") + (in_gap ? " in gap" : "")))
                        return;
                }
            }
}

// Byte of cell (i, j) of a state's plane in the striped layout.
std::size_t striped_byte(int state, int i, int j, int rows, int S, int W) {
    const std::size_t row = static_cast<std::size_t>(W) * (S + 1);
    const std::size_t plane = (static_cast<std::size_t>(rows) + 1) * row;
    std::size_t off = static_cast<std::size_t>(i) * row;
    if (j > 0) off += static_cast<std::size_t>(W) * ((j - 1) % S + 1) + (j - 1) / S;
    return state * plane + off;
}

// Leaf planes and end states against the scalar leaf, byte for byte. Returns
// the number of Y bytes (over the builds) that name M where rounding made the
// two open candidates of the left cell equal although VX > VM there.
template <class T>
int check_leaf(Block<T>& blk, const std::vector<HbKernels<T>>& sets, std::vector<DpWorkspace<T>>& wss,
               const std::string& what) {
    const int rows = blk.rows(), cols = blk.cols();
    const std::size_t len = static_cast<std::size_t>(cols) + 1;
    const T oa = static_cast<T>(blk.params.gap_open_a), ea = static_cast<T>(blk.params.gap_extend_a);
    int rounding_m = 0;
    for (bool in_gap : {false, true}) {
        const std::string w = what + (in_gap ? " in gap" : "");
        // The scalar leaf's planes, row-major; its end states are the exact
        // half pass's last row at column cols.
        DpWorkspace<T> tws;
        blk.twin.path.clear();
        blk.twin.hirschberg_leaf_(tws, blk.r0, blk.r1, blk.c0, blk.c1, in_gap, false);
        const std::vector<std::uint8_t> twin_path = blk.twin.path;
        const std::vector<T> ends = blk.twin_half(false, false, in_gap, rows);
        const std::size_t P = (static_cast<std::size_t>(rows) + 1) * len;
        std::vector<std::vector<std::uint8_t>> paths;
        for (std::size_t k = 0; k < sets.size(); ++k) {
            const std::string at = w + " " + sets[k].name;
            HirschbergLeafArgs<T> r;
            blk.head(r, false, &wss[k]);
            r.start_in_gap = in_gap ? 1 : 0;
            sets[k].leaf(&r);
            const int W = sets[k].lanes;
            const int S = (cols + W - 1) / W;
            EXPECT_EQ(r.lanes, W) << at;
            EXPECT_EQ(r.seg_len, S) << at;
            EXPECT_TRUE(same_bits(r.end_vm, ends[cols]) && same_bits(r.end_vx, ends[len + cols]) &&
                        same_bits(r.end_vy, ends[2 * len + cols]))
                << at << " end " << r.end_vm << " " << r.end_vx << " " << r.end_vy << " vs " << ends[cols] << " "
                << ends[len + cols] << " " << ends[2 * len + cols];
            if (rows == 0 && cols == 0) continue;  // the scalar leaf fills nothing then
            const std::uint8_t* got = wss[k].hb_leaf_ptr.data();
            const std::uint8_t* want = tws.hb_leaf_ptr.data();
            for (int i = 0; i <= rows; ++i)
                for (int j = 0; j <= cols; ++j)
                    for (int st = 0; st < 3; ++st) {
                        const std::uint8_t g = got[striped_byte(st, i, j, rows, S, W)];
                        const std::uint8_t e = want[st * P + static_cast<std::size_t>(i) * len + j];
                        if (g == e) {
                            if (st == 2 && g == 0 && i >= 1 && j >= 1) {
                                // The left cell's VM and VX, from the twin's half pass down to row i.
                                const std::vector<T> row = blk.twin_half(false, false, in_gap, i);
                                const T vm = row[j - 1], vx = row[len + j - 1];
                                if (vx > vm && (vm - oa) - ea == (vx - oa) - ea) ++rounding_m;
                            }
                            continue;
                        }
                        ADD_FAILURE() << at << " byte of state " << st << " at (" << i << ", " << j << "): " << +g
                                      << " vs " << +e;
                        return rounding_m;
                    }
            if (sets[k].level >= 0) {
                // The solver's walk over these planes.
                FullDp<T, GapModel::Affine, AlignMode::Global> s;
                s.traceback_auto = 0;
                s.isa_level = sets[k].level;
                s.set_problem(blk.a.data(), blk.a.size(), blk.b.data(), blk.b.size(), &blk.params, 0);
                DpWorkspace<T> ws;
                s.hirschberg_leaf_(ws, blk.r0, blk.r1, blk.c0, blk.c1, in_gap, false);
                paths.push_back(s.path);
            }
        }
        // Every level walks the scalar leaf's path.
        for (const auto& p : paths) EXPECT_EQ(p, twin_path) << w;
    }
    return rounding_m;
}

template <class T>
void check_best_cell(Block<T>& blk, const std::vector<HbKernels<T>>& sets, std::vector<DpWorkspace<T>>& wss,
                     const std::string& what) {
    for (bool pmax : {false, true})
        for (bool local : {true, false})
            for (bool reverse : {false, true}) {
                blk.twin.traceback = pmax ? Traceback::HirschbergPmax : Traceback::Hirschberg;
                T best = T(-1);
                int bi = -1, bj = -1;
                DpWorkspace<T> tws;
                blk.twin.best_cell_pass_scalar_(tws, local, reverse, blk.r0, blk.r1, blk.c0, blk.c1, &best, &bi, &bj);
                for (std::size_t k = 0; k < sets.size(); ++k) {
                    BestCellArgs<T> r;
                    blk.head(r, reverse, &wss[k]);
                    r.local = local ? 1 : 0;
                    r.pmax = pmax ? 1 : 0;
                    r.best = T(-7);
                    r.best_i = r.best_j = -7;
                    sets[k].best(&r);
                    const bool ok = same_bits(r.best, best) && r.best_i == bi && r.best_j == bj;
                    if (!ok) {
                        ADD_FAILURE() << what << " " << sets[k].name << (pmax ? " pmax" : " exact")
                                      << (local ? " local" : " anchored") << (reverse ? " reverse" : " forward")
                                      << ": " << r.best << " at (" << r.best_i << ", " << r.best_j << ") vs " << best
                                      << " at (" << bi << ", " << bj << ")";
                        return;
                    }
                }
            }
}

// Blocks over the column and row tables, somewhere inside a larger problem.
template <class T>
void sweep(std::uint32_t seed) {
    std::mt19937 rng(seed);
    const std::vector<HbKernels<T>> sets = hb_kernels<T>();
    std::vector<DpWorkspace<T>> wss(sets.size());  // reused: stale contents must not matter
    std::uniform_int_distribution<int> margin(0, 3);
    for (Kind kind : kHbKinds)
        for (const Alphabet* alpha : {dna(), protein()})
            for (int cols : kColumnCounts)
                for (int rows : kRowCounts) {
                    const int K = alpha->size();
                    const int r0 = margin(rng), c0 = margin(rng);
                    Block<T> blk(random_codes(r0 + rows + margin(rng), K, rng),
                                 random_codes(c0 + cols + margin(rng), K, rng), random_params(alpha, kind, rng), r0,
                                 r0 + rows, c0, c0 + cols);
                    const std::string what = std::string(kind_name(kind)) + " K " + std::to_string(K) + " rows " +
                                             std::to_string(rows) + " cols " + std::to_string(cols);
                    check_half(blk, sets, wss, what + " half");
                    const int rounding_m = check_leaf(blk, sets, wss, what + " leaf");
                    if (kind != Kind::Real) {
                        EXPECT_EQ(rounding_m, 0) << what;
                    }
                    check_best_cell(blk, sets, wss, what + " best cell");
                    if (::testing::Test::HasFailure()) return;
                }
}

TEST(HirschbergKernels, Double) { sweep<double>(31); }
TEST(HirschbergKernels, Float) { sweep<float>(32); }

// One cheap horizontal gap through the whole row: A's letters match only B's
// last one, so the best paths run a gap across every lane boundary (the
// correction needs its full count of passes; the prefix maximum carries the
// run through every lane).
template <class T>
void long_gap() {
    const std::vector<HbKernels<T>> sets = hb_kernels<T>();
    std::vector<DpWorkspace<T>> wss(sets.size());
    for (int n : {16, 33, 100, 400}) {
        const std::vector<std::uint8_t> b = long_gap_b(n);
        const AlignParams p = long_gap_params();
        Block<T> blk({0, 0, 0}, b, p, 0, 3, 0, n);
        const std::string what = "long gap n " + std::to_string(n);
        check_half(blk, sets, wss, what);
        EXPECT_EQ(check_leaf(blk, sets, wss, what), 0);
        check_best_cell(blk, sets, wss, what);
        // The gap really crosses the lanes: row 1's last VY is the gap opened
        // after (1, 1) (VM -4) and extended through every later column.
        const std::vector<T> row = blk.twin_half(false, false, false, 1);
        EXPECT_EQ(row[2 * (n + 1) + n], static_cast<T>(-(5.0 + 0.125 * (n - 1)))) << what;
    }
}

TEST(HirschbergKernels, LongHorizontalGapCrossesEveryLane) {
    long_gap<double>();
    long_gap<float>();
}

// Ties of the best cell: equal values in two rows go to the earlier row; in
// one row to the smaller column, whether both lie in one lane or in lanes
// next to each other; a later cell greater by the smallest step wins.
template <class T>
void best_cell_ties() {
    const std::vector<HbKernels<T>> sets = hb_kernels<T>();
    AlignParams p(dna());
    for (int k = 0; k < 16; ++k) p.matrix[k] = -3.0;
    p.matrix[0] = 2.0;                                              // A/A
    p.matrix[1] = static_cast<double>(std::nextafter(T(2), T(3)));  // A/C
    p.gap_open_a = p.gap_open_b = 5.0;
    p.gap_extend_a = p.gap_extend_b = 1.0;
    struct Case {
        std::vector<std::uint8_t> a, b;
        int want_i, want_j;
    };
    std::vector<Case> cases;
    // Columns 1 and 1 + S for every lane count: (1, 1) wins.
    for (int n : {2, 5, 9, 17, 33}) {
        std::vector<std::uint8_t> b(static_cast<std::size_t>(n), 3);
        b[0] = 0;
        b[static_cast<std::size_t>(n) - 1] = 0;
        for (int s : {2, 3, 5, 9})
            if (s < n) b[static_cast<std::size_t>(s)] = 0;
        cases.push_back({{0}, b, 1, 1});
    }
    // Two rows, the same best: the first row.
    cases.push_back({{0, 3, 3, 0}, {3, 3, 0, 3, 3}, 1, 3});
    // One step greater later in the row: it wins.
    cases.push_back({{0}, {0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 3}, 1, 11});
    for (const Case& c : cases) {
        Block<T> blk(c.a, c.b, p, 0, static_cast<int>(c.a.size()), 0, static_cast<int>(c.b.size()));
        std::vector<DpWorkspace<T>> wss(sets.size());
        check_best_cell(blk, sets, wss, "ties");
        for (const auto& k : sets) {
            BestCellArgs<T> r;
            blk.head(r, false, &wss[0]);
            r.local = 1;
            k.best(&r);
            EXPECT_EQ(r.best_i, c.want_i) << k.name;
            EXPECT_EQ(r.best_j, c.want_j) << k.name;
        }
    }
}

TEST(HirschbergKernels, BestCellTies) {
    best_cell_ties<double>();
    best_cell_ties<float>();
}

// No cell above 0 (every substitution negative), or an empty block: +0 at
// (0, 0); an empty block leaves the workspace untouched, as does a half pass
// of zero rows, which outputs row 0.
template <class T>
void empty_results() {
    const std::vector<HbKernels<T>> sets = hb_kernels<T>();
    AlignParams p(dna());
    for (int k = 0; k < 16; ++k) p.matrix[k] = -1.0 - k % 3;
    p.gap_open_a = p.gap_open_b = 1.0;
    p.gap_extend_a = p.gap_extend_b = 0.5;
    for (const auto& k : sets) {
        for (int pmax : {0, 1})
            for (int local : {0, 1}) {
                Block<T> neg({0, 1, 2, 3, 0}, {1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}, p, 0, 5, 0, 11);
                DpWorkspace<T> ws;
                BestCellArgs<T> r;
                neg.head(r, local == 0, &ws);
                r.local = local;
                r.pmax = pmax;
                k.best(&r);
                EXPECT_TRUE(same_bits(r.best, T(0))) << k.name;
                EXPECT_EQ(r.best_i, 0) << k.name;
                EXPECT_EQ(r.best_j, 0) << k.name;
                for (int shape : {0, 1}) {
                    Block<T> empty({0, 1}, {2, 3}, p, 0, shape == 0 ? 0 : 2, 0, shape == 0 ? 2 : 0);
                    DpWorkspace<T> untouched;
                    empty.head(r, false, &untouched);
                    r.local = local;
                    r.pmax = pmax;
                    r.best = T(3);
                    r.best_i = r.best_j = 4;
                    k.best(&r);
                    EXPECT_TRUE(same_bits(r.best, T(0)) && r.best_i == 0 && r.best_j == 0) << k.name;
                    EXPECT_EQ(untouched.hb_rows.size(), 0u) << k.name;
                    EXPECT_EQ(untouched.hb_kernel_scratch[0].size(), 0u) << k.name;
                }
            }
        Block<T> flat({0}, {1, 2, 3}, p, 0, 0, 0, 3);
        DpWorkspace<T> untouched;
        std::vector<T> out(12);
        HirschbergHalfArgs<T> h;
        flat.head(h, false, &untouched);
        h.row_vm = out.data();
        h.row_vx = out.data() + 4;
        h.row_vy = out.data() + 8;
        k.half_pmax(&h);
        EXPECT_TRUE(rows_equal(out, flat.twin_half(true, false, false, 0), k.name + " zero rows"));
        EXPECT_EQ(untouched.hb_rows.size(), 0u) << k.name;
        EXPECT_EQ(untouched.hb_ramp.size(), 0u) << k.name;
    }
}

TEST(HirschbergKernels, EmptyBlocksAndNoPositiveCell) {
    empty_results<double>();
    empty_results<float>();
}

// Column numbers are integers in every precision: a float row of 2^24 + 3
// columns (an odd count that float cannot hold) whose best cell is its last
// column reports that column, at every lane count.
template <class V>
void wide_row_column(std::vector<float>& row, std::int32_t n) {
    const std::int64_t S = one_lane::StripedGeometry<V>(n).S;
    row.assign(static_cast<std::size_t>(S) * V::kLanes, -std::numeric_limits<float>::infinity());
    row[static_cast<std::size_t>(one_lane::StripedGeometry<V>(n).segment_offset(n))] = 2.0f;
    row[static_cast<std::size_t>(one_lane::StripedGeometry<V>(n).segment_offset(n - 1))] = 1.0f;
    one_lane::StripedLocalEnd<float> end;
    one_lane::striped_local_row_end<V>(row.data(), row.data(), row.data(), n, S, 1, end);
    EXPECT_EQ(end.j, n) << V::kLanes << " lanes";
    EXPECT_EQ(end.best, 2.0f);
}

TEST(HirschbergKernels, SinglePrecisionColumnsAboveTwoToThe24AreExact) {
    const std::int32_t n = (1 << 24) + 3;
    ASSERT_NE(static_cast<std::int32_t>(static_cast<float>(n)), n);
    std::vector<float> row;
    wide_row_column<one_lane::VecScalar<float>>(row, n);
#if defined(__SSE2__)
    wide_row_column<one_lane::VecSse2<float>>(row, n);
#endif
}

// Inputs with NaN and infinities (and a gap cost of 1e39, infinite in float)
// promise no particular result, but every kernel stays inside its buffers,
// reports cells inside its block, and the leaf walk never leaves its block.
TEST(HirschbergKernels, NonFiniteInputsStayInBounds) {
    std::mt19937 rng(23);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<HbKernels<float>> sets = hb_kernels<float>();
    for (int round = 0; round < 7; ++round) {
        AlignParams p = random_params(dna(), Kind::Dyadic, rng);
        if (round < 4) {
            p.matrix[round % 16] = round % 2 ? nan : inf;
            p.matrix[(round * 5 + 3) % 16] = -inf;
        }
        if (round == 4) p.gap_extend_a = 1e39;
        if (round == 5) p.gap_open_b = 1e39;
        if (round == 6) p.gap_extend_b = 1e39;
        const int rows = 13, cols = 41;
        Block<float> blk(random_codes(rows, 4, rng), random_codes(cols, 4, rng), p, 0, rows, 0, cols);
        for (const auto& k : sets) {
            DpWorkspace<float> ws;
            std::vector<float> out(3 * (cols + 1));
            for (int in_gap : {0, 1})
                for (int rev : {0, 1}) {
                    HirschbergHalfArgs<float> h;
                    blk.head(h, rev != 0, &ws);
                    h.start_in_gap = in_gap;
                    h.row_vm = out.data();
                    h.row_vx = out.data() + cols + 1;
                    h.row_vy = out.data() + 2 * (cols + 1);
                    k.half(&h);
                    k.half_pmax(&h);
                    HirschbergLeafArgs<float> l;
                    blk.head(l, false, &ws);
                    l.start_in_gap = in_gap;
                    k.leaf(&l);
                    for (int local : {0, 1})
                        for (int pmax : {0, 1}) {
                            BestCellArgs<float> b;
                            blk.head(b, rev != 0, &ws);
                            b.local = local;
                            b.pmax = pmax;
                            k.best(&b);
                            EXPECT_TRUE(b.best_i >= 0 && b.best_i <= rows && b.best_j >= 0 && b.best_j <= cols)
                                << k.name;
                        }
                }
        }
        // The walk over the kernel planes stays inside the block.
        for (int level : runnable_isa_levels())
            for (bool in_gap : {false, true}) {
                FullDp<float, GapModel::Affine, AlignMode::Global> s;
                s.traceback_auto = 0;
                s.isa_level = level;
                s.set_problem(blk.a.data(), blk.a.size(), blk.b.data(), blk.b.size(), &blk.params, 0);
                DpWorkspace<float> ws;
                s.hirschberg_leaf_(ws, 0, rows, 0, cols, in_gap, !in_gap);
                int down = 0, right = 0;
                for (std::uint8_t op : s.path) {
                    ASSERT_LE(op, 2);
                    down += op != PathOp::GapInA;
                    right += op != PathOp::GapInB;
                }
                EXPECT_EQ(down, rows) << round;
                EXPECT_EQ(right, cols) << round;
            }
    }
}

// Workspace buffers only grow: a smaller block after a larger one gives the
// results a fresh workspace gives.
TEST(HirschbergKernels, SmallerBlockReusesTheWorkspace) {
    std::mt19937 rng(19);
    const AlignParams p = random_params(protein(), Kind::Real, rng);
    Block<float> big(random_codes(40, 20, rng), random_codes(90, 20, rng), p, 0, 40, 0, 90);
    Block<float> small(random_codes(9, 20, rng), random_codes(11, 20, rng), p, 0, 9, 0, 11);
    for (const auto& k : hb_kernels<float>()) {
        DpWorkspace<float> shared, fresh;
        std::vector<float> o1(3 * 91), o2(3 * 12), o3(3 * 12);
        HirschbergHalfArgs<float> h;
        big.head(h, true, &shared);
        h.row_vm = o1.data(), h.row_vx = o1.data() + 91, h.row_vy = o1.data() + 182;
        k.half_pmax(&h);
        HirschbergLeafArgs<float> l;
        big.head(l, false, &shared);
        k.leaf(&l);
        const std::size_t rows_size = shared.hb_rows.size();
        for (auto* ws : {&shared, &fresh}) {
            small.head(h, true, ws);
            std::vector<float>& o = ws == &shared ? o2 : o3;
            h.row_vm = o.data(), h.row_vx = o.data() + 12, h.row_vy = o.data() + 24;
            k.half_pmax(&h);
        }
        EXPECT_EQ(shared.hb_rows.size(), rows_size);
        EXPECT_TRUE(rows_equal(o2, o3, k.name));
        HirschbergLeafArgs<float> ls, lf;
        small.head(ls, false, &shared);
        small.head(lf, false, &fresh);
        k.leaf(&ls);
        k.leaf(&lf);
        for (int st = 0; st < 3; ++st)
            for (int i = 0; i <= 9; ++i)
                for (int j = 0; j <= 11; ++j) {
                    const std::size_t b = striped_byte(st, i, j, 9, lf.seg_len, lf.lanes);
                    ASSERT_EQ(shared.hb_leaf_ptr[b], fresh.hb_leaf_ptr[b]) << k.name << " (" << i << ", " << j << ")";
                }
    }
}

// The whole route: small random pairs pushed deep into the recursion by
// cutoffs of 1 to 3 (shapes far from square, so that splits land inside
// vertical gaps and blocks start and end in one), both carries, global and
// local. Every level gives the scalar code's score, path and hard gradient,
// with dyadic and real-valued parameters alike.
template <class T, AlignMode M>
void route(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> len(0, 14);
    for (int round = 0; round < 120; ++round) {
        const Kind kind = round % 3 == 2 ? Kind::Real : Kind::Dyadic;
        AlignParams p = random_params(dna(), kind, rng);
        if (round % 4 == 1) p.gap_open_b = 0.0;  // crossings tie with two runs
        if (round % 4 == 3) {                     // long vertical runs pay
            p.gap_open_b = 3.0;
            p.gap_extend_b = 0.125;
        }
        int m = len(rng), n = len(rng);
        if (round % 3 == 0) {  // tall blocks: long vertical gaps, split inside them
            m = 16 + 2 * m;
            n = 2 + n / 2;
        }
        const std::vector<std::uint8_t> a = random_codes(m, 4, rng), b = random_codes(n, 4, rng);
        for (std::int32_t tb : {Traceback::Hirschberg, Traceback::HirschbergPmax})
            for (int cutoff : {1, 2, 3}) {
                const std::string what = std::string(kind_name(kind)) + " m " + std::to_string(m) + " n " +
                                         std::to_string(n) + " tb " + std::to_string(tb) + " cutoff " +
                                         std::to_string(cutoff);
                std::vector<std::uint8_t> scalar_path;
                double scalar_score = 0.0;
                std::vector<double> scalar_grad;
                std::vector<int> levels = runnable_isa_levels();
                levels.insert(levels.begin(), IsaLevel::ScalarFallback);
                for (int level : levels) {
                    FullDp<T, GapModel::Affine, M> s;
                    s.isa_level = level;
                    s.traceback = tb;
                    s.traceback_auto = 0;
                    s.hb_cutoff = cutoff;
                    s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
                    DpWorkspace<T> ws;
                    s.compute_viterbi(ws);
                    AlignParams grad(dna());
                    s.add_hard_grad(ws, grad);
                    std::vector<double> g = grad.matrix;
                    g.insert(g.end(), {grad.gap_open_a, grad.gap_extend_a, grad.gap_open_b, grad.gap_extend_b});
                    if (level == IsaLevel::ScalarFallback) {
                        scalar_path = s.path;
                        scalar_score = s.viterbi_score;
                        scalar_grad = g;
                        continue;
                    }
                    const std::string at = what + " " + isa_level_name(level);
                    EXPECT_EQ(s.path, scalar_path) << at;
                    EXPECT_TRUE(same_bits(s.viterbi_score, scalar_score)) << at;
                    EXPECT_EQ(g, scalar_grad) << at;
                    if (::testing::Test::HasFailure()) return;
                }
            }
    }
}

TEST(HirschbergRoute, EveryLevelGivesTheScalarPathsAtSmallCutoffs) {
    route<float, AlignMode::Global>(51);
    route<float, AlignMode::Local>(52);
    route<double, AlignMode::Global>(53);
    route<double, AlignMode::Local>(54);
}

// Local pairs whose best alignment runs over a shared stretch of 0 to 300
// letters, so that the anchored pass back from the end needs from one to all
// of its row bands: at every level and with both carries, the route's end and
// start are those of the two best-cell passes over the whole blocks (with
// exact values the anchored pass may stop at the first band that reaches the
// local score, which must not move the start), whatever the parameters.
template <class T>
void local_start(std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (int round = 0; round < 16; ++round) {
        const Kind kind = round % 4 == 3 ? Kind::Real : (round % 4 == 2 ? Kind::ZeroGaps : Kind::Dyadic);
        const AlignParams p = random_params(protein(), kind, rng);
        const int shared = std::vector<int>{0, 40, 63, 64, 65, 130, 300, 90}[round % 8];
        std::vector<std::uint8_t> a = random_codes(60 + shared + 50, 20, rng), b = random_codes(45 + shared + 70, 20, rng);
        std::copy(a.begin() + 60, a.begin() + 60 + shared, b.begin() + 45);
        for (std::int32_t tb : {Traceback::Hirschberg, Traceback::HirschbergPmax})
            for (int level : [] {
                     std::vector<int> v = runnable_isa_levels();
                     v.insert(v.begin(), IsaLevel::ScalarFallback);
                     return v;
                 }()) {
                const std::string what = std::string(kind_name(kind)) + " shared " + std::to_string(shared) +
                                         " tb " + std::to_string(tb) + " " + isa_level_name(level);
                FullDp<T, GapModel::Affine, AlignMode::Local> s;
                s.isa_level = level;
                s.traceback = tb;
                s.traceback_auto = 0;
                s.hb_cutoff = 8;
                s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
                DpWorkspace<T> ws;
                s.compute_viterbi(ws);
                T best = T(0), back = T(0);
                int bi = 0, bj = 0, si = 0, sj = 0;
                s.best_cell_pass_(ws, true, false, 0, s.rows, 0, s.cols, &best, &bi, &bj);
                ASSERT_GT(best, T(0)) << what;
                s.best_cell_pass_(ws, false, true, 0, bi, 0, bj, &back, &si, &sj);
                EXPECT_EQ(s.end_i, bi) << what;
                EXPECT_EQ(s.end_j, bj) << what;
                EXPECT_EQ(s.path_start_i, bi - si) << what;
                EXPECT_EQ(s.path_start_j, bj - sj) << what;
                if (kind == Kind::Dyadic) {
                    EXPECT_GE(si, shared / 2) << what;  // the bands reached
                }
            }
    }
}

TEST(HirschbergRoute, LocalStartIsTheWholeAnchoredPassAnswer) {
    local_start<float>(61);
    local_start<double>(62);
}

// ---------------------------------------------------------------------------
// Row-segment kernels

using RowFn = double (*)(double*, double*, double*, const double*, const double*, const double*, double, double,
                         double, double, const double*, std::int32_t, std::int32_t, std::int32_t);

struct RowKernels {
    std::string name;
    RowFn global, local;
    int chunk;
};

std::vector<RowKernels> row_kernels() {
    using One = one_lane::VecScalar<double>;
    std::vector<RowKernels> v{{"one-lane", &one_lane::rowwise_row<One, false>, &one_lane::rowwise_row<One, true>, 1}};
    for (int level : runnable_isa_levels()) {
        const KernelTable& t = kernel_tables[level];
        EXPECT_TRUE(t.rowwise_row_global && t.rowwise_row_local) << isa_level_name(level);
        v.push_back({isa_level_name(level), t.rowwise_row_global, t.rowwise_row_local, t.rowwise_chunk});
    }
    return v;
}

// Direct calls on random rows (ties, -inf, negative sums and gap costs of
// either sign) over ranges that leave 0 to 7 columns after the full vectors:
// every level and chunk (0 included, which must act as 1) gives the one-lane
// build's column-by-column values, writes nothing outside first..last, and
// returns the same row maximum (-inf from the global kernel, or for an
// empty range).
TEST(RowwiseKernels, EveryLevelAndChunkGivesTheColumnByColumnRow) {
    std::mt19937 rng(41);
    const std::vector<RowKernels> sets = row_kernels();
    const double ninf = -std::numeric_limits<double>::infinity();
    std::uniform_int_distribution<int> q(-6, 6);
    auto value = [&]() { const int v = q(rng); return v == -6 ? ninf : v / 2.0; };
    for (int round = 0; round < 400; ++round) {
        const int n = 1 + round % 70;
        std::uniform_int_distribution<int> pick(1, n);
        int first = pick(rng), last = pick(rng);
        if (round % 9 == 0) last = first - 1;
        if (first > last + 1) std::swap(first, last);
        const double oa = q(rng) / 4.0, ea = q(rng) / 8.0, ob = q(rng) / 4.0, eb = q(rng) / 8.0;
        std::vector<double> prev(3 * (n + 1)), prof(n + 1), seed(3 * (n + 1));
        for (auto& v : prev) v = value();
        for (auto& v : prof) v = q(rng) / 2.0;
        for (auto& v : seed) v = std::numeric_limits<double>::quiet_NaN();
        for (int s = 0; s < 3; ++s) seed[s * (n + 1) + first - 1] = value();
        for (bool local : {false, true}) {
            std::vector<double> want = seed;
            double* w = want.data();
            const double want_max = (local ? sets[0].local : sets[0].global)(
                w, w + n + 1, w + 2 * (n + 1), prev.data(), prev.data() + n + 1, prev.data() + 2 * (n + 1), oa, ea,
                ob, eb, prof.data(), first, last, 1);
            if (!local || last < first) {
                EXPECT_EQ(want_max, ninf);
            }
            for (const RowKernels& k : sets)
                for (int chunk : {0, 1, 3, k.chunk, 1000}) {
                    std::vector<double> got = seed;
                    double* g = got.data();
                    const double got_max = (local ? k.local : k.global)(
                        g, g + n + 1, g + 2 * (n + 1), prev.data(), prev.data() + n + 1, prev.data() + 2 * (n + 1),
                        oa, ea, ob, eb, prof.data(), first, last, chunk);
                    const std::string at = k.name + " chunk " + std::to_string(chunk) + " n " + std::to_string(n) +
                                           " " + std::to_string(first) + ".." + std::to_string(last);
                    EXPECT_TRUE(same_bits(got_max, want_max)) << at << ": " << got_max << " vs " << want_max;
                    for (std::size_t c = 0; c < got.size(); ++c)
                        if (!same_bits(got[c], want[c])) {
                            ADD_FAILURE() << at << " element " << c << ": " << got[c] << " vs " << want[c];
                            return;
                        }
                }
        }
    }
}

// The full and guide-banded row-wise fills through every level's kernels
// give the scalar fills' tables, score, end cell and state.
template <AlignMode M>
void rowwise_fills(std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (Kind kind : kKinds)
        for (int n : {0, 1, 7, 16, 33, 70}) {
            const int m = static_cast<int>(rng() % 30);
            const AlignParams p = random_params(dna(), kind, rng);
            const std::vector<std::uint8_t> a = random_codes(m, 4, rng), b = random_codes(n, 4, rng);
            const std::string what = std::string(kind_name(kind)) + " m " + std::to_string(m) + " n " +
                                     std::to_string(n);
            DpWorkspace<double> tws;
            FullDp<double, GapModel::Affine, M> twin;
            twin.isa_level = IsaLevel::ScalarFallback;
            twin.traceback = Traceback::Scores;
            twin.traceback_auto = 0;
            twin.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
            twin.compute_viterbi(tws);
            const std::size_t cells = (static_cast<std::size_t>(m) + 1) * (n + 1);
            for (int level : runnable_isa_levels()) {
                const std::string at = what + " " + isa_level_name(level);
                DpWorkspace<double> ws;
                FullDp<double, GapModel::Affine, M> s;
                s.isa_level = level;
                s.rowwise = 1;
                s.traceback = Traceback::Scores;
                s.traceback_auto = 0;
                s.set_problem(a.data(), a.size(), b.data(), b.size(), &p, 0);
                s.compute_viterbi(ws);
                EXPECT_EQ(s.striped, 0) << at;
                EXPECT_TRUE(same_bits(s.viterbi_score, twin.viterbi_score)) << at;
                EXPECT_EQ(s.end_i, twin.end_i) << at;
                EXPECT_EQ(s.end_j, twin.end_j) << at;
                EXPECT_EQ(s.end_state, twin.end_state) << at;
                for (std::size_t c = 0; c < cells; ++c)
                    if (!same_bits(ws.vm[c], tws.vm[c]) || !same_bits(ws.vx[c], tws.vx[c]) ||
                        !same_bits(ws.vy[c], tws.vy[c])) {
                        ADD_FAILURE() << at << " full cell " << c;
                        return;
                    }
                for (int band : {1, 3}) {
                    DpWorkspace<double> wk, wt;
                    BandedDp<double, GapModel::Affine, M> bk, bt;
                    bk.isa_level = level;
                    bt.isa_level = IsaLevel::ScalarFallback;
                    bk.set_problem(a.data(), a.size(), b.data(), b.size(), &p, band, {});
                    bt.set_problem(a.data(), a.size(), b.data(), b.size(), &p, band, {});
                    bk.compute_viterbi(wk);
                    bt.compute_viterbi(wt);
                    EXPECT_TRUE(same_bits(bk.viterbi_score, bt.viterbi_score)) << at << " band " << band;
                    EXPECT_EQ(bk.end_i, bt.end_i) << at;
                    EXPECT_EQ(bk.end_j, bt.end_j) << at;
                    EXPECT_EQ(bk.end_state, bt.end_state) << at;
                    for (int i = 0; i <= m; ++i) {
                        std::int32_t lo = 0, hi = -1;
                        bk.row_span(i, lo, hi);
                        for (int j = lo; j <= hi; ++j) {
                            const auto cell = [&](const BandedDp<double, GapModel::Affine, M>& s,
                                                  const HugeVector<double>& t) {
                                return s.score_cell(t.data(), i, j);
                            };
                            if (!same_bits(cell(bk, wk.vm), cell(bt, wt.vm)) ||
                                !same_bits(cell(bk, wk.vx), cell(bt, wt.vx)) ||
                                !same_bits(cell(bk, wk.vy), cell(bt, wt.vy))) {
                                ADD_FAILURE() << at << " band " << band << " cell (" << i << ", " << j << ")";
                                return;
                            }
                        }
                    }
                }
            }
        }
}

TEST(RowwiseKernels, FullAndBandedFillsMatchTheScalarFills) {
    rowwise_fills<AlignMode::Global>(43);
    rowwise_fills<AlignMode::Local>(44);
}

}  // namespace
}  // namespace ulmora
