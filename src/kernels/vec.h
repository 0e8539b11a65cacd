// The thin vector types every kernel body is written against: a one-lane
// scalar twin and one type per x86 level, each over float and double.
//
// No include guard, on purpose: a kernel unit includes this file inside its
// own namespace, so every type and function here is a distinct entity per
// level and the linker can never merge a copy built with AVX flags into code
// that runs on any processor. kernels/vec_prelude.h must come first, at file
// scope. A level's types exist only where the compiler targets that level:
// by the unit's flags, or (for a test) under a target pragma, which does not
// define the feature macros, together with ULMORA_VEC_TARGET_AVX2 or
// ULMORA_VEC_TARGET_AVX512.
//
// Every type V has the same interface:
//   V::value_type (T), V::kLanes (W), V::Mask, V::Int (W signed 32-bit lanes);
//   V::kHardwareGather: gather is one instruction (AVX2, AVX-512), not W
//     scalar loads;
//   V::load / v.store (unaligned), V::set1, V::lane_index (0, 1, ..., W-1),
//   V::from_int, V::from_mask (all-ones or all-zero lanes), V::mask_of (the
//   reverse, for lanes that are all-ones or all-zero), v.lane(l);
//   a + b, a - b, a * b, each one rounded operation;
//   max(a, b) = a > b ? a : b and min(a, b) = a < b ? a : b, lane by lane: the
//     x86 instructions, so the operand order decides ties, signed zeros and
//     NaNs exactly as written;
//   gt, ge, lt, le, eq: ordered comparisons (false with a NaN), giving a Mask;
//   select(m, a, b) = m ? a : b lane by lane (also on Int);
//   gather(base, idx): lane l is base[idx lane l] (non-negative indices);
//   select_plane(p, a, b) = p ? a : b lane by lane, where every lane of p is
//     all-ones or all-zero bits (a letter bit plane): no Mask in between;
//   shift_in(v, x): lane 0 is x, lane l >= 1 is lane l-1 of v;
//   store_bytes(p, v): the lanes truncated to integers, low byte of each,
//     stored as W consecutive bytes (for small codes such as 0..3);
//   masks: &, |, !, and_not(a, b) = a & !b, any, all, bits (lane l -> bit l);
//   transpose(r): the W x W transpose of an array of W vectors;
//   load_columns(rows, j, out): lane l of out[c] is rows[l][j + c] for the
//     kColumns<V> columns of one 128-bit piece (1 in the one-lane twin).
#ifndef ULMORA_VEC_PRELUDE
#error "include kernels/vec_prelude.h at file scope before kernels/vec.h"
#endif

#ifndef ULMORA_VEC_INLINE
#define ULMORA_VEC_INLINE inline __attribute__((always_inline))
#endif

// ------------------------------------------------------------- one lane

template <class T>
struct VecScalar {
    using value_type = T;
    static constexpr int kLanes = 1;
    static constexpr bool kHardwareGather = false;
    // Bits of T's width, to move all-ones lanes in and out of a value.
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

    struct Mask {
        bool m;
        friend ULMORA_VEC_INLINE Mask operator&(Mask a, Mask b) { return {a.m && b.m}; }
        friend ULMORA_VEC_INLINE Mask operator|(Mask a, Mask b) { return {a.m || b.m}; }
        friend ULMORA_VEC_INLINE Mask operator!(Mask a) { return {!a.m}; }
        friend ULMORA_VEC_INLINE Mask and_not(Mask a, Mask b) { return {a.m && !b.m}; }
        friend ULMORA_VEC_INLINE bool any(Mask a) { return a.m; }
        friend ULMORA_VEC_INLINE bool all(Mask a) { return a.m; }
        friend ULMORA_VEC_INLINE std::uint32_t bits(Mask a) { return a.m ? 1u : 0u; }
    };

    struct Int {
        std::int32_t v;
        static ULMORA_VEC_INLINE Int set1(std::int32_t x) { return {x}; }
        static ULMORA_VEC_INLINE Int load(const std::int32_t* p) { return {*p}; }
        ULMORA_VEC_INLINE void store(std::int32_t* p) const { *p = v; }
        ULMORA_VEC_INLINE std::int32_t lane(int) const { return v; }
        // Wrapping, as the vector lanes wrap.
        friend ULMORA_VEC_INLINE Int operator+(Int a, Int b) {
            return {static_cast<std::int32_t>(static_cast<std::uint32_t>(a.v) + static_cast<std::uint32_t>(b.v))};
        }
        friend ULMORA_VEC_INLINE Int operator-(Int a, Int b) {
            return {static_cast<std::int32_t>(static_cast<std::uint32_t>(a.v) - static_cast<std::uint32_t>(b.v))};
        }
        friend ULMORA_VEC_INLINE Mask gt(Int a, Int b) { return {a.v > b.v}; }
        friend ULMORA_VEC_INLINE Mask ge(Int a, Int b) { return {a.v >= b.v}; }
        friend ULMORA_VEC_INLINE Mask lt(Int a, Int b) { return {a.v < b.v}; }
        friend ULMORA_VEC_INLINE Mask le(Int a, Int b) { return {a.v <= b.v}; }
        friend ULMORA_VEC_INLINE Mask eq(Int a, Int b) { return {a.v == b.v}; }
        friend ULMORA_VEC_INLINE Int select(Mask m, Int a, Int b) { return m.m ? a : b; }
    };

    T v;

    static ULMORA_VEC_INLINE VecScalar load(const T* p) { return {*p}; }
    ULMORA_VEC_INLINE void store(T* p) const { *p = v; }
    static ULMORA_VEC_INLINE VecScalar set1(T x) { return {x}; }
    static ULMORA_VEC_INLINE VecScalar lane_index() { return {T(0)}; }
    static ULMORA_VEC_INLINE VecScalar from_int(Int i) { return {static_cast<T>(i.v)}; }
    static ULMORA_VEC_INLINE VecScalar from_mask(Mask m) {
        const Bits b = m.m ? ~Bits{0} : Bits{0};
        T t;
        __builtin_memcpy(&t, &b, sizeof t);
        return {t};
    }
    static ULMORA_VEC_INLINE Mask mask_of(VecScalar a) {
        Bits b;
        __builtin_memcpy(&b, &a.v, sizeof b);
        return {(b >> (8 * sizeof(T) - 1)) != 0};
    }
    ULMORA_VEC_INLINE T lane(int) const { return v; }

    friend ULMORA_VEC_INLINE VecScalar operator+(VecScalar a, VecScalar b) { return {a.v + b.v}; }
    friend ULMORA_VEC_INLINE VecScalar operator-(VecScalar a, VecScalar b) { return {a.v - b.v}; }
    friend ULMORA_VEC_INLINE VecScalar operator*(VecScalar a, VecScalar b) { return {a.v * b.v}; }
    friend ULMORA_VEC_INLINE VecScalar max(VecScalar a, VecScalar b) { return {a.v > b.v ? a.v : b.v}; }
    friend ULMORA_VEC_INLINE VecScalar min(VecScalar a, VecScalar b) { return {a.v < b.v ? a.v : b.v}; }
    friend ULMORA_VEC_INLINE Mask gt(VecScalar a, VecScalar b) { return {a.v > b.v}; }
    friend ULMORA_VEC_INLINE Mask ge(VecScalar a, VecScalar b) { return {a.v >= b.v}; }
    friend ULMORA_VEC_INLINE Mask lt(VecScalar a, VecScalar b) { return {a.v < b.v}; }
    friend ULMORA_VEC_INLINE Mask le(VecScalar a, VecScalar b) { return {a.v <= b.v}; }
    friend ULMORA_VEC_INLINE Mask eq(VecScalar a, VecScalar b) { return {a.v == b.v}; }
    friend ULMORA_VEC_INLINE VecScalar select(Mask m, VecScalar a, VecScalar b) { return m.m ? a : b; }
    friend ULMORA_VEC_INLINE VecScalar select_plane(VecScalar p, VecScalar a, VecScalar b) {
        Bits pb, ab, bb;
        __builtin_memcpy(&pb, &p.v, sizeof pb);
        __builtin_memcpy(&ab, &a.v, sizeof ab);
        __builtin_memcpy(&bb, &b.v, sizeof bb);
        const Bits r = (pb & ab) | (~pb & bb);
        T t;
        __builtin_memcpy(&t, &r, sizeof t);
        return {t};
    }
    friend ULMORA_VEC_INLINE VecScalar gather(const T* base, Int idx) { return {base[idx.v]}; }
    friend ULMORA_VEC_INLINE VecScalar shift_in(VecScalar, T x) { return {x}; }
    friend ULMORA_VEC_INLINE void store_bytes(std::uint8_t* p, VecScalar c) {
        *p = static_cast<std::uint8_t>(static_cast<std::int32_t>(c.v));
    }
};

// ------------------------------------------------------------------ SSE2

#if defined(__SSE2__)

template <class T>
struct VecSse2;

template <>
struct VecSse2<double> {
    using value_type = double;
    static constexpr int kLanes = 2;
    static constexpr bool kHardwareGather = false;

    struct Mask {
        __m128d m;
        friend ULMORA_VEC_INLINE Mask operator&(Mask a, Mask b) { return {_mm_and_pd(a.m, b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator|(Mask a, Mask b) { return {_mm_or_pd(a.m, b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator!(Mask a) {
            return {_mm_xor_pd(a.m, _mm_castsi128_pd(_mm_set1_epi32(-1)))};
        }
        friend ULMORA_VEC_INLINE Mask and_not(Mask a, Mask b) { return {_mm_andnot_pd(b.m, a.m)}; }
        friend ULMORA_VEC_INLINE bool any(Mask a) { return _mm_movemask_pd(a.m) != 0; }
        friend ULMORA_VEC_INLINE bool all(Mask a) { return _mm_movemask_pd(a.m) == 0x3; }
        friend ULMORA_VEC_INLINE std::uint32_t bits(Mask a) {
            return static_cast<std::uint32_t>(_mm_movemask_pd(a.m));
        }
    };

    // Each value sits in both halves of its 64-bit lane, so that 32-bit
    // compares (all SSE2 has) yield full 64-bit lane masks.
    struct Int {
        __m128i v;
        static ULMORA_VEC_INLINE Int set1(std::int32_t x) { return {_mm_set1_epi32(x)}; }
        static ULMORA_VEC_INLINE Int load(const std::int32_t* p) {
            const __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            return {_mm_unpacklo_epi32(t, t)};
        }
        ULMORA_VEC_INLINE void store(std::int32_t* p) const {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0)));
        }
        ULMORA_VEC_INLINE std::int32_t lane(int l) const {
            alignas(16) std::int32_t t[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
            return t[2 * l];
        }
        friend ULMORA_VEC_INLINE Int operator+(Int a, Int b) { return {_mm_add_epi32(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Int operator-(Int a, Int b) { return {_mm_sub_epi32(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask gt(Int a, Int b) { return {_mm_castsi128_pd(_mm_cmpgt_epi32(a.v, b.v))}; }
        friend ULMORA_VEC_INLINE Mask lt(Int a, Int b) { return gt(b, a); }
        friend ULMORA_VEC_INLINE Mask ge(Int a, Int b) { return !gt(b, a); }
        friend ULMORA_VEC_INLINE Mask le(Int a, Int b) { return !gt(a, b); }
        friend ULMORA_VEC_INLINE Mask eq(Int a, Int b) { return {_mm_castsi128_pd(_mm_cmpeq_epi32(a.v, b.v))}; }
        friend ULMORA_VEC_INLINE Int select(Mask m, Int a, Int b) {
            const __m128i k = _mm_castpd_si128(m.m);
            return {_mm_or_si128(_mm_and_si128(k, a.v), _mm_andnot_si128(k, b.v))};
        }
    };

    __m128d v;

    static ULMORA_VEC_INLINE VecSse2 load(const double* p) { return {_mm_loadu_pd(p)}; }
    ULMORA_VEC_INLINE void store(double* p) const { _mm_storeu_pd(p, v); }
    static ULMORA_VEC_INLINE VecSse2 set1(double x) { return {_mm_set1_pd(x)}; }
    static ULMORA_VEC_INLINE VecSse2 lane_index() { return {_mm_set_pd(1.0, 0.0)}; }
    static ULMORA_VEC_INLINE VecSse2 from_int(Int i) {
        return {_mm_cvtepi32_pd(_mm_shuffle_epi32(i.v, _MM_SHUFFLE(3, 1, 2, 0)))};
    }
    static ULMORA_VEC_INLINE VecSse2 from_mask(Mask m) { return {m.m}; }
    static ULMORA_VEC_INLINE Mask mask_of(VecSse2 a) { return {a.v}; }
    ULMORA_VEC_INLINE double lane(int l) const {
        alignas(16) double t[2];
        _mm_store_pd(t, v);
        return t[l];
    }

    friend ULMORA_VEC_INLINE VecSse2 operator+(VecSse2 a, VecSse2 b) { return {_mm_add_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecSse2 operator-(VecSse2 a, VecSse2 b) { return {_mm_sub_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecSse2 operator*(VecSse2 a, VecSse2 b) { return {_mm_mul_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecSse2 max(VecSse2 a, VecSse2 b) { return {_mm_max_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecSse2 min(VecSse2 a, VecSse2 b) { return {_mm_min_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask gt(VecSse2 a, VecSse2 b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask ge(VecSse2 a, VecSse2 b) { return {_mm_cmpge_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask lt(VecSse2 a, VecSse2 b) { return {_mm_cmplt_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask le(VecSse2 a, VecSse2 b) { return {_mm_cmple_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask eq(VecSse2 a, VecSse2 b) { return {_mm_cmpeq_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecSse2 select(Mask m, VecSse2 a, VecSse2 b) {
        return {_mm_or_pd(_mm_and_pd(m.m, a.v), _mm_andnot_pd(m.m, b.v))};
    }
    friend ULMORA_VEC_INLINE VecSse2 select_plane(VecSse2 p, VecSse2 a, VecSse2 b) {
        return {_mm_or_pd(_mm_and_pd(p.v, a.v), _mm_andnot_pd(p.v, b.v))};
    }
    friend ULMORA_VEC_INLINE VecSse2 gather(const double* base, Int idx) {
        return {_mm_set_pd(base[idx.lane(1)], base[idx.lane(0)])};
    }
    friend ULMORA_VEC_INLINE VecSse2 shift_in(VecSse2 a, double x) {
        return {_mm_unpacklo_pd(_mm_set_sd(x), a.v)};
    }
    friend ULMORA_VEC_INLINE void store_bytes(std::uint8_t* p, VecSse2 c) {
        __m128i i = _mm_cvttpd_epi32(c.v);
        i = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
        const std::uint16_t b = static_cast<std::uint16_t>(_mm_cvtsi128_si32(i));
        __builtin_memcpy(p, &b, sizeof b);
    }
};

template <>
struct VecSse2<float> {
    using value_type = float;
    static constexpr int kLanes = 4;
    static constexpr bool kHardwareGather = false;

    struct Mask {
        __m128 m;
        friend ULMORA_VEC_INLINE Mask operator&(Mask a, Mask b) { return {_mm_and_ps(a.m, b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator|(Mask a, Mask b) { return {_mm_or_ps(a.m, b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator!(Mask a) {
            return {_mm_xor_ps(a.m, _mm_castsi128_ps(_mm_set1_epi32(-1)))};
        }
        friend ULMORA_VEC_INLINE Mask and_not(Mask a, Mask b) { return {_mm_andnot_ps(b.m, a.m)}; }
        friend ULMORA_VEC_INLINE bool any(Mask a) { return _mm_movemask_ps(a.m) != 0; }
        friend ULMORA_VEC_INLINE bool all(Mask a) { return _mm_movemask_ps(a.m) == 0xF; }
        friend ULMORA_VEC_INLINE std::uint32_t bits(Mask a) {
            return static_cast<std::uint32_t>(_mm_movemask_ps(a.m));
        }
    };

    struct Int {
        __m128i v;
        static ULMORA_VEC_INLINE Int set1(std::int32_t x) { return {_mm_set1_epi32(x)}; }
        static ULMORA_VEC_INLINE Int load(const std::int32_t* p) {
            return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
        }
        ULMORA_VEC_INLINE void store(std::int32_t* p) const {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        }
        ULMORA_VEC_INLINE std::int32_t lane(int l) const {
            alignas(16) std::int32_t t[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
            return t[l];
        }
        friend ULMORA_VEC_INLINE Int operator+(Int a, Int b) { return {_mm_add_epi32(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Int operator-(Int a, Int b) { return {_mm_sub_epi32(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask gt(Int a, Int b) { return {_mm_castsi128_ps(_mm_cmpgt_epi32(a.v, b.v))}; }
        friend ULMORA_VEC_INLINE Mask lt(Int a, Int b) { return gt(b, a); }
        friend ULMORA_VEC_INLINE Mask ge(Int a, Int b) { return !gt(b, a); }
        friend ULMORA_VEC_INLINE Mask le(Int a, Int b) { return !gt(a, b); }
        friend ULMORA_VEC_INLINE Mask eq(Int a, Int b) { return {_mm_castsi128_ps(_mm_cmpeq_epi32(a.v, b.v))}; }
        friend ULMORA_VEC_INLINE Int select(Mask m, Int a, Int b) {
            const __m128i k = _mm_castps_si128(m.m);
            return {_mm_or_si128(_mm_and_si128(k, a.v), _mm_andnot_si128(k, b.v))};
        }
    };

    __m128 v;

    static ULMORA_VEC_INLINE VecSse2 load(const float* p) { return {_mm_loadu_ps(p)}; }
    ULMORA_VEC_INLINE void store(float* p) const { _mm_storeu_ps(p, v); }
    static ULMORA_VEC_INLINE VecSse2 set1(float x) { return {_mm_set1_ps(x)}; }
    static ULMORA_VEC_INLINE VecSse2 lane_index() { return {_mm_set_ps(3.0f, 2.0f, 1.0f, 0.0f)}; }
    static ULMORA_VEC_INLINE VecSse2 from_int(Int i) { return {_mm_cvtepi32_ps(i.v)}; }
    static ULMORA_VEC_INLINE VecSse2 from_mask(Mask m) { return {m.m}; }
    static ULMORA_VEC_INLINE Mask mask_of(VecSse2 a) { return {a.v}; }
    ULMORA_VEC_INLINE float lane(int l) const {
        alignas(16) float t[4];
        _mm_store_ps(t, v);
        return t[l];
    }

    friend ULMORA_VEC_INLINE VecSse2 operator+(VecSse2 a, VecSse2 b) { return {_mm_add_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecSse2 operator-(VecSse2 a, VecSse2 b) { return {_mm_sub_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecSse2 operator*(VecSse2 a, VecSse2 b) { return {_mm_mul_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecSse2 max(VecSse2 a, VecSse2 b) { return {_mm_max_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecSse2 min(VecSse2 a, VecSse2 b) { return {_mm_min_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask gt(VecSse2 a, VecSse2 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask ge(VecSse2 a, VecSse2 b) { return {_mm_cmpge_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask lt(VecSse2 a, VecSse2 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask le(VecSse2 a, VecSse2 b) { return {_mm_cmple_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask eq(VecSse2 a, VecSse2 b) { return {_mm_cmpeq_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecSse2 select(Mask m, VecSse2 a, VecSse2 b) {
        return {_mm_or_ps(_mm_and_ps(m.m, a.v), _mm_andnot_ps(m.m, b.v))};
    }
    friend ULMORA_VEC_INLINE VecSse2 select_plane(VecSse2 p, VecSse2 a, VecSse2 b) {
        return {_mm_or_ps(_mm_and_ps(p.v, a.v), _mm_andnot_ps(p.v, b.v))};
    }
    friend ULMORA_VEC_INLINE VecSse2 gather(const float* base, Int idx) {
        alignas(16) std::int32_t i[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(i), idx.v);
        return {_mm_set_ps(base[i[3]], base[i[2]], base[i[1]], base[i[0]])};
    }
    friend ULMORA_VEC_INLINE VecSse2 shift_in(VecSse2 a, float x) {
        const __m128 up = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(a.v), 4));
        return {_mm_move_ss(up, _mm_set_ss(x))};
    }
    friend ULMORA_VEC_INLINE void store_bytes(std::uint8_t* p, VecSse2 c) {
        __m128i i = _mm_cvttps_epi32(c.v);
        i = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
        const std::int32_t b = _mm_cvtsi128_si32(i);
        __builtin_memcpy(p, &b, sizeof b);
    }
};

#endif  // __SSE2__

// ------------------------------------------------------------------ AVX2

#if defined(__AVX2__) || defined(ULMORA_VEC_TARGET_AVX2)

template <class T>
struct VecAvx2;

template <>
struct VecAvx2<double> {
    using value_type = double;
    static constexpr int kLanes = 4;
    static constexpr bool kHardwareGather = true;

    struct Mask {
        __m256d m;
        friend ULMORA_VEC_INLINE Mask operator&(Mask a, Mask b) { return {_mm256_and_pd(a.m, b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator|(Mask a, Mask b) { return {_mm256_or_pd(a.m, b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator!(Mask a) {
            return {_mm256_xor_pd(a.m, _mm256_castsi256_pd(_mm256_set1_epi32(-1)))};
        }
        friend ULMORA_VEC_INLINE Mask and_not(Mask a, Mask b) { return {_mm256_andnot_pd(b.m, a.m)}; }
        friend ULMORA_VEC_INLINE bool any(Mask a) { return _mm256_movemask_pd(a.m) != 0; }
        friend ULMORA_VEC_INLINE bool all(Mask a) { return _mm256_movemask_pd(a.m) == 0xF; }
        friend ULMORA_VEC_INLINE std::uint32_t bits(Mask a) {
            return static_cast<std::uint32_t>(_mm256_movemask_pd(a.m));
        }
    };

    // 64-bit lanes, so that masks and selects line up with the double lanes.
    struct Int {
        __m256i v;
        static ULMORA_VEC_INLINE Int set1(std::int32_t x) { return {_mm256_set1_epi64x(x)}; }
        static ULMORA_VEC_INLINE Int load(const std::int32_t* p) {
            return {_mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))};
        }
        ULMORA_VEC_INLINE __m128i packed() const {
            const __m256i t = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0));
            return _mm256_castsi256_si128(t);
        }
        ULMORA_VEC_INLINE void store(std::int32_t* p) const {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed());
        }
        ULMORA_VEC_INLINE std::int32_t lane(int l) const {
            alignas(16) std::int32_t t[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(t), packed());
            return t[l];
        }
        // Lanes hold sign-extended 32-bit values; the low halves wrap as
        // 32-bit lanes would, and the high halves are re-extended.
        static ULMORA_VEC_INLINE Int wrap(__m256i x) {
            return {_mm256_cvtepi32_epi64(_mm256_castsi256_si128(
                _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0))))};
        }
        friend ULMORA_VEC_INLINE Int operator+(Int a, Int b) { return wrap(_mm256_add_epi32(a.v, b.v)); }
        friend ULMORA_VEC_INLINE Int operator-(Int a, Int b) { return wrap(_mm256_sub_epi32(a.v, b.v)); }
        friend ULMORA_VEC_INLINE Mask gt(Int a, Int b) { return {_mm256_castsi256_pd(_mm256_cmpgt_epi64(a.v, b.v))}; }
        friend ULMORA_VEC_INLINE Mask lt(Int a, Int b) { return gt(b, a); }
        friend ULMORA_VEC_INLINE Mask ge(Int a, Int b) { return !gt(b, a); }
        friend ULMORA_VEC_INLINE Mask le(Int a, Int b) { return !gt(a, b); }
        friend ULMORA_VEC_INLINE Mask eq(Int a, Int b) { return {_mm256_castsi256_pd(_mm256_cmpeq_epi64(a.v, b.v))}; }
        friend ULMORA_VEC_INLINE Int select(Mask m, Int a, Int b) {
            return {_mm256_blendv_epi8(b.v, a.v, _mm256_castpd_si256(m.m))};
        }
    };

    __m256d v;

    static ULMORA_VEC_INLINE VecAvx2 load(const double* p) { return {_mm256_loadu_pd(p)}; }
    ULMORA_VEC_INLINE void store(double* p) const { _mm256_storeu_pd(p, v); }
    static ULMORA_VEC_INLINE VecAvx2 set1(double x) { return {_mm256_set1_pd(x)}; }
    static ULMORA_VEC_INLINE VecAvx2 lane_index() { return {_mm256_set_pd(3.0, 2.0, 1.0, 0.0)}; }
    static ULMORA_VEC_INLINE VecAvx2 from_int(Int i) { return {_mm256_cvtepi32_pd(i.packed())}; }
    static ULMORA_VEC_INLINE VecAvx2 from_mask(Mask m) { return {m.m}; }
    static ULMORA_VEC_INLINE Mask mask_of(VecAvx2 a) { return {a.v}; }
    ULMORA_VEC_INLINE double lane(int l) const {
        alignas(32) double t[4];
        _mm256_store_pd(t, v);
        return t[l];
    }

    friend ULMORA_VEC_INLINE VecAvx2 operator+(VecAvx2 a, VecAvx2 b) { return {_mm256_add_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx2 operator-(VecAvx2 a, VecAvx2 b) { return {_mm256_sub_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx2 operator*(VecAvx2 a, VecAvx2 b) { return {_mm256_mul_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx2 max(VecAvx2 a, VecAvx2 b) { return {_mm256_max_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx2 min(VecAvx2 a, VecAvx2 b) { return {_mm256_min_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask gt(VecAvx2 a, VecAvx2 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ)}; }
    friend ULMORA_VEC_INLINE Mask ge(VecAvx2 a, VecAvx2 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GE_OQ)}; }
    friend ULMORA_VEC_INLINE Mask lt(VecAvx2 a, VecAvx2 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ)}; }
    friend ULMORA_VEC_INLINE Mask le(VecAvx2 a, VecAvx2 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ)}; }
    friend ULMORA_VEC_INLINE Mask eq(VecAvx2 a, VecAvx2 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
    friend ULMORA_VEC_INLINE VecAvx2 select(Mask m, VecAvx2 a, VecAvx2 b) {
        return {_mm256_blendv_pd(b.v, a.v, m.m)};
    }
    friend ULMORA_VEC_INLINE VecAvx2 select_plane(VecAvx2 p, VecAvx2 a, VecAvx2 b) {
        return {_mm256_blendv_pd(b.v, a.v, p.v)};
    }
    friend ULMORA_VEC_INLINE VecAvx2 gather(const double* base, Int idx) {
        return {_mm256_i64gather_pd(base, idx.v, 8)};
    }
    friend ULMORA_VEC_INLINE VecAvx2 shift_in(VecAvx2 a, double x) {
        const __m256d up = _mm256_permute4x64_pd(a.v, _MM_SHUFFLE(2, 1, 0, 0));
        return {_mm256_blend_pd(up, _mm256_set1_pd(x), 0x1)};
    }
    friend ULMORA_VEC_INLINE void store_bytes(std::uint8_t* p, VecAvx2 c) {
        __m128i i = _mm256_cvttpd_epi32(c.v);
        i = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
        const std::int32_t b = _mm_cvtsi128_si32(i);
        __builtin_memcpy(p, &b, sizeof b);
    }
};

template <>
struct VecAvx2<float> {
    using value_type = float;
    static constexpr int kLanes = 8;
    static constexpr bool kHardwareGather = true;

    struct Mask {
        __m256 m;
        friend ULMORA_VEC_INLINE Mask operator&(Mask a, Mask b) { return {_mm256_and_ps(a.m, b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator|(Mask a, Mask b) { return {_mm256_or_ps(a.m, b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator!(Mask a) {
            return {_mm256_xor_ps(a.m, _mm256_castsi256_ps(_mm256_set1_epi32(-1)))};
        }
        friend ULMORA_VEC_INLINE Mask and_not(Mask a, Mask b) { return {_mm256_andnot_ps(b.m, a.m)}; }
        friend ULMORA_VEC_INLINE bool any(Mask a) { return _mm256_movemask_ps(a.m) != 0; }
        friend ULMORA_VEC_INLINE bool all(Mask a) { return _mm256_movemask_ps(a.m) == 0xFF; }
        friend ULMORA_VEC_INLINE std::uint32_t bits(Mask a) {
            return static_cast<std::uint32_t>(_mm256_movemask_ps(a.m));
        }
    };

    struct Int {
        __m256i v;
        static ULMORA_VEC_INLINE Int set1(std::int32_t x) { return {_mm256_set1_epi32(x)}; }
        static ULMORA_VEC_INLINE Int load(const std::int32_t* p) {
            return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
        }
        ULMORA_VEC_INLINE void store(std::int32_t* p) const {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
        }
        ULMORA_VEC_INLINE std::int32_t lane(int l) const {
            alignas(32) std::int32_t t[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
            return t[l];
        }
        friend ULMORA_VEC_INLINE Int operator+(Int a, Int b) { return {_mm256_add_epi32(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Int operator-(Int a, Int b) { return {_mm256_sub_epi32(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask gt(Int a, Int b) { return {_mm256_castsi256_ps(_mm256_cmpgt_epi32(a.v, b.v))}; }
        friend ULMORA_VEC_INLINE Mask lt(Int a, Int b) { return gt(b, a); }
        friend ULMORA_VEC_INLINE Mask ge(Int a, Int b) { return !gt(b, a); }
        friend ULMORA_VEC_INLINE Mask le(Int a, Int b) { return !gt(a, b); }
        friend ULMORA_VEC_INLINE Mask eq(Int a, Int b) { return {_mm256_castsi256_ps(_mm256_cmpeq_epi32(a.v, b.v))}; }
        friend ULMORA_VEC_INLINE Int select(Mask m, Int a, Int b) {
            return {_mm256_blendv_epi8(b.v, a.v, _mm256_castps_si256(m.m))};
        }
    };

    __m256 v;

    static ULMORA_VEC_INLINE VecAvx2 load(const float* p) { return {_mm256_loadu_ps(p)}; }
    ULMORA_VEC_INLINE void store(float* p) const { _mm256_storeu_ps(p, v); }
    static ULMORA_VEC_INLINE VecAvx2 set1(float x) { return {_mm256_set1_ps(x)}; }
    static ULMORA_VEC_INLINE VecAvx2 lane_index() {
        return {_mm256_set_ps(7.0f, 6.0f, 5.0f, 4.0f, 3.0f, 2.0f, 1.0f, 0.0f)};
    }
    static ULMORA_VEC_INLINE VecAvx2 from_int(Int i) { return {_mm256_cvtepi32_ps(i.v)}; }
    static ULMORA_VEC_INLINE VecAvx2 from_mask(Mask m) { return {m.m}; }
    static ULMORA_VEC_INLINE Mask mask_of(VecAvx2 a) { return {a.v}; }
    ULMORA_VEC_INLINE float lane(int l) const {
        alignas(32) float t[8];
        _mm256_store_ps(t, v);
        return t[l];
    }

    friend ULMORA_VEC_INLINE VecAvx2 operator+(VecAvx2 a, VecAvx2 b) { return {_mm256_add_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx2 operator-(VecAvx2 a, VecAvx2 b) { return {_mm256_sub_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx2 operator*(VecAvx2 a, VecAvx2 b) { return {_mm256_mul_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx2 max(VecAvx2 a, VecAvx2 b) { return {_mm256_max_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx2 min(VecAvx2 a, VecAvx2 b) { return {_mm256_min_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask gt(VecAvx2 a, VecAvx2 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
    friend ULMORA_VEC_INLINE Mask ge(VecAvx2 a, VecAvx2 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
    friend ULMORA_VEC_INLINE Mask lt(VecAvx2 a, VecAvx2 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
    friend ULMORA_VEC_INLINE Mask le(VecAvx2 a, VecAvx2 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
    friend ULMORA_VEC_INLINE Mask eq(VecAvx2 a, VecAvx2 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
    friend ULMORA_VEC_INLINE VecAvx2 select(Mask m, VecAvx2 a, VecAvx2 b) {
        return {_mm256_blendv_ps(b.v, a.v, m.m)};
    }
    friend ULMORA_VEC_INLINE VecAvx2 select_plane(VecAvx2 p, VecAvx2 a, VecAvx2 b) {
        return {_mm256_blendv_ps(b.v, a.v, p.v)};
    }
    friend ULMORA_VEC_INLINE VecAvx2 gather(const float* base, Int idx) {
        return {_mm256_i32gather_ps(base, idx.v, 4)};
    }
    friend ULMORA_VEC_INLINE VecAvx2 shift_in(VecAvx2 a, float x) {
        const __m256 up = _mm256_permutevar8x32_ps(a.v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
        return {_mm256_blend_ps(up, _mm256_set1_ps(x), 0x1)};
    }
    friend ULMORA_VEC_INLINE void store_bytes(std::uint8_t* p, VecAvx2 c) {
        const __m256i i = _mm256_cvttps_epi32(c.v);
        __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
        w = _mm_packus_epi16(w, w);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), w);
    }
};

#endif  // __AVX2__

// --------------------------------------------------------------- AVX-512

#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)

template <class T>
struct VecAvx512;

template <>
struct VecAvx512<double> {
    using value_type = double;
    static constexpr int kLanes = 8;
    static constexpr bool kHardwareGather = true;

    struct Mask {
        __mmask8 m;
        friend ULMORA_VEC_INLINE Mask operator&(Mask a, Mask b) { return {static_cast<__mmask8>(a.m & b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator|(Mask a, Mask b) { return {static_cast<__mmask8>(a.m | b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator!(Mask a) { return {static_cast<__mmask8>(~a.m)}; }
        friend ULMORA_VEC_INLINE Mask and_not(Mask a, Mask b) { return {static_cast<__mmask8>(a.m & ~b.m)}; }
        friend ULMORA_VEC_INLINE bool any(Mask a) { return a.m != 0; }
        friend ULMORA_VEC_INLINE bool all(Mask a) { return a.m == 0xFF; }
        friend ULMORA_VEC_INLINE std::uint32_t bits(Mask a) { return a.m; }
    };

    struct Int {
        __m256i v;
        static ULMORA_VEC_INLINE Int set1(std::int32_t x) { return {_mm256_set1_epi32(x)}; }
        static ULMORA_VEC_INLINE Int load(const std::int32_t* p) {
            return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
        }
        ULMORA_VEC_INLINE void store(std::int32_t* p) const {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
        }
        ULMORA_VEC_INLINE std::int32_t lane(int l) const {
            alignas(32) std::int32_t t[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
            return t[l];
        }
        friend ULMORA_VEC_INLINE Int operator+(Int a, Int b) { return {_mm256_add_epi32(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Int operator-(Int a, Int b) { return {_mm256_sub_epi32(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask gt(Int a, Int b) { return {_mm256_cmpgt_epi32_mask(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask ge(Int a, Int b) { return {_mm256_cmpge_epi32_mask(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask lt(Int a, Int b) { return {_mm256_cmplt_epi32_mask(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask le(Int a, Int b) { return {_mm256_cmple_epi32_mask(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask eq(Int a, Int b) { return {_mm256_cmpeq_epi32_mask(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Int select(Mask m, Int a, Int b) { return {_mm256_mask_blend_epi32(m.m, b.v, a.v)}; }
    };

    __m512d v;

    static ULMORA_VEC_INLINE VecAvx512 load(const double* p) { return {_mm512_loadu_pd(p)}; }
    ULMORA_VEC_INLINE void store(double* p) const { _mm512_storeu_pd(p, v); }
    static ULMORA_VEC_INLINE VecAvx512 set1(double x) { return {_mm512_set1_pd(x)}; }
    static ULMORA_VEC_INLINE VecAvx512 lane_index() {
        return {_mm512_set_pd(7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0, 0.0)};
    }
    static ULMORA_VEC_INLINE VecAvx512 from_int(Int i) { return {_mm512_cvtepi32_pd(i.v)}; }
    static ULMORA_VEC_INLINE VecAvx512 from_mask(Mask m) { return {_mm512_castsi512_pd(_mm512_movm_epi64(m.m))}; }
    // Table lookup, lane l = table[idx[l]], for a table of kTableSize entries
    // (W byte indices below it): one two-source permute.
    static constexpr int kTableSize = 16;
    static ULMORA_VEC_INLINE VecAvx512 lookup(const double* table, const std::uint8_t* idx) {
        const __m512i i = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(idx)));
        return {_mm512_permutex2var_pd(_mm512_loadu_pd(table), i, _mm512_loadu_pd(table + 8))};
    }
    static ULMORA_VEC_INLINE Mask mask_of(VecAvx512 a) { return {_mm512_movepi64_mask(_mm512_castpd_si512(a.v))}; }
    ULMORA_VEC_INLINE double lane(int l) const {
        alignas(64) double t[8];
        _mm512_store_pd(t, v);
        return t[l];
    }

    friend ULMORA_VEC_INLINE VecAvx512 operator+(VecAvx512 a, VecAvx512 b) { return {_mm512_add_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx512 operator-(VecAvx512 a, VecAvx512 b) { return {_mm512_sub_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx512 operator*(VecAvx512 a, VecAvx512 b) { return {_mm512_mul_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx512 max(VecAvx512 a, VecAvx512 b) { return {_mm512_max_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx512 min(VecAvx512 a, VecAvx512 b) { return {_mm512_min_pd(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask gt(VecAvx512 a, VecAvx512 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_GT_OQ)}; }
    friend ULMORA_VEC_INLINE Mask ge(VecAvx512 a, VecAvx512 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_GE_OQ)}; }
    friend ULMORA_VEC_INLINE Mask lt(VecAvx512 a, VecAvx512 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_LT_OQ)}; }
    friend ULMORA_VEC_INLINE Mask le(VecAvx512 a, VecAvx512 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_LE_OQ)}; }
    friend ULMORA_VEC_INLINE Mask eq(VecAvx512 a, VecAvx512 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_EQ_OQ)}; }
    friend ULMORA_VEC_INLINE VecAvx512 select(Mask m, VecAvx512 a, VecAvx512 b) {
        return {_mm512_mask_blend_pd(m.m, b.v, a.v)};
    }
    // One bitwise select (p ? a : b bit by bit), which on all-ones or
    // all-zero lanes is the lane select.
    friend ULMORA_VEC_INLINE VecAvx512 select_plane(VecAvx512 p, VecAvx512 a, VecAvx512 b) {
        return {_mm512_castsi512_pd(_mm512_ternarylogic_epi64(_mm512_castpd_si512(p.v), _mm512_castpd_si512(a.v),
                                                              _mm512_castpd_si512(b.v), 0xCA))};
    }
    friend ULMORA_VEC_INLINE VecAvx512 gather(const double* base, Int idx) {
        return {_mm512_i32gather_pd(idx.v, base, 8)};
    }
    friend ULMORA_VEC_INLINE VecAvx512 shift_in(VecAvx512 a, double x) {
        return {_mm512_castsi512_pd(
            _mm512_alignr_epi64(_mm512_castpd_si512(a.v), _mm512_castpd_si512(_mm512_set1_pd(x)), 7))};
    }
    friend ULMORA_VEC_INLINE void store_bytes(std::uint8_t* p, VecAvx512 c) {
        const __m128i b = _mm256_cvtepi32_epi8(_mm512_cvttpd_epi32(c.v));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), b);
    }
};

template <>
struct VecAvx512<float> {
    using value_type = float;
    static constexpr int kLanes = 16;
    static constexpr bool kHardwareGather = true;

    struct Mask {
        __mmask16 m;
        friend ULMORA_VEC_INLINE Mask operator&(Mask a, Mask b) { return {static_cast<__mmask16>(a.m & b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator|(Mask a, Mask b) { return {static_cast<__mmask16>(a.m | b.m)}; }
        friend ULMORA_VEC_INLINE Mask operator!(Mask a) { return {static_cast<__mmask16>(~a.m)}; }
        friend ULMORA_VEC_INLINE Mask and_not(Mask a, Mask b) { return {static_cast<__mmask16>(a.m & ~b.m)}; }
        friend ULMORA_VEC_INLINE bool any(Mask a) { return a.m != 0; }
        friend ULMORA_VEC_INLINE bool all(Mask a) { return a.m == 0xFFFF; }
        friend ULMORA_VEC_INLINE std::uint32_t bits(Mask a) { return a.m; }
    };

    struct Int {
        __m512i v;
        static ULMORA_VEC_INLINE Int set1(std::int32_t x) { return {_mm512_set1_epi32(x)}; }
        static ULMORA_VEC_INLINE Int load(const std::int32_t* p) { return {_mm512_loadu_si512(p)}; }
        ULMORA_VEC_INLINE void store(std::int32_t* p) const { _mm512_storeu_si512(p, v); }
        ULMORA_VEC_INLINE std::int32_t lane(int l) const {
            alignas(64) std::int32_t t[16];
            _mm512_store_si512(t, v);
            return t[l];
        }
        friend ULMORA_VEC_INLINE Int operator+(Int a, Int b) { return {_mm512_add_epi32(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Int operator-(Int a, Int b) { return {_mm512_sub_epi32(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask gt(Int a, Int b) { return {_mm512_cmpgt_epi32_mask(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask ge(Int a, Int b) { return {_mm512_cmpge_epi32_mask(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask lt(Int a, Int b) { return {_mm512_cmplt_epi32_mask(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask le(Int a, Int b) { return {_mm512_cmple_epi32_mask(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Mask eq(Int a, Int b) { return {_mm512_cmpeq_epi32_mask(a.v, b.v)}; }
        friend ULMORA_VEC_INLINE Int select(Mask m, Int a, Int b) { return {_mm512_mask_blend_epi32(m.m, b.v, a.v)}; }
    };

    __m512 v;

    static ULMORA_VEC_INLINE VecAvx512 load(const float* p) { return {_mm512_loadu_ps(p)}; }
    ULMORA_VEC_INLINE void store(float* p) const { _mm512_storeu_ps(p, v); }
    static ULMORA_VEC_INLINE VecAvx512 set1(float x) { return {_mm512_set1_ps(x)}; }
    static ULMORA_VEC_INLINE VecAvx512 lane_index() {
        return {_mm512_set_ps(15.0f, 14.0f, 13.0f, 12.0f, 11.0f, 10.0f, 9.0f, 8.0f, 7.0f, 6.0f, 5.0f,
                              4.0f, 3.0f, 2.0f, 1.0f, 0.0f)};
    }
    static ULMORA_VEC_INLINE VecAvx512 from_int(Int i) { return {_mm512_cvtepi32_ps(i.v)}; }
    static ULMORA_VEC_INLINE VecAvx512 from_mask(Mask m) { return {_mm512_castsi512_ps(_mm512_movm_epi32(m.m))}; }
    static constexpr int kTableSize = 32;  // as for double
    static ULMORA_VEC_INLINE VecAvx512 lookup(const float* table, const std::uint8_t* idx) {
        const __m512i i = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(idx)));
        return {_mm512_permutex2var_ps(_mm512_loadu_ps(table), i, _mm512_loadu_ps(table + 16))};
    }
    static ULMORA_VEC_INLINE Mask mask_of(VecAvx512 a) { return {_mm512_movepi32_mask(_mm512_castps_si512(a.v))}; }
    ULMORA_VEC_INLINE float lane(int l) const {
        alignas(64) float t[16];
        _mm512_store_ps(t, v);
        return t[l];
    }

    friend ULMORA_VEC_INLINE VecAvx512 operator+(VecAvx512 a, VecAvx512 b) { return {_mm512_add_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx512 operator-(VecAvx512 a, VecAvx512 b) { return {_mm512_sub_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx512 operator*(VecAvx512 a, VecAvx512 b) { return {_mm512_mul_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx512 max(VecAvx512 a, VecAvx512 b) { return {_mm512_max_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE VecAvx512 min(VecAvx512 a, VecAvx512 b) { return {_mm512_min_ps(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE Mask gt(VecAvx512 a, VecAvx512 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ)}; }
    friend ULMORA_VEC_INLINE Mask ge(VecAvx512 a, VecAvx512 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_GE_OQ)}; }
    friend ULMORA_VEC_INLINE Mask lt(VecAvx512 a, VecAvx512 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ)}; }
    friend ULMORA_VEC_INLINE Mask le(VecAvx512 a, VecAvx512 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LE_OQ)}; }
    friend ULMORA_VEC_INLINE Mask eq(VecAvx512 a, VecAvx512 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_EQ_OQ)}; }
    friend ULMORA_VEC_INLINE VecAvx512 select(Mask m, VecAvx512 a, VecAvx512 b) {
        return {_mm512_mask_blend_ps(m.m, b.v, a.v)};
    }
    friend ULMORA_VEC_INLINE VecAvx512 select_plane(VecAvx512 p, VecAvx512 a, VecAvx512 b) {
        return {_mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_castps_si512(p.v), _mm512_castps_si512(a.v),
                                                              _mm512_castps_si512(b.v), 0xCA))};
    }
    friend ULMORA_VEC_INLINE VecAvx512 gather(const float* base, Int idx) {
        return {_mm512_i32gather_ps(idx.v, base, 4)};
    }
    friend ULMORA_VEC_INLINE VecAvx512 shift_in(VecAvx512 a, float x) {
        return {_mm512_castsi512_ps(
            _mm512_alignr_epi32(_mm512_castps_si512(a.v), _mm512_castps_si512(_mm512_set1_ps(x)), 15))};
    }
    friend ULMORA_VEC_INLINE void store_bytes(std::uint8_t* p, VecAvx512 c) {
        const __m128i b = _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(c.v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b);
    }
};

#endif  // AVX-512 F, VL, BW, DQ

// ------------------------------------------------- helpers over any width

// Folds the lanes in order 0..W-1 into `acc` by max(lane, acc).
template <class V>
ULMORA_VEC_INLINE typename V::value_type fold_max(V v, typename V::value_type acc) {
    typename V::value_type t[V::kLanes];
    v.store(t);
    for (int l = 0; l < V::kLanes; ++l) acc = t[l] > acc ? t[l] : acc;
    return acc;
}

// The substitution score of a column from a row's letter vectors: lane l
// takes letters[c] where c is the number whose bit k is lane l of plane k
// (the k-th lane vector at `planes`, k < P), through a tree of lane
// selections that decides by plane 0 first, then plane 1, then plane 2 (1, 3
// or 7 selections for P = 1, 2, 3). Only the first 2^P letter vectors are read.
template <int P, class V>
ULMORA_VEC_INLINE V select_letters(const typename V::value_type* planes, const V* letters) {
    static_assert(P >= 0 && P <= 3);
    constexpr int W = V::kLanes;
    if constexpr (P == 0) {
        (void)planes;
        return letters[0];
    } else if constexpr (P == 1) {
        return select_plane(V::load(planes), letters[1], letters[0]);
    } else if constexpr (P == 2) {
        const V p0 = V::load(planes);
        const V lo = select_plane(p0, letters[1], letters[0]);
        const V hi = select_plane(p0, letters[3], letters[2]);
        return select_plane(V::load(planes + W), hi, lo);
    } else {
        const V p0 = V::load(planes);
        const V s0 = select_plane(p0, letters[1], letters[0]);
        const V s1 = select_plane(p0, letters[3], letters[2]);
        const V s2 = select_plane(p0, letters[5], letters[4]);
        const V s3 = select_plane(p0, letters[7], letters[6]);
        const V p1 = V::load(planes + W);
        const V t0 = select_plane(p1, s1, s0);
        const V t1 = select_plane(p1, s3, s2);
        return select_plane(V::load(planes + 2 * W), t1, t0);
    }
}

// ------------------------------------------------------------- byte lanes

// ByteLanes<V>: W one-byte lanes of small codes (pointer bytes), chosen
// between by a Mask of V: load and store of W consecutive bytes, set1, and
// select(m, a, b) = m ? a : b lane by lane. By default each code sits in a
// lane of V (selected as V is) and is converted when stored or loaded; the
// AVX-512 types keep bytes and select them by the mask register.
template <class V>
struct ByteLanes {
    V v;
    static ULMORA_VEC_INLINE ByteLanes set1(std::uint8_t x) {
        return {V::set1(static_cast<typename V::value_type>(x))};
    }
    static ULMORA_VEC_INLINE ByteLanes load(const std::uint8_t* p) {
        typename V::value_type t[V::kLanes];
        for (int l = 0; l < V::kLanes; ++l) t[l] = static_cast<typename V::value_type>(p[l]);
        return {V::load(t)};
    }
    ULMORA_VEC_INLINE void store(std::uint8_t* p) const { store_bytes(p, v); }
    friend ULMORA_VEC_INLINE ByteLanes select(typename V::Mask m, ByteLanes a, ByteLanes b) {
        return {select(m, a.v, b.v)};
    }
};

#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)

template <>
struct ByteLanes<VecAvx512<float>> {
    __m128i v;
    static ULMORA_VEC_INLINE ByteLanes set1(std::uint8_t x) { return {_mm_set1_epi8(static_cast<char>(x))}; }
    static ULMORA_VEC_INLINE ByteLanes load(const std::uint8_t* p) {
        return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
    }
    ULMORA_VEC_INLINE void store(std::uint8_t* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    friend ULMORA_VEC_INLINE ByteLanes select(VecAvx512<float>::Mask m, ByteLanes a, ByteLanes b) {
        return {_mm_mask_blend_epi8(m.m, b.v, a.v)};
    }
};

template <>
struct ByteLanes<VecAvx512<double>> {
    __m128i v;  // the low 8 bytes
    static ULMORA_VEC_INLINE ByteLanes set1(std::uint8_t x) { return {_mm_set1_epi8(static_cast<char>(x))}; }
    static ULMORA_VEC_INLINE ByteLanes load(const std::uint8_t* p) {
        return {_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))};
    }
    ULMORA_VEC_INLINE void store(std::uint8_t* p) const { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
    friend ULMORA_VEC_INLINE ByteLanes select(VecAvx512<double>::Mask m, ByteLanes a, ByteLanes b) {
        return {_mm_mask_blend_epi8(static_cast<__mmask16>(m.m), b.v, a.v)};
    }
};

#endif  // AVX-512 F, VL, BW, DQ

// ------------------------------------------------------- lane shifts by K

// shift_up<K>(v, x): lane l is lane l - K of v for l >= K, x below (K >= 1);
// shift_up<1> is shift_in.
template <int K, class T>
ULMORA_VEC_INLINE VecScalar<T> shift_up(VecScalar<T>, T x) {
    static_assert(K >= 1);
    return {x};
}

#if defined(__SSE2__)

template <int K>
ULMORA_VEC_INLINE VecSse2<double> shift_up(VecSse2<double> a, double x) {
    static_assert(K >= 1);
    if constexpr (K == 1) return shift_in(a, x);
    else return VecSse2<double>::set1(x);
}

template <int K>
ULMORA_VEC_INLINE VecSse2<float> shift_up(VecSse2<float> a, float x) {
    static_assert(K >= 1);
    if constexpr (K >= 4) {
        return VecSse2<float>::set1(x);
    } else {
        // The byte shift leaves zero bits below, which x's bits fill.
        const __m128 up = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(a.v), 4 * K));
        const __m128 low = _mm_set_ps(K > 3 ? x : 0.0f, K > 2 ? x : 0.0f, K > 1 ? x : 0.0f, x);
        return {_mm_or_ps(up, low)};
    }
}

#endif  // __SSE2__

#if defined(__AVX2__) || defined(ULMORA_VEC_TARGET_AVX2)

template <int K>
ULMORA_VEC_INLINE VecAvx2<double> shift_up(VecAvx2<double> a, double x) {
    static_assert(K >= 1);
    if constexpr (K >= 4) {
        return VecAvx2<double>::set1(x);
    } else {
        constexpr int i1 = K > 1 ? 0 : 1 - K, i2 = K > 2 ? 0 : 2 - K, i3 = 3 - K;
        const __m256d up = _mm256_permute4x64_pd(a.v, (i3 << 6) | (i2 << 4) | (i1 << 2));
        return {_mm256_blend_pd(up, _mm256_set1_pd(x), (1 << K) - 1)};
    }
}

template <int K>
ULMORA_VEC_INLINE VecAvx2<float> shift_up(VecAvx2<float> a, float x) {
    static_assert(K >= 1);
    if constexpr (K >= 8) {
        return VecAvx2<float>::set1(x);
    } else {
        const __m256 up = _mm256_permutevar8x32_ps(
            a.v, _mm256_setr_epi32(0, 1 - K > 0 ? 1 - K : 0, 2 - K > 0 ? 2 - K : 0, 3 - K > 0 ? 3 - K : 0,
                                   4 - K > 0 ? 4 - K : 0, 5 - K > 0 ? 5 - K : 0, 6 - K > 0 ? 6 - K : 0, 7 - K));
        return {_mm256_blend_ps(up, _mm256_set1_ps(x), (1 << K) - 1)};
    }
}

#endif  // __AVX2__

#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)

template <int K>
ULMORA_VEC_INLINE VecAvx512<double> shift_up(VecAvx512<double> a, double x) {
    static_assert(K >= 1);
    if constexpr (K >= 8)
        return VecAvx512<double>::set1(x);
    else
        return {_mm512_castsi512_pd(
            _mm512_alignr_epi64(_mm512_castpd_si512(a.v), _mm512_castpd_si512(_mm512_set1_pd(x)), 8 - K))};
}

template <int K>
ULMORA_VEC_INLINE VecAvx512<float> shift_up(VecAvx512<float> a, float x) {
    static_assert(K >= 1);
    if constexpr (K >= 16)
        return VecAvx512<float>::set1(x);
    else
        return {_mm512_castsi512_ps(
            _mm512_alignr_epi32(_mm512_castps_si512(a.v), _mm512_castps_si512(_mm512_set1_ps(x)), 16 - K))};
}

#endif  // AVX-512 F, VL, BW, DQ

// Inclusive running maximum over the lanes, lane 0 up: lane l becomes the
// largest of lanes 0..l, in log2(W) steps of lane shifts (the maxima are
// exact, so the grouping gives the values of a serial scan); `fill` is
// shifted in below and should not exceed any lane (-inf).
template <class V>
ULMORA_VEC_INLINE V scan_max(V v, typename V::value_type fill) {
    if constexpr (V::kLanes > 1) v = max(v, shift_up<1>(v, fill));
    if constexpr (V::kLanes > 2) v = max(v, shift_up<2>(v, fill));
    if constexpr (V::kLanes > 4) v = max(v, shift_up<4>(v, fill));
    if constexpr (V::kLanes > 8) v = max(v, shift_up<8>(v, fill));
    return v;
}

// ------------------------------------------------------ lane transposes
//
// transpose(r): W vectors taken as a W x W matrix, row k = r[k], are
// replaced by its transpose: afterwards lane l of r[k] is lane k of the old
// r[l]. Pure data movement, so every value keeps its bits.

template <class T>
ULMORA_VEC_INLINE void transpose(VecScalar<T> (&)[1]) {}

#if defined(__SSE2__)
ULMORA_VEC_INLINE void transpose(VecSse2<double> (&r)[2]) {
    const __m128d lo = _mm_unpacklo_pd(r[0].v, r[1].v), hi = _mm_unpackhi_pd(r[0].v, r[1].v);
    r[0].v = lo;
    r[1].v = hi;
}
ULMORA_VEC_INLINE void transpose(VecSse2<float> (&r)[4]) {
    _MM_TRANSPOSE4_PS(r[0].v, r[1].v, r[2].v, r[3].v);
}
#endif  // __SSE2__

#if defined(__AVX2__) || defined(ULMORA_VEC_TARGET_AVX2)
ULMORA_VEC_INLINE void transpose(VecAvx2<double> (&r)[4]) {
    // Pairs within each 128-bit half, then the halves.
    const __m256d t0 = _mm256_unpacklo_pd(r[0].v, r[1].v), t1 = _mm256_unpackhi_pd(r[0].v, r[1].v);
    const __m256d t2 = _mm256_unpacklo_pd(r[2].v, r[3].v), t3 = _mm256_unpackhi_pd(r[2].v, r[3].v);
    r[0].v = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1].v = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2].v = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3].v = _mm256_permute2f128_pd(t1, t3, 0x31);
}
ULMORA_VEC_INLINE void transpose(VecAvx2<float> (&r)[8]) {
    // Butterflies of 1, 2 and 4 lanes: at step b the pair (r[k], r[k + b])
    // trades the blocks of b lanes that sit in each other's places.
    for (int k = 0; k < 8; k += 2) {
        const __m256 x = r[k].v, y = r[k + 1].v;
        r[k].v = _mm256_blend_ps(x, _mm256_moveldup_ps(y), 0xAA);
        r[k + 1].v = _mm256_blend_ps(_mm256_movehdup_ps(x), y, 0xAA);
    }
    for (int k = 0; k < 8; k += 4)
        for (int h = 0; h < 2; ++h) {
            const __m256d x = _mm256_castps_pd(r[k + h].v), y = _mm256_castps_pd(r[k + h + 2].v);
            r[k + h].v = _mm256_castpd_ps(_mm256_blend_pd(x, _mm256_movedup_pd(y), 0xA));
            r[k + h + 2].v = _mm256_castpd_ps(_mm256_blend_pd(_mm256_permute_pd(x, 0xF), y, 0xA));
        }
    for (int k = 0; k < 4; ++k) {
        const __m256 x = r[k].v, y = r[k + 4].v;
        r[k].v = _mm256_permute2f128_ps(x, y, 0x20);
        r[k + 4].v = _mm256_permute2f128_ps(x, y, 0x31);
    }
}
#endif  // __AVX2__

#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)
// Butterflies of 1, 2, 4 (and 8) lanes, each pair of a step by two
// two-source permutes: lane l of the first takes x[l] where bit B of l is
// clear and y[l - B] where it is set, the second x[l + B] and y[l]. The
// steps are unrolled at compile time, so the index vectors are constants.
template <int B, int... L>
ULMORA_VEC_INLINE __m512i transpose_index_lo32(std::integer_sequence<int, L...>) {
    alignas(64) static constexpr std::int32_t idx[sizeof...(L)] = {((L & B) ? 16 + L - B : L)...};
    return _mm512_load_si512(idx);
}
template <int B, int... L>
ULMORA_VEC_INLINE __m512i transpose_index_hi32(std::integer_sequence<int, L...>) {
    alignas(64) static constexpr std::int32_t idx[sizeof...(L)] = {((L & B) ? 16 + L : L + B)...};
    return _mm512_load_si512(idx);
}
template <int B, int... L>
ULMORA_VEC_INLINE __m512i transpose_index_lo64(std::integer_sequence<int, L...>) {
    alignas(64) static constexpr std::int64_t idx[sizeof...(L)] = {((L & B) ? 8 + L - B : L)...};
    return _mm512_load_si512(idx);
}
template <int B, int... L>
ULMORA_VEC_INLINE __m512i transpose_index_hi64(std::integer_sequence<int, L...>) {
    alignas(64) static constexpr std::int64_t idx[sizeof...(L)] = {((L & B) ? 8 + L : L + B)...};
    return _mm512_load_si512(idx);
}
template <int B, int... K>
ULMORA_VEC_INLINE void transpose_step(VecAvx512<double> (&r)[8], std::integer_sequence<int, K...> k) {
    const __m512i il = transpose_index_lo64<B>(k), ih = transpose_index_hi64<B>(k);
    auto pair = [&](VecAvx512<double>& x, VecAvx512<double>& y) __attribute__((always_inline)) {
        const __m512d a = x.v, b = y.v;
        x.v = _mm512_permutex2var_pd(a, il, b);
        y.v = _mm512_permutex2var_pd(a, ih, b);
    };
    (((K & B) ? void() : pair(r[K], r[(K + B) % 8])), ...);
}
template <int B, int... K>
ULMORA_VEC_INLINE void transpose_step(VecAvx512<float> (&r)[16], std::integer_sequence<int, K...> k) {
    const __m512i il = transpose_index_lo32<B>(k), ih = transpose_index_hi32<B>(k);
    auto pair = [&](VecAvx512<float>& x, VecAvx512<float>& y) __attribute__((always_inline)) {
        const __m512 a = x.v, b = y.v;
        x.v = _mm512_permutex2var_ps(a, il, b);
        y.v = _mm512_permutex2var_ps(a, ih, b);
    };
    (((K & B) ? void() : pair(r[K], r[(K + B) % 16])), ...);
}
ULMORA_VEC_INLINE void transpose(VecAvx512<double> (&r)[8]) {
    constexpr auto k = std::make_integer_sequence<int, 8>{};
    transpose_step<1>(r, k);
    transpose_step<2>(r, k);
    transpose_step<4>(r, k);
}
ULMORA_VEC_INLINE void transpose(VecAvx512<float> (&r)[16]) {
    constexpr auto k = std::make_integer_sequence<int, 16>{};
    transpose_step<1>(r, k);
    transpose_step<2>(r, k);
    transpose_step<4>(r, k);
    transpose_step<8>(r, k);
}
#endif  // AVX-512 F, VL, BW, DQ

// ------------------------------------------------ columns of lane rows
//
// load_columns(rows, j, out): lane l of out[c] is rows[l][j + c], for the
// kColumns<V> columns c that one 128-bit piece of a row holds (4 floats or
// 2 doubles; 1 in the one-lane twin). Each lane's piece is one unaligned
// load, and the pieces are regrouped by a transpose within each 128-bit
// part, so a wider level costs no more shuffles per column than SSE2: at
// AVX2 and AVX-512 the pieces of lanes l, l + C, l + 2C, ... share a
// register before that transpose. Pure data movement, every value keeps its
// bits. Reads rows[l][j .. j + C - 1] of every lane.

template <class V>
inline constexpr int kColumns = V::kLanes == 1 ? 1 : static_cast<int>(16 / sizeof(typename V::value_type));

template <class T>
ULMORA_VEC_INLINE void load_columns(const T* const* rows, std::int64_t j, VecScalar<T> (&out)[1]) {
    out[0] = VecScalar<T>{rows[0][j]};
}

#if defined(__SSE2__)
ULMORA_VEC_INLINE void load_columns(const double* const* rows, std::int64_t j, VecSse2<double> (&out)[2]) {
    const __m128d r0 = _mm_loadu_pd(rows[0] + j), r1 = _mm_loadu_pd(rows[1] + j);
    out[0].v = _mm_unpacklo_pd(r0, r1);
    out[1].v = _mm_unpackhi_pd(r0, r1);
}
ULMORA_VEC_INLINE void load_columns(const float* const* rows, std::int64_t j, VecSse2<float> (&out)[4]) {
    __m128 r0 = _mm_loadu_ps(rows[0] + j), r1 = _mm_loadu_ps(rows[1] + j);
    __m128 r2 = _mm_loadu_ps(rows[2] + j), r3 = _mm_loadu_ps(rows[3] + j);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    out[0].v = r0;
    out[1].v = r1;
    out[2].v = r2;
    out[3].v = r3;
}
#endif  // __SSE2__

#if defined(__AVX2__) || defined(ULMORA_VEC_TARGET_AVX2)
ULMORA_VEC_INLINE void load_columns(const double* const* rows, std::int64_t j, VecAvx2<double> (&out)[2]) {
    const __m256d r0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(rows[0] + j)), _mm_loadu_pd(rows[2] + j), 1);
    const __m256d r1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(rows[1] + j)), _mm_loadu_pd(rows[3] + j), 1);
    out[0].v = _mm256_unpacklo_pd(r0, r1);
    out[1].v = _mm256_unpackhi_pd(r0, r1);
}
ULMORA_VEC_INLINE void load_columns(const float* const* rows, std::int64_t j, VecAvx2<float> (&out)[4]) {
    __m256 r[4];
    for (int k = 0; k < 4; ++k)
        r[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[k] + j)), _mm_loadu_ps(rows[k + 4] + j), 1);
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    out[0].v = _mm256_shuffle_ps(t0, t2, 0x44);
    out[1].v = _mm256_shuffle_ps(t0, t2, 0xEE);
    out[2].v = _mm256_shuffle_ps(t1, t3, 0x44);
    out[3].v = _mm256_shuffle_ps(t1, t3, 0xEE);
}
#endif  // __AVX2__

#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)
ULMORA_VEC_INLINE void load_columns(const double* const* rows, std::int64_t j, VecAvx512<double> (&out)[2]) {
    __m512d r[2];
    for (int k = 0; k < 2; ++k) {
        r[k] = _mm512_castpd128_pd512(_mm_loadu_pd(rows[k] + j));
        r[k] = _mm512_insertf64x2(r[k], _mm_loadu_pd(rows[k + 2] + j), 1);
        r[k] = _mm512_insertf64x2(r[k], _mm_loadu_pd(rows[k + 4] + j), 2);
        r[k] = _mm512_insertf64x2(r[k], _mm_loadu_pd(rows[k + 6] + j), 3);
    }
    out[0].v = _mm512_unpacklo_pd(r[0], r[1]);
    out[1].v = _mm512_unpackhi_pd(r[0], r[1]);
}
ULMORA_VEC_INLINE void load_columns(const float* const* rows, std::int64_t j, VecAvx512<float> (&out)[4]) {
    __m512 r[4];
    for (int k = 0; k < 4; ++k) {
        r[k] = _mm512_castps128_ps512(_mm_loadu_ps(rows[k] + j));
        r[k] = _mm512_insertf32x4(r[k], _mm_loadu_ps(rows[k + 4] + j), 1);
        r[k] = _mm512_insertf32x4(r[k], _mm_loadu_ps(rows[k + 8] + j), 2);
        r[k] = _mm512_insertf32x4(r[k], _mm_loadu_ps(rows[k + 12] + j), 3);
    }
    const __m512 t0 = _mm512_unpacklo_ps(r[0], r[1]), t1 = _mm512_unpackhi_ps(r[0], r[1]);
    const __m512 t2 = _mm512_unpacklo_ps(r[2], r[3]), t3 = _mm512_unpackhi_ps(r[2], r[3]);
    out[0].v = _mm512_shuffle_ps(t0, t2, 0x44);
    out[1].v = _mm512_shuffle_ps(t0, t2, 0xEE);
    out[2].v = _mm512_shuffle_ps(t1, t3, 0x44);
    out[3].v = _mm512_shuffle_ps(t1, t3, 0xEE);
}
#endif  // AVX-512 F, VL, BW, DQ

// ------------------------------------------- multiply-add on double lanes
//
// mul_add(a, b, c) = a * b + c lane by lane, and mul_add_1<V>(a, b, c) the
// same on one double with V's rounding. At the levels with fused
// multiply-add (avx2, avx512) it is one fused operation, rounded once; in
// the one-lane twin and at sse2 the product is rounded before it is added.
// Only kernels whose levels agree to rounding (the soft kernels) use it;
// the AVX2 form exists where the build enables FMA (-mfma, or a test's
// target pragma with ULMORA_VEC_TARGET_FMA).

template <class V>
ULMORA_VEC_INLINE double mul_add_1(double a, double b, double c) {
    return a * b + c;
}

ULMORA_VEC_INLINE VecScalar<double> mul_add(VecScalar<double> a, VecScalar<double> b, VecScalar<double> c) {
    return a * b + c;
}

#if defined(__SSE2__)
ULMORA_VEC_INLINE VecSse2<double> mul_add(VecSse2<double> a, VecSse2<double> b, VecSse2<double> c) {
    return a * b + c;
}
#endif

#if (defined(__AVX2__) && defined(__FMA__)) || defined(ULMORA_VEC_TARGET_FMA)
ULMORA_VEC_INLINE VecAvx2<double> mul_add(VecAvx2<double> a, VecAvx2<double> b, VecAvx2<double> c) {
    return {_mm256_fmadd_pd(a.v, b.v, c.v)};
}
// The compiler's explicit fused builtin: one vfmadd on the scalar registers
// (an _mm_fmadd_sd round trip would zero the upper lanes of each operand).
template <>
ULMORA_VEC_INLINE double mul_add_1<VecAvx2<double>>(double a, double b, double c) {
    return __builtin_fma(a, b, c);
}
#endif

#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)
ULMORA_VEC_INLINE VecAvx512<double> mul_add(VecAvx512<double> a, VecAvx512<double> b, VecAvx512<double> c) {
    return {_mm512_fmadd_pd(a.v, b.v, c.v)};
}
// AVX-512F has the scalar fused form itself, no separate FMA flag needed.
template <>
ULMORA_VEC_INLINE double mul_add_1<VecAvx512<double>>(double a, double b, double c) {
    return __builtin_fma(a, b, c);
}
#endif

// ------------------------------------------------- lane shifts across vectors
//
// shift_in_last(v, prev): lane 0 is lane W-1 of prev, lane l >= 1 is lane l-1
// of v (v shifted up by one lane, fed from the vector before it).
// shift_down_in(v, x): lane W-1 is x, lane l < W-1 is lane l+1 of v (the
// mirror of shift_in).

template <class T>
ULMORA_VEC_INLINE VecScalar<T> shift_in_last(VecScalar<T>, VecScalar<T> prev) {
    return prev;
}
template <class T>
ULMORA_VEC_INLINE VecScalar<T> shift_down_in(VecScalar<T>, T x) {
    return {x};
}

#if defined(__SSE2__)
ULMORA_VEC_INLINE VecSse2<double> shift_in_last(VecSse2<double> v, VecSse2<double> prev) {
    return {_mm_shuffle_pd(prev.v, v.v, 0x1)};
}
ULMORA_VEC_INLINE VecSse2<double> shift_down_in(VecSse2<double> v, double x) {
    return {_mm_unpackhi_pd(v.v, _mm_set1_pd(x))};
}
#endif

#if defined(__AVX2__) || defined(ULMORA_VEC_TARGET_AVX2)
ULMORA_VEC_INLINE VecAvx2<double> shift_in_last(VecAvx2<double> v, VecAvx2<double> prev) {
    // [prev2, prev3, v0, v1], then the odd lanes from it and the even from v.
    const __m256d mid = _mm256_permute2f128_pd(prev.v, v.v, 0x21);
    return {_mm256_shuffle_pd(mid, v.v, 0x5)};
}
ULMORA_VEC_INLINE VecAvx2<double> shift_down_in(VecAvx2<double> v, double x) {
    const __m256d down = _mm256_permute4x64_pd(v.v, _MM_SHUFFLE(3, 3, 2, 1));
    return {_mm256_blend_pd(down, _mm256_set1_pd(x), 0x8)};
}
#endif

#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)
ULMORA_VEC_INLINE VecAvx512<double> shift_in_last(VecAvx512<double> v, VecAvx512<double> prev) {
    return {_mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(v.v), _mm512_castpd_si512(prev.v), 7))};
}
ULMORA_VEC_INLINE VecAvx512<double> shift_down_in(VecAvx512<double> v, double x) {
    return {_mm512_castsi512_pd(
        _mm512_alignr_epi64(_mm512_castpd_si512(_mm512_set1_pd(x)), _mm512_castpd_si512(v.v), 1))};
}
#endif

// mul_add_where(m, a, b, c): mul_add(a, b, c) in the lanes of m, c elsewhere.
template <class V>
ULMORA_VEC_INLINE V mul_add_where(typename V::Mask m, V a, V b, V c) {
    return select(m, mul_add(a, b, c), c);
}
#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)
template <>
ULMORA_VEC_INLINE VecAvx512<double> mul_add_where(VecAvx512<double>::Mask m, VecAvx512<double> a,
                                                  VecAvx512<double> b, VecAvx512<double> c) {
    return {_mm512_mask3_fmadd_pd(a.v, b.v, c.v, m.m)};
}
#endif

// ------------------------------------------------- 16-bit integer lanes
//
// Short<level>: W signed 16-bit lanes, for fills whose every value is a
// small integer (so a saturating integer lane holds exactly what a float
// lane would, at twice or four times the lanes). Same names at every width:
//   Short::value_type (std::int16_t), Short::kLanes, Short::load / s.store
//   (unaligned), Short::set1, s.lane(l);
//   adds(a, b), subs(a, b): saturating to [-32768, 32767];
//   max(a, b): the larger lane;
//   lookup(table, codes): lane l is table[codes[l]], sign-extended, for 32
//     one-byte table entries and codes below 32.
//   gather_pairs(table, base, codes, first, second) (16-bit lanes): lane q
//     takes the 32-bit entry e = table[base[p] + codes[p]], p = (q % 2) * W/2
//     + q / 2 (the two halves of the index arrays feed the even and the odd
//     lanes), its low half into `first` and its high half into `second`.

// The one-lane twin of both widths.
template <class E>
struct IntScalar {
    using value_type = E;
    static constexpr int kLanes = 1;
    E v;
    static ULMORA_VEC_INLINE IntScalar load(const E* p) { return {*p}; }
    ULMORA_VEC_INLINE void store(E* p) const { *p = v; }
    static ULMORA_VEC_INLINE IntScalar set1(E x) { return {x}; }
    ULMORA_VEC_INLINE E lane(int) const { return v; }
    static ULMORA_VEC_INLINE E clamp(std::int32_t x) {
        constexpr std::int32_t lo = std::numeric_limits<E>::min(), hi = std::numeric_limits<E>::max();
        return static_cast<E>(x > hi ? hi : (x < lo ? lo : x));
    }
    friend ULMORA_VEC_INLINE IntScalar adds(IntScalar a, IntScalar b) { return {clamp(a.v + b.v)}; }
    friend ULMORA_VEC_INLINE IntScalar subs(IntScalar a, IntScalar b) { return {clamp(a.v - b.v)}; }
    friend ULMORA_VEC_INLINE IntScalar max(IntScalar a, IntScalar b) { return {a.v > b.v ? a.v : b.v}; }
    static ULMORA_VEC_INLINE IntScalar lookup(const std::int8_t* table, const std::uint8_t* codes) {
        return {table[codes[0]]};
    }
    static ULMORA_VEC_INLINE void gather_pairs(const std::int32_t* table, const std::int32_t* base,
                                               const std::int32_t* codes, IntScalar& first, IntScalar& second) {
        static_assert(sizeof(E) == 2, "pairs of 16-bit entries");
        const auto e = static_cast<std::uint32_t>(table[base[0] + codes[0]]);
        first.v = static_cast<E>(static_cast<std::uint16_t>(e));
        second.v = static_cast<E>(static_cast<std::uint16_t>(e >> 16));
    }
};
using ShortScalar = IntScalar<std::int16_t>;

#if defined(__SSE2__)
struct ShortSse2 {
    using value_type = std::int16_t;
    static constexpr int kLanes = 8;
    __m128i v;
    static ULMORA_VEC_INLINE ShortSse2 load(const std::int16_t* p) {
        return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
    }
    ULMORA_VEC_INLINE void store(std::int16_t* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static ULMORA_VEC_INLINE ShortSse2 set1(std::int16_t x) { return {_mm_set1_epi16(x)}; }
    ULMORA_VEC_INLINE std::int16_t lane(int l) const {
        alignas(16) std::int16_t t[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
        return t[l];
    }
    friend ULMORA_VEC_INLINE ShortSse2 adds(ShortSse2 a, ShortSse2 b) { return {_mm_adds_epi16(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE ShortSse2 subs(ShortSse2 a, ShortSse2 b) { return {_mm_subs_epi16(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE ShortSse2 max(ShortSse2 a, ShortSse2 b) { return {_mm_max_epi16(a.v, b.v)}; }
    // No byte shuffle below SSSE3: eight table reads.
    static ULMORA_VEC_INLINE ShortSse2 lookup(const std::int8_t* table, const std::uint8_t* codes) {
        return {_mm_setr_epi16(table[codes[0]], table[codes[1]], table[codes[2]], table[codes[3]],
                               table[codes[4]], table[codes[5]], table[codes[6]], table[codes[7]])};
    }
    // No gather instruction: four reads per half, then the halves as at AVX2.
    static ULMORA_VEC_INLINE void gather_pairs(const std::int32_t* table, const std::int32_t* base,
                                               const std::int32_t* codes, ShortSse2& first, ShortSse2& second) {
        alignas(16) std::int32_t e[8];
        for (int k = 0; k < 8; ++k) e[k] = table[base[k] + codes[k]];
        const __m128i g0 = _mm_load_si128(reinterpret_cast<const __m128i*>(e));
        const __m128i g1 = _mm_load_si128(reinterpret_cast<const __m128i*>(e + 4));
        const __m128i low = _mm_set1_epi32(0xffff);
        first.v = _mm_or_si128(_mm_and_si128(g0, low), _mm_slli_epi32(g1, 16));
        second.v = _mm_or_si128(_mm_srli_epi32(g0, 16), _mm_andnot_si128(low, g1));
    }
};
#endif  // __SSE2__

#if defined(__AVX2__) || defined(ULMORA_VEC_TARGET_AVX2)
struct ShortAvx2 {
    using value_type = std::int16_t;
    static constexpr int kLanes = 16;
    __m256i v;
    static ULMORA_VEC_INLINE ShortAvx2 load(const std::int16_t* p) {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
    }
    ULMORA_VEC_INLINE void store(std::int16_t* p) const { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static ULMORA_VEC_INLINE ShortAvx2 set1(std::int16_t x) { return {_mm256_set1_epi16(x)}; }
    ULMORA_VEC_INLINE std::int16_t lane(int l) const {
        alignas(32) std::int16_t t[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
        return t[l];
    }
    friend ULMORA_VEC_INLINE ShortAvx2 adds(ShortAvx2 a, ShortAvx2 b) { return {_mm256_adds_epi16(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE ShortAvx2 subs(ShortAvx2 a, ShortAvx2 b) { return {_mm256_subs_epi16(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE ShortAvx2 max(ShortAvx2 a, ShortAvx2 b) { return {_mm256_max_epi16(a.v, b.v)}; }
    // Two 16-entry byte shuffles (a shuffle reads the low four bits of a
    // code below 128), the upper half's result where the code is 16 or more.
    static ULMORA_VEC_INLINE ShortAvx2 lookup(const std::int8_t* table, const std::uint8_t* codes) {
        const __m128i idx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
        const __m128i lo = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)), idx);
        const __m128i hi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16)), idx);
        const __m128i upper = _mm_cmpgt_epi8(idx, _mm_set1_epi8(15));
        return {_mm256_cvtepi8_epi16(_mm_blendv_epi8(lo, hi, upper))};
    }
    // Two eight-lane gathers; the even lanes take the first one's halves.
    static ULMORA_VEC_INLINE void gather_pairs(const std::int32_t* table, const std::int32_t* base,
                                               const std::int32_t* codes, ShortAvx2& first, ShortAvx2& second) {
        auto at = [&](int k) {
            return _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + k)),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + k)));
        };
        const __m256i g0 = _mm256_i32gather_epi32(table, at(0), 4);
        const __m256i g1 = _mm256_i32gather_epi32(table, at(8), 4);
        first.v = _mm256_blend_epi16(g0, _mm256_slli_epi32(g1, 16), 0xAA);
        second.v = _mm256_blend_epi16(_mm256_srli_epi32(g0, 16), g1, 0xAA);
    }
};
#endif  // __AVX2__

#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)
struct ShortAvx512 {
    using value_type = std::int16_t;
    static constexpr int kLanes = 32;
    __m512i v;
    static ULMORA_VEC_INLINE ShortAvx512 load(const std::int16_t* p) { return {_mm512_loadu_si512(p)}; }
    ULMORA_VEC_INLINE void store(std::int16_t* p) const { _mm512_storeu_si512(p, v); }
    static ULMORA_VEC_INLINE ShortAvx512 set1(std::int16_t x) { return {_mm512_set1_epi16(x)}; }
    ULMORA_VEC_INLINE std::int16_t lane(int l) const {
        alignas(64) std::int16_t t[32];
        _mm512_store_si512(t, v);
        return t[l];
    }
    friend ULMORA_VEC_INLINE ShortAvx512 adds(ShortAvx512 a, ShortAvx512 b) {
        return {_mm512_adds_epi16(a.v, b.v)};
    }
    friend ULMORA_VEC_INLINE ShortAvx512 subs(ShortAvx512 a, ShortAvx512 b) {
        return {_mm512_subs_epi16(a.v, b.v)};
    }
    friend ULMORA_VEC_INLINE ShortAvx512 max(ShortAvx512 a, ShortAvx512 b) {
        return {_mm512_max_epi16(a.v, b.v)};
    }
    // One word permute over the 32 entries (it reads the low five bits).
    static ULMORA_VEC_INLINE ShortAvx512 lookup(const std::int8_t* table, const std::uint8_t* codes) {
        const __m512i idx = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
        const __m512i t = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(table)));
        return {_mm512_permutexvar_epi16(idx, t)};
    }
    static ULMORA_VEC_INLINE void gather_pairs(const std::int32_t* table, const std::int32_t* base,
                                               const std::int32_t* codes, ShortAvx512& first, ShortAvx512& second) {
        const __m512i g0 =
            _mm512_i32gather_epi32(_mm512_add_epi32(_mm512_loadu_si512(base), _mm512_loadu_si512(codes)), table, 4);
        const __m512i g1 = _mm512_i32gather_epi32(
            _mm512_add_epi32(_mm512_loadu_si512(base + 16), _mm512_loadu_si512(codes + 16)), table, 4);
        first.v = _mm512_mask_blend_epi16(0xAAAAAAAAu, g0, _mm512_slli_epi32(g1, 16));
        second.v = _mm512_mask_blend_epi16(0xAAAAAAAAu, _mm512_srli_epi32(g0, 16), g1);
    }
};
#endif  // AVX-512 F, VL, BW, DQ

// ------------------------------------------------- 8-bit integer lanes
//
// Byte<level>: W signed 8-bit lanes, the same names as Short<level> over
// [-128, 127] (lookup gives the table entries themselves).

using ByteScalar = IntScalar<std::int8_t>;

#if defined(__SSE2__)
struct ByteSse2 {
    using value_type = std::int8_t;
    static constexpr int kLanes = 16;
    __m128i v;
    static ULMORA_VEC_INLINE ByteSse2 load(const std::int8_t* p) {
        return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
    }
    ULMORA_VEC_INLINE void store(std::int8_t* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static ULMORA_VEC_INLINE ByteSse2 set1(std::int8_t x) { return {_mm_set1_epi8(x)}; }
    ULMORA_VEC_INLINE std::int8_t lane(int l) const {
        alignas(16) std::int8_t t[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
        return t[l];
    }
    friend ULMORA_VEC_INLINE ByteSse2 adds(ByteSse2 a, ByteSse2 b) { return {_mm_adds_epi8(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE ByteSse2 subs(ByteSse2 a, ByteSse2 b) { return {_mm_subs_epi8(a.v, b.v)}; }
    // SSE2 has no signed byte maximum: a compare and a select.
    friend ULMORA_VEC_INLINE ByteSse2 max(ByteSse2 a, ByteSse2 b) {
        const __m128i m = _mm_cmpgt_epi8(a.v, b.v);
        return {_mm_or_si128(_mm_and_si128(m, a.v), _mm_andnot_si128(m, b.v))};
    }
    static ULMORA_VEC_INLINE ByteSse2 lookup(const std::int8_t* table, const std::uint8_t* codes) {
        alignas(16) std::int8_t t[16];
        for (int l = 0; l < 16; ++l) t[l] = table[codes[l]];
        return {_mm_load_si128(reinterpret_cast<const __m128i*>(t))};
    }
};
#endif  // __SSE2__

#if defined(__AVX2__) || defined(ULMORA_VEC_TARGET_AVX2)
struct ByteAvx2 {
    using value_type = std::int8_t;
    static constexpr int kLanes = 32;
    __m256i v;
    static ULMORA_VEC_INLINE ByteAvx2 load(const std::int8_t* p) {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
    }
    ULMORA_VEC_INLINE void store(std::int8_t* p) const { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static ULMORA_VEC_INLINE ByteAvx2 set1(std::int8_t x) { return {_mm256_set1_epi8(x)}; }
    ULMORA_VEC_INLINE std::int8_t lane(int l) const {
        alignas(32) std::int8_t t[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
        return t[l];
    }
    friend ULMORA_VEC_INLINE ByteAvx2 adds(ByteAvx2 a, ByteAvx2 b) { return {_mm256_adds_epi8(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE ByteAvx2 subs(ByteAvx2 a, ByteAvx2 b) { return {_mm256_subs_epi8(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE ByteAvx2 max(ByteAvx2 a, ByteAvx2 b) { return {_mm256_max_epi8(a.v, b.v)}; }
    // The byte shuffle works within each 16-byte half, so both halves of
    // each table vector hold the same 16 entries.
    static ULMORA_VEC_INLINE ByteAvx2 lookup(const std::int8_t* table, const std::uint8_t* codes) {
        const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
        const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
        const __m256i hi =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16)));
        const __m256i upper = _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(15));
        return {_mm256_blendv_epi8(_mm256_shuffle_epi8(lo, idx), _mm256_shuffle_epi8(hi, idx), upper)};
    }
};
#endif  // __AVX2__

#if (defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__AVX512DQ__)) || \
    defined(ULMORA_VEC_TARGET_AVX512)
struct ByteAvx512 {
    using value_type = std::int8_t;
    static constexpr int kLanes = 64;
    __m512i v;
    static ULMORA_VEC_INLINE ByteAvx512 load(const std::int8_t* p) { return {_mm512_loadu_si512(p)}; }
    ULMORA_VEC_INLINE void store(std::int8_t* p) const { _mm512_storeu_si512(p, v); }
    static ULMORA_VEC_INLINE ByteAvx512 set1(std::int8_t x) { return {_mm512_set1_epi8(x)}; }
    ULMORA_VEC_INLINE std::int8_t lane(int l) const {
        alignas(64) std::int8_t t[64];
        _mm512_store_si512(t, v);
        return t[l];
    }
    friend ULMORA_VEC_INLINE ByteAvx512 adds(ByteAvx512 a, ByteAvx512 b) { return {_mm512_adds_epi8(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE ByteAvx512 subs(ByteAvx512 a, ByteAvx512 b) { return {_mm512_subs_epi8(a.v, b.v)}; }
    friend ULMORA_VEC_INLINE ByteAvx512 max(ByteAvx512 a, ByteAvx512 b) { return {_mm512_max_epi8(a.v, b.v)}; }
    // Byte shuffles within 16-byte quarters (no byte permute across the
    // vector in AVX-512 BW), as at AVX2.
    static ULMORA_VEC_INLINE ByteAvx512 lookup(const std::int8_t* table, const std::uint8_t* codes) {
        const __m512i idx = _mm512_loadu_si512(codes);
        const __m512i lo = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
        const __m512i hi = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16)));
        const __mmask64 upper = _mm512_cmpgt_epi8_mask(idx, _mm512_set1_epi8(15));
        return {_mm512_mask_blend_epi8(upper, _mm512_shuffle_epi8(lo, idx), _mm512_shuffle_epi8(hi, idx))};
    }
};
#endif  // AVX-512 F, VL, BW, DQ
