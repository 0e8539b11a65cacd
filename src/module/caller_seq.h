// Python sequences from the caller, read once into a tuple. An exception the
// sequence itself raises while it is read (from __len__, __iter__ or
// __getitem__: a KeyboardInterrupt, a MemoryError, the caller's own) is held,
// not cleared, and raised by raise_if_unread() in the bound function: a
// caster that fails makes the binding library report a TypeError of
// mismatched arguments in its place. What is not a sequence of the item type
// still fails the conversion, and so keeps that TypeError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

namespace ulmora {

struct HeldSeqError {
    std::optional<nanobind::python_error> error;  // what reading the sequence raised

    void raise_if_unread() const {
        if (error) throw nanobind::python_error(*error);
    }
};

// Alphabet indices, each an int in [0, 255].
struct IndexSeq : HeldSeqError {
    std::vector<std::uint8_t> codes;
};

}  // namespace ulmora

namespace nanobind {
namespace detail {

// What a list of items accepts: any sequence but a str or bytes object.
// Runs no Python code.
inline bool is_caller_sequence(handle src) noexcept {
    PyObject* s = src.ptr();
    return !PyUnicode_Check(s) && !PyBytes_Check(s) && PySequence_Check(s);
}

// The new tuple of the items of such a sequence, or nullptr: with `error`
// set if the sequence raised, with nothing set if it is not such a sequence.
// No Python error is left set either way.
inline PyObject* read_caller_sequence(handle src, std::optional<python_error>& error) noexcept {
    error.reset();
    if (!is_caller_sequence(src)) return nullptr;
    PyObject* tuple = PySequence_Tuple(src.ptr());
    if (tuple == nullptr) error.emplace();
    return tuple;
}

// Reserves n items, holding a MemoryError when that fails.
template <class Vector>
bool reserve_or_hold(Vector& v, Py_ssize_t n, std::optional<python_error>& error) noexcept {
    try {
        v.clear();
        v.reserve(static_cast<std::size_t>(n));
        return true;
    } catch (...) {
        PyErr_NoMemory();
        error.emplace();
        return false;
    }
}

template <>
struct type_caster<ulmora::IndexSeq> {
    NB_TYPE_CASTER(ulmora::IndexSeq,
                   io_name("collections.abc.Sequence", "list") + const_name("[int]"))

    // A look every 2^16 items, as a list of str is read (module/str_seq.h).
    static constexpr Py_ssize_t kLookMask = (Py_ssize_t{1} << 16) - 1;

    // Each item as the binding library converts one int argument to uint8.
    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        object tuple = steal(read_caller_sequence(src, value.error));
        if (!tuple.is_valid()) return value.error.has_value();
        const Py_ssize_t n = PyTuple_GET_SIZE(tuple.ptr());
        if (!reserve_or_hold(value.codes, n, value.error)) return true;
        make_caster<std::uint8_t> item;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // What a signal handler raises is held as the sequence's own
            // error would be.
            if ((i & kLookMask) == kLookMask && PyErr_CheckSignals() != 0) {
                value.error.emplace();
                return true;
            }
            if (!item.from_python(PyTuple_GET_ITEM(tuple.ptr(), i), flags, cleanup)) return false;
            value.codes.push_back(item.value);
        }
        return true;
    }
};

}  // namespace detail
}  // namespace nanobind
