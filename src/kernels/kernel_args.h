// Argument records of the SIMD kernels. Each kernel family defines its record
// next to its body; the kernel table only needs the names.
#pragma once

namespace ulmora {

template <class T> struct StripedFillArgs;
template <class T> struct StripedScoreArgs;
template <class T> struct HirschbergHalfArgs;
template <class T> struct HirschbergLeafArgs;
template <class T> struct BestCellArgs;
template <class T> struct InterpairArgs;
struct InterpairSoftArgs;
struct ScaledSoftArgs;

}  // namespace ulmora
