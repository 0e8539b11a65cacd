// Whether a fill's every value is exact, so that the kernels may regroup
// sums (an open and its extension in one subtraction, runs of extensions as
// products): one test shared by the kernels and their callers, in baseline
// code that any kernel unit may call.
#pragma once

#include <cstdint>

namespace ulmora {

// True when every value a fill of an len_a x len_b pair can reach is a
// multiple of 2^-q (or -inf) small enough that each sum and difference of
// the fill is exact (see exact_costs.cpp).
template <class T>
bool exact_costs(const T* subst, std::int32_t K, std::int32_t len_a, std::int32_t len_b, T oa, T ea, T ob, T eb);

extern template bool exact_costs<float>(const float*, std::int32_t, std::int32_t, std::int32_t, float, float, float,
                                        float);
extern template bool exact_costs<double>(const double*, std::int32_t, std::int32_t, std::int32_t, double, double,
                                         double, double);

}  // namespace ulmora
