// Shared pieces of the soft path (forward-backward over alignment weights).
#pragma once

#include <cmath>
#include <limits>

namespace ulmora {

// log(exp(a) + exp(b)). The -infinity shortcuts skip exp and log1p; a NaN
// operand gives NaN unless the other one is -infinity. Baseline code only:
// no kernel unit includes this header.
inline double log_add_exp(double a, double b) {
    constexpr double neg_inf = -std::numeric_limits<double>::infinity();
    if (a == neg_inf) return b;
    if (b == neg_inf) return a;
    if (a > b) return a + std::log1p(std::exp(b - a));
    return b + std::log1p(std::exp(a - b));
}

}  // namespace ulmora
