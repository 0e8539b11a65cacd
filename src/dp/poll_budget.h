// Looks for an interrupt in long loops that have no rows to count by: the
// presetting of a band's tables, the zeroing and copying of a growing
// buffer, the encoding of letters, a scan over a batch's pairs. Each looks
// as often as a fill does, after about kCellsPerPoll elements.
//
// Baseline code only: no kernel unit includes this header, so no copy of
// its inline code is built with another level's flags.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kernels/kernel_args.h"

namespace ulmora {

// A look (interruption_point) each time `period` units of work have been
// spent, none before the first period is spent: a short loop never looks,
// and a look costs one subtraction per step.
class PollBudget {
public:
    explicit PollBudget(std::int64_t period = kCellsPerPoll) : period_(period), left_(period) {}

    void spend(std::int64_t units) {
        left_ -= units;
        if (__builtin_expect(left_ <= 0, 0)) {
            interruption_point();
            left_ = period_;
        }
    }

private:
    std::int64_t period_;
    std::int64_t left_;
};

// op(k, count) over elements 0..n-1 in blocks of kCellsPerPoll elements,
// with a look for an interrupt between two.
template <class Op>
void in_blocks_with_looks(std::uint64_t n, Op op) {
    const auto block = static_cast<std::uint64_t>(kCellsPerPoll);
    for (std::uint64_t k = 0; k < n; k += block) {
        if (k > 0) interruption_point();
        op(k, n - k < block ? n - k : block);
    }
}

// std::fill_n(p, n, v), looking between blocks.
template <class T>
void fill_with_looks(T* p, std::uint64_t n, T v) {
    in_blocks_with_looks(n, [p, v](std::uint64_t k, std::uint64_t count) { std::fill_n(p + k, count, v); });
}

}  // namespace ulmora
