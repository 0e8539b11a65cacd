"""The log pass's temperature floor as the documentation states it, and the
texts of the refusals of a pair that no soft_impl computes. Shared by the
tests of low temperatures and of the soft path's range."""
import math

# 2^-53 of a step's rounding against 2^-20 of the counts.
PER_STEP = 2.0 ** -33


def floor_temperature(m, n, scale, best_local=None):
    """(m + n) S 2^-33, plus sqrt(m + n) B 2^-33 in local mode (B the best
    local score), in the order of operations of the rule."""
    steps = float(m) + float(n)
    t = steps * (scale * PER_STEP)
    if best_local is not None:
        t = t + math.sqrt(steps) * (best_local * PER_STEP)
    return t


def shown_up(x):
    """x in three significant digits, rounded up."""
    y = x
    while float("%.3g" % y) < x:
        y = math.nextafter(y * (1.0 + 2.0 ** -12), math.inf)
    return "%.3g" % y


def below_floor_msg(m, n, shown_t, scale, floor, best_local=None):
    best = "" if best_local is None else f", the best local score {best_local:g}"
    return (f"ulmora: soft path: this pair (lengths {m} x {n}) cannot be computed at soft "
            f"temperature {shown_t} by any soft_impl: divided by the temperature, its costs (the "
            f"largest finite |cost| of a step is {scale:g}{best}) are too large for the log-space "
            f"sums to keep its expected counts to 2^-20 over its {m + n} steps. Raise the "
            f"temperature to at least {shown_up(floor)}, where they keep them, or scale the "
            "parameters down by the same factor.")


def out_of_range_msg(m, n, shown_t):
    return (f"ulmora: soft path: this pair (lengths {m} x {n}) cannot be computed at soft "
            f"temperature {shown_t} by any soft_impl: the parameters divided by the temperature, "
            "or their sums along a path, leave the double range. Raise the temperature or scale "
            "the parameters down.")
