"""The striped per-pair kernels from Python: every ISA level this CPU runs
gives the scores and hard gradients (so the paths) of "scalar_fallback", and
the score-only variant chosen by ULMORA_SCORE_VARIANT never changes a score.

Parameters are integer-valued (but for one case of costs on a fine grid, for
the kernels' exact-cost check), so every other sum is exact; the C++ kernel
harness covers real-valued parameters, and test_rounding_ties.py the ties that
rounding makes.
"""
import os
import random
import subprocess
import sys

import numpy as np
import pytest

import reference as ref
import ulmora_ext as u

ALPHA = "ACGT"
LEVELS = u.available_isa_levels()
SIMD = LEVELS[1:]
SCORE_FUNCS = ["nw_score", "sw_score", "nw_score_affine", "sw_score_affine"]
GRAD_FUNCS = ["nw_grad", "sw_grad", "nw_affine_grad", "sw_affine_grad"]
SUFFIXES = ["", "_double"]


def params(kind):
    if kind == "integer":
        m = np.full((4, 4), -2.0)
        np.fill_diagonal(m, 3.0)
        m[0, 2] = m[2, 0] = 1.0
        return u.AlignParams(m, ALPHA, 3.0, 1.0, 2.0, 1.0)
    if kind == "ties":  # every substitution equal, free gaps: ties everywhere
        return u.AlignParams(np.ones((4, 4)), ALPHA, 0.0, 0.0, 0.0, 0.0)
    if kind == "negative_gaps":
        m = np.full((4, 4), -1.0)
        np.fill_diagonal(m, 2.0)
        return u.AlignParams(m, ALPHA, -1.0, 0.5, 2.0, -0.25)
    if kind == "all_negative":  # local: no positive cell, the empty alignment
        return u.AlignParams(-np.ones((4, 4)) - np.eye(4), ALPHA, 1.0, 1.0, 1.0, 1.0)
    if kind == "long_gap":  # cheap extension: one horizontal gap through the row
        m = np.full((4, 4), -4.0)
        m[0, 0] = 40.0
        return u.AlignParams(m, ALPHA, 1.0, 0.125, 3.0, 2.0)
    raise ValueError(kind)


def pairs():
    rng = random.Random(14)

    def s(n):
        return "".join(rng.choice(ALPHA) for _ in range(n))

    cases = [("integer", "", ""), ("integer", "ACG", ""), ("integer", "", "TTGA")]
    for n in (1, 2, 7, 15, 16, 17, 33, 100):
        cases.append(("integer", s(rng.randint(1, 40)), s(n)))
    cases += [("ties", s(9), s(17)), ("ties", s(30), s(33)),
              ("negative_gaps", s(12), s(16)), ("negative_gaps", s(25), s(70)),
              ("all_negative", s(10), s(35)),
              ("long_gap", "AA", "C" * 69 + "A"), ("long_gap", "A", "G" * 40 + "A")]
    return cases


PAIRS = pairs()


def grad_vector(g):
    d = g.to_dict()
    return np.concatenate([d["matrix"].ravel(),
                           [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


@pytest.mark.parametrize("level", SIMD)
@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("name", SCORE_FUNCS)
def test_scores_equal_the_scalar_fallback(name, suffix, level):
    fn = getattr(u, name + suffix)
    for kind, a, b in PAIRS:
        p = params(kind)
        want = fn(a, b, p, kernel="scalar_fallback")
        got = fn(a, b, p, kernel=level)
        assert repr(got) == repr(want), (kind, a, b, got, want)  # a zero's sign too


@pytest.mark.parametrize("level", SIMD)
@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("name", GRAD_FUNCS)
def test_hard_gradients_equal_the_scalar_fallback(name, suffix, level):
    fn = getattr(u, name + suffix)
    for kind, a, b in PAIRS:
        p = params(kind)
        want_s, want_g = fn(a, b, p, kernel="scalar_fallback")
        got_s, got_g = fn(a, b, p, kernel=level)
        assert repr(got_s) == repr(want_s), (kind, a, b)
        np.testing.assert_array_equal(grad_vector(got_g), grad_vector(want_g), err_msg=f"{kind} {a} {b}")


def test_local_pairs_without_a_positive_cell_score_zero():
    p = params("all_negative")
    for level in LEVELS:
        for suffix in SUFFIXES:
            s, g = getattr(u, "sw_affine_grad" + suffix)("ACGTTG", "TTGCAACG", p, kernel=level)
            assert s == 0.0
            assert not grad_vector(g).any()
            assert getattr(u, "sw_score_affine" + suffix)("ACGTTG", "TTGCAACG", p, kernel=level) == 0.0


def test_costs_on_a_fine_grid_are_not_taken_for_exact():
    """Costs of magnitude 1000 on the 2^-10 grid are exact as floats, but the
    sums along a path need more fraction bits than a float of 2^15 keeps, so
    the kernels must keep the scalar fill's order of additions (regrouped,
    the SIMD levels scored 39000.01171875 and 39000.0078125 here)."""
    q = 2.0 ** -10
    m = np.array([[1000 + q, -(999 + q)], [-(999 + q), 1000 + q]])
    p = u.AlignParams(m, "AC", 500 + q, 100 + q, 500 + q, 100 + q)
    a, b = "A" * 40, "A" * 20 + "C" * 5 + "A" * 20
    want = ref.viterbi(a, b, p, np.float32, True, False)[0]
    assert want == 39000.015625
    for level in LEVELS:
        got = [u.nw_score_affine(a, b, p, kernel=level), u.sw_score_affine(a, b, p, kernel=level),
               u.nw_affine_grad(a, b, p, kernel=level)[0]]
        assert got == [want] * 3, level


@pytest.mark.parametrize("b", ["C" * 69 + "A", "G" * 40 + "A", "T" * 15 + "A"])
def test_long_gap_crossing_every_lane_matches_the_reference(b):
    # One cheap horizontal gap through the whole row: every lane boundary.
    p = params("long_gap")
    for suffix, T in (("", np.float32), ("_double", np.float64)):
        want = ref.viterbi("AA", b, p, T, True, False)[0]
        for level in LEVELS:
            assert getattr(u, "nw_score_affine" + suffix)("AA", b, p, kernel=level) == want, level


CHILD = """
import ulmora_ext as u, numpy as np, random
rng = random.Random(3)
m = np.full((4, 4), -2.0); np.fill_diagonal(m, 3.0)
ps = [u.AlignParams(m, "ACGT", 3.0, 1.0, 2.0, 1.0), u.AlignParams(m, "ACGT", -1.0, 0.5, 2.0, -0.25),
      u.AlignParams(m, "ACGT", 1.0, -0.5, 1.0, 0.5)]
out = []
for level in u.available_isa_levels():
    for p in ps:
        for k in range(6):
            a = "".join(rng.choice("ACGT") for _ in range(rng.randint(0, 40)))
            b = "".join(rng.choice("ACGT") for _ in range(rng.randint(0, 90)))
            for f in ("nw_score_affine", "sw_score_affine", "nw_score", "sw_score"):
                for s in ("", "_double"):
                    out.append(repr(getattr(u, f + s)(a, b, p, kernel=level)))
print(" ".join(out))
"""


def run_child(variant):
    env = dict(os.environ)
    env.pop("ULMORA_SCORE_VARIANT", None)
    if variant is not None:
        env["ULMORA_SCORE_VARIANT"] = variant
    module_dir = os.path.dirname(u.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_score_variant_never_changes_a_score():
    # Each child resolves the variant once; the random pairs repeat in every child.
    results = {v: run_child(v) for v in (None, "twopass", "fused3", "junk")}
    base = results[None]
    assert len(base) > 0
    for variant, got in results.items():
        assert got == base, variant
