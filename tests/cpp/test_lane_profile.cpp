// The per-lane profiles of B against the per-column gather they replace: at
// every level this CPU runs, both precisions, every row of random lane
// groups (A lengths and B lengths of their own, B lengths also absent), the
// rows assembled from the profile equal the level's gathered rows and the
// table entries they name, bit for bit. The AVX levels are compiled with a
// target pragma and run only on a CPU that has them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "dp/dp_workspace.h"
#include "kernels/vec_prelude.h"

namespace ulmora {

// One lane group: W lanes, rows 1..rows, columns 1..n; lens_b null or not.
template <class T>
struct ProfileGroup {
    int W;
    std::int32_t K, rows, n;
    const std::uint8_t* seqs_a[16];
    const std::uint8_t* seqs_b[16];
    std::int32_t lens_a[16], lens_b[16];
    bool ragged;
    const T* table;
};

}  // namespace ulmora

namespace ulmora {

// The columns lo..hi of row i that the range check asks for (none when n is 0).
inline void probe_range(std::int32_t i, std::int32_t n, std::int32_t& lo, std::int32_t& hi) {
    lo = n > 0 ? 1 + (i * 7) % n : 1;
    hi = n > 0 ? std::min(n, lo + (i * 5) % 9) : 0;
}

// Bits that no table entry has, in the columns a range row must not write.
template <class T>
T probe_sentinel() {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    const Bits b = static_cast<Bits>(sizeof(T) == 8 ? 0x7ff8deadbeef0001ull : 0x7fcdead1ull);
    T t;
    std::memcpy(&t, &b, sizeof t);
    return t;
}

// Whether a call of the level keeps a profile: rows x n lanes' letters over
// K, `reads` row vectors read.
struct KeptCase {
    std::int32_t rows, n, K;
    std::uint64_t reads;
};

}  // namespace ulmora

// Every row of a group both ways: out_profile and out_gathered get rows
// 1..rows, columns 1..n, W values a column (row-major, lane fastest), and
// out_range the same row made over probe_range's columns only, into a row
// of `sentinel`; `row` is scratch of W (n + 1) values. Nothing of the
// standard library is instantiated in here, so no copy built for a level
// can be merged into baseline code.
#define ULMORA_PROFILE_PROBE                                                                                      \
    template <class V>                                                                                            \
    void profile_probe(const ProfileGroup<typename V::value_type>& g, typename V::value_type* out_profile,       \
                       typename V::value_type* out_gathered, typename V::value_type* out_range,                  \
                       typename V::value_type* row, typename V::value_type sentinel) {                            \
        using T = typename V::value_type;                                                                         \
        using I = typename V::Int;                                                                                \
        constexpr int W = V::kLanes;                                                                              \
        /* Reads enough that every level keeps the profile. */                                                  \
        const LaneProfile<T> p = reserve_lane_profile<V>(g.seqs_a, g.lens_a, g.rows, g.n, g.K, 1ull << 40);      \
        fill_lane_profile<V>(p, g.seqs_b, g.ragged ? g.lens_b : nullptr, g.table);                                \
        for (std::int32_t i = 1; i <= g.rows; ++i) {                                                              \
            std::int32_t letters[W], offsets[W];                                                                  \
            for (int l = 0; l < W; ++l) {                                                                         \
                letters[l] = i <= g.lens_a[l] ? g.seqs_a[l][i - 1] : 0;                                           \
                offsets[l] = letters[l] * g.K;                                                                    \
            }                                                                                                     \
            const std::int64_t at = static_cast<std::int64_t>(i - 1) * g.n * W;                                   \
            std::int32_t lo, hi;                                                                                  \
            probe_range(i, g.n, lo, hi);                                                                          \
            for (std::int64_t k = 0; k < std::int64_t{W} * (g.n + 1); ++k) row[k] = sentinel;                     \
            if (hi >= lo) lane_profile_row<V>(p, letters, row, lo, hi);                                           \
            if (g.n > 0) std::memcpy(out_range + at, row + W, sizeof(T) * W * g.n);                               \
            lane_profile_row<V>(p, letters, row);                                                                 \
            if (g.n > 0) std::memcpy(out_profile + at, row + W, sizeof(T) * W * g.n);                             \
            T* const go = out_gathered + at;                                                                      \
            for (std::int32_t j = 1; j <= g.n; ++j) {                                                             \
                std::int32_t codes[W];                                                                            \
                for (int l = 0; l < W; ++l) {                                                                     \
                    const std::int32_t len = g.ragged ? g.lens_b[l] : g.n;                                        \
                    codes[l] = j <= len ? g.seqs_b[l][j - 1] : 0;                                                 \
                }                                                                                                 \
                gather(g.table, I::load(offsets) + I::load(codes)).store(go + (j - 1) * W);                       \
            }                                                                                                     \
        }                                                                                                         \
    }                                                                                                             \
    /* Whether the level keeps the profile of a call: A of c.rows letters and */                                 \
    /* B of c.n in every lane, the lanes' letters spread over all K. */                                           \
    template <class V>                                                                                            \
    bool profile_kept(const KeptCase& c, const std::uint8_t* letters) {                                          \
        constexpr int W = V::kLanes;                                                                              \
        const std::uint8_t* seqs[W];                                                                              \
        std::int32_t lens[W];                                                                                     \
        for (int l = 0; l < W; ++l) {                                                                             \
            seqs[l] = letters + l;                                                                                \
            lens[l] = c.rows;                                                                                     \
        }                                                                                                         \
        return reserve_lane_profile<V>(seqs, lens, c.rows, c.n, c.K, c.reads).values != nullptr;                 \
    }

namespace ulmora::profile_base {
#include "kernels/vec.h"
#include "kernels/lane_profile.h"
ULMORA_PROFILE_PROBE
}  // namespace ulmora::profile_base

#pragma GCC push_options
#pragma GCC target("avx2")
#define ULMORA_VEC_TARGET_AVX2 1
namespace ulmora::profile_avx2 {
#include "kernels/vec.h"
#include "kernels/lane_profile.h"
ULMORA_PROFILE_PROBE
}  // namespace ulmora::profile_avx2
#undef ULMORA_VEC_TARGET_AVX2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq")
#define ULMORA_VEC_TARGET_AVX2 1
#define ULMORA_VEC_TARGET_AVX512 1
namespace ulmora::profile_avx512 {
#include "kernels/vec.h"
#include "kernels/lane_profile.h"
ULMORA_PROFILE_PROBE
}  // namespace ulmora::profile_avx512
#undef ULMORA_VEC_TARGET_AVX2
#undef ULMORA_VEC_TARGET_AVX512
#pragma GCC pop_options

#undef ULMORA_PROFILE_PROBE

namespace ulmora {
namespace {

template <class T>
using ProbeFn = void (*)(const ProfileGroup<T>&, T*, T*, T*, T*, T);
using KeptFn = bool (*)(const KeptCase&, const std::uint8_t*);

template <class T>
bool same_bits(T x, T y) {
    return std::memcmp(&x, &y, sizeof(T)) == 0;
}

bool has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
}

// Random groups at K letters: lengths from 0 up (B lengths across a block
// boundary of the widest level, and below one block), table entries with
// signed zeros, infinities and a NaN payload.
template <class T>
void check_level(ProbeFn<T> fn, int W, std::int32_t K, const std::string& name) {
    std::mt19937 rng(static_cast<unsigned>(K * 31 + W));
    std::vector<T> table(static_cast<std::size_t>(K) * K);
    std::uniform_real_distribution<double> value(-8.0, 8.0);
    for (T& t : table) t = static_cast<T>(value(rng));
    table[1] = T(-0.0);
    table[static_cast<std::size_t>(K)] = std::numeric_limits<T>::infinity();
    table[static_cast<std::size_t>(K) * K - 1] = -std::numeric_limits<T>::infinity();
    {
        using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        const Bits nan = static_cast<Bits>(sizeof(T) == 8 ? 0x7ff4000000000123ull : 0x7fa00123ull);
        std::memcpy(&table[static_cast<std::size_t>(K) + 2], &nan, sizeof nan);
    }
    std::uniform_int_distribution<int> letter(0, K - 1);
    const std::int32_t kCols[] = {0, 3, 16, 37, 70};
    for (int round = 0; round < 10; ++round) {
        const std::int32_t n = kCols[round % 5];
        std::vector<std::vector<std::uint8_t>> a(static_cast<std::size_t>(W)), b(static_cast<std::size_t>(W));
        ProfileGroup<T> g{};
        g.W = W;
        g.K = K;
        g.n = n;
        g.ragged = round % 2 == 1;
        g.table = table.data();
        std::uniform_int_distribution<std::int32_t> la(0, 12), lb(0, n);
        g.rows = 0;
        for (int l = 0; l < W; ++l) {
            a[l].resize(static_cast<std::size_t>(la(rng)));
            b[l].resize(static_cast<std::size_t>(g.ragged ? lb(rng) : n));
            for (auto& c : a[l]) c = static_cast<std::uint8_t>(letter(rng));
            for (auto& c : b[l]) c = static_cast<std::uint8_t>(letter(rng));
            g.seqs_a[l] = a[l].data();
            g.seqs_b[l] = b[l].data();
            g.lens_a[l] = static_cast<std::int32_t>(a[l].size());
            g.lens_b[l] = static_cast<std::int32_t>(b[l].size());
            g.rows = std::max(g.rows, g.lens_a[l]);
        }
        const std::size_t cells = static_cast<std::size_t>(g.rows) * n * W;
        std::vector<T> built(cells), gathered(cells), ranged(cells), row(static_cast<std::size_t>(W) * (n + 1));
        const T sentinel = probe_sentinel<T>();
        fn(g, built.data(), gathered.data(), ranged.data(), row.data(), sentinel);
        const std::string what = name + " K=" + std::to_string(K) + " round " + std::to_string(round);
        for (std::int32_t i = 1; i <= g.rows; ++i) {
            std::int32_t lo, hi;
            probe_range(i, n, lo, hi);
            for (std::int32_t j = 1; j <= n; ++j)
                for (int l = 0; l < W; ++l) {
                    const std::size_t at = (static_cast<std::size_t>(i - 1) * n + (j - 1)) * W + l;
                    const int ca = i <= g.lens_a[l] ? a[l][i - 1] : 0;
                    const int cb = j <= g.lens_b[l] ? b[l][j - 1] : 0;
                    const T want = table[static_cast<std::size_t>(ca) * K + cb];
                    ASSERT_TRUE(same_bits(built[at], gathered[at])) << what << " (" << i << ", " << j << ") lane " << l;
                    ASSERT_TRUE(same_bits(built[at], want)) << what << " (" << i << ", " << j << ") lane " << l;
                    // A row over columns lo..hi writes those and no others.
                    ASSERT_TRUE(same_bits(ranged[at], j >= lo && j <= hi ? want : sentinel))
                        << what << " columns " << lo << ".." << hi << " (" << i << ", " << j << ") lane " << l;
                }
        }
    }
}

// Which calls keep a profile, at a level with a gather instruction (gathers
// = true) or without: one without always does; one with only where the
// call reads at least two row vectors per value it builds and the values
// fit the budget. Each lane's A uses every letter, so the values are
// W x K x the columns rounded up to W.
void check_kept(KeptFn fn, int W, std::size_t elem, bool gathers, const std::string& name) {
    std::vector<std::uint8_t> letters(4096 + 16);
    const std::int32_t K = 20;
    for (std::size_t k = 0; k < letters.size(); ++k) letters[k] = static_cast<std::uint8_t>(k % K);
    const std::uint64_t cols = static_cast<std::uint64_t>((64 + W - 1) / W * W);
    const std::uint64_t values = static_cast<std::uint64_t>(W) * K * cols;
    // reads x W against 2 x values: at the threshold, and one read below it.
    const std::uint64_t at_threshold = (2 * values + W - 1) / W;
    struct Row {
        KeptCase c;
        bool kept_with_gather;
    };
    const Row rows[] = {
        {{80, 64, K, 80ull * 64}, true},               // every cell of a plain call
        {{80, 64, K, at_threshold}, true},             // just enough reads
        {{80, 64, K, at_threshold - 1}, false},        // a narrow band's few reads
        {{40, 64, K, 0}, false},                       // no reads at all
        {{100, 40000, K, 100ull * 40000}, false},      // far past the budget
    };
    for (const Row& r : rows) {
        const bool want = gathers ? r.kept_with_gather : true;
        EXPECT_EQ(fn(r.c, letters.data()), want)
            << name << ": rows " << r.c.rows << ", n " << r.c.n << ", reads " << r.c.reads;
    }
    // The budget: 4 MiB of values kept, W columns more not. At 16 letters
    // the widest kept profile is the budget to the byte, so a bound taken
    // as exclusive shows; at 20 it falls short of it.
    const std::uint64_t budget = std::uint64_t{4} << 20;
    for (const std::int32_t k : {16, K}) {
        std::vector<std::uint8_t> own(letters.size());
        for (std::size_t x = 0; x < own.size(); ++x) own[x] = static_cast<std::uint8_t>(x % k);
        const std::uint64_t per_column = static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(k) * elem;
        const std::int32_t fit = static_cast<std::int32_t>(budget / per_column / W * W);
        if (k == 16) {
            EXPECT_EQ(per_column * static_cast<std::uint64_t>(fit), budget) << name;
        }
        for (std::int32_t n : {fit, fit + W}) {
            const bool within = per_column * static_cast<std::uint64_t>(n) <= budget;
            EXPECT_EQ(within, n == fit);
            const KeptCase c{80, n, k, 80ull * static_cast<std::uint64_t>(n)};
            EXPECT_EQ(fn(c, own.data()), !gathers || within) << name << ": K " << k << ", n " << n << " at the budget";
        }
    }
}

class LaneProfileRows : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(LaneProfileRows, RowsEqualTheGatheredRowsAtEveryLevel) {
    const std::int32_t K = GetParam();
    check_level<double>(&profile_base::profile_probe<profile_base::VecScalar<double>>, 1, K, "one lane double");
    check_level<float>(&profile_base::profile_probe<profile_base::VecScalar<float>>, 1, K, "one lane float");
    check_level<double>(&profile_base::profile_probe<profile_base::VecSse2<double>>, 2, K, "sse2 double");
    check_level<float>(&profile_base::profile_probe<profile_base::VecSse2<float>>, 4, K, "sse2 float");
    if (__builtin_cpu_supports("avx2")) {
        check_level<double>(&profile_avx2::profile_probe<profile_avx2::VecAvx2<double>>, 4, K, "avx2 double");
        check_level<float>(&profile_avx2::profile_probe<profile_avx2::VecAvx2<float>>, 8, K, "avx2 float");
    }
    if (has_avx512()) {
        check_level<double>(&profile_avx512::profile_probe<profile_avx512::VecAvx512<double>>, 8, K,
                            "avx512 double");
        check_level<float>(&profile_avx512::profile_probe<profile_avx512::VecAvx512<float>>, 16, K,
                           "avx512 float");
    }
}

INSTANTIATE_TEST_SUITE_P(Alphabets, LaneProfileRows, ::testing::Values(9, 20, 26, 127));

// The budget and the reads per value the README quotes.
TEST(LaneProfile, LevelsThatGatherKeepAProfileOnlyWhereItPays) {
    EXPECT_EQ(profile_base::kLaneProfileBudget, std::uint64_t{4} << 20);
    EXPECT_EQ(profile_base::kLaneProfileReads, std::uint64_t{2});
    check_kept(&profile_base::profile_kept<profile_base::VecScalar<float>>, 1, 4, false, "one lane float");
    check_kept(&profile_base::profile_kept<profile_base::VecSse2<double>>, 2, 8, false, "sse2 double");
    check_kept(&profile_base::profile_kept<profile_base::VecSse2<float>>, 4, 4, false, "sse2 float");
    if (__builtin_cpu_supports("avx2")) {
        check_kept(&profile_avx2::profile_kept<profile_avx2::VecAvx2<double>>, 4, 8, true, "avx2 double");
        check_kept(&profile_avx2::profile_kept<profile_avx2::VecAvx2<float>>, 8, 4, true, "avx2 float");
    }
    if (has_avx512()) {
        check_kept(&profile_avx512::profile_kept<profile_avx512::VecAvx512<double>>, 8, 8, true, "avx512 double");
        check_kept(&profile_avx512::profile_kept<profile_avx512::VecAvx512<float>>, 16, 4, true, "avx512 float");
    }
}

}  // namespace
}  // namespace ulmora
