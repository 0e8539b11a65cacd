// A Python sequence of str as UTF-8 views into the string objects, with a
// strong reference to every string for the whole call. The binding library's
// own list-of-views conversion borrows the items: Python code that runs during
// the call (a warning hook, say) could empty the caller's list and free the
// strings under the views, and for a sequence that is neither a list nor a
// tuple the items die with the conversion itself.
//
// The argument (StrSeqArg) is only taken by the binding library; the bound
// function reads it (read_str_seqs) once it holds its batch and parameters,
// since reading millions of strings looks for signals on the way, and the
// handlers that run there, as any Python code the reading runs, must find
// the call's objects held. What the sequence raises while it is read is held
// as caller_seq.h says; a signal handler's exception stops the call.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "kernels/kernel_args.h"
#include "module/caller_seq.h"

namespace ulmora {

struct StrSeq : HeldSeqError {
    nanobind::object keep;  // a tuple of every string of the sequence
    std::vector<std::string_view> views;
};

// A sequence argument as passed, borrowed from the call's arguments.
struct StrSeqArg {
    nanobind::handle src;
};

// A look every 2^16 items.
inline constexpr Py_ssize_t kStrSeqLookMask = (Py_ssize_t{1} << 16) - 1;

// Accepts what a list of str accepts: each item a str with a UTF-8 form;
// false when an item is not. A sequence that raises while it is read is
// accepted too, holding what it raised.
inline bool read_str_seq(StrSeqArg arg, StrSeq& out) {
    out.keep = nanobind::steal(nanobind::detail::read_caller_sequence(arg.src, out.error));
    out.views.clear();
    if (!out.keep.is_valid()) return out.error.has_value();
    const Py_ssize_t n = PyTuple_GET_SIZE(out.keep.ptr());
    if (!nanobind::detail::reserve_or_hold(out.views, n, out.error)) {
        out.keep = nanobind::object();
        return true;
    }
    PyObject* tuple = out.keep.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Millions of strings take a while to read.
        if ((i & kStrSeqLookMask) == kStrSeqLookMask) interruption_point();
        PyObject* item = PyTuple_GET_ITEM(tuple, i);
        if (!PyUnicode_Check(item)) return false;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(item, &size);
        if (data == nullptr) {
            PyErr_Clear();
            return false;
        }
        out.views.emplace_back(data, static_cast<std::size_t>(size));
    }
    return true;
}

// Reads the arguments in order, as the binding library would have converted
// them: the first that is not a sequence of str ends the reading with the
// library's TypeError of mismatched arguments; else the first error held is
// raised.
inline void read_str_seqs(std::initializer_list<std::pair<StrSeqArg, StrSeq*>> args) {
    for (const auto& [arg, seq] : args)
        if (!read_str_seq(arg, *seq)) throw nanobind::next_overload();
    for (const auto& [arg, seq] : args) seq->raise_if_unread();
}

}  // namespace ulmora

namespace nanobind {
namespace detail {

// Takes what can be a sequence of str (the item types are checked as it is
// read); a str, bytes and what is no sequence fail here, as before.
template <>
struct type_caster<ulmora::StrSeqArg> {
    NB_TYPE_CASTER(ulmora::StrSeqArg,
                   io_name("collections.abc.Sequence", "list") + const_name("[str]"))

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        if (!is_caller_sequence(src)) return false;
        value.src = src;
        return true;
    }
};

}  // namespace detail
}  // namespace nanobind
