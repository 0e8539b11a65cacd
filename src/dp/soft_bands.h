// The column ranges of the soft passes over a full or banded solver, shared
// by the scaled driver and the log-space passes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dp/dp_problem.h"
#include "module/options.h"

namespace ulmora {

// Column ranges of the soft passes. Whole rows for the full solver; for the
// banded one row i covers max(0, g[i] - w) .. hi(i), the last row reaching n in
// global mode and min(n, w + g[m]) in local mode. In global mode row 0 always
// starts at column 0: its leading horizontal run is written by the forward
// boundary whatever the band, so the backward pass and the counts must see
// those cells too, or the gap counts fall short of the forward total.
template <AlignMode M>
struct SoftBands {
    const std::int32_t* g = nullptr;
    std::int32_t w = 0;
    std::int32_t m = 0;
    std::int32_t n = 0;
    bool banded = false;

    std::int32_t lo(std::int32_t i) const {
        if (!banded) return 0;
        if (M == AlignMode::Global && i == 0) return 0;
        const std::int32_t v = g[i] - w;
        return v > 0 ? v : 0;
    }
    std::int32_t hi(std::int32_t i) const {
        if (!banded) return n;
        if (i == m) {
            if (M == AlignMode::Global) return n;
            const std::int32_t v = w + g[m];
            return v < n ? v : n;
        }
        const std::int32_t gi = g[i];
        const std::int32_t gn = g[i + 1] - 1;
        const std::int32_t v = w + (gi > gn ? gi : gn);
        return v < n ? v : n;
    }
    // The bands of rows i-1, i and i+1 widened by one column each side: every
    // cell a recurrence over row i's neighbourhood can read.
    void span(std::int32_t i, std::int32_t& s_lo, std::int32_t& s_hi) const {
        if (!banded) {
            s_lo = 0;
            s_hi = n;
            return;
        }
        s_lo = lo(i);
        s_hi = hi(i);
        if (i > 0) {
            const std::int32_t l = lo(i - 1);
            const std::int32_t h = hi(i - 1);
            if (l < s_lo) s_lo = l;
            if (h > s_hi) s_hi = h;
        }
        if (i < m) {
            const std::int32_t l = lo(i + 1);
            const std::int32_t h = hi(i + 1);
            if (l < s_lo) s_lo = l;
            if (h > s_hi) s_hi = h;
        }
        s_lo = s_lo - 1 > 0 ? s_lo - 1 : 0;
        s_hi = s_hi + 1 < n ? s_hi + 1 : n;
    }
    // Row i's own columns, which a banded soft pass keeps between its passes
    // (banded_own_offsets).
    void own(std::int32_t i, std::int32_t& o_lo, std::int32_t& o_hi) const {
        std::int32_t sl = 0;
        std::int32_t sh = 0;
        span(i, sl, sh);
        o_lo = i == 0 || sl == 0 ? sl : lo(i) - 1;
        o_hi = i == 0 ? sh : hi(i);
    }
    // Rows 0, 1, ... whose span reaches column 0 (all of them without a
    // band): the only rows whose column 0 anything reads. Spans start left
    // to right, so these rows lead.
    std::int32_t col0_span_rows() const {
        std::int32_t k = 0;
        std::int32_t s_lo = 0;
        std::int32_t s_hi = 0;
        while (k <= m) {
            span(k, s_lo, s_hi);
            if (s_lo > 0) break;
            ++k;
        }
        return k;
    }
    // Leading rows 1, 2, ... whose band contains column 0.
    std::int32_t col0_rows() const {
        if (!banded) return m;
        std::int32_t k = 0;
        while (k < m && g[k + 1] <= w) ++k;
        return k;
    }
};

// The own columns of each row of a banded soft pass, which keeps only these
// in its tables (ScaledSoftArgs::own_lo, LogSoftArgs::own_lo): the band and
// the column before it, which the backward passes read of the row they
// compute, from column 0 where the span reaches it (a local row's start
// weight); row 0 its whole span (a local row 0 starts in every column of
// it). Written into lo and hi (m+1 entries each) unless they are null; the
// rows lie back to back from entry 0, cell (i, j) at off[i] + j, and pad
// values of slack follow the last row, for loads of whole vectors past a
// range's end. Returns the cells a table takes: B once beside 2 x band + 3
// columns a row, row 0's span and the reach to column 0 of the leading rows
// (a span at most).
template <AlignMode M>
std::size_t banded_own_offsets(const SoftBands<M>& bd, std::int64_t pad, std::int32_t* lo, std::int32_t* hi,
                               std::vector<std::int64_t>& off) {
    off.resize(static_cast<std::size_t>(bd.m) + 1);
    std::int64_t at = 0;
    for (std::int32_t i = 0; i <= bd.m; ++i) {
        const std::size_t x = static_cast<std::size_t>(i);
        std::int32_t l = 0;
        std::int32_t h = 0;
        bd.own(i, l, h);
        if (lo != nullptr) {
            lo[x] = l;
            hi[x] = h;
        }
        off[x] = at - l;
        at += static_cast<std::int64_t>(h) - l + 1;
    }
    return static_cast<std::size_t>(at + pad);
}

// The columns of the widest row span (n + 1 without a band): the length of
// the banded log pass's row buffers.
template <AlignMode M>
std::int32_t widest_span(const SoftBands<M>& bd) {
    if (!bd.banded) return bd.n + 1;
    std::int32_t w = 1;
    for (std::int32_t i = 0; i <= bd.m; ++i) {
        std::int32_t lo = 0;
        std::int32_t hi = 0;
        bd.span(i, lo, hi);
        if (hi - lo + 1 > w) w = hi - lo + 1;
    }
    return w;
}

template <AlignMode M, class T>
SoftBands<M> bands_of(const DpSolverBase<T>& s, bool banded) {
    SoftBands<M> b;
    b.g = s.guide_j.data();
    b.w = s.band;
    b.m = s.rows;
    b.n = s.cols;
    b.banded = banded;
    return b;
}

// The loaded pair as a soft pass's memory estimate sees it: with a band,
// the widest span of the loaded guide too (none before a pair is loaded).
template <GapModel G, class T, AlignMode M>
PairExtent soft_extent(const FullDp<T, G, M>& s) {
    return pair_extent<G>(s);
}
template <GapModel G, class T, AlignMode M>
PairExtent soft_extent(const BandedDp<T, G, M>& s) {
    PairExtent p = pair_extent<G>(s);
    if (s.problem_set && s.guide_j.size() == static_cast<std::size_t>(s.rows) + 1) {
        p.soft_span = widest_span(bands_of<M>(s, true));
        p.soft_span_band = s.band;
    }
    return p;
}

}  // namespace ulmora
