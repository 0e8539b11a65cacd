"""Soft results at the edges of precision, each against an oracle the code
does not share (a sum over every alignment, the log pass, the per-pair
result): the scaled pass refuses a pair whose soft score T*log Z it would
round away (a huge temperature against the scores)."""
import math

import numpy as np
import pytest

import ulmora_ext as u
from reference import outcome
from soft_routes import RANGE_MESSAGE, Case, LEVELS, check

INF = math.inf


def dna(match, mismatch):
    m = np.full((4, 4), float(mismatch))
    np.fill_diagonal(m, float(match))
    return m


# ---------------------------------------------------------------- the scaled pass at huge temperatures

ONE_ALIGNMENT = [
    Case("gaps forbidden", "GATTACA", "GATCACA", "global", "linear", True, dna(2, -1), (INF, INF, INF, INF)),
    Case("B empty", "ACG", "", "global", "linear", True, dna(2, -1), (3.0, 1.0, 3.0, 1.0)),
    Case("B empty, affine, float", "ACG", "", "global", "affine", False, dna(2, -1), (3.0, 1.0, 3.0, 1.0)),
]


@pytest.mark.parametrize("case", ONE_ALIGNMENT, ids=repr)
def test_one_alignment_at_a_huge_temperature_keeps_its_score(case):
    # The soft score of a pair with one alignment is that alignment's score,
    # at every temperature.
    S = case.function()(case.a, case.b, case.params, temperature=1.0, soft_impl="log")[0]
    for T in (1e4, 1e6, 1e10, 1e16, 1e17, 1e300):
        for level in LEVELS:
            f = case.function()
            scaled = outcome(lambda: f(case.a, case.b, case.params, temperature=T, kernel=level))
            assert isinstance(scaled, str) and scaled.startswith(RANGE_MESSAGE), (T, level, scaled)
            for impl in ("scaled_or_log", "log"):
                s, _ = f(case.a, case.b, case.params, temperature=T, soft_impl=impl, kernel=level)
                assert abs(s - S) <= 1e-12 * abs(S), (T, level, impl, s, S)
    # Every route keeps one verdict, and scaled_or_log the log pass's result.
    check(case, [1.0, 1e6, 1e300])


def test_the_scaled_pass_keeps_pairs_whose_score_it_holds():
    # Many alignments: log Z stays near the log of their number however
    # huge T is, and the scaled pass computes the pair.
    case = ONE_ALIGNMENT[1]
    for T in (1.0, 1e6, 1e300):
        s, _ = u.nw_soft_grad_double("GATTACA", "GATCA", case.params, temperature=T)
        ref, _ = u.nw_soft_grad_double("GATTACA", "GATCA", case.params, temperature=T, soft_impl="log")
        assert abs(s - ref) <= 1e-12 * abs(ref), (T, s, ref)
