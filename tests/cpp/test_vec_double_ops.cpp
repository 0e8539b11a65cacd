// The double-lane operations of the vector layer that the soft kernels use,
// on every level. mul_add: one rounding where the level fuses (avx2 with
// FMA, avx512: the bits of std::fma), two where it does not (sse2 and the
// one-lane twin: the bits of a * b + c), lane by lane and in the one-value
// form mul_add_1, on products whose fused and rounded forms differ, signed
// zeros, infinities and NaNs; mul_add_where likewise in the lanes of its
// mask and its last operand elsewhere. shift_in_last and shift_down_in:
// every lane against its definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/vec_prelude.h"

namespace {

struct FmaProbe {
    double a[8], b[8], c[8];
    double lanes[8];
    double one[8];
    double from_last[8];  // shift_in_last(a, b)
    double down[8];       // shift_down_in(a, c[0])
    double where[8];      // mul_add_where(a > b, a, b, c)
};

}  // namespace

#define ULMORA_FMA_PROBE                                                  \
    template <class V>                                                    \
    void probe(FmaProbe& p) {                                             \
        for (int k = 0; k < 8; k += V::kLanes) {                          \
            const V r = mul_add(V::load(p.a + k), V::load(p.b + k), V::load(p.c + k)); \
            r.store(p.lanes + k);                                         \
        }                                                                 \
        for (int k = 0; k < 8; ++k) p.one[k] = mul_add_1<V>(p.a[k], p.b[k], p.c[k]); \
        shift_in_last(V::load(p.a), V::load(p.b)).store(p.from_last);    \
        shift_down_in(V::load(p.a), p.c[0]).store(p.down);               \
        for (int k = 0; k < 8; k += V::kLanes) {                          \
            const V a = V::load(p.a + k), b = V::load(p.b + k);            \
            mul_add_where(gt(a, b), a, b, V::load(p.c + k)).store(p.where + k); \
        }                                                                 \
    }

namespace fma_base {
#include "kernels/vec.h"
ULMORA_FMA_PROBE
}  // namespace fma_base

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#define ULMORA_VEC_TARGET_AVX2 1
#define ULMORA_VEC_TARGET_FMA 1
namespace fma_avx2 {
#include "kernels/vec.h"
ULMORA_FMA_PROBE
}  // namespace fma_avx2
#undef ULMORA_VEC_TARGET_FMA
#undef ULMORA_VEC_TARGET_AVX2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq")
#define ULMORA_VEC_TARGET_AVX2 1
#define ULMORA_VEC_TARGET_AVX512 1
namespace fma_avx512 {
#include "kernels/vec.h"
ULMORA_FMA_PROBE
}  // namespace fma_avx512
#undef ULMORA_VEC_TARGET_AVX2
#undef ULMORA_VEC_TARGET_AVX512
#pragma GCC pop_options

namespace {

bool same(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

FmaProbe inputs() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double e = std::ldexp(1.0, -30);
    // Lane 0: the exact product 1 - 2^-60 is lost by a rounded product.
    FmaProbe p{{1.0 + e, 0.1, -0.0, 3.0, inf, nan, 1e308, 0.3},
               {1.0 - e, 0.7, 5.0, 1.0 / 3.0, 0.0, 1.0, 10.0, 0.1},
               {-1.0, 0.2, 0.0, -1.0, 1.0, 2.0, -1e308, -0.03},
               {},
               {},
               {},
               {},
               {}};
    return p;
}

// The lane shifts at W lanes (only the first W entries are written).
void expect_shifts(const FmaProbe& p, int W) {
    for (int l = 0; l < W; ++l) {
        EXPECT_TRUE(same(p.from_last[l], l == 0 ? p.b[W - 1] : p.a[l - 1]) ||
                    (l > 0 && std::isnan(p.a[l - 1]) && std::isnan(p.from_last[l])))
            << "shift_in_last lane " << l << " of " << W;
        EXPECT_TRUE(same(p.down[l], l == W - 1 ? p.c[0] : p.a[l + 1]) ||
                    (l < W - 1 && std::isnan(p.a[l + 1]) && std::isnan(p.down[l])))
            << "shift_down_in lane " << l << " of " << W;
    }
}

// mul_add_where: the level's mul_add where a > b, c elsewhere.
void expect_where(const FmaProbe& p, bool fused) {
    for (int k = 0; k < 8; ++k) {
        const double want = p.a[k] > p.b[k] ? (fused ? std::fma(p.a[k], p.b[k], p.c[k]) : p.a[k] * p.b[k] + p.c[k])
                                            : p.c[k];
        EXPECT_TRUE(same(p.where[k], want) || (std::isnan(want) && std::isnan(p.where[k]))) << "where lane " << k;
    }
}

void expect_rounded_twice(const FmaProbe& p) {
    expect_where(p, false);
    for (int k = 0; k < 8; ++k) {
        const double want = p.a[k] * p.b[k] + p.c[k];
        EXPECT_TRUE(same(p.lanes[k], want) || (std::isnan(want) && std::isnan(p.lanes[k]))) << k;
        EXPECT_TRUE(same(p.one[k], want) || (std::isnan(want) && std::isnan(p.one[k]))) << k;
    }
    EXPECT_EQ(p.lanes[0], 0.0);
}

void expect_fused(const FmaProbe& p) {
    expect_where(p, true);
    for (int k = 0; k < 8; ++k) {
        const double want = std::fma(p.a[k], p.b[k], p.c[k]);
        EXPECT_TRUE(same(p.lanes[k], want) || (std::isnan(want) && std::isnan(p.lanes[k]))) << k;
        EXPECT_TRUE(same(p.one[k], want) || (std::isnan(want) && std::isnan(p.one[k]))) << k;
    }
    EXPECT_EQ(p.lanes[0], -std::ldexp(1.0, -60));
}

TEST(VecDoubleOps, OneLaneAndSse2RoundTheProductFirst) {
    FmaProbe p = inputs();
    fma_base::probe<fma_base::VecScalar<double>>(p);
    expect_rounded_twice(p);
    expect_shifts(p, 1);
    p = inputs();
    fma_base::probe<fma_base::VecSse2<double>>(p);
    expect_rounded_twice(p);
    expect_shifts(p, 2);
}

TEST(VecDoubleOps, Avx2Fuses) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2 with FMA";
    FmaProbe p = inputs();
    fma_avx2::probe<fma_avx2::VecAvx2<double>>(p);
    expect_fused(p);
    expect_shifts(p, 4);
}

TEST(VecDoubleOps, Avx512Fuses) {
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vl") ||
        !__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512dq"))
        GTEST_SKIP() << "no AVX-512";
    FmaProbe p = inputs();
    fma_avx512::probe<fma_avx512::VecAvx512<double>>(p);
    expect_fused(p);
    expect_shifts(p, 8);
}

}  // namespace
