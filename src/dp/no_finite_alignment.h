// The soft path's error for a global pair whose every alignment (within its
// band, where it has one) takes a forbidden move: a -inf substitution or a
// +inf gap cost. Its soft score T*log Z is T*log 0 = -inf and its expected
// counts 0/0, so no temperature, scale or soft_impl can give it a result.
// The solver names the pair "the pair"; an owner that knows its index
// raises it again under that index (naming_pair).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dp/memory_need.h"
#include "dp/soft_refusal.h"

namespace ulmora {

class NoFiniteAlignment : public std::domain_error {
public:
    NoFiniteAlignment(std::string_view pair, std::int32_t rows, std::int32_t cols, bool banded)
        : std::domain_error(message(pair, rows, cols, banded)), rows_(rows), cols_(cols), banded_(banded) {}

    // The same error naming the pair as `pair` ("pair 3").
    NoFiniteAlignment renamed(std::string_view pair) const { return {pair, rows_, cols_, banded_}; }

    static std::string message(std::string_view pair, std::int32_t rows, std::int32_t cols, bool banded) {
        return "ulmora: soft path: " + std::string(pair) + " (lengths " + std::to_string(rows) + " x " +
               std::to_string(cols) + ") has no alignment of finite score " +
               (banded ? "within its band " : "") +
               "under these parameters: every alignment takes a forbidden move (a -inf substitution or "
               "a +inf gap cost), so its soft score T*log Z is -inf and its expected counts are undefined.";
    }

private:
    std::int32_t rows_;
    std::int32_t cols_;
    bool banded_;
};

// Runs f(); a NoFiniteAlignment from it leaves naming the pair as "pair
// <index>", a SoftRangeError or a PairMemoryError with " (pair <index>)"
// appended.
template <class F>
void naming_pair(std::uint64_t index, F&& f) {
    try {
        f();
    } catch (const NoFiniteAlignment& e) {
        throw e.renamed("pair " + std::to_string(index));
    } catch (const SoftRangeError& e) {
        throw e.for_pair(index);
    } catch (const PairMemoryError& e) {
        throw e.for_pair(index);
    }
}

}  // namespace ulmora
