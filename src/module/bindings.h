// Registration routines of the Python interface, called in order by bind_module.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "module/value_types.h"

namespace ulmora {

namespace nb = nanobind;

// A parameter argument taken as a plain object, or null when it is no AlignParams.
inline AlignParams* align_params_or_null(nb::handle object) {
    return nb::isinstance<AlignParams>(object) ? &nb::cast<AlignParams&>(object) : nullptr;
}

// A parameter argument taken as a plain object (batch and pair methods, which
// convert it after their other checks): an object that is not an AlignParams
// raises TypeError naming the argument, as a typed argument would, before
// anything changes.
inline AlignParams& cast_align_params(nb::handle object, const char* argument = "params") {
    if (!nb::isinstance<AlignParams>(object))
        throw nb::type_error((std::string("ulmora: ") + argument + " must be an AlignParams, got " +
                              Py_TYPE(object.ptr())->tp_name)
                                 .c_str());
    return nb::cast<AlignParams&>(object);
}

// A DeprecationWarning with `message` at stack level 1. When the warning
// filter turns it into an error, that Python error is thrown on, so the caller
// stops before doing anything.
inline void warn_deprecated(const char* message) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) != 0) throw nb::python_error();
}

// A module executed a second time (after `del sys.modules["ulmora_ext"]`, or
// a reload) while objects of the first one live finds its classes still
// registered with the binding library, which would refuse to register them
// again and leave them out of the new module. The new module takes the
// registered class object instead; true when it did.
template <class C>
bool adopt_registered_class(nb::module_& m, const char* name) {
    nb::handle cls = nb::type<C>();
    if (!cls.is_valid()) return false;
    m.attr(name) = cls;
    return true;
}

void register_value_types(nb::module_& m);   // Alphabet, alphabet constants, SubstMatrix, AlignParams
void register_utilities(nb::module_& m);     // compiled_with ... guide_j_from_aligned
void register_batch_result(nb::module_& m);  // BatchResult
// T = float: SeqPair and SeqPairBatch; T = double: SeqPairDouble and SeqPairBatchDouble.
template <class T> void register_seq_pair(nb::module_& m);
template <class T> void register_seq_pair_batch(nb::module_& m);
void register_logistic(nb::module_& m);      // the submodule logistic, registered last

}  // namespace ulmora
