// Every path uses each letter once, so the expected counts conserve letters:
// the substitutions plus the letters of A set against a gap (vertical steps)
// make m, and with the letters of B against a gap (horizontal steps) n; in
// local mode neither side may exceed its length. Sums that lost their
// precision (log-space sums at a very low temperature or with huge scores,
// scaled sums that cancel) break this long before they look absurd, so every
// soft pass checks it. The log pass is the last resort and is only kept from
// absurd results: what it keeps is judged before it runs, by the temperature
// below which its counts would lose 2^-20 (dp/soft_log_floor.h), and the
// pairs it keeps stay within a few times that; its tolerance here lies well
// beyond, so this check refuses only what that rule did not foresee. A
// scaled pass, per pair or per lane, must hold the agreement it promises
// with the log pass, or it makes way for the fallback of its soft_impl.
//
// No include guard: included inside the namespace of its user, so a kernel
// unit's copy, built with its flags, stays its own; the per-pair passes
// include the same text.

constexpr double kSoftConservationTolerance = 0x1p-14;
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

// The soft score T*log Z is kept to 1e-12 of the larger of |T*log Z| and
// the pair's cost scale S, the largest finite |cost| that a step of its
// paths reads (a tolerance that a sum whose terms cancel can keep; relative
// to |T*log Z| alone, no soft score near zero could). What a scaled pass
// loses of it arises step by step: each step rounds its factor exp(s/T)
// (one unit of 2^-52) and its product and sums (a few units of 2^-53),
// which moves T*log Z by at most T*2^-50 for that step, whatever its cost.
// The pass keeps a pair where one step's loss stays within the tolerance:
// where S/T or |log Z| is at least 2^-50/1e-12. Once T is so large against
// the scores that exp(s/T) rounds away most of s/T, and log Z is itself that
// small (few alignments, so that T*log Z is about their scores), the pass
// makes way for the log pass. The roundings of the many steps of a path are
// independent, not one unit each in the same direction: a worst case that
// grows with the path would refuse ordinary long pairs the pass computes to
// the last bits. S/T is the same bits in every build; log Z is not, so
// margin > 1 asks its part for room to spare: a build that rounds otherwise
// keeps its verdict only where it is sure.
constexpr double kScaledStepError = 0x1p-50;
constexpr double kScaledScoreRelative = 1e-12;

inline bool soft_log_z_clear(double log_z, double margin) {
    return std::fabs(log_z) * kScaledScoreRelative >= margin * kScaledStepError;
}

// S = 0 (every step the pair can take is free or forbidden) weighs every
// alignment exactly 1 or 0: Z counts them exactly (up to 2^53, beyond which
// log Z is far from zero), so log Z is right to the last bit, zero included.
inline bool soft_scale_clear(double cost_scale, double temperature) {
    return cost_scale == 0.0 || cost_scale * kScaledScoreRelative >= temperature * kScaledStepError;
}
