#include "module/param_checks.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "dp/poll_budget.h"
#include "module/errors.h"

namespace ulmora {

namespace {

constexpr double kFloatOverflow = 0x1.ffffffp+127;
// The largest finite magnitude admitted, by precision. A DP path has fewer
// than 2^31 steps of at most two parameters each, so no sum along it can
// come within a factor 2 of the largest value, let alone overflow: every
// admitted input has one finite-or-forbidden score on every route.
constexpr double kFloatSumLimit = static_cast<double>(FLT_MAX) / 0x1p33;
constexpr double kDoubleSumLimit = DBL_MAX / 0x1p33;
constexpr const char* kGapFields[4] = {"gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b"};

// The shortest text that reads back as v.
std::string exact_text(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Whether v is refused in a matrix (or gap) field, with the value as the
// message shows it and the text that ends the message. The float range is
// that of a conversion to float: a finite value that would round to an
// infinity does not fit, the first being FLT_MAX plus half its last place
// (the tie rounds to the even 2^128). A value float holds but its sums may
// not is over the float limit, which the double forms lift. Past a limit
// the value is shown in full, since %g could print it as the limit itself.
bool refused(double v, bool matrix, const char* double_forms, std::string& shown,
             std::string& tail) {
    shown = value_text(v);
    if (std::isnan(v)) return true;
    if (std::isinf(v)) {
        if (matrix && v > 0) tail = "; a forbidden substitution is -inf";
        if (!matrix && v < 0) tail = "; a forbidden gap costs +inf";
        return !tail.empty();
    }
    const bool single = double_forms != nullptr;
    if (single && std::fabs(v) >= kFloatOverflow) {
        tail = std::string(", beyond the float range; use ") + double_forms;
        return true;
    }
    if (std::fabs(v) <= (single ? kFloatSumLimit : kDoubleSumLimit)) return false;
    shown = exact_text(v);
    tail = ", of magnitude beyond " +
           (single ? exact_text(kFloatSumLimit) + " (FLT_MAX / 2^33)"
                   : exact_text(kDoubleSumLimit) + " (DBL_MAX / 2^33)") +
           ", where sums of the parameters can overflow; scale them down";
    if (single) tail += std::string(" or use ") + double_forms;
    return true;
}

}  // namespace

double field_value(const AlignParams& p, std::uint64_t k) {
    const std::uint64_t kk = p.matrix.size();
    if (k < kk) return p.matrix[k];
    const double gaps[4] = {p.gap_open_a, p.gap_extend_a, p.gap_open_b, p.gap_extend_b};
    return gaps[k - kk];
}

std::uint64_t first_non_finite(const double* values, std::uint64_t n) {
    std::uint64_t first = n;
    in_blocks_with_looks(n, [&](std::uint64_t k, std::uint64_t count) {
        for (std::uint64_t i = k; i < k + count; ++i)
            if (!std::isfinite(values[i])) {
                first = i;
                return false;
            }
        return true;
    });
    return first;
}

std::string value_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string param_field_name(const Alphabet& alphabet, std::uint64_t k) {
    const auto n = static_cast<std::uint64_t>(alphabet.size());
    if (k >= n * n) return kGapFields[k - n * n];
    const std::string& s = alphabet.symbols();
    std::string out = "matrix entry '";
    append_escaped_byte(out, static_cast<unsigned char>(s[k / n]));
    out += "','";
    append_escaped_byte(out, static_cast<unsigned char>(s[k % n]));
    out += "'";
    return out;
}

void check_align_params(const AlignParams& p, const char* double_forms) {
    const std::uint64_t kk = p.matrix.size();
    for (std::uint64_t k = 0; k < kk + 4; ++k) {
        const double v = field_value(p, k);
        std::string shown, tail;
        if (!refused(v, k < kk, double_forms, shown, tail)) continue;
        throw std::invalid_argument("ulmora: parameters hold " + shown + " (" +
                                    param_field_name(*p.alphabet, k) + ")" + tail);
    }
}

std::int64_t nan_in_result(double score, const double* grad_row, std::uint64_t row_size) {
    if (std::isnan(score)) return 0;
    if (grad_row == nullptr) return -1;
    // Every pass checks every row, which almost never holds a NaN. A sum of
    // x * 0 is NaN when some x is NaN or infinite and 0 otherwise, and eight
    // independent sums (a loop the compiler turns into vector operations
    // without reordering any sum) settle that; only a row where one turns
    // out NaN is searched for the first NaN.
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::uint64_t k0 = 0;
    for (; k0 + 8 <= row_size; k0 += 8)
        for (int t = 0; t < 8; ++t) acc[t] += grad_row[k0 + t] * 0.0;
    for (; k0 < row_size; ++k0) acc[0] += grad_row[k0] * 0.0;
    bool clean = true;
    for (int t = 0; t < 8; ++t) clean = clean && acc[t] == 0.0;
    if (clean) return -1;
    for (std::uint64_t k = 0; k < row_size; ++k)
        if (std::isnan(grad_row[k])) return static_cast<std::int64_t>(k) + 1;
    return -1;
}

std::int64_t nan_in_result(double score, const AlignParams* grad) {
    if (std::isnan(score)) return 0;
    if (grad == nullptr) return -1;
    const std::uint64_t kk = grad->matrix.size();
    for (std::uint64_t k = 0; k < kk + 4; ++k)
        if (std::isnan(field_value(*grad, k))) return static_cast<std::int64_t>(k) + 1;
    return -1;
}

void raise_nan_result(std::string_view pair, std::int64_t where, const Alphabet& alphabet,
                      const char* double_forms) {
    std::string msg = "ulmora: " + std::string(pair) + " has a NaN ";
    if (where <= 0)
        msg += "score";
    else
        msg += "gradient (" + param_field_name(alphabet, static_cast<std::uint64_t>(where - 1)) + ")";
    msg += ": sums of the parameters overflow; scale them down";
    if (double_forms != nullptr) msg += std::string(" or use ") + double_forms;
    throw std::invalid_argument(msg);
}

}  // namespace ulmora
