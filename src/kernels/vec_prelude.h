// What kernels/vec.h and the kernel bodies need from the system headers.
// Included at file scope, before any kernel unit opens its namespace: the
// bodies themselves are included inside that namespace and must not pull a
// standard header in there.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "dp/dp_workspace.h"
#include "kernels/kernel_args.h"

#define ULMORA_VEC_PRELUDE 1
