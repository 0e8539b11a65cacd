"""Step factors exp(s/T) that leave the normal double range, against an
exact forward pass in decimal arithmetic (reference.exact_soft_score): near
the temperature where a finite cost's factor turns subnormal and then 0, a
default soft pass either refuses the pair with its range message or returns
the soft score within 1e-12 of max(|T*log Z|, S), on every route and level,
and "scaled_or_log" always returns it. Such a factor keeps one or two bits
of its value, and the paths through it can carry all of Z; where they
cannot weigh anything (a finite cost that forbids what it costs), the pair
is still computed."""
import numpy as np
import pytest

import ulmora_ext as u
from reference import exact_soft_score, outcome
from soft_routes import LEVELS, RANGE_MESSAGE, REL, ROUTES, Case, cost_scale, run

INF = float("inf")


def dna(match, mismatch):
    m = np.full((4, 4), float(mismatch))
    np.fill_diagonal(m, float(match))
    return m


SUBNORMAL_GAP = Case(
    "first step of a gap in A subnormal", "AAACAATC", "AAATCAATC", "global", "affine", True,
    [[1.3, -3.9, 0.30000000000000004, -3.9], [-2.9, 1.2181434121149957, 0.2, 0.1874607824209109],
     [1.2, -2.9, 4.1, 1.3], [-0.8, 1.2068274997477648, 1.1, 3.3]],
    (7.7, 0.30000000000000004, 2.1, 0.30000000000000004))

# (case, the cost whose factor crosses, temperatures as cost / T, and those
# of them at which the pair must be computed). At cost / T of 708.4 the
# factor turns subnormal, at 745.1 it rounds to 0.
ROWS = [
    # Every alignment opens a gap in A at 8.0: at T = 0.0107363 the pass
    # returned T log(2 Z), at T = 0.0126586 a soft score of -13.35 for 4.76.
    (SUBNORMAL_GAP, 8.0, [700.0, 708.3, 708.5, 720.0, 745.0, 745.2, 760.0], [700.0]),
    (Case("27 x 27, gaps in B open at 9.1", "GTTGCACCTGCGCGGATAAGGAATATG", "ACGGTTTTGTGGCGCGGCGATGGCCAC",
          "global", "affine", True,
          [[4.23414455888781, -3.3416879717099355, -0.6049034678022283, 0.5994087697871597],
           [-0.44569474753595983, 3.196917603489034, -0.751423261001845, 0.6473001295549068],
           [-3.1119426883530705, -3.4640316855123534, 3.4985567226402514, -1.0232252785213145],
           [-0.6415566640356127, -0.9548737917332479, -0.6585142131333703, 4.501892142718631]],
          (7.9557541060991275, 1.5600334060229362, 7.505749252857328, 1.6394143916637847)),
     7.505749252857328 + 1.6394143916637847, [690.0, 708.5, 722.4, 745.2], []),
    # A mismatch whose paths compete with the matches around a gap.
    (Case("local linear, mismatch -6", "ACGTTGCA", "ACGATGCA", "local", "linear", True, dna(3.0, -6.0),
          (4.0, 4.0, 4.0, 4.0)), 6.0, [700.0, 708.5, 730.0, 745.2, 800.0], []),
    (Case("global linear float, gaps 2", "ACGTACGT", "ACGACGT", "global", "linear", False, dna(1.0, -1.0),
          (2.0, 2.0, 2.0, 2.0)), 2.0, [708.5, 720.0, 745.2], []),
]


def exact(case, T):
    return exact_soft_score(case.a, case.b, case.params, T, case.gap == "affine", case.mode == "local")


def check_range(case, T, must_compute):
    want = exact(case, T)
    tol = REL * max(abs(want), cost_scale(case))
    computed = 0
    for level in LEVELS:
        for route in ROUTES:
            where = (case, T, level, route)
            got = run(case, route, T, "scaled", level)
            if isinstance(got, str):
                assert got.startswith(RANGE_MESSAGE) and "mass lost to underflow" in got, (where, got)
                assert not must_compute, (where, got)
            else:
                computed += 1
                assert abs(got[0] - want) <= tol, (where, got[0], want)
            fallback = run(case, route, T, "scaled_or_log", level)
            assert not isinstance(fallback, str) and abs(fallback[0] - want) <= tol, (where, fallback, want)
    # One verdict on every route and level.
    assert computed in (0, len(LEVELS) * len(ROUTES)), (case, T, computed)


@pytest.mark.parametrize("case,cost,ratios,computed", ROWS, ids=[r[0].name for r in ROWS])
def test_factors_that_leave_the_range(case, cost, ratios, computed):
    for r in ratios:
        check_range(case, cost / r, r in computed)


def test_the_first_pair_is_computed_once_its_factor_is_normal():
    # 6 % above the temperature where the open factor turns normal.
    T = 8.0 / 708.3 * 1.06
    want = exact(SUBNORMAL_GAP, T)
    for level in LEVELS:
        s, _ = u.nw_affine_soft_grad_double(SUBNORMAL_GAP.a, SUBNORMAL_GAP.b, SUBNORMAL_GAP.params,
                                            temperature=T, kernel=level)
        assert abs(s - want) <= REL * abs(want), (level, s, want)


# A finite cost far beyond the range at T = 1 forbids what it costs: its
# factor is 0, and the paths through it weigh e^-10000 against the others,
# so the pass computes the pair (the exact pass gives the soft score of the
# paths without that mismatch).
FORBIDDING = [
    Case(f"mismatch -10000, {mode} {gap}", "ACGTTGCAAGTCCATGAC", "ACGATGCAGTCAGATGAC", mode, gap, True,
         dna(2.0, -10000.0), (3.0, 1.0, 3.0, 1.0)) for mode in ("global", "local") for gap in ("linear", "affine")
]


@pytest.mark.parametrize("case", FORBIDDING, ids=repr)
def test_a_forbidding_finite_cost_is_computed(case):
    check_range(case, 1.0, True)


def test_a_factor_below_the_range_that_the_pair_never_reads():
    # The table's T-T entry overflows below the range at T = 0.01; a pair
    # without T is computed, one that reads it is judged.
    m = dna(2.0, -1.0)
    m[3, 3] = -9.0
    p = u.AlignParams(m, "ACGT", 3.0, 1.0, 3.0, 1.0)
    s, _ = u.nw_affine_soft_grad_double("ACGACG", "ACGCG", p, temperature=0.01)
    assert abs(s - exact_soft_score("ACGACG", "ACGCG", p, 0.01, True, False)) <= REL * abs(s)
    got = outcome(lambda: u.nw_affine_soft_grad_double("ACGT", "ACGT", p, temperature=9.0 / 720.0))
    want = exact_soft_score("ACGT", "ACGT", p, 9.0 / 720.0, True, False)
    assert isinstance(got, str) or abs(got[0] - want) <= REL * abs(want), (got, want)
