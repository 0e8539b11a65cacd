"""Whether the scaled soft pass takes a pair or refuses it (soft_impl
"scaled"), and so whether "scaled_or_log" falls back to the log pass, is one
decision on every route: the module functions, fill "striped", fill
"interpair" (whose lane groups run the interpair soft kernel) and align(), at
every level, in both precisions. A lane applies the per-pair pass's own range
checks and otherwise takes the per-pair route. The cases are one 18 x 30
global pair over 11 letters with many forbidden substitutions and real-valued
gaps, at temperatures on either side of the per-pair range check (found by
bisection of the module function at scalar_fallback), and at a temperature
where the lanes alone used to compute it."""
import functools

import numpy as np
import pytest

import ulmora_ext as u
from reference import grad_vector as flat
from reference import outcome

LEVELS = u.available_isa_levels()
BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
SUFFIX = {u.SeqPairBatch: "", u.SeqPairBatchDouble: "_double"}
IMPLS = ["scaled", "scaled_or_log"]

NI = -np.inf
MATRIX = [
    [NI, NI, NI, -0.9939231541096193, NI, NI, NI, NI, NI, NI, NI],
    [2.003852228461991, 2.9975286747470653, -3.991251045810156, 0.9907157051570197, NI, NI,
     1.0017407824340616, NI, 1.990279262008754, -3.0067606958431203, -0.976415315357231],
    [NI, -0.004867841721869043, 6.987236738256521, 2.0107093852268374, -3.008638089480383, NI,
     -1.9946879119859529, NI, -2.015603061323228, 1.0017728418679834, NI],
    [NI, NI, NI, NI, NI, NI, 2.0077335222106205, NI, NI, -0.0009632403223275644, NI],
    [1.0086134309385548, 1.9897827367366623, NI, NI, NI, -4.010411221379016, -0.9982385203710527,
     1.9970852329637343, 0.9919306923464897, NI, NI],
    [NI, NI, NI, -2.989544405643935, -3.990682955948476, NI, -2.999556470472569, NI, NI,
     -0.9847717699575783, -1.0146071476777165],
    [NI, NI, -1.9982035292598799, 2.004622646651764, NI, NI, NI, NI, NI, -3.0120663863405057,
     1.0058012970214778],
    [NI, 0.010606611665163175, -3.002623973112092, -0.9932745357187982, NI, NI, NI, NI,
     -0.007386959441599508, -3.008826436497887, NI],
    [NI, -3.0086008139261327, NI, NI, 0.9985461201655605, NI, -1.0101806508728781, NI, NI, NI,
     1.0138290398482508],
    [1.0007236423674661, NI, -2.9915484501157033, NI, NI, NI, NI, NI, NI, NI, NI],
    [-1.001355786568571, 0.0052560080631508625, -0.9968034696160061, NI, NI, NI, NI,
     1.9989008962447359, -2.003666843768797, NI, NI],
]
ALPHABET = "ACDEFGHIKLM"
GAPS = (2.5, 1.8932210111862462, 3.6593767435556637, 1.4099890589295834)
PAIR = ("IFEEICHACEDAKALIAM", "FMAAMAMHIHMGDGELEIHIEAFFKHGGAK")
# The per-pair pass refuses the affine pair here; the lanes of sse2, avx2 and
# avx512 used to compute it (their underflow bound left out the products of
# the counts that fall below the normal range).
T_LANE_CASE = 0.07507129416096807
# Temperatures that enclose one edge of the per-pair range check, by gap model.
BRACKETS = {"affine": (0.0955, 0.0965), "linear": (0.0450, 0.0456)}
REL = 1e-12  # the soft lanes' agreement with the per-pair pass


def params():
    return u.AlignParams(u.SubstMatrix(np.array(MATRIX), ALPHABET), *GAPS)


def function(cls, gap, T, impl, level):
    fn = getattr(u, ("nw_affine" if gap == "affine" else "nw") + "_soft_grad" + SUFFIX[cls])
    s, g = fn(*PAIR, params(), temperature=T, soft_impl=impl, kernel=level)
    return s, flat(g)


def batch(cls, gap, fill, T, impl):
    b = cls(1, gap_model=gap, mode="global", grad_mode="soft")
    b.fill = fill
    b.soft_temperature = T
    b.soft_impl = impl
    return b


def stored(cls, gap, fill, T, impl, level):
    b = batch(cls, gap, fill, T, impl)
    b.add_many([PAIR[0]], [PAIR[1]], params(), kernel=level)
    total = b.score_and_grad()
    assert total == b.scores()[0]
    mats, gaps = b.grads()
    return total, np.concatenate([mats.ravel(), gaps.ravel()])


def streamed(cls, gap, T, impl, level):
    r = batch(cls, gap, "interpair", T, impl).align([PAIR[0]], [PAIR[1]], params(), kernel=level)
    return r.scores[0], flat(r.grad)


def pass_outcome(call):
    """outcome() of a batch pass or align(), whose refusal is the module
    function's text with the pair's index appended: that text."""
    r = outcome(call)
    if isinstance(r, str):
        assert r.endswith(" (pair 0)"), r
        return r[: -len(" (pair 0)")]
    return r


def routes(cls, gap, T, impl, level):
    return {
        "function": outcome(lambda: function(cls, gap, T, impl, level)),
        "striped": pass_outcome(lambda: stored(cls, gap, "striped", T, impl, level)),
        "interpair": pass_outcome(lambda: stored(cls, gap, "interpair", T, impl, level)),
        "align": pass_outcome(lambda: streamed(cls, gap, T, impl, level)),
    }


def refused(cls, gap, T):
    return isinstance(outcome(lambda: function(cls, gap, T, "scaled", "scalar_fallback")), str)


@functools.lru_cache(maxsize=None)
def edge(cls, gap):
    """Temperatures lo < hi within 1e-10 of each other that the per-pair
    range check decides differently."""
    lo, hi = BRACKETS[gap]
    side = refused(cls, gap, lo)
    assert refused(cls, gap, hi) != side, "the bracket no longer encloses an edge"
    while hi - lo > 1e-10 * hi:
        mid = 0.5 * (lo + hi)
        if refused(cls, gap, mid) == side:
            lo = mid
        else:
            hi = mid
    return lo, hi


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.int64)


def assert_same(got, want, what):
    if isinstance(want, str):
        assert got == want, what
        return
    assert not isinstance(got, str), (what, got)
    for g, w in zip(got, want):
        g, w = np.asarray(g, dtype=float), np.asarray(w, dtype=float)
        assert np.all(np.abs(g - w) <= REL * np.maximum(1.0, np.abs(w))), what


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap", ["affine", "linear"])
def test_one_range_decision_on_every_route_level_and_fill(cls, gap):
    lo, hi = edge(cls, gap)
    cases = [lo, hi] + ([T_LANE_CASE] if gap == "affine" else [])
    if gap == "affine":
        assert refused(cls, gap, T_LANE_CASE)
    log = {T: function(cls, gap, T, "log", "scalar_fallback") for T in cases}
    for T in cases:
        want = {impl: outcome(lambda: function(cls, gap, T, impl, "scalar_fallback")) for impl in IMPLS}
        if isinstance(want["scaled"], str):
            assert want["scaled"].startswith("ulmora: soft path: this pair's dynamic range does not fit")
        for level in LEVELS:
            got = {impl: routes(cls, gap, T, impl, level) for impl in IMPLS}
            for impl in IMPLS:
                for route, r in got[impl].items():
                    assert_same(r, want[impl], (T, level, impl, route))
            # Each route's own fallback, bit for bit: the log pass where
            # "scaled" refused, the scaled result it gave otherwise.
            for route, scaled in got["scaled"].items():
                expect = log[T] if isinstance(scaled, str) else scaled
                for g, w in zip(got["scaled_or_log"][route], expect):
                    assert np.array_equal(bits(g), bits(w)), (T, level, route)
