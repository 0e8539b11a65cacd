// The scalar twins of the per-pair log soft kernels: the kernel bodies
// (kernels/log_soft.h) on the one-lane vector type, built as plain baseline
// code and called directly when the kernel slot is empty or the level is
// scalar_fallback. The sse2 members give their bits.
#pragma once

#include "kernels/log_soft_args.h"

namespace ulmora {

void log_soft_fallback_linear(LogSoftArgs* args);
void log_soft_fallback_affine(LogSoftArgs* args);

}  // namespace ulmora
