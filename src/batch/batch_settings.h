// The per-batch options every pass reads when it starts.
#pragma once

#include <cstdint>

#include "dp/dp_problem.h"
#include "module/options.h"

namespace ulmora {

// A plain record copied by value: an untyped batch keeps one until its first
// pairs arrive, then the engine owns the live copy.
struct BatchSettings {
    // 0 or less is replaced by default_thread_count() when a batch or an
    // engine is constructed, so every pass sees at least 1.
    std::int32_t n_threads = 0;
    std::int32_t traceback = Traceback::Auto;
    std::int32_t hb_cutoff = 512;
    std::uint8_t fill_rowwise = 0;
    std::uint8_t fill_interpair = 1;
    std::int32_t soft_impl = SoftImpl::Scaled;
    double soft_temperature = 1.0;
    std::uint8_t soft_guide_lazy = 0;
    std::uint8_t soft_guide_posterior = 0;
    std::uint8_t schedule_sorted = 0;
    double reserve_frac = 0.0;
    double long_cost_ratio = 1.0;
    double weight_lo = 500.0;
    double weight_hi = 1700.0;
    std::uint8_t profile = 0;

    // Both refuse a bad value with the solvers' messages and leave the field.
    void set_hb_cutoff(std::int32_t value) {
        check_hb_cutoff(value);
        hb_cutoff = value;
    }
    void set_soft_temperature(double t) {
        check_soft_temperature(t);
        soft_temperature = t;
    }
};

}  // namespace ulmora
