// The scalar twins of the per-pair scaled forward-backward kernels: the same
// routine as the baseline-level kernel, built as plain baseline code and called
// directly when the kernel slot is empty or the level is scalar_fallback.
#pragma once

#include "kernels/soft_args.h"

namespace ulmora {

void scaled_soft_fallback_linear(ScaledSoftArgs* args);
void scaled_soft_fallback_affine(ScaledSoftArgs* args);

}  // namespace ulmora
