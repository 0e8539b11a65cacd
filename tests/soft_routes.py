"""Every soft route of one pair against the log pass: the module functions
(full and banded), SeqPair, batches under fill "striped" (also with the
posterior guide) and "interpair", and align() under both fills, at every
level, under soft_impl "scaled" and "scaled_or_log". Shared by the tests of
the scaled pass's range."""
import math

import numpy as np

import ulmora_ext as u
from reference import grad_vector as flat
from reference import outcome

LEVELS = u.available_isa_levels()
IMPLS = ["scaled", "scaled_or_log"]
RANGE_MESSAGE = "ulmora: soft path: this pair's dynamic range does not fit"
REL = 1e-12
# One step's rounding in the scaled pass, at most T*2^-50.
STEP = 2.0 ** -50


class Case:
    # more_T: temperatures besides T to check the pair at (near where a
    # verdict of the scaled pass could turn).
    def __init__(self, name, a, b, mode, gap, double, matrix, gaps, alphabet="ACGT", T=None, more_T=()):
        self.name, self.a, self.b, self.mode, self.gap, self.double = name, a, b, mode, gap, double
        self.alphabet, self.T, self.more_T = alphabet, T, list(more_T)
        self.params = u.AlignParams(np.ascontiguousarray(np.array(matrix, dtype=float)), alphabet, *gaps)

    def __repr__(self):
        return self.name

    def function(self):
        base = ("nw" if self.mode == "global" else "sw") + ("_affine" if self.gap == "affine" else "")
        return getattr(u, base + "_soft_grad" + ("_double" if self.double else ""))


def batch(case, T, impl, fill, guide="lazy"):
    cls = u.SeqPairBatchDouble if case.double else u.SeqPairBatch
    b = cls(1, gap_model=case.gap, mode=case.mode, grad_mode="soft")
    b.fill, b.soft_impl, b.soft_temperature, b.soft_guide = fill, impl, T, guide
    return b


# Three copies of the pair, so that the interpair fill puts it in a lane group.
COPIES = 3


def run(case, route, T, impl, level):
    """(soft score, gradient vector) of one route, or the message it raised."""
    def call():
        if route in ("function", "banded"):
            kw = {"band": max(len(case.a), len(case.b))} if route == "banded" else {}
            s, g = case.function()(case.a, case.b, case.params, temperature=T, soft_impl=impl, kernel=level, **kw)
            return s, flat(g)
        if route == "pair":
            cls = u.SeqPairDouble if case.double else u.SeqPair
            p = cls(case.a, case.b, case.params, gap_model=case.gap, mode=case.mode, grad_mode="soft", kernel=level)
            p.soft_impl, p.soft_temperature = impl, T
            p.score_and_grad()
            return p.score, flat(p.grad)
        fill = "interpair" if route in ("interpair", "align_interpair") else "striped"
        b = batch(case, T, impl, fill, "posterior" if route == "striped_posterior" else "lazy")
        if route.startswith("align"):
            r = b.align([case.a] * COPIES, [case.b] * COPIES, case.params, kernel=level)
            return float(r.scores[0]), flat(r.grad) / COPIES
        b.add_many([case.a] * COPIES, [case.b] * COPIES, case.params, kernel=level)
        b.score_and_grad()
        mats, gaps = b.grads()
        return float(b.scores()[0]), np.concatenate([mats[0].ravel(), gaps[0]])
    return outcome(call)



ROUTES = ["function", "banded", "pair", "striped", "striped_posterior", "interpair", "align_striped",
          "align_interpair"]


def tolerance(case, T, ref):
    lz = abs(ref[0]) / T
    return max(REL, 4.0 * np.finfo(float).eps * lz * (len(case.a) + len(case.b) + 1))


def assert_agrees(got, ref, tol, what):
    assert not isinstance(got, str), (what, got)
    s, g = got
    assert math.isfinite(s) and np.all(np.isfinite(g)), (what, s, g)
    assert abs(s - ref[0]) <= REL * max(1.0, abs(ref[0])), (what, s, ref[0])
    scale = max(1.0, float(np.max(np.abs(ref[1]))))
    assert np.all(np.abs(g - ref[1]) <= tol * np.maximum(scale, np.abs(ref[1]))), (what, g, ref[1])


def check(case, temperatures):
    for T in temperatures:
        ref = run(case, "function", T, "log", "scalar_fallback")
        assert not isinstance(ref, str), (case, T, ref)
        tol = tolerance(case, T, ref)
        verdicts = {}
        for level in LEVELS:
            for route in ROUTES:
                got = run(case, route, T, "scaled", level)
                where = (case, T, level, route)
                verdicts[(level, route)] = isinstance(got, str)
                if isinstance(got, str):
                    assert got.startswith(RANGE_MESSAGE), (where, got)
                else:
                    assert_agrees(got, ref, tol, where + ("scaled",))
                assert_agrees(run(case, route, T, "scaled_or_log", level), ref, tol, where + ("scaled_or_log",))
        assert len(set(verdicts.values())) == 1, (case, T, verdicts)


def cost_scale(case):
    """S: the largest finite |cost| among the substitutions between the
    pair's letters and the steps of a gap run in A (where B has letters) and
    in B (where A has letters): the extension, and with affine gaps the
    first step, open + extension."""
    d = case.params.to_dict()
    alphabet, mat = d["alphabet"], d["matrix"]
    costs = [mat[alphabet.index(x), alphabet.index(y)] for x in set(case.a) for y in set(case.b)]
    for side, opens, ext in (("a", d["gap_open_a"], d["gap_extend_a"]), ("b", d["gap_open_b"], d["gap_extend_b"])):
        if not (case.b if side == "a" else case.a):
            continue
        if case.gap == "affine":
            if not math.isfinite(opens + ext):
                continue
            costs.append(opens + ext)
        costs.append(ext)
    return max((abs(c) for c in costs if math.isfinite(c)), default=0.0)


def admitted(soft, scale, T):
    """Whether the tolerance leaves room for one step's rounding, T*2^-50: the
    least the precision rule asks, so a pair it fails is refused."""
    return scale == 0.0 or max(abs(soft), scale) * REL >= T * STEP


# The rest of what the rule asks, in units of log Z: a random walk of the
# products' and sums' roundings, 2^-51 sqrt(steps) for the expected steps,
# and each step's factor's own rounding, at most 2^-52 (1 + 2 |s/T|).
WALK = 2.0 ** -51
FACTOR = 2.0 ** -52


def rule_need(scale, T, steps):
    """The least and the most that the precision rule asks room for (units
    of log Z) of a pair of cost scale S whose paths take `steps` steps (its
    expected number; bounds on it give bounds on the need)."""
    low = STEP + WALK * math.sqrt(steps)
    e = FACTOR * (1.0 + 2.0 * scale / T)
    return low, (low + steps * e) + (steps * e) ** 2


def verdict(soft, scale, T, steps):
    """True where the rule surely admits the pair, False where it surely
    refuses it, None in between, where the factors' own roundings decide."""
    if scale == 0.0:
        return True
    room = max(abs(soft), scale) * REL / T
    low, high = rule_need(scale, T, steps)
    return True if room >= high else (False if room < low else None)
