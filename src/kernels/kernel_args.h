// Argument records of the SIMD kernels. Each kernel family defines its record
// next to its body; the kernel table only needs the names.
#pragma once

#include <cstdint>

namespace ulmora {

template <class T> struct DpWorkspace;

// Where a long pair's row loop (a kernel's or a driver's) may stop its call:
// throws when the call is interrupted (see batch/workers.h). Both are out of
// line, built without ISA flags, so a kernel unit only calls them.
void interruption_point();
// Runs of the interrupt hook in progress on the calling thread: a call that
// a signal handler makes at a look starts inside one more run than the call
// whose look ran that handler.
int interrupt_hook_runs() noexcept;
// Cells of a long pair between two looks for an interrupt: a few
// milliseconds of any fill, far more than a look costs. Loops without rows
// (presetting tables, zeroing buffers, encoding letters) look after as many
// elements.
inline constexpr std::int64_t kCellsPerPoll = std::int64_t{1} << 22;
// The least work a row of a loop counts for, in cells: a row's own set-up
// (its span, its pointers, the call of its kernel) takes about as long as
// this many cells, so a narrow band's million rows look as often as wide
// ones.
inline constexpr std::int64_t kRowWork = 16;
// Looks (interruption_point) and returns how many rows of `cols` cells to
// fill before the next look: about kCellsPerPoll cells (a row at least
// kRowWork), at least one row. A row loop starts with it and calls it again
// each time its count runs out, so a look costs one decrement a row.
std::int32_t rows_until_poll(std::int64_t cols);

// Striped full-DP fill of one pair (scores or pointer planes). The caller
// zero-fills the record, sets the inputs and reads the kernel's outputs.
template <class T>
struct StripedFillArgs {
    const std::uint8_t* seq_a;
    std::int32_t len_a;
    const std::uint8_t* seq_b;
    std::int32_t len_b;
    const T* subst;
    std::int32_t alphabet_size;
    T gap_open_a;
    T gap_extend_a;
    T gap_open_b;
    T gap_extend_b;
    std::int32_t local;
    DpWorkspace<T>* ws;
    double score;            // out; the float kernel widens its float result
    std::int32_t end_i;      // out
    std::int32_t end_j;      // out
    std::int32_t end_state;  // out: 0 M, 1 X, 2 Y
    std::int32_t layout;     // out: 1 = striped layout
    std::int32_t seg_len;    // out: ceil(len_b / lanes)
    std::int32_t lanes;      // out
};

// Score-only striped pass; linear problems arrive as affine ones with zero opens.
template <class T>
struct StripedScoreArgs {
    const std::uint8_t* seq_a;
    std::int32_t len_a;
    const std::uint8_t* seq_b;
    std::int32_t len_b;
    const T* subst;
    std::int32_t alphabet_size;
    T gap_open_a;
    T gap_extend_a;
    T gap_open_b;
    T gap_extend_b;
    std::int32_t local;
    std::int32_t variant;  // ScoreVariant: picks a body, never a result
    DpWorkspace<T>* ws;
    double score;  // out
};

// Last row of one Hirschberg half pass. Letter k of the block's A is
// seq_a[k * a_stride + a_offset] (likewise B), so strides of -1 read a
// reversed block.
template <class T>
struct HirschbergHalfArgs {
    const std::uint8_t* seq_a;
    const std::uint8_t* seq_b;
    const T* subst;
    std::int32_t alphabet_size;
    T gap_open_a;
    T gap_extend_a;
    T gap_open_b;
    T gap_extend_b;
    std::int32_t a_offset;
    std::int32_t a_stride;
    std::int32_t b_offset;
    std::int32_t b_stride;
    std::int32_t rows;
    std::int32_t cols;
    std::int32_t start_in_gap;
    DpWorkspace<T>* ws;
    T* row_vm;  // out rows of cols + 1 values
    T* row_vx;
    T* row_vy;
};

// Pointer planes of one Hirschberg leaf block, in striped layout.
template <class T>
struct HirschbergLeafArgs {
    const std::uint8_t* seq_a;
    const std::uint8_t* seq_b;
    const T* subst;
    std::int32_t alphabet_size;
    T gap_open_a;
    T gap_extend_a;
    T gap_open_b;
    T gap_extend_b;
    std::int32_t a_offset;
    std::int32_t a_stride;
    std::int32_t b_offset;
    std::int32_t b_stride;
    std::int32_t rows;
    std::int32_t cols;
    std::int32_t start_in_gap;
    DpWorkspace<T>* ws;
    T end_vm;  // out: the three states at (rows, cols)
    T end_vx;
    T end_vy;
    std::int32_t seg_len;  // out
    std::int32_t lanes;    // out
};

// Score-only pass that reports the first strictly best cell of a block.
template <class T>
struct BestCellArgs {
    const std::uint8_t* seq_a;
    const std::uint8_t* seq_b;
    const T* subst;
    std::int32_t alphabet_size;
    T gap_open_a;
    T gap_extend_a;
    T gap_open_b;
    T gap_extend_b;
    std::int32_t a_offset;
    std::int32_t a_stride;
    std::int32_t b_offset;
    std::int32_t b_stride;
    std::int32_t rows;
    std::int32_t cols;
    std::int32_t local;  // 1 local, 0 anchored at the block's origin
    std::int32_t pmax;   // 1: prefix-maximum carry for VY
    DpWorkspace<T>* ws;
    T best;              // out
    std::int32_t best_i;  // out, block coordinates from 1; 0 when none
    std::int32_t best_j;  // out
};

// One interpair kernel call over W pairs, one per vector lane (arrays of W
// entries hold lane l at index l). Callers zero every field from `subst` on
// before setting the ones the call needs, so unused pointers are null.
template <class T>
struct InterpairArgs {
    const std::uint8_t* const* seqs_a;
    const std::int32_t* lens_a;
    const std::uint8_t* const* seqs_b;
    std::int32_t max_len_b;
    std::int32_t max_len_a;
    const T* subst;  // K*K, row = letter of A
    std::int32_t alphabet_size;
    T gap_open_a;
    T gap_extend_a;
    T gap_open_b;
    T gap_extend_b;
    std::int32_t mode;    // 1 local, else global
    std::int32_t linear;  // non-zero: linear gaps
    T* vm;                // tables of a fill, rolling rows of a score call
    T* vx;
    T* vy;
    T* scores;  // out, W entries
    std::int32_t* end_i;
    std::int32_t* end_j;
    const std::int32_t* band_lo;
    const std::int32_t* band_hi;
    const std::int32_t* row_lo;
    const std::int32_t* row_hi;
    const std::int32_t* col0_rows;
    const std::int32_t* row0_cols;
    const std::int32_t* lens_b;  // null when every lane has max_len_b letters of B
};

// A query group's score-only call on 16- or 8-bit lanes: one A read in
// every lane against W B sequences (W the level's lanes of that width),
// local mode, gap values >= 0 and small integer substitution scores. Each
// lane's best local score is written; a lane whose best reached the top of
// the lane range (it may have saturated) gets -1 instead. On 16-bit lanes
// the caller vouches that this cannot happen (the largest score times
// min(len_a, max_len_b) stays below 32767).
struct QueryScoreArgs {
    const std::uint8_t* query;
    std::int32_t len_a;
    const std::uint8_t* const* seqs_b;  // W entries
    const std::int32_t* lens_b;         // W entries, each 1..max_len_b
    std::int32_t max_len_b;
    // Row c (32 bytes) holds the scores of A letter c against B letters
    // 0..K-1; entries K..31 are 0, the score of the columns past a lane's B.
    const std::int8_t* subst;
    std::int32_t alphabet_size;  // K, at most 31
    std::int32_t linear;         // non-zero: linear gaps (the extensions only)
    std::int16_t gap_open_a;     // 0..8191 each (8-bit lanes: open + extension <= 63)
    std::int16_t gap_extend_a;
    std::int16_t gap_open_b;
    std::int16_t gap_extend_b;
    std::int32_t* scores;  // out, W entries
};

// The score-only call of a lane group of distinct local pairs on 16-bit
// lanes, under costs as for QueryScoreArgs (the caller vouches that no lane
// saturates). Each lane's substitution scores come two columns at a time
// from `pair_table`: for letter codes a of A and b1, b2 of two columns of B
// (code K past a sequence's end), entry (a * (K + 1) + b1) * (K + 1) + b2
// holds the score of (a, b1) in its low 16 bits and of (a, b2) in its high
// ones, 0 wherever a code is K.
struct PairScoreArgs {
    const std::uint8_t* const* seqs_a;  // W entries
    const std::int32_t* lens_a;         // W entries, each 1..max_len_a
    const std::uint8_t* const* seqs_b;
    const std::int32_t* lens_b;         // W entries, each 1..max_len_b
    std::int32_t max_len_a;
    std::int32_t max_len_b;
    const std::int32_t* pair_table;  // (K + 1)^3 entries
    std::int32_t alphabet_size;      // K, at most 31
    std::int32_t linear;
    std::int16_t gap_open_a;  // 0..8191 each
    std::int16_t gap_extend_a;
    std::int16_t gap_open_b;
    std::int16_t gap_extend_b;
    std::int32_t* scores;  // out, W entries
};

// How an interpair kernel gets each lane's substitution score, chosen from
// the alphabet size K: letter bit planes of the B columns selecting among a
// row's letter vectors (0 to 3 planes, K <= 8), or a per-row gathered profile.
struct SubstLookup {
    enum : std::int32_t { Gathered = -1, Planes0 = 0, Planes1 = 1, Planes2 = 2, Planes3 = 3 };
};

// The class of an affine group's gap values that picks its score body: an
// open below 0 or NaN, else an extension below 0 or NaN, else non-negative.
struct GapSignClass {
    enum : std::int32_t { NegativeOpen = 0, NegativeExtend = 1, NonNegative = 2 };
};

struct InterpairSoftArgs;
struct ScaledSoftArgs;

}  // namespace ulmora
