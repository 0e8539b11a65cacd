// Module entry: a multi-phase definition whose execution slot sets up the
// binding library and registers the whole Python interface in a fixed order.
#include <Python.h>

#include <exception>
#include <vector>

#include <nanobind/nanobind.h>

#include "batch/workers.h"
#include "module/bindings.h"
#include "scoring/scoring.h"

namespace nb = nanobind;

namespace ulmora {

namespace {

// A call stopped by a signal handler's exception (KeyboardInterrupt on
// Ctrl-C, or whatever the handler raised), carried to the call's end.
class PythonInterrupt : public Interrupted {
public:
    nb::python_error error;  // taken from the interpreter where it was raised
};

// The hook of the calling thread, which holds the interpreter lock for the
// whole call: a signal that arrived since the last look runs its handler.
void check_python_signals() {
    if (PyErr_CheckSignals() != 0) throw PythonInterrupt();
}

// Raises the handler's exception again where the call returns to Python.
void translate_interrupt(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (PythonInterrupt& e) {
        e.error.restore();
    } catch (const Interrupted&) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

void install_interrupts() {
    static bool installed = false;
    if (installed) return;
    nb::register_exception_translator(&translate_interrupt, nullptr);
    set_interrupt_hook(&check_python_signals);
    installed = true;
}

PyObject* cached_module_def = nullptr;

// Weak references to every module object executed so far. The binding
// library's classes keep the module that registered them alive, so a module
// object replaced by a second import (after `del sys.modules["ulmora_ext"]`)
// is never freed, and since the interpreter's shutdown only clears the
// modules it still lists, its objects would be reported as leaked at exit.
// An earlier module still alive is therefore cleared by an exit handler.
std::vector<nb::object>& executed_modules() {
    static auto* modules = new std::vector<nb::object>();
    return *modules;
}

// The object behind a weak reference, or an invalid handle once it is gone.
nb::object referent(const nb::object& ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    if (PyWeakref_GetRef(ref.ptr(), &obj) < 0) throw nb::python_error();
    return nb::steal(obj);
#else
    PyObject* obj = PyWeakref_GetObject(ref.ptr());
    if (obj == nullptr) throw nb::python_error();
    if (obj == Py_None) return nb::object();
    return nb::borrow(obj);
#endif
}

void retire_earlier_modules(nb::module_ m) {
    auto& modules = executed_modules();
    nb::object at_exit = nb::module_::import_("atexit").attr("register");
    for (const nb::object& ref : modules) {
        nb::object earlier = referent(ref);
        if (!earlier.is_valid() || earlier.is(m)) continue;
        at_exit(earlier.attr("__dict__").attr("clear"));
    }
    modules.push_back(nb::steal(PyWeakref_NewRef(m.ptr(), nullptr)));
    if (!modules.back().is_valid()) throw nb::python_error();
}

void bind_module(nb::module_ m) {
    install_interrupts();
    m.attr("__doc__") = "ulmora_ext: the compiled extension module of ulmora (pairwise "
                        "alignment by dynamic programming, with gradients).";
    register_value_types(m);
    register_utilities(m);
    register_scoring_functions(m, "");
    register_scoring_functions(m, "_double");
    register_batch_result(m);
    register_seq_pair<float>(m);
    register_seq_pair<double>(m);
    register_seq_pair_batch<float>(m);
    register_seq_pair_batch<double>(m);
    register_logistic(m);
    retire_earlier_modules(m);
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
