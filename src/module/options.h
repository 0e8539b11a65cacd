// Problem-type enumerations and the parsers of the option strings that select
// them from Python, plus guides built from aligned strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ulmora {

enum class GapModel : std::int32_t { Linear = 0, Affine = 1 };
enum class AlignMode : std::int32_t { Global = 0, Local = 1 };
enum class GradMode : std::int32_t { None = 0, Hard = 1, Soft = 2 };
enum class AlignBand : std::int32_t { Full = 0, Banded = 1 };

// Stored as plain int32 codes in solvers and settings, hence unscoped values
// reachable as Traceback::Pointers and convertible to int.
struct Traceback {
    enum : std::int32_t { Scores = 0, Pointers = 1, Hirschberg = 2, HirschbergPmax = 3, Auto = 4 };
};
struct SoftImpl {
    enum : std::int32_t { Scaled = 0, ScaledOrLog = 1, Log = 2 };
};
// When a soft batch pair makes its guide: in the pass (Viterbi), on first
// use, or from the forward-backward posterior.
struct SoftGuide {
    enum : std::int32_t { Eager = 0, Lazy = 1, Posterior = 2 };
};
struct Schedule {
    enum : std::int32_t { Dynamic = 0, Sorted = 1 };
};

// std::invalid_argument "ulmora: unknown OPTION "VALUE" (expected ...)", the
// caller's bytes escaped so that a NUL or a stray byte cannot cut the text.
[[noreturn]] void raise_unknown_option(const char* option, std::string_view value,
                                       const char* expected);

GapModel parse_gap_model(std::string_view s);
AlignMode parse_mode(std::string_view s);
GradMode parse_grad_mode(std::string_view s);
std::int32_t parse_traceback(std::string_view s);
std::int32_t parse_soft_impl(std::string_view s);
// 0 "striped", 1 "rowwise".
std::uint8_t parse_fill(std::string_view s);
// Rowwise flag in the low byte, interpair flag in the high byte.
std::uint16_t parse_batch_fill(std::string_view s);
std::int32_t parse_soft_guide(std::string_view s);
std::int32_t parse_schedule(std::string_view s);

const char* gap_model_name(std::int32_t v);
const char* mode_name(std::int32_t v);
const char* grad_mode_name(std::int32_t v);
const char* traceback_name(std::int32_t v);
const char* soft_impl_name(std::int32_t v);

class PollBudget;

// guide_j from two gapped strings: entry i is the column where the path
// enters row i. A column is a unit of `looks` (the guides of many pairs
// share one), or of the call's own budget.
std::vector<std::int32_t> guide_j_from_aligned(std::string_view a, std::string_view b, PollBudget& looks);
std::vector<std::int32_t> guide_j_from_aligned(std::string_view a, std::string_view b);
// The optional guide of the one-pair functions: empty when both are empty.
std::vector<std::int32_t> optional_guide_j(std::string_view a, std::string_view b);

// add_many's refusal of pairs of another problem type (std::invalid_argument).
[[noreturn]] void raise_problem_type_mismatch(std::int32_t gap_model, std::int32_t mode,
                                              std::int32_t grad_mode, std::string_view option,
                                              std::string_view have, std::string_view requested);

}  // namespace ulmora
