// Whether a local score-only group's costs let it run on 16- or 8-bit lanes
// (kernels/query_score.h), and the costs in the form those kernels read.
// One rule for the plan, which sizes such groups by the level's lanes, and
// for the pass, which checks it again before each call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "interpair/plan.h"
#include "module/value_types.h"

namespace ulmora {

// Limits of the 16-bit route: tables of 32 one-byte entries (the alphabet
// and the score of the columns past a lane's B), and gap values small
// enough that an open plus its extension, taken from a value >= 0, never
// reaches -32768.
inline constexpr std::int32_t kQueryMaxAlphabet = 31;
inline constexpr std::int32_t kQueryMaxScore = 127;
inline constexpr std::int32_t kQueryMaxGap = 8191;
inline constexpr std::int32_t kQueryMaxByteGap = 63;

namespace query_lanes_detail {

// v as the element type sees it (0 + v, so -0 counts as 0), when that is an
// integer in [lo, hi].
template <class T>
bool small_integer(double v, std::int32_t lo, std::int32_t hi, std::int32_t& out) {
    const T t = T(0) + static_cast<T>(v);
    if (!(t >= static_cast<T>(lo) && t <= static_cast<T>(hi))) return false;
    const auto i = static_cast<std::int32_t>(t);
    if (static_cast<T>(i) != t) return false;
    out = i;
    return true;
}

}  // namespace query_lanes_detail

// The costs of p as the 16- and 8-bit kernels read them, and whether they
// fit those lanes: row c of `table` holds the scores of A letter c in its
// first K of 32 entries, 0 in the rest.
struct QueryCosts {
    std::vector<std::int8_t> table;
    std::int16_t gap_open_a = 0, gap_extend_a = 0, gap_open_b = 0, gap_extend_b = 0;
    std::int32_t top = 0;  // the largest score, or 0

    // Reads p as the element type T rounds it. True when every score is an
    // integer within +-127 and every gap value the fill reads an integer in
    // 0..8191 (linear fills read only the extensions, the opens are 0 here),
    // over at most 31 letters; the other members are meaningful only then.
    template <class T>
    bool set(const AlignParams& p, bool linear) {
        using query_lanes_detail::small_integer;
        const std::size_t k = p.alphabet->size();
        if (k < 1 || k > static_cast<std::size_t>(kQueryMaxAlphabet)) return false;
        table.assign(32 * k, 0);
        top = 0;
        std::int32_t v = 0;
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = 0; b < k; ++b) {
                if (!small_integer<T>(p.matrix[a * k + b], -kQueryMaxScore, kQueryMaxScore, v)) return false;
                table[32 * a + b] = static_cast<std::int8_t>(v);
                top = std::max(top, v);
            }
        std::int32_t g[4] = {0, 0, 0, 0};
        if (!small_integer<T>(p.gap_extend_a, 0, kQueryMaxGap, g[1]) ||
            !small_integer<T>(p.gap_extend_b, 0, kQueryMaxGap, g[3]))
            return false;
        if (!linear && (!small_integer<T>(p.gap_open_a, 0, kQueryMaxGap, g[0]) ||
                        !small_integer<T>(p.gap_open_b, 0, kQueryMaxGap, g[2])))
            return false;
        gap_open_a = static_cast<std::int16_t>(g[0]);
        gap_extend_a = static_cast<std::int16_t>(g[1]);
        gap_open_b = static_cast<std::int16_t>(g[2]);
        gap_extend_b = static_cast<std::int16_t>(g[3]);
        return true;
    }

    // Whether a local fill of A letters against B letters (at most len_a
    // and len_b) stays exact on 16-bit lanes: the largest score times
    // min(len_a, len_b) below 32767, which bounds every value the fill
    // reaches.
    bool fits_lengths(std::uint64_t len_a, std::uint64_t len_b) const {
        const std::uint64_t steps = std::min(len_a, len_b);
        return steps == 0 || static_cast<std::uint64_t>(top) <= 32766 / steps;
    }

    // Whether the costs fit the 8-bit lanes too: every open plus its
    // extension (linear: every extension) at most 63, so that a gap state
    // taken from a value >= 0 and extended once more stays above -128.
    // Scores that reach the top of the range are found per lane by the
    // kernel and computed again on 16-bit lanes.
    bool fits_bytes() const {
        return gap_open_a + gap_extend_a <= kQueryMaxByteGap && gap_open_b + gap_extend_b <= kQueryMaxByteGap;
    }

    // The alphabet, gap model and gap values of a kernel record.
    template <class Args>
    void fill(Args& args, std::int32_t k, bool linear) const {
        args.alphabet_size = k;
        args.linear = linear ? 1 : 0;
        args.gap_open_a = gap_open_a;
        args.gap_extend_a = gap_extend_a;
        args.gap_open_b = gap_open_b;
        args.gap_extend_b = gap_extend_b;
    }

    // The table of the pair kernel (PairScoreArgs) from `table`, over K
    // letters; rebuilt only when the scores changed since the last call.
    std::vector<std::int32_t> pair_table;
    void set_pair_table(std::int32_t k) {
        if (pair_source == table && pair_k == k) return;
        const std::size_t k1 = static_cast<std::size_t>(k) + 1;
        pair_table.assign(k1 * k1 * k1, 0);
        for (std::size_t a = 0; a < static_cast<std::size_t>(k); ++a)
            for (std::size_t b1 = 0; b1 < k1; ++b1)
                for (std::size_t b2 = 0; b2 < k1; ++b2) {
                    const std::int32_t s1 = b1 < static_cast<std::size_t>(k) ? table[32 * a + b1] : 0;
                    const std::int32_t s2 = b2 < static_cast<std::size_t>(k) ? table[32 * a + b2] : 0;
                    pair_table[(a * k1 + b1) * k1 + b2] = static_cast<std::int32_t>(
                        static_cast<std::uint32_t>(static_cast<std::uint16_t>(s1)) |
                        (static_cast<std::uint32_t>(static_cast<std::uint16_t>(s2)) << 16));
                }
        pair_source = table;
        pair_k = k;
    }

private:
    std::vector<std::int8_t> pair_source;
    std::int32_t pair_k = -1;
};

}  // namespace ulmora
