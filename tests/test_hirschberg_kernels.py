"""The Hirschberg, best-cell and row-segment kernels from Python.

The module functions take the Hirschberg route for affine pairs whose A is
longer than their hb_cutoff of 512: float global and local by the prefix-max
carry, double global by the exact carry (both "auto"). Local pairs start with
the best-cell passes. Banded calls fill their rows through the row-segment
kernels in double precision. Every level this CPU runs must give the scores
and hard gradients (so the paths) of "scalar_fallback".

Integer-valued parameters keep every sum exact, so no rounding can part a SIMD
leaf from the scalar leaf (their one documented difference needs a tie made by
rounding); with real-valued parameters the SIMD levels still agree with each
other. Small cutoffs and deep recursion are covered by the C++ harness.
"""
import random

import numpy as np
import pytest

import ulmora_ext as u

ALPHA = "ACGT"
LEVELS = u.available_isa_levels()
SIMD = LEVELS[1:]
HIRSCHBERG_FUNCS = ["nw_affine_grad", "sw_affine_grad", "nw_affine_grad_double"]


def params(kind):
    if kind == "integer":
        m = np.full((4, 4), -2.0)
        np.fill_diagonal(m, 3.0)
        m[0, 2] = m[2, 0] = 1.0
        return u.AlignParams(m, ALPHA, 4.0, 1.0, 3.0, 1.0)
    if kind == "real":
        m = np.array([[1.3, -0.7, 0.2, -1.1], [-0.7, 1.7, -0.9, 0.1],
                      [0.2, -0.9, 1.1, -0.6], [-1.1, 0.1, -0.6, 1.9]])
        return u.AlignParams(m, ALPHA, 2.3, 0.35, 1.7, 0.45)
    if kind == "all_negative":  # local: no positive cell, the empty alignment
        return u.AlignParams(-np.ones((4, 4)) - np.eye(4), ALPHA, 1.0, 1.0, 1.0, 1.0)
    if kind == "long_gap":  # cheap extension in A: long horizontal runs
        m = np.full((4, 4), -4.0)
        np.fill_diagonal(m, 6.0)
        return u.AlignParams(m, ALPHA, 2.0, 0.125, 6.0, 3.0)
    if kind == "zero_gaps":
        m = np.full((4, 4), -1.0)
        np.fill_diagonal(m, 2.0)
        return u.AlignParams(m, ALPHA, 0.0, 0.0, 0.0, 0.0)
    raise ValueError(kind)


def related(a, rng, sub=0.1, indel=0.05):
    out = []
    for c in a:
        r = rng.random()
        if r < sub:
            out.append(rng.choice(ALPHA))
        elif r < sub + indel:
            continue
        elif r < sub + 2 * indel:
            out.extend([c, "".join(rng.choice(ALPHA) for _ in range(rng.randint(1, 12)))])
        else:
            out.append(c)
    return "".join(out)


def long_pairs():
    rng = random.Random(15)

    def s(n):
        return "".join(rng.choice(ALPHA) for _ in range(n))

    cases = []
    for n in (1, 17, 100, 333):
        cases.append((s(rng.randint(513, 700)), s(n)))
    for _ in range(3):
        a = s(rng.randint(513, 900))
        cases.append((a, related(a, rng)))
    a = s(600)
    cases.append((a, s(300) + a[100:500] + s(50)))  # a local core inside unrelated flanks
    # One horizontal gap inside the rows, across every lane boundary.
    cases.append(("A" * 300 + "G" * 220, "A" * 300 + "C" * 700 + "G" * 220))
    cases.append((s(530), ""))
    return cases


PAIRS = long_pairs()


def grad_vector(g):
    d = g.to_dict()
    return np.concatenate([d["matrix"].ravel(),
                           [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


def run(name, a, b, p, level, **kw):
    s, g = getattr(u, name)(a, b, p, kernel=level, **kw)
    return s, grad_vector(g)


@pytest.mark.parametrize("level", SIMD)
@pytest.mark.parametrize("kind", ["integer", "long_gap", "zero_gaps"])
@pytest.mark.parametrize("name", HIRSCHBERG_FUNCS)
def test_hirschberg_routes_equal_the_scalar_fallback(name, kind, level):
    p = params(kind)
    for a, b in PAIRS:
        want_s, want_g = run(name, a, b, p, "scalar_fallback")
        got_s, got_g = run(name, a, b, p, level)
        assert repr(got_s) == repr(want_s), (len(a), len(b), got_s, want_s)
        np.testing.assert_array_equal(got_g, want_g, err_msg=f"{len(a)} {len(b)}")


@pytest.mark.parametrize("name", HIRSCHBERG_FUNCS)
def test_levels_agree_with_real_parameters(name):
    p = params("real")
    for a, b in PAIRS:
        results = [run(name, a, b, p, level) for level in LEVELS]
        for s, g in results[2:]:
            assert repr(s) == repr(results[1][0])
            np.testing.assert_array_equal(g, results[1][1])
        # The scalar leaf may pick another predecessor of the same value.
        assert results[1][0] == pytest.approx(results[0][0], rel=1e-5, abs=1e-4)


@pytest.mark.parametrize("level", LEVELS)
def test_hirschberg_score_equals_the_score_only_score(level):
    # Exact sums: the score summed along the path is the best score, for the
    # exact carry and (with exact ramps too) the prefix-max one.
    p = params("integer")
    for a, b in PAIRS:
        assert u.nw_affine_grad_double(a, b, p, kernel=level)[0] == \
            u.nw_score_affine_double(a, b, p, kernel=level)
        assert u.nw_affine_grad(a, b, p, kernel=level)[0] == u.nw_score_affine(a, b, p, kernel=level)
        assert u.sw_affine_grad(a, b, p, kernel=level)[0] == u.sw_score_affine(a, b, p, kernel=level)


def test_local_pairs_without_a_positive_cell_are_empty():
    p = params("all_negative")
    rng = random.Random(4)
    a = "".join(rng.choice(ALPHA) for _ in range(600))
    b = "".join(rng.choice(ALPHA) for _ in range(90))
    for level in LEVELS:
        s, g = run("sw_affine_grad", a, b, p, level)
        assert s == 0.0
        assert not g.any()


def test_empty_sequences():
    p = params("integer")
    a = "ACGT" * 140
    for level in LEVELS:
        for name in HIRSCHBERG_FUNCS:
            s, g = run(name, a, "", p, level)
            if name.startswith("sw"):
                assert s == 0.0 and not g.any()
            else:
                assert s == -(3.0 + len(a) * 1.0)
                assert g[-2:].tolist() == [-1.0, -float(len(a))]
            assert run(name, "", "ACG", p, level)[0] == run(name, "", "ACG", p, "scalar_fallback")[0]


BANDED = ["nw_affine_grad_double", "sw_affine_grad_double"]


@pytest.mark.parametrize("level", SIMD)
@pytest.mark.parametrize("kind", ["integer", "real", "negative_gaps"])
@pytest.mark.parametrize("name", BANDED)
def test_banded_rows_equal_the_scalar_fill(name, kind, level):
    # Guide-banded double problems fill every row's band through the row kernel.
    if kind == "negative_gaps":
        m = np.full((4, 4), -1.0)
        np.fill_diagonal(m, 2.0)
        p = u.AlignParams(m, ALPHA, -1.0, 0.5, 2.0, -0.25)
    else:
        p = params(kind)
    rng = random.Random(16)
    for n in (1, 3, 9, 40, 257):
        a = "".join(rng.choice(ALPHA) for _ in range(n))
        b = related(a, rng)
        for band in (1, 2, 7, 300):
            want_s, want_g = run(name, a, b, p, "scalar_fallback", band=band)
            got_s, got_g = run(name, a, b, p, level, band=band)
            assert repr(got_s) == repr(want_s), (n, band)
            np.testing.assert_array_equal(got_g, want_g)
            score = name.replace("_grad", "_score").replace("affine_score", "score_affine")
            assert repr(getattr(u, score)(a, b, p, band=band, kernel=level)) == \
                repr(getattr(u, score)(a, b, p, band=band, kernel="scalar_fallback"))
