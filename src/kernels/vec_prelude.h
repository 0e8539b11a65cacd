// What kernels/vec.h and the kernel bodies need from the system headers.
// Included at file scope, before any kernel unit opens its namespace: the
// bodies themselves are included inside that namespace and must not pull a
// standard header in there.
#pragma once

// GCC 12's AVX-512 headers start some intrinsics from a deliberately
// undefined register (`__Y = __Y`), which -W(maybe-)uninitialized reports at
// every inlined use; the warning belongs to the header, so it is silenced
// for the header's own lines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "dp/dp_workspace.h"
#include "dp/exact_costs.h"
#include "kernels/kernel_args.h"
#include "kernels/interpair_soft_args.h"
#include "kernels/soft_guide_rule.h"
#include "kernels/log_soft_args.h"
#include "kernels/soft_args.h"

#define ULMORA_VEC_PRELUDE 1
