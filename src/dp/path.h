// The vocabulary shared by every producer and consumer of an alignment path:
// cell states, step codes and the run-length form of a kept path.
#pragma once

#include <cstdint>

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

}  // namespace ulmora
