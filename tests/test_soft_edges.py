"""The scaled soft pass at the edge of its range. Just above the temperature
where soft_impl="scaled" starts to refuse a pair, it must not return lost
counts, infinite or NaN entries as a success; every route (module functions,
banded, SeqPair, fill "striped" and "interpair", align()) at every level and
in both precisions must refuse, fall back or succeed alike; and
"scaled_or_log" must never refuse a pair that the log pass computes.

Each case is checked at two temperatures: the adjacent doubles on either
side of an edge of the per-pair scaled pass at scalar_fallback (found by
bisection), or at a given temperature. The reference is the log pass, whose
exponentials lose about (m + n) |log Z / T| ulps at these temperatures: the
agreement asked of a scaled result is 1e-12 relative, or that loss when it
is larger."""
import math
import struct

import numpy as np
import pytest

import ulmora_ext as u
from soft_routes import Case, LEVELS, ROUTES, check, run


def next_up(x):
    return struct.unpack("<d", struct.pack("<q", struct.unpack("<q", struct.pack("<d", x))[0] + 1))[0]


def refused(case, T):
    return isinstance(run(case, "function", T, "scaled", "scalar_fallback"), str)


def edge(case, lo=1e-4, hi=100.0):
    """Adjacent doubles lo < hi: the per-pair pass refuses at lo, computes at hi."""
    assert refused(case, lo) and not refused(case, hi), case
    while next_up(lo) < hi:
        mid = math.sqrt(lo * hi)
        if not lo < mid < hi:
            mid = next_up(lo)
        if refused(case, mid):
            lo = mid
        else:
            hi = mid
    return lo, hi


# ------------------------------------------------------------- known cases

CASES = [
    # Local affine double: just above the edge (log Z / T = 709.7) the factor
    # of the V-V count lay below the normal range and was flushed: V-V 0.0
    # where the log pass gives 1.0, as a success.
    Case("VA_VA_lost_count", "VA", "VA", "local", "affine", True, [[4.1, -1.7], [-0.7, 2.4721862494710183]],
         [6.135668988070465, 1.1, 4.3, 0.1], alphabet="AV", T=0.009260360035118619),
    # Successes whose gap_open_a was -inf (a product overflowed).
    Case("EIA_LHVA_inf_gradient", "EIA", "LHVA", "local", "affine", True,
         [[206.84338839618295, -2.4539274630120107, -1.9, 0.3, -2.654094734289741, -1.7],
          [-3.8, 6.3, -0.8, 0.30000000000000004, 0.30000000000000004, -0.9],
          [1.1, -3.8, 4.3, -1.1, 0.1, -3.920557644255893],
          [-0.7, 0.3, 0.1, 4.1, -2.1, -0.9227966956712634],
          [-3.8, 0.30000000000000004, 0.2, -1.8, 5.3, -0.7],
          [-3.175687886379444, -3.9, -4.1, -0.7, -1.9, 5.3]],
         [7.1, 1.4430346924719673, 7.7, 0.3], alphabet="AEHILV", T=0.29200639665358574),
    Case("AGA_AGTA_inf_gradient", "AGA", "AGTA", "global", "affine", False,
         [[551.9680828035305, 0.1, -1.7, -3.7], [-3.7, 5.171640596328641, -3.1, 1.3],
          [0.351853908359237, -3.1, 4.1, -3.8], [-1.1572007128551518, -0.8, -3.7, 3.1]],
         [7.7, 0.1, 5.801485401436236, 0.30000000000000004], T=0.7796258979496484),
    # Float: "scaled_or_log" refused with a NaN gradient below the edge, and
    # a lane returned -inf and a lost A-A count there.
    Case("TGA_TA_float_edge", "TGA", "TA", "local", "affine", False,
         [[544.8252999858595, 0.04096213535696369, -1.8, -1.7], [1.2, 4.01573238314836, -1.7, -2.1],
          [-4.333346611142988, -0.8, 1.1, -3.1], [-1.7, -3.3573190556835435, -2.1, 6.593253757625506]],
         [0.2331459227880036, 0.30000000000000004, 4.1, 0.1]),
    # A lane computed what the per-pair pass refused (a count of the latter
    # lost to a flushed factor).
    Case("global_16x16_lane_verdict", "ATGCCCGCTGGACATA", "ATGCGCTGGACATGTA", "global", "affine", False,
         [[6.797412012267969, -2.6789200533379507, 1.1, -0.7], [0.3, 5.3, -0.8, -1.7],
          [-3.7, -1.284612166865346, 1.1, -3.1], [-1.7, -3.9, 1.3, 6.3]],
         [4.0954425860977395, 0.1, 7.1, 0.3]),
    # A row whose maximum reached 2^1023 was rescaled by 2^-1023, which is no
    # normal double: the row became 0 and two counts of 1.0 were lost.
    Case("TATAT_row_at_2_1023", "TATAT", "TAACTCAGACA", "local", "linear", False,
         [[5.3, 4.4, -3.1, 4.2], [-1.4, 3.1, -2.0, -0.6], [-3.3, 6.5, 3.6, 3.6], [4.5, 0.8, 4.0, 180.89153121353587]],
         [0.5, 5.4, 3.2, 7.6]),
    # Gap bonuses: a lane rescaled its row sums with the row, flushing one
    # far below the row's maximum that carried 2.8 horizontal steps.
    Case("T_TAT_lane_sum_flushed", "T", "TAT", "local", "linear", True,
         [[3.4, -3.8, 1.6, 6.8], [-0.8, 5.7, 0.5, 2.9], [-3.2, -2.8, 6.5, 3.0], [-1.6, 6.4, 2.8, 3.9]],
         [-19.5, -25.0, -15.4, -24.8]),
    # Values that come within rounding of a limit at the edge: the levels'
    # roundings decide it otherwise unless the baseline pass judges.
    Case("GTGTGGAC_edge_by_rounding", "GTGTGGAC", "ATTTCGTA", "local", "affine", True,
         [[3.0, 2.2, -0.5, -0.3], [3.7, 598.26630930613, -2.9, 7.0], [6.5, -2.7, 2.6, 2.4], [-1.5, 5.2, 0.1, 2.2]],
         [-0.3, 1.1, 2.5, 3.0]),
    Case("ACCT_TTG_edge_by_rounding", "ACCTATCCTTACGGATCCGGCGGAGG", "TTG", "local", "affine", False,
         [[2.1, -1.6, -1.1, 5.0], [3.6, 2.1, 3.6, 1.6], [1.4, 6.6, 2.3, 2.0], [4.7, -2.6, -0.7, 6.6]],
         [7.4, -33.6, 21.3, -24.4]),
]


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_known_edge_cases(case):
    check(case, [case.T] if case.T is not None else edge(case))


def test_the_lost_count_is_back():
    """The V-V count of VA / VA is 1.0 on every route, not 0.0."""
    case = CASES[0]
    for level in LEVELS:
        for route in ROUTES:
            s, g = run(case, route, case.T, "scaled", level)
            assert abs(g[3] - 1.0) < 1e-12, (level, route, g[3])


# ---------------------------------------------------------- the bisection

def random_case(k):
    """Case k of the sweep: the eight problem types in turn, with one large
    match score (exp(S / T) and log Z / T reach ln DBL_MAX together), with
    moderate scores on longer pairs (log Z / T reaches it first), or with
    gap bonuses (negative costs, steps weighing up to e^40 and more)."""
    rng = np.random.default_rng(1000 + k)
    mode = ["global", "local"][k % 2]
    gap = ["linear", "affine"][(k // 2) % 2]
    double = (k // 4) % 2 == 1
    kind = ["big", "big", "moderate", "bonus"][(k // 8) % 4]
    longest = 12 if kind == "big" else 30
    la, lb = rng.integers(1, longest, size=2)
    a = "".join(rng.choice(list("ACGT"), la))
    b = "".join(rng.choice(list("ACGT"), lb))
    m = np.round(rng.uniform(-4, 7, (4, 4)), 1)
    np.fill_diagonal(m, np.round(rng.uniform(1, 7, 4), 1))
    gaps = np.round(rng.uniform(-1, 8, 4), 1)
    if kind == "big":
        m[k % 4, k % 4] = rng.uniform(20, 600)
    elif kind == "bonus":
        gaps = np.round(rng.uniform(-40, 8, 4), 1)
        if gap == "affine":
            gaps[0], gaps[2] = abs(gaps[0]), abs(gaps[2])
    return Case(f"sweep{k}_{kind}_{mode}_{gap}_{'double' if double else 'float'}", a, b, mode, gap, double, m, gaps)


SWEEP = [random_case(k) for k in range(40)]


@pytest.mark.parametrize("case", SWEEP, ids=repr)
def test_bisected_edge(case):
    check(case, edge(case))
