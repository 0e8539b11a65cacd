"""A soft temperature is admitted up to the largest double, but the soft
score T*log Z of a pair then may not fit one: GATTACA / GATCA has log Z of
about 8.88 at such temperatures (nearly the log of its number of
alignments), so T*log Z at T = 1e308 is about 8.9e308. Such a pair is
refused as a soft range refusal (ValueError naming the temperature) on every
route, under every soft_impl, and no soft success holds +inf; pairs whose
T*log Z still fits (a log Z below about 1.79) compute as before."""
import math
import re

import numpy as np
import pytest

import ulmora_ext as u
from reference import outcome

HUGE = 1e308
BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
PAIR_OF = {u.SeqPairBatch: u.SeqPair, u.SeqPairBatchDouble: u.SeqPairDouble}
SUFFIX = {u.SeqPairBatch: "", u.SeqPairBatchDouble: "_double"}
BASE = {("linear", "global"): "nw", ("linear", "local"): "sw",
        ("affine", "global"): "nw_affine", ("affine", "local"): "sw_affine"}
TYPES = list(BASE)
IMPLS = ["scaled", "scaled_or_log", "log"]
FILLS = ["interpair", "striped", "rowwise"]
GUIDES = ["eager", "lazy", "posterior"]
OVERFLOW = re.compile(
    r"ulmora: soft path: the soft score T\*log Z of this pair \(lengths (\d+) x (\d+)\) does not "
    r"fit a double at soft temperature 1e\+308: log Z is (\S+), so T\*log Z is about (\S+), "
    r"beyond the largest double \(1\.8e\+308\)\. Lower the temperature\.")
# Pairs 1, 3, 5 and 7 overflow; the others (log Z below 1.79) fit. Eight
# short pairs of one parameter record make lane groups under fill "interpair".
# Each pair that fits has several alignments or none of any step, so that its
# log Z stays clear of zero for the scaled pass (a pair with one alignment has
# log Z = S / T, which the scaled pass refuses at such temperatures).
SEQS_A = ["A", "GATTACA", "A", "GATTACA", "", "GATTACAG", "C", "GATTACA"]
SEQS_B = ["C", "GATCA", "A", "GATTCA", "", "GATCA", "C", "GACA"]
OVERFLOWING = [1, 3, 5, 7]


def params():
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, 1.0, 3.0, 1.0)


def function(cls, gap, mode):
    return getattr(u, BASE[(gap, mode)] + "_soft_grad" + SUFFIX[cls])


def refusal(call):
    r = outcome(call)
    assert isinstance(r, str), f"a soft success at T = 1e308: {r}"
    return r


def per_pair(cls, gap, mode, i, **kwargs):
    """The module function's refusal of pair i, which names no pair."""
    return refusal(lambda: function(cls, gap, mode)(SEQS_A[i], SEQS_B[i], params(), temperature=HUGE,
                                                     **kwargs))


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("band", [0, 2])
def test_the_module_functions_refuse_a_soft_score_beyond_the_double_range(cls, gap, mode, impl, band):
    f = function(cls, gap, mode)
    message = refusal(lambda: f("GATTACA", "GATCA", params(), band=band, soft_impl=impl,
                                temperature=HUGE))
    m = OVERFLOW.fullmatch(message)
    assert m is not None, message
    assert (m.group(1), m.group(2)) == ("7", "5")
    # log Z as the message gives it: the one of a temperature whose score fits.
    score, _ = f("GATTACA", "GATCA", params(), band=band, soft_impl=impl, temperature=1e300)
    assert float(m.group(3)) == pytest.approx(score / 1e300, rel=1e-5)
    assert float(m.group(4)) == pytest.approx(score / 1e300 * 1e308, rel=1e-2)
    # Every soft_impl gives this refusal, not another one.
    assert message == per_pair(cls, gap, mode, 1, band=band)


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", [t for t in TYPES if t[1] == "global"])
def test_a_soft_score_that_fits_still_computes(cls, gap, mode):
    # (Local pairs hold more alignments: A / A has 7, log 7 = 1.95, which overflows.)
    f = function(cls, gap, mode)
    for a, b in zip(SEQS_A, SEQS_B):
        if (a, b) in [(SEQS_A[i], SEQS_B[i]) for i in OVERFLOWING]:
            continue
        score, grad = f(a, b, params(), temperature=HUGE)
        assert math.isfinite(score) and 0.0 <= score <= 1.8e308, (a, b, score)
        assert np.all(np.isfinite(grad.to_dict()["matrix"]))
    # Just below the edge: T * log Z of GATTACA / GATCA at T = 2e307 is about 1.8e308.
    score, _ = f("GATTACA", "GATCA", params(), temperature=1e307)
    assert math.isfinite(score) and score > 1e307


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("impl", IMPLS)
def test_a_pair_refuses_it_under_its_index(cls, impl):
    for call in ("align_full", "score_and_grad"):
        sp = PAIR_OF[cls]("GATTACA", "GATCA", params(), grad_mode="soft")
        sp.soft_temperature = HUGE
        sp.soft_impl = impl
        message = refusal(getattr(sp, call))
        assert message == per_pair(cls, "affine", "global", 1) + " (pair 0)"
        assert sp.score is None and sp.grad is None


def soft_batch(cls, gap, fill, impl, threads=2, guide="eager"):
    b = cls(threads, gap_model=gap, mode="global", grad_mode="soft")
    b.fill = fill
    b.soft_impl = impl
    b.soft_guide = guide
    return b


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap", ["linear", "affine"])
@pytest.mark.parametrize("fill", FILLS)
@pytest.mark.parametrize("impl", IMPLS)
def test_batch_passes_refuse_the_lowest_overflowing_pair(cls, gap, fill, impl):
    want = per_pair(cls, gap, "global", OVERFLOWING[0]) + f" (pair {OVERFLOWING[0]})"
    for guide in GUIDES:
        for keep_paths in (False, True):
            b = soft_batch(cls, gap, fill, impl, guide=guide)
            b.add_many(SEQS_A, SEQS_B, params())
            b.soft_temperature = HUGE
            assert refusal(lambda: b.score_and_grad(keep_paths=keep_paths)) == want, (guide, keep_paths)
            # No pair holds +inf: the refused ones have no score at all.
            assert all(b[i].score is None for i in OVERFLOWING)
            for i in range(len(b)):
                assert b[i].score is None or math.isfinite(b[i].score)
    # Banded: guides at T = 1, then the band at the huge temperature (a band
    # admits fewer alignments, so its log Z is its own).
    b = soft_batch(cls, gap, fill, impl)
    b.add_many(SEQS_A, SEQS_B, params())
    b.score_and_grad()
    b.soft_temperature = HUGE
    banded = refusal(lambda: b.banded_grad(3))
    assert banded.endswith(f" (pair {OVERFLOWING[0]})"), banded
    m = OVERFLOW.fullmatch(banded[: -len(f" (pair {OVERFLOWING[0]})")])
    assert m is not None and (m.group(1), m.group(2)) == ("7", "5"), banded
    # align(), full and banded around the diagonal: the module function's refusal.
    s = soft_batch(cls, gap, fill, impl)
    s.soft_temperature = HUGE
    assert refusal(lambda: s.align(SEQS_A, SEQS_B, params())) == want
    assert refusal(lambda: s.align(SEQS_A, SEQS_B, params(), band=3)) == (
        per_pair(cls, gap, "global", OVERFLOWING[0], band=3) + f" (pair {OVERFLOWING[0]})")


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("fill", FILLS)
def test_a_batch_of_pairs_that_fit_computes_them_at_the_huge_temperature(cls, fill):
    keep = [i for i in range(len(SEQS_A)) if i not in OVERFLOWING]
    a, b = [SEQS_A[i] for i in keep], [SEQS_B[i] for i in keep]
    bt = soft_batch(cls, "affine", fill, "scaled")
    bt.soft_temperature = HUGE
    bt.add_many(a, b, params())
    # Their scores fit, but not their sum: the pass raises after it, its
    # results kept.
    with pytest.raises(OverflowError, match=r"^ulmora: the pass total "):
        bt.score_and_grad()
    want = [function(cls, "affine", "global")(x, y, params(), temperature=HUGE)[0] for x, y in zip(a, b)]
    assert bt.scores() == pytest.approx(want, rel=1e-12)
    assert np.all(np.isfinite(bt.scores()))
