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
