// Argument record of the interpair soft kernel: the scaled forward-backward of
// W pairs in one call, one pair per double lane (W = KernelTable::lanes_f64 of
// the level). Arrays of W entries hold lane l at index l. The caller zeroes
// the record, fills the factor block with make_soft_factors, then the rest;
// the kernel allocates nothing and works only in the memory named here.
#pragma once

#include <cstdint>

namespace ulmora {

struct InterpairSoftArgs {
    const std::uint8_t* const* seqs_a;  // lane l's A (rows), lens_a[l] letters
    const std::int32_t* lens_a;
    const std::uint8_t* const* seqs_b;  // lane l's B (columns)
    std::int32_t max_len_b;             // n: columns of every table
    std::int32_t max_len_a;             // m: rows, the largest lens_a[l]
    const std::int32_t* lens_b;         // null: every B has n letters
    const double* exp_subst;            // K*K, exp(S[a][b]/T), row = letter of A
    std::int32_t alphabet_size;
    double open_factor_a;    // exp(-(gap_extend_a + gap_open_a)/T), affine only
    double extend_factor_a;  // exp(-gap_extend_a/T)
    double open_factor_b;
    double extend_factor_b;
    // The bound on the factors' roundings, 2^-52 (1 + 2 max |s/T|): a lane
    // keeps its verdict only where its log Z clears the precision rule with
    // m + n steps that each read a factor so rounded.
    double factor_rounding;
    std::int32_t mode;    // 1 local, else global
    std::int32_t linear;  // non-zero: linear gaps
    double* buf;          // interpair_soft_buf_doubles(W, m, n), 64-byte aligned
    std::int32_t* row_exp;  // (m+1)*W
    double* log_z;          // out, W
    double* subst_grad;     // out, W blocks of K*K
    double* gap_grad;       // out, 4 per lane in AlignParams gap order
    std::int32_t* ok;       // out, W
    std::int32_t* guide;    // out, null or (m+1)*W: row i of lane l at i*W + l
};

// Doubles of `buf` for one call of `lanes` lanes with m rows and n columns:
// lanes * (18(n+2) + (m+1)(4n+7)), in 64 bits. False (and `out` untouched)
// when an argument is negative or the size does not fit in 64 bits.
bool interpair_soft_buf_doubles(std::int64_t lanes, std::int64_t m, std::int64_t n, std::uint64_t& out);

// The soft admission test of a pair of len_a x len_b letters into a lane group
// of `lanes` double lanes: (len_a+1)(len_b+1) * lanes * (16 linear, 40
// affine) bytes within 512 KiB, computed in 64 bits; a product that would
// overflow is over the budget.
bool interpair_soft_admits(std::uint64_t len_a, std::uint64_t len_b, std::uint64_t lanes, bool linear);

}  // namespace ulmora
