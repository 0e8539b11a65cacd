#include "dp/exact_costs.h"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace ulmora {

// Whether every value a fill of an len_a x len_b pair can reach is exact: a
// multiple of 2^-q (or -inf) of magnitude below 2^(digits - 2 - q), where 2^-q
// is the coarsest power of two every cost is a multiple of. That holds when
// (len_a + len_b + 64) times the largest cost magnitudes stays below
// 2^(digits - 2 - q), since no path has more steps. Each sum and difference of
// such a fill is exact, so a run of k extensions ((c - e) - e) ... equals
// c - k * e in any grouping, which lets the striped kernels' lazy-F
// correction skip the serial pass per lane.
template <class T>
bool exact_costs(const T* subst, std::int32_t K, std::int32_t len_a, std::int32_t len_b, T oa, T ea, T ob, T eb) {
    const T limit = static_cast<T>(std::int64_t{1} << (std::numeric_limits<T>::digits - 2));
    T top = T(0), gaps = T(0);
    int q = 0;
    // Records |x| and the q x needs; false for a value too large or too fine
    // (doubling is exact, and the truncation is exact below `limit`).
    auto fits = [&](T x, T& acc, bool add) {
        T a = x < T(0) ? -x : x;
        if (!(a <= limit)) return false;
        if (add)
            acc += a;
        else
            acc = a > acc ? a : acc;
        int need = 0;
        while (static_cast<T>(static_cast<std::int64_t>(a)) != a) {
            a += a;
            if (++need > 30 || !(a <= limit)) return false;
        }
        q = need > q ? need : q;
        return true;
    };
    const std::int64_t kk = std::int64_t{K} * K;
    for (std::int64_t k = 0; k < kk; ++k)
        if (!fits(subst[k], top, false)) return false;
    for (const T g : {oa, ea, ob, eb})
        if (!fits(g, gaps, true)) return false;
    const double span = static_cast<double>(len_a) + static_cast<double>(len_b) + 64.0;
    return span * (static_cast<double>(top) + static_cast<double>(gaps)) * std::ldexp(1.0, q) <
           static_cast<double>(limit);
}

template bool exact_costs<float>(const float*, std::int32_t, std::int32_t, std::int32_t, float, float, float, float);
template bool exact_costs<double>(const double*, std::int32_t, std::int32_t, std::int32_t, double, double, double,
                                  double);

}  // namespace ulmora
