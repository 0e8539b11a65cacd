// Kernel unit of the avx2 level: compiled with this level's flags only, and
// everything in it lives in its own namespace so the linker can never merge a
// copy built for this level into code that runs on any processor.
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/score_only.h"
#include "kernels/vec_prelude.h"

namespace ulmora::kernels_avx2 {

constexpr int kLevel = IsaLevel::Avx2;
constexpr int kRowwiseChunk = 64;
constexpr int kLanesF64 = 4;
constexpr bool kByteQueryLanes = true;
constexpr int kLanesF32 = 8;

template <class T>
struct VecAvx2;
using VecF64 = VecAvx2<double>;
using VecF32 = VecAvx2<float>;
struct ShortAvx2;
using ShortLanes = ShortAvx2;
struct ByteAvx2;
using Int8Lanes = ByteAvx2;

#define ULMORA_KERNEL_INIT init_kernels_avx2
#include "kernels/kernel_unit_init.inc"
#undef ULMORA_KERNEL_INIT

}  // namespace ulmora::kernels_avx2
