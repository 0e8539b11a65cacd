// Kernel unit of the sse2 level, the x86-64 baseline: built without extra
// flags, but laid out as the AVX units are (own namespace, same bodies), so
// the three levels differ only in vector width.
#include "dp/isa.h"
#include "dp/kernel_table.h"

namespace ulmora::kernels_sse2 {

constexpr int kLevel = IsaLevel::Sse2;
constexpr int kRowwiseChunk = 256;
constexpr int kLanesF64 = 2;
constexpr int kLanesF32 = 4;

#define ULMORA_KERNEL_INIT init_kernels_sse2
#include "kernels/kernel_unit_init.inc"
#undef ULMORA_KERNEL_INIT

}  // namespace ulmora::kernels_sse2
