// The per-ISA-level table of SIMD kernel entry points. DP code never calls a
// kernel directly: it reads a slot of kernel_tables[level], and a null slot (or
// the level scalar_fallback) means the routine runs its own scalar code.
#pragma once

#include <cstdint>

#include "kernels/kernel_args.h"

namespace ulmora {

using StripedFillF64 = void (*)(StripedFillArgs<double>*);
using StripedFillF32 = void (*)(StripedFillArgs<float>*);
using RowwiseRowFn = double (*)(double* vm, double* vx, double* vy, const double* vm_prev,
                                const double* vx_prev, const double* vy_prev, double gap_open_a,
                                double gap_extend_a, double gap_open_b, double gap_extend_b,
                                const double* subst_row, std::int32_t first_col,
                                std::int32_t last_col, std::int32_t chunk);
using HirschbergHalfF64 = void (*)(HirschbergHalfArgs<double>*);
using HirschbergHalfF32 = void (*)(HirschbergHalfArgs<float>*);
using HirschbergLeafF64 = void (*)(HirschbergLeafArgs<double>*);
using HirschbergLeafF32 = void (*)(HirschbergLeafArgs<float>*);
using BestCellF64 = std::int32_t (*)(BestCellArgs<double>*);
using BestCellF32 = std::int32_t (*)(BestCellArgs<float>*);
using InterpairF64 = void (*)(InterpairArgs<double>*);
using InterpairF32 = void (*)(InterpairArgs<float>*);
using InterpairSoftFn = void (*)(InterpairSoftArgs*);
using ScaledSoftFn = void (*)(ScaledSoftArgs*);
struct LogSoftArgs;
using LogSoftFn = void (*)(LogSoftArgs*);
using StripedScoreF64 = void (*)(StripedScoreArgs<double>*);
using StripedScoreF32 = void (*)(StripedScoreArgs<float>*);
using QueryScoreFn = void (*)(QueryScoreArgs*);
using PairScoreFn = void (*)(PairScoreArgs*);

// An int slot: a signed 32-bit value in a word whose upper half stays zero.
struct alignas(8) IntSlot {
    std::int32_t value;
    std::int32_t zero_;
    constexpr operator std::int32_t() const { return value; }
};

// 33 one-word slots, in this order.
struct KernelTable {
    StripedFillF64 striped_scores_f64;        // 0
    StripedFillF32 striped_scores_f32;        // 1
    StripedFillF64 striped_pointers_f64;      // 2
    StripedFillF32 striped_pointers_f32;      // 3
    RowwiseRowFn rowwise_row_global;          // 4
    RowwiseRowFn rowwise_row_local;           // 5
    HirschbergHalfF64 hirschberg_half_f64;    // 6
    HirschbergHalfF32 hirschberg_half_f32;    // 7
    HirschbergHalfF64 hirschberg_half_pmax_f64;  // 8
    HirschbergHalfF32 hirschberg_half_pmax_f32;  // 9
    HirschbergLeafF64 hirschberg_leaf_f64;    // 10
    HirschbergLeafF32 hirschberg_leaf_f32;    // 11
    BestCellF64 striped_best_cell_f64;        // 12
    BestCellF32 striped_best_cell_f32;        // 13
    IntSlot rowwise_chunk;                    // 14
    InterpairF64 interpair_fill_f64;          // 15
    IntSlot lanes_f64;                        // 16
    InterpairF32 interpair_fill_f32;          // 17
    IntSlot lanes_f32;                        // 18
    InterpairSoftFn interpair_soft;           // 19
    ScaledSoftFn scaled_soft_linear;          // 20
    ScaledSoftFn scaled_soft_affine;          // 21
    StripedScoreF64 striped_score_only_f64;   // 22
    StripedScoreF32 striped_score_only_f32;   // 23
    InterpairF64 interpair_score_f64;         // 24
    InterpairF32 interpair_score_f32;         // 25
    LogSoftFn log_soft_linear;                // 26
    LogSoftFn log_soft_affine;                // 27
    QueryScoreFn query_score;                 // 28: 16-bit lanes
    IntSlot lanes_i16;                        // 29
    QueryScoreFn query_score_i8;              // 30: 8-bit lanes
    IntSlot lanes_i8;                         // 31
    PairScoreFn pair_score;                   // 32: 16-bit lanes (lanes_i16)
};

static_assert(sizeof(KernelTable) == 33 * sizeof(void*), "one machine word per slot");

inline constexpr int kKernelTableCount = 4;  // sse2, avx2, avx512, and the neon entry

// Zero (constant-initialised) before any kernel unit registers, so no dynamic
// initialiser can run after a registration and wipe it.
extern KernelTable kernel_tables[kKernelTableCount];

// The kernel a level holds in `slot`, or `twin` (the kernel's scalar twin) for
// the scalar level and an empty slot.
template <class Fn>
Fn kernel_or_twin(int level, Fn KernelTable::*slot, Fn twin) {
    const Fn entry = level >= 0 && level < kKernelTableCount ? kernel_tables[level].*slot : nullptr;
    return entry != nullptr ? entry : twin;
}

// Fills slots 0-21 of a level and clears 22-32; must precede register_score_kernels,
// register_log_soft_kernels and register_query_kernels.
void register_kernels(int level, StripedFillF64 striped_scores_f64,
                      StripedFillF32 striped_scores_f32, StripedFillF64 striped_pointers_f64,
                      StripedFillF32 striped_pointers_f32, RowwiseRowFn rowwise_row_global,
                      RowwiseRowFn rowwise_row_local, HirschbergHalfF64 hirschberg_half_f64,
                      HirschbergHalfF32 hirschberg_half_f32,
                      HirschbergHalfF64 hirschberg_half_pmax_f64,
                      HirschbergHalfF32 hirschberg_half_pmax_f32,
                      HirschbergLeafF64 hirschberg_leaf_f64, HirschbergLeafF32 hirschberg_leaf_f32,
                      BestCellF64 striped_best_cell_f64, BestCellF32 striped_best_cell_f32,
                      std::int32_t rowwise_chunk, InterpairF64 interpair_fill_f64,
                      std::int32_t lanes_f64, InterpairF32 interpair_fill_f32,
                      std::int32_t lanes_f32, InterpairSoftFn interpair_soft,
                      ScaledSoftFn scaled_soft_linear, ScaledSoftFn scaled_soft_affine);

KernelTable& register_score_kernels(int level, StripedScoreF64 striped_score_only_f64,
                                    StripedScoreF32 striped_score_only_f32,
                                    InterpairF64 interpair_score_f64,
                                    InterpairF32 interpair_score_f32);

// Stores the log-space soft kernels of a level in slots 26 and 27.
KernelTable& register_log_soft_kernels(int level, LogSoftFn log_soft_linear, LogSoftFn log_soft_affine);

// Stores the 16- and 8-bit query-group score kernels of a level, their lane
// counts and the 16-bit kernel of distinct pairs in slots 28-32 (a level may
// have no 8-bit or pair kernel: null, 0).
KernelTable& register_query_kernels(int level, QueryScoreFn query_score, std::int32_t lanes_i16,
                                    QueryScoreFn query_score_i8, std::int32_t lanes_i8, PairScoreFn pair_score);

}  // namespace ulmora
