/*
 * Two independent single forward passes over per-row columns: one treats negative entries as
 * unknown and fills them from known neighbours, the other clamps them to 0.
 */
#include "dp/guide.h"

#include <cstddef>

namespace ulmora {

void fill_guide_gaps(std::int32_t* first, std::int32_t* last) {
    const std::ptrdiff_t count = last - first;
    std::ptrdiff_t i = 0;
    while (i < count) {
        if (first[i] < 0) {
            ++i;
            continue;
        }
        if (i == count - 1) return;
        std::ptrdiff_t k = i + 1;
        while (k < count && first[k] < 0) ++k;
        if (k == count) {
            for (std::ptrdiff_t t = i + 1; t < count; ++t) first[t] = first[i];
            return;
        }
        if (k > i + 1) {
            // 64-bit product: a span of n columns over many rows overflows int32.
            const std::int64_t gi = first[i];
            const std::int64_t span = std::int64_t{first[k]} - gi;
            const std::int64_t rows = k - i;
            // Division truncates toward zero, so values round toward the left entry: 0, -1, -1, 7
            // becomes 0, 2, 4, 7.
            for (std::int64_t t = 1; t < rows; ++t)
                first[i + t] = static_cast<std::int32_t>(gi + (span * t) / rows);
        }
        // Entry k is known, so it serves as the left end of the next span.
        i = k;
    }
}

}  // namespace ulmora

namespace ulmora {

void monotone_guide(const std::int32_t* p, std::ptrdiff_t stride, std::int32_t rows,
                    std::int32_t n, std::int32_t* out) {
    std::int32_t running = 0;
    for (std::int32_t k = 0; k <= rows; ++k) {
        std::int32_t v = p[k * stride];
        if (v < 0) v = 0;
        if (v > n) v = n;
        // With n = 5, columns -1, 3, 2, 9 give 0, 3, 3, 5.
        if (v > running) running = v;
        out[k] = running;
    }
}

}  // namespace ulmora
