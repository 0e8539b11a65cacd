// What an interpair soft kernel leaves for one of its lanes, in the form the
// engine stores it (BatchEngine::store_soft_lane_, soft_lane_results.cpp).
#pragma once

#include <cstdint>

namespace ulmora {

// Built by the caller on its stack for one lane; the pointers are into the
// kernel's per-group output buffers and stay valid for the one store.
struct SoftLaneResult {
    // log Z of the lane's pair under params/T, not yet multiplied by T.
    double log_z;
    // K*K expected substitution counts, entry code_a*K + code_b.
    const double* subst_grad;
    // gap_open_a, gap_extend_a, gap_open_b, gap_extend_b: the negated
    // expected gap counts (the open entries 0 with linear gaps).
    const double* gap_grad;
    // The lane's posterior column of row k at guide[k * guide_stride], or
    // null when the kernel made no guide.
    const std::int32_t* guide;
    std::int32_t guide_stride;
};

}  // namespace ulmora
