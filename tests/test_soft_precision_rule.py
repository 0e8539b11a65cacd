"""The scaled pass's precision rule, against oracles it does not share (the
log pass, the score of a pair's only alignment, the factors' roundings in
decimal arithmetic): the soft score keeps 1e-12 of max(|T*log Z|, S), S the
largest finite |cost| of a step the pair's paths can take, and the pass
refuses a pair only where its steps' roundings (one step's, their walk along
the path, and each factor's own rounding repeated by its steps) could exceed
that (a huge temperature against a pair with few alignments), with a message
that names that cause. Near-zero soft scores of
ordinary pairs and long local pairs are admitted; every route and level
gives one verdict; and the log pass's counts at high temperatures hold the
stated agreement with the scaled pass's."""
import decimal
import math
import random
import re

import numpy as np
import pytest

import ulmora_ext as u
from soft_routes import STEP, Case, LEVELS, ROUTES, admitted, cost_scale, rule_need, run, verdict
from reference import outcome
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


# (case, S): the cost scale the precision refusal names, of one-alignment
# pairs at T = 1e10: the steps the pair's paths can take, and only those.
def _scale_matrix(x, y):
    m = dna(2.0, -1.0)
    m[x, y] = 40.0  # one letter of A (row x) against one of B (column y)
    return m


SCALES = [
    (Case("affine run: open + extension", "ACG", "", "global", "affine", True, dna(2, -1), (0.5, 0.25, 3.0, 1.0)), "4"),
    (Case("linear run: the extension", "ACG", "", "global", "linear", True, dna(2, -1), (0.5, 0.25, 3.0, 1.0)), "1"),
    (Case("B empty: no gap in A", "ACGT", "", "global", "affine", True, dna(2, -1), (50.0, 20.0, 3.0, 1.0)), "4"),
    (Case("A empty: no gap in B", "", "ACGT", "global", "affine", True, dna(2, -1), (3.0, 1.0, 50.0, 20.0)), "4"),
    (Case("a letter B lacks", "AAC", "AAC", "global", "linear", True, _scale_matrix(0, 2), (INF,) * 4), "2"),
    (Case("a letter A lacks", "AAC", "AAC", "global", "linear", True, _scale_matrix(2, 0), (INF,) * 4), "2"),
    (Case("letters both read", "AGC", "GAC", "global", "linear", True, _scale_matrix(0, 2), (INF,) * 4), "40"),
]


@pytest.mark.parametrize("case,scale", SCALES, ids=[c[0].name for c in SCALES])
def test_the_cost_scale_counts_the_steps_the_pair_can_take(case, scale):
    assert f"{cost_scale(case):g}" == scale
    for level in LEVELS:
        got = outcome(lambda: case.function()(case.a, case.b, case.params, temperature=1e10, kernel=level))
        assert isinstance(got, str) and f"(the largest finite |cost| of a step is {scale})" in got, (level, got)


# ---------------------------------------------------------------- both sides of the boundary

def steps_of(case):
    # The one path of these pairs: the diagonal, or every letter against a gap.
    return max(len(case.a), len(case.b))


def switch(case, lo, hi):
    """Adjacent-enough temperatures lo < hi with the per-pair pass admitting
    the pair at lo and refusing it at hi."""
    f = case.function()
    refused = lambda T: isinstance(outcome(lambda: f(case.a, case.b, case.params, temperature=T)), str)
    assert not refused(lo) and refused(hi), (case, lo, hi)
    for _ in range(40):
        mid = math.sqrt(lo * hi)
        lo, hi = (lo, mid) if refused(mid) else (mid, hi)
    return lo, hi


# (case, what decides it): pairs of one alignment, whose soft score is its
# score at every T. The rule admits them surely up to T_high, where the
# tolerance holds its most (one step, the walk of the steps' roundings, and
# every factor rounded by its bound along the path), and refuses them
# surely from T_low, where it no longer holds the least (one step and the
# walk); in between the factors' own roundings, summed by count, decide,
# and the pass admits the pair just below its switch within the tolerance
# and refuses it just above.
BOUNDARY = [
    (ONE[0], "|soft| = 11 against S = 2"),
    (ONE[2], "|soft| = 6 against S = 4 (open + extension)"),
    (Case("score 0", "AGT", "ATG", "global", "linear", True,
          np.vstack([dna(2, -1)[:1], np.full((1, 4), 100.0), dna(2, -1)[2:]]), (INF, INF, INF, INF)),
     "S = 2 of the pair's own letters against a soft score of 0"),
    (Case("score 0, affine, float", "AGT", "ATG", "global", "affine", False,
          np.vstack([dna(2, -1)[:1], np.full((1, 4), 100.0), dna(2, -1)[2:]]), (INF, 5.0, INF, 5.0)),
     "S = 2: a forbidden open leaves the extension of 5 unread"),
    (Case("gap run of 160", "", "ACGT" * 40, "global", "affine", True, dna(2, -1), (0.5, 0.25, 0.5, 0.25)),
     "one run of 160 letters repeats one factor"),
    (Case("run of 300 in B, linear", "ACGT" * 75, "", "global", "linear", True, dna(2, -1), (1.0, 0.3, 1.0, 0.7)),
     "300 steps of one extension"),
    (Case("200 A/A", "A" * 200, "A" * 200, "global", "linear", True, dna(2, -1), (INF, INF, INF, INF)),
     "200 steps of one substitution"),
]


@pytest.mark.parametrize("case,why", BOUNDARY, ids=[c[1] for c in BOUNDARY])
def test_pairs_on_both_sides_of_the_boundary(case, why):
    scale = cost_scale(case)
    exact = soft_of(case, 1.0)
    room = max(abs(exact), scale) * REL
    low, _ = rule_need(scale, 1.0, steps_of(case))
    t_low = room / low
    # T_high: the largest T at which the most the rule asks still fits.
    t_high = t_low
    while verdict(exact, scale, t_high, steps_of(case)) is not True:
        t_high *= 0.99
    lo, hi = switch(case, 0.97 * t_high, 1.03 * t_low)
    for T, admits in ((0.97 * t_high, True), (lo, True), (hi, False), (1.03 * t_low, False)):
        want = soft_of(case, T)
        assert abs(want - exact) <= 1e-14 * max(1.0, abs(exact))
        check_routes(case, T, want, admits)


def factor_rounding(factor, cost, T):
    """log(factor) - cost/T, exactly enough: the rounding a factor carries."""
    with decimal.localcontext() as c:
        c.prec = 60
        return float(decimal.Decimal(factor).ln() - decimal.Decimal(cost) / decimal.Decimal(T))


def test_a_repeated_factor_that_rounds_far_is_refused():
    # 200 steps of A against A: one factor exp(2/T), read 200 times, which
    # moves T*log Z by 200 T e. Where that leaves the tolerance the pass must
    # refuse the pair; where it leaves room for one step and the walk of the
    # steps' roundings as well, it admits it within the tolerance.
    case = BOUNDARY[-1][0]
    tol = REL * 400.0
    low, _ = rule_need(2.0, 1.0, 200)
    seen = {True: 0, False: 0}
    for k in range(200):
        T = tol / low * (0.3 + 0.7 * k / 200)
        e = factor_rounding(math.exp(2.0 * (1.0 / T)), 2.0, T)
        if abs(e) < 2.0 ** -56 or 2.0 ** -54 > abs(e) > 2.0 ** -55:
            continue
        far = 200 * T * abs(e) > tol
        if not far and (low + 200 * abs(e)) * T > tol:
            continue  # one step and the walk decide it
        got = outcome(lambda: case.function()(case.a, case.b, case.params, temperature=T))
        if far:
            assert isinstance(got, str) and got.startswith(PRECISION.format(m=200, n=200)), (T, e, got)
        else:
            assert not isinstance(got, str) and abs(got[0] - 400.0) <= tol, (T, e, got)
        seen[far] += 1
    assert seen[True] >= 10 and seen[False] >= 10, seen


def test_the_figures_the_readme_quotes_of_the_rule():
    # One alignment of score 11 against S = 2 (7 steps): admitted up to
    # T = 3,000 at least, refused from 5,400, and at T = 1,000 within 4e-13 (the pass switches at 4,537.0).
    case = ONE[0]
    assert verdict(11.0, cost_scale(case), 3000.0, 7) is True and verdict(11.0, cost_scale(case), 5400.0, 7) is False
    for level in LEVELS:
        assert abs(soft_of(case, 1e3, "scaled", level) - 11.0) <= 4e-13
    # A soft score of 0 summed over 99 steps of both signs (S = 2): refused
    # at T = 2,000, where its result would be 7 times the tolerance from 0.
    zero = Case("99 steps", "ACG" * 33, "ATT" * 33, "global", "linear", True, dna(2, -1), (INF, INF, INF, INF))
    assert cost_scale(zero) == 2.0 and soft_of(zero, 2000.0) == 0.0
    assert verdict(0.0, 2.0, 2000.0, 99) is False
    for level in LEVELS:
        with pytest.raises(ValueError, match="lose its precision"):
            zero.function()(zero.a, zero.b, zero.params, temperature=2000.0, kernel=level)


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
    for text in ("what its steps round (one step's products and sums, their random walk along the paths, and "
                 "each factor exp(s/T)'s own rounding times the expected steps that repeat it) stays within the "
                 "soft score's tolerance, 1e-12*max(|T*log Z|, S), S the largest finite |cost| of a step the pair's "
                 "paths can take",
                 "A finite step cost beyond ~708*T whose paths could weigh in Z is refused for its range.",
                 "The passes' soft scores agree to 1e-12*max(|T*log Z|, S), so near zero to 1e-12*S"):
        assert text in doc, cls
