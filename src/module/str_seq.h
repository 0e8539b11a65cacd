// A Python sequence of str as UTF-8 views into the string objects, with a
// strong reference to every string for the whole call. The binding library's
// own list-of-views conversion borrows the items: Python code that runs during
// the call (a warning hook, say) could empty the caller's list and free the
// strings under the views, and for a sequence that is neither a list nor a
// tuple the items die with the conversion itself.
//
// What the sequence raises while it is read is held as caller_seq.h says.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "module/caller_seq.h"

namespace ulmora {

struct StrSeq : HeldSeqError {
    nanobind::object keep;  // a tuple of every string of the sequence
    std::vector<std::string_view> views;
};

}  // namespace ulmora

namespace nanobind {
namespace detail {

template <>
struct type_caster<ulmora::StrSeq> {
    NB_TYPE_CASTER(ulmora::StrSeq,
                   io_name("collections.abc.Sequence", "list") + const_name("[str]"))

    // A look every 2^16 items.
    static constexpr Py_ssize_t kLookMask = (Py_ssize_t{1} << 16) - 1;

    // Accepts what a list of str accepts: each item a str with a UTF-8 form.
    // A sequence that raises while it is read is accepted too, holding what
    // it raised.
    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        value.keep = steal(read_caller_sequence(src, value.error));
        value.views.clear();
        if (!value.keep.is_valid()) return value.error.has_value();
        const Py_ssize_t n = PyTuple_GET_SIZE(value.keep.ptr());
        if (!reserve_or_hold(value.views, n, value.error)) {
            value.keep = object();
            return true;
        }
        PyObject* tuple = value.keep.ptr();
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Millions of strings take a while to read: the interpreter's
            // signal handlers run every so many, and what one raises is held
            // as the sequence's own error would be.
            if ((i & kLookMask) == kLookMask && PyErr_CheckSignals() != 0) {
                value.error.emplace();
                return true;
            }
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
};

}  // namespace detail
}  // namespace nanobind
