// The 16- and 8-bit integer lanes and the query-group score kernel built on
// them: every lane operation of every width against its definition (the
// saturating sums clamp, lookup reads entry codes[l]), and the kernel at
// every width against a plain local DP written here, with ragged B lengths,
// both gap models and lanes that reach the top of the 8-bit range. The AVX
// levels are compiled under a target pragma and run only on a CPU that has
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "batch/workers.h"
#include "kernels/vec_prelude.h"

// What the lane probe returns: each operation's W lanes, widened.
template <class E>
struct LaneOut {
    std::vector<std::int32_t> adds, subs, max, lookup, set1, round_trip, lane;
};


namespace ulmora::qlanes_base {
#include "kernels/vec.h"
#include "kernels/query_score.h"
#include "query_lane_probe.inc"
}  // namespace ulmora::qlanes_base

#pragma GCC push_options
#pragma GCC target("avx2")
#define ULMORA_VEC_TARGET_AVX2 1
namespace ulmora::qlanes_avx2 {
#include "kernels/vec.h"
#include "kernels/query_score.h"
#include "query_lane_probe.inc"
}  // namespace ulmora::qlanes_avx2
#undef ULMORA_VEC_TARGET_AVX2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq")
#define ULMORA_VEC_TARGET_AVX2 1
#define ULMORA_VEC_TARGET_AVX512 1
namespace ulmora::qlanes_avx512 {
#include "kernels/vec.h"
#include "kernels/query_score.h"
#include "query_lane_probe.inc"
}  // namespace ulmora::qlanes_avx512
#undef ULMORA_VEC_TARGET_AVX2
#undef ULMORA_VEC_TARGET_AVX512
#pragma GCC pop_options

namespace {

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
}

// ---------------------------------------------------------------- lanes

template <class S>
using Probe = ::LaneOut<typename S::value_type> (*)(const std::vector<typename S::value_type>&,
                                                    const std::vector<typename S::value_type>&, const std::int8_t*,
                                                    const std::vector<std::uint8_t>&, typename S::value_type);

template <class S>
void check_lanes(const char* name, Probe<S> probe) {
    using E = typename S::value_type;
    constexpr int W = S::kLanes;
    constexpr std::int32_t lo = std::numeric_limits<E>::min(), hi = std::numeric_limits<E>::max();
    std::mt19937 rng(0x51a7e5u + W);
    // Extremes, their neighbours and small values, so that sums clamp at
    // both ends and maxima see ties.
    const std::vector<std::int32_t> special = {lo, lo + 1, -1, 0, 1, 2, hi - 1, hi, lo / 2, hi / 2, -7, 11};
    std::uniform_int_distribution<std::size_t> pick(0, special.size() - 1);
    std::uniform_int_distribution<std::int32_t> any(lo, hi);
    std::uniform_int_distribution<int> code(0, 31);
    std::int8_t table[32];
    for (int c = 0; c < 32; ++c) table[c] = static_cast<std::int8_t>(c % 2 ? -128 + 3 * c : 127 - 5 * c);
    auto clamp = [&](std::int32_t v) { return std::min(hi, std::max(lo, v)); };
    for (int round = 0; round < 200; ++round) {
        std::vector<E> a(W), b(W);
        std::vector<std::uint8_t> codes(W);
        for (int l = 0; l < W; ++l) {
            a[l] = static_cast<E>(round % 2 ? any(rng) : special[pick(rng)]);
            b[l] = l % 3 == 0 ? a[l] : static_cast<E>(round % 3 ? special[pick(rng)] : any(rng));
            // Every code once in the first rounds, then at random.
            codes[l] = static_cast<std::uint8_t>(round < 32 ? (round + l) % 32 : code(rng));
        }
        const E x = static_cast<E>(special[pick(rng)]);
        const LaneOut<E> got = probe(a, b, table, codes, x);
        for (int l = 0; l < W; ++l) {
            const std::string at = std::string(name) + " round " + std::to_string(round) + " lane " + std::to_string(l);
            EXPECT_EQ(got.adds[l], clamp(a[l] + b[l])) << at;
            EXPECT_EQ(got.subs[l], clamp(a[l] - b[l])) << at;
            EXPECT_EQ(got.max[l], std::max<std::int32_t>(a[l], b[l])) << at;
            EXPECT_EQ(got.lookup[l], table[codes[l]]) << at;
            EXPECT_EQ(got.set1[l], x) << at;
            EXPECT_EQ(got.round_trip[l], a[l]) << at;
            EXPECT_EQ(got.lane[l], a[l]) << at;
        }
    }
}

// One width's lanes against their definition, by the namespace of its level.
#define CHECK_LANES(ns, type) check_lanes<ulmora::ns::type>(#type, &ulmora::ns::probe<ulmora::ns::type>)

TEST(QueryLanes, ShortAndByteLanesFollowTheirDefinitionAtEveryWidth) {
    CHECK_LANES(qlanes_base, ShortScalar);
    CHECK_LANES(qlanes_base, ByteScalar);
    CHECK_LANES(qlanes_base, ShortSse2);
    CHECK_LANES(qlanes_base, ByteSse2);
    if (has_avx2()) {
        CHECK_LANES(qlanes_avx2, ShortAvx2);
        CHECK_LANES(qlanes_avx2, ByteAvx2);
    }
    if (has_avx512()) {
        CHECK_LANES(qlanes_avx512, ShortAvx512);
        CHECK_LANES(qlanes_avx512, ByteAvx512);
    }
}

// --------------------------------------------------------------- kernel

struct Costs {
    std::int32_t K;
    std::vector<std::int8_t> table;  // K rows of 32, entries K.. 0
    std::int16_t oa, ea, ob, eb;
    bool linear;

    // The costs of a kernel record.
    template <class Args>
    void fill(Args& args) const {
        args.alphabet_size = K;
        args.linear = linear ? 1 : 0;
        args.gap_open_a = oa;
        args.gap_extend_a = ea;
        args.gap_open_b = ob;
        args.gap_extend_b = eb;
    }
};

// The best local score of A against B under c, by the textbook recurrences:
// the horizontal gap (along B) costs oa + k * ea, the vertical one ob + k * eb
// (linear: k * ea and k * eb).
std::int64_t plain_local(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, const Costs& c) {
    const std::size_t m = a.size(), n = b.size();
    const std::int64_t ninf = -(std::int64_t{1} << 40);
    std::vector<std::int64_t> H((m + 1) * (n + 1), 0), X((m + 1) * (n + 1), ninf), Y((m + 1) * (n + 1), ninf);
    auto at = [&](std::size_t i, std::size_t j) { return i * (n + 1) + j; };
    std::int64_t best = 0;
    for (std::size_t i = 1; i <= m; ++i)
        for (std::size_t j = 1; j <= n; ++j) {
            const std::int64_t s = c.table[32 * a[i - 1] + b[j - 1]];
            std::int64_t h = std::max<std::int64_t>(0, H[at(i - 1, j - 1)] + s);
            if (c.linear) {
                h = std::max({h, H[at(i - 1, j)] - c.eb, H[at(i, j - 1)] - c.ea});
            } else {
                Y[at(i, j)] = std::max(Y[at(i, j - 1)] - c.ea, H[at(i, j - 1)] - c.oa - c.ea);
                X[at(i, j)] = std::max(X[at(i - 1, j)] - c.eb, H[at(i - 1, j)] - c.ob - c.eb);
                h = std::max({h, X[at(i, j)], Y[at(i, j)]});
            }
            H[at(i, j)] = h;
            best = std::max(best, h);
        }
    return best;
}

// One call of the kernel over W lanes: lane l reads B number l % count.
using QueryFn = void (*)(ulmora::QueryScoreArgs*);

template <class S>
std::vector<std::int32_t> run_kernel(QueryFn fn, const std::vector<std::uint8_t>& a,
                                     const std::vector<std::vector<std::uint8_t>>& bs, const Costs& c) {
    constexpr int W = S::kLanes;
    std::vector<const std::uint8_t*> seqs(W);
    std::vector<std::int32_t> lens(W), scores(W, -7);
    std::int32_t nb = 0;
    for (int l = 0; l < W; ++l) {
        const auto& b = bs[static_cast<std::size_t>(l) % bs.size()];
        seqs[l] = b.data();
        lens[l] = static_cast<std::int32_t>(b.size());
        nb = std::max(nb, lens[l]);
    }
    ulmora::QueryScoreArgs args{};
    args.query = a.data();
    args.len_a = static_cast<std::int32_t>(a.size());
    args.seqs_b = seqs.data();
    args.lens_b = lens.data();
    args.max_len_b = nb;
    args.subst = c.table.data();
    c.fill(args);
    args.scores = scores.data();
    fn(&args);
    return scores;
}

Costs random_costs(std::mt19937& rng, std::int32_t K, bool linear, std::int32_t top, std::int32_t gap_top) {
    Costs c;
    c.K = K;
    c.linear = linear;
    c.table.assign(32 * static_cast<std::size_t>(K), 0);
    std::uniform_int_distribution<int> score(-top, top);
    for (std::int32_t x = 0; x < K; ++x)
        for (std::int32_t y = 0; y < K; ++y)
            c.table[32 * x + y] = static_cast<std::int8_t>(x == y ? std::abs(score(rng)) + 1 : score(rng) / 2);
    std::uniform_int_distribution<int> gap(0, gap_top);
    c.oa = static_cast<std::int16_t>(gap(rng));
    c.ea = static_cast<std::int16_t>(gap(rng) / 4);
    c.ob = static_cast<std::int16_t>(gap(rng));
    c.eb = static_cast<std::int16_t>(gap(rng) / 4);
    return c;
}

std::vector<std::uint8_t> random_seq(std::mt19937& rng, std::int32_t K, std::size_t len) {
    std::uniform_int_distribution<int> letter(0, K - 1);
    std::vector<std::uint8_t> s(len);
    for (auto& x : s) x = static_cast<std::uint8_t>(letter(rng));
    return s;
}

// Every lane of every width against the plain DP; on 8-bit lanes a lane
// whose true best is 127 or more reports -1 and every other lane its best.
template <class S>
void check_kernel(const char* name, bool bytes, QueryFn fn) {
    constexpr int W = S::kLanes;
    std::mt19937 rng(0x9e3779b9u ^ (W * 131u) ^ (bytes ? 7u : 0u));
    int reached = 0, saturated = 0;
    for (int round = 0; round < 24; ++round) {
        const bool linear = round % 3 == 2;
        const std::int32_t K = round % 4 == 0 ? 31 : (round % 4 == 1 ? 20 : (round % 4 == 2 ? 9 : 26));
        // Small gaps fit the 8-bit lanes; large scores and long pairs push
        // some lanes past them.
        const Costs c = random_costs(rng, K, linear, round % 2 ? 11 : 4, bytes ? 40 : 300);
        std::uniform_int_distribution<int> len(1, round % 5 == 0 ? 4 : 90);
        const auto a = random_seq(rng, K, static_cast<std::size_t>(len(rng)));
        std::vector<std::vector<std::uint8_t>> bs;
        const int members = round % 2 ? W : std::max(1, W - 3);
        for (int l = 0; l < members; ++l) {
            // Some lanes a copy of A (their best is large), the rest at random.
            if ((l + round) % 5 == 1) bs.push_back(a);
            else bs.push_back(random_seq(rng, K, static_cast<std::size_t>(len(rng))));
        }
        const std::vector<std::int32_t> got = run_kernel<S>(fn, a, bs, c);
        for (int l = 0; l < W; ++l) {
            const std::int64_t want = plain_local(a, bs[static_cast<std::size_t>(l) % bs.size()], c);
            const std::string at = std::string(name) + " round " + std::to_string(round) + " lane " + std::to_string(l);
            if (bytes && want >= 127) {
                EXPECT_EQ(got[l], -1) << at << " (best " << want << ")";
                ++saturated;
            } else {
                EXPECT_EQ(got[l], want) << at;
                if (want > 0) ++reached;
            }
        }
    }
    EXPECT_GT(reached, 0) << name;
    if (bytes) {
        EXPECT_GT(saturated, 0) << name << ": no lane reached the top of the 8-bit range";
    }
}

TEST(QueryLanes, KernelMatchesAPlainLocalDpAtEveryWidth) {
    check_kernel<ulmora::qlanes_base::ShortScalar>("ShortScalar", false, 
                     &ulmora::qlanes_base::query_score<ulmora::qlanes_base::ShortScalar>);
    check_kernel<ulmora::qlanes_base::ByteScalar>("ByteScalar", true, 
                     &ulmora::qlanes_base::query_score<ulmora::qlanes_base::ByteScalar>);
    check_kernel<ulmora::qlanes_base::ShortSse2>("ShortSse2", false, 
                     &ulmora::qlanes_base::query_score<ulmora::qlanes_base::ShortSse2>);
    check_kernel<ulmora::qlanes_base::ByteSse2>("ByteSse2", true, 
                     &ulmora::qlanes_base::query_score<ulmora::qlanes_base::ByteSse2>);
    if (has_avx2()) {
        check_kernel<ulmora::qlanes_avx2::ShortAvx2>("ShortAvx2", false, 
                     &ulmora::qlanes_avx2::query_score<ulmora::qlanes_avx2::ShortAvx2>);
        check_kernel<ulmora::qlanes_avx2::ByteAvx2>("ByteAvx2", true, 
                     &ulmora::qlanes_avx2::query_score<ulmora::qlanes_avx2::ByteAvx2>);
    }
    if (has_avx512()) {
        check_kernel<ulmora::qlanes_avx512::ShortAvx512>("ShortAvx512", false, 
                     &ulmora::qlanes_avx512::query_score<ulmora::qlanes_avx512::ShortAvx512>);
        check_kernel<ulmora::qlanes_avx512::ByteAvx512>("ByteAvx512", true, 
                     &ulmora::qlanes_avx512::query_score<ulmora::qlanes_avx512::ByteAvx512>);
    }
}

// gather_pairs at every 16-bit width: lane q reads entry base[p] + codes[p]
// (p its place in the index arrays) and splits it into its two halves.
using GatherProbe = void (*)(const std::int32_t*, const std::int32_t*, const std::int32_t*, std::int16_t*,
                            std::int16_t*);

template <class S>
void check_gather_pairs(const char* name, GatherProbe probe) {
    constexpr int W = S::kLanes;
    constexpr int H = W > 1 ? W / 2 : 1;
    std::mt19937 rng(0x6a7u + W);
    std::vector<std::int32_t> table(4096);
    for (auto& e : table) e = static_cast<std::int32_t>(rng());
    table[7] = static_cast<std::int32_t>(0x80007fffu);  // both halves' extremes
    std::uniform_int_distribution<std::int32_t> idx(0, 2047);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::int32_t> base(W), codes(W);
        for (int k = 0; k < W; ++k) {
            base[k] = round == 0 ? 0 : idx(rng);
            codes[k] = round == 0 ? 7 : idx(rng);
        }
        std::int16_t first[W], second[W];
        probe(table.data(), base.data(), codes.data(), first, second);
        for (int q = 0; q < W; ++q) {
            const int p = W > 1 ? (q % 2) * H + q / 2 : 0;
            const auto e = static_cast<std::uint32_t>(table[static_cast<std::size_t>(base[p] + codes[p])]);
            const std::string at = std::string(name) + " round " + std::to_string(round) + " lane " + std::to_string(q);
            EXPECT_EQ(first[q], static_cast<std::int16_t>(e & 0xffffu)) << at;
            EXPECT_EQ(second[q], static_cast<std::int16_t>(e >> 16)) << at;
        }
    }
}

TEST(QueryLanes, GatherPairsFollowsItsDefinitionAtEveryWidth) {
    check_gather_pairs<ulmora::qlanes_base::ShortScalar>(
            "ShortScalar", &ulmora::qlanes_base::probe_gather_pairs<ulmora::qlanes_base::ShortScalar>);
    check_gather_pairs<ulmora::qlanes_base::ShortSse2>(
            "ShortSse2", &ulmora::qlanes_base::probe_gather_pairs<ulmora::qlanes_base::ShortSse2>);
    if (has_avx2()) check_gather_pairs<ulmora::qlanes_avx2::ShortAvx2>(
            "ShortAvx2", &ulmora::qlanes_avx2::probe_gather_pairs<ulmora::qlanes_avx2::ShortAvx2>);
    if (has_avx512()) check_gather_pairs<ulmora::qlanes_avx512::ShortAvx512>(
            "ShortAvx512", &ulmora::qlanes_avx512::probe_gather_pairs<ulmora::qlanes_avx512::ShortAvx512>);
}

// The pair table of PairScoreArgs from the 32-entry rows of c.
std::vector<std::int32_t> pair_table(const Costs& c) {
    const std::size_t k1 = static_cast<std::size_t>(c.K) + 1;
    std::vector<std::int32_t> t(k1 * k1 * k1, 0);
    for (std::size_t a = 0; a < static_cast<std::size_t>(c.K); ++a)
        for (std::size_t b1 = 0; b1 < k1; ++b1)
            for (std::size_t b2 = 0; b2 < k1; ++b2) {
                const auto s1 = static_cast<std::uint16_t>(b1 < k1 - 1 ? c.table[32 * a + b1] : 0);
                const auto s2 = static_cast<std::uint16_t>(b2 < k1 - 1 ? c.table[32 * a + b2] : 0);
                t[(a * k1 + b1) * k1 + b2] = static_cast<std::int32_t>(s1 | (std::uint32_t{s2} << 16));
            }
    return t;
}

using PairFn = void (*)(ulmora::PairScoreArgs*);

// Distinct pairs in every lane of every width against the plain DP: ragged
// A and B lengths (an odd longest B, one-letter sequences), both gap models,
// long near-copies whose scores pass 127.
template <class S>
void check_pair_kernel(const char* name, PairFn fn) {
    constexpr int W = S::kLanes;
    std::mt19937 rng(0x7a11u + W);
    for (int round = 0; round < 24; ++round) {
        const bool linear = round % 3 == 2;
        const std::int32_t K = round % 4 == 0 ? 31 : (round % 4 == 1 ? 20 : (round % 4 == 2 ? 9 : 26));
        const Costs c = random_costs(rng, K, linear, round % 2 ? 11 : 4, 300);
        const std::vector<std::int32_t> table = pair_table(c);
        std::uniform_int_distribution<int> len(1, round % 5 == 0 ? 3 : 120);
        std::vector<std::vector<std::uint8_t>> as, bs;
        for (int l = 0; l < W; ++l) {
            as.push_back(random_seq(rng, K, static_cast<std::size_t>(len(rng))));
            if ((l + round) % 4 == 1) bs.push_back(as.back());
            else bs.push_back(random_seq(rng, K, static_cast<std::size_t>(len(rng))));
        }
        std::vector<const std::uint8_t*> pa(W), pb(W);
        std::vector<std::int32_t> la(W), lb(W), scores(W, -7);
        std::int32_t ma = 0, nb = 0;
        for (int l = 0; l < W; ++l) {
            pa[l] = as[l].data(), pb[l] = bs[l].data();
            la[l] = static_cast<std::int32_t>(as[l].size()), lb[l] = static_cast<std::int32_t>(bs[l].size());
            ma = std::max(ma, la[l]), nb = std::max(nb, lb[l]);
        }
        ulmora::PairScoreArgs args{};
        args.seqs_a = pa.data();
        args.lens_a = la.data();
        args.seqs_b = pb.data();
        args.lens_b = lb.data();
        args.max_len_a = ma;
        args.max_len_b = nb;
        args.pair_table = table.data();
        c.fill(args);
        args.scores = scores.data();
        fn(&args);
        for (int l = 0; l < W; ++l)
            EXPECT_EQ(scores[l], plain_local(as[l], bs[l], c))
                << name << " round " << round << " lane " << l << " (" << la[l] << " x " << lb[l] << ")";
    }
}

TEST(QueryLanes, PairKernelMatchesAPlainLocalDpAtEveryWidth) {
    check_pair_kernel<ulmora::qlanes_base::ShortScalar>(
        "ShortScalar", &ulmora::qlanes_base::pair_score<ulmora::qlanes_base::ShortScalar>);
    check_pair_kernel<ulmora::qlanes_base::ShortSse2>(
        "ShortSse2", &ulmora::qlanes_base::pair_score<ulmora::qlanes_base::ShortSse2>);
    if (has_avx2())
        check_pair_kernel<ulmora::qlanes_avx2::ShortAvx2>(
            "ShortAvx2", &ulmora::qlanes_avx2::pair_score<ulmora::qlanes_avx2::ShortAvx2>);
    if (has_avx512())
        check_pair_kernel<ulmora::qlanes_avx512::ShortAvx512>(
            "ShortAvx512", &ulmora::qlanes_avx512::pair_score<ulmora::qlanes_avx512::ShortAvx512>);
}

// The kernels keep their codes and columns in a store of the thread's. A
// signal handler run at a kernel's look may call the same kernel on a
// smaller group, on the same thread: that call must leave the running one's
// store alone (it grows one of its own), so both give the plain DP's scores.
struct NestedOnce {
    static inline std::function<void()> call;
    static inline int depth = 0;
    static inline int ran = 0;
    static void hook() {
        if (depth > 0 || ran > 0) return;
        ++depth;
        call();
        --depth;
        ++ran;
    }
    explicit NestedOnce(std::function<void()> f) {
        call = std::move(f);
        depth = ran = 0;
        ulmora::set_interrupt_hook(&hook);
    }
    ~NestedOnce() {
        ulmora::set_interrupt_hook(nullptr);
        call = nullptr;
    }
    NestedOnce(const NestedOnce&) = delete;
    NestedOnce& operator=(const NestedOnce&) = delete;
};

template <class S>
void check_nested_query_call(const char* name, bool bytes, QueryFn fn) {
    std::mt19937 rng(0x5eedu + S::kLanes);
    const Costs c = random_costs(rng, 20, false, 11, 12);
    const auto a = random_seq(rng, 20, 200);
    // Every B holds A whole, so that every column of its best alignment
    // counts; the nested call, smaller in every part, writes over the head
    // of each part of the store.
    std::vector<std::vector<std::uint8_t>> bs;
    for (int l = 0; l < S::kLanes; ++l) {
        bs.push_back(random_seq(rng, 20, 10 + static_cast<std::size_t>(l)));
        bs.back().insert(bs.back().end(), a.begin(), a.end());
    }
    const auto small_a = random_seq(rng, 20, 150);
    const std::vector<std::vector<std::uint8_t>> small_bs = {random_seq(rng, 20, 180), random_seq(rng, 20, 25)};
    std::vector<std::int32_t> nested;
    std::vector<std::int32_t> got;
    {
        const NestedOnce once([&] { nested = run_kernel<S>(fn, small_a, small_bs, c); });
        got = run_kernel<S>(fn, a, bs, c);
        ASSERT_EQ(NestedOnce::ran, 1) << name;
    }
    // 8-bit lanes report -1 where the best reaches the top of their range.
    auto expected = [bytes](std::int64_t best) { return bytes && best >= 127 ? -1 : best; };
    for (int l = 0; l < S::kLanes; ++l) {
        EXPECT_EQ(got[l], expected(plain_local(a, bs[static_cast<std::size_t>(l)], c))) << name << " lane " << l;
        const std::size_t k = static_cast<std::size_t>(l) % small_bs.size();
        EXPECT_EQ(nested[l], expected(plain_local(small_a, small_bs[k], c))) << name << " nested lane " << l;
    }
}

TEST(QueryLanes, ACallAtTheKernelsLookLeavesItsStoreAlone) {
    check_nested_query_call<ulmora::qlanes_base::ShortSse2>(
        "ShortSse2", false, &ulmora::qlanes_base::query_score<ulmora::qlanes_base::ShortSse2>);
    check_nested_query_call<ulmora::qlanes_base::ByteSse2>(
        "ByteSse2", true, &ulmora::qlanes_base::query_score<ulmora::qlanes_base::ByteSse2>);
    if (has_avx2())
        check_nested_query_call<ulmora::qlanes_avx2::ShortAvx2>(
            "ShortAvx2", false, &ulmora::qlanes_avx2::query_score<ulmora::qlanes_avx2::ShortAvx2>);
    if (has_avx512())
        check_nested_query_call<ulmora::qlanes_avx512::ShortAvx512>(
            "ShortAvx512", false, &ulmora::qlanes_avx512::query_score<ulmora::qlanes_avx512::ShortAvx512>);
}

// A query of one letter and B of one letter (a single row and column), and
// a B longer than the rest by far in one lane only: the ragged columns past
// the other lanes' ends must not move their bests.
TEST(QueryLanes, OneLetterPairsAndOneLongLane) {
    std::mt19937 rng(77);
    const QueryFn sse2 = &ulmora::qlanes_base::query_score<ulmora::qlanes_base::ShortSse2>;
    const Costs c = random_costs(rng, 20, false, 11, 12);
    const auto a1 = random_seq(rng, 20, 1);
    const auto b1 = random_seq(rng, 20, 1);
    std::vector<std::int32_t> got = run_kernel<ulmora::qlanes_base::ShortSse2>(sse2, a1, {b1}, c);
    for (int l = 0; l < 8; ++l) EXPECT_EQ(got[l], plain_local(a1, b1, c)) << l;

    const auto a = random_seq(rng, 20, 40);
    std::vector<std::vector<std::uint8_t>> bs = {random_seq(rng, 20, 500)};
    for (int l = 1; l < 8; ++l) bs.push_back(random_seq(rng, 20, 3 + static_cast<std::size_t>(l)));
    got = run_kernel<ulmora::qlanes_base::ShortSse2>(sse2, a, bs, c);
    for (int l = 0; l < 8; ++l) EXPECT_EQ(got[l], plain_local(a, bs[static_cast<std::size_t>(l)], c)) << l;
}

}  // namespace
