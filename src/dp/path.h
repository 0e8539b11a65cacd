// The vocabulary shared by every producer and consumer of an alignment path:
// cell states, step codes and the run-length form of a kept path.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ulmora {

// State of a cell in the three-table DP. A state and the step that enters it
// share one number, which the affine pointer planes rely on.
struct DpState {
    enum : std::int32_t { M = 0, X = 1, Y = 2 };
};

// A path step, or the content of a pointer-plane byte.
struct PathOp {
    enum : std::uint8_t {
        Diag = 0,    // (i, j) -> (i+1, j+1): a over b
        GapInB = 1,  // (i, j) -> (i+1, j):   a over '-'
        GapInA = 2,  // (i, j) -> (i, j+1):   '-' over b
        Stop = 3,    // pointer planes only: no step leads into the cell
    };
};

// One run of a kept path: count in bits 0-29, PathOp in bits 30-31.
using PathRun = std::uint32_t;
inline constexpr std::uint32_t kPathRunMaxCount = (std::uint32_t{1} << 30) - 1;

inline constexpr PathRun make_path_run(std::uint32_t count, std::uint8_t op) {
    return count | (static_cast<std::uint32_t>(op) << 30);
}
inline constexpr std::uint32_t path_run_count(PathRun r) { return r & kPathRunMaxCount; }
inline constexpr std::uint8_t path_run_op(PathRun r) { return static_cast<std::uint8_t>(r >> 30); }

// Turns steps, given in forward order, into maximal runs appended to `runs`.
// A run longer than a PathRun can count is refused with std::length_error
// before its word is written: its count would spill into the op bits.
class PathRunCoder {
public:
    explicit PathRunCoder(std::vector<PathRun>& runs) : runs_(runs) {}

    void add(std::uint8_t op, std::uint64_t steps = 1) {
        if (steps == 0) return;
        if (op != op_) {
            flush_();
            op_ = op;
        }
        count_ += steps;
        if (count_ > kPathRunMaxCount)
            throw std::length_error("ulmora: an alignment run of " + std::to_string(count_) +
                                    " steps is too long for a stored path (at most " +
                                    std::to_string(kPathRunMaxCount) + ")");
    }
    // Appends the open run; the coder is empty afterwards.
    void finish() { flush_(); }

private:
    void flush_() {
        if (count_ != 0) runs_.push_back(make_path_run(static_cast<std::uint32_t>(count_), op_));
        count_ = 0;
    }

    std::vector<PathRun>& runs_;
    std::uint8_t op_ = PathOp::Stop;
    std::uint64_t count_ = 0;
};

}  // namespace ulmora
