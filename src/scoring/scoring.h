// Registration of the module scoring functions, by kind; each kind lives in
// its own source file and registers its four functions for one suffix.
#pragma once

#include <nanobind/nanobind.h>

#include "module/value_types.h"

namespace ulmora {

namespace nb = nanobind;

// suffix "" binds the float solvers, "_double" the double ones.
void register_scoring_functions(nb::module_& m, const char* suffix);

// (score, a new AlignParams copy of grad): the result of the gradient functions.
nb::tuple make_score_grad_tuple(double score, const AlignParams& grad);

void register_score_functions(nb::module_& m, const char* suffix);
void register_grad_functions(nb::module_& m, const char* suffix);
void register_soft_functions(nb::module_& m, const char* suffix);

}  // namespace ulmora
