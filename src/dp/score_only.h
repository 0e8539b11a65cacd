// Score-only Viterbi: the body choice of the striped score-only kernels.
#pragma once

#include <cstdint>

namespace ulmora {

// Selects among the score-only kernel's bodies; no choice changes a score.
struct ScoreVariant {
    enum : std::int32_t { Default = 0, TwoPass = 1, Fused3 = 2 };
};

// The variant a value of ULMORA_SCORE_VARIANT names: exactly "twopass" or
// "fused3"; null (unset) and anything else give Default.
std::int32_t parse_score_variant(const char* value);

}  // namespace ulmora
