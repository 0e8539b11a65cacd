// Random problems for the kernel harnesses: letter codes, parameters of a
// few kinds, the column and row counts every harness sweeps, and a bitwise
// comparison.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "module/value_types.h"

namespace ulmora {
namespace kernel_test {

// Around every lane count (1 to 16) and its multiples, and a few wide rows.
constexpr int kColumnCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 100, 300};
constexpr int kRowCounts[] = {0, 1, 2, 6, 23};

inline const Alphabet* dna() { return Alphabet::get("ACGT"); }
inline const Alphabet* protein() { return Alphabet::get("ACDEFGHIKLMNPQRSTVWY"); }

enum class Kind { Dyadic, NegativeGaps, ZeroGaps, Real };
constexpr Kind kKinds[] = {Kind::Dyadic, Kind::NegativeGaps, Kind::ZeroGaps, Kind::Real};

inline const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Dyadic: return "dyadic";
        case Kind::NegativeGaps: return "negative gaps";
        case Kind::ZeroGaps: return "zero gaps";
        default: return "real";
    }
}

// Dyadic values keep every sum exact, so no rounding can separate the
// kernels' pointer bytes from the scalar fill's; real values may.
inline AlignParams random_params(const Alphabet* alphabet, Kind kind, std::mt19937& rng) {
    AlignParams p(alphabet);
    const int K = alphabet->size();
    std::uniform_int_distribution<int> q(-8, 8);
    std::uniform_real_distribution<double> r(-2.0, 2.0);
    for (int x = 0; x < K; ++x)
        for (int y = 0; y < K; ++y) {
            double v = kind == Kind::Real ? r(rng) : q(rng) / 4.0;
            if (x == y) v = std::fabs(v) + 1.0;
            p.matrix[x * K + y] = v;
        }
    std::uniform_int_distribution<int> g(1, 12);
    switch (kind) {
        case Kind::Dyadic:
            p.gap_open_a = g(rng) / 4.0; p.gap_extend_a = g(rng) / 8.0;
            p.gap_open_b = g(rng) / 4.0; p.gap_extend_b = g(rng) / 8.0;
            break;
        case Kind::NegativeGaps:
            p.gap_open_a = -0.5; p.gap_extend_a = g(rng) / 8.0;
            p.gap_open_b = g(rng) / 4.0; p.gap_extend_b = -0.125;
            break;
        case Kind::ZeroGaps:
            p.gap_open_a = p.gap_extend_a = p.gap_open_b = p.gap_extend_b = 0.0;
            break;
        case Kind::Real:
            p.gap_open_a = 0.3 + std::fabs(r(rng)); p.gap_extend_a = 0.1 + std::fabs(r(rng)) / 3;
            p.gap_open_b = 0.3 + std::fabs(r(rng)); p.gap_extend_b = 0.1 + std::fabs(r(rng)) / 3;
            break;
    }
    return p;
}

inline std::vector<std::uint8_t> random_codes(int len, int K, std::mt19937& rng) {
    std::uniform_int_distribution<int> c(0, K - 1);
    std::vector<std::uint8_t> v(static_cast<std::size_t>(len));
    for (auto& x : v) x = static_cast<std::uint8_t>(c(rng));
    return v;
}

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// One cheap horizontal gap through a whole row: DNA with A/A 50, every other
// pair -4, gap in A 1 + k * 0.125, gap in B 3 + k * 2; against A's As, B of
// n - 1 Cs and a last A makes the best paths run a gap across every lane.
inline AlignParams long_gap_params() {
    AlignParams p(dna());
    for (int k = 0; k < 16; ++k) p.matrix[k] = -4.0;
    p.matrix[0] = 50.0;
    p.gap_open_a = 1.0;
    p.gap_extend_a = 0.125;
    p.gap_open_b = 3.0;
    p.gap_extend_b = 2.0;
    return p;
}

inline std::vector<std::uint8_t> long_gap_b(int n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n), 1);
    b.back() = 0;
    return b;
}

}  // namespace kernel_test
}  // namespace ulmora
