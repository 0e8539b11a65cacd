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
// loses of it arises in two ways, which the rule counts apart, in units of
// log Z (times T, of the soft score):
// - the products and sums of each step round by a few units of 2^-53;
//   these follow the values of the cells, which differ from step to step,
//   so along a path they are independent and add up as a random walk: the
//   rule allows one step's worst case, 2^-50, and 2^-51 sqrt(steps) for the
//   pair's expected number of steps (four times the spread that one-path
//   pairs of up to 2,000 steps show at every temperature);
// - each step's factor exp(s/T) is formed once per pair and carries its own
//   rounding e = log(fl(exp(s/T))) - s/T, the same at every step that reads
//   it: a gap run or a repeated letter pair adds it up along the path. The
//   pass computes Z exactly for costs s + T*e, so its log Z moves by the sum
//   of e over each kind of step times that kind's expected count (the
//   counts the pass returns), to first order, and by at most the square of
//   the largest e over a path of m + n steps beyond it.
// A factor's rounding is at most 2^-52 of exp's own result, and the
// roundings of s*(1/T) add |s/T| * 2^-52 (1.5 times that for the first step
// of an affine run, open + extension summed first): the bound e_max =
// 2^-52 (1 + 2 |s/T|) of the largest |s/T| lets most pairs pass on the
// expected step count alone; only near the bound are the factors' own
// roundings summed. Once T is so large against the scores that exp(s/T)
// rounds away most of s/T, and log Z is itself that small (few
// alignments, so that T*log Z is about their scores, or long runs of one
// step), the pass makes way for the log pass. log Z and the counts are not
// the same bits in every build, so margin > 1 asks for room to spare: a
// build that rounds otherwise keeps its verdict only where it is sure.
constexpr double kScaledStepError = 0x1p-50;
constexpr double kScaledScoreRelative = 1e-12;
constexpr double kScaledFactorRounding = 0x1p-52;
constexpr double kScaledWalkError = 0x1p-51;

// The bound on a factor's rounding e for factors of |s/T| at most x_max.
inline double soft_factor_rounding_bound(double x_max) { return kScaledFactorRounding * (1.0 + 2.0 * x_max); }

// What the rule asks room for, in units of log Z: the products and sums of
// `steps` expected steps, `repeated` (the factors' roundings summed by
// expected count, or a bound on that sum) and the second-order term of a
// path of max_steps steps whose factors round by at most e_max each.
inline double soft_precision_need(double steps, double repeated, double max_steps, double e_max) {
    const double path = max_steps * e_max;
    return ((kScaledStepError + kScaledWalkError * std::sqrt(steps > 0.0 ? steps : 0.0)) + repeated) + path * path;
}

inline bool soft_log_z_clear(double log_z, double margin, double need = kScaledStepError) {
    return std::fabs(log_z) * kScaledScoreRelative >= margin * need;
}

// S = 0 (every step the pair can take is free or forbidden) weighs every
// alignment exactly 1 or 0: Z counts them exactly (up to 2^53, beyond which
// log Z is far from zero), so log Z is right to the last bit, zero included.
inline bool soft_scale_clear(double cost_scale, double temperature, double margin = 1.0,
                             double need = kScaledStepError) {
    return cost_scale == 0.0 || cost_scale * kScaledScoreRelative >= margin * (temperature * need);
}
