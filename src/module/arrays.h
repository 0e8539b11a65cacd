// Arrays handed to NumPy: always a fresh copy owned by the array itself, so a
// caller writing into a result can never reach the object's own storage.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace ulmora {

namespace nb = nanobind;

using Float64Array1 = nb::ndarray<nb::numpy, double, nb::ndim<1>, nb::c_contig>;
using Float64Array2 = nb::ndarray<nb::numpy, double, nb::ndim<2>, nb::c_contig>;

// The matrix argument form: two-dimensional, C-contiguous float64 on the CPU;
// NumPy arrays of other types or orders are converted in the conversion pass.
using MatrixArg = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
// A one-dimensional float64 argument (scores, labels), read-only arrays accepted.
using VectorArg = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

inline nb::capsule owning_capsule(double* data) {
    return nb::capsule(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
}

inline double* copy_to_new_buffer(const double* src, std::size_t n) {
    double* data = new double[n > 0 ? n : 1];
    if (n > 0) std::memcpy(data, src, n * sizeof(double));
    return data;
}

// A new buffer of n doubles (at least one is allocated) and the capsule that
// frees it; the buffer is owned by the capsule from the start.
inline nb::capsule new_float64_buffer(std::size_t n, double*& data) {
    double* fresh = new double[n > 0 ? n : 1];
    try {
        nb::capsule owner = owning_capsule(fresh);
        data = fresh;
        return owner;
    } catch (...) {
        delete[] fresh;
        throw;
    }
}

inline Float64Array1 to_float64_array(const std::vector<double>& values) {
    double* data = copy_to_new_buffer(values.data(), values.size());
    nb::capsule owner = owning_capsule(data);
    return Float64Array1(data, {values.size()}, owner);
}

inline Float64Array2 to_float64_matrix(const std::vector<double>& values, std::size_t n) {
    double* data = copy_to_new_buffer(values.data(), n * n);
    nb::capsule owner = owning_capsule(data);
    return Float64Array2(data, {n, n}, owner);
}

}  // namespace ulmora
