// Hard-gradient walks and guides on tables built by a brute-force fill of
// this file (row-major, same recurrences, tie order and pointer bytes as the
// solvers' fills), relaid into the striped and interpair layouts, and checked
// against the enumeration of every alignment of tiny pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/guide.h"
#include "dp/hard_grad.h"
#include "dp/path.h"

namespace ulmora {
namespace {

using Guide = std::vector<std::int32_t>;
using Ops = std::vector<std::uint8_t>;
using Counts = std::vector<double>;  // K*K matrix entries, then oa, ea, ob, eb

// Recovers the template arguments of a solver type, so that a typed test can be written against
// the solver alone. The primary template has no body, hence any type without a specialization
// below fails to compile.
template <class S>
struct Traits;
template <class T_, GapModel G_, AlignMode M_>
struct Traits<FullDp<T_, G_, M_>> {
    using T = T_;
    static constexpr GapModel G = G_;
    static constexpr AlignMode M = M_;
    static constexpr bool banded = false;
};
template <class T_, GapModel G_, AlignMode M_>
struct Traits<BandedDp<T_, G_, M_>> {
    using T = T_;
    static constexpr GapModel G = G_;
    static constexpr AlignMode M = M_;
    static constexpr bool banded = true;
};

const Alphabet* dna() { return Alphabet::get("ACGT"); }
// Letters of dna(); codes run from 0 to 3, and the score of x over y sits at matrix[x * K + y].
constexpr int K = 4;

// ---------------------------------------------------------------- problem

struct Problem {
    // load passes the solver pointers into this object, so the fixture keeps it next to the solver
    // for the whole test.
    std::vector<std::uint8_t> a, b;
    AlignParams params{dna()};
};

// Flattens parameters into 20 numbers: 16 matrix entries, then oa, ea, ob, eb at 16 to 19.
// counts_of uses the same positions, which makes the two vectors directly comparable.
Counts params_vector(const AlignParams& p) {
    Counts v = p.matrix;
    v.push_back(p.gap_open_a);
    v.push_back(p.gap_extend_a);
    v.push_back(p.gap_open_b);
    v.push_back(p.gap_extend_b);
    return v;
}

// A gradient is accumulated in an AlignParams too, so the same flattening applies.
Counts grad_vector(const AlignParams& g) { return params_vector(g); }

// Gap counts are negative, so a plain sum yields the score. One pair worth 2 plus a gap in A of
// length 2 with open 3 and extend 1 gives 2 - 3 - 2 = -3.
double dot(const Counts& c, const AlignParams& p) {
    const Counts v = params_vector(p);
    double s = 0.0;
    for (std::size_t k = 0; k < v.size(); ++k) s += c[k] * v[k];
    return s;
}

// Draws once per letter from a generator with a fixed seed, so every run sees the same sequences;
// length 0 gives an empty one.
std::vector<std::uint8_t> random_seq(std::mt19937& rng, int len) {
    std::vector<std::uint8_t> s(static_cast<std::size_t>(len));
    for (auto& c : s) c = static_cast<std::uint8_t>(rng() % K);
    return s;
}

// Small integers: every score and every dot product is exact in float too.
void integer_params(std::mt19937& rng, AlignParams& p, bool negative_gaps) {
    // Equal letters score 1 to 4, unequal ones -3 to 0. The draw is converted to double before the
    // minus sign, since negating the unsigned value would wrap around.
    for (int x = 0; x < K; ++x)
        for (int y = 0; y < K; ++y)
            p.matrix[x * K + y] = x == y ? static_cast<double>(1 + rng() % 4)
                                         : -static_cast<double>(rng() % 4);
    // Penalties lie in 0 to 3, or in -1 to 2 with negative_gaps. A penalty of -1 rewards a gap,
    // which tests optima that prefer gaps over pairs.
    const int lo = negative_gaps ? -1 : 0;
    auto gap = [&] { return static_cast<double>(lo + static_cast<int>(rng() % 4)); };
    p.gap_open_a = gap();
    p.gap_extend_a = gap();
    p.gap_open_b = gap();
    p.gap_extend_b = gap();
}

// Equal letters score between 0.8 and 2.2, unequal ones between -1.2 and 0.2, opens cost 0.5 to
// 1.5 and extensions 0.1 to 0.7. Real values make exact ties unlikely, unlike integer_params.
void real_params(std::mt19937& rng, AlignParams& p) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int x = 0; x < K; ++x)
        for (int y = 0; y < K; ++y) p.matrix[x * K + y] = (x == y ? 1.5 : -0.5) + 0.7 * u(rng);
    p.gap_open_a = 1.0 + 0.5 * u(rng);
    p.gap_extend_a = 0.4 + 0.3 * u(rng);
    p.gap_open_b = 1.0 + 0.5 * u(rng);
    p.gap_extend_b = 0.4 + 0.3 * u(rng);
}

// The banded solver's set_problem takes a guide as an extra argument; it gets an empty one here,
// and every call in these tests keeps the band at 0.
template <class S>
void load(S& s, const Problem& pr, std::int32_t band = 0) {
    if constexpr (Traits<S>::banded)
        s.set_problem(pr.a.data(), pr.a.size(), pr.b.data(), pr.b.size(), &pr.params, band, Guide{});
    else
        s.set_problem(pr.a.data(), pr.a.size(), pr.b.data(), pr.b.size(), &pr.params, band);
}

// ------------------------------------------------------ brute-force fills

// Row-major tables and planes of the whole lattice, as the scalar fills
// define them; leaves the solver's end cell, state, score and flags.
template <class S, class T>
void ref_fill(S& s, DpWorkspace<T>& ws, bool pointers) {
    // Fills the full (m+1) by (n+1) lattice for banded solvers as well, then sets the fields a
    // real fill would leave, so that add_hard_grad and guide_from_path can run straight
    // afterwards.
    constexpr GapModel G = Traits<S>::G;
    constexpr bool local = Traits<S>::M == AlignMode::Local;
    const T inf = std::numeric_limits<T>::infinity();
    const int m = s.rows, n = s.cols;
    // Row length including the border column. Being 64-bit, it makes the index products below
    // 64-bit too.
    const std::int64_t st = n + 1;
    const std::size_t cells = static_cast<std::size_t>((m + 1) * st);
    const T* sub = s.subst;
    const T oa = static_cast<T>(s.params->gap_open_a), ea = static_cast<T>(s.params->gap_extend_a);
    const T ob = static_cast<T>(s.params->gap_open_b), eb = static_cast<T>(s.params->gap_extend_b);
    // Lattice indices count from 1 while letters count from 0: cell (i, j) pairs a[i-1] with
    // b[j-1].
    auto S_ = [&](int i, int j) { return sub[s.a[i - 1] * K + s.b[j - 1]]; };
    auto at = [&](int i, int j) { return static_cast<std::size_t>(i * st + j); };
    // Resets layout and path fields to describe a plain row-major table without path bytes.
    // make_striped and make_interpair overwrite the layout fields, so they have to run after this
    // function.
    s.striped = 0;
    s.lanes = 0;
    s.has_path = 0;
    s.end_i = 0;
    s.end_j = 0;
    s.end_state = DpState::M;
    // Starting at 0 with a strict comparison leaves the end at (0, 0) when no local cell is
    // positive, which stands for the empty alignment.
    T best = 0;
    ws.ptr_m.assign(cells, 0);
    if constexpr (G == GapModel::Linear) {
        ws.h.assign(cells, 0);
        T* h = ws.h.data();
        std::uint8_t* pm = ws.ptr_m.data();
        // Pointer bytes are 0 for diagonal, 1 for up, 2 for left and 3 for stop. A global row 0
        // leads left to the origin; every local border cell is a possible start and therefore a
        // stop.
        for (int j = 0; j <= n; ++j) {
            h[at(0, j)] = local ? T(0) : -(static_cast<T>(j) * ea);
            pm[at(0, j)] = (local || j == 0) ? 3 : 2;
        }
        for (int i = 1; i <= m; ++i) {
            // Column 0 mirrors row 0 with the penalty of gaps in B: for eb = 0.5 and i = 4 a
            // global fill stores -2.
            h[at(i, 0)] = local ? T(0) : -(static_cast<T>(i) * eb);
            pm[at(i, 0)] = local ? 3 : 1;
            for (int j = 1; j <= n; ++j) {
                const T d = h[at(i - 1, j - 1)] + S_(i, j);
                const T u = h[at(i - 1, j)] - eb;
                const T l = h[at(i, j - 1)] - ea;
                // Strict comparisons set the tie order diagonal, up, left: d = 2, u = 3, l = 3
                // gives v = 3 with byte 1. The walk's choice among equal optima depends on this
                // order.
                const T t = (u > d ? u : d);
                T v = (l > t ? l : t);
                std::uint8_t p = l > t ? 2 : (u > d ? 1 : 0);
                if (local) {
                    // A local value is never below 0. A cell that reaches exactly 0 also gets the
                    // stop byte, even if a diagonal step led there, so the walk ends at the first
                    // zero cell.
                    if (v < 0) v = 0;
                    if (v <= 0) p = 3;
                    // Among equal maxima the first cell in row-major order stays the end.
                    if (v > best) {
                        best = v;
                        s.end_i = i;
                        s.end_j = j;
                    }
                }
                h[at(i, j)] = v;
                pm[at(i, j)] = p;
            }
        }
        s.viterbi_score = local ? static_cast<double>(best) : static_cast<double>(h[at(m, n)]);
    } else {
        // Minus infinity marks states that no path can reach. It survives the subtraction of
        // finite penalties, so an unreachable state does not win over a reachable one.
        ws.vm.assign(cells, -inf);
        ws.vx.assign(cells, -inf);
        ws.vy.assign(cells, -inf);
        ws.ptr_x.assign(cells, 0);
        ws.ptr_y.assign(cells, 0);
        T* vm = ws.vm.data();
        T* vx = ws.vx.data();
        T* vy = ws.vy.data();
        std::uint8_t* pm = ws.ptr_m.data();
        std::uint8_t* px = ws.ptr_x.data();
        std::uint8_t* py = ws.ptr_y.data();
        for (int j = 0; j <= n; ++j) {
            pm[at(0, j)] = 3;
            px[at(0, j)] = 0;
            // The first gap column was opened from M (byte 0); from the second on, the gap extends
            // itself (byte 2).
            py[at(0, j)] = j <= 1 ? 0 : 2;
            // Local borders are start cells with M = 0 and unreachable gap states. In a global row
            // 0 only the Y state exists for j >= 1: oa = 3, ea = 1, j = 5 gives -8.
            if (local) vm[at(0, j)] = 0;
            else if (j >= 1) vy[at(0, j)] = -(static_cast<T>(j) * ea + oa);
        }
        // The origin is the one border cell where a global path can be in state M.
        vm[at(0, 0)] = 0;
        for (int i = 1; i <= m; ++i) {
            pm[at(i, 0)] = 3;
            px[at(i, 0)] = i == 1 ? 0 : 1;
            py[at(i, 0)] = 0;
            if (local) vm[at(i, 0)] = 0;
            else vx[at(i, 0)] = -(static_cast<T>(i) * eb + ob);
        }
        // Ties go to M, then X, then Y; the byte is 0, 1 or 2 in that order.
        auto choose = [](T cm, T cx, T cy) -> std::uint8_t {
            return (cm >= cx && cm >= cy) ? 0 : (cx >= cy ? 1 : 2);
        };
        // Takes the value named by the byte, so a stored score and its pointer cannot disagree.
        auto pick = [](std::uint8_t c, T cm, T cx, T cy) { return c == 0 ? cm : (c == 1 ? cx : cy); };
        for (int i = 1; i <= m; ++i)
            for (int j = 1; j <= n; ++j) {
                // M extends the best of the three states one step up the diagonal. Since the pair
                // score is common to all three, it is added after the maximum and leaves the
                // choice unaffected.
                const T p = vm[at(i - 1, j - 1)], x = vx[at(i - 1, j - 1)], y = vy[at(i - 1, j - 1)];
                const T t = (x > p ? x : p);
                const T u = (y > t ? y : t);
                T v = u + S_(i, j);
                if (local && v < 0) v = 0;
                std::uint8_t bm = choose(p, x, y);
                // A clamped or exactly zero M cell becomes a start, overriding the source chosen
                // just before.
                if (local && v <= 0) bm = 3;
                vm[at(i, j)] = v;
                pm[at(i, j)] = bm;
                {
                    // X holds gaps in B. Entering it from M or from Y pays open plus extend, so a
                    // gap in A followed by one in B pays a second open. In floating point (v - ob)
                    // - eb can round differently from v - (ob + eb), so the order of subtraction
                    // is part of the recurrence.
                    const T cm = (vm[at(i - 1, j)] - ob) - eb;
                    const T cx = vx[at(i - 1, j)] - eb;
                    const T cy = (vy[at(i - 1, j)] - ob) - eb;
                    const std::uint8_t c = choose(cm, cx, cy);
                    px[at(i, j)] = c;
                    vx[at(i, j)] = pick(c, cm, cx, cy);
                }
                {
                    // Y mirrors X along the row and reads column j - 1 of the current row, which
                    // is why columns are filled from left to right.
                    const T cm = (vm[at(i, j - 1)] - oa) - ea;
                    const T cx = (vx[at(i, j - 1)] - oa) - ea;
                    const T cy = vy[at(i, j - 1)] - ea;
                    const std::uint8_t c = choose(cm, cx, cy);
                    py[at(i, j)] = c;
                    vy[at(i, j)] = pick(c, cm, cx, cy);
                }
                if (local) {
                    // Gap states may also end a local alignment. This matters with negative
                    // penalties, where a trailing gap can raise the score.
                    const std::uint8_t c = choose(vm[at(i, j)], vx[at(i, j)], vy[at(i, j)]);
                    const T cv = pick(c, vm[at(i, j)], vx[at(i, j)], vy[at(i, j)]);
                    if (cv > best) {
                        best = cv;
                        s.end_i = i;
                        s.end_j = j;
                        s.end_state = c;
                    }
                }
            }
        if (local) {
            s.viterbi_score = static_cast<double>(best);
        } else {
            // A global alignment ends in the corner, in whichever state is best there under the
            // same tie order.
            const std::size_t e = at(m, n);
            const std::uint8_t c = choose(vm[e], vx[e], vy[e]);
            s.end_i = m;
            s.end_j = n;
            s.end_state = c;
            s.viterbi_score = static_cast<double>(pick(c, vm[e], vx[e], vy[e]));
        }
    }
    // The bytes are stored in either case; this flag decides whether the solver is told about them
    // or has to find its way from the scores.
    s.has_pointers = pointers ? 1 : 0;
    s.viterbi_done = 1;
    s.fb_done = 0;
}

// Moves every table and plane of a row-major fill into another layout.
template <class T>
void relayout(DpWorkspace<T>& ws, int m, int n, const std::function<std::int64_t(int, int)>& index,
              std::size_t size) {
    // Works on a single buffer and is generic because score tables and pointer planes differ in
    // element type. index gives the new position of cell (i, j), and size is the length of the new
    // buffer.
    auto move = [&](auto& buf) {
        using E = std::remove_reference_t<decltype(buf[0])>;
        // Skips tables too short for the lattice, such as ws.h after an affine fill, which sizes
        // only the M, X and Y tables.
        if (buf.size() < static_cast<std::size_t>((m + 1) * (n + 1))) return;
        // The old cells are copied out first because the assign below overwrites the buffer they
        // live in. The filler 7 is none of the pointer bytes written by the fill, so a misplaced
        // read tends to show.
        std::vector<E> src(buf.begin(), buf.begin() + (m + 1) * (n + 1));
        buf.assign(size, E(7));  // junk everywhere else
        for (int i = 0; i <= m; ++i)
            for (int j = 0; j <= n; ++j) buf[static_cast<std::size_t>(index(i, j))] = src[i * (n + 1) + j];
    };
    move(ws.h);
    move(ws.vm);
    move(ws.vx);
    move(ws.vy);
    move(ws.ptr_m);
    move(ws.ptr_x);
    move(ws.ptr_y);
}

// Rewrites a row-major fill as vectors of w values, where neighbouring columns lie in different
// vectors. Call it after ref_fill, which resets the layout fields.
template <class S, class T>
void make_striped(S& s, DpWorkspace<T>& ws, int w) {
    const int m = s.rows, n = s.cols;
    // Vectors needed for n columns, rounded up; at least 1, because the index below divides by it.
    const int seg = n == 0 ? 1 : (n + w - 1) / w;
    s.striped = 1;
    s.seg_len = seg;
    s.seg_width = w;
    auto index = [=](int i, int j) -> std::int64_t {
        // Each row has seg + 1 vectors, the first holding column 0 in its lane 0. For n = 5 and w
        // = 4, seg is 2 and a row takes 12 values; column 2 sits at offset 4 * 2 + 0 = 8 and
        // column 5 at 4 * 1 + 2 = 6.
        const std::int64_t row = std::int64_t{i} * w * (seg + 1);
        if (j == 0) return row;
        return row + std::int64_t{w} * ((j - 1) % seg + 1) + (j - 1) / seg;
    };
    relayout(ws, m, n, index, static_cast<std::size_t>((m + 1) * w * (seg + 1)));
}

// Places the table in one lane of a block shared by several pairs, where the same cell of every
// pair lies side by side. extra_cols widens the rows, as a longer neighbour in the block would.
template <class S, class T>
void make_interpair(S& s, DpWorkspace<T>& ws, int lanes, int lane, int extra_cols) {
    const int m = s.rows, n = s.cols;
    const std::int64_t ls = n + 1 + extra_cols;
    s.lanes = lanes;
    s.lane = lane;
    s.lane_stride = ls;
    s.striped = 1;  // the interpair layout takes precedence
    s.seg_len = 3;
    // With 4 lanes, lane 2 and a stride of 5, cell (1, 2) goes to 4 * (5 + 2) + 2 = 30.
    auto index = [=](int i, int j) -> std::int64_t { return std::int64_t{lanes} * (i * ls + j) + lane; };
    relayout(ws, m, n, index, static_cast<std::size_t>(lanes * (m + 1) * ls));
}

// ---------------------------------------------------------- enumeration

Counts counts_of(const Ops& ops, int i, int j, const Problem& pr, bool affine) {
    // Derivative of the score with respect to each parameter: +1 per pair, -1 per gap step or
    // open, because penalties are subtracted. Linear gaps leave the two open entries at 0.
    Counts c(K * K + 4, 0.0);
    // Matches no operation, so a gap at the very first step counts as opened.
    int prev = -1;
    for (std::uint8_t op : ops) {
        if (op == PathOp::Diag) {
            ++i;
            ++j;
            c[pr.a[i - 1] * K + pr.b[j - 1]] += 1.0;
        } else if (op == PathOp::GapInB) {
            ++i;
            c[K * K + 3] -= 1.0;
            // A run opens when the step before it was of another kind, the other gap included: B,
            // B, A makes two opens and three extensions.
            if (affine && prev != PathOp::GapInB) c[K * K + 2] -= 1.0;
        } else {
            ++j;
            c[K * K + 1] -= 1.0;
            if (affine && prev != PathOp::GapInA) c[K * K + 0] -= 1.0;
        }
        prev = op;
    }
    return c;
}

// One enumerated alignment: its steps, its start cell, and the counts and score derived from them.
struct Aln {
    Ops ops;
    int i0 = 0, j0 = 0;
    double score = 0.0;
    Counts counts;
};

// Depth-first enumeration of the step sequences from (i, j) to (ie, je). For a 1 by 1 pair it
// yields three: the diagonal and the two orders of two gaps. The number grows exponentially with
// length, so only tiny pairs are practical.
void paths(int i, int j, int ie, int je, Ops& ops, const std::function<void(const Ops&)>& f) {
    if (i == ie && j == je) {
        f(ops);
        return;
    }
    const std::uint8_t steps[3] = {PathOp::Diag, PathOp::GapInB, PathOp::GapInA};
    for (std::uint8_t op : steps) {
        const int ni = i + (op != PathOp::GapInA), nj = j + (op != PathOp::GapInB);
        if (ni > ie || nj > je) continue;
        // One vector is shared by the whole recursion and restored after each branch, so the
        // callback sees it only during the call and has to copy what it keeps.
        ops.push_back(op);
        paths(ni, nj, ie, je, ops, f);
        ops.pop_back();
    }
}

// Every alignment of the problem. Local: the empty one and every sub-path
// whose cells after the start lie off row 0 and column 0 (the border holds
// only start cells: its gap states are minus infinity).
std::vector<Aln> all_alignments(const Problem& pr, bool affine, bool local) {
    const int m = static_cast<int>(pr.a.size()), n = static_cast<int>(pr.b.size());
    std::vector<Aln> out;
    auto add = [&](int i0, int j0, const Ops& ops) {
        if (local) {
            // Replays the steps and drops the path once it touches the border after its start:
            // from (0, 0) a gap in B leads to (1, 0) and is rejected, while from (0, 1) it leads
            // to (1, 1) and is kept.
            int i = i0, j = j0;
            for (std::uint8_t op : ops) {
                i += op != PathOp::GapInA;
                j += op != PathOp::GapInB;
                if (i == 0 || j == 0) return;
            }
        }
        Aln al;
        al.ops = ops;
        al.i0 = i0;
        al.j0 = j0;
        al.counts = counts_of(ops, i0, j0, pr, affine);
        // The score comes from counts and parameters, not from the recurrences, which makes it an
        // independent check of ref_fill.
        al.score = dot(al.counts, pr.params);
        out.push_back(al);
    };
    Ops ops;
    if (!local) {
        paths(0, 0, m, n, ops, [&](const Ops& o) { add(0, 0, o); });
        return out;
    }
    // The empty alignment is added once. The loops below skip equal start and end cells, which
    // would repeat it for every cell.
    add(0, 0, Ops{});
    for (int i0 = 0; i0 <= m; ++i0)
        for (int j0 = 0; j0 <= n; ++j0)
            for (int i1 = i0; i1 <= m; ++i1)
                for (int j1 = j0; j1 <= n; ++j1) {
                    if (i1 == i0 && j1 == j0) continue;
                    paths(i0, j0, i1, j1, ops, [&](const Ops& o) { add(i0, j0, o); });
                }
    return out;
}

// guide_j of a path: the column where it enters (enter) or leaves each row.
Guide guide_of(const Aln& al, int m, int n, bool enter) {
    // All cells of the path including the start. For steps 2, 2, 0, 0 from the origin they are
    // (0,0), (0,1), (0,2), (1,3), (2,4).
    std::vector<std::pair<int, int>> cells{{al.i0, al.j0}};
    int i = al.i0, j = al.j0;
    for (std::uint8_t op : al.ops) {
        i += op != PathOp::GapInA;
        j += op != PathOp::GapInB;
        cells.push_back({i, j});
    }
    Guide g(static_cast<std::size_t>(m) + 1, -1);
    g[0] = 0;
    if (enter) {
        // Going backwards lets the first cell of a row be written last, so the entry column wins;
        // the path above gives {0, 3, 4}. The last row is set to n afterwards and overrides the
        // path.
        for (auto it = cells.rbegin(); it != cells.rend(); ++it) g[it->first] = it->second;
        g[m] = n;
    } else {
        // Here the preset comes first and the path may override it. Going forwards keeps the last
        // cell of each row, so the same path gives {2, 3, 4}.
        g[m] = n;
        for (auto [r, c] : cells) g[r] = c;
    }
    // Rows a local path does not visit are still -1 and get interpolated between the known ones.
    fill_guide_gaps(g.data(), g.data() + g.size());
    return g;
}

// ------------------------------------------------------------- fixture

template <class S>
class HardGradWalk : public ::testing::Test {
protected:
    using T = typename Traits<S>::T;
    static constexpr bool affine = Traits<S>::G == GapModel::Affine;
    static constexpr bool local = Traits<S>::M == AlignMode::Local;

    // The solver is filled from pr and its tables live in ws, so the three belong together; the
    // tests read s and ws again after grad returns.
    Problem pr;
    S s;
    DpWorkspace<T> ws;

    // Changes the sequences only. The solver still refers to the previous problem until grad,
    // guide or load runs.
    void set(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
        pr.a = a;
        pr.b = b;
    }
    Counts grad(bool pointers) {
        // A new solver drops path bytes and layout fields left by an earlier step. The filled
        // state stays in s and ws, so callers can read viterbi_score or ask for the guide
        // afterwards.
        s = S{};
        load(s, pr);
        ref_fill(s, ws, pointers);
        AlignParams g(dna());
        s.add_hard_grad(ws, g);
        return grad_vector(g);
    }
    Guide guide(bool pointers) {
        s = S{};
        load(s, pr);
        ref_fill(s, ws, pointers);
        return s.guide_from_path(ws);
    }
};

using AllSolvers = ::testing::Types<
    FullDp<float, GapModel::Linear, AlignMode::Global>, FullDp<float, GapModel::Linear, AlignMode::Local>,
    FullDp<float, GapModel::Affine, AlignMode::Global>, FullDp<float, GapModel::Affine, AlignMode::Local>,
    FullDp<double, GapModel::Linear, AlignMode::Global>, FullDp<double, GapModel::Linear, AlignMode::Local>,
    FullDp<double, GapModel::Affine, AlignMode::Global>, FullDp<double, GapModel::Affine, AlignMode::Local>,
    BandedDp<float, GapModel::Linear, AlignMode::Global>, BandedDp<float, GapModel::Linear, AlignMode::Local>,
    BandedDp<float, GapModel::Affine, AlignMode::Global>, BandedDp<float, GapModel::Affine, AlignMode::Local>,
    BandedDp<double, GapModel::Linear, AlignMode::Global>, BandedDp<double, GapModel::Linear, AlignMode::Local>,
    BandedDp<double, GapModel::Affine, AlignMode::Global>, BandedDp<double, GapModel::Affine, AlignMode::Local>>;
// Each typed test below runs for all 16 combinations of solver, score type, gap model and mode.
TYPED_TEST_SUITE(HardGradWalk, AllSolvers);

// Every alignment of tiny pairs: the walk returns the counts of an optimal one.
TYPED_TEST(HardGradWalk, TinyPairsGiveTheCountsOfAnOptimalAlignment) {
    std::mt19937 rng(11);
    int checked = 0;
    for (int trial = 0; trial < 60; ++trial) {
        // Lengths 0 to 3, empty sequences included, keep the enumeration small.
        const int m = static_cast<int>(rng() % 4), n = static_cast<int>(rng() % 4);
        this->set(random_seq(rng, m), random_seq(rng, n));
        integer_params(rng, this->pr.params, trial % 3 == 0);
        const std::vector<Aln> all = all_alignments(this->pr, this->affine, this->local);
        double best = -1e300;
        for (const Aln& al : all) best = std::max(best, al.score);
        for (bool pointers : {true, false}) {
            const Counts g = this->grad(pointers);
            EXPECT_EQ(this->s.viterbi_score, best) << "trial " << trial;
            bool found = false;
            // Integer parameters produce many ties, so the counts may match any alignment with the
            // best score. Exact comparison is valid because all sums are small integers.
            for (const Aln& al : all) found = found || (al.score == best && al.counts == g);
            EXPECT_TRUE(found) << "trial " << trial << " pointers " << pointers;
            ++checked;
        }
    }
    // 60 trials with two walks each; guards against a loop that checks nothing.
    EXPECT_EQ(checked, 120);
}

// The score is the sum of gradient times parameter, exactly, for small
// integer parameters (also in float, whose sums of small integers are exact).
TYPED_TEST(HardGradWalk, ScoreEqualsGradientDotParams) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 40; ++trial) {
        // Lengths up to 24 are beyond enumeration, so the identity between gradient and score
        // serves as the check instead.
        this->set(random_seq(rng, static_cast<int>(rng() % 25)), random_seq(rng, static_cast<int>(rng() % 25)));
        integer_params(rng, this->pr.params, trial % 4 == 0);
        for (bool pointers : {true, false}) {
            const Counts g = this->grad(pointers);
            EXPECT_EQ(dot(g, this->pr.params), this->s.viterbi_score) << trial;
            // Without an open penalty in the model its derivative has to stay 0, even though the
            // parameters hold open values.
            if (!this->affine) {
                EXPECT_EQ(g[K * K + 0], 0.0);
                EXPECT_EQ(g[K * K + 2], 0.0);
            }
        }
    }
}

// Pointer walk, score walk and every layout give bit-identical gradients and guides.
TYPED_TEST(HardGradWalk, PointerAndScoreWalksAgreeInEveryLayout) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 40; ++trial) {
        this->set(random_seq(rng, static_cast<int>(rng() % 20)), random_seq(rng, static_cast<int>(rng() % 20)));
        if (trial % 2) integer_params(rng, this->pr.params, trial % 3 == 0);  // many ties
        else real_params(rng, this->pr.params);
        // The row-major walk along pointer bytes is the reference; its guide is taken before the
        // loop below refills the workspace.
        const Counts ref = this->grad(true);
        const Guide ref_guide = this->s.guide_from_path(this->ws);
        for (int layout = 0; layout < 3; ++layout)
            for (bool pointers : {true, false}) {
                auto& s = this->s;
                // The solver is reset and the table filled again for each combination because the
                // relayout functions rewrite the workspace in place.
                s = {};
                load(s, this->pr);
                ref_fill(s, this->ws, pointers);
                // Widths from 1 to 8, including ones that do not divide the number of columns and
                // leave padding in the last vectors.
                if (layout == 1) make_striped(s, this->ws, 1 + static_cast<int>(rng() % 8));
                if (layout == 2) make_interpair(s, this->ws, 4, static_cast<int>(rng() % 4), static_cast<int>(rng() % 3));
                AlignParams g(dna());
                s.add_hard_grad(this->ws, g);
                EXPECT_EQ(grad_vector(g), ref) << trial << " layout " << layout << " ptr " << pointers;
                EXPECT_EQ(s.guide_from_path(this->ws), ref_guide) << trial << " layout " << layout;
                // Keeps the call below from being compiled for linear solvers; it is tested for
                // the affine model only.
                if constexpr (HardGradWalk<TypeParam>::affine) {
                    AlignParams g2(dna());
                    // Starts with wrong contents and usually a wrong length, so equality shows
                    // that the guide is replaced and not extended.
                    Guide guide{99, 98};
                    s.add_hard_grad_with_guide(this->ws, g2, &guide);
                    EXPECT_EQ(grad_vector(g2), ref);
                    EXPECT_EQ(guide, ref_guide);
                    AlignParams g3(dna());
                    // A null guide asks for the gradient alone, which must come out the same.
                    s.add_hard_grad_with_guide(this->ws, g3, nullptr);
                    EXPECT_EQ(grad_vector(g3), ref);
                }
            }
    }
}

// With a unique optimum: the guide is the traceback rule's (the column where
// the path leaves each row); path bytes of the same alignment give the same
// counts and the path-byte rule's guide (where it enters each row).
TYPED_TEST(HardGradWalk, GuidesAndPathBytesOfTheUniqueOptimum) {
    std::mt19937 rng(23);
    int unique = 0;
    for (int trial = 0; trial < 80; ++trial) {
        const int m = static_cast<int>(rng() % 4), n = static_cast<int>(rng() % 5);
        this->set(random_seq(rng, m), random_seq(rng, n));
        real_params(rng, this->pr.params);
        // A penalty of -0.3 pays for every gap step in A, so the optimum contains gaps that
        // ordinary parameters would avoid.
        if (trial % 5 == 0) this->pr.params.gap_open_a = this->pr.params.gap_extend_a = -0.3;  // long gaps
        const std::vector<Aln> all = all_alignments(this->pr, this->affine, this->local);
        const Aln* top = nullptr;
        double second = -1e300;
        for (const Aln& al : all) {
            // Keeps the best and the runner-up in one pass: scores 1, 3, 2 give top = 3 and second
            // = 2. An equal score goes to second, so a tie shows as a margin of 0.
            if (!top || al.score > top->score) {
                if (top) second = std::max(second, top->score);
                top = &al;
            } else {
                second = std::max(second, al.score);
            }
        }
        // Float needs a clear margin; local prefixes of score 0 make ties too.
        if (top->score - second < 1e-3) continue;
        ++unique;
        for (bool pointers : {true, false}) {
            EXPECT_EQ(this->grad(pointers), top->counts) << trial;
            EXPECT_EQ(this->s.guide_from_path(this->ws), guide_of(*top, m, n, false)) << trial;
        }
        // From here the same alignment is supplied as path bytes. With has_path set the solver
        // follows them and not the tables, which changes the guide rule from leaving to entering
        // column.
        auto& s = this->s;
        s.path = top->ops;
        s.path_start_i = top->i0;
        s.path_start_j = top->j0;
        s.has_path = 1;
        AlignParams g(dna());
        s.add_hard_grad(this->ws, g);
        EXPECT_EQ(grad_vector(g), top->counts) << trial;
        EXPECT_EQ(s.guide_from_path(this->ws), guide_of(*top, m, n, true)) << trial;
    }
    // Trials without a clear optimum are skipped, so this bound ensures that enough of them were
    // really checked.
    EXPECT_GT(unique, 30);
}

// Central differences of the best score along random directions.
TYPED_TEST(HardGradWalk, FiniteDifferencesMatchTheGradient) {
    // A step of 1e-6 would drown in float rounding, so only the double solvers are measured.
    if constexpr (!std::is_same_v<typename HardGradWalk<TypeParam>::T, double>) {
        GTEST_SKIP() << "differences are taken in double";
    } else {
        std::mt19937 rng(31);
        std::normal_distribution<double> nd;
        for (int trial = 0; trial < 20; ++trial) {
            this->set(random_seq(rng, 3 + static_cast<int>(rng() % 15)), random_seq(rng, 3 + static_cast<int>(rng() % 15)));
            real_params(rng, this->pr.params);
            const Counts g = this->grad(trial % 2 == 0);
            const AlignParams base = this->pr.params;
            // One random direction over all 20 parameters tests the full gradient with two extra
            // fills.
            Counts dir(K * K + 4);
            for (double& d : dir) d = nd(rng);
            auto shifted = [&](double h) {
                AlignParams p = base;
                for (int k = 0; k < K * K; ++k) p.matrix[k] += h * dir[k];
                p.gap_open_a += h * dir[K * K + 0];
                p.gap_extend_a += h * dir[K * K + 1];
                p.gap_open_b += h * dir[K * K + 2];
                p.gap_extend_b += h * dir[K * K + 3];
                // load hands over a pointer to pr.params, so the shifted values have to be stored
                // there; the caller puts base back afterwards. A local solver and workspace keep
                // the fixture's own state out of it.
                this->pr.params = p;
                TypeParam s2;
                load(s2, this->pr);
                DpWorkspace<double> ws2;
                ref_fill(s2, ws2, false);
                return s2.viterbi_score;
            };
            const double h = 1e-6;
            // The best score is piecewise linear in the parameters, so the central difference
            // equals the slope up to rounding as long as the optimum does not change within the
            // step.
            const double fd = (shifted(h) - shifted(-h)) / (2 * h);
            this->pr.params = base;
            double expect = 0.0;
            for (std::size_t k = 0; k < dir.size(); ++k) expect += g[k] * dir[k];
            EXPECT_NEAR(fd, expect, 1e-6 * (1.0 + std::fabs(expect))) << trial;
        }
    }
}

TYPED_TEST(HardGradWalk, EmptySequences) {
    const bool affine = this->affine, local = this->local;
    struct Case { int m, n; };
    for (const Case c : {Case{0, 0}, Case{0, 5}, Case{4, 0}}) {
        this->set(std::vector<std::uint8_t>(c.m, 1), std::vector<std::uint8_t>(c.n, 2));
        this->pr.params.gap_open_a = 3;
        this->pr.params.gap_extend_a = 1;
        this->pr.params.gap_open_b = 2;
        this->pr.params.gap_extend_b = 0.5;
        for (bool pointers : {true, false}) {
            Counts want(K * K + 4, 0.0);
            // With one sequence empty the global alignment is a single gap run: 0 by 5 gives five
            // extensions and, in the affine model, one open. A local alignment is empty and adds
            // nothing.
            if (!local && c.n > 0) {
                want[K * K + 1] = -c.n;
                if (affine) want[K * K + 0] = -1;
            }
            if (!local && c.m > 0) {
                want[K * K + 3] = -c.m;
                if (affine) want[K * K + 2] = -1;
            }
            EXPECT_EQ(this->grad(pointers), want) << c.m << "x" << c.n;
            const Guide g = this->s.guide_from_path(this->ws);
            // With m = 0 the guide has one entry that is both first and last row: a global path
            // leaves it at column n, a local one stays at 0.
            if (c.m == 0) EXPECT_EQ(g, Guide{local ? 0 : c.n});
            else EXPECT_EQ(g, Guide(c.m + 1, 0));
        }
    }
}

// Every substitution negative, gaps non-negative: the empty local alignment.
TYPED_TEST(HardGradWalk, EmptyLocalAlignmentAddsNothing) {
    if (!this->local) GTEST_SKIP();
    this->set({0, 1, 2, 3, 0}, {1, 2, 3});
    // With no positive pair and positive gap costs no cell exceeds 0, so the fill leaves the end
    // at (0, 0) and the guide consists of interpolation alone.
    for (double& x : this->pr.params.matrix) x = -1;
    this->pr.params.gap_open_a = this->pr.params.gap_open_b = 1;
    this->pr.params.gap_extend_a = this->pr.params.gap_extend_b = 1;
    for (bool pointers : {true, false}) {
        EXPECT_EQ(this->grad(pointers), Counts(K * K + 4, 0.0));
        EXPECT_EQ(this->s.end_i, 0);
        // entry i = n * i / m between the presets 0 and n
        EXPECT_EQ(this->s.guide_from_path(this->ws), (Guide{0, 0, 1, 1, 2, 3}));
    }
}

// A gap in B directly followed by a gap in A: two opens, from every source.
TYPED_TEST(HardGradWalk, GapInBThenGapInAOpensTwice) {
    if (!this->affine || this->local) GTEST_SKIP();
    // A single mismatch would cost 10, while two separate gaps of length 1 cost (1 + 1) + (1 + 1)
    // = 4, so the optimum is the pair of gaps.
    this->set({0}, {1});
    for (double& x : this->pr.params.matrix) x = -10;
    this->pr.params.gap_open_a = this->pr.params.gap_open_b = 1;
    this->pr.params.gap_extend_a = this->pr.params.gap_extend_b = 1;
    Counts want(K * K + 4, 0.0);
    want[K * K + 0] = want[K * K + 1] = want[K * K + 2] = want[K * K + 3] = -1;
    for (bool pointers : {true, false}) {
        EXPECT_EQ(this->grad(pointers), want);
        EXPECT_EQ(this->s.viterbi_score, -4.0);
    }
    auto& s = this->s;
    // Both orders of the two gaps count the same opens and extensions, so the path bytes must
    // match the table walk whichever order it chose.
    for (const Ops& ops : {Ops{1, 2}, Ops{2, 1}}) {
        s.path = ops;
        s.path_start_i = s.path_start_j = 0;
        s.has_path = 1;
        AlignParams g(dna());
        s.add_hard_grad(this->ws, g);
        EXPECT_EQ(grad_vector(g), want);
    }
}

// Path bytes: a leading diagonal counts no open; a leading gap counts one.
TYPED_TEST(HardGradWalk, PathBytesCountRunsFromTheFirstStep) {
    // No table is filled in this test: path bytes, the start cell and the loaded sequences are
    // enough for the gradient.
    this->set({0, 1, 2, 3}, {0, 1, 2, 3, 0});
    auto& s = this->s;
    load(s, this->pr);
    struct Case { Ops ops; int i0, j0; };
    // The first two paths cover the whole 4 by 5 lattice, one starting with a diagonal and one
    // with a gap; the others start off the origin or are empty.
    const Case cases[] = {{{0, 2, 2, 0, 1, 0}, 0, 0}, {{2, 0, 0, 1, 0, 2}, 0, 0},
                          {{1, 1, 2, 0}, 0, 1}, {{0, 0}, 1, 2}, {{}, 0, 0}};
    for (const Case& c : cases) {
        s.path = c.ops;
        s.path_start_i = c.i0;
        s.path_start_j = c.j0;
        s.has_path = 1;
        s.has_pointers = 1;  // path bytes come first
        AlignParams g(dna());
        s.add_hard_grad(this->ws, g);
        EXPECT_EQ(grad_vector(g), counts_of(c.ops, c.i0, c.j0, this->pr, this->affine));
    }
    // One pair of code 0 over code 0, then a run of two gaps in A: a single open, two extensions
    // and one count in matrix[0]. The switch to path bytes is still on from the loop.
    s.path = {0, 2, 2};
    s.path_start_i = s.path_start_j = 0;
    AlignParams g(dna());
    s.add_hard_grad(this->ws, g);
    EXPECT_EQ(g.gap_open_a, this->affine ? -1.0 : 0.0);
    EXPECT_EQ(g.gap_extend_a, -2.0);
    EXPECT_EQ(g.matrix[0], 1.0);
}

// A global path that begins with a horizontal run: row 0 records 0 from path
// bytes (where the path enters) and the run length from a traceback.
TYPED_TEST(HardGradWalk, LeadingHorizontalRunGuideRules) {
    if (this->local) GTEST_SKIP();
    this->set({0, 1}, {2, 3, 0, 1});
    for (double& x : this->pr.params.matrix) x = -5;
    // Two pairs worth 5 lie at the end of b, so the best path skips two columns first and scores
    // 10 - 2 = 8.
    this->pr.params.matrix[0 * K + 0] = 5;  // a_1 = A over b_3 = A
    this->pr.params.matrix[1 * K + 1] = 5;  // a_2 = C over b_4 = C
    this->pr.params.gap_open_a = 0;
    this->pr.params.gap_extend_a = 1;
    this->pr.params.gap_open_b = this->pr.params.gap_extend_b = 1;
    for (bool pointers : {true, false}) {
        EXPECT_EQ(this->guide(pointers), (Guide{2, 3, 4}));
        Counts g = this->grad(pointers);
        EXPECT_EQ(g[K * K + 1], -2.0);
        EXPECT_EQ(g[0], 1.0);
        EXPECT_EQ(g[1 * K + 1], 1.0);
    }
    auto& s = this->s;
    // The same alignment as bytes: two gaps in A, then two diagonals.
    s.path = {2, 2, 0, 0};
    s.path_start_i = s.path_start_j = 0;
    s.has_path = 1;
    EXPECT_EQ(s.guide_from_path(this->ws), (Guide{0, 3, 4}));
}

TYPED_TEST(HardGradWalk, AccumulatesAndChecksTheAlphabet) {
    std::mt19937 rng(3);
    this->set(random_seq(rng, 9), random_seq(rng, 7));
    integer_params(rng, this->pr.params, false);
    const Counts once = this->grad(true);
    AlignParams g(dna());
    // Two calls on one gradient must add up to exactly twice the single result, which shows that
    // the function adds and does not overwrite.
    this->s.add_hard_grad(this->ws, g);
    this->s.add_hard_grad(this->ws, g);
    Counts twice = once;
    for (double& x : twice) x *= 2;
    EXPECT_EQ(grad_vector(g), twice);

    // Same number of letters but a different last one, so a comparison of sizes alone would let it
    // pass.
    AlignParams other(Alphabet::get("ACGU"));
    // A marker value: finding 7 again at the end shows that a refused call left the gradient
    // untouched.
    other.gap_open_a = 7;
    const std::string msg = "ulmora: gradient alphabet \"ACGU\" does not match params alphabet \"ACGT\"";
    auto expect_refusal = [&](auto&& f) {
        try {
            f();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            // typeid demands this exact exception type, while a catch clause or EXPECT_THROW would
            // also accept a derived one.
            EXPECT_EQ(typeid(e), typeid(std::invalid_argument));
            EXPECT_EQ(std::string(e.what()), msg);
        }
    };
    expect_refusal([&] { this->s.checked_grad_matrix(other); });
    expect_refusal([&] { this->s.add_hard_grad(this->ws, other); });
    if constexpr (HardGradWalk<TypeParam>::affine) {
        Guide guide{1, 2, 3};
        expect_refusal([&] { this->s.add_hard_grad_with_guide(this->ws, other, &guide); });
        // The alphabet check has to come before the guide is written, or the caller would lose its
        // old guide on failure.
        EXPECT_EQ(guide, (Guide{1, 2, 3}));
    }
    EXPECT_EQ(other.gap_open_a, 7.0);
    for (double x : other.matrix) EXPECT_EQ(x, 0.0);
    AlignParams same(Alphabet::get("ACGT"));
    // On success the function returns the gradient's own matrix storage, not a copy, so writes
    // through the pointer reach the gradient.
    EXPECT_EQ(this->s.checked_grad_matrix(same), same.matrix.data());
}

// Local alignment preceded by a zero-score prefix: the walk stops at the
// first M cell of value 0 and does not count that cell's pair.
TYPED_TEST(HardGradWalk, LocalWalkStopsAtAZeroCell) {
    if (!this->local) GTEST_SKIP();
    // a = G A A, b = T A A: G/T scores 0, A/A 2.
    this->set({2, 0, 0}, {3, 0, 0});
    for (double& x : this->pr.params.matrix) x = -3;
    // G over T scores 0, so cell (1, 1) is 0 and a stop. The two A pairs then bring the diagonal
    // to 2 and 4, and only they are counted.
    this->pr.params.matrix[2 * K + 3] = 0;
    this->pr.params.matrix[0] = 2;
    this->pr.params.gap_open_a = this->pr.params.gap_open_b = 2;
    this->pr.params.gap_extend_a = this->pr.params.gap_extend_b = 2;
    for (bool pointers : {true, false}) {
        Counts want(K * K + 4, 0.0);
        want[0] = 2;
        EXPECT_EQ(this->grad(pointers), want);
        // The walk still records column 1 for row 1, the zero cell where it stops, although that
        // cell's pair is not counted.
        EXPECT_EQ(this->s.guide_from_path(this->ws), (Guide{0, 1, 2, 3}));
    }
}

}  // namespace
}  // namespace ulmora
