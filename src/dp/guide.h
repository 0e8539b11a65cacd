// Completion of guide_j vectors whose unknown rows are negative.
#pragma once

#include <cstdint>

namespace ulmora {

// In place over [first, last): holes between two known entries are filled by
// truncating integer interpolation, holes after the last known entry repeat
// it, holes before the first known entry stay as they are.
void fill_guide_gaps(std::int32_t* first, std::int32_t* last);

}  // namespace ulmora
