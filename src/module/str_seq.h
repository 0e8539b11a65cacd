// A Python sequence of str as UTF-8 views into the string objects, with a
// strong reference to every string for the whole call. The binding library's
// own list-of-views conversion borrows the items: Python code that runs during
// the call (a warning hook, say) could empty the caller's list and free the
// strings under the views, and for a sequence that is neither a list nor a
// tuple the items die with the conversion itself.
//
// An exception the sequence itself raises while it is read (from __len__,
// __iter__ or __getitem__: a KeyboardInterrupt, a MemoryError, the caller's
// own) is held, not cleared, and raised by raise_if_unread() in the bound
// function: a caster that fails makes the binding library report a TypeError
// of mismatched arguments in its place. What is not a sequence of str still
// fails the conversion, and so keeps that TypeError.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

namespace ulmora {

struct StrSeq {
    nanobind::object keep;  // a tuple of every string of the sequence
    std::vector<std::string_view> views;
    std::optional<nanobind::python_error> error;  // what reading the sequence raised

    void raise_if_unread() const {
        if (error) throw nanobind::python_error(*error);
    }
};

}  // namespace ulmora

namespace nanobind {
namespace detail {

template <>
struct type_caster<ulmora::StrSeq> {
    NB_TYPE_CASTER(ulmora::StrSeq,
                   io_name("collections.abc.Sequence", "list") + const_name("[str]"))

    // Accepts what a list of str accepts: any sequence but a str or bytes
    // object, each item a str with a UTF-8 form. A sequence that raises
    // while it is read is accepted too, holding what it raised.
    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        PyObject* s = src.ptr();
        value.error.reset();
        if (PyUnicode_Check(s) || PyBytes_Check(s) || !PySequence_Check(s)) return false;
        PyObject* tuple = PySequence_Tuple(s);
        if (tuple == nullptr) return hold_error();
        value.keep = steal(tuple);
        const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
        try {
            value.views.clear();
            value.views.reserve(static_cast<std::size_t>(n));
        } catch (...) {
            PyErr_NoMemory();
            return hold_error();
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(tuple, i);
            if (!PyUnicode_Check(item)) return false;
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(item, &size);
            if (data == nullptr) {
                PyErr_Clear();
                return false;
            }
            value.views.emplace_back(data, static_cast<std::size_t>(size));
        }
        return true;
    }

  private:
    // Moves the raised exception into the value, leaving no error set while
    // the other arguments are converted.
    bool hold_error() noexcept {
        value.keep = object();
        value.views.clear();
        value.error.emplace();
        return true;
    }
};

}  // namespace detail
}  // namespace nanobind
