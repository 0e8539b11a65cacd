/*
 * Holds the kernel table, one row per SIMD level, and the functions that fill it. One function
 * builds a whole row and assigns it over the old one; the other three then write their own
 * separate slots into that live row. For level 1, the base call followed by the score call leaves
 * slots 0-25 set and 26-32 still zero. Nothing here locks, so a row must be complete before
 * another thread reads it.
 */
#include "dp/kernel_table.h"

#include <cstring>

namespace ulmora {

// constinit makes the build fail if this initialiser ever stops being a constant expression.
constinit KernelTable kernel_tables[kKernelTableCount] = {};

// The level indexes the table unchecked, here and in the other three functions, so it must be 0 to
// 3; the codes -1 and -2 have no row.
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
                      ScaledSoftFn scaled_soft_linear, ScaledSoftFn scaled_soft_affine) {
    KernelTable t;
    // Zeroes the slots that have no parameter here, which then read as empty, and the zero_ half
    // of each IntSlot, which the .value assignments below leave alone.
    std::memset(&t, 0, sizeof t);
    t.striped_scores_f64 = striped_scores_f64;
    t.striped_scores_f32 = striped_scores_f32;
    t.striped_pointers_f64 = striped_pointers_f64;
    t.striped_pointers_f32 = striped_pointers_f32;
    t.rowwise_row_global = rowwise_row_global;
    t.rowwise_row_local = rowwise_row_local;
    t.hirschberg_half_f64 = hirschberg_half_f64;
    t.hirschberg_half_f32 = hirschberg_half_f32;
    t.hirschberg_half_pmax_f64 = hirschberg_half_pmax_f64;
    t.hirschberg_half_pmax_f32 = hirschberg_half_pmax_f32;
    t.hirschberg_leaf_f64 = hirschberg_leaf_f64;
    t.hirschberg_leaf_f32 = hirschberg_leaf_f32;
    t.striped_best_cell_f64 = striped_best_cell_f64;
    t.striped_best_cell_f32 = striped_best_cell_f32;
    t.rowwise_chunk.value = rowwise_chunk;
    t.interpair_fill_f64 = interpair_fill_f64;
    t.lanes_f64.value = lanes_f64;
    t.interpair_fill_f32 = interpair_fill_f32;
    t.lanes_f32.value = lanes_f32;
    t.interpair_soft = interpair_soft;
    t.scaled_soft_linear = scaled_soft_linear;
    t.scaled_soft_affine = scaled_soft_affine;
    // Replaces all 33 slots, so repeating this call for a level drops the score, log soft and
    // query kernels registered since.
    kernel_tables[level] = t;
}

KernelTable& register_score_kernels(int level, StripedScoreF64 striped_score_only_f64,
                                    StripedScoreF32 striped_score_only_f32,
                                    InterpairF64 interpair_score_f64,
                                    InterpairF32 interpair_score_f32) {
    // A reference, not a copy: the slots set earlier stay as they are.
    KernelTable& t = kernel_tables[level];
    t.striped_score_only_f64 = striped_score_only_f64;
    t.striped_score_only_f32 = striped_score_only_f32;
    t.interpair_score_f64 = interpair_score_f64;
    t.interpair_score_f32 = interpair_score_f32;
    return t;
}

KernelTable& register_log_soft_kernels(int level, LogSoftFn log_soft_linear, LogSoftFn log_soft_affine) {
    KernelTable& t = kernel_tables[level];
    t.log_soft_linear = log_soft_linear;
    t.log_soft_affine = log_soft_affine;
    return t;
}

// A null query_score_i8 goes with lanes_i8 of 0.
KernelTable& register_query_kernels(int level, QueryScoreFn query_score, std::int32_t lanes_i16,
                                    QueryScoreFn query_score_i8, std::int32_t lanes_i8, PairScoreFn pair_score) {
    KernelTable& t = kernel_tables[level];
    t.query_score = query_score;
    t.lanes_i16.value = lanes_i16;
    t.query_score_i8 = query_score_i8;
    t.lanes_i8.value = lanes_i8;
    t.pair_score = pair_score;
    return t;
}

}  // namespace ulmora
