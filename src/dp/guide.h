// Completion of guide_j vectors whose unknown rows are negative, and the
// guide a batch stores from posterior columns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ulmora {

// In place over [first, last): holes between two known entries are filled by
// truncating integer interpolation, holes after the last known entry repeat
// it, holes before the first known entry stay as they are.
void fill_guide_gaps(std::int32_t* first, std::int32_t* last);

// out[k] for k = 0 .. rows: the running maximum, from 0, of the columns
// p[k * stride] each clamped to [0, n]. A guide must not decrease, and a
// posterior column may lie outside the row or step back.
void monotone_guide(const std::int32_t* p, std::ptrdiff_t stride, std::int32_t rows,
                    std::int32_t n, std::int32_t* out);

}  // namespace ulmora
