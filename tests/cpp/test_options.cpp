/*
 * Pins how option strings become integer codes and what exact text a refusal carries. The parser
 * checks are table driven: a row pairs a call with its expected code or message, and one loop runs
 * the table. Refusals go through a helper that turns the thrown exception into a string, so
 * wording, quoting and escaping are compared in full. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dp/isa.h"
#include "module/options.h"

namespace ulmora {
namespace {

// Catches std::invalid_argument only, so an exception of another type escapes and fails the test.
// A call that returns normally gives a marker text that equals none of the expected messages.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no exception>";
}

// The parsers differ in return type, so results are compared as int: the lambdas cast, while
// parse_traceback and parse_soft_impl convert implicitly.
struct Accepted {
    std::function<int(std::string_view)> parse;
    const char* text;
    int value;
};

TEST(Options, EachParserAcceptsExactlyItsStrings) {
    auto gm = [](std::string_view s) { return static_cast<int>(parse_gap_model(s)); };
    auto md = [](std::string_view s) { return static_cast<int>(parse_mode(s)); };
    auto gr = [](std::string_view s) { return static_cast<int>(parse_grad_mode(s)); };
    auto fill = [](std::string_view s) { return static_cast<int>(parse_fill(s)); };
    auto bfill = [](std::string_view s) { return static_cast<int>(parse_batch_fill(s)); };
    const Accepted cases[] = {
        {gm, "linear", 0}, {gm, "affine", 1},
        {md, "global", 0}, {md, "local", 1},
        {gr, "none", 0}, {gr, "hard", 1}, {gr, "soft", 2},
        {parse_traceback, "scores", 0}, {parse_traceback, "pointers", 1},
        {parse_traceback, "hirschberg", 2}, {parse_traceback, "hirschberg_pmax", 3},
        {parse_traceback, "auto", 4},
        {parse_soft_impl, "scaled", 0}, {parse_soft_impl, "scaled_or_log", 1},
        {parse_soft_impl, "log", 2},
        {fill, "striped", 0}, {fill, "rowwise", 1},
        // Rowwise flag in the low byte, interpair flag in the high byte.
        {bfill, "striped", 0x000}, {bfill, "rowwise", 0x001}, {bfill, "interpair", 0x100},
    };
    for (const auto& c : cases) EXPECT_EQ(c.parse(c.text), c.value) << c.text;
}

struct Refused {
    std::function<void()> call;
    const char* message;
};

// Matching is exact: case is not folded and spaces are not trimmed, so both "Affine" and "affine "
// are refused. "interpair" is refused by parse_fill although parse_batch_fill takes it. In the
// last row the held grad mode 7, a code no accepted string gives, is worded as "none".
TEST(Options, RefusalsQuoteTheValueVerbatim) {
    const Refused cases[] = {
        {[] { parse_gap_model("Affine"); },
         "ulmora: unknown gap_model \"Affine\" (expected \"linear\" or \"affine\")"},
        {[] { parse_gap_model(" affine"); },
         "ulmora: unknown gap_model \" affine\" (expected \"linear\" or \"affine\")"},
        {[] { parse_gap_model("affine "); },
         "ulmora: unknown gap_model \"affine \" (expected \"linear\" or \"affine\")"},
        {[] { parse_mode("Global"); },
         "ulmora: unknown mode \"Global\" (expected \"global\" or \"local\")"},
        {[] { parse_grad_mode(""); },
         "ulmora: unknown grad_mode \"\" (expected \"hard\", \"soft\" or \"none\")"},
        {[] { parse_traceback("pmax"); },
         "ulmora: unknown traceback \"pmax\" (expected \"auto\", \"pointers\", \"scores\", "
         "\"hirschberg\" or \"hirschberg_pmax\")"},
        {[] { parse_soft_impl("Log"); },
         "ulmora: unknown soft_impl \"Log\" (expected \"scaled\", \"scaled_or_log\" or \"log\")"},
        {[] { parse_fill("interpair"); },
         "ulmora: unknown fill \"interpair\" (expected \"striped\" or \"rowwise\")"},
        {[] { parse_batch_fill("row"); },
         "ulmora: unknown fill \"row\" (expected \"striped\", \"rowwise\" or \"interpair\")"},
        {[] { optional_guide_j("A", ""); },
         "ulmora: a guide needs both aligned_a and aligned_b (got only one)"},
        {[] { optional_guide_j("", "A"); },
         "ulmora: a guide needs both aligned_a and aligned_b (got only one)"},
        {[] { raise_problem_type_mismatch(1, 0, 1, "gap_model", "affine", "linear"); },
         "ulmora: this batch holds affine global hard pairs; add_many(gap_model=\"linear\") "
         "cannot add linear ones to it (have \"affine\").  One batch holds one problem type: use "
         "a separate batch."},
        {[] { raise_problem_type_mismatch(0, 1, 7, "grad_mode", "none", "soft"); },
         "ulmora: this batch holds linear local none pairs; add_many(grad_mode=\"soft\") cannot "
         "add soft ones to it (have \"none\").  One batch holds one problem type: use a separate "
         "batch."},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.call), c.message);
}

// A raw NUL would end the text returned by what(), so such bytes must appear as \x and two hex
// digits.
TEST(Options, RefusalsEscapeBytesThatAreNotPrintable) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length, so "\0"sv is one byte, not an empty view. "avx\0" and "512"
    // are separate literals because "\0512" would read as the octal escape \051 followed by 2.
    const Refused cases[] = {
        {[] { parse_soft_impl("lo\0g"sv); },
         "ulmora: unknown soft_impl \"lo\\x00g\" (expected \"scaled\", \"scaled_or_log\" or \"log\")"},
        {[] { parse_traceback("\x7f\xc3\xa9\n"sv); },
         "ulmora: unknown traceback \"\\x7f\\xc3\\xa9\\x0a\" (expected \"auto\", \"pointers\", "
         "\"scores\", \"hirschberg\" or \"hirschberg_pmax\")"},
        {[] { parse_batch_fill("\0"sv); },
         "ulmora: unknown fill \"\\x00\" (expected \"striped\", \"rowwise\" or \"interpair\")"},
        {[] { parse_isa_level("avx\0" "512"sv); },
         "ulmora: unknown backend \"avx\\x00512\" \u2014 expected \"auto\", \"scalar_fallback\", "
         "\"sse2\", \"avx2\", \"avx512\" or \"neon\""},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.call), c.message);
}

TEST(Options, OptionalGuide) {
    EXPECT_TRUE(optional_guide_j("", "").empty());
    // Entry i counts the letters of B used up to the column of A's i-th letter, with entry 0 for
    // the start. C faces a gap, so the count stays 1; the T of B alone raises it to 2 without an
    // entry; G then gives 3, and the last T, facing a gap, repeats 3.
    EXPECT_EQ(optional_guide_j("AC-GT", "A-TG-"), (std::vector<std::int32_t>{0, 1, 1, 3, 3}));
}

}  // namespace
}  // namespace ulmora
