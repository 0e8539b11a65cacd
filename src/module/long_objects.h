// Python objects as long as a sequence or a path (a str of its letters, a
// list of its guide), made a block at a time with a look for an interrupt
// between two blocks, as a fill looks between its row blocks: a Ctrl-C
// during the conversion of a billion letters stops it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include <nanobind/nanobind.h>

#include "dp/poll_budget.h"

namespace ulmora {

namespace nb = nanobind;

// Making a Python int and storing it in a list takes about as long as this
// many cells of a fill (some twenty nanoseconds against one or two), so a
// list looks after kCellsPerPoll / kIntItemWork of its items.
inline constexpr std::uint64_t kIntItemWork = 16;

// s as a str; every character of s is ASCII (alphabet symbols, '-' and
// the marks of a formatted alignment), so the str is written directly.
inline nb::str ascii_str_with_looks(std::string_view s) {
    PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
    if (o == nullptr) throw nb::python_error();
    nb::str out = nb::steal<nb::str>(o);
    Py_UCS1* data = PyUnicode_1BYTE_DATA(o);
    in_blocks_with_looks(s.size(), [&](std::uint64_t k, std::uint64_t count) {
        std::memcpy(data + k, s.data() + k, count);
    });
    return out;
}

// The n integers from values as a list. Until every item is in, the list
// has empty slots, which no Python code may see: the handlers that run at
// the looks could reach it through the garbage collector, so the list is
// kept from the collector until it is whole.
template <class Int>
nb::list int_list_with_looks(const Int* values, std::uint64_t n) {
    PyObject* o = PyList_New(static_cast<Py_ssize_t>(n));
    if (o == nullptr) throw nb::python_error();
    nb::list out = nb::steal<nb::list>(o);
    PyObject_GC_UnTrack(o);
    in_blocks_with_looks(
        n,
        [&](std::uint64_t k, std::uint64_t count) {
            for (std::uint64_t t = k; t < k + count; ++t) {
                PyObject* item = PyLong_FromLongLong(static_cast<long long>(values[t]));
                if (item == nullptr) throw nb::python_error();
                PyList_SET_ITEM(o, static_cast<Py_ssize_t>(t), item);
            }
        },
        kIntItemWork);
    PyObject_GC_Track(o);
    return out;
}

}  // namespace ulmora
