// Argument record of the per-pair log-space forward-backward kernels (linear
// and affine gaps) and their scalar twins. The caller zeroes it, fills the
// inputs, makes one call and reads the outputs back; the kernel allocates
// nothing and works only in the buffers the record names.
#pragma once

#include <cstdint>

namespace ulmora {

// Row buffers a call uses, each row_len doubles from rows + 8 + k * row_len
// (index -8 .. row_len - 9 of a row may be read). A buffer that holds row i
// keeps column j at index j - span_lo[i] in a band (whole rows: index j).
inline constexpr int kLogSoftRows = 16;
// A band's row buffers go on past the two profile rows (after the
// kLogSoftRows) with its working rows (kernels/log_soft.h, windows).
inline constexpr int kLogSoftWorkRows = 7;
// Doubles past column n + 1 that a row buffer, a profile row and the end of
// each forward table must hold: whole vectors are loaded past a range's end.
inline constexpr int kLogSoftPad = 24;
// Cells of a fill that a cell of a log pass's row loop takes as long as (its
// exps and logs; some 30 ns against one or two): the loops look for an
// interrupt after kCellsPerPoll / kLogSoftCellWork of their cells, as often
// in time as a fill.
inline constexpr std::int64_t kLogSoftCellWork = 32;

struct LogSoftArgs {
    std::int32_t len_a;          // m, rows
    std::int32_t len_b;          // n, columns
    std::int32_t alphabet_size;  // K
    const std::uint8_t* seq_a;
    const std::uint8_t* seq_b;
    // Whole rows: K rows of profile_stride >= n + 2 + kLogSoftPad values:
    // entry j of row c (1 <= j <= n) is S[c][b_j] of the installed
    // parameters, the others 0. A band: null, and the kernel lays out each
    // row's profile over its span from the K x K scores in matrix into the
    // two rows of prof_rows (row_len values each, as the row buffers), so
    // no buffer of a band is as long as B.
    const double* profile;
    std::int64_t profile_stride;
    const double* matrix;
    double* prof_rows;
    double gap_open_a;  // unread with linear gaps
    double gap_extend_a;
    double gap_open_b;
    double gap_extend_b;
    std::int32_t local;
    std::int32_t full;
    std::int32_t col0_rows;       // global: rows 1..col0_rows of column 0 carry the boundary run
    std::int32_t row0_cols;       // global: columns 1..row0_cols of row 0 carry it
    std::int32_t col0_span_rows;  // local: rows 0..col0_span_rows-1 hold the start at column 0
    // m + 1 entries each: the band lo(i)..hi(i) of row i and its span (the
    // cells a recurrence over the row's neighbourhood can read).
    const std::int32_t* row_lo;
    const std::int32_t* row_hi;
    const std::int32_t* span_lo;
    const std::int32_t* span_hi;
    std::int64_t stride;  // n + 1
    // Null for whole rows of `stride` values. Else m + 1 entries: row i of
    // every table below holds only its own columns own_lo[i] .. own_hi[i]
    // (dp/soft_bands.h, banded_own_offsets), cell (i, j) at entry
    // row_offset[i] + j, so a band costs its own cells.
    const std::int64_t* row_offset;
    const std::int32_t* own_lo;
    const std::int32_t* own_hi;
    // Forward tables, (m + 1) * stride + kLogSoftPad doubles each; with
    // linear gaps only fwd_m.
    double* fwd_m;
    double* fwd_x;
    double* fwd_y;
    // Affine gaps: tables of the forward's state sums (m (+) x (+) y) and of
    // its open terms into X and into Y, cell by cell, for the counts (the
    // geometry of the forward tables; null with linear gaps).
    double* keep_sum;
    double* keep_open_x;
    double* keep_open_y;
    double* rows;  // kLogSoftRows row buffers, see above
    std::int64_t row_len;
    // The columns of the widest span (n + 1 with whole rows): the row
    // buffers' entries 0 .. row_width + kLogSoftPad - 2 are in range.
    std::int32_t row_width;
    // Outputs. subst_counts (K * K, added into) receives the expected
    // substitution counts; the gap terms are the expected numbers of events,
    // positive, in AlignParams gap order (opens 0 with linear gaps), and the
    // three totals the letters' conservation check reads.
    double* subst_counts;
    double log_z;
    double gap_events[4];
    double subst_total;
    double h_steps;
    double v_steps;
    std::int32_t* guide;  // null, or m + 1 entries: the posterior guide
    // Non-zero: the forward pass alone, for log_z; no count, guide or
    // backward row is written.
    std::int32_t forward_only;
};

}  // namespace ulmora
