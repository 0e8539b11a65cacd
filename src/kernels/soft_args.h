// Argument record of the per-pair scaled forward-backward kernels (linear and
// affine gaps) and their scalar twins. The caller zeroes it, fills the inputs,
// makes one call and reads the outputs back; the kernel allocates nothing and
// works only in the buffers the record names.
#pragma once

#include <cstdint>

namespace ulmora {

// The columns of a block of the bound on what a local backward pass loses
// (kernels/scaled_soft_common.h, SoftDeficit), which keeps a byte of flags
// per block and slot.
constexpr std::int32_t kSoftDeficitBlock = 64;

struct ScaledSoftArgs {
    std::int32_t len_a;          // m, rows
    std::int32_t len_b;          // n, columns
    std::int32_t alphabet_size;  // K
    const std::uint8_t* seq_a;
    const std::uint8_t* seq_b;
    // K rows of profile_stride >= n+2 values: entry j+1 of row c is
    // exp(S[c][b_j]/T), entries 0 and n+1 are 0. Unused with windows (below).
    const double* profile;
    std::int64_t profile_stride;
    double open_factor_a;    // exp(-(gap_extend_a + gap_open_a)/T); 0 with linear gaps
    double extend_factor_a;  // exp(-gap_extend_a/T)
    double open_factor_b;
    double extend_factor_b;
    std::int32_t local;
    std::int32_t full;
    std::int32_t col0_rows;  // global: rows 1..col0_rows of column 0 carry the boundary run
    std::int32_t row0_cols;  // global: columns 1..row0_cols of row 0 carry it
    // m+1 entries each: forward columns from column 1, the same counted from
    // column 0, and the cells that may be read or cleared around them.
    const std::int32_t* row_lo;
    const std::int32_t* row_hi;
    const std::int32_t* row_lo0;
    const std::int32_t* row_hi0;
    const std::int32_t* span_lo;
    const std::int32_t* span_hi;
    std::int64_t stride;  // n+1
    // Null for whole rows of `stride` values. Else m+1 entries, and the
    // pass runs in windows: row i of a forward table keeps only its own
    // columns own_lo[i] .. own_hi[i], cell (i, j) at entry
    // row_offset[i] + j, so a band costs its own cells and never a page of
    // the columns it does not reach.
    const std::int64_t* row_offset;
    const std::int32_t* own_lo;
    const std::int32_t* own_hi;
    // With windows, a row is computed and read over its span in buffers of
    // window_len values, column j of row i at entry j - span_lo[i]: the row
    // buffers, two working rows per state (M, X, Y; linear gaps: the first
    // two), which the forward pass copies into the tables and the backward
    // pass fills back from them (the even rows' only: row_bufs[0..2] may be
    // the odd rows' working rows), and two profile rows, which the pass
    // fills from exp_subst (K*K values, row c at c*K).
    std::int32_t window_len;
    double* work_rows[6];
    double* profile_rows[2];
    const double* exp_subst;
    double* fwd_vm;
    double* fwd_vx;  // null with linear gaps
    double* fwd_vy;
    double* row_bufs[6];  // n+2 values each; window_len with windows
    std::int32_t* row_exp;
    double* row_mass;
    double* row_max;
    double* subst_grad;  // K*K, added into
    double* letter_acc;  // K values of scratch
    double log_z;
    double grad_gap_open_a;
    double grad_gap_extend_a;
    double grad_gap_open_b;
    double grad_gap_extend_b;
    std::int32_t ok;
    std::int32_t* guide;  // null, or m+1 entries
    // Null, or the columns of B by letter, for rows that span columns 1..n:
    // the letters of B in groups of 8 lanes (letter_lanes: the letter of each
    // lane, -1 for none), group g taking letter_steps[g] steps of 8 entries
    // in letter_cols, step t holding for each lane the column of its letter's
    // t-th occurrence (from 1, in column order), or 0 past its last one.
    const std::int32_t* letter_cols;
    const std::int32_t* letter_steps;
    const std::int32_t* letter_lanes;
    std::int32_t letter_groups;
    // Output beside ok: whether a value came so near a limit that another
    // build could judge the pair otherwise (see kernels/scaled_soft_common.h).
    std::int32_t unsure;
    // m+1 entries of scratch, or null: where each forward row's nonzero
    // values begin (see soft_zero_lead in kernels/scaled_soft.h).
    std::int32_t* row_zero;
    // Six rows of n+2 values each for the bound on what the backward pass
    // of a local pair loses (kernels/scaled_soft_common.h, SoftDeficit), or
    // null: a local pair that needs that bound then fails the pass. With
    // windows the first five are windows, and the sixth holds the bound's
    // flags, three bytes a block of kSoftDeficitBlock columns.
    double* deficit_rows[6];
};

}  // namespace ulmora
