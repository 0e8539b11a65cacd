"""The eight score functions against the reference DP, bit for bit."""
import random

import numpy as np
import pytest

import reference as ref
import ulmora_ext as u

FUNCTIONS = {  # base name -> (affine, local)
    "nw_score": (False, False),
    "sw_score": (False, True),
    "nw_score_affine": (True, False),
    "sw_score_affine": (True, True),
}
PRECISIONS = [("", np.float32), ("_double", np.float64)]


def make_params(kind, seed=0):
    rng = np.random.default_rng(seed)
    if kind == "integer":
        m = rng.integers(-3, 4, (4, 4)).astype(float)
        np.fill_diagonal(m, 4.0)
        return u.AlignParams(m, "ACGT", 3.0, 1.0, 2.0, 2.0)
    if kind == "real":  # rounding differs between precisions
        m = rng.normal(0.0, 1.5, (4, 4)) + 2.0 * np.eye(4)
        return u.AlignParams(m, "ACGT", 1.3, 0.7, 0.9, 0.45)
    if kind == "ties":  # many equal candidates
        return u.AlignParams(np.eye(4), "ACGT", 0.0, 1.0, 0.0, 1.0)
    if kind == "negative_gaps":
        m = rng.integers(-2, 3, (4, 4)).astype(float)
        return u.AlignParams(m, "ACGT", -1.0, 0.5, 2.0, -0.25)
    raise ValueError(kind)


def random_seq(rng, lo, hi):
    return "".join(rng.choice("ACGT") for _ in range(rng.randint(lo, hi)))


def pairs():
    rng = random.Random(7)
    fixed = [("", ""), ("", "ACG"), ("TTGA", ""), ("A", "A"), ("A", "C"), ("GATTACA", "GCATGCT"),
             ("ACGTACGT", "TGCA"), ("AAAA", "AAAAAAAA")]
    return fixed + [(random_seq(rng, 1, 14), random_seq(rng, 1, 14)) for _ in range(6)]


PAIRS = pairs()
PARAM_KINDS = ["integer", "real", "ties", "negative_gaps"]


def call(base, suffix, a, b, p, **kw):
    return getattr(u, base + suffix)(a, b, p, **kw)


@pytest.mark.parametrize("kind", PARAM_KINDS)
@pytest.mark.parametrize("suffix,T", PRECISIONS)
@pytest.mark.parametrize("base", FUNCTIONS)
def test_full_dp_scores_equal_reference(base, suffix, T, kind):
    affine, local = FUNCTIONS[base]
    p = make_params(kind)
    for a, b in PAIRS:
        expected = ref.viterbi(a, b, p, T, affine, local)[0]
        got = call(base, suffix, a, b, p)
        assert isinstance(got, float)
        assert got == expected, (a, b)


@pytest.mark.parametrize("suffix,T", PRECISIONS)
@pytest.mark.parametrize("base", FUNCTIONS)
def test_every_isa_level_gives_the_same_bits(base, suffix, T):
    p = make_params("real", seed=3)
    for a, b in PAIRS:
        scores = {level: call(base, suffix, a, b, p, kernel=level)
                  for level in u.available_isa_levels() + ["auto"]}
        assert len(set(scores.values())) == 1, (a, b, scores)
        assert scores["auto"] == ref.viterbi(a, b, p, T, *FUNCTIONS[base])[0]


@pytest.mark.parametrize("kind", ["integer", "real", "negative_gaps"])
@pytest.mark.parametrize("suffix,T", PRECISIONS)
@pytest.mark.parametrize("base", FUNCTIONS)
def test_banded_scores_equal_reference(base, suffix, T, kind):
    affine, local = FUNCTIONS[base]
    p = make_params(kind, seed=5)
    for a, b in PAIRS:
        for band in (1, 2, 5):
            expected = ref.viterbi(a, b, p, T, affine, local, band=band)[0]
            assert call(base, suffix, a, b, p, band=band) == expected, (a, b, band)


@pytest.mark.parametrize("suffix,T", PRECISIONS)
@pytest.mark.parametrize("base", FUNCTIONS)
def test_band_covering_the_row_equals_full_dp(base, suffix, T):
    p = make_params("real", seed=11)
    for a, b in PAIRS:
        full = call(base, suffix, a, b, p)
        assert call(base, suffix, a, b, p, band=max(len(b), 1)) == full
        assert call(base, suffix, a, b, p, band=len(b) + 7) == full


def aligned_strings(a, b, rng):
    """A random alignment of a and b as two gapped strings."""
    i = j = 0
    out_a, out_b = [], []
    while i < len(a) or j < len(b):
        moves = []
        if i < len(a) and j < len(b):
            moves.append("D")
        if i < len(a):
            moves.append("B")
        if j < len(b):
            moves.append("A")
        s = rng.choice(moves)
        out_a.append(a[i] if s in "DB" else "-")
        out_b.append(b[j] if s in "DA" else "-")
        i += s in "DB"
        j += s in "DA"
    return "".join(out_a), "".join(out_b)


@pytest.mark.parametrize("suffix,T", PRECISIONS)
@pytest.mark.parametrize("base", FUNCTIONS)
def test_guides_from_aligned_strings(base, suffix, T):
    affine, local = FUNCTIONS[base]
    p = make_params("integer", seed=2)
    rng = random.Random(3)
    for a, b in PAIRS:
        if not a and not b:
            continue
        aa, bb = aligned_strings(a, b, rng)
        guide = u.guide_j_from_aligned(aa, bb)
        for band in (0, 1, 3):
            expected = ref.viterbi(a, b, p, T, affine, local, band=band, guide=guide)[0]
            got = call(base, suffix, a, b, p, band=band, aligned_a=aa, aligned_b=bb)
            assert got == expected, (a, b, aa, bb, band)


@pytest.mark.parametrize("base", FUNCTIONS)
def test_scores_are_optimal_over_every_alignment(base):
    affine, local = FUNCTIONS[base]
    p = make_params("integer", seed=9)
    rng = random.Random(5)
    for _ in range(12):
        a, b = random_seq(rng, 0, 4), random_seq(rng, 0, 4)
        assert call(base, "_double", a, b, p) == ref.enumerate_best(a, b, p, affine, local)


@pytest.mark.parametrize("base", FUNCTIONS)
def test_long_pair_agrees_between_levels_and_precision_families(base):
    # Long enough for every traceback route choice; integer parameters make
    # float and double agree exactly.
    rng = random.Random(13)
    a, b = random_seq(rng, 700, 700), random_seq(rng, 650, 650)
    p = make_params("integer", seed=4)
    scores = {call(base, suffix, a, b, p, kernel=level)
              for suffix, _ in PRECISIONS for level in u.available_isa_levels()}
    assert len(scores) == 1


def test_empty_and_one_sided_problems():
    p = make_params("real", seed=1)
    d = p.to_dict()
    for suffix, T in PRECISIONS:
        assert getattr(u, "nw_score" + suffix)("", "", p) == 0.0
        assert getattr(u, "nw_score_affine" + suffix)("", "ACG", p) == float(
            -(T(3) * T(d["gap_extend_a"]) + T(d["gap_open_a"])))
        assert getattr(u, "nw_score" + suffix)("ACGT", "", p) == float(
            -(T(4) * T(d["gap_extend_b"])))
        assert getattr(u, "sw_score_affine" + suffix)("", "ACG", p) == 0.0
