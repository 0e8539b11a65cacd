// Kernel unit of the sse2 level, the x86-64 baseline: built without extra
// flags, but laid out as the AVX units are (own namespace, same bodies), so
// the three levels differ only in vector width.
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/score_only.h"
#include "kernels/vec_prelude.h"

namespace ulmora::kernels_sse2 {

constexpr int kLevel = IsaLevel::Sse2;
constexpr int kRowwiseChunk = 256;
constexpr int kLanesF64 = 2;
constexpr bool kByteQueryLanes = false;
constexpr int kLanesF32 = 4;

template <class T>
struct VecSse2;
using VecF64 = VecSse2<double>;
using VecF32 = VecSse2<float>;
struct ShortSse2;
using ShortLanes = ShortSse2;
struct ByteSse2;
using Int8Lanes = ByteSse2;

#define ULMORA_KERNEL_INIT init_kernels_sse2
#include "kernels/kernel_unit_init.inc"
#undef ULMORA_KERNEL_INIT

}  // namespace ulmora::kernels_sse2
