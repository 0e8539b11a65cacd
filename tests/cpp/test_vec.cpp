// The vector layer of the kernels: every operation of every level against
// the one-lane scalar twin, lane by lane, bit for bit, on inputs full of ties,
// signed zeros, infinities and NaNs. The AVX levels are compiled here under a
// target pragma (not with unit-wide flags) and run only on a CPU that has them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/vec_prelude.h"

// Every array has 16 slots, enough for the widest level tested (16 float lanes under AVX-512); a
// level with W lanes is judged on the first W. The struct sits outside the level namespaces, so
// all three builds of the probe take the same type and one input can be checked against any of
// them.
template <class T>
struct VecProbeIn {
    T a[16], b[16], c[16], codes[16];
    T x;
    std::int32_t ia[16], ib[16];
};

// Results leave a probe as plain arrays and bit masks, with no vector type in the interface, so
// code built without AVX can read them. In the masks, bit l belongs to lane l.
template <class T>
struct VecProbeOut {
    T add[16], sub[16], mul[16], max[16], min[16], select[16], shift[16], lane_index[16];
    T lane[16], from_mask[16], set1[16], from_int[16];
    T fold;
    std::uint32_t gt, ge, lt, le, eq, m_and, m_or, m_not, m_and_not, round_trip;
    bool any, all;
    std::uint8_t bytes[16];
    std::int32_t i_add[16], i_sub[16], i_select[16], i_set1[16], i_lane[16];
    std::uint32_t i_gt, i_ge, i_lt, i_le, i_eq;
};

namespace vec_base {
#include "kernels/vec.h"
#include "vec_probe.inc"
}  // namespace vec_base

#pragma GCC push_options
#pragma GCC target("avx2")
// The namespace gives this level its own copy of every type and template. Without it, the second
// inclusion would redefine the first, and functions built for different targets would share one
// name. The macro is undefined again right after, so it does not leak into the next level.
#define ULMORA_VEC_TARGET_AVX2 1
namespace vec_avx2 {
#include "kernels/vec.h"
#include "vec_probe.inc"
}  // namespace vec_avx2
#undef ULMORA_VEC_TARGET_AVX2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq")
// The AVX-512 level sets both macros, so the AVX2 one is visible here as well.
#define ULMORA_VEC_TARGET_AVX2 1
#define ULMORA_VEC_TARGET_AVX512 1
namespace vec_avx512 {
#include "kernels/vec.h"
#include "vec_probe.inc"
}  // namespace vec_avx512
#undef ULMORA_VEC_TARGET_AVX2
#undef ULMORA_VEC_TARGET_AVX512
#pragma GCC pop_options

namespace {

template <class T>
using One = vec_base::VecScalar<T>;

// Comparing with == would reject a NaN against itself and accept 0.0 for -0.0; comparing the bytes
// does the opposite in both cases.
template <class T>
bool same_bits(T x, T y) {
    return std::memcmp(&x, &y, sizeof(T)) == 0;
}

// The finite values matter too: 1/3 is inexact, and the square of 1e-30 underflows to zero in
// float but not in double.
template <class T>
std::vector<T> specials() {
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    return {T(0), -T(0), T(1), T(-1), T(2.5), inf, -inf, nan, T(1) / T(3), T(-7), T(1e-30),
            T(3)};
}

// The round number steers the mix. In round 1, lanes 2, 5, 8, 11 and 14 of b copy a. Even rounds
// draw integers from -5 to 5, odd rounds from the whole int32 range, where sums and differences
// can pass its limits. All 16 lanes are filled whatever the level's width.
template <class T>
VecProbeIn<T> make_input(std::mt19937& rng, int round) {
    const std::vector<T> sp = specials<T>();
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sp.size()) - 1);
    std::uniform_int_distribution<int> code(0, 3);
    std::uniform_int_distribution<std::int32_t> small(-5, 5);
    std::uniform_int_distribution<std::int32_t> wide(std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max());
    VecProbeIn<T> in;
    for (int l = 0; l < 16; ++l) {
        in.a[l] = sp[pick(rng)];
        // Every third lane repeats a, so ties and equal signed zeros occur.
        in.b[l] = (l + round) % 3 == 0 ? in.a[l] : sp[pick(rng)];
        in.c[l] = sp[pick(rng)];
        in.codes[l] = static_cast<T>(code(rng));
        in.ia[l] = round % 2 ? wide(rng) : small(rng);
        // Lanes 0, 4, 8 and 12 repeat ia, because two draws from the full range would hardly ever
        // be equal on their own.
        in.ib[l] = l % 4 == 0 ? in.ia[l] : (round % 2 ? wide(rng) : small(rng));
    }
    in.x = sp[pick(rng)];
    return in;
}

// The expected output, built lane by lane from the one-lane twin.
template <class T>
VecProbeOut<T> expected(const VecProbeIn<T>& in, int W) {
    using S = One<T>;
    // Zeroing first matters: the masks below are built with |=, and their bits from W upward have
    // to stay clear.
    VecProbeOut<T> e;
    std::memset(&e, 0, sizeof e);
    // Lane 3, for example, contributes 8 when its comparison holds.
    auto bit = [](bool v, int l) { return v ? (1u << l) : 0u; };
    // These are the neutral starting values for an "or" and an "and" over the lanes.
    bool any_m1 = false, all_m2 = true;
    e.fold = in.x;
    for (int l = 0; l < W; ++l) {
        const S a{in.a[l]}, b{in.b[l]}, c{in.c[l]};
        e.add[l] = (a + b).v;
        e.sub[l] = (a - b).v;
        e.mul[l] = (a * b).v;
        e.max[l] = max(a, b).v;
        e.min[l] = min(a, b).v;
        e.gt |= bit(gt(a, b).m, l);
        e.ge |= bit(ge(a, b).m, l);
        e.lt |= bit(lt(a, b).m, l);
        e.le |= bit(le(a, b).m, l);
        e.eq |= bit(eq(a, b).m, l);
        // A NaN in a makes both masks false for that lane, so m2 is not simply the negation of a >
        // c.
        const typename S::Mask m1 = gt(a, b), m2 = le(a, c);
        e.m_and |= bit((m1 & m2).m, l);
        e.m_or |= bit((m1 | m2).m, l);
        e.m_not |= bit((!m1).m, l);
        e.m_and_not |= bit(and_not(m1, m2).m, l);
        // Turns the mask into a lane value and back, which must give the same mask again.
        e.round_trip |= bit(S::mask_of(S::from_mask(m1)).m, l);
        any_m1 = any_m1 || m1.m;
        all_m2 = all_m2 && m2.m;
        e.from_mask[l] = S::from_mask(m2).v;
        e.select[l] = select(m1, a, b).v;
        // Lanes move up by one: lane 0 takes x from outside, and lane 3 takes a[2].
        e.shift[l] = l == 0 ? in.x : in.a[l - 1];
        e.lane_index[l] = static_cast<T>(l);
        e.lane[l] = in.a[l];
        store_bytes(&e.bytes[l], S{in.codes[l]});
        // Lanes are folded from 0 upward, starting from x, with the running result as the second
        // operand. Operand order counts, since ties, signed zeros and NaN are decided by position.
        e.fold = fold_max(a, e.fold);
        e.set1[l] = in.x;

        using I = typename S::Int;
        const I ia{in.ia[l]}, ib{in.ib[l]};
        e.i_add[l] = (ia + ib).v;
        e.i_sub[l] = (ia - ib).v;
        e.i_gt |= bit(gt(ia, ib).m, l);
        e.i_ge |= bit(ge(ia, ib).m, l);
        e.i_lt |= bit(lt(ia, ib).m, l);
        e.i_le |= bit(le(ia, ib).m, l);
        e.i_eq |= bit(eq(ia, ib).m, l);
        // The mask comes from the floating-point comparison of a and b, not from the integers, so
        // this also ties the two lane types together.
        e.i_select[l] = select(m1, ia, ib).v;
        // The input has no separate integer scalar, so the first element of ia is the one spread
        // over the lanes.
        e.i_set1[l] = in.ia[0];
        e.i_lane[l] = in.ia[l];
        // A float has 24 significant bits, so many of the integers in odd rounds have no exact
        // float value.
        e.from_int[l] = S::from_int(ia).v;
    }
    e.any = any_m1;
    e.all = all_m2;
    return e;
}

// Arrays are compared over the first W lanes, but masks as whole words, so a stray bit at or above
// W fails as well. EXPECT checks are used throughout, so one bad round reports each operation that
// differs.
template <class T>
void compare(const VecProbeOut<T>& got, const VecProbeOut<T>& want, int W, const std::string& what) {
    auto lanes = [&](const T* g, const T* w, const char* op) {
        for (int l = 0; l < W; ++l)
            EXPECT_TRUE(same_bits(g[l], w[l])) << what << " " << op << " lane " << l << ": " << g[l]
                                               << " vs " << w[l];
    };
    auto ints = [&](const std::int32_t* g, const std::int32_t* w, const char* op) {
        for (int l = 0; l < W; ++l) EXPECT_EQ(g[l], w[l]) << what << " " << op << " lane " << l;
    };
    lanes(got.add, want.add, "add");
    lanes(got.sub, want.sub, "sub");
    lanes(got.mul, want.mul, "mul");
    lanes(got.max, want.max, "max");
    lanes(got.min, want.min, "min");
    lanes(got.select, want.select, "select");
    lanes(got.shift, want.shift, "shift_in");
    lanes(got.lane_index, want.lane_index, "lane_index");
    lanes(got.lane, want.lane, "lane");
    lanes(got.from_mask, want.from_mask, "from_mask");
    lanes(got.set1, want.set1, "set1");
    lanes(got.from_int, want.from_int, "from_int");
    EXPECT_TRUE(same_bits(got.fold, want.fold)) << what << " fold_max";
    EXPECT_EQ(got.gt, want.gt) << what << " gt";
    EXPECT_EQ(got.ge, want.ge) << what << " ge";
    EXPECT_EQ(got.lt, want.lt) << what << " lt";
    EXPECT_EQ(got.le, want.le) << what << " le";
    EXPECT_EQ(got.eq, want.eq) << what << " eq";
    EXPECT_EQ(got.m_and, want.m_and) << what << " mask &";
    EXPECT_EQ(got.m_or, want.m_or) << what << " mask |";
    EXPECT_EQ(got.m_not, want.m_not) << what << " mask !";
    EXPECT_EQ(got.m_and_not, want.m_and_not) << what << " and_not";
    EXPECT_EQ(got.round_trip, want.round_trip) << what << " mask_of(from_mask)";
    EXPECT_EQ(got.any, want.any) << what << " any";
    EXPECT_EQ(got.all, want.all) << what << " all";
    for (int l = 0; l < W; ++l) EXPECT_EQ(got.bytes[l], want.bytes[l]) << what << " store_bytes " << l;
    ints(got.i_add, want.i_add, "int +");
    ints(got.i_sub, want.i_sub, "int -");
    ints(got.i_select, want.i_select, "int select");
    ints(got.i_set1, want.i_set1, "int set1");
    ints(got.i_lane, want.i_lane, "int lane");
    EXPECT_EQ(got.i_gt, want.i_gt) << what << " int gt";
    EXPECT_EQ(got.i_ge, want.i_ge) << what << " int ge";
    EXPECT_EQ(got.i_lt, want.i_lt) << what << " int lt";
    EXPECT_EQ(got.i_le, want.i_le) << what << " int le";
    EXPECT_EQ(got.i_eq, want.i_eq) << what << " int eq";
}

template <class T>
using ProbeFn = void (*)(const VecProbeIn<T>&, VecProbeOut<T>&);

// The generator is seeded from W alone, so a failing round comes back with the same inputs on the
// next run. W must equal the lane count of the vector type behind fn, as nothing here derives it.
template <class T>
void check_level(ProbeFn<T> fn, int W, const char* name) {
    std::mt19937 rng(1234 + W);
    for (int round = 0; round < 200; ++round) {
        const VecProbeIn<T> in = make_input<T>(rng, round);
        VecProbeOut<T> got;
        // An output that the probe does not write then reads as zero instead of stack leftovers.
        std::memset(&got, 0, sizeof got);
        fn(in, got);
        compare(got, expected(in, W), W, std::string(name) + " round " + std::to_string(round));
        // Stops after the first bad round to keep the log short. The flag covers the whole test,
        // so once the double run has failed, the float run in the same test ends after its first
        // round.
        if (::testing::Test::HasFailure()) return;
    }
}

bool has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
}

// The other tests take the one-lane type as the reference, so its own rule is pinned here with
// fixed values. It matches the x86 max and min instructions, which return the second operand when
// the comparison is false.
TEST(VecLayer, ScalarTwinFollowsTheMaxInstructionRule) {
    using S = One<double>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // a > b ? a : b: the second operand on ties, on signed zeros and on NaN.
    EXPECT_TRUE(same_bits(max(S{0.0}, S{-0.0}).v, -0.0));
    // The two zeros compare equal, so swapping the operands swaps the sign of the result.
    EXPECT_TRUE(same_bits(max(S{-0.0}, S{0.0}).v, 0.0));
    EXPECT_TRUE(same_bits(max(S{nan}, S{1.0}).v, 1.0));
    // Together with the line above, this shows that max is not symmetric: a NaN is dropped as the
    // first operand and kept as the second.
    EXPECT_TRUE(std::isnan(max(S{1.0}, S{nan}).v));
    EXPECT_TRUE(same_bits(min(S{0.0}, S{-0.0}).v, -0.0));
    EXPECT_FALSE(any(lt(S{nan}, S{1.0})));
}

// No CPU check is needed, because SSE2 is part of the x86-64 baseline.
TEST(VecLayer, Sse2MatchesTheScalarTwin) {
    check_level<double>(&vec_base::probe<vec_base::VecSse2<double>>, 2, "sse2 double");
    check_level<float>(&vec_base::probe<vec_base::VecSse2<float>>, 4, "sse2 float");
}

TEST(VecLayer, Avx2MatchesTheScalarTwin) {
    // The skip has to come before the probe is called; on a CPU without AVX2 its instructions
    // would fault and end the whole test program.
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
    check_level<double>(&vec_avx2::probe<vec_avx2::VecAvx2<double>>, 4, "avx2 double");
    check_level<float>(&vec_avx2::probe<vec_avx2::VecAvx2<float>>, 8, "avx2 float");
}

TEST(VecLayer, Avx512MatchesTheScalarTwin) {
    if (!has_avx512()) GTEST_SKIP() << "no AVX-512 (F, VL, BW, DQ) on this CPU";
    check_level<double>(&vec_avx512::probe<vec_avx512::VecAvx512<double>>, 8, "avx512 double");
    check_level<float>(&vec_avx512::probe<vec_avx512::VecAvx512<float>>, 16, "avx512 float");
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte lanes and lane shifts by K

template <class T>
struct VecLanesIn {
    // As in the first probe, 16 slots serve the widest level and narrower ones are judged on the
    // first W.
    T a[16], b[16];
    T x;
    std::uint8_t bytes_a[16], bytes_b[16], byte;
    T planes[3][16];  // all-ones or all-zero lanes
    // Indexed by letter, then by lane. Three planes give each lane a 3-bit number, hence eight
    // letters.
    T letters[8][16];
    T table[64];
    std::int32_t idx[16];  // into table
    T square[16][16];
    std::int32_t col;  // first column load_columns reads
};

// First indices are not all lanes: up is indexed by position in the list of shifts, so up[3] holds
// the shift by 4 and up[4] the shift by 8, while picked is indexed by the number of planes used.
template <class T>
struct VecLanesOut {
    std::uint8_t bytes_select[16], bytes_set1[16], bytes_round_trip[16];
    T up[5][16];  // shift_up<1, 2, 3, 4, 8>
    T scan[16];
    T plane_select[16];  // select_plane(plane 0, a, b)
    T picked[4][16];     // select_letters<0..3>
    T gathered[16];      // gather(table, idx)
    T transposed[16][16];  // transpose of the W x W corner of square
    T columns[4][16];      // load_columns(square rows, col), its columns
};

namespace vec_base {
#include "vec_probe_lanes.inc"
}  // namespace vec_base

#pragma GCC push_options
#pragma GCC target("avx2")
// The namespaces are reopened with the same target and macros as before. The vector types are
// already inside them, so just the second probe is added.
#define ULMORA_VEC_TARGET_AVX2 1
namespace vec_avx2 {
#include "vec_probe_lanes.inc"
}  // namespace vec_avx2
#undef ULMORA_VEC_TARGET_AVX2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq")
#define ULMORA_VEC_TARGET_AVX2 1
#define ULMORA_VEC_TARGET_AVX512 1
namespace vec_avx512 {
#include "vec_probe_lanes.inc"
}  // namespace vec_avx512
#undef ULMORA_VEC_TARGET_AVX2
#undef ULMORA_VEC_TARGET_AVX512
#pragma GCC pop_options

namespace {

template <class T>
using LanesFn = void (*)(const VecLanesIn<T>&, VecLanesOut<T>&);

// Every lane of every level against the one-lane twin: selects and shifts
// lane by lane, the scan by the same steps over an array of lanes.
template <class T>
void check_lanes(LanesFn<T> fn, int W, const char* name) {
    using S = One<T>;
    std::mt19937 rng(99 + W);
    const std::vector<T> sp = specials<T>();
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sp.size()) - 1), code(0, 3);
    // Must keep the order in which the probe fills up.
    constexpr int kShifts[5] = {1, 2, 3, 4, 8};
    for (int round = 0; round < 200; ++round) {
        VecLanesIn<T> in;
        for (int l = 0; l < 16; ++l) {
            in.a[l] = sp[pick(rng)];
            in.b[l] = l % 3 == 0 ? in.a[l] : sp[pick(rng)];
            in.bytes_a[l] = static_cast<std::uint8_t>(code(rng));
            in.bytes_b[l] = static_cast<std::uint8_t>(code(rng));
        }
        // Negative infinity is the neutral fill for a running maximum; even rounds use an
        // arbitrary special value, so a wrong fill lane also shows.
        in.x = round % 2 ? -std::numeric_limits<T>::infinity() : sp[pick(rng)];
        in.byte = static_cast<std::uint8_t>(code(rng));
        std::uniform_int_distribution<int> bit(0, 1);
        // An all-ones lane is a NaN when read as a number, so planes can only be handled as bits
        // or through mask_of.
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 16; ++l) in.planes[k][l] = S::from_mask({bit(rng) == 1}).v;
        for (int c = 0; c < 8; ++c)
            for (int l = 0; l < 16; ++l) in.letters[c][l] = sp[pick(rng)];
        std::uniform_int_distribution<int> slot(0, 63);
        for (auto& t : in.table) t = sp[pick(rng)];
        // Indices stay within 0 to 63, the bounds of table.
        for (auto& x : in.idx) x = slot(rng);
        // Distinct values, so that a lane moved to a wrong place shows, and
        // a few specials (NaN payloads, signed zeros) moved as bits.
        for (int k = 0; k < 16; ++k)
            for (int l = 0; l < 16; ++l) in.square[k][l] = (k * 7 + l) % 11 == round % 11 ? sp[pick(rng)] : T(16 * k + l + 1);
        // Every start a row allows, aligned or not.
        const int columns = W == 1 ? 1 : static_cast<int>(16 / sizeof(T));
        // With 4 float columns the start runs from 0 to 12, so the last read ends at column 15;
        // with 2 double columns it runs from 0 to 14.
        in.col = round % (16 - columns + 1);
        VecLanesOut<T> got;
        std::memset(&got, 0, sizeof got);
        fn(in, got);
        const std::string what = std::string(name) + " round " + std::to_string(round);
        std::vector<T> scan(in.a, in.a + W);
        // The distance doubles with each pass. With W = 4, the first pass gives lane 3 the larger
        // of a[3] and a[2], and the second adds lane 1, which already covers a[1] and a[0]. With
        // one lane the loop does not run and the scan is a itself.
        for (int k = 1; k < W; k *= 2) {
            // Each pass must read the values from before it; updating in place would let a lane
            // see neighbours that have already been changed.
            const std::vector<T> old = scan;
            // The lane's own value goes first and the shifted one second. Swapping them would
            // change the bits for NaN and signed zeros.
            for (int l = 0; l < W; ++l) scan[l] = max(S{old[l]}, S{l >= k ? old[l - k] : in.x}).v;
        }
        for (int l = 0; l < W; ++l) {
            const bool m = gt(S{in.a[l]}, S{in.b[l]}).m;
            EXPECT_EQ(got.bytes_select[l], m ? in.bytes_a[l] : in.bytes_b[l]) << what << " lane " << l;
            EXPECT_EQ(got.bytes_set1[l], in.byte) << what;
            EXPECT_EQ(got.bytes_round_trip[l], in.bytes_a[l]) << what;
            for (int k = 0; k < 5; ++k) {
                const int K = kShifts[k];
                EXPECT_TRUE(same_bits(got.up[k][l], l >= K ? in.a[l - K] : in.x)) << what << " shift_up<" << K
                                                                                   << "> lane " << l;
            }
            EXPECT_TRUE(same_bits(got.scan[l], scan[l])) << what << " scan_max lane " << l;
            EXPECT_TRUE(same_bits(got.plane_select[l], select_plane(S{in.planes[0][l]}, S{in.a[l]}, S{in.b[l]}).v))
                << what << " select_plane lane " << l;
            // The one-lane tree, and the letter the lane's plane bits name.
            const T lane_planes[3] = {in.planes[0][l], in.planes[1][l], in.planes[2][l]};
            S lane_letters[8];
            for (int c = 0; c < 8; ++c) lane_letters[c] = S{in.letters[c][l]};
            // Plane k supplies bit k, so a lane with planes 0 and 2 set names letter 1 + 4 = 5.
            int letter = 0;
            for (int k = 0; k < 3; ++k)
                if (S::mask_of(S{in.planes[k][l]}).m) letter |= 1 << k;
            const T one_lane[4] = {select_letters<0>(lane_planes, lane_letters).v,
                                   select_letters<1>(lane_planes, lane_letters).v,
                                   select_letters<2>(lane_planes, lane_letters).v,
                                   select_letters<3>(lane_planes, lane_letters).v};
            EXPECT_TRUE(same_bits(got.gathered[l], gather(in.table, typename S::Int{in.idx[l]}).v))
                << what << " gather lane " << l;
            // Checking against the table directly as well keeps a mistake shared by the twin and
            // the vector version from passing.
            EXPECT_TRUE(same_bits(got.gathered[l], in.table[in.idx[l]])) << what << " gather lane " << l;
            for (int k = 0; k < W; ++k)
                EXPECT_TRUE(same_bits(got.transposed[k][l], in.square[l][k])) << what << " transpose " << k << ", " << l;
            for (int c = 0; c < columns; ++c)
                EXPECT_TRUE(same_bits(got.columns[c][l], in.square[l][in.col + c]))
                    << what << " load_columns " << c << ", lane " << l;
            // With p planes in use, only the low p bits of the letter count. For letter 5 the
            // picks are letters 0, 1, 1 and 5 for p = 0 to 3. The vector result is checked against
            // the twin, and the twin against the array.
            for (int p = 0; p < 4; ++p) {
                EXPECT_TRUE(same_bits(got.picked[p][l], one_lane[p])) << what << " select_letters<" << p << "> lane " << l;
                EXPECT_TRUE(same_bits(one_lane[p], in.letters[letter & ((1 << p) - 1)][l])) << what << " letter " << p;
            }
        }
        if (::testing::Test::HasFailure()) return;
    }
}

// The one-lane type goes through the probe too. Levels that the CPU lacks are left out with a
// plain if rather than a skip, so the test still counts for those that ran.
TEST(VecLayer, ByteLanesAndLaneShiftsMatchTheScalarTwin) {
    check_lanes<double>(&vec_base::probe_lanes<vec_base::VecScalar<double>>, 1, "one lane double");
    check_lanes<float>(&vec_base::probe_lanes<vec_base::VecScalar<float>>, 1, "one lane float");
    check_lanes<double>(&vec_base::probe_lanes<vec_base::VecSse2<double>>, 2, "sse2 double");
    check_lanes<float>(&vec_base::probe_lanes<vec_base::VecSse2<float>>, 4, "sse2 float");
    if (__builtin_cpu_supports("avx2")) {
        check_lanes<double>(&vec_avx2::probe_lanes<vec_avx2::VecAvx2<double>>, 4, "avx2 double");
        check_lanes<float>(&vec_avx2::probe_lanes<vec_avx2::VecAvx2<float>>, 8, "avx2 float");
    }
    if (has_avx512()) {
        check_lanes<double>(&vec_avx512::probe_lanes<vec_avx512::VecAvx512<double>>, 8, "avx512 double");
        check_lanes<float>(&vec_avx512::probe_lanes<vec_avx512::VecAvx512<float>>, 16, "avx512 float");
    }
}

// Table lookup (the AVX-512 types only): every index of a full table, in
// random lane orders, gives the table's entry bit for bit, -0, infinities
// and NaN payloads included. Compiled for AVX-512, run only where it exists.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq")
template <class V>
void check_lookup(const char* what) {
    using T = typename V::value_type;
    constexpr int W = V::kLanes, N = V::kTableSize;
    std::mt19937 rng(7);
    T table[N];
    // The ramp makes entries distinct, so a wrong index shows up as a wrong value: entry 0 is -3
    // and entry 10 about 0.7. A few entries are then replaced by special values.
    for (int k = 0; k < N; ++k) table[k] = static_cast<T>(k) * T(0.37) - T(3);
    table[1] = T(-0.0);
    table[2] = std::numeric_limits<T>::infinity();
    table[3] = -std::numeric_limits<T>::infinity();
    table[N - 1] = std::numeric_limits<T>::quiet_NaN();
    std::uniform_int_distribution<int> pick(0, N - 1);
    for (int round = 0; round < 200; ++round) {
        std::uint8_t idx[16];
        // The first N rounds slide a window of consecutive indices over the table, wrapping at the
        // end: round 5 gives lane 3 index 8 % N. Later rounds draw each index at random.
        for (int l = 0; l < W; ++l) idx[l] = static_cast<std::uint8_t>(round < N ? (round + l) % N : pick(rng));
        T got[16];
        V::lookup(table, idx).store(got);
        // A failed ASSERT returns from this helper alone, so the caller still goes on to its next
        // type.
        for (int l = 0; l < W; ++l)
            ASSERT_EQ(std::memcmp(&got[l], &table[idx[l]], sizeof(T)), 0) << what << " lane " << l << " index "
                                                                            << int{idx[l]};
    }
}

#pragma GCC pop_options

// Defined after the target options are popped, so the CPU check and the skip are not themselves
// built with AVX-512 instructions.
TEST(VecLayer, Avx512TableLookupReadsEveryEntry) {
    if (!has_avx512()) GTEST_SKIP() << "no AVX-512 (F, VL, BW, DQ) on this CPU";
    check_lookup<vec_avx512::VecAvx512<double>>("avx512 double");
    check_lookup<vec_avx512::VecAvx512<float>>("avx512 float");
}

}  // namespace
