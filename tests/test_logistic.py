"""The logistic submodule: probabilities bit for bit against the formula, the
intercept fit against a high-precision root and against a plain model of its
iteration, the training step against the functions it is made of, the error
tables in their order, and the Python face (Step, docstrings, registration)."""
import decimal
import fractions
import gc
import math
import random
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ulmora_ext as u

L = u.logistic
BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
THREADS = [0, 1, 2, 7, 64]

BAD_ARGS = "ulmora.logistic.fit_alpha: alpha0 and tol must be finite, tol >= 0"
NON_FINITE = ("ulmora.logistic.fit_alpha: non-finite derivative (the labels are so large that a "
              "sum overflows; labels belong in [0, 1])")
NO_BRACKET = "ulmora.logistic.fit_alpha: could not bracket the root"
NO_CONVERGENCE = "ulmora.logistic.fit_alpha: did not converge"
NO_SEARCH = NO_BRACKET + ": maxiter = 0 allows no search"
SCORE_INVALID = "ulmora: score not valid; call score_and_grad() first"
NO_ALPHABET = "ulmora: empty batch has no alphabet"
NOT_COMPUTED = "ulmora: gradient not computed; call compute_grad() first"
NO_ROWS = ('ulmora: gradient not computed; grad_mode "none" computes no gradients: construct '
           'the batch with grad_mode="hard" or "soft"')


def expit(alpha, s):
    """The link's own formula in Python floats (libm's exp, as the module);
    exp overflowing to infinity gives 0.0, as it does in C."""
    try:
        e = math.exp(-(alpha + s))
    except OverflowError:
        e = math.inf
    return 1.0 / (e + 1.0)


def evaluate(scores, labels, alpha):
    """(g, h) with each residual y - p split into a label part and a
    probability part (y - 1 and sigma(-x) where x = alpha + s > 0, y and
    -sigma(x) elsewhere) and the weight sigma(x) sigma(-x); each of the three
    summed left to right in blocks of 4096 from +0.0, then the blocks in
    order; g is the label sum plus the probability sum."""
    k = t = h = 0.0
    for first in range(0, len(scores), 4096):
        kb = tb = hb = 0.0
        for s, y in zip(scores[first:first + 4096], labels[first:first + 4096]):
            x = alpha + s
            p = expit(alpha, s)
            q = expit(-alpha, -s)
            kb = kb + ((y - 1.0) if x > 0 else y)
            tb = tb + (q if x > 0 else -p)
            hb = hb + p * q
        k, t, h = k + kb, t + tb, h + hb
    return k + t, h


class ModelError(Exception):
    pass


LARGEST = sys.float_info.max


def order_midpoint(lo, hi):
    """The double halfway between lo and hi in the order of the doubles,
    counted through their bit patterns."""
    def key(x):
        b = struct.unpack("<Q", struct.pack("<d", x))[0]
        return (1 << 63) - 1 - (b & ((1 << 63) - 1)) if b >> 63 else b + (1 << 63)

    k = key(lo) + (key(hi) - key(lo)) // 2
    b = (k - (1 << 63)) if k >> 63 else ((1 << 63) - 1 - k) | (1 << 63)
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def model_fit(scores, labels, alpha0, tol=1e-12, max_newton=8, maxiter=200):
    """The fit's iteration written out plainly: Newton steps of at most 1, a
    bracket widened by 64 doublings and then to the largest double, then
    Newton kept inside the bracket, else bisection (of the values, or of the
    doubles' order once the bracket reached the largest double). A Newton
    step ends the fit only where it bounds the root within tol or between
    the point and its neighbour."""
    scores, labels = [float(s) for s in scores], [float(y) for y in labels]

    def at(x):
        g, h = evaluate(scores, labels, x)
        if not (math.isfinite(g) and math.isfinite(h)):
            raise ModelError(NON_FINITE)
        return g, h

    def small(d, x):
        return abs(d) <= max(abs(x), 1.0) * tol

    def trusted(x, d, x_new):
        # The root lies between log1p(|d|) and -log1p(-|d|) from x along d.
        farthest = -math.log1p(-abs(d)) if abs(d) < 1.0 else math.inf
        moved = abs(x_new - x)
        after = math.nextafter(x, math.copysign(math.inf, d))
        return (small(max(farthest - moved, moved - math.log1p(abs(d))), x_new)
                or (math.isfinite(after) and farthest <= abs(after - x)))

    alpha = alpha0
    if max_newton > 0:
        g, h = at(alpha)
        k = 0
        while h > 0:
            d = g / h
            if not math.isfinite(d) or abs(d) > 1.0:
                break
            alpha_from, alpha = alpha, alpha + d
            if (alpha == alpha_from or small(d, alpha)) and trusted(alpha_from, d, alpha):
                return alpha
            k += 1
            if k == max_newton:
                break
            g, h = at(alpha)
    lo, hi = alpha - 1.0, alpha + 1.0
    if maxiter == 0:
        raise ModelError(NO_SEARCH)
    far = False
    if maxiter > 0:
        for end, sign in (("lo", -1.0), ("hi", 1.0)):
            step, j = 1.0, 0
            x = lo if end == "lo" else hi
            g, _ = at(x)
            side = "below" if end == "lo" else "above"
            while (g < 0) if end == "lo" else (g > 0):
                if x == sign * LARGEST:
                    raise ModelError(f"{NO_BRACKET}: it lies {side} {x:g}, the "
                                     f"{'lowest' if end == 'lo' else 'highest'} double: no "
                                     "intercept a double can hold fits these scores")
                j += 1
                if j == maxiter:
                    raise ModelError(f"{NO_BRACKET}: it lies {side} alpha = {x:g}, where the "
                                     f"search ended after maxiter = {maxiter} evaluations")
                if j <= 64:
                    x, step = x + sign * step, step + step
                else:
                    x, far = sign * LARGEST, True
                g, _ = at(x)
            if end == "lo":
                lo = x
            else:
                hi = x
    x = min(hi, max(lo, alpha))
    g, h = at(x)
    if maxiter <= 0:
        raise ModelError(NO_CONVERGENCE)
    dx = dx_old = hi - lo
    k = 0
    while True:
        if g == 0:
            return x
        accepted = False
        if h > 0:
            d = g / h
            x_new = x + d
            accepted = lo <= x_new <= hi and abs(dx_old * h) >= abs(g + g)
            if (x_new == x or small(d, x_new)) and not trusted(x, d, x_new):
                accepted = False
        if not accepted and far:
            x_new = order_midpoint(lo, hi)
            d = max(x_new - lo, hi - x_new)
        elif not accepted:
            d = (hi - lo) * 0.5
            x_new = lo + d
        if small(d, x_new) or (x_new == x if accepted else x_new in (lo, hi)):
            return x_new
        if x_new != x:
            g, h = at(x_new)
        k += 1
        dx_old, dx, x = dx, d, x_new
        if k == maxiter:
            raise ModelError(NO_CONVERGENCE)
        if g > 0:
            lo = x
        else:
            hi = x


def precise_root(scores, labels, near, width=1e-6, digits=60):
    """The root of g in 60-digit arithmetic, by bisection on exact rational
    midpoints inside [near - width, near + width]."""
    ctx = decimal.Context(prec=digits)
    s = [decimal.Decimal(float(x)) for x in scores]
    y = [decimal.Decimal(float(v)) for v in labels]
    one = decimal.Decimal(1)

    def g(alpha):
        a = ctx.divide(decimal.Decimal(alpha.numerator), decimal.Decimal(alpha.denominator))
        total = decimal.Decimal(0)
        for si, yi in zip(s, y):
            total = ctx.add(total, ctx.subtract(yi, ctx.divide(one, ctx.add(one, ctx.exp(-(a + si))))))
        return total

    lo = fractions.Fraction(near) - fractions.Fraction(width)
    hi = fractions.Fraction(near) + fractions.Fraction(width)
    assert g(lo) > 0 > g(hi), "the root is not within the width of the fit"
    while hi - lo > fractions.Fraction(1, 10 ** 30):
        mid = (lo + hi) / 2
        if g(mid) > 0:
            lo = mid
        else:
            hi = mid
    return float((lo + hi) / 2)


def data(seed, n, soft=False, scale=3.0, shift=0.0):
    rng = np.random.default_rng(seed)
    scores = rng.normal(shift, scale, size=n)
    truth = 1.0 / (1.0 + np.exp(-(scores - shift) * 0.8))
    labels = rng.uniform(size=n) if soft else (rng.uniform(size=n) < truth).astype(float)
    labels[0], labels[-1] = 0.0, 1.0  # never all 0 or all 1
    return scores, labels


def bits(x):
    return np.asarray(x, dtype=np.float64).tobytes()


# --------------------------------------------------------------------------
# probabilities


@pytest.mark.parametrize("n", [0, 1, 4096, 4097, 9000])
def test_probabilities_are_the_formula_bit_for_bit_on_any_thread_count(n):
    rng = np.random.default_rng(n)
    scores = rng.normal(0.0, 20.0, size=n)
    alpha = -0.8125
    want = np.array([expit(alpha, s) for s in scores.tolist()], dtype=np.float64)
    for t in THREADS:
        got = L.probabilities(scores, alpha, t)
        assert got.dtype == np.float64 and got.shape == (n,)
        assert got.tobytes() == want.tobytes(), t
    assert L.probabilities(scores=scores, alpha=alpha, n_threads=3).tobytes() == want.tobytes()


def test_probabilities_saturate_and_pass_nan_through():
    a = 0.5
    scores = np.array([-1000.0 - a, 1000.0 - a, -math.inf, math.inf, math.nan, -0.5])
    p = L.probabilities(scores, a)
    assert p[:4].tolist() == [0.0, 1.0, 0.0, 1.0]
    assert math.isnan(p[4]) and p[5] == 0.5


def test_probabilities_read_only_and_converted_inputs_and_a_fresh_result():
    scores = np.linspace(-3.0, 3.0, 11)
    frozen = scores.copy()
    frozen.flags.writeable = False
    want = L.probabilities(scores, 0.25)
    assert L.probabilities(frozen, 0.25).tobytes() == want.tobytes()
    assert L.probabilities(np.repeat(scores, 2)[::2], 0.25).tobytes() == want.tobytes()
    out = L.probabilities(frozen, 0.25)
    out[:] = 7.0  # the result is the caller's own array
    assert frozen.tolist() == scores.tolist()
    assert L.probabilities(np.zeros(0), 1.0).tolist() == []
    with pytest.raises(TypeError):
        L.probabilities(np.zeros((2, 2)), 0.0)


# --------------------------------------------------------------------------
# fit_alpha


@pytest.mark.parametrize("seed,n,soft,shift,alpha0,max_newton", [
    (1, 50, False, 0.0, 0.0, 8),       # Newton from nearby
    (2, 300, True, 1.5, 0.0, 8),       # soft labels
    (3, 200, False, -4.0, 30.0, 8),    # far start: bracket, then safeguarded Newton
    (4, 200, False, 2.0, -25.0, 0),    # no Newton phase at all
    (5, 120, False, 0.0, 0.3, 1),      # one Newton step, then the bracket
])
def test_fit_alpha_finds_the_root_to_rounding(seed, n, soft, shift, alpha0, max_newton):
    scores, labels = data(seed, n, soft, shift=shift)
    alpha = L.fit_alpha(scores, labels, alpha0, max_newton=max_newton)
    root = precise_root(scores, labels, alpha)
    # What the double sums can resolve: their rounding over n terms, divided
    # by the slope h, plus the step tolerance.
    p = np.array([expit(alpha, s) for s in scores.tolist()])
    h = float(np.sum(p * (1.0 - p)))
    g_error = 2.0 ** -52 * (n * float(np.sum(np.abs(labels - p))) + 4.0 * n)
    assert abs(alpha - root) <= g_error / h + 1e-12 * max(1.0, abs(root)), (alpha, root)


def root_miss(scores, labels, alpha, tol=1e-12):
    """How far g(alpha) is from 0 against what the fit can resolve: the
    rounding of the double sums over n terms plus the slope h times the step
    tolerance. Summed exactly (fsum of each residual), apart from the fit's
    own iteration, so a returned point that is not a root shows as > 1."""
    p = [expit(alpha, s) for s in scores]
    g = math.fsum(y - q for y, q in zip(labels, p))
    h = math.fsum(q * (1.0 - q) for q in p)
    n = len(scores)
    resolvable = 2.0 ** -52 * (n * math.fsum(abs(y - q) for y, q in zip(labels, p)) + 4.0 * n)
    return abs(g) / (resolvable + h * 2.0 * max(tol, 2.0 ** -52) * max(1.0, abs(alpha)))


def ordinary_problems():
    """Scores and labels as a training loop meets them: both classes, hard
    and soft labels, scales from 0.01 to 100, and the four scores whose
    first Newton step from 0 is longer than 1 with the root within 1 of 0."""
    yield np.array([-1.9, -3.6, -2.9, -0.7]), np.array([1.0, 0.0, 0.0, 0.0])
    rng = np.random.default_rng(2026)
    for k in range(24):
        n = int(rng.integers(2, 300))
        scores = rng.normal(float(rng.normal(0.0, 3.0)), float(10 ** rng.uniform(-2, 2)), n)
        labels = (rng.random(n) < rng.uniform(0.05, 0.95)).astype(float)
        if k % 4 == 3:
            labels = rng.uniform(0.0, 1.0, n)
        if labels.sum() in (0.0, n):
            labels[0] = 1.0 - labels[0]
        yield scores, labels


@pytest.mark.parametrize("tol", [1e-12, 0.0])
def test_fit_alpha_ends_at_a_root_from_ordinary_starts(tol):
    """Every start a loop passes (0, +-1, +-0.5, a tiny one, points within 1
    of the root on either side, and the previous fit) ends at a root of g."""
    misses = []
    for scores, labels in ordinary_problems():
        root = L.fit_alpha(scores, labels, 1e-9, tol=tol)
        starts = [0.0, 1.0, -1.0, 0.5, -0.5, 1e-9, root - 0.9, root + 0.9, root]
        for alpha0 in starts:
            alpha = L.fit_alpha(scores, labels, alpha0, tol=tol)
            miss = root_miss(scores.tolist(), labels.tolist(), alpha, tol)
            if miss > 1.0:
                misses.append((len(scores), alpha0, alpha, miss))
    assert not misses, misses[:5]


def test_fit_alpha_from_a_start_within_one_of_the_root_after_a_long_newton_step():
    """The first Newton step from 0 is longer than 1, so the bracket is the
    unit interval around 0 and its first midpoint is 0 itself: the fit
    must go on from there, not return its start."""
    scores, labels = np.array([-1.9, -3.6, -2.9, -0.7]), np.array([1.0, 0.0, 0.0, 0.0])
    g, h = evaluate(scores.tolist(), labels.tolist(), 0.0)
    assert abs(g / h) > 1.0
    alpha = L.fit_alpha(scores, labels, 0.0)
    assert abs(alpha) < 1.0 and alpha != 0.0
    assert root_miss(scores.tolist(), labels.tolist(), alpha) <= 1.0
    assert abs(alpha - precise_root(scores, labels, alpha)) <= 1e-12


FIT_CASES = [
    # seed, n, soft, shift, alpha0, tol, max_newton, maxiter
    (11, 40, False, 0.0, 0.0, 1e-12, 8, 200),
    (12, 9000, False, 1.0, 0.5, 1e-12, 8, 200),
    (13, 300, True, -2.0, 40.0, 1e-12, 8, 200),
    (14, 300, False, 3.0, -60.0, 1e-9, 8, 200),
    (15, 100, False, 0.0, 5.0, 1e-12, 0, 200),
    (16, 100, False, 0.0, 0.0, 1e-12, 2, 200),
    (17, 100, True, 0.0, 2.0, 0.0, 8, 50),       # tol 0: a step that no longer moves ends it
    (17, 100, True, 0.0, 2.0, 0.0, 0, 2),        # phase 3 runs out
    (18, 100, False, -5.0, 40.0, 1e-12, 8, 3),   # the bracket search runs out
    (19, 100, False, -5.0, 9.0, 1e-12, 8, -1),   # no bracket search, no phase 3
    (20, 100, False, -5.0, 9.0, 1e-12, -4, 200),
    (21, 4097, True, 0.0, 1.0, 1e-12, 8, 200),
    # tol 0 and no bracket search: only a Newton step that stands still ends these.
    (17, 100, True, 0.0, 0.25, 0.0, 8, 0),
    (14, 300, False, 0.0, -0.5, 0.0, 8, 0),
    (16, 40, False, 0.0, 0.0, 0.0, 8, 0),
    (22, 60, False, 0.0, 1e19, 1e-12, 8, 200),    # within 64 doublings of the root
    (22, 60, False, 0.0, 3e19, 1e-12, 8, 200),    # beyond: the end goes to the largest double
    (23, 200, False, 2.0, 1e300, 1e-12, 8, 200),
    (24, 150, True, -1.0, -LARGEST, 0.0, 8, 200),
    (25, 100, False, 0.0, -1e200, 1e-12, 0, 66),  # the last evaluation the search may make
    (25, 100, False, 0.0, -1e200, 1e-12, 0, 65),  # one short of it
]


@pytest.mark.parametrize("case", FIT_CASES)
def test_fit_alpha_follows_its_iteration_bit_for_bit(case):
    seed, n, soft, shift, alpha0, tol, max_newton, maxiter = case
    scores, labels = data(seed, n, soft, shift=shift)
    try:
        want = model_fit(scores, labels, alpha0, tol, max_newton, maxiter)
    except ModelError as e:
        with pytest.raises(RuntimeError, match=re.escape(str(e))):
            L.fit_alpha(scores, labels, alpha0, 0, tol, max_newton, maxiter)
        return
    for t in (THREADS if n > 4096 else [0, 3]):
        got = L.fit_alpha(scores, labels, alpha0, n_threads=t, tol=tol, max_newton=max_newton,
                          maxiter=maxiter)
        assert bits(got) == bits(want), (t, got, want)


def test_the_iteration_table_reaches_every_ending():
    """The table above is only worth its rows if they end in every way."""
    endings = set()
    for seed, n, soft, shift, alpha0, tol, max_newton, maxiter in FIT_CASES:
        scores, labels = data(seed, n, soft, shift=shift)
        try:
            model_fit(scores, labels, alpha0, tol, max_newton, maxiter)
            endings.add("root")
        except ModelError as e:
            endings.add(re.sub(r": (it lies|maxiter = 0) .*", "", str(e)))
    assert endings == {"root", NO_BRACKET, NO_CONVERGENCE}


@pytest.mark.parametrize("tol", [0.0, 1e-300, 5e-324])
@pytest.mark.parametrize("max_newton", [8, 0])
def test_fit_alpha_below_rounding_returns_the_root(tol, max_newton):
    """A tolerance no step can meet ends where a step no longer moves the
    iterate: the root that a reachable tolerance finds, long before maxiter."""
    scores, labels = data(37, 5000, False)
    want = L.fit_alpha(scores, labels, -5.0, n_threads=1, tol=1e-16, maxiter=10_000)
    got = L.fit_alpha(scores, labels, -5.0, n_threads=1, tol=tol, max_newton=max_newton,
                      maxiter=10_000)
    assert abs(got - want) <= 1e-12 * max(1.0, abs(want)), (got, want)
    assert bits(got) == bits(model_fit(scores, labels, -5.0, tol, max_newton, 10_000))


def test_fit_alpha_edge_cases():
    empty = np.zeros(0)
    assert L.fit_alpha(empty, empty, 0.75) == 0.75
    assert L.fit_alpha(empty, empty, 0.75, tol=0.0) == 0.75
    # g exactly 0 at alpha0 with h > 0: the first Newton step is 0.
    s, y = np.array([0.0, 0.0]), np.array([0.25, 0.75])
    assert L.fit_alpha(s, y, 0.0) == 0.0 and L.fit_alpha(s, y, 0.0, tol=0.0) == 0.0
    # tol -0.0 is not negative; keywords in every position.
    assert L.fit_alpha(scores=s, labels=y, alpha0=0.0, n_threads=2, tol=-0.0, max_newton=8,
                       maxiter=200) == 0.0
    scores, labels = data(7, 30)
    # Labels all 1 have no finite maximum: a meaningless alpha, no error
    # (the module doc says so), once p rounds to 1 everywhere.
    assert math.isfinite(L.fit_alpha(scores, np.ones(len(scores)), 0.0))


def non_finite_score(where, value):
    return (f"ulmora.logistic.fit_alpha: scores[{where}] is {value}; every score must be "
            "finite")


def non_finite_label(where, value, fn="fit_alpha"):
    return f"ulmora.logistic.{fn}: labels[{where}] is {value}; every label must be finite"


@pytest.mark.parametrize("bad,shown", [(math.inf, "+inf"), (-math.inf, "-inf"), (math.nan, "NaN")])
@pytest.mark.parametrize("where", [0, 2, 5000])
def test_fit_alpha_refuses_a_non_finite_score_naming_the_first(bad, shown, where):
    # An infinite score saturates its probability and leaves the derivatives
    # finite, so only this check stops the fit from returning an intercept
    # of a likelihood that is -inf at every alpha. Index 5000 lies in the
    # second block of the sums.
    scores, labels = data(4, 6000)
    scores[where] = bad
    scores[where + 7] = math.nan  # a later one is not the one named
    for kwargs in (dict(), dict(n_threads=3), dict(max_newton=0)):
        with pytest.raises(ValueError, match="^" + re.escape(non_finite_score(where, shown)) + "$"):
            L.fit_alpha(scores, labels, 0.0, **kwargs)
    # The argument check stays first.
    with pytest.raises(ValueError, match="^" + re.escape(BAD_ARGS) + "$"):
        L.fit_alpha(scores, labels, math.nan)


def saturated_batch(seed, n=400):
    """Local scores of 600 to 1000 with labels that follow them loosely: at
    the root most probabilities are within 1e-16 of 0 or 1."""
    rng = np.random.default_rng(seed)
    scores = rng.uniform(600.0, 1000.0, size=n)
    labels = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-(scores - 850.0) / 15.0))).astype(float)
    return scores, labels


@pytest.mark.parametrize("scores,labels,root", [
    ([80.0, 0.0], [0.0, 1.0], -40.0),
    ([0.0, -80.0], [0.0, 1.0], 40.0),
    ([300.0, 0.0, 300.0, 0.0], [0.0, 1.0, 0.0, 1.0], -150.0),
    (None, 1, None),
    (None, 2, None),
])
@pytest.mark.parametrize("alpha0", [0.0, -900.0, 500.0])
def test_fit_alpha_finds_saturated_roots(scores, labels, root, alpha0):
    # Every probability but a few rounds to 0 or 1 near these roots, where
    # y - p cancels to nothing over a wide range of alpha.
    if scores is None:
        scores, labels = saturated_batch(labels)
    scores, labels = np.array(scores, dtype=float), np.array(labels, dtype=float)
    alpha = L.fit_alpha(scores, labels, alpha0)
    if root is None:
        root = precise_root(scores, labels, alpha)
    assert abs(alpha - root) <= 1e-12 * abs(root), (alpha, root)
    assert L.fit_alpha(scores, labels, alpha0, n_threads=3) == alpha


def sign_change_within(scores, labels, alpha, rel=1e-12):
    """Whether g, summed exactly from the link's own formula, changes sign
    within rel * max(1, |alpha|) of alpha (or is exactly 0 there)."""
    def g(a):
        return math.fsum(y - expit(a, s) for s, y in zip(scores, labels))

    d = rel * max(1.0, abs(alpha))
    return g(alpha) == 0.0 or g(max(alpha - d, -LARGEST)) >= 0.0 >= g(min(alpha + d, LARGEST))


def huge_problem(kind, s):
    """Scores of magnitude s whose root lies near -s or +s (both label
    balances), of mixed magnitudes up to s, and ordinary scores beside two
    huge ones."""
    rng = np.random.default_rng(int(math.log10(s)))
    if kind == "s s -s":
        return [s, s, -s], [1.0, 0.0, 0.0]
    if kind == "-s -s s":
        return [-s, -s, s], [0.0, 1.0, 1.0]
    if kind == "mixed":
        scores = s * rng.choice([-1.0, 1.0], 40) * 10.0 ** rng.uniform(-40.0, 0.0, 40)
        return scores.tolist(), (rng.random(40) < 0.3).astype(float).tolist()
    if kind == "soft":
        return (s * rng.uniform(-1.0, 1.0, 30)).tolist(), rng.random(30).tolist()
    scores = rng.normal(0.0, 3.0, 30).tolist() + [s, -s]
    return scores, (rng.random(32) < 0.5).astype(float).tolist()


HUGE = [1e60, 1e100, 1e200, 2.09e298]  # the last: about the largest score double parameters admit
FAR_STARTS = [0.0, 1.0, -1e20, 1e150, -1e300, LARGEST, -LARGEST]


@pytest.mark.parametrize("kind", ["s s -s", "-s -s s", "mixed", "soft", "ordinary and two huge"])
@pytest.mark.parametrize("s", HUGE)
def test_fit_alpha_finds_the_root_of_huge_scores_from_any_start(kind, s):
    scores, labels = huge_problem(kind, s)
    near = [-x for x in scores[:2]] + [-scores[-1]]  # starts at the scores' own roots
    misses = []
    for alpha0 in FAR_STARTS + near:
        for tol in (1e-12, 0.0):
            alpha = L.fit_alpha(np.array(scores), np.array(labels), alpha0, tol=tol)
            if not sign_change_within(scores, labels, alpha):
                misses.append((alpha0, tol, alpha))
            assert L.fit_alpha(np.array(scores), np.array(labels), alpha0, n_threads=3,
                               tol=tol) == alpha
    assert not misses, misses


@pytest.mark.parametrize("s,alpha0,tol", [
    (1e13, 1e13, 1e-12),     # a Newton step of 6 meets tol at 1e13 but stands on a plateau
    (1e20, 1e20, 1e-12),     # one lost to rounding there
    (1e60, 0.0, 1e-12),      # past the reach of 200 doublings
    (1e60, -1e60, 0.0),
    (1e200, LARGEST, 1e-12),
    (2.09e298, 0.0, 0.0),
    (2.09e298, -LARGEST, 1e-12),
])
@pytest.mark.parametrize("kind", ["s s -s", "-s -s s", "mixed"])
def test_fit_alpha_on_huge_scores_follows_its_iteration_bit_for_bit(s, alpha0, tol, kind):
    scores, labels = huge_problem(kind, s)
    want = model_fit(scores, labels, alpha0, tol)
    got = L.fit_alpha(np.array(scores), np.array(labels), alpha0, tol=tol)
    assert bits(got) == bits(want), (got, want)
    assert sign_change_within(scores, labels, got)


def no_intercept(mean):
    return f"{NO_BRACKET}: the labels average {mean}, outside (0, 1), so no finite intercept fits them"


def test_a_bracket_end_that_runs_off_to_infinity_stops():
    # Labels above 1 keep g > 0 however high alpha goes (below 0, g < 0
    # however low): past 1024 doublings the end is infinite, and the search
    # stops there instead of running out its 2^31 - 1 evaluations.
    for labels, mean in (([2.0, 2.0], "2"), ([-1.0, -1.0], "-1")):
        with pytest.raises(RuntimeError, match="^" + re.escape(no_intercept(mean)) + "$"):
            L.fit_alpha(np.array([0.0, 1.0]), np.array(labels), 0.0, maxiter=2 ** 31 - 1)


# Labels whose mean lies outside (0, 1): g(alpha) = sum(labels - p) keeps one
# sign for every alpha, so no intercept fits them, whatever their range; the
# error says so and gives the mean (5 significant digits).
@pytest.mark.parametrize("labels,mean", [
    ([1.0, 1.0, 1.01], "1.0033"),
    ([2.0, 2.0, 2.0], "2"),
    ([-1.0, 0.0, 0.0], "-0.33333"),
    ([1.0, 0.0, 5.0], "2"),
])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_labels_that_no_finite_intercept_fits_are_named(labels, mean, n_threads, batch_of_three):
    labels = np.array(labels)
    scores = np.asarray(batch_of_three.scores(), float)
    with pytest.raises(RuntimeError, match="^" + re.escape(no_intercept(mean)) + "$"):
        L.fit_alpha(scores, labels, 0.0, n_threads=n_threads)
    with pytest.raises(RuntimeError, match="^" + re.escape(no_intercept(mean)) + "$"):
        L.step(batch_of_three, labels, 0.0)


@pytest.mark.parametrize("labels", [[2.0, -1.0, 0.0], [1.5, 0.0, -0.2], [0.0, 0.0, 1.0]])
def test_labels_outside_the_unit_range_whose_mean_is_inside_fit_an_intercept(labels, batch_of_three):
    labels = np.array(labels)
    scores = np.asarray(batch_of_three.scores(), float)
    alpha = L.fit_alpha(scores, labels, 0.0)
    assert math.isfinite(alpha)
    assert L.step(batch_of_three, labels, 0.0).alpha == alpha
    # At the fitted intercept the residuals sum to zero (to rounding).
    p = [expit(alpha, s) for s in scores]
    assert abs(sum(labels) - sum(p)) <= 1e-9 * len(p)


@pytest.fixture
def batch_of_three():
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    p = u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, 1.0, 3.0, 1.0)
    b = u.SeqPairBatchDouble(1, gap_model="affine", mode="global", grad_mode="hard")
    b.add_many(["ACGT", "AC", "GGT"], ["ACGT", "AG", "GT"], p)
    b.score_and_grad()
    return b


@pytest.mark.parametrize("scores,labels,kwargs,kind,message", [
    ([0.0, 1.0], [0.0, 1.0], dict(alpha0=math.nan), ValueError, BAD_ARGS),
    ([0.0, 1.0], [0.0, 1.0], dict(alpha0=math.inf), ValueError, BAD_ARGS),
    ([0.0, 1.0], [0.0, 1.0], dict(alpha0=0.0, tol=math.nan), ValueError, BAD_ARGS),
    ([0.0, 1.0], [0.0, 1.0], dict(alpha0=0.0, tol=-math.inf), ValueError, BAD_ARGS),
    ([0.0, 1.0], [0.0, 1.0], dict(alpha0=0.0, tol=-1e-300), ValueError, BAD_ARGS),
    ([0.0, math.nan], [0.0, 1.0], dict(alpha0=0.0), ValueError, non_finite_score(1, "NaN")),
    ([0.5, -0.3, math.inf, 1.0], [0.0, 1.0, 0.0, 0.0], dict(alpha0=0.0), ValueError,
     non_finite_score(2, "+inf")),
    # Labels are refused by index, after the scores; their range is not checked, but
    # labels of such magnitude that a sum overflows are named by the derivative's message.
    ([0.0, 1.0], [math.nan, 1.0], dict(alpha0=0.0), ValueError, non_finite_label(0, "NaN")),
    ([0.0, 1.0], [0.0, -math.nan], dict(alpha0=0.0), ValueError, non_finite_label(1, "NaN")),
    ([0.0, 1.0, 2.0], [0.0, 1.0, -math.inf], dict(alpha0=0.0), ValueError,
     non_finite_label(2, "-inf")),
    ([0.0, math.inf], [math.nan, 1.0], dict(alpha0=0.0), ValueError, non_finite_score(1, "+inf")),
    ([0.0, 1.0], [1e308, 1e308], dict(alpha0=0.0), ValueError, NON_FINITE),
    # The length check is the binding's, before anything else.
    ([0.0, 1.0, 2.0], [0.0, 1.0], dict(alpha0=math.nan), ValueError,
     "ulmora.logistic: scores and labels must have the same length (3 vs 2)"),
    # maxiter 0: fails unless the Newton phase returns first.
    ([-3.0, 2.0, 4.0], [0.0, 0.0, 1.0], dict(alpha0=40.0, maxiter=0), RuntimeError, NO_SEARCH),
    ([], [], dict(alpha0=0.0, max_newton=0, maxiter=0), RuntimeError, NO_SEARCH),
    # maxiter -1: one evaluation in place of the bracket, then the end.
    ([-3.0, 2.0, 4.0], [0.0, 0.0, 1.0], dict(alpha0=40.0, maxiter=-1), RuntimeError,
     NO_CONVERGENCE),
    # Labels below 0 (not checked): g < 0 however low alpha goes.
    ([-1.0, 0.5, 2.0], [-1.0, -1.0, -1.0], dict(alpha0=0.0), RuntimeError, no_intercept("-1")),
    # Labels that average 1 fit no intercept either: g tends to 0 from above.
    # These sum to 4 in double (4 + 4.4e-16 exactly), and g stays positive
    # however high alpha goes, so the search for the upper end runs out.
    ([0.6519657930676908, 6.353516265153145, -3.3360622880768442, -1.1328150213809942],
     [2.195599753952669, 1.4613474130482713, 0.40400480704001773, -0.060951974040957424],
     dict(alpha0=-100.0, max_newton=0), RuntimeError, no_intercept("1")),
    # These average exactly 1: g reaches 0 once p rounds to 1 (alpha near 37),
    # so only a search cut short refuses them, and names them all the same.
    ([0.0, 1.0], [0.5, 1.5], dict(alpha0=0.0, maxiter=3), RuntimeError, no_intercept("1")),
    # tol 0 (only an exact zero ends the iteration) is row 17 of FIT_CASES.
    # Labels that admit a root, where the search stops short of it: the error
    # says on which side it lies and why the search ended.
    ([1e30, 1e30, -1e30], [1.0, 0.0, 0.0], dict(alpha0=0.0, maxiter=50), RuntimeError,
     NO_BRACKET + ": it lies below alpha = -5.6295e+14, where the search ended after "
     "maxiter = 50 evaluations"),
    ([-1e30, -1e30, 1e30], [0.0, 1.0, 1.0], dict(alpha0=0.0, maxiter=65), RuntimeError,
     NO_BRACKET + ": it lies above alpha = 1.84467e+19, where the search ended after "
     "maxiter = 65 evaluations"),
    # Scores next to the largest double put the root beyond every double.
    ([LARGEST, LARGEST, LARGEST, 0.0], [0.0, 0.0, 0.0, 0.9], dict(alpha0=0.0), RuntimeError,
     NO_BRACKET + ": it lies below -1.79769e+308, the lowest double: no intercept a double "
     "can hold fits these scores"),
    ([-LARGEST, -LARGEST, -LARGEST, 0.0], [1.0, 1.0, 1.0, 0.9],
     dict(alpha0=LARGEST, maxiter=2 ** 31 - 1), RuntimeError,
     NO_BRACKET + ": it lies above 1.79769e+308, the highest double: no intercept a double "
     "can hold fits these scores"),
    # A Newton step of 0.8 that rounding keeps at the largest double: the root
    # lies within 1.6 beyond it, which tol 0 does not let the fit round to it.
    ([-LARGEST, -LARGEST, -LARGEST, 0.0], [1.0, 1.0, 1.0, 0.1], dict(alpha0=LARGEST, tol=0.0),
     RuntimeError, NO_BRACKET + ": it lies above 1.79769e+308, the highest double: no "
     "intercept a double can hold fits these scores"),
])
def test_fit_alpha_errors(scores, labels, kwargs, kind, message):
    with pytest.raises(kind, match="^" + re.escape(message) + "$"):
        L.fit_alpha(np.array(scores, dtype=float), np.array(labels, dtype=float), **kwargs)


def test_fit_alpha_maxiter_zero_or_negative_can_still_return_from_newton():
    scores, labels = data(3, 60)
    want = L.fit_alpha(scores, labels, 0.0)
    assert L.fit_alpha(scores, labels, 0.0, maxiter=0) == want
    assert L.fit_alpha(scores, labels, 0.0, maxiter=-1) == want


# --------------------------------------------------------------------------
# step


def pairs(seed, count, lo=4, hi=30):
    rng = random.Random(seed)
    a, b, y = [], [], []
    for k in range(count):
        x = "".join(rng.choice("ACGT") for _ in range(rng.randint(lo, hi)))
        related = rng.random() < 0.5
        if related:
            z = "".join(c if rng.random() > 0.2 else rng.choice("ACGT") for c in x)
        else:
            z = "".join(rng.choice("ACGT") for _ in range(rng.randint(lo, hi)))
        a.append(x)
        b.append(z)
        y.append(1.0 if related else 0.0)
    return a, b, np.array(y)


def params():
    m = np.full((4, 4), -0.4)
    np.fill_diagonal(m, 0.6)
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), 0.7, 0.3, 0.6, 0.25)


def scored(cls, a, b, n_threads=2, **kind):
    kind = {"gap_model": "affine", "mode": "local", "grad_mode": "hard", **kind}
    batch = cls(n_threads, **kind)
    batch.add_many(a, b, params())
    batch.score_and_grad()
    return batch


def flat(g):
    d = g.to_dict()
    return np.concatenate([d["matrix"].ravel(), [d["gap_open_a"], d["gap_extend_a"],
                                                 d["gap_open_b"], d["gap_extend_b"]]])


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("kind", [dict(), dict(gap_model="linear", mode="global"),
                                  dict(grad_mode="soft", mode="global")])
@pytest.mark.parametrize("alpha0", [0.0, -12.0])
def test_step_is_the_fit_and_the_weighted_gradient(cls, kind, alpha0):
    a, b, y = pairs(5, 60)
    batch = scored(cls, a, b, **kind)
    st = L.step(batch, y, alpha0)
    scores = batch.scores()
    assert bits(st.alpha) == bits(L.fit_alpha(scores, y, alpha0))
    assert root_miss(scores.tolist(), y.tolist(), st.alpha) <= 1.0
    weights = y - L.probabilities(scores, st.alpha)
    assert flat(st.grad).tobytes() == flat(batch.weighted_grad(weights)).tobytes()
    assert st.grad.to_dict()["alphabet"] == "ACGT"
    assert np.any(flat(st.grad) != 0.0)
    assert L.step(batch=batch, labels=y, alpha0=alpha0).alpha == st.alpha


def training_example_batch():
    """The batch of examples/train.py: 400 DNA pairs of 40-80 letters, every
    other one a mutated copy, under costs of 0.05, so every score is close
    to the others."""
    rng = random.Random(7)
    word = lambda n: "".join(rng.choice("ACGT") for _ in range(n))

    def mutate(s, rate=0.25):
        out = []
        for c in s:
            r = rng.random()
            if r < rate * 0.6:
                out.append(rng.choice("ACGT"))
            elif r < rate * 0.8:
                continue
            elif r < rate:
                out.append(c + word(rng.randint(1, 3)))
            else:
                out.append(c)
        return "".join(out)

    a, b, y = [], [], []
    for k in range(400):
        x = word(rng.randint(40, 80))
        a.append(x)
        b.append(mutate(x) if k % 2 == 0 else word(rng.randint(40, 80)))
        y.append(1.0 if k % 2 == 0 else 0.0)
    m = np.full((4, 4), -0.05)
    np.fill_diagonal(m, 0.05)
    p = u.AlignParams(u.SubstMatrix(m, "ACGT"), 0.05, 0.05, 0.05, 0.05)
    batch = u.SeqPairBatchDouble(gap_model="affine", mode="local", grad_mode="hard")
    batch.add_many(a, b, p)
    batch.score_and_grad()
    return batch, np.array(y)


@pytest.mark.parametrize("alpha0", [0.0, 1.0, -0.5])
def test_step_from_the_training_example_start_is_at_a_root(alpha0):
    """From 0 the first Newton step overshoots a root that lies within 1 of
    it: the step's intercept must still be that root."""
    batch, y = training_example_batch()
    st = L.step(batch, y, alpha0)
    assert bits(st.alpha) == bits(L.fit_alpha(batch.scores(), y, alpha0))
    assert root_miss(batch.scores().tolist(), y.tolist(), st.alpha) <= 1.0


@pytest.mark.parametrize("cls,v", [(u.SeqPairBatch, 3.9e28), (u.SeqPairBatchDouble, 1e60),
                                   (u.SeqPairBatchDouble, 1e200), (u.SeqPairBatchDouble, 2.09e298)])
@pytest.mark.parametrize("labels", [[1.0, 0.0, 0.0], [0.0, 1.0, 1.0], [0.3, 0.9, 0.2]])
def test_step_finds_the_intercept_of_huge_scores(cls, v, labels):
    """Scores v, v and -v, as large as the batch's parameters admit: the
    root lies near -v or near v, and the step finds it from any start."""
    m = np.full((4, 4), -v)
    np.fill_diagonal(m, v)
    batch = cls(1, gap_model="affine", mode="global", grad_mode="hard")
    batch.add_many(["A", "C", "G"], ["A", "C", "T"], u.AlignParams(u.SubstMatrix(m, "ACGT"), 0.0, v, 0.0, v))
    batch.score_and_grad()
    scores, y = batch.scores(), np.array(labels)
    assert scores.tolist() == [float(np.float32(v)) if cls is u.SeqPairBatch else v] * 2 + [-scores[0]]
    for alpha0 in (0.0, -v, 1e300, -LARGEST):
        st = L.step(batch, y, alpha0)
        assert bits(st.alpha) == bits(L.fit_alpha(scores, y, alpha0))
        assert sign_change_within(scores.tolist(), labels, st.alpha), alpha0


@pytest.mark.parametrize("cls", BATCHES)
def test_step_has_the_same_bits_on_any_thread_count(cls):
    a, b, y = pairs(8, 5000, lo=3, hi=12)  # two blocks of pairs
    results = []
    for t in (1, 2, 3, 64):
        st = L.step(scored(cls, a, b, n_threads=t), y, 0.25)
        results.append((bits(st.alpha), flat(st.grad).tobytes()))
    assert all(r == results[0] for r in results)


@pytest.mark.parametrize("cls", BATCHES)
def test_step_gradient_is_the_blocked_sum_of_the_residual_weighted_rows(cls):
    # 9000 pairs: two full blocks of 4096 and a short third one.
    a, b, y = pairs(9, 9000, lo=3, hi=10)
    batch = scored(cls, a, b, n_threads=3)
    st = L.step(batch, y, 0.25)
    r = y - L.probabilities(batch.scores(), st.alpha)
    mats, gaps = batch.grads()
    rows = np.concatenate([mats.reshape(len(a), -1), gaps], axis=1).astype(np.float64)
    total = np.zeros(rows.shape[1])
    for first in range(0, len(a), 4096):
        acc = np.zeros(rows.shape[1])
        for i in range(first, min(len(a), first + 4096)):
            acc = acc + rows[i] * r[i]
        total = total + acc
    assert flat(st.grad).tobytes() == total.tobytes()
    # The block order shows in the bits: one running sum over all pairs differs.
    plain = np.zeros(rows.shape[1])
    for i in range(len(a)):
        plain = plain + rows[i] * r[i]
    assert plain.tobytes() != total.tobytes()


def snapshot(batch):
    mats, gaps = batch.grads()
    return batch.scores().tobytes(), mats.tobytes(), gaps.tobytes()


@pytest.mark.parametrize("cls", BATCHES)
def test_step_leaves_the_batch_as_it_was(cls):
    a, b, y = pairs(9, 30)
    batch = scored(cls, a, b)
    before = snapshot(batch)
    L.step(batch, y, 0.0)
    with pytest.raises(ValueError):
        L.step(batch, np.full(len(y), math.nan), 0.0)
    assert snapshot(batch) == before
    assert batch.compute_grad().to_dict()["gap_open_a"] == flat(
        batch.weighted_grad(np.ones(len(y))))[-4]


def forbidden_pair_batch(cls, grad_mode="hard"):
    """Scores [8, -inf, 5]: with gaps forbidden, "ACG" has no global
    alignment with "AC"."""
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    no_gaps = u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, math.inf, 3.0, math.inf)
    batch = cls(1, gap_model="affine", mode="global", grad_mode=grad_mode)
    batch.add_many(["ACGT", "ACG", "AAAA"], ["ACGT", "AC", "AAAT"], no_gaps)
    batch.score_and_grad()
    assert batch.scores().tolist() == [8.0, -math.inf, 5.0]
    return batch


NO_FINITE_ALIGNMENT = ("ulmora.logistic.step: pair 1 scores -inf: it has no alignment of finite "
                       "score under these parameters")


@pytest.mark.parametrize("cls", BATCHES)
def test_step_refuses_a_pair_with_no_alignment_of_finite_score(cls):
    # Its likelihood is -inf for every alpha: before the check the fit
    # returned alpha 768.5 for these labels as a success.
    batch = forbidden_pair_batch(cls)
    before = snapshot(batch)
    for labels, alpha0 in (([1.0, 1.0, 0.0], 0.0), ([0.0, 0.0, 1.0], -3.0),
                           # before the fit looks at alpha0 or the labels
                           ([math.nan, 1.0, 0.0], math.nan)):
        with pytest.raises(ValueError, match="^" + re.escape(NO_FINITE_ALIGNMENT) + "$"):
            L.step(batch, np.array(labels), alpha0)
    assert snapshot(batch) == before
    # Before the gradients are looked at, too.
    with pytest.raises(ValueError, match="^" + re.escape(NO_FINITE_ALIGNMENT) + "$"):
        L.step(forbidden_pair_batch(cls, grad_mode="none"), np.array([1.0, 1.0, 0.0]), 0.0)


@pytest.mark.parametrize("cls", BATCHES)
def test_step_checks_the_last_pair_too(cls):
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    no_gaps = u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, math.inf, 3.0, math.inf)
    batch = cls(1, gap_model="affine", mode="global", grad_mode="hard")
    batch.add_many(["ACGT", "AAAA", "ACG"], ["ACGT", "AAAT", "AC"], no_gaps)
    batch.score_and_grad()
    assert batch.scores().tolist() == [8.0, 5.0, -math.inf]
    message = ("ulmora.logistic.step: pair 2 scores -inf: it has no alignment of finite score "
               "under these parameters")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        L.step(batch, np.array([1.0, 0.0, 1.0]), 0.0)


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("labels,field,largest", [
    # The labels are finite and the fit succeeds; then the residuals labels - p,
    # which weight the gradient rows, overflow the sum of the 'A','A' counts (4 each).
    ([1e308, -1e308, 0.0, 1.0], "matrix entry 'A','A'", "labels[0] is 1e+308"),
    # The first label of the largest magnitude is named.
    ([0.0, 1.0, -1e308, 1e308], "matrix entry 'A','A'", "labels[2] is -1e+308"),
])
def test_step_names_the_labels_when_the_residual_sum_overflows(cls, labels, field, largest):
    p = u.AlignParams(u.SubstMatrix(np.where(np.eye(4) > 0, 2.0, -1.0), "ACGT"), 3, 1, 3, 1)
    batch = cls(2, grad_mode="hard")
    batch.add_many(["AAAA", "AAAA", "AAAA", "AAAA"], ["AAAA", "AAAA", "AAAA", "AAAA"], p)
    batch.score_and_grad()
    assert math.isfinite(L.fit_alpha(batch.scores(), np.array(labels), 0.0))
    message = (f"ulmora.logistic.step: the gradient sum of {field} overflows a double: the "
               "residuals (labels minus probabilities) that weight the pairs' gradients are too "
               f"large; labels belong in [0, 1], but {largest}")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        L.step(batch, np.array(labels), 0.0)


def test_step_errors_in_their_order():
    a, b, y = pairs(10, 2)
    cases = []
    with pytest.warns(DeprecationWarning):
        untyped = u.SeqPairBatch(2)
    cases.append((untyped, [], 0.0, RuntimeError, NO_ALPHABET))
    cases.append((untyped, [0.0, 1.0, 1.0], 0.0, ValueError,
                  "ulmora.logistic.step: needs one label per pair (got 3 labels for 0 pairs)"))
    empty = u.SeqPairBatchDouble(2, grad_mode="hard")
    cases.append((empty, [], 0.0, RuntimeError, NO_ALPHABET))
    unscored = u.SeqPairBatch(2, grad_mode="hard")
    unscored.add_many(a, b, params())
    cases.append((unscored, [0.0, 1.0, 1.0], math.nan, ValueError,
                  "ulmora.logistic.step: needs one label per pair (got 3 labels for 2 pairs)"))
    # Scores before the fit: neither the NaN label nor alpha0 is looked at.
    cases.append((unscored, [math.nan, 1.0], math.nan, RuntimeError, SCORE_INVALID))
    none = scored(u.SeqPairBatchDouble, a, b, grad_mode="none")
    # The fit before the gradients.
    cases.append((none, [math.nan, 1.0], 0.0, ValueError, non_finite_label(0, "NaN", "step")))
    # Labels before alpha0, as the scores.
    cases.append((none, [1.0, math.inf], math.nan, ValueError, non_finite_label(1, "+inf", "step")))
    cases.append((none, [1e308, 1e308], 0.0, ValueError, NON_FINITE))
    cases.append((none, [0.0, 1.0], math.inf, ValueError, BAD_ARGS))
    cases.append((none, [-1.0, -1.0], 0.0, RuntimeError, no_intercept("-1")))
    cases.append((none, [0.0, 1.0], 0.0, RuntimeError, NO_ROWS))
    for batch, labels, alpha0, kind, message in cases:
        with pytest.raises(kind, match="^" + re.escape(message) + "$"):
            L.step(batch, np.array(labels, dtype=float), alpha0)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_step_needs_released_gradients():
    a, b, y = pairs(11, 12)
    batch = u.SeqPairBatchDouble(2, grad_mode="hard")
    batch.add_many(a, b, params())
    batch.align_full()  # rows held until compute_grad()
    with pytest.raises(RuntimeError, match=re.escape(NOT_COMPUTED)):
        L.step(batch, y, 0.0)
    batch.compute_grad()
    st = L.step(batch, y, 0.0)
    assert flat(st.grad).tobytes() == flat(L.step(scored(u.SeqPairBatchDouble, a, b, mode="global"), y,
                                                  0.0).grad).tobytes()


# --------------------------------------------------------------------------
# Step and the submodule


def step_at(alpha):
    """A Step whose fit ends at alpha to rounding: the labels are the model's
    own probabilities there, so every residual and g are 0 to rounding."""
    a, b, _ = pairs(12, 6)
    batch = scored(u.SeqPairBatchDouble, a, b)
    return L.step(batch, L.probabilities(batch.scores(), alpha), alpha)


def test_step_repr_and_properties():
    assert repr(step_at(0.5)) == "Step(alpha=0.500000)"
    assert repr(step_at(-1.25)) == "Step(alpha=-1.250000)"
    st = step_at(3.0)
    assert math.isclose(st.alpha, 3.0, rel_tol=1e-12)
    assert np.all(np.abs(flat(st.grad)) <= 1e-9)
    a, b, y = pairs(13, 20)
    st = L.step(scored(u.SeqPairBatch, a, b), y, 0.0)
    assert repr(st) == "Step(alpha=%f)" % st.alpha
    with pytest.raises(AttributeError):
        st.alpha = 1.0
    with pytest.raises(AttributeError):
        st.grad = st.grad


def test_step_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        L.Step()


def test_step_grad_is_the_steps_own_and_keeps_it_alive():
    a, b, y = pairs(14, 20)
    st = L.step(scored(u.SeqPairBatchDouble, a, b), y, 0.0)
    g = st.grad
    g.gap_open_a = 123.5
    g *= 2.0
    assert st.grad.gap_open_a == 247.0
    before = flat(st.grad)
    del st
    gc.collect()
    assert g.gap_open_a == 247.0 and flat(g).tobytes() == before.tobytes()


DOCS = {
    "module": "A binary logistic link over per-pair alignment scores: P(y = 1) =\nexpit(alpha + "
              "score).  The likelihood that step() and fit_alpha()\nmaximise.  Every sum is "
              "taken over fixed blocks of elements, so results\ndo not depend on n_threads (0 = "
              "ulmora's default thread count).\n\nLabels are not checked; the caller must ensure each is in [0, "
              "1], a 0/1\nclass label or a soft label (a target probability: the likelihood "
              "is\nthen the Bernoulli cross-entropy), and that they are not all 0 and not\nall "
              "1.  Otherwise the likelihood has no finite maximum: labels that\naverage below 0 "
              "or above 1 make fit_alpha() and step() raise\nRuntimeError (\"could not bracket "
              "the root: the labels average M,\noutside (0, 1), so no finite intercept fits "
              "them\"), and labels that\naverage exactly 0 or 1 (all 0, all 1) may give a "
              "meaningless alpha\ninstead of raising.",
    "alpha": "The fitted intercept.",
    "grad": "sum_i (y_i - p_i) grad_i at the fitted alpha, as an AlignParams.",
    "probabilities": "expit(alpha + scores) as a float64 array.",
    "fit_alpha": "The intercept maximising the likelihood, from alpha0: plain Newton "
                 "steps\nwhile |step| <= 1, otherwise a bracketed safeguarded Newton "
                 "(rtsafe).\nExact to rounding from any start.  labels: each in [0, 1] (0/1 "
                 "class\nlabels or soft labels), not all 0 and not all 1; not checked, see "
                 "the\nulmora_ext.logistic module doc.  Raises ValueError on a non-finite "
                 "score,\nlabel, alpha0 or tol, or a negative tol.",
    "step": "One iteration's logistic work over a batch whose scores and gradients are\ncached "
            "(call score_and_grad() first).  Returns a Step: the fitted\nintercept (alpha, as "
            "fit_alpha()), and\ngrad = sum_i (labels[i] - expit(alpha + score_i)) * grad_i, "
            "as\nweighted_grad() would return it.  labels: float64 array, one per pair,\neach "
            "in [0, 1] (0/1 class labels or soft labels), not all 0 and not all\n1; not "
            "checked, see the ulmora_ext.logistic module doc.  Uses the batch's\nn_threads; the "
            "result does not depend on it.  Raises ValueError, before\nfitting, on a pair whose "
            "score is -inf (it has no alignment of finite\nscore under these parameters: drop it "
            "or relax the forbidden moves)\nand on a label that is not finite.",
}


def test_docstrings():
    assert L.__doc__ == DOCS["module"]
    assert L.Step.alpha.__doc__ == DOCS["alpha"]
    assert L.Step.grad.__doc__ == DOCS["grad"]
    for name in ("probabilities", "fit_alpha", "step"):
        assert getattr(L, name).__doc__.endswith("\n\n" + DOCS[name]), name
    assert L.fit_alpha.__doc__.startswith(
        "fit_alpha(scores: ndarray[dtype=float64, shape=(*), order='C', device='cpu', "
        "writable=False], labels: ")
    assert "n_threads: int = 0, tol: float = 1e-12, max_newton: int = 8, maxiter: int = 200)" \
        in L.fit_alpha.__doc__
    step_lines = L.step.__doc__.splitlines()
    assert step_lines[0].startswith("step(batch: ulmora_ext.SeqPairBatch, labels: ")
    assert step_lines[1].startswith("step(batch: ulmora_ext.SeqPairBatchDouble, labels: ")


def test_registered_last_in_its_order():
    assert [n for n in vars(u) if not n.startswith("__")][-1] == "logistic"
    assert [n for n in vars(L) if not n.startswith("__")] == [
        "Step", "probabilities", "fit_alpha", "step"]
    assert sys.modules["ulmora_ext.logistic"] is L
    assert [n for n in vars(L.Step) if not n.startswith("__") or n == "__repr__"][:3] == [
        "alpha", "grad", "__repr__"]


def test_importing_again_gives_one_complete_submodule():
    code = textwrap.dedent("""
        import importlib, sys
        import numpy as np
        import ulmora_ext as first
        old = first.logistic
        del sys.modules["ulmora_ext"]
        import ulmora_ext as second
        third = importlib.reload(second)
        for m in (second, third):
            lg = m.logistic
            assert sys.modules["ulmora_ext.logistic"] is third.logistic
            assert lg.Step is old.Step
            assert [n for n in vars(lg) if not n.startswith("__")] == [
                "Step", "probabilities", "fit_alpha", "step"]
        lg = third.logistic
        # One signature per overload: nothing was registered twice.
        assert lg.probabilities.__doc__.count("probabilities(") == 1
        assert lg.step.__doc__.count("step(batch") == 2
        print(lg.probabilities(np.zeros(2), 0.0).tolist(), old.fit_alpha(np.zeros(0),
              np.zeros(0), 0.5))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["[0.5,", "0.5]", "0.5"]
    assert "leaked" not in out.stderr


def test_the_training_example_raises_the_likelihood():
    import pathlib
    import re
    import subprocess
    import sys
    script = pathlib.Path(__file__).resolve().parent.parent / "examples" / "train.py"
    if not script.exists():
        pytest.skip("examples/ is not next to the tests")
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lik = [float(x) for x in re.findall(r"log-likelihood/pair\s+(-?[\d.]+)", out.stdout)]
    assert len(lik) >= 5
    assert lik[-1] > lik[0] + 0.1
    assert all(b >= a - 1e-9 for a, b in zip(lik, lik[1:])), lik
