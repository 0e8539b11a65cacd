// Registration routines of the Python interface, called in order by bind_module.
#pragma once

#include <nanobind/nanobind.h>

#include "module/value_types.h"

namespace ulmora {

namespace nb = nanobind;

// A parameter argument taken as a plain object (batch and pair methods): any
// object that is not an AlignParams raises the binding library's cast error.
inline AlignParams& cast_align_params(nb::handle object) { return nb::cast<AlignParams&>(object); }

void register_value_types(nb::module_& m);   // Alphabet, alphabet constants, SubstMatrix, AlignParams
void register_utilities(nb::module_& m);     // compiled_with ... guide_j_from_aligned
void register_batch_result(nb::module_& m);  // BatchResult

}  // namespace ulmora
