"""The scaled pass's precision rule, against oracles it does not share (the
log pass, the score of a pair's only alignment): the soft score keeps 1e-12
of max(|T*log Z|, S), S the largest finite |cost| of a step the pair's paths
can take, and the pass refuses a pair only where one step's rounding,
T*2^-50, would exceed that (a huge temperature against a pair with few
alignments), with a message that names that cause. Near-zero soft scores of
ordinary pairs and long local pairs are admitted; every route and level
gives one verdict; and the log pass's counts at high temperatures hold the
stated agreement with the scaled pass's."""
import math
import random
import re

import numpy as np
import pytest

import ulmora_ext as u
from soft_routes import STEP, Case, LEVELS, ROUTES, admitted, cost_scale, run
from test_soft_precision import ONE_ALIGNMENT, dna

INF = math.inf
REL = 1e-12
AMINO = "ACDEFGHIKLMNPQRSTVWY"
PRECISION = ("ulmora: soft path: this pair's dynamic range does not fit the scaled probability-space "
             "forward-backward (lengths {m} x {n}; at soft temperature ")
PRECISION_END = ("), T*log Z would lose its precision: each step's factor exp(s/T) rounds away most of "
                 "s/T). Use soft_impl=\"scaled_or_log\" (falls back per pair) or \"log\".")


def protein():
    # Integer costs of unrelated-pair training sets: mostly negative off the
    # diagonal, so that unrelated global pairs score near zero at some T.
    g = np.random.default_rng(3)
    m = g.integers(-4, 2, size=(20, 20)).astype(float)
    m = np.triu(m) + np.triu(m, 1).T
    np.fill_diagonal(m, g.integers(4, 12, size=20))
    return m


def soft_of(case, T, impl="log", level="scalar_fallback"):
    return case.function()(case.a, case.b, case.params, temperature=T, soft_impl=impl, kernel=level)[0]


def check_routes(case, T, want, admits, routes=ROUTES):
    """Every route at every level: "scaled" within the tolerance of `want`
    or refused with the precision message, as the rule says; "scaled_or_log"
    within it always."""
    tol = REL * max(abs(want), cost_scale(case))
    head = PRECISION.format(m=len(case.a), n=len(case.b))
    for level in LEVELS:
        for route in routes:
            where = (case, T, level, route)
            got = run(case, route, T, "scaled", level)
            if admits:
                assert not isinstance(got, str), (where, got)
                assert abs(got[0] - want) <= tol, (where, got[0], want, tol)
            else:
                # Batches and align() name the pair after the text.
                text = re.sub(r" \(pair \d+\)$", "", got) if isinstance(got, str) else got
                assert isinstance(got, str) and text.startswith(head) and text.endswith(PRECISION_END), (where, got)
            fallback = run(case, route, T, "scaled_or_log", level)
            assert not isinstance(fallback, str), (where, fallback)
            assert abs(fallback[0] - want) <= tol, (where, "scaled_or_log", fallback[0], want)


# ---------------------------------------------------------------- near-zero soft scores of ordinary pairs

# Unrelated global pairs at the temperature where their soft score crosses
# zero (T*log Z grows with T; the log pass puts it within 4e-15 of zero
# there): log Z far below 2^-50/1e-12, so only the cost scale admits them.
NEAR_ZERO = [
    Case("protein affine, T ~ 3", "WRCHMSCVQWFQCFMMHTAGV", "TKDMPKLVPTQCLLIPQVKLHFC", "global", "affine", True,
         protein(), (10.0, 1.0, 10.0, 1.0), AMINO, T=2.999486994077965),
    Case("protein affine, T ~ 1",
         "CKECEQHKLYNWQPSGDLMLNGESCHHCHWDAEIINCMFCDMFDQVTVDRPSMMGHDNHEGHHMFDE",
         "NVRDYTNGESMYTSPIEFACHLGYKDATYHDTLVWEKMTQRCNWKPRHRPVMQMMLAHVHSMHC", "global", "affine", True,
         protein(), (10.0, 1.0, 10.0, 1.0), AMINO, T=1.0006248522338295),
    Case("DNA affine float, T ~ 1.08", "GTCGGAATGAGATGTTGATCTCCTGGGCGCCACAGAGATACCCTCCGCATG",
         "ACCATTTTCACCGTAACGGCGTTTTCATGCTGCAACGAGAT", "global", "affine", False, dna(2, -1),
         (3.0, 1.0, 3.0, 1.0), T=1.0807246186199184),
    Case("DNA linear, T ~ 0.98", "GCCGGTGACTCCTAA", "GCTAAGACATTTCCCTTCAGGGGGGGCTCC", "global", "linear", True,
         dna(2, -1), (0.0, 1.5, 0.0, 1.5), T=0.9817432468690842),
]


@pytest.mark.parametrize("case", NEAR_ZERO, ids=repr)
def test_near_zero_soft_scores_of_ordinary_pairs_are_admitted(case):
    want = soft_of(case, case.T)
    assert abs(want) < 1e-12 and abs(want) / case.T * REL < STEP
    assert admitted(want, cost_scale(case), case.T)
    check_routes(case, case.T, want, admits=True)


def test_a_long_local_non_hit_is_admitted():
    # A search's non-hit: a 64-letter query against a random target whose
    # log Z (about 53) lies far below the m + n that a worst case over the
    # path would ask for; the pass computes it to the last bits.
    rng = np.random.default_rng(1)
    rs = lambda n: "".join(np.array(list("ACGT"))[rng.integers(0, 4, n)])
    case = Case("local non-hit", rs(64), rs(100000), "local", "affine", True, dna(2, -1), (3.0, 1.0, 3.0, 1.0))
    want = soft_of(case, 1.0)
    assert 40.0 < want < 0.00089 * 100064
    check_routes(case, 1.0, want, admits=True, routes=["function", "pair", "striped"])
    for level in LEVELS:
        assert abs(soft_of(case, 1.0, "scaled", level) - want) <= 2e-16 * want


# ---------------------------------------------------------------- one alignment at huge temperatures

ONE = ONE_ALIGNMENT


@pytest.mark.parametrize("case", ONE, ids=repr)
def test_one_alignment_at_a_huge_temperature_is_refused_for_its_precision(case):
    S = case.function()(case.a, case.b, case.params, temperature=1.0, soft_impl="log")[0]
    for T in (1e6, 1e10, 1e17, 1e300):
        # The only alignment's score at every temperature.
        want = soft_of(case, T)
        assert abs(want - S) <= REL * abs(S)
        assert not admitted(want, cost_scale(case), T)
        check_routes(case, T, want, admits=False)


def test_the_precision_message_names_the_temperature_and_the_scale():
    case = ONE[0]
    with pytest.raises(ValueError) as e:
        case.function()(case.a, case.b, case.params, temperature=1e6)
    assert str(e.value) == (
        "ulmora: soft path: this pair's dynamic range does not fit the scaled probability-space "
        "forward-backward (lengths 7 x 7; at soft temperature 1e+06 against the pair's scores (the largest "
        "finite |cost| of a step is 2), T*log Z would lose its precision: each step's factor exp(s/T) "
        "rounds away most of s/T). Use soft_impl=\"scaled_or_log\" (falls back per pair) or \"log\".")
    # A batch names the pair after it; the cause stays.
    b = u.SeqPairBatchDouble(1, gap_model="linear", mode="global", grad_mode="soft")
    b.soft_temperature = 1e6
    b.add_many(["", "GATTACA"], ["", "GATCACA"], case.params)
    with pytest.raises(ValueError) as e:
        b.score_and_grad()
    assert "; at soft temperature 1e+06 against the pair's scores" in str(e.value)
    assert str(e.value).endswith(" (pair 1)")


# ---------------------------------------------------------------- both sides of the boundary

# (case, what decides it): the boundary T* where max(|soft|, S) * 1e-12 =
# T * 2^-50; pairs at 0.97 T* are admitted within the tolerance, at 1.03 T*
# refused.
BOUNDARY = [
    (ONE[0], "|soft| = 11 against S = 2"),
    (ONE[2], "|soft| = 6 against S = 4 (open + extension)"),
    (Case("score 0", "AGT", "ATG", "global", "linear", True,
          np.vstack([dna(2, -1)[:1], np.full((1, 4), 100.0), dna(2, -1)[2:]]), (INF, INF, INF, INF)),
     "S = 2 of the pair's own letters against a soft score of 0"),
    (Case("score 0, affine, float", "AGT", "ATG", "global", "affine", False,
          np.vstack([dna(2, -1)[:1], np.full((1, 4), 100.0), dna(2, -1)[2:]]), (INF, 5.0, INF, 5.0)),
     "S = 2: a forbidden open leaves the extension of 5 unread"),
]


@pytest.mark.parametrize("case,why", BOUNDARY, ids=[c[1] for c in BOUNDARY])
def test_pairs_on_both_sides_of_the_boundary(case, why):
    scale = cost_scale(case)
    exact = soft_of(case, 1.0)
    bound = max(abs(exact), scale) * REL / STEP
    for factor, admits in ((0.97, True), (1.03, False)):
        T = factor * bound
        want = soft_of(case, T)
        assert abs(want - exact) <= 1e-14 * max(1.0, abs(exact))
        assert admitted(want, scale, T) == admits
        check_routes(case, T, want, admits)


def test_the_figures_the_readme_quotes_of_the_rule():
    # One alignment of score 11 against S = 2: kept up to 11 x 1e-12 / 2^-50.
    case = ONE[0]
    assert f"{max(11.0, cost_scale(case)) * REL / STEP:.1f}" == "12384.9"
    for level in LEVELS:
        assert repr(soft_of(case, 1e4, "scaled", level)).startswith("11.0000000000035")
    # The exception: a soft score of 0 summed over 99 steps of both signs,
    # near the bound (T = 2,000 against S = 2) and further from it.
    zero = Case("99 steps", "ACG" * 33, "ATT" * 33, "global", "linear", True, dna(2, -1), (INF, INF, INF, INF))
    assert cost_scale(zero) == 2.0 and soft_of(zero, 2000.0) == 0.0
    for level in LEVELS:
        near = abs(soft_of(zero, 2000.0, "scaled", level))
        assert 6.0 * REL * 2.0 < near <= 1.5e-11
        assert abs(soft_of(zero, 300.0, "scaled", level)) <= 1.3e-12


def test_many_alignments_keep_their_score_at_any_temperature():
    # log Z near the log of their number: far from zero however huge T is.
    case = Case("many", "GATTACA", "GATCA", "global", "affine", True, dna(2, -1), (3.0, 1.0, 3.0, 1.0))
    for T in (1e6, 1e300):
        want = soft_of(case, T)
        check_routes(case, T, want, admits=True, routes=["function", "banded", "striped", "interpair"])


# ---------------------------------------------------------------- the log pass at high temperatures

def long_global_pairs():
    rng = random.Random(315)
    out = []
    for _ in range(2):
        m, n = rng.randint(100, 250), rng.randint(300, 800)
        out.append(("".join(rng.choice("ACGT") for _ in range(m)), "".join(rng.choice("ACGT") for _ in range(n))))
    return out


def count_vector(g):
    d = g.to_dict()
    return np.concatenate([d["matrix"].ravel(), [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


@pytest.mark.parametrize("gap", ["linear", "affine"])
@pytest.mark.parametrize("band", [0, 120])
def test_the_log_pass_counts_at_high_temperatures_agree_with_the_scaled_pass(gap, band):
    # The cells of a global log pass grow to log Z along the path, where each
    # step's small, inexact cost s/T rounds at their size; the scaled pass
    # (exact power-of-two rescaling, a few units of 2^-53 per step) is the
    # reference within 1e-15 here.
    p = u.AlignParams(u.SubstMatrix(dna(2.137, -1.0), "ACGT"), 3.0, 1.0, 3.0, 1.0)
    fn = u.nw_soft_grad_double if gap == "linear" else u.nw_affine_soft_grad_double
    for a, b in long_global_pairs():
        for T in (5.0, 20.0, 50.0, 100.0):
            s_scaled, g_scaled = fn(a, b, p, band=band, temperature=T)
            for level in LEVELS:
                s_log, g_log = fn(a, b, p, band=band, temperature=T, soft_impl="log", kernel=level)
                c_scaled, c_log = count_vector(g_scaled), count_vector(g_log)
                scale = np.max(np.abs(c_scaled))
                assert np.max(np.abs(c_log - c_scaled)) <= REL * scale, (len(a), len(b), T, level)
                assert abs(s_log - s_scaled) <= REL * abs(s_scaled), (len(a), len(b), T, level)


@pytest.mark.parametrize("cls", [u.SeqPairBatch, u.SeqPairBatchDouble, u.SeqPair, u.SeqPairDouble])
def test_the_soft_impl_docstring_states_the_rule(cls):
    doc = " ".join(cls.soft_impl.__doc__.split())
    for text in ("one step's rounding (at most T*2^-50) stays within the soft score's tolerance, "
                 "1e-12*max(|T*log Z|, S), S the largest finite |cost| of a step the pair's paths can take",
                 "The passes' soft scores agree to 1e-12*max(|T*log Z|, S), so near zero to 1e-12*S"):
        assert text in doc, cls
