// Cell arithmetic shared by every hard (Viterbi) fill. Each candidate and
// each maximum is written in one fixed form, because the SIMD kernels follow
// the same forms and every fill must agree with them bit for bit:
//  - a maximum keeps the earlier candidate unless a later one is strictly
//    greater (order M, X, Y; linear: diagonal, up, left);
//  - a gap opening is (v - open) - extend, two subtractions;
//  - a border value is -((T)k * extend + open), one multiplication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/path.h"
#include "module/value_types.h"

namespace ulmora {
namespace viterbi {

template <class T>
inline T neg_inf() {
    return -std::numeric_limits<T>::infinity();
}

// `first` unless `later` is strictly greater.
template <class T>
inline T keep_first(T first, T later) {
    return later > first ? later : first;
}

// Largest of three in the order M, X, Y.
template <class T>
inline T best3(T m, T x, T y) {
    const T t = x > m ? x : m;
    return y > t ? y : t;
}

// The state a maximum picks: M if it is >= both others, else X if X >= Y.
template <class T>
inline std::uint8_t state3(T m, T x, T y) {
    if (m >= x && m >= y) return 0;
    return x >= y ? 1 : 2;
}

template <class T>
inline T pick3(std::uint8_t state, T m, T x, T y) {
    return state == 0 ? m : (state == 1 ? x : y);
}

// -((T)k * e + o): the affine border after k gap steps.
template <class T>
inline T affine_border(std::int64_t k, T e, T o) {
    return -(static_cast<T>(k) * e + o);
}

// -((T)k * e): the linear border after k gap steps.
template <class T>
inline T linear_border(std::int64_t k, T e) {
    return -(static_cast<T>(k) * e);
}

// Local floor: a value below 0 becomes +0; -0 and NaN pass unchanged.
template <class T>
inline T floor0(T v) {
    return v < T(0) ? T(0) : v;
}

// The four gap costs in the element type, each double rounded once.
template <class T>
struct GapCosts {
    T oa, ea, ob, eb;
    explicit GapCosts(const AlignParams& p)
        : oa(static_cast<T>(p.gap_open_a)),
          ea(static_cast<T>(p.gap_extend_a)),
          ob(static_cast<T>(p.gap_open_b)),
          eb(static_cast<T>(p.gap_extend_b)) {}
};

// Row 0 of an anchored affine block (Hirschberg half pass, anchored best-cell
// pass): VM(0, 0) = start, then horizontal gap steps only. The left neighbour
// is carried in registers: GCC 12 at -O3 miscompiled this loop when it read
// back the cell it had just stored.
template <class T>
inline void affine_row0(T* pm, T* px, T* py, int cols, T start, const GapCosts<T>& g) {
    const T ninf = neg_inf<T>();
    pm[0] = start;
    px[0] = ninf;
    py[0] = ninf;
    T lm = start, lx = ninf, ly = ninf;
    for (int j = 1; j <= cols; ++j) {
        ly = best3((lm - g.oa) - g.ea, (lx - g.oa) - g.ea, ly - g.ea);
        pm[j] = ninf;
        px[j] = ninf;
        py[j] = ly;
        lm = ninf;
        lx = ninf;
    }
}

// The kernel table a routine dispatches to, or null for scalar code: Auto is
// resolved through the process-wide level, ScalarFallback (and anything
// outside the table) runs scalar code.
inline const KernelTable* kernel_table_for(std::int32_t isa_level) {
    const int level = resolve_isa_level(isa_level);
    if (level < 0 || level >= kKernelTableCount) return nullptr;
    return &kernel_tables[level];
}

// Grows a buffer of the call's workspace to at least n elements, looking
// for an interrupt while a large growth zeroes and copies.
template <class T>
inline void grow(HugeVector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize_with_looks(n);
}

// The affine global end: the best state at (m, n), ties M, X, Y.
template <class Solver, class T>
inline void record_global_end(Solver& s, const T* vm, const T* vx, const T* vy) {
    const std::int32_t m = s.rows, n = s.cols;
    const T a_m = s.score_cell(vm, m, n);
    const T a_x = s.score_cell(vx, m, n);
    const T a_y = s.score_cell(vy, m, n);
    const std::uint8_t st = state3(a_m, a_x, a_y);
    s.end_i = m;
    s.end_j = n;
    s.end_state = st;
    s.viterbi_score = static_cast<double>(pick3(st, a_m, a_x, a_y));
}

// After a row kernel reported a new best row maximum: the first column of
// the row (offset r, columns lo..hi) that holds it becomes the end cell.
template <class Solver>
inline void record_row_end(Solver& s, const double* vm, const double* vx, const double* vy,
                           std::int64_t r, std::int32_t i, std::int32_t lo, std::int32_t hi,
                           double rmax) {
    for (std::int32_t j = lo; j <= hi; ++j) {
        const double t = vy[r + j] > vx[r + j] ? vy[r + j] : vx[r + j];
        const double c = vm[r + j] < t ? t : vm[r + j];
        if (c == rmax) {
            s.end_i = i;
            s.end_j = j;
            s.end_state = state3(vm[r + j], vx[r + j], vy[r + j]);
            return;
        }
    }
}

}  // namespace viterbi
}  // namespace ulmora
