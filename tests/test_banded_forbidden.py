"""Banded alignment with forbidden moves (minus-infinity substitutions, an
infinite gap cost): scores, gradients, guides and stored paths equal the
plain Python banded DP and its score walk (tests/reference.py), where a pair
whose band holds no finite path scores minus infinity and takes the walk its
tie rules give through minus-infinity cells; and every result is the same on
every run, at every thread count, whatever ran before in the same process."""
import math
import random

import numpy as np
import pytest

import reference as ref
import ulmora_ext as u
from test_batch_pass import flat

INF = math.inf
TYPES = [(g, m) for g in ("linear", "affine") for m in ("global", "local")]
GRAD_FN = {("linear", "global"): "nw_grad", ("linear", "local"): "sw_grad",
           ("affine", "global"): "nw_affine_grad", ("affine", "local"): "sw_affine_grad"}
SCORE_FN = {("linear", "global"): "nw_score", ("linear", "local"): "sw_score",
            ("affine", "global"): "nw_score_affine", ("affine", "local"): "sw_score_affine"}
BATCH_DTYPE = [(u.SeqPairBatch, np.float32), (u.SeqPairBatchDouble, np.float64)]
PRECISIONS = [("", np.float32), ("_double", np.float64)]


def forbidding(ea=1.0, eb=1.0):
    """Matches 2, mismatches -1, the A/C and G/T pairs forbidden."""
    S = np.full((4, 4), -1.0) + 3.0 * np.eye(4)
    S[0, 1] = S[1, 0] = S[2, 3] = S[3, 2] = -INF
    return u.AlignParams(u.SubstMatrix(S, "ACGT"), 3.0, ea, 2.0, eb)


# (params, how the lengths differ): an infinite extend cost forbids that gap
# kind, so a global pair whose lengths need it has no finite path at all.
PARAMS = [forbidding(INF, 1.0), forbidding(1.0, INF), forbidding(INF, INF), forbidding()]


def pairs(seed, count, lo=3, hi=14):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        x = "".join(rng.choice("ACGT") for _ in range(rng.randint(lo, hi)))
        y = "".join(rng.choice("ACGT") for _ in range(rng.randint(lo, hi)))
        out.append((x, y))
    return out


def expected(a, b, params, T, gap, mode, band, guide=None):
    """Score and gradient vector of the reference banded fill and walk."""
    affine, local = gap == "affine", mode == "local"
    score = ref.viterbi(a, b, params, T, affine, local, band=band, guide=guide)[0]
    steps, (i0, j0) = ref.score_walk(a, b, params, T, affine, local, band=band, guide=guide)
    mat, gaps = ref.counts(a, b, steps, params, affine, i0, j0)
    return score, np.concatenate([mat.ravel(), gaps])


def same(x, y):
    return np.array_equal(np.asarray(x), np.asarray(y), equal_nan=True)


@pytest.mark.parametrize("suffix,T", PRECISIONS, ids=["float", "double"])
@pytest.mark.parametrize("gap,mode", TYPES)
def test_module_banded_functions_follow_the_reference_walk(suffix, T, gap, mode):
    grad_fn = getattr(u, GRAD_FN[gap, mode] + suffix)
    score_fn = getattr(u, SCORE_FN[gap, mode] + suffix)
    unreachable = 0
    for k, P in enumerate(PARAMS):
        for a, b in pairs(k, 12):
            for band in (1, 2):
                want_score, want_grad = expected(a, b, P, T, gap, mode, band)
                unreachable += want_score == -INF
                runs = [grad_fn(a, b, P, band=band) for _ in range(3)]
                for score, grad in runs:
                    assert score == want_score, (a, b, band)
                    assert same(flat(grad), want_grad), (a, b, band)
                assert score_fn(a, b, P, band=band) == want_score
    if mode == "global":
        assert unreachable > 20  # the cases reach the branch they are about


def long_pairs(seed, count):
    """Unrelated pairs of quite different lengths: under PARAMS[0] or [1] most
    have no finite global path, and a tie walk soon leaves their guide."""
    return pairs(seed, count, lo=40, hi=260)


def batch_outcome(cls, gap, mode, threads, a, b, guide_params, params, band):
    batch = cls(threads, "auto", gap_model=gap, mode=mode, grad_mode="hard")
    batch.add_many(a, b, guide_params)
    batch.score_and_grad()
    guides = [batch[i].guide_j for i in range(len(batch))]
    batch.set_params(params)
    total = batch.banded_grad(band, keep_paths=True)
    mats, gaps = batch.grads()
    return guides, (total, batch.scores().tobytes(), mats.tobytes(), gaps.tobytes(),
                    [batch[i].guide_j for i in range(len(batch))],
                    [batch[i].aligned() for i in range(len(batch))])


@pytest.mark.parametrize("cls,T", BATCH_DTYPE, ids=["float", "double"])
@pytest.mark.parametrize("gap,mode", TYPES)
def test_banded_grad_with_forbidden_moves_is_the_same_on_every_run(cls, T, gap, mode):
    """Guides from finite parameters, then a banded pass under forbidding
    ones, six times at 1 and at 8 threads, with scratch calls in between
    that leave other values in freed memory."""
    rng = random.Random(5)
    a, b = zip(*long_pairs(11, 24))
    guide_params = forbidding()
    ref_outcome = None
    for run in range(6):
        for threads in (1, 8):
            P = PARAMS[run % 2]
            guides, out = batch_outcome(cls, gap, mode, threads, list(a), list(b), guide_params,
                                        PARAMS[0], 3)
            if ref_outcome is None:
                ref_outcome = (guides, out)
            assert guides == ref_outcome[0]
            assert out == ref_outcome[1], (run, threads)
            # Another banded call in between, on other pairs and parameters.
            x, y = long_pairs(rng.randrange(1000), 1)[0]
            getattr(u, GRAD_FN[gap, mode] + ("_double" if T is np.float64 else ""))(x, y, P, band=2)
    guides, out = ref_outcome
    scores = np.frombuffer(out[1], dtype=np.float64)
    mats = np.frombuffer(out[2], dtype=np.float64).reshape(len(a), -1)
    gaps = np.frombuffer(out[3], dtype=np.float64).reshape(len(a), -1)
    if mode == "global":
        assert np.sum(scores == -INF) >= 12
    for i in range(len(a)):
        want_score, want_grad = expected(a[i], b[i], PARAMS[0], T, gap, mode, 3, guide=guides[i])
        assert scores[i] == want_score, i
        assert same(np.concatenate([mats[i], gaps[i]]), want_grad), i
