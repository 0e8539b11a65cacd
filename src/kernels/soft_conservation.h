// Every path uses each letter once, so the expected counts conserve letters:
// the substitutions plus the letters of A set against a gap (vertical steps)
// make m, and with the letters of B against a gap (horizontal steps) n; in
// local mode neither side may exceed its length. A pass whose sums lost their
// precision breaks this long before its values look absurd.
//
// No include guard: included inside the namespace of its user, so a kernel
// unit's copy, built with its flags, stays its own.

constexpr double kSoftConservationTolerance = 1e-6;

inline bool soft_letters_conserved(std::int32_t m, std::int32_t n, bool local, double subst, double h_steps,
                                   double v_steps) {
    const double a = subst + v_steps;
    const double b = subst + h_steps;
    const double ta = kSoftConservationTolerance * (m > 1 ? m : 1);
    const double tb = kSoftConservationTolerance * (n > 1 ? n : 1);
    if (local) return a >= -ta && a <= m + ta && b >= -tb && b <= n + tb;
    return std::fabs(a - m) <= ta && std::fabs(b - n) <= tb;
}
