// Viterbi alignment of one pair: every route (score tables, pointer planes,
// Hirschberg with either carry, local best-cell passes, banded, row-wise,
// score-only) against a plain full-table DP written here, in both precisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/path.h"
#include "dp/score_only.h"
#include "module/options.h"
#include "module/value_types.h"
#include "test_support.h"

namespace ulmora {
namespace {

// ---------------------------------------------------------------------------
// The reference: one plain row-major fill with the recurrences, borders, tie
// order and end rules of the system, plus the pointer bytes they imply.

template <class T>
struct Ref {
    // Row-major tables of (m + 1) * (n + 1) cells, borders included. An affine fill uses vm, vx
    // and vy and leaves h empty; a linear fill uses only h, so check the gap model before
    // indexing.
    std::vector<T> vm, vx, vy, h;
    // Each byte names the state or move a cell came from: 0 diagonal or M, 1 up or X, 2 left or Y,
    // 3 no predecessor. A linear fill writes only pm.
    std::vector<std::uint8_t> pm, px, py;
    T score = T(0);
    // End cell and end state (0 M, 1 X, 2 Y). A local fill that finds no positive cell leaves all
    // three at 0, which stands for the empty alignment.
    int ei = 0, ej = 0, es = 0;
};

// Score of a cell that cannot be reached. Subtracting a finite gap cost leaves it at minus
// infinity, so such a cell loses to any finite candidate without a separate reachability flag.
template <class T>
T ninf() {
    return -std::numeric_limits<T>::infinity();
}

// The strict comparisons keep the earlier argument on a tie. That matters even for equal values,
// because tables are compared by their bits: mx3(0.0, -0.0, -0.0) returns the positive zero of m.
template <class T>
T mx3(T m, T x, T y) {
    T t = m;
    if (x > t) t = x;
    if (y > t) t = y;
    return t;
}

// Names the state whose value mx3 returns, with the same preference M, then X, then Y. For example
// st3(1, 1, 1) is 0 and st3(0, 2, 2) is 1. The two functions must keep the same tie order, or
// pointers would disagree with scores.
template <class T>
std::uint8_t st3(T m, T x, T y) {
    if (m >= x && m >= y) return 0;
    if (x >= y) return 1;
    return 2;
}

// Which cells a banded fill computes; null means every cell.
struct BandMask {
    // Index 0 is unused, so row i reads lo[i] and hi[i] directly. A row with lo above hi computes
    // nothing and keeps its cells at minus infinity.
    std::vector<int> lo, hi;  // per row 1..m
    int row0_hi = 0;          // global row-0 border up to this column
    int col0_rows = 0;        // global column-0 border on rows 1..col0_rows
};

// Fills row by row, so the upper, left and diagonal neighbours of a cell are final before it is
// computed. Cells outside the band keep their initial minus infinity and therefore cannot feed a
// finite score into the band. The gap model picks one table or three; the mode changes the
// borders, the clamp at zero and where the score is read.
template <class T, GapModel G, AlignMode M>
Ref<T> reference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                 const AlignParams& p, const BandMask* band = nullptr) {
    constexpr bool local = M == AlignMode::Local;
    const int m = static_cast<int>(a.size());
    const int n = static_cast<int>(b.size());
    const int K = p.alphabet->size();
    const std::size_t st = static_cast<std::size_t>(n) + 1;
    const std::size_t cells = (static_cast<std::size_t>(m) + 1) * st;
    // Costs are converted to T before any arithmetic, so the reference rounds in the precision
    // under test. The a costs are charged for moves along a row (j grows), the b costs for moves
    // down a column (i grows).
    const T oa = static_cast<T>(p.gap_open_a), ea = static_cast<T>(p.gap_extend_a);
    const T ob = static_cast<T>(p.gap_open_b), eb = static_cast<T>(p.gap_extend_b);
    // Rows and columns count from 1 because row 0 and column 0 are borders, hence the - 1 on both
    // sequence indices. The matrix is indexed with the code from a as its row.
    auto S = [&](int i, int j) { return static_cast<T>(p.matrix[a[i - 1] * K + b[j - 1]]); };
    auto at = [&](int i, int j) { return static_cast<std::size_t>(i) * st + j; };
    Ref<T> r;
    T best = T(0);
    const int row0_hi = band ? band->row0_hi : n;
    const int col0_rows = band ? band->col0_rows : m;
    if constexpr (G == GapModel::Linear) {
        r.h.assign(cells, ninf<T>());
        // The value 3 survives only where no later step writes: the origin, the local borders and
        // the cells outside a band.
        r.pm.assign(cells, 3);
        for (int j = 0; j <= n; ++j) {
            if (local) r.h[at(0, j)] = 0;
            else if (j == 0) r.h[0] = 0;
            else if (j <= row0_hi) r.h[at(0, j)] = -(static_cast<T>(j) * ea);
            // Global border pointers lead back to the origin and are set over the whole border,
            // even past the columns where a band leaves the score at minus infinity.
            if (!local && j > 0) r.pm[at(0, j)] = 2;
        }
        for (int i = 1; i <= m; ++i) {
            if (local) r.h[at(i, 0)] = 0;
            else if (i <= col0_rows) r.h[at(i, 0)] = -(static_cast<T>(i) * eb);
            if (!local) r.pm[at(i, 0)] = 1;
        }
        for (int i = 1; i <= m; ++i) {
            const int lo = band ? band->lo[i] : 1, hi = band ? band->hi[i] : n;
            for (int j = lo; j <= hi; ++j) {
                // The linear recurrence charges only the extend costs; the open costs in the
                // parameters have no effect here.
                const T d = r.h[at(i - 1, j - 1)] + S(i, j);
                const T u = r.h[at(i - 1, j)] - eb;
                const T l = r.h[at(i, j - 1)] - ea;
                // The diagonal is the starting candidate and the others must be strictly better,
                // so ties resolve to diagonal, then up, then left. With d = u = l = 1 the pointer
                // stays 0.
                T v = d;
                std::uint8_t op = 0;
                if (u > v) { v = u; op = 1; }
                if (l > v) { v = l; op = 2; }
                if (local) {
                    // The clamp and the pointer use different tests. A negative value becomes 0,
                    // while the pointer turns to 3 for any value not above zero, so a cell that
                    // reaches exactly 0 through the diagonal also ends a traceback.
                    if (v < 0) v = 0;
                    if (v <= 0) op = 3;
                    // Strictly greater keeps the first best cell in row-major order. Since best
                    // starts at 0, a table without a positive cell leaves the end at (0, 0).
                    if (v > best) { best = v; r.ei = i; r.ej = j; }
                }
                r.h[at(i, j)] = v;
                r.pm[at(i, j)] = op;
            }
        }
        if (local) r.score = best;
        else { r.score = r.h[at(m, n)]; r.ei = m; r.ej = n; }
    } else {
        r.vm.assign(cells, ninf<T>());
        r.vx.assign(cells, ninf<T>());
        r.vy.assign(cells, ninf<T>());
        r.pm.assign(cells, 3);
        r.px.assign(cells, 0);
        r.py.assign(cells, 0);
        // On the global top border only VY is finite past the origin, because a leading run of
        // columns is one gap. With open 3 and extend 1, column 3 holds -(3 * 1 + 3) = -6. The
        // product is formed first and the open added after; another order could round differently.
        for (int j = 0; j <= n; ++j) {
            if (local) r.vm[at(0, j)] = 0;
            else if (j == 0) r.vm[0] = 0;
            else if (j <= row0_hi) r.vy[at(0, j)] = -(static_cast<T>(j) * ea + oa);
            // The first border step opens its gap from M at the origin, so its pointer is 0; later
            // steps extend the run and point to state 2. The px bytes of column 0 follow the same
            // pattern with state 1.
            r.py[at(0, j)] = j <= 1 ? 0 : 2;
        }
        for (int i = 1; i <= m; ++i) {
            if (local) r.vm[at(i, 0)] = 0;
            else if (i <= col0_rows) r.vx[at(i, 0)] = -(static_cast<T>(i) * eb + ob);
            r.px[at(i, 0)] = i == 1 ? 0 : 1;
        }
        for (int i = 1; i <= m; ++i) {
            const int lo = band ? band->lo[i] : 1, hi = band ? band->hi[i] : n;
            for (int j = lo; j <= hi; ++j) {
                const std::size_t d = at(i - 1, j - 1), u = at(i - 1, j), l = at(i, j - 1), c = at(i, j);
                // The substitution score is the same for all three predecessors, so the maximum is
                // taken before adding it, and st3 can pick the pointer from the unadjusted values.
                T vm = mx3(r.vm[d], r.vx[d], r.vy[d]) + S(i, j);
                std::uint8_t bm = st3(r.vm[d], r.vx[d], r.vy[d]);
                if (local) {
                    if (vm < 0) vm = 0;
                    if (vm <= 0) bm = 3;
                }
                // The open and the extend are subtracted one after the other, not as a sum, since
                // (v - ob) - eb and v - (ob + eb) may round differently in T. A gap may also
                // follow directly on a gap in the other sequence, paying a new open.
                const T xm = (r.vm[u] - ob) - eb, xx = r.vx[u] - eb, xy = (r.vy[u] - ob) - eb;
                const T ym = (r.vm[l] - oa) - ea, yx = (r.vx[l] - oa) - ea, yy = r.vy[l] - ea;
                r.vm[c] = vm;
                r.vx[c] = mx3(xm, xx, xy);
                r.vy[c] = mx3(ym, yx, yy);
                r.pm[c] = bm;
                r.px[c] = st3(xm, xx, xy);
                r.py[c] = st3(ym, yx, yy);
                if (local) {
                    const T v = mx3(r.vm[c], r.vx[c], r.vy[c]);
                    // The best over all three states is taken cell by cell in row-major order, and
                    // the end state is recorded only when the best improves, so cell, state and
                    // score belong together.
                    if (v > best) {
                        best = v;
                        r.ei = i;
                        r.ej = j;
                        r.es = st3(r.vm[c], r.vx[c], r.vy[c]);
                    }
                }
            }
        }
        if (local) {
            r.score = best;
        } else {
            // A global alignment ends in the corner in whichever state scores highest, with ties
            // going to M, then X. The score is read from that state's table.
            const std::size_t c = at(m, n);
            r.ei = m;
            r.ej = n;
            r.es = st3(r.vm[c], r.vx[c], r.vy[c]);
            r.score = r.es == 0 ? r.vm[c] : (r.es == 1 ? r.vx[c] : r.vy[c]);
        }
    }
    return r;
}

// Best global score over every alignment of two tiny sequences, in double.
template <GapModel G>
double enumerate_best(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                      const AlignParams& p, std::size_t i, std::size_t j, int prev) {
    // Both sequences are used up, so nothing more can be charged. The recursion visits every
    // alignment, which limits it to sequences of a few letters.
    if (i == a.size() && j == b.size()) return 0.0;
    const int K = p.alphabet->size();
    double best = -std::numeric_limits<double>::infinity();
    // A step that repeats the previous gap operation pays only the extend; a first step, or a
    // switch from the other gap, pays open plus extend. With open 3 and extend 1, a run of two
    // costs 4 + 1 = 5. Linear problems pay the extend alone.
    auto gap = [&](int op, double o, double e) {
        return G == GapModel::Affine ? (prev == op ? -e : -(o + e)) : -e;
    };
    if (i < a.size() && j < b.size())
        best = std::max(best, p.matrix[a[i] * K + b[j]] + enumerate_best<G>(a, b, p, i + 1, j + 1, 0));
    if (i < a.size())
        best = std::max(best, gap(1, p.gap_open_b, p.gap_extend_b) + enumerate_best<G>(a, b, p, i + 1, j, 1));
    if (j < b.size())
        best = std::max(best, gap(2, p.gap_open_a, p.gap_extend_a) + enumerate_best<G>(a, b, p, i, j + 1, 2));
    return best;
}

// ---------------------------------------------------------------------------
// Cases

const Alphabet* dna() { return Alphabet::get("ACGT"); }

// Builds the matrix and gap costs of one numbered case. The numbers carry meaning elsewhere:
// exact_kind, admissible_kind and the literal lists in the tests refer to them, so a new kind
// needs its place in each.
AlignParams make_params(int kind) {
    AlignParams p(dna());
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double v = 0;
            switch (kind) {
                case 0: v = i == j ? 2.0 : -1.0 - ((i + j) % 2); break;          // integers
                // Mismatches are -1 or -2 by the parity of i + j: the pair (0, 1) gives -2 and (0,
                // 2) gives -1.
                case 1: v = i == j ? 1.1 + 0.3 * i : -0.7 + 0.05 * (i * 4 + j); break;  // fractions
                // This matrix is not symmetric: (0, 1) gives -0.65 and (1, 0) gives -0.5, so
                // swapping the sequences changes the score.
                case 2: v = i == j ? 1.0 : -0.5; break;                           // negative gaps
                case 3: v = 1.0; break;                                           // all ties
                default: v = -1.0 - i; break;                                     // all negative
            }
            p.matrix[i * 4 + j] = v;
        }
    // Kinds 0 to 2 charge different costs for the two sequences, which makes an exchange of the a
    // and b costs visible in the tables.
    switch (kind) {
        case 0: p.gap_open_a = 3; p.gap_extend_a = 1; p.gap_open_b = 2; p.gap_extend_b = 1; break;
        case 1: p.gap_open_a = 1.3; p.gap_extend_a = 0.45; p.gap_open_b = 0.9; p.gap_extend_b = 0.35; break;
        case 2: p.gap_open_a = -0.5; p.gap_extend_a = 0.25; p.gap_open_b = 1.0; p.gap_extend_b = -0.125; break;
        case 3: p.gap_open_a = 0; p.gap_extend_a = 0; p.gap_open_b = 0; p.gap_extend_b = 0; break;
        default: p.gap_open_a = 1; p.gap_extend_a = 1; p.gap_open_b = 1; p.gap_extend_b = 1; break;
    }
    return p;
}
// Must match the number of kinds make_params tells apart; a kind beyond its cases falls into the
// default branch and repeats kind 4.
constexpr int kParamKinds = 5;
// Kinds whose scores and costs are all small integers. Their sums are exact in float as well as
// double, so routes that add in different orders still agree exactly.
bool exact_kind(int kind) { return kind == 0 || kind == 3 || kind == 4; }
// Kind 2 has negative gap costs, which an explicit Hirschberg request refuses when a is longer
// than the cutoff.
bool admissible_kind(int kind) { return kind != 2; }

// The state wraps modulo 2^32 and two of its high bits choose the letter, so a seed gives the same
// string on each run and platform. Seed 1 steps to 1015568748, whose top byte is 60; 60 & 3 is 0,
// so the string starts with A.
std::string random_dna(std::uint32_t seed, int len) {
    std::string s;
    for (int k = 0; k < len; ++k) {
        seed = seed * 1664525u + 1013904223u;
        s.push_back("ACGT"[(seed >> 24) & 3]);
    }
    return s;
}

struct PairCase {
    std::string a, b;
};

// Covers empty sequences on either side, single letters, repeats that create many ties, and random
// pairs with lengths from 7 to 21, so that rows end both on and off whole vector widths.
std::vector<PairCase> pair_cases() {
    return {{"", ""},         {"", "ACG"},          {"ACGT", ""},        {"A", "A"},
            {"A", "C"},       {"ACGT", "ACGT"},     {"AAAA", "AA"},      {"AA", "AAAA"},
            {"GATTACA", "GCATGCA"},                 {random_dna(1, 9), random_dna(2, 13)},
            {random_dna(3, 13), random_dna(4, 7)},  {random_dna(5, 16), random_dna(6, 16)},
            {random_dna(7, 20), random_dna(8, 11)}, {random_dna(9, 11), random_dna(10, 21)}};
}

template <class C>
class ViterbiRoutes : public ::testing::Test {};
TYPED_TEST_SUITE(ViterbiRoutes, AllCombos);

// Comparing bytes separates 0.0 from -0.0, which operator== would not. Two NaNs count as equal
// whatever their payload.
template <class T>
void expect_same_bits(T x, T y, const std::string& what) {
    if (std::isnan(x) && std::isnan(y)) return;
    EXPECT_EQ(std::memcmp(&x, &y, sizeof(T)), 0) << what << ": " << x << " vs " << y;
}

// For tables known to be row-major. The caller must supply at least want.size() elements in got;
// reporting stops after three mismatches so that one wrong row does not flood the log.
template <class T>
void expect_table(const T* got, const std::vector<T>& want, const std::string& what) {
    int bad = 0;
    for (std::size_t k = 0; k < want.size() && bad < 3; ++k) {
        if (std::memcmp(&got[k], &want[k], sizeof(T)) != 0) {
            ADD_FAILURE() << what << " cell " << k << ": " << got[k] << " vs " << want[k];
            ++bad;
        }
    }
}

// A table the solver wrote (striped or row-major, as its layout members say)
// against a row-major reference, cell by cell and bit for bit.
template <class Solver, class E>
void expect_cells(const Solver& s, const E* got, const std::vector<E>& want, const std::string& what) {
    int bad = 0;
    const std::size_t st = static_cast<std::size_t>(s.cols) + 1;
    for (int i = 0; i <= s.rows && bad < 3; ++i)
        for (int j = 0; j <= s.cols && bad < 3; ++j) {
            E g;
            // The element type selects the accessor: bytes are read as pointer planes, anything
            // else as scores. Both hide the solver's layout, so the comparison itself can use
            // plain (i, j).
            if constexpr (std::is_same_v<E, std::uint8_t>)
                g = s.pointer_cell(got, i, j);
            else
                g = s.score_cell(got, i, j);
            const E w = want[i * st + j];
            if (std::memcmp(&g, &w, sizeof(E)) != 0) {
                // The unary plus promotes a pointer byte to int; without it the stream would print
                // the byte as a character.
                ADD_FAILURE() << what << " cell (" << i << ", " << j << "): " << +g << " vs " << +w;
                ++bad;
            }
        }
}

// Every level a routine may dispatch to here: the scalar code, and each
// level this processor runs (its kernels where the slot is filled).
std::vector<std::int32_t> test_levels() {
    // The scalar level must stay first: the Hirschberg checks take the path from that iteration as
    // the one the other levels have to reproduce.
    std::vector<std::int32_t> levels{IsaLevel::ScalarFallback};
    for (int level : runnable_isa_levels()) levels.push_back(level);
    return levels;
}

// Sets every routing field before handing over the problem, so a test controls route, cutoff and
// level in one call. With automatic set, the traceback mode counts as the solver's own choice and
// not as an explicit request.
template <class C>
void load_full(FullDp<typename C::T, C::G, C::M>& s, const EncodedPair& e, const AlignParams& p,
               std::int32_t traceback, bool automatic, std::int32_t hb_cutoff = 512,
               std::int32_t level = IsaLevel::Auto) {
    s.traceback = traceback;
    s.traceback_auto = automatic ? 1 : 0;
    s.hb_cutoff = hb_cutoff;
    s.isa_level = level;
    s.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, 0);
}

// Step counts, and the score summed along the path in T by the solver's rule.
template <class C>
typename C::T checked_path_score(const FullDp<typename C::T, C::G, C::M>& s, const AlignParams& p,
                                 const std::string& what) {
    using T = typename C::T;
    const int K = p.alphabet->size();
    const T oa = static_cast<T>(p.gap_open_a), ea = static_cast<T>(p.gap_extend_a);
    const T ob = static_cast<T>(p.gap_open_b), eb = static_cast<T>(p.gap_extend_b);
    // The value -1 matches no operation, so a path that starts with a gap pays the open cost.
    int i = s.path_start_i, j = s.path_start_j, prev = -1;
    T sum = 0;
    for (std::uint8_t op : s.path) {
        if (op == PathOp::Diag) {
            ++i;
            ++j;
            sum += static_cast<T>(p.matrix[s.a[i - 1] * K + s.b[j - 1]]);
        } else if (op == PathOp::GapInB) {
            // Subtracts the open first and the extend second, as the fill does, so the sum can be
            // compared bit for bit. With open 2 and extend 1, a sum of 4 after a match becomes (4
            // - 2) - 1 = 1, and the next step of the same gap gives 0.
            sum = (C::G == GapModel::Affine && prev != 1 ? sum - ob : sum) - eb;
            ++i;
        } else {
            EXPECT_EQ(op, PathOp::GapInA) << what;
            sum = (C::G == GapModel::Affine && prev != 2 ? sum - oa : sum) - ea;
            ++j;
        }
        EXPECT_LE(i, s.rows) << what;
        EXPECT_LE(j, s.cols) << what;
        prev = op;
    }
    // The steps taken from the start cell must land exactly on the reported end cell, which ties
    // path, start and end together.
    EXPECT_EQ(i, s.end_i) << what;
    EXPECT_EQ(j, s.end_j) << what;
    return sum;
}

// Computes one reference per parameter kind and pair, then holds each route against it: score
// tables, pointer planes and score-only at every level, next a band wide enough to cover
// everything, and last Hirschberg with both carries. Each route gets its own solver and workspace,
// so nothing left by an earlier run can hide a missing write.
TYPED_TEST(ViterbiRoutes, EveryRouteMatchesTheReference) {
    using C = TypeParam;
    using T = typename C::T;
    constexpr bool affine = C::G == GapModel::Affine;
    constexpr bool local = C::M == AlignMode::Local;
    for (int kind = 0; kind < kParamKinds; ++kind) {
        const AlignParams p = make_params(kind);
        for (const PairCase& pc : pair_cases()) {
            const std::string what = "kind " + std::to_string(kind) + " '" + pc.a + "' '" + pc.b + "'";
            const EncodedPair e = encode_pair(pc.a, pc.b, p);
            const Ref<T> ref = reference<T, C::G, C::M>(e.a, e.b, p);
            const int m = static_cast<int>(e.a.size()), n = static_cast<int>(e.b.size());

            for (const std::int32_t level : test_levels()) {
                const std::string at = what + " level " + std::to_string(level);
                const bool simd = level != IsaLevel::ScalarFallback;
                // Score tables.
                {
                    DpWorkspace<T> ws;
                    FullDp<T, C::G, C::M> s;
                    load_full<C>(s, e, p, Traceback::Scores, false, 512, level);
                    s.compute_viterbi(ws);
                    expect_same_bits<T>(static_cast<T>(s.viterbi_score), ref.score, at + " scores");
                    EXPECT_EQ(s.has_pointers, 0);
                    EXPECT_EQ(s.has_path, 0);
                    if (local || affine) {
                        EXPECT_EQ(s.end_i, ref.ei) << at;
                        EXPECT_EQ(s.end_j, ref.ej) << at;
                    }
                    // Affine tables are expected in striped layout at every level but the scalar
                    // one, which is why the cells are read through expect_cells and not by flat
                    // index.
                    if constexpr (affine) {
                        EXPECT_EQ(s.end_state, ref.es) << at;
                        EXPECT_EQ(s.striped, simd ? 1 : 0) << at;
                        expect_cells(s, ws.vm.data(), ref.vm, at + " vm");
                        expect_cells(s, ws.vx.data(), ref.vx, at + " vx");
                        expect_cells(s, ws.vy.data(), ref.vy, at + " vy");
                    } else {
                        expect_cells(s, ws.h.data(), ref.h, at + " h");
                    }
                    EXPECT_EQ(s.score(), s.viterbi_score);
                }
                // Pointer planes (explicit, so linear problems skip the small-table rule).
                {
                    DpWorkspace<T> ws;
                    FullDp<T, C::G, C::M> s;
                    // The false argument marks the pointer mode as explicit; with true, a small
                    // linear table would keep scores and no pointer plane to compare.
                    load_full<C>(s, e, p, Traceback::Pointers, false, 512, level);
                    s.compute_viterbi(ws);
                    expect_same_bits<T>(static_cast<T>(s.viterbi_score), ref.score, at + " pointers");
                    EXPECT_EQ(s.has_pointers, 1);
                    EXPECT_EQ(s.end_i, ref.ei) << at;
                    EXPECT_EQ(s.end_j, ref.ej) << at;
                    if constexpr (affine) { EXPECT_EQ(s.end_state, ref.es) << at; }
                    expect_cells(s, ws.ptr_m.data(), ref.pm, at + " ptr_m");
                    if constexpr (affine) {
                        expect_cells(s, ws.ptr_x.data(), ref.px, at + " ptr_x");
                        expect_cells(s, ws.ptr_y.data(), ref.py, at + " ptr_y");
                    }
                }
                // Score only: the scalar rows, or the level's kernel.
                {
                    DpWorkspace<T> ws;
                    FullDp<T, C::G, C::M> s;
                    load_full<C>(s, e, p, Traceback::Scores, false, 512, level);
                    const T got = static_cast<T>(s.score_only(ws));
                    // The kernel's bodies may give a zero the other sign.
                    if (simd && got == T(0))
                        EXPECT_EQ(got, ref.score) << at << " score_only";
                    else
                        expect_same_bits<T>(got, ref.score, at + " score_only");
                    // The score-only call does not count as a finished Viterbi run, so the solver
                    // still reports none afterwards.
                    EXPECT_EQ(s.viterbi_done, 0);
                }
            }
            // Banded with band >= n is the full DP.
            {
                DpWorkspace<T> ws;
                BandedDp<T, C::G, C::M> s;
                s.traceback = Traceback::Pointers;
                s.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, n + 3, {});
                s.compute_viterbi(ws);
                expect_same_bits<T>(static_cast<T>(s.viterbi_score), ref.score, what + " banded");
                if (local || affine) {
                    EXPECT_EQ(s.end_i, ref.ei) << what;
                    EXPECT_EQ(s.end_j, ref.ej) << what;
                }
                if constexpr (affine) {
                    EXPECT_EQ(s.end_state, ref.es) << what;
                    expect_cells(s, ws.vm.data(), ref.vm, what + " banded vm");
                    expect_cells(s, ws.vx.data(), ref.vx, what + " banded vx");
                    expect_cells(s, ws.vy.data(), ref.vy, what + " banded vy");
                } else {
                    expect_cells(s, ws.h.data(), ref.h, what + " banded h");
                }
            }
            // Hirschberg with both carries, forced deep by small cutoffs.
            if (!admissible_kind(kind)) continue;
            // Small cutoffs make even short pairs split. GATTACA with 7 rows splits at each of the
            // three, while AAAA with 4 rows splits at 1 and 2 and takes the pointer route at 5.
            for (std::int32_t tb : {std::int32_t{Traceback::Hirschberg}, std::int32_t{Traceback::HirschbergPmax}}) {
                for (std::int32_t cutoff : {1, 2, 5}) {
                    // Every level gives the scalar code's path (scalar first).
                    std::vector<std::uint8_t> scalar_path;
                    for (const std::int32_t level : test_levels()) {
                        const std::string w = what + " tb " + std::to_string(tb) + " cutoff " + std::to_string(cutoff) +
                                              " level " + std::to_string(level);
                        DpWorkspace<T> ws;
                        FullDp<T, C::G, C::M> s;
                        load_full<C>(s, e, p, tb, false, cutoff, level);
                        s.compute_viterbi(ws);
                        if (level == IsaLevel::ScalarFallback) scalar_path = s.path;
                        EXPECT_EQ(s.path, scalar_path) << w;
                        // With no more rows than the cutoff there is nothing to split: the solver
                        // produces pointer planes and no explicit path, and its score must equal
                        // the reference bit for bit.
                        if (m <= cutoff) {
                            EXPECT_EQ(s.has_path, 0) << w;
                            EXPECT_EQ(s.has_pointers, 1) << w;
                            expect_same_bits<T>(static_cast<T>(s.viterbi_score), ref.score, w);
                            continue;
                        }
                        ASSERT_EQ(s.has_path, 1) << w;
                        EXPECT_EQ(s.has_pointers, 0) << w;
                        // The reported score has to be the sum along the reported path in the
                        // solver's own precision, which is a stricter condition than being close
                        // to the optimum.
                        const T along = checked_path_score<C>(s, p, w);
                        expect_same_bits<T>(static_cast<T>(s.viterbi_score), along, w + " recomputed");
                        if (!local) {
                            EXPECT_EQ(s.path_start_i, 0);
                            EXPECT_EQ(s.path_start_j, 0);
                        }
                        // The prefix-maximum carry may round the end cell elsewhere.
                        if (tb == Traceback::HirschbergPmax && !exact_kind(kind)) {
                        } else if (ref.score > 0 || !local) {
                            EXPECT_EQ(s.end_i, ref.ei) << w;
                            EXPECT_EQ(s.end_j, ref.ej) << w;
                        } else {
                            EXPECT_TRUE(s.path.empty()) << w;
                            EXPECT_EQ(s.end_i, 0) << w;
                            EXPECT_EQ(s.end_j, 0) << w;
                        }
                        if constexpr (affine) {
                            // The end state follows from the last operation: a path ending in 1
                            // ends in X, in 2 in Y, and a diagonal or an empty path gives 0.
                            const std::int32_t want_state =
                                s.path.empty() ? 0 : (s.path.back() == 1 ? 1 : (s.path.back() == 2 ? 2 : 0));
                            EXPECT_EQ(s.end_state, want_state) << w;
                        }
                        // Summed along the path, so a zero may come out with the other sign.
                        if (exact_kind(kind))
                            EXPECT_EQ(static_cast<T>(s.viterbi_score), ref.score) << w << " optimal";
                        else
                            EXPECT_NEAR(s.viterbi_score, static_cast<double>(ref.score), 1e-3) << w;
                    }
                }
            }
        }
    }
}

TYPED_TEST(ViterbiRoutes, ReferenceAgreesWithEnumeration) {
    using C = TypeParam;
    // The enumeration knows only global scores and adds in double, so the other type combinations
    // pass without running a check.
    if constexpr (C::M == AlignMode::Global && std::is_same_v<typename C::T, double>) {
        for (int kind : {0, 1, 3, 4}) {
            const AlignParams p = make_params(kind);
            for (const char* sa : {"", "A", "AC", "GTA"})
                for (const char* sb : {"", "C", "CA", "ACG"}) {
                    const EncodedPair e = encode_pair(sa, sb, p);
                    // Starting with previous operation 0 makes a leading gap pay its open cost.
                    // With at most three letters on each side there are at most 63 alignments to
                    // visit.
                    const double want = enumerate_best<C::G>(e.a, e.b, p, 0, 0, 0);
                    const double got = reference<double, C::G, C::M>(e.a, e.b, p).score;
                    EXPECT_NEAR(got, want, 1e-9) << sa << " " << sb << " kind " << kind;
                }
        }
    }
}

TYPED_TEST(ViterbiRoutes, EdgeScores) {
    using C = TypeParam;
    using T = typename C::T;
    // Integer costs: the Hirschberg route sums its gap runs one step at a
    // time, which equals the product form only when both are exact.
    const AlignParams p = make_params(0);
    const T oa = static_cast<T>(p.gap_open_a), ea = static_cast<T>(p.gap_extend_a);
    const T ob = static_cast<T>(p.gap_open_b), eb = static_cast<T>(p.gap_extend_b);
    struct E { const char* a; const char* b; };
    for (E c : {E{"", ""}, E{"", "ACGTA"}, E{"ACG", ""}}) {
        const EncodedPair e = encode_pair(c.a, c.b, p);
        const int m = static_cast<int>(e.a.size()), n = static_cast<int>(e.b.size());
        T want = 0;
        int state = 0;
        if (C::M == AlignMode::Global) {
            if (C::G == GapModel::Affine) {
                // With one side empty the whole score is a single gap. For ACGTA against nothing
                // the affine score is -(5 * 1 + 3) = -8 in state Y; for ACG it is -(3 * 1 + 2) =
                // -5 in state X. Local problems keep 0, the empty alignment.
                if (m == 0 && n > 0) { want = -(static_cast<T>(n) * ea + oa); state = 2; }
                if (n == 0 && m > 0) { want = -(static_cast<T>(m) * eb + ob); state = 1; }
            } else {
                if (m == 0 && n > 0) want = -(static_cast<T>(n) * ea);
                if (n == 0 && m > 0) want = -(static_cast<T>(m) * eb);
            }
        }
        for (std::int32_t tb : {0, 1, 2}) {
            DpWorkspace<T> ws;
            FullDp<T, C::G, C::M> s;
            // A cutoff of 1 lets the three-row pair go past the cutoff, so an empty b is tried
            // there as well as on the table routes.
            load_full<C>(s, e, p, tb, true, 1);
            s.compute_viterbi(ws);
            expect_same_bits<T>(static_cast<T>(s.viterbi_score), want, std::string(c.a) + "/" + c.b);
            if (C::G == GapModel::Affine) { EXPECT_EQ(s.end_state, state); }
            expect_same_bits<T>(static_cast<T>(s.score_only(ws)), want, "score_only");
        }
    }
}

// Random pairs banded around their diagonal guide with narrow bands, against
// the reference restricted to the same cells.
TYPED_TEST(ViterbiRoutes, NarrowBandsMatchTheMaskedReference) {
    using C = TypeParam;
    using T = typename C::T;
    constexpr bool local = C::M == AlignMode::Local;
    for (int kind : {0, 1, 2}) {
        const AlignParams p = make_params(kind);
        for (const PairCase& pc : pair_cases()) {
            for (int bw : {0, 1, 2}) {
                const EncodedPair e = encode_pair(pc.a, pc.b, p);
                const int m = static_cast<int>(e.a.size()), n = static_cast<int>(e.b.size());
                DpWorkspace<T> ws;
                BandedDp<T, C::G, C::M> s;
                s.traceback = Traceback::Scores;
                s.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, bw, {});
                // Reads the band and guide back from the solver instead of using the requested
                // width, so the mask describes the cells of the band actually in effect.
                const int band = s.band;
                const std::vector<std::int32_t>& g = s.guide_j;
                BandMask mask;
                mask.lo.assign(m + 1, 1);
                mask.hi.assign(m + 1, 0);
                for (int i = 1; i <= m; ++i) {
                    mask.lo[i] = std::max(1, g[i] - band);
                    // The upper limit looks ahead to the next row so that a jump in the guide
                    // leaves no hole. With band 1 and guides 2 and 7, the next row starts at
                    // column 6 and reads column 5 diagonally; this row then reaches 1 + max(2, 6)
                    // = 7, where its own guide alone would stop at 3.
                    if (i < m) mask.hi[i] = std::min(n, band + std::max(g[i], g[i + 1] - 1));
                    else mask.hi[i] = local ? std::min(n, g[m] + band) : n;
                }
                // An empty a has no guide entry for row 1, so that case is decided before g[1] is
                // read.
                mask.row0_hi = m == 0 ? n : std::min(n, band + std::max(g[0], g[1] - 1));
                // Counts the leading rows whose guide lies within the band of column 0 and stops
                // at the first that does not: the border is one unbroken gap, so rows after a
                // break cannot be reached along it.
                mask.col0_rows = 0;
                while (mask.col0_rows < m && g[mask.col0_rows + 1] <= band) ++mask.col0_rows;
                const Ref<T> ref = reference<T, C::G, C::M>(e.a, e.b, p, &mask);
                s.compute_viterbi(ws);
                const std::string what = pc.a + "/" + pc.b + " band " + std::to_string(bw);
                expect_same_bits<T>(static_cast<T>(s.viterbi_score), ref.score, what);
                if constexpr (C::G == GapModel::Affine) {
                    EXPECT_EQ(s.end_state, ref.es) << what;
                    EXPECT_EQ(s.end_i, ref.ei) << what;
                    EXPECT_EQ(s.end_j, ref.ej) << what;
                } else if (local) {
                    EXPECT_EQ(s.end_i, ref.ei) << what;
                    EXPECT_EQ(s.end_j, ref.ej) << what;
                }
                // Every cell a computed cell reads, and the computed cells.
                const T* tab = C::G == GapModel::Affine ? ws.vm.data() : ws.h.data();
                const std::vector<T>& want = C::G == GapModel::Affine ? ref.vm : ref.h;
                for (int i = 1; i <= m; ++i)
                    for (int j = mask.lo[i] - 1; j <= mask.hi[i]; ++j) {
                        const std::size_t k = static_cast<std::size_t>(i) * (n + 1) + j;
                        expect_same_bits<T>(s.score_cell(tab, i, j), want[k], what + " cell");
                    }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Route selection

template <class T, GapModel G, AlignMode M>
void run_lengths(int m, int n, std::int32_t tb, bool automatic, std::int32_t cutoff,
                 const AlignParams& p, FullDp<T, G, M>& s, DpWorkspace<T>& ws) {
    // The seeds are fixed, so equal lengths give the same pair in each call, and repeated runs
    // differ only in their route settings.
    const EncodedPair e = encode_pair(random_dna(11, m), random_dna(12, n), p);
    s.traceback = tb;
    s.traceback_auto = automatic ? 1 : 0;
    s.hb_cutoff = cutoff;
    s.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, 0);
    s.compute_viterbi(ws);
}

TEST(ViterbiRouteRules, LinearSmallTableRuleBoundary) {
    const AlignParams p = make_params(0);
    struct R { int m, n; bool fl; bool scores; };
    // 512 x 1024 = 524,288 float cells = 2 MiB; 3 x 174,763 = 524,289.
    // 512 x 512 = 262,144 double cells; 5 x 52,429 = 262,145.
    for (R r : {R{511, 1023, true, true}, R{2, 174762, true, false}, R{511, 511, false, true},
                R{4, 52428, false, false}}) {
        if (r.fl) {
            DpWorkspace<float> ws;
            FullDp<float, GapModel::Linear, AlignMode::Global> s;
            run_lengths(r.m, r.n, Traceback::Pointers, true, 512, p, s, ws);
            // The limit is the same 2 MiB for both precisions: 524,288 cells of 4 bytes or 262,144
            // of 8. A table of exactly that size keeps scores under an automatic pointer request;
            // one cell more switches to pointers.
            EXPECT_EQ(s.has_pointers, r.scores ? 0 : 1) << r.m << "x" << r.n;
            EXPECT_EQ(s.cells, static_cast<std::uint64_t>(r.m + 1) * (r.n + 1));
            // Explicit pointers never take the score route.
            run_lengths(r.m, r.n, Traceback::Pointers, false, 512, p, s, ws);
            EXPECT_EQ(s.has_pointers, 1);
            // Nor does the pointer route a Hirschberg mode falls back to.
            run_lengths(r.m, r.n, Traceback::Hirschberg, true, 512, p, s, ws);
            // Both float rows have at most 511 letters in a, below the cutoff of 512, so the
            // Hirschberg request ends on the pointer route.
            EXPECT_EQ(s.has_pointers, 1);
        } else {
            DpWorkspace<double> ws;
            FullDp<double, GapModel::Linear, AlignMode::Local> s;
            run_lengths(r.m, r.n, Traceback::Pointers, true, 512, p, s, ws);
            EXPECT_EQ(s.has_pointers, r.scores ? 0 : 1) << r.m << "x" << r.n;
        }
    }
}

const char* kNeedsNonNegative =
    "ulmora: traceback=\"hirschberg\" / \"hirschberg_pmax\" needs non-negative gap penalties (got a "
    "negative one); use traceback=\"pointers\" or \"auto\"";

TEST(ViterbiRouteRules, NegativeGapCostsAndHirschberg) {
    const AlignParams neg = make_params(2);
    // Explicit Hirschberg with a long A refuses, after a success that must no
    // longer count as done.
    {
        DpWorkspace<double> ws;
        FullDp<double, GapModel::Affine, AlignMode::Global> s;
        // The first run asks for pointers explicitly, which negative costs do not forbid although
        // a is longer than the cutoff. The same solver is then switched to Hirschberg without a
        // new set_problem.
        run_lengths(6, 5, Traceback::Pointers, false, 2, neg, s, ws);
        EXPECT_EQ(s.viterbi_done, 1);
        EXPECT_EQ(s.has_pointers, 1);
        s.traceback = Traceback::Hirschberg;
        s.traceback_auto = 0;
        expect_error<std::invalid_argument>([&] { s.compute_viterbi(ws); }, kNeedsNonNegative);
        // A refused run must also withdraw the results of the earlier success; otherwise score()
        // would return a value that does not belong to the current settings.
        EXPECT_EQ(s.viterbi_done, 0);
        EXPECT_EQ(s.has_pointers, 0);
        EXPECT_EQ(s.has_path, 0);
        expect_error<std::logic_error>([&] { (void)s.score(); },
                                       "ulmora: call compute_viterbi() or compute_forward_back() before score()");
    }
    // Under auto the pointer route runs silently; with m <= cutoff no error either.
    for (bool automatic : {true, false}) {
        DpWorkspace<float> ws;
        FullDp<float, GapModel::Affine, AlignMode::Local> s;
        // The two passes reach the pointer route for different reasons. With auto, 6 rows exceed
        // the cutoff of 2 but the negative costs rule out Hirschberg; as an explicit request, 6
        // rows do not exceed the cutoff of 6, so no split is needed.
        run_lengths(6, 5, Traceback::HirschbergPmax, automatic, automatic ? 2 : 6, neg, s, ws);
        EXPECT_EQ(s.has_pointers, 1);
        EXPECT_EQ(s.has_path, 0);
    }
    // Linear problems ignore the opens: a negative open does not block Hirschberg.
    {
        AlignParams p = make_params(0);
        p.gap_open_a = -5.0;
        DpWorkspace<double> ws;
        FullDp<double, GapModel::Linear, AlignMode::Global> s;
        run_lengths(6, 5, Traceback::Hirschberg, false, 2, p, s, ws);
        EXPECT_EQ(s.has_path, 1);
        // A NaN extend counts as negative.
        p.gap_extend_b = std::nan("");
        expect_error<std::invalid_argument>([&] { run_lengths(6, 5, Traceback::Hirschberg, false, 2, p, s, ws); },
                                            kNeedsNonNegative);
    }
}

// Carries the value type next to the solver, so the generic lambda below can name the matching
// DpWorkspace from its argument alone.
template <class T, GapModel G, AlignMode M>
struct SolverOf {
    using value_type = T;
    FullDp<T, G, M> s;
};

// One field at a time: which negative gap cost blocks the Hirschberg route of
// a pair longer than the cutoff. An explicit request refuses; "auto" runs
// the pointer route instead.
TEST(ViterbiRouteRules, EachNegativeGapFieldOnItsOwn) {
    struct Row {
        int field;  // 0 gap_open_a, 1 gap_extend_a, 2 gap_open_b, 3 gap_extend_b
        double value;
        bool affine_blocks, linear_blocks;
    };
    // Opens block only affine problems, extends block both models. Negative zero is not below zero
    // and blocks neither, while NaN is treated like a negative cost wherever its field is in use.
    for (const Row r : {Row{0, -0.5, true, false}, Row{1, -0.5, true, true},
                        Row{2, -0.5, true, false}, Row{3, -0.5, true, true},
                        Row{0, -0.0, false, false}, Row{3, -0.0, false, false},
                        Row{1, std::nan(""), true, true}, Row{2, std::nan(""), true, false}}) {
        AlignParams p = make_params(0);
        // The order must follow the field numbers of Row. The parameters are rebuilt for each row,
        // so exactly one cost differs from kind 0 at a time.
        double* fields[4] = {&p.gap_open_a, &p.gap_extend_a, &p.gap_open_b, &p.gap_extend_b};
        *fields[r.field] = r.value;
        SCOPED_TRACE("field " + std::to_string(r.field) + " = " + std::to_string(r.value));
        // With 9 rows and a cutoff of 3 the pair has to be split, so the gap costs matter; the
        // last run uses 3 rows, where they do not. One solver serves all the runs, so a refusal
        // must not keep later ones from working.
        auto check = [&](auto& s, auto& ws, bool blocks) {
            for (std::int32_t tb : {Traceback::Hirschberg, Traceback::HirschbergPmax}) {
                if (blocks) {
                    expect_error<std::invalid_argument>(
                        [&] { run_lengths(9, 7, tb, false, 3, p, s, ws); }, kNeedsNonNegative);
                    run_lengths(9, 7, tb, true, 3, p, s, ws);
                    EXPECT_EQ(s.has_path, 0);
                    EXPECT_EQ(s.has_pointers, 1);
                } else {
                    run_lengths(9, 7, tb, false, 3, p, s, ws);
                    EXPECT_EQ(s.has_path, 1);
                }
                // No longer than the cutoff: never split, so never refused.
                run_lengths(3, 7, tb, false, 3, p, s, ws);
                EXPECT_EQ(s.viterbi_done, 1);
            }
        };
        auto with = [&](auto solver, bool blocks) {
            DpWorkspace<typename decltype(solver)::value_type> ws;
            check(solver.s, ws, blocks);
        };
        with(SolverOf<double, GapModel::Affine, AlignMode::Global>{}, r.affine_blocks);
        with(SolverOf<float, GapModel::Affine, AlignMode::Local>{}, r.affine_blocks);
        with(SolverOf<double, GapModel::Linear, AlignMode::Local>{}, r.linear_blocks);
        with(SolverOf<float, GapModel::Linear, AlignMode::Global>{}, r.linear_blocks);
    }
}

TEST(ViterbiRouteRules, CallsOutOfOrder) {
    DpWorkspace<double> ws;
    FullDp<double, GapModel::Affine, AlignMode::Global> s;
    // Both entry points need a problem first and report its absence as a logic error; the same
    // holds for the banded solver below.
    expect_error<std::logic_error>([&] { s.compute_viterbi(ws); }, "ulmora: call set_problem() first");
    expect_error<std::logic_error>([&] { (void)s.score_only(ws); }, "ulmora: call set_problem() first");
    BandedDp<float, GapModel::Linear, AlignMode::Local> b;
    DpWorkspace<float> wf;
    expect_error<std::logic_error>([&] { b.compute_viterbi(wf); }, "ulmora: call set_problem() first");
}

TEST(ViterbiRouteRules, BandedRefusesHirschbergAndClearsDone) {
    const AlignParams p = make_params(0);
    const EncodedPair e = encode_pair("ACGTAC", "ACTTAC", p);
    DpWorkspace<double> ws;
    BandedDp<double, GapModel::Affine, AlignMode::Global> s;
    s.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, 1, {});
    std::vector<double> scores;
    // The traceback mode may change between runs on one loaded problem; the three scores are
    // compared below and must not depend on it.
    for (std::int32_t tb : {0, 1, 4}) {
        s.traceback = tb;
        s.compute_viterbi(ws);
        scores.push_back(s.score());
    }
    EXPECT_EQ(scores[0], scores[1]);
    EXPECT_EQ(scores[0], scores[2]);
    for (std::int32_t tb : {2, 3}) {
        s.traceback = tb;
        expect_error<std::logic_error>(
            [&] { s.compute_viterbi(ws); },
            "ulmora: traceback=\"hirschberg\" is implemented for full DP only; a guide band already "
            "bounds memory, which is the only thing Hirschberg buys");
        // The earlier successful runs had set these flags, so finding them at 0 shows that the
        // refusal clears them.
        EXPECT_EQ(s.viterbi_done, 0);
        EXPECT_EQ(s.has_pointers, 0);
        EXPECT_EQ(s.has_path, 0);
    }
}

// A block without any finite path (infinite extension in one sequence and
// unequal lengths) still yields a path that stays inside the lattice.
TEST(ViterbiHirschberg, InfiniteGapCostKeepsTheWalkInsideItsBlock) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Cfg { double ea, eb; int m, n; };
    // Unequal lengths force gap steps of the infinite kind: 7 rows against 10 columns need at
    // least three column steps at cost ea, and 10 against 6 at least four row steps at cost eb. No
    // global path is finite.
    for (Cfg c : {Cfg{inf, 1.0, 7, 10}, Cfg{1.0, inf, 10, 6}}) {
        AlignParams p = make_params(0);
        p.gap_extend_a = c.ea;
        p.gap_extend_b = c.eb;
        for (std::int32_t tb : {2, 3}) {
            for (std::int32_t cutoff : {1, 3, 20}) {
                const EncodedPair e = encode_pair(random_dna(21, c.m), random_dna(22, c.n), p);
                DpWorkspace<double> ws;
                FullDp<double, GapModel::Affine, AlignMode::Global> s;
                s.traceback = tb;
                s.traceback_auto = 0;
                s.hb_cutoff = cutoff;
                s.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, 0);
                s.compute_viterbi(ws);
                if (c.m <= cutoff) {
                    EXPECT_EQ(s.has_pointers, 1);
                    continue;
                }
                ASSERT_EQ(s.has_path, 1);
                int rows = 0, cols = 0;
                for (std::uint8_t op : s.path) {
                    // A row is used by a diagonal or a gap in b, a column by a diagonal or a gap
                    // in a. Checking the limits inside the loop stops at the first step that
                    // leaves the lattice.
                    ASSERT_LE(op, 2);
                    rows += op != PathOp::GapInA;
                    cols += op != PathOp::GapInB;
                    ASSERT_LE(rows, c.m);
                    ASSERT_LE(cols, c.n);
                }
                // Even with every score at minus infinity the walk has to use both sequences
                // completely and end in the corner.
                EXPECT_EQ(rows, c.m);
                EXPECT_EQ(cols, c.n);
                EXPECT_EQ(s.viterbi_score, -inf);
            }
        }
    }
}

TEST(ViterbiHirschberg, MemoryStaysLinearInTheColumns) {
    const AlignParams p = make_params(0);
    // A full table would have 401 * 301 = 120,701 cells, far above the bounds checked below, so
    // falling back to a full fill could not pass unnoticed.
    const int m = 400, n = 300, cutoff = 16;
    const EncodedPair e = encode_pair(random_dna(31, m), random_dna(32, n), p);
    {
        DpWorkspace<float> ws;
        FullDp<float, GapModel::Affine, AlignMode::Local> s;
        s.traceback = Traceback::HirschbergPmax;
        s.hb_cutoff = cutoff;
        s.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, 0);
        s.compute_viterbi(ws);
        EXPECT_EQ(s.has_path, 1);
        EXPECT_EQ(ws.vm.size(), 0u);
        EXPECT_EQ(ws.ptr_m.size(), 0u);
        // A kernel's row holds n + 1 columns rounded up to whole vectors.
        const std::size_t row = 16 * ((n + 15) / 16 + 1);
        EXPECT_LE(ws.hb_leaf_ptr.size(), 3u * (cutoff + 1) * row);
        EXPECT_LE(ws.hb_rows.size(), 6u * row);
    }
    {
        DpWorkspace<double> ws;
        FullDp<double, GapModel::Linear, AlignMode::Global> s;
        s.traceback = Traceback::Hirschberg;
        s.hb_cutoff = cutoff;
        s.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, 0);
        s.compute_viterbi(ws);
        EXPECT_EQ(s.has_path, 1);
        EXPECT_EQ(ws.h.size(), 0u);
        // The linear problem has a single pointer plane, and its leaf block covers at most cutoff
        // + 1 rows of n + 1 columns: 17 * 301 = 5,117 bytes.
        EXPECT_LE(ws.ptr_m.size(), 1u * (cutoff + 1) * (n + 1));
        const Ref<double> ref = reference<double, GapModel::Linear, AlignMode::Global>(e.a, e.b, p);
        EXPECT_EQ(s.viterbi_score, ref.score);
    }
}

TEST(ViterbiHirschberg, LocalAllNegativeIsTheEmptyAlignment) {
    const AlignParams p = make_params(4);
    const EncodedPair e = encode_pair("ACGTACGT", "TTGCA", p);
    DpWorkspace<float> ws;
    FullDp<float, GapModel::Affine, AlignMode::Local> s;
    s.traceback = Traceback::Hirschberg;
    s.hb_cutoff = 2;
    // A stale nonzero state is planted before the run, so the final check passes only if the
    // solver itself resets it for the empty alignment.
    s.end_state = 2;
    s.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, 0);
    s.compute_viterbi(ws);
    EXPECT_EQ(s.has_path, 1);
    EXPECT_TRUE(s.path.empty());
    EXPECT_EQ(s.viterbi_score, 0.0);
    EXPECT_EQ(s.end_i, 0);
    EXPECT_EQ(s.end_j, 0);
    EXPECT_EQ(s.end_state, 0);
}

// ---------------------------------------------------------------------------
// Row-wise fill through a row kernel written here with the kernels' contract:
// chunks of `chunk` columns, each first VM and VX for every column, then VY
// left to right.

template <bool Local>
double scalar_row(double* vm, double* vx, double* vy, const double* pm, const double* px,
                  const double* py, double oa, double ea, double ob, double eb, const double* s,
                  std::int32_t first, std::int32_t last, std::int32_t chunk) {
    // The p arrays are the previous row, the v arrays the row being written. Both are read at
    // first - 1, so the caller must have set that column in each. The row maximum is gathered only
    // for local rows; a global row returns minus infinity.
    double rmax = -std::numeric_limits<double>::infinity();
    for (std::int32_t c0 = first; c0 <= last; c0 += chunk) {
        // The last chunk is cut at the end of the row: columns 1 to 7 in chunks of 3 run as 1-3,
        // 4-6 and 7.
        const std::int32_t c1 = std::min(last, c0 + chunk - 1);
        for (std::int32_t j = c0; j <= c1; ++j) {
            // VM and VX read only the previous row, so this pass does not depend on the order of
            // columns, and the chunk size cannot change the result.
            const double u = px[j - 1] > pm[j - 1] ? px[j - 1] : pm[j - 1];
            const double t = py[j - 1] > u ? py[j - 1] : u;
            double v = s[j] + t;
            if (Local && v < 0) v = 0.0;
            vm[j] = v;
            const double cx = px[j] - eb, cm = (pm[j] - ob) - eb, cy = (py[j] - ob) - eb;
            const double w = cx > cm ? cx : cm;
            vx[j] = cy > w ? cy : w;
        }
        for (std::int32_t j = c0; j <= c1; ++j) {
            // VY reads all three states one column to the left in the current row. Those were
            // finished by the pass above or by the preceding chunk, which is why this pass comes
            // second and must run from left to right.
            const double o = ((vx[j - 1] > vm[j - 1] ? vx[j - 1] : vm[j - 1]) - oa) - ea;
            const double ext = vy[j - 1] - ea;
            vy[j] = ext > o ? ext : o;
        }
    }
    if (Local) {
        for (std::int32_t j = first; j <= last; ++j) {
            const double t = vy[j] > vx[j] ? vy[j] : vx[j];
            // The row maximum spans all three states, so it is the best score that any local
            // alignment ending in this row can have.
            const double c = vm[j] < t ? t : vm[j];
            if (c > rmax) rmax = c;
        }
    }
    return rmax;
}

// Tests set this to 0 right before a run and read it right after, to tell whether the solver went
// through the installed row kernel.
int g_row_calls = 0;
template <bool Local>
double counting_row(double* vm, double* vx, double* vy, const double* pm, const double* px,
                    const double* py, double oa, double ea, double ob, double eb, const double* s,
                    std::int32_t first, std::int32_t last, std::int32_t chunk) {
    ++g_row_calls;
    return scalar_row<Local>(vm, vx, vy, pm, px, py, oa, ea, ob, eb, s, first, last, chunk);
}

// Installs test kernels in the entry no x86 level registers, and puts it back.
class TestKernelEntry {
public:
    static constexpr std::int32_t kLevel = IsaLevel::Neon;
    // The whole entry is copied and then zeroed, so a slot the test does not fill is null and no
    // earlier kernel stays behind in it.
    TestKernelEntry() : saved_(kernel_tables[kLevel]) {
        std::memset(&kernel_tables[kLevel], 0, sizeof(KernelTable));
    }
    // The table is shared by the whole process. Restoring it in the destructor keeps the test
    // kernels out of later tests, even when a test function returns early.
    ~TestKernelEntry() { kernel_tables[kLevel] = saved_; }
    KernelTable& table() { return kernel_tables[kLevel]; }

private:
    KernelTable saved_;
};

// Installs counting kernels with the given chunk and checks two things: a full row-wise fill
// against the reference, and a banded fill against the same banded problem at the scalar level.
template <AlignMode M>
void check_rowwise(int chunk) {
    TestKernelEntry entry;
    entry.table().rowwise_row_global = &counting_row<false>;
    entry.table().rowwise_row_local = &counting_row<true>;
    entry.table().rowwise_chunk.value = chunk;
    for (int kind : {0, 1, 2, 3}) {
        const AlignParams p = make_params(kind);
        for (const PairCase& pc : pair_cases()) {
            const EncodedPair e = encode_pair(pc.a, pc.b, p);
            const int m = static_cast<int>(e.a.size()), n = static_cast<int>(e.b.size());
            const Ref<double> ref = reference<double, GapModel::Affine, M>(e.a, e.b, p);
            const std::string what = pc.a + "/" + pc.b + " kind " + std::to_string(kind);
            // Full fill on the score route and on the pointer route with the fill setting.
            for (std::int32_t tb : {0, 1}) {
                DpWorkspace<double> ws;
                FullDp<double, GapModel::Affine, M> s;
                s.rowwise = 1;
                g_row_calls = 0;
                load_full<Combo<double, GapModel::Affine, M>>(s, e, p, tb, false, 512, TestKernelEntry::kLevel);
                s.compute_viterbi(ws);
                // The full fill calls the kernel once for each row of a, and not at all when b is
                // empty, since there are no columns to compute.
                EXPECT_EQ(g_row_calls, n >= 1 ? m : 0) << what;
                // The row-wise fill keeps score tables even when pointers were requested, so no
                // pointer planes are reported for either mode.
                EXPECT_EQ(s.has_pointers, 0);
                EXPECT_EQ(s.viterbi_score, ref.score) << what;
                EXPECT_EQ(s.end_i, ref.ei) << what;
                EXPECT_EQ(s.end_j, ref.ej) << what;
                EXPECT_EQ(s.end_state, ref.es) << what;
                // These tables are row-major, so they can be compared by flat index without the
                // solver's cell accessor.
                expect_table(ws.vm.data(), ref.vm, what + " rowwise vm");
                expect_table(ws.vx.data(), ref.vx, what + " rowwise vx");
                expect_table(ws.vy.data(), ref.vy, what + " rowwise vy");
            }
            // Banded: always through the row kernel, whatever the fill setting.
            for (int bw : {0, 1, n + 1}) {
                DpWorkspace<double> ws_k, ws_s;
                BandedDp<double, GapModel::Affine, M> sk, ss;
                sk.isa_level = TestKernelEntry::kLevel;
                ss.isa_level = IsaLevel::ScalarFallback;
                sk.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, bw, {});
                ss.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, bw, {});
                g_row_calls = 0;
                sk.compute_viterbi(ws_k);
                ss.compute_viterbi(ws_s);
                // Only whether the kernel ran is checked here, because the row spans decide the
                // number of calls. An empty sequence on either side leaves nothing for it to do.
                EXPECT_EQ(g_row_calls > 0, m > 0 && n > 0) << what;
                EXPECT_EQ(sk.viterbi_score, ss.viterbi_score) << what << " band " << bw;
                EXPECT_EQ(sk.end_i, ss.end_i) << what;
                EXPECT_EQ(sk.end_j, ss.end_j) << what;
                EXPECT_EQ(sk.end_state, ss.end_state) << what;
                for (int i = 0; i <= m; ++i) {
                    // Starts as an empty span; row_span then supplies the columns of row i, and
                    // only those are compared, since cells outside the band have no defined
                    // counterpart.
                    std::int32_t lo = 0, hi = -1;
                    sk.row_span(i, lo, hi);
                    for (int j = lo; j <= hi; ++j) {
                        expect_same_bits(sk.score_cell(ws_k.vm.data(), i, j),
                                         ss.score_cell(ws_s.vm.data(), i, j), what + " banded vm");
                        expect_same_bits(sk.score_cell(ws_k.vx.data(), i, j),
                                         ss.score_cell(ws_s.vx.data(), i, j), what + " banded vx");
                        expect_same_bits(sk.score_cell(ws_k.vy.data(), i, j),
                                         ss.score_cell(ws_s.vy.data(), i, j), what + " banded vy");
                    }
                }
            }
        }
    }
}

TEST(ViterbiRowwise, GlobalMatchesScalarFillAtEveryChunk) {
    // Chunk 1 alternates the two passes at each column, 3 leaves a short last chunk for most
    // lengths, and 64 exceeds the longest case, so a row is done in one piece.
    for (int chunk : {1, 3, 64}) check_rowwise<AlignMode::Global>(chunk);
}
TEST(ViterbiRowwise, LocalMatchesScalarFillAtEveryChunk) {
    for (int chunk : {1, 3, 64}) check_rowwise<AlignMode::Local>(chunk);
}

TEST(ViterbiRowwise, FloatIgnoresTheFillSetting) {
    TestKernelEntry entry;
    entry.table().rowwise_row_global = &counting_row<false>;
    entry.table().rowwise_row_local = &counting_row<true>;
    entry.table().rowwise_chunk.value = 4;
    const AlignParams p = make_params(0);
    const EncodedPair e = encode_pair("ACGTTGCA", "ACGGTCA", p);
    DpWorkspace<float> ws;
    FullDp<float, GapModel::Affine, AlignMode::Global> s;
    s.rowwise = 1;
    g_row_calls = 0;
    load_full<Combo<float, GapModel::Affine, AlignMode::Global>>(s, e, p, Traceback::Scores, false,
                                                                   512, TestKernelEntry::kLevel);
    s.compute_viterbi(ws);
    // The row kernels take double pointers, so a float problem must not reach them even with the
    // fill setting on and the slots filled.
    EXPECT_EQ(g_row_calls, 0);
}

// ---------------------------------------------------------------------------
// Score-only variants

TEST(ViterbiScoreOnly, VariantNames) {
    // A null name, as an unset environment variable gives, means the default. Names must match
    // exactly: other case, a prefix or a trailing blank also fall back to the default without an
    // error.
    EXPECT_EQ(parse_score_variant(nullptr), ScoreVariant::Default);
    EXPECT_EQ(parse_score_variant("twopass"), ScoreVariant::TwoPass);
    EXPECT_EQ(parse_score_variant("fused3"), ScoreVariant::Fused3);
    for (const char* other : {"TwoPass", "FUSED3", "two", "fused", "", "twopass "})
        EXPECT_EQ(parse_score_variant(other), ScoreVariant::Default) << other;
}

// The start value -1 is replaced by the fake kernel, so a run that never reached the kernel cannot
// look like one that saw a variant.
std::int32_t g_seen_variant = -1;
void fake_score_only(StripedScoreArgs<double>* args) {
    g_seen_variant = args->variant;
    EXPECT_EQ(args->gap_open_a, 0.0);  // linear problems arrive with zero opens
    EXPECT_EQ(args->score, 0.0);
    // The result goes back through the argument block. A real score for the test pair could not be
    // 42.5: three matches of at most 2.0 each give no more than 6.
    args->score = 42.5;
}

// Runs in a fresh process (below): true when the kernel path read the
// variant once, at its first call.
bool variant_read_once() {
    TestKernelEntry entry;
    entry.table().striped_score_only_f64 = &fake_score_only;
    // Kind 1 has nonzero open costs, so the zero opens the fake kernel checks for must come from
    // the solver's handling of linear problems.
    const AlignParams p = make_params(1);
    const EncodedPair e = encode_pair("ACGT", "AGT", p);
    DpWorkspace<double> ws;
    FullDp<double, GapModel::Linear, AlignMode::Local> s;
    s.set_problem(e.a.data(), e.a.size(), e.b.data(), e.b.size(), &p, 0);
    s.isa_level = IsaLevel::ScalarFallback;
    // The scalar run comes before the variable is set and must not fix the variant; the next call
    // still has to pick up fused3.
    bool ok = s.score_only(ws) != 42.5;
    ::setenv("ULMORA_SCORE_VARIANT", "fused3", 1);
    s.isa_level = TestKernelEntry::kLevel;
    ok = ok && s.score_only(ws) == 42.5 && g_seen_variant == ScoreVariant::Fused3;
    ::setenv("ULMORA_SCORE_VARIANT", "twopass", 1);
    // The variable has changed, yet the kernel must still be given the first value, which shows
    // that it was read once and kept.
    ok = ok && s.score_only(ws) == 42.5 && g_seen_variant == ScoreVariant::Fused3;
    // A failed expectation inside the fake kernel is folded into the result, because the parent
    // process sees only the exit code of this one.
    return ok && !::testing::Test::HasFailure();
}

// The variant is read once per routine, on its first kernel-path call; other
// tests reach that call first in this process, so this one runs in a fresh
// one (the threadsafe death-test style re-executes the binary for it alone).
TEST(ViterbiScoreOnly, KernelSlotAndVariantReadOnce) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(std::exit(variant_read_once() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ulmora
