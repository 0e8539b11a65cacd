// Looks for an interrupt in long loops that have no rows to count by: the
// presetting of a band's tables, the zeroing and copying of a growing
// buffer, the encoding and decoding of letters, a scan over a batch's
// pairs, a traceback walk. Each looks as often as a fill does, after about
// kCellsPerPoll elements (fewer where an element takes longer than a cell).
//
// Baseline code only: no kernel unit includes this header, so no copy of
// its inline code is built with another level's flags.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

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

// op(k, count) over elements 0..n-1 in blocks of kCellsPerPoll units of
// work, with a look for an interrupt between two; an element is `work`
// units (an element that takes as long as `work` cells of a fill). An op
// that returns bool ends the loop by returning false.
template <class Op>
void in_blocks_with_looks(std::uint64_t n, Op op, std::uint64_t work = 1) {
    const auto period = static_cast<std::uint64_t>(kCellsPerPoll);
    const std::uint64_t block = work < period ? period / work : 1;
    for (std::uint64_t k = 0; k < n; k += block) {
        if (k > 0) interruption_point();
        const std::uint64_t count = n - k < block ? n - k : block;
        if constexpr (std::is_same_v<decltype(op(k, count)), bool>) {
            if (!op(k, count)) return;
        } else {
            op(k, count);
        }
    }
}

// A string of n characters, of which op(k, count, dst) writes characters
// k .. k + count - 1 to dst, in blocks with a look between two. The string
// grows a block at a time, so that even its zeroing comes between looks.
template <class Op>
std::string string_with_looks(std::uint64_t n, Op op) {
    std::string out;
    out.reserve(n);
    in_blocks_with_looks(n, [&](std::uint64_t k, std::uint64_t count) {
        out.resize(k + count);
        op(k, count, out.data() + k);
    });
    return out;
}

// The copies and fills below count a byte written as a unit of work: they
// run at memory speed, and their first touch of fresh pages slower still on
// a busy machine.

// The n elements from first as a vector, copied in blocks with a look
// between two.
template <class T>
std::vector<T> copy_with_looks(const T* first, std::uint64_t n) {
    std::vector<T> out;
    out.reserve(n);
    in_blocks_with_looks(
        n, [&](std::uint64_t k, std::uint64_t count) { out.insert(out.end(), first + k, first + k + count); },
        sizeof(T));
    return out;
}

// std::fill_n(p, n, v), looking between blocks.
template <class T>
void fill_with_looks(T* p, std::uint64_t n, T v) {
    in_blocks_with_looks(
        n, [p, v](std::uint64_t k, std::uint64_t count) { std::fill_n(p + k, count, v); }, sizeof(T));
}

}  // namespace ulmora
