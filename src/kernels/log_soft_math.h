// Log-space arithmetic of the log soft kernels on the vector types of
// kernels/vec.h: exp, log1p and log by polynomials of known accuracy (no
// math library), the log-space sums a (+) b and a (+) b (+) c, fixed partial
// sums whose order does not depend on the lane count, and the tail stores.
//
// No include guard, on purpose: included inside a kernel unit's namespace
// after kernels/vec.h (and by the baseline twin inside its own), like vec.h.
//
// Accuracy, in double:
//   ls_exp(x): the reduction x = k ln2 + r (|r| <= ln2/2 + ulp, ln2 in two
//     parts, the first 32 bits long so k * ln2_hi is exact), then the Taylor
//     polynomial of degree 13 (truncation below 5e-18 relative) by Estrin,
//     and 2^k as two exact power-of-two products: within 2 ulp. Results below
//     e^-707 (4 DBL_MIN) are flushed to 0, results beyond DBL_MAX are +inf;
//     -inf gives 0, NaN gives NaN.
//   ls_log1p(s), 0 <= s <= 2 (the sums of the log-space additions): s
//     below 2^-53, else s, or
//     (s - 1)/2 with k = 1 (both exact), as 1 + r with r in [-0.25, 0.5],
//     log1p(r) = r - h + z (h + R(z^2)), h = r^2/2, z = r/(2 + r), R the
//     atanh series to z^20 (truncation below 2e-17 relative): within 2 ulp.
//   ls_log(y), y a positive normal: the exponent k and a mantissa in
//     [0.75, 1.5) taken from the bits, then the same log1p.
//   ls_log1p_wide(s), s >= 0 finite: below 0.5 as ls_log1p (a small s is
//     itself the core's r, so it keeps its relative precision), from 0.5 on
//     as ls_log of 1 + s, whose rounding moves the log by at most 2^-53, at
//     most 2 ulp of a log above 0.405: within 4 ulp there, 2 below.
// The -inf and NaN rules of the log-space sums are those of the scalar
// log_add_exp (dp/soft.h): -inf (+) b = b, a (+) -inf = a, a NaN operand
// gives NaN; otherwise max + log1p(exp(-|a - b|)).
#ifndef ULMORA_VEC_PRELUDE
#error "include kernels/vec_prelude.h at file scope before kernels/log_soft_math.h"
#endif

// ------------------------------------------------- bits of double lanes
//
// ls_div(a, b): a / b, one rounded division.
// ls_pow2_half(t): for t = k + 1.5 * 2^52 (k a small integer), 2^(k - 1).
// ls_split(y, e, f): for a positive normal y, e = its biased exponent (as a
// double) and f its mantissa in [1, 2).

ULMORA_VEC_INLINE VecScalar<double> ls_div(VecScalar<double> a, VecScalar<double> b) { return {a.v / b.v}; }
ULMORA_VEC_INLINE VecScalar<double> ls_pow2_half(VecScalar<double> t) {
    std::uint64_t b;
    __builtin_memcpy(&b, &t.v, sizeof b);
    b = (b << 52) + 0x3fe0000000000000ull;
    double r;
    __builtin_memcpy(&r, &b, sizeof r);
    return {r};
}
ULMORA_VEC_INLINE void ls_split(VecScalar<double> y, VecScalar<double>& e, VecScalar<double>& f) {
    std::uint64_t b;
    __builtin_memcpy(&b, &y.v, sizeof b);
    const std::uint64_t eb = (b >> 52) | 0x4330000000000000ull;
    const std::uint64_t fb = (b & 0x000fffffffffffffull) | 0x3ff0000000000000ull;
    double x;
    __builtin_memcpy(&x, &eb, sizeof x);
    e.v = x - 0x1p52;
    __builtin_memcpy(&x, &fb, sizeof x);
    f.v = x;
}

#if defined(__SSE2__)
ULMORA_VEC_INLINE VecSse2<double> ls_div(VecSse2<double> a, VecSse2<double> b) { return {_mm_div_pd(a.v, b.v)}; }
ULMORA_VEC_INLINE VecSse2<double> ls_pow2_half(VecSse2<double> t) {
    const __m128i b = _mm_slli_epi64(_mm_castpd_si128(t.v), 52);
    return {_mm_castsi128_pd(_mm_add_epi64(b, _mm_set1_epi64x(0x3fe0000000000000ll)))};
}
ULMORA_VEC_INLINE void ls_split(VecSse2<double> y, VecSse2<double>& e, VecSse2<double>& f) {
    const __m128i b = _mm_castpd_si128(y.v);
    const __m128i eb = _mm_or_si128(_mm_srli_epi64(b, 52), _mm_set1_epi64x(0x4330000000000000ll));
    e.v = _mm_sub_pd(_mm_castsi128_pd(eb), _mm_set1_pd(0x1p52));
    f.v = _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(b, _mm_set1_epi64x(0x000fffffffffffffll)),
                                        _mm_set1_epi64x(0x3ff0000000000000ll)));
}
#endif

#if defined(__AVX2__) || defined(ULMORA_VEC_TARGET_AVX2)
ULMORA_VEC_INLINE VecAvx2<double> ls_div(VecAvx2<double> a, VecAvx2<double> b) { return {_mm256_div_pd(a.v, b.v)}; }
ULMORA_VEC_INLINE VecAvx2<double> ls_pow2_half(VecAvx2<double> t) {
    const __m256i b = _mm256_slli_epi64(_mm256_castpd_si256(t.v), 52);
    return {_mm256_castsi256_pd(_mm256_add_epi64(b, _mm256_set1_epi64x(0x3fe0000000000000ll)))};
}
ULMORA_VEC_INLINE void ls_split(VecAvx2<double> y, VecAvx2<double>& e, VecAvx2<double>& f) {
    const __m256i b = _mm256_castpd_si256(y.v);
    const __m256i eb = _mm256_or_si256(_mm256_srli_epi64(b, 52), _mm256_set1_epi64x(0x4330000000000000ll));
    e.v = _mm256_sub_pd(_mm256_castsi256_pd(eb), _mm256_set1_pd(0x1p52));
    f.v = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi64x(0x000fffffffffffffll)),
                                              _mm256_set1_epi64x(0x3ff0000000000000ll)));
}
#endif

#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)
ULMORA_VEC_INLINE VecAvx512<double> ls_div(VecAvx512<double> a, VecAvx512<double> b) {
    return {_mm512_div_pd(a.v, b.v)};
}
ULMORA_VEC_INLINE VecAvx512<double> ls_pow2_half(VecAvx512<double> t) {
    const __m512i b = _mm512_slli_epi64(_mm512_castpd_si512(t.v), 52);
    return {_mm512_castsi512_pd(_mm512_add_epi64(b, _mm512_set1_epi64(0x3fe0000000000000ll)))};
}
ULMORA_VEC_INLINE void ls_split(VecAvx512<double> y, VecAvx512<double>& e, VecAvx512<double>& f) {
    const __m512i b = _mm512_castpd_si512(y.v);
    const __m512i eb = _mm512_or_si512(_mm512_srli_epi64(b, 52), _mm512_set1_epi64(0x4330000000000000ll));
    e.v = _mm512_sub_pd(_mm512_castsi512_pd(eb), _mm512_set1_pd(0x1p52));
    f.v = _mm512_castsi512_pd(_mm512_or_si512(_mm512_and_si512(b, _mm512_set1_epi64(0x000fffffffffffffll)),
                                              _mm512_set1_epi64(0x3ff0000000000000ll)));
}
#endif

// ------------------------------------------------- exp, log1p, log

// a * b + c with the product rounded first, at every level: no fused
// multiply-add, so that every level gives the scalar twin's bits.
template <class V>
ULMORA_VEC_INLINE V ls_mad(V a, V b, V c) {
    return a * b + c;
}

template <class V>
ULMORA_VEC_INLINE V ls_exp(V x) {
    const V magic = V::set1(0x1.8p52);
    // Operand order keeps a NaN: max(a, b) and min(a, b) return b when unordered.
    // Results below e^-707 are flushed to 0 (the select at the end): the
    // bound keeps 2^(k-1) and the product with it normal.
    const V xc = min(V::set1(710.0), max(V::set1(-707.0), x));
    const V t = ls_mad(xc, V::set1(0x1.71547652b82fep+0), magic);
    const V k = t - magic;
    V r = ls_mad(k, V::set1(-0x1.62e42fee00000p-1), xc);
    r = ls_mad(k, V::set1(-0x1.a39ef35793c76p-33), r);
    // Estrin's scheme: pairs, then powers r^2, r^4, r^8, so that the chain
    // of dependent operations is four multiply-adds long, not thirteen.
    const V r2 = r * r;
    const V r4 = r2 * r2;
    const V r8 = r4 * r4;
    const V q0 = ls_mad(r, V::set1(1.0), V::set1(1.0));
    const V q1 = ls_mad(r, V::set1(0x1.5555555555555p-3), V::set1(0.5));
    const V q2 = ls_mad(r, V::set1(0x1.1111111111111p-7), V::set1(0x1.5555555555555p-5));
    const V q3 = ls_mad(r, V::set1(0x1.a01a01a01a01ap-13), V::set1(0x1.6c16c16c16c17p-10));
    const V q4 = ls_mad(r, V::set1(0x1.71de3a556c734p-19), V::set1(0x1.a01a01a01a01ap-16));
    const V q5 = ls_mad(r, V::set1(0x1.ae64567f544e4p-26), V::set1(0x1.27e4fb7789f5cp-22));
    const V q6 = ls_mad(r, V::set1(0x1.6124613a86d09p-33), V::set1(0x1.1eed8eff8d898p-29));
    const V s0 = ls_mad(q1, r2, q0);
    const V s1 = ls_mad(q3, r2, q2);
    const V s2 = ls_mad(q5, r2, q4);
    const V t0 = ls_mad(s1, r4, s0);
    const V t1 = ls_mad(q6, r4, s2);
    const V p = ls_mad(t1, r8, t0);
    const V y = (p * ls_pow2_half(t)) * V::set1(2.0);
    return select(lt(x, V::set1(-707.0)), V::set1(0.0), y);
}

// log1p(r) + k ln2 for r in [-0.25, 0.5] and a small integer k (as a double).
template <class V>
ULMORA_VEC_INLINE V ls_log1p_core(V r, V k) {
    const V z = ls_div(r, r + V::set1(2.0));
    const V w = z * z;
    const V h = V::set1(0.5) * (r * r);
    // R(w) = w (c1 + c2 w + ... + c10 w^9), by Estrin's scheme.
    const V w2 = w * w;
    const V w4 = w2 * w2;
    const V w8 = w4 * w4;
    const V q0 = ls_mad(w, V::set1(0x1.999999999999ap-2), V::set1(0x1.5555555555555p-1));
    const V q1 = ls_mad(w, V::set1(0x1.c71c71c71c71cp-3), V::set1(0x1.2492492492492p-2));
    const V q2 = ls_mad(w, V::set1(0x1.3b13b13b13b14p-3), V::set1(0x1.745d1745d1746p-3));
    const V q3 = ls_mad(w, V::set1(0x1.e1e1e1e1e1e1ep-4), V::set1(0x1.1111111111111p-3));
    const V q4 = ls_mad(w, V::set1(0x1.8618618618618p-4), V::set1(0x1.af286bca1af28p-4));
    const V s0 = ls_mad(q1, w2, q0);
    const V s1 = ls_mad(q3, w2, q2);
    const V t0 = ls_mad(s1, w4, s0);
    const V R = ls_mad(q4, w8, t0) * w;
    const V tail = ls_mad(z, h + R, k * V::set1(0x1.a39ef35793c76p-33));
    return k * V::set1(0x1.62e42fee00000p-1) - ((h - tail) - r);
}

// Below 2^-53, log1p(s) rounds to s; the core then runs on 2^-53 instead,
// so that no square in it leaves the normal range (subnormal operands are
// slow on every x86).
template <class V>
ULMORA_VEC_INLINE V ls_log1p(V s) {
    const V tiny = V::set1(0x1p-53);
    const auto big = ge(s, V::set1(0.5));
    const V r = select(big, (s - V::set1(1.0)) * V::set1(0.5), max(tiny, s));
    return select(lt(s, tiny), s, ls_log1p_core(r, select(big, V::set1(1.0), V::set1(0.0))));
}

template <class V>
ULMORA_VEC_INLINE V ls_log(V y) {
    V e, f;
    ls_split(y, e, f);
    const auto big = ge(f, V::set1(1.5));
    f = select(big, f * V::set1(0.5), f);
    e = select(big, e + V::set1(1.0), e);
    return ls_log1p_core(f - V::set1(1.0), e - V::set1(1023.0));
}

// log1p(s) for every finite s >= 0 (the remainders of the horizontal chains,
// up to a row's length): one core call, its operand chosen by lanes.
template <class V>
ULMORA_VEC_INLINE V ls_log1p_wide(V s) {
    const V tiny = V::set1(0x1p-53);
    const auto small = lt(s, V::set1(0.5));
    V e, f;
    ls_split(s + V::set1(1.0), e, f);
    const auto big = ge(f, V::set1(1.5));
    f = select(big, f * V::set1(0.5), f);
    e = select(big, e + V::set1(1.0), e);
    const V r = select(small, max(tiny, s), f - V::set1(1.0));
    const V k = select(small, V::set1(0.0), e - V::set1(1023.0));
    return select(lt(s, tiny), s, ls_log1p_core(r, k));
}

// ------------------------------------------------- log-space sums

// a (+) b, with the -inf and NaN rules of log_add_exp.
template <class V>
ULMORA_VEC_INLINE V ls_add(V a, V b) {
    const V ninf = V::set1(-std::numeric_limits<double>::infinity());
    const V d = a - b;
    const V r = max(a, b) + ls_log1p(ls_exp(min(d, V::set1(0.0) - d)));
    return select(eq(a, ninf), b, select(eq(b, ninf), a, r));
}

// (a (+) b) (+) c with one maximum: m + log1p of the two other terms' exps.
// All -inf gives -inf; a NaN operand gives NaN.
template <class V>
ULMORA_VEC_INLINE V ls_add3(V a, V b, V c) {
    const V ninf = V::set1(-std::numeric_limits<double>::infinity());
    const V hi = max(a, b);
    const V lo = min(a, b);
    const V m = max(hi, c);
    const V mid = min(hi, c);
    const V r = m + ls_log1p(ls_exp(lo - m) + ls_exp(mid - m));
    const auto nan = (!eq(a, a)) | (!eq(b, b)) | (!eq(c, c));
    return select(nan, a + b + c, select(eq(m, ninf), m, r));
}

// ------------------------------------------------- partial sums and tails

// A row's terms summed in eight partial sums, term t of the row (counted
// from the row's first column) into partial t mod 8, the partials then
// added in a fixed tree: the same order of additions at every lane count.
template <class V>
struct LsParts {
    static constexpr int kVecs = 8 / V::kLanes;
    static_assert(kVecs * V::kLanes == 8, "lane counts divide 8");
    // acc[0] takes the next vector of terms, then the vectors rotate, so
    // that no index varies at run time; next counts the rotations.
    V acc[kVecs];
    int next = 0;

    ULMORA_VEC_INLINE LsParts() {
        for (V& x : acc) x = V::set1(0.0);
    }
    ULMORA_VEC_INLINE void add(V t) {
        const V first = acc[0] + t;
        for (int k = 0; k + 1 < kVecs; ++k) acc[k] = acc[k + 1];
        acc[kVecs - 1] = first;
        next = next + 1 == kVecs ? 0 : next + 1;
    }
    ULMORA_VEC_INLINE double total() const {
        double p[8];
        for (int k = 0; k < kVecs; ++k)
            for (int l = 0; l < V::kLanes; ++l) p[((k + next) % kVecs) * V::kLanes + l] = acc[k].lane(l);
        return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
    }
};

// The lanes below count (all of them when count >= W).
template <class V>
ULMORA_VEC_INLINE auto ls_first_lanes(int count) {
    return lt(V::lane_index(), V::set1(static_cast<double>(count)));
}

// The first count lanes from p, -infinity in the others (count < W).
template <class V>
ULMORA_VEC_INLINE V ls_load_first(const double* p, int count) {
    double t[V::kLanes];
    for (int l = 0; l < V::kLanes; ++l) t[l] = l < count ? p[l] : -std::numeric_limits<double>::infinity();
    return V::load(t);
}

// Stores the first count lanes of v at p (count >= 1).
template <class V>
ULMORA_VEC_INLINE void ls_store_first(double* p, V v, int count) {
    if (count >= V::kLanes) {
        v.store(p);
        return;
    }
    double t[V::kLanes];
    v.store(t);
    for (int l = 0; l < count; ++l) p[l] = t[l];
}

template <class V>
ULMORA_VEC_INLINE double ls_max_lanes(V v, double acc) {
    for (int l = 0; l < V::kLanes; ++l) {
        const double x = v.lane(l);
        if (x > acc) acc = x;
    }
    return acc;
}

// ------------------------------------------------- two vectors as one
//
// LsPair<V>: 2W lanes as two V, each operation applied to both halves, so
// that every step of the bodies has two independent chains of exps and logs
// in flight: the polynomials are long chains of dependent multiply-adds, and
// one vector of work per step leaves the processor waiting on them. Lane l
// of the pair is lane l of the low half, lane W + l that of the high half.
template <class V>
struct LsPair {
    using value_type = double;
    static constexpr int kLanes = 2 * V::kLanes;
    struct Mask {
        typename V::Mask lo, hi;
        friend ULMORA_VEC_INLINE Mask operator&(Mask a, Mask b) { return {a.lo & b.lo, a.hi & b.hi}; }
        friend ULMORA_VEC_INLINE Mask operator|(Mask a, Mask b) { return {a.lo | b.lo, a.hi | b.hi}; }
        friend ULMORA_VEC_INLINE Mask operator!(Mask a) { return {!a.lo, !a.hi}; }
    };
    V lo, hi;

    static ULMORA_VEC_INLINE LsPair load(const double* p) { return {V::load(p), V::load(p + V::kLanes)}; }
    ULMORA_VEC_INLINE void store(double* p) const {
        lo.store(p);
        hi.store(p + V::kLanes);
    }
    static ULMORA_VEC_INLINE LsPair set1(double x) { return {V::set1(x), V::set1(x)}; }
    static ULMORA_VEC_INLINE LsPair lane_index() {
        return {V::lane_index(), V::lane_index() + V::set1(static_cast<double>(V::kLanes))};
    }
    ULMORA_VEC_INLINE double lane(int l) const { return l < V::kLanes ? lo.lane(l) : hi.lane(l - V::kLanes); }

    friend ULMORA_VEC_INLINE LsPair operator+(LsPair a, LsPair b) { return {a.lo + b.lo, a.hi + b.hi}; }
    friend ULMORA_VEC_INLINE LsPair operator-(LsPair a, LsPair b) { return {a.lo - b.lo, a.hi - b.hi}; }
    friend ULMORA_VEC_INLINE LsPair operator*(LsPair a, LsPair b) { return {a.lo * b.lo, a.hi * b.hi}; }
    friend ULMORA_VEC_INLINE LsPair max(LsPair a, LsPair b) { return {max(a.lo, b.lo), max(a.hi, b.hi)}; }
    friend ULMORA_VEC_INLINE LsPair min(LsPair a, LsPair b) { return {min(a.lo, b.lo), min(a.hi, b.hi)}; }
    friend ULMORA_VEC_INLINE Mask gt(LsPair a, LsPair b) { return {gt(a.lo, b.lo), gt(a.hi, b.hi)}; }
    friend ULMORA_VEC_INLINE Mask ge(LsPair a, LsPair b) { return {ge(a.lo, b.lo), ge(a.hi, b.hi)}; }
    friend ULMORA_VEC_INLINE Mask lt(LsPair a, LsPair b) { return {lt(a.lo, b.lo), lt(a.hi, b.hi)}; }
    friend ULMORA_VEC_INLINE Mask eq(LsPair a, LsPair b) { return {eq(a.lo, b.lo), eq(a.hi, b.hi)}; }
    friend ULMORA_VEC_INLINE LsPair select(Mask m, LsPair a, LsPair b) {
        return {select(m.lo, a.lo, b.lo), select(m.hi, a.hi, b.hi)};
    }
    friend ULMORA_VEC_INLINE LsPair ls_div(LsPair a, LsPair b) { return {ls_div(a.lo, b.lo), ls_div(a.hi, b.hi)}; }
    friend ULMORA_VEC_INLINE LsPair ls_pow2_half(LsPair t) { return {ls_pow2_half(t.lo), ls_pow2_half(t.hi)}; }
    friend ULMORA_VEC_INLINE void ls_split(LsPair y, LsPair& e, LsPair& f) {
        ls_split(y.lo, e.lo, f.lo);
        ls_split(y.hi, e.hi, f.hi);
    }
};
