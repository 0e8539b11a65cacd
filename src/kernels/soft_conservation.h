// Every path uses each letter once, so the expected counts conserve letters:
// the substitutions plus the letters of A set against a gap (vertical steps)
// make m, and with the letters of B against a gap (horizontal steps) n; in
// local mode neither side may exceed its length. Sums that lost their
// precision (log-space sums at a very low temperature or with huge scores,
// scaled sums that cancel) break this long before they look absurd, so every
// soft pass checks it. The log pass is the last resort and is only kept from
// absurd results; a scaled pass, per pair or per lane, must hold the
// agreement it promises with the log pass, or it makes way for the fallback
// of its soft_impl.
//
// No include guard: included inside the namespace of its user, so a kernel
// unit's copy, built with its flags, stays its own; the per-pair passes
// include the same text.

constexpr double kSoftConservationTolerance = 1e-6;
constexpr double kScaledConservationTolerance = 1e-9;

inline bool soft_letters_conserved(std::int32_t m, std::int32_t n, bool local, double subst, double h_steps,
                                   double v_steps, double tolerance) {
    const double a = subst + v_steps;
    const double b = subst + h_steps;
    const double ta = tolerance * (m > 1 ? m : 1);
    const double tb = tolerance * (n > 1 ? n : 1);
    if (local) return a >= -ta && a <= m + ta && b >= -tb && b <= n + tb;
    return std::fabs(a - m) <= ta && std::fabs(b - n) <= tb;
}

// The soft score T*log Z keeps 1e-12 relative only where log Z stands well
// clear of what the pass's rounding moves it by. Every path's weight is a
// product of at most m + n steps, each of which rounds its factor
// exp(s/T) (one unit of 2^-52) and its product and sums (a few units of
// 2^-53), and Z sums positive weights, so log Z carries an absolute error of
// at most about kScaledStepError per step, whatever its size. Where |log Z|
// is small against that (a huge temperature against the scores, so that
// exp(s/T) rounds away most of s/T, or sums whose paths cancel to nearly
// zero), the relative error of T*log Z outgrows the promise and the pass
// must make way for the log pass. A pair without steps has Z = 1 exactly or
// none at all; in local mode every cell starts and ends a path of weight 1,
// so log Z is at least the log of the pass's cell count and is zero only for
// a single cell, where it is exact. margin > 1 asks for room to spare: a
// build that rounds otherwise keeps its verdict only where it is sure.
constexpr double kScaledStepError = 0x1p-50;
constexpr double kScaledScoreRelative = 1e-12;

inline bool soft_score_precise(std::int32_t m, std::int32_t n, bool local, double log_z, double margin) {
    if (local && log_z == 0.0) return true;
    const double steps = static_cast<double>(m) + static_cast<double>(n);
    return std::fabs(log_z) * kScaledScoreRelative >= margin * (steps * kScaledStepError);
}
