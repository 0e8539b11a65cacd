// The soft path's refusals of a pair whose soft result no double holds in
// the pass asked for: the scaled pass cannot hold its range, params / T leave
// the double range, or the soft score T*log Z overflows. Each is a
// std::domain_error (ValueError in Python) raised by the solver, which names
// the pair by its lengths; a batch pass or align() raises it again with the
// pair's index appended (naming_pair), the text before it unchanged.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ulmora {

class SoftRangeError : public std::domain_error {
public:
    explicit SoftRangeError(const std::string& message) : std::domain_error(message) {}

    // The same refusal, its text followed by " (pair <index>)".
    SoftRangeError for_pair(std::uint64_t index) const {
        return SoftRangeError(std::string(what()) + " (pair " + std::to_string(index) + ")");
    }
};

// Whether the soft score T*log Z of a finite log Z is a double: only a
// temperature near the largest double makes it overflow. A log Z that is not
// finite (no alignment of finite score) is judged elsewhere.
inline bool soft_score_fits(double log_z, double temperature) {
    return !std::isfinite(log_z) || std::isfinite(log_z * temperature);
}

}  // namespace ulmora
