/*
 * Turns the option strings a Python caller passes into the integer codes and enumerators the
 * solvers work with, and turns such codes back into words for messages. Parsing is strict: a
 * string that matches no accepted spelling ends in std::invalid_argument listing the choices,
 * while the reverse lookups never throw. The rest walks two gapped strings column by column to
 * build a guide, spending a poll budget as it goes. Nothing here keeps state between calls.
 */
#include "module/options.h"

#include <stdexcept>

#include "dp/poll_budget.h"
#include "module/errors.h"
#include "module/value_types.h"

namespace ulmora {

// The value is quoted and escaped here, but option and expected go in as given, so callers write
// the quotation marks of the choices themselves. parse_mode("Local") yields: ulmora: unknown mode
// "Local" (expected "global" or "local").
void raise_unknown_option(const char* option, std::string_view value, const char* expected) {
    throw std::invalid_argument(std::string("ulmora: unknown ") + option + " " + quoted(value) +
                                " (expected " + expected + ")");
}

// Matching is exact and case-sensitive, here and in the parsers below. Each ends in a [[noreturn]]
// call, which is why no return follows it; a new spelling needs both its own test and a place in
// the expected text.
GapModel parse_gap_model(std::string_view s) {
    if (s == "linear") return GapModel::Linear;
    if (s == "affine") return GapModel::Affine;
    raise_unknown_option("gap_model", s, "\"linear\" or \"affine\"");
}

AlignMode parse_mode(std::string_view s) {
    if (s == "global") return AlignMode::Global;
    if (s == "local") return AlignMode::Local;
    raise_unknown_option("mode", s, "\"global\" or \"local\"");
}

GradMode parse_grad_mode(std::string_view s) {
    if (s == "none") return GradMode::None;
    if (s == "hard") return GradMode::Hard;
    if (s == "soft") return GradMode::Soft;
    raise_unknown_option("grad_mode", s, "\"hard\", \"soft\" or \"none\"");
}

std::int32_t parse_traceback(std::string_view s) {
    if (s == "scores") return Traceback::Scores;
    if (s == "pointers") return Traceback::Pointers;
    if (s == "hirschberg") return Traceback::Hirschberg;
    if (s == "hirschberg_pmax") return Traceback::HirschbergPmax;
    if (s == "auto") return Traceback::Auto;
    raise_unknown_option("traceback", s,
            "\"auto\", \"pointers\", \"scores\", \"hirschberg\" or \"hirschberg_pmax\"");
}

std::int32_t parse_soft_impl(std::string_view s) {
    if (s == "scaled") return SoftImpl::Scaled;
    if (s == "scaled_or_log") return SoftImpl::ScaledOrLog;
    if (s == "log") return SoftImpl::Log;
    raise_unknown_option("soft_impl", s, "\"scaled\", \"scaled_or_log\" or \"log\"");
}

std::uint8_t parse_fill(std::string_view s) {
    if (s == "striped") return 0;
    if (s == "rowwise") return 1;
    raise_unknown_option("fill", s, "\"striped\" or \"rowwise\"");
}

// The result is 256 for "interpair", 0 for "striped" and 1 for "rowwise". Only the two spellings
// parse_fill knows are passed on to it, so a bad value is reported here with all three choices
// rather than with its shorter list.
std::uint16_t parse_batch_fill(std::string_view s) {
    if (s == "interpair") return std::uint16_t{1} << 8;
    if (s == "striped" || s == "rowwise") return parse_fill(s);
    raise_unknown_option("fill", s, "\"striped\", \"rowwise\" or \"interpair\"");
}

std::int32_t parse_soft_guide(std::string_view s) {
    if (s == "eager") return SoftGuide::Eager;
    if (s == "lazy") return SoftGuide::Lazy;
    if (s == "posterior") return SoftGuide::Posterior;
    raise_unknown_option("soft_guide", s, "\"eager\", \"lazy\" or \"posterior\"");
}

std::int32_t parse_schedule(std::string_view s) {
    if (s == "dynamic") return Schedule::Dynamic;
    if (s == "sorted") return Schedule::Sorted;
    raise_unknown_option("schedule", s, "\"dynamic\" or \"sorted\"");
}

// An unexpected code is not an error in these lookups: it falls to the last alternative, so a gap
// model of 7 reads "affine" and a mode of 7 "global".
const char* gap_model_name(std::int32_t v) { return v == 0 ? "linear" : "affine"; }
const char* mode_name(std::int32_t v) { return v == 1 ? "local" : "global"; }
const char* grad_mode_name(std::int32_t v) {
    return v == 1 ? "hard" : v == 2 ? "soft" : "none";
}
const char* traceback_name(std::int32_t v) {
    switch (v) {
        case Traceback::Scores: return "scores";
        case Traceback::Pointers: return "pointers";
        case Traceback::Hirschberg: return "hirschberg";
        case Traceback::HirschbergPmax: return "hirschberg_pmax";
        default: return "auto";
    }
}
const char* soft_impl_name(std::int32_t v) {
    return v == SoftImpl::ScaledOrLog ? "scaled_or_log" : v == SoftImpl::Log ? "log" : "scaled";
}

// j counts the letters of b consumed so far, and each letter of a appends the count reached after
// its column. For a = "AC-G" and b = "A-TG" the guide is 0, 1, 1, 3: one entry more than a has
// letters.
std::vector<std::int32_t> guide_j_from_aligned(std::string_view a, std::string_view b, PollBudget& looks) {
    if (a.size() != b.size()) throw std::invalid_argument("aligned strings must have equal length");
    // Two sequences of the longest accepted length give at most this many
    // columns, so the column counter below cannot overflow int32.
    if (a.size() > 2 * kMaxSequenceLength)
        throw std::invalid_argument("ulmora: aligned strings of " + std::to_string(a.size()) +
                                    " columns are too long (at most " +
                                    std::to_string(2 * kMaxSequenceLength) + ")");
    std::vector<std::int32_t> guide;
    // An upper bound, reached when a has no gaps, so the loop never reallocates.
    guide.reserve(a.size() + 1);
    guide.push_back(0);
    std::int32_t j = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        looks.spend(1);
        const bool gap_a = a[k] == '-';
        const bool gap_b = b[k] == '-';
        if (gap_a && gap_b) throw std::invalid_argument("aligned strings have a column with two gaps");
        // A gap in b still closes a row, which repeats the previous j.
        if (!gap_a) {
            if (!gap_b) ++j;
            guide.push_back(j);
        } else {
            // No row ends here, so the step shows only in the next entry; trailing gaps in a leave
            // no trace in the guide.
            ++j;
        }
    }
    return guide;
}

std::vector<std::int32_t> guide_j_from_aligned(std::string_view a, std::string_view b) {
    PollBudget looks;
    return guide_j_from_aligned(a, b, looks);
}

// Two empty strings must return before the walk, which would give the one-entry guide 0 instead of
// an empty vector.
std::vector<std::int32_t> optional_guide_j(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return {};
    if (a.empty() || b.empty())
        throw std::invalid_argument(
            "ulmora: a guide needs both aligned_a and aligned_b (got only one)");
    return guide_j_from_aligned(a, b);
}

// With codes 1, 0, 2 the batch is described as "affine global soft"; requested appears twice, as
// the argument and as the kind of pairs refused.
void raise_problem_type_mismatch(std::int32_t gap_model, std::int32_t mode, std::int32_t grad_mode,
                                 std::string_view option, std::string_view have,
                                 std::string_view requested) {
    std::string msg = "ulmora: this batch holds ";
    msg += gap_model_name(gap_model);
    msg += ' ';
    msg += mode_name(mode);
    msg += ' ';
    msg += grad_mode_name(grad_mode);
    msg += " pairs; add_many(";
    msg += option;
    msg += "=\"";
    msg += requested;
    msg += "\") cannot add ";
    msg += requested;
    msg += " ones to it (have \"";
    msg += have;
    msg += "\").  One batch holds one problem type: use a separate batch.";
    throw std::invalid_argument(msg);
}

}  // namespace ulmora
