#include "dp/log_soft_fallback.h"

#include "kernels/vec_prelude.h"

// Baseline code only: the bodies get their own namespace, as in a kernel unit.
namespace ulmora::log_soft_twin {

#include "kernels/vec.h"
#include "kernels/log_soft_math.h"
#include "kernels/log_soft.h"

}  // namespace ulmora::log_soft_twin

namespace ulmora {

void log_soft_fallback_linear(LogSoftArgs* a) { log_soft_twin::log_soft_linear<log_soft_twin::VecScalar<double>>(a); }

void log_soft_fallback_affine(LogSoftArgs* a) { log_soft_twin::log_soft_affine<log_soft_twin::VecScalar<double>>(a); }

}  // namespace ulmora
