"""A score of exactly zero is +0.0 wherever a score leaves the library: the
module functions (score, hard and soft, both precisions, banded or not), a
batch's pass totals, scores(), its pair views, align()'s BatchResult and a
standalone SeqPair, at every level, fill and grad_mode. The fills reach an
exact zero as +0.0 or -0.0 by their order of operations, so these cases (zero
costs, -0.0 costs, empty sequences) are where the routes could part; `==`
cannot see the sign, so zeros are compared by their bits."""
import random

import numpy as np
import pytest

import ulmora_ext as u
from test_align_stream import BATCHES, SUFFIX, TYPES, module_fn

LEVELS = u.available_isa_levels()
FILLS = ["interpair", "striped", "rowwise"]
PAIR_OF = {u.SeqPairBatch: u.SeqPair, u.SeqPairBatchDouble: u.SeqPairDouble}
CLASS_OF = {suffix: cls for cls, suffix in SUFFIX.items()}
PLUS_ZERO = 0


def bits(x):
    return int(np.float64(x).view(np.int64))


def zero_params(kind):
    """Costs under which most global scores are exactly zero (every pair can
    be aligned by free gaps, a mismatch costs): +0.0 everywhere, -0.0 gaps and
    matches, or the -0.0 gap extensions of the reported case."""
    if kind == "zeros":
        return u.AlignParams(np.zeros((4, 4)), "ACGT", 0.0, 0.0, 0.0, 0.0)
    m = np.full((4, 4), -1.0)
    if kind == "minus_zeros":
        np.fill_diagonal(m, -0.0)
        return u.AlignParams(m, "ACGT", -0.0, -0.0, -0.0, -0.0)
    np.fill_diagonal(m, 0.0)
    return u.AlignParams(m, "ACGT", 0.0, -0.0, 0.0, -0.0)


KINDS = ["zeros", "minus_zeros", "minus_zero_extends"]


def zero_corpus():
    """Empty sides, and enough pairs of like length that the lanes group them."""
    rng = random.Random(5)
    a, b = ["", "A", "", "ACGT"], ["A", "", "", "AC"]
    for k in range(24):
        n = 4 + k % 5
        a.append("".join(rng.choice("ACGT") for _ in range(n)))
        b.append("".join(rng.choice("ACGT") for _ in range(n + rng.randint(-2, 2))))
    return a, b


def expect_score(got, want, what):
    """got equals want (the module function at scalar_fallback, to rounding
    for soft scores) and, when zero, is +0.0."""
    if isinstance(want, tuple):
        assert got == pytest.approx(want[0], rel=1e-12, abs=1e-12), what
    else:
        assert got == want, what
    if got == 0.0:
        assert bits(got) == PLUS_ZERO, what


def first(r):
    return r[0] if isinstance(r, tuple) else r


@pytest.mark.parametrize("suffix", ["", "_double"])
@pytest.mark.parametrize("kind", KINDS)
def test_module_functions_return_plus_zero_at_every_level(suffix, kind):
    p = zero_params(kind)
    a, b = zero_corpus()
    zeros = 0
    for gap, mode in TYPES:
        for grad_mode in ("none", "hard", "soft"):
            fn = module_fn(CLASS_OF[suffix], gap, mode, grad_mode)
            for band in (0, 2):
                for x, y in zip(a, b):
                    got = [first(fn(x, y, p, band=band, kernel=lv)) for lv in LEVELS]
                    zeros += sum(g == 0.0 for g in got)
                    what = (gap, mode, grad_mode, band, x, y)
                    if grad_mode == "soft":  # the soft levels agree to rounding
                        assert np.allclose(got, got[0], rtol=1e-12, atol=0.0), (what, got)
                    else:
                        assert len({bits(g) for g in got}) == 1, (what, got)
                    assert all(bits(g) == PLUS_ZERO for g in got if g == 0.0), (what, got)
    assert zeros > 1000


def batch_scores(cls, gap, mode, grad_mode, fill, level, a, b, p):
    """(what, score) for every score the batch's routes return."""
    batch = cls(2, gap_model=gap, mode=mode, grad_mode=grad_mode)
    batch.fill = fill
    batch.add_many(a, b, p, kernel=level)
    out = [("score_and_grad total", batch.score_and_grad())]
    out += [(("scores", i), s) for i, s in enumerate(batch.scores())]
    out += [(("view", i), batch[i].score) for i in range(len(a))]
    out.append(("banded_grad total", batch.banded_grad(2)))
    out += [(("around the guide", i), s) for i, s in enumerate(batch.scores())]
    out += [(("align", i), s) for i, s in enumerate(batch.align(a, b, p, kernel=level).scores)]
    out += [(("banded align", i), s)
            for i, s in enumerate(batch.align(a, b, p, band=2, kernel=level).scores)]
    return out


def oracle(what, grad_mode, want, want_banded):
    """The module function's result a batch route must give, or None where
    only its sign is checked: the totals, and the soft band around a guide
    (the module functions band the diagonal). The band around a hard guide
    holds the optimum."""
    if not isinstance(what, tuple):
        return None
    route, i = what
    if route == "banded align":
        return want_banded[i]
    if route == "around the guide" and grad_mode == "soft":
        return None
    return want[i]


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("grad_mode", ["none", "hard", "soft"])
def test_batch_routes_return_plus_zero_under_every_fill_and_level(cls, gap, mode, grad_mode):
    a, b = zero_corpus()
    fn = module_fn(cls, gap, mode, grad_mode)
    for kind in KINDS:
        p = zero_params(kind)
        want = [fn(x, y, p, kernel="scalar_fallback") for x, y in zip(a, b)]
        want_banded = [fn(x, y, p, band=2, kernel="scalar_fallback") for x, y in zip(a, b)]
        zeros = 0
        for level in LEVELS:
            for fill in FILLS:
                for what, got in batch_scores(cls, gap, mode, grad_mode, fill, level, a, b, p):
                    where = (kind, level, fill, what)
                    w = oracle(what, grad_mode, want, want_banded)
                    if w is not None:
                        expect_score(got, w, where)
                        zeros += got == 0.0
                    elif got == 0.0:
                        assert bits(got) == PLUS_ZERO, where
        assert zeros > 0, kind


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
def test_a_standalone_pair_returns_plus_zero(cls, gap, mode):
    a, b = zero_corpus()
    for kind in KINDS:
        p = zero_params(kind)
        for level in LEVELS:
            for x, y in zip(a[:8], b[:8]):
                pair = PAIR_OF[cls](x, y, p, gap_model=gap, mode=mode, kernel=level)
                score, _ = pair.score_and_grad()
                for what, s in (("score_and_grad", score), ("score", pair.score)):
                    assert s == 0.0 and bits(s) == PLUS_ZERO, (kind, level, x, y, what)


def test_the_reported_case():
    """nw_score("", "A") with gap_extend_a = -0.0: once -0.0 at the SIMD levels."""
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    p = u.AlignParams(m, "ACGT", 0.0, -0.0, 0.0, -0.0)
    for name in ("nw_score", "nw_score_affine"):
        for suffix in SUFFIX.values():
            fn = getattr(u, name + suffix)
            assert [bits(fn("", "A", p, kernel=lv)) for lv in LEVELS] == [PLUS_ZERO] * len(LEVELS)
