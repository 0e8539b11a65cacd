// The temperature-dependent constants of one interpair soft kernel call.
#pragma once

#include <vector>

#include "kernels/interpair_soft_args.h"
#include "module/value_types.h"

namespace ulmora {

// Fills the factor block of `args` (exp_subst, alphabet_size, the four gap
// factors, linear) from `params` at temperature T, with exp_table (resized to
// K*K) holding exp(S/T); touches no other field. The factors are those the
// per-pair scaled pass forms. False when a value the kernel would read is
// above DBL_MAX or NaN (the record is filled all the same): the pairs then
// take the per-pair soft path. Raises only std::bad_alloc.
bool make_soft_factors(const AlignParams& params, bool linear, std::vector<double>& exp_table,
                       InterpairSoftArgs& args, double T);

}  // namespace ulmora
