// Registration of the module scoring functions, by kind; each kind lives in
// its own source file and registers its four functions for one suffix.
#pragma once

#include <nanobind/nanobind.h>

#include "module/value_types.h"

namespace ulmora {

namespace nb = nanobind;

// The rule that sets local scores apart, in the docstring of every sw_*
// function: with a gap bonus it can put a local score below the global one.
#define ULMORA_LOCAL_MODE_DOC                                                                 \
    "\n\nLocal mode: an alignment starts at a cell of value 0, and its gap runs never "        \
    "run\nalong row 0 or column 0 (no gap comes before the first aligned letters). "        \
    "With a\nnegative gap cost (a bonus) a local score can therefore fall below the "        \
    "global\nscore of the same pair: \"A\" against \"CA\" (identity matrix, gap_open_a "      \
    "-1,\ngap_extend_a 0) scores 1.0 local and 2.0 global."

// suffix "" binds the float solvers, "_double" the double ones.
void register_scoring_functions(nb::module_& m, const char* suffix);

// (score, a new AlignParams copy of grad): the result of the gradient functions.
nb::tuple make_score_grad_tuple(double score, const AlignParams& grad);

void register_score_functions(nb::module_& m, const char* suffix);
void register_grad_functions(nb::module_& m, const char* suffix);
void register_soft_functions(nb::module_& m, const char* suffix);

}  // namespace ulmora
