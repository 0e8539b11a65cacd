// Kernel unit of the avx512 level: compiled with this level's flags only, and
// everything in it lives in its own namespace so the linker can never merge a
// copy built for this level into code that runs on any processor.
#include "dp/isa.h"
#include "dp/kernel_table.h"
#include "dp/score_only.h"
#include "kernels/vec_prelude.h"

namespace ulmora::kernels_avx512 {

constexpr int kLevel = IsaLevel::Avx512;
constexpr int kRowwiseChunk = 64;
constexpr int kLanesF64 = 8;
constexpr bool kByteQueryLanes = true;
constexpr int kLanesF32 = 16;

template <class T>
struct VecAvx512;
using VecF64 = VecAvx512<double>;
using VecF32 = VecAvx512<float>;
struct ShortAvx512;
using ShortLanes = ShortAvx512;
struct ByteAvx512;
using Int8Lanes = ByteAvx512;

#define ULMORA_KERNEL_INIT init_kernels_avx512
#include "kernels/kernel_unit_init.inc"
#undef ULMORA_KERNEL_INIT

}  // namespace ulmora::kernels_avx512
