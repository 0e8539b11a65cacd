// Module entry: a multi-phase definition whose execution slot sets up the
// binding library and registers the whole Python interface in a fixed order.
#include <Python.h>

#include <exception>

#include <nanobind/nanobind.h>

#include "module/bindings.h"
#include "scoring/scoring.h"

namespace nb = nanobind;

namespace ulmora {

namespace {

PyObject* cached_module_def = nullptr;

void bind_module(nb::module_ m) {
    m.attr("__doc__") = "ulmora_ext: the compiled extension module of ulmora (pairwise "
                        "alignment by dynamic programming, with gradients).";
    register_value_types(m);
    register_utilities(m);
    register_scoring_functions(m, "");
    register_scoring_functions(m, "_double");
    register_batch_result(m);
}

// The interpreter's own refusal from 3.12 on comes from the definition's slot;
// older interpreters have no such slot, so the same refusal is made here.
bool refuse_subinterpreter() {
#if PY_VERSION_HEX < 0x030C0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "module ulmora_ext does not support loading in subinterpreters");
        return true;
    }
#endif
    return false;
}

int module_exec(PyObject* module) {
    if (refuse_subinterpreter()) return -1;
    nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);
    if (!nb::detail::internals) return -1;
    try {
        bind_module(nb::borrow<nb::module_>(module));
        return 0;
    } catch (nb::python_error& e) {
        e.restore();
        nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace

}  // namespace ulmora

extern "C" NB_EXPORT PyObject* PyInit_ulmora_ext(void) {
    nb::detail::init_singletons();
    if (!nb::detail::nb_backend_init("ulmora_ext")) return nullptr;
    if (!ulmora::cached_module_def)
        ulmora::cached_module_def = NB_CALL(module_new)(
            "ulmora_ext", nullptr, reinterpret_cast<void*>(&ulmora::module_exec), NB_ABI_MINOR_TAG);
    return ulmora::cached_module_def;
}
