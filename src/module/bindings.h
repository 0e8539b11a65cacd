// Registration routines of the Python interface, called in order by bind_module.
#pragma once

#include <nanobind/nanobind.h>

namespace ulmora {

namespace nb = nanobind;

void register_value_types(nb::module_& m);   // Alphabet, alphabet constants, SubstMatrix, AlignParams
void register_utilities(nb::module_& m);     // compiled_with ... guide_j_from_aligned
void register_batch_result(nb::module_& m);  // BatchResult

}  // namespace ulmora
