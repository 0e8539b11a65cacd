// Checks of parameter values before an alignment, and the last guard on its
// results. Both raise std::invalid_argument with the module's messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "module/value_types.h"

namespace ulmora {

// How the float forms of an entry point name their double twins in a
// message ("the _double functions", "SeqPairBatchDouble", ...). The double
// forms pass nullptr: they have no float range to leave.
template <class T>
constexpr const char* double_forms_for(const char* name) {
    return std::is_same_v<T, float> ? name : nullptr;
}

// A value as the module's messages show it: "NaN", "+inf", "-inf", or %g.
std::string value_text(double v);

// The index of the first of n values that is not finite; n for none.
std::uint64_t first_non_finite(const double* values, std::uint64_t n);

// Field k of a parameter set or gradient row, in row order: the N*N matrix
// entries row-major ("matrix entry 'A','C'", row = symbol of sequence A),
// then gap_open_a, gap_extend_a, gap_open_b, gap_extend_b; field_value is
// its value, param_field_name its name in messages.
double field_value(const AlignParams& p, std::uint64_t k);
std::string param_field_name(const Alphabet& alphabet, std::uint64_t k);

// Refuses a parameter set under which scores are unbounded or undefined: NaN
// anywhere, +inf in the matrix, -inf in a gap cost, and a finite value of
// magnitude beyond the precision's largest value / 2^33 (FLT_MAX / 2^33 with
// double_forms, a single-precision call; DBL_MAX / 2^33 without), past which
// sums along a path could overflow and routes would part ways. A float call
// points the values it refuses to double_forms, those float cannot hold at
// all with a message of their own. -inf substitutions and +inf gap costs
// forbid a move and pass. The first bad field in row order is named. One
// pass over the N*N + 4 values: call it once per parameter record.
void check_align_params(const AlignParams& p, const char* double_forms);

// The last guard on a result about to be returned: a NaN score or gradient
// entry would come from sums of the parameters that overflowed, which the
// limit of check_align_params rules out; the guard keeps a NaN from ever
// leaving the library should a route still meet one. nan_in_result
// answers -1 when there is none, 0 for the score and 1 + k for entry k of the
// gradient in row order (grad or grad_row may be null: no gradient).
std::int64_t nan_in_result(double score, const double* grad_row, std::uint64_t row_size);
std::int64_t nan_in_result(double score, const AlignParams* grad);
// What nan_in_result found, as the module's error; `pair` names the pair in
// the message ("the pair", "pair 3"). The alphabet names gradient entries.
[[noreturn]] void raise_nan_result(std::string_view pair, std::int64_t where,
                                   const Alphabet& alphabet, const char* double_forms);
// Both steps at once, for a result the caller has not stored anywhere.
inline void check_pair_result(std::string_view pair, double score, const AlignParams* grad,
                              const Alphabet& alphabet, const char* double_forms) {
    const std::int64_t where = nan_in_result(score, grad);
    if (where >= 0) raise_nan_result(pair, where, alphabet, double_forms);
}

}  // namespace ulmora
