"""The Hirschberg, best-cell and row-segment kernels from Python.

The module functions take the Hirschberg route for affine pairs whose A is
longer than their hb_cutoff of 512: float global and local by the prefix-max
carry, double global by the exact carry (both "auto"). Local pairs start with
the best-cell passes. Banded calls fill their rows through the row-segment
kernels in double precision. Every level this CPU runs must give the scores
and hard gradients (so the paths) of "scalar_fallback".

Integer-valued parameters keep every sum exact; real-valued ones round, and
the SIMD leaves still give the scalar leaf's bytes (ties made by rounding
included). Through a batch, cutoffs of 1-3 rows take every pair down to its
leaves.
"""
import random
import string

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


# --------------------------------------------------------------------------
# Through a batch, at cutoffs of 1-3 rows: every pair recurses to its leaves.
#
# Each sequence of the random pairs uses a letter at most once, so a gradient
# row (which counts letter pairs) names every matched cell (i, j): equal rows
# mean equal matched cells and equal gap counts between them. Only the order
# of an X run beside a Y run escapes it; the stored paths, read where the pair
# views have read-outs, see that too.

LETTERS = string.ascii_letters + string.digits  # 62 symbols


def letter_params(kind):
    k = len(LETTERS)
    rng = np.random.default_rng(15)
    if kind == "integer":
        m = rng.integers(-4, 2, size=(k, k)).astype(float)
        np.fill_diagonal(m, rng.integers(3, 7, size=k))
        return u.AlignParams(m, LETTERS, 3.0, 1.0, 2.0, 1.0)
    if kind == "real":
        m = rng.normal(-0.6, 0.7, size=(k, k))
        np.fill_diagonal(m, rng.uniform(1.0, 2.5, size=k))
        return u.AlignParams(m, LETTERS, 1.3, 0.37, 0.9, 0.61)
    if kind == "costly_mismatch":  # a gap in A beside one in B beats a mismatch
        m = np.full((k, k), -12.0)
        np.fill_diagonal(m, 4.0)
        return u.AlignParams(m, LETTERS, 1.0, 1.0, 2.0, 1.0)
    if kind == "long_gap":  # dyadic, so float sums stay exact
        m = np.full((k, k), -4.0)
        np.fill_diagonal(m, 6.0)
        return u.AlignParams(m, LETTERS, 2.0, 0.125, 5.0, 1.5)
    if kind == "ties":  # every substitution equal: co-optimal paths everywhere
        return u.AlignParams(np.ones((k, k)), LETTERS, 1.0, 0.0, 0.0, 1.0)
    if kind == "all_negative":
        return u.AlignParams(-np.ones((k, k)) - np.eye(k), LETTERS, 1.0, 1.0, 1.0, 1.0)
    raise ValueError(kind)


def letter_pairs():
    rng = random.Random(151)
    pairs = []
    for shape in range(90):
        perm = rng.sample(LETTERS, len(LETTERS))
        kind = shape % 5
        if kind == 0:  # tall: vertical runs cross the split rows, so blocks start in a gap
            a, b = perm[:rng.randint(12, 45)], rng.sample(LETTERS, rng.randint(1, 6))
        elif kind == 1:  # wide: long horizontal runs inside the leaves' rows
            a, b = perm[:rng.randint(4, 9)], rng.sample(LETTERS, rng.randint(25, 62))
        elif kind == 2:
            a, b = perm[:rng.randint(1, 40)], rng.sample(LETTERS, rng.randint(0, 40))
        else:  # related: deletions, substitutions and insertions of unused letters
            k = rng.randint(6, 40)
            a, fresh, b = perm[:k], perm[k:], []
            for c in a:
                r = rng.random()
                if r < 0.1:
                    continue
                if r < 0.25 and fresh:
                    b.append(fresh.pop())
                    continue
                b.append(c)
                while fresh and rng.random() < 0.12:
                    b.append(fresh.pop())
            if kind == 4:
                a, b = b, a
        pairs.append(("".join(a), "".join(b)))
    return pairs


LETTER_PAIRS = letter_pairs()


def four_letter_pairs():
    # Four of the letters, repeated: many co-optimal paths, some of them with
    # other counts, so a tie rule that differs can show in the rows.
    rng = random.Random(152)

    def s(lo, hi):
        return "".join(rng.choice(ALPHA) for _ in range(rng.randint(lo, hi)))

    pairs = []
    for k in range(45):
        a = s(4, 40)
        b = (related(a, rng, sub=0.2, indel=0.1), s(0, 40), s(1, 5))[k % 3]
        pairs.append((b, a) if k % 2 else (a, b))
    return pairs


FOUR_LETTER_PAIRS = four_letter_pairs()
# Empty sequences, and one horizontal gap of 150 columns through a row, global
# and (second pair) local: at every level's width it crosses every lane.
GAP_PAIRS = [("", ""), ("abc", ""), ("", "abc"), ("abcd", "ab" + "Z" * 150 + "cd"),
             ("abcdefghijklmnop", "abcdefgh" + "Z" * 150 + "ijklmnop")]
NEGATIVE_PAIRS = LETTER_PAIRS[:12]
NEGATIVE = letter_params("all_negative")
# (pairs, parameters, exact sums). The real-valued sums round.
SEGMENTS = [(LETTER_PAIRS, letter_params("integer"), True),
            (LETTER_PAIRS, letter_params("costly_mismatch"), True),
            (FOUR_LETTER_PAIRS, letter_params("integer"), True),
            (FOUR_LETTER_PAIRS, letter_params("ties"), True),
            (GAP_PAIRS, letter_params("long_gap"), True),
            (NEGATIVE_PAIRS, NEGATIVE, True),
            (LETTER_PAIRS[::3], letter_params("real"), False)]
SCORE_ONLY = {("linear", "global"): "nw_score", ("linear", "local"): "sw_score",
              ("affine", "global"): "nw_score_affine", ("affine", "local"): "sw_score_affine"}


def stored_paths(batch):
    # The pair views' read-outs, where this build has them.
    if not hasattr(batch[0], "aligned"):
        return None
    return [(batch[i].guide_j, batch[i].aligned()) for i in range(len(batch))]


def batch_results(cls, gap, mode, traceback, fill, cutoffs, level):
    batch = cls(2, traceback, gap_model=gap, mode=mode, grad_mode="hard")
    batch.fill = fill
    for pairs, p, _ in SEGMENTS:
        batch.add_many([a for a, _ in pairs], [b for _, b in pairs], p, kernel=level)
    out = []
    for c in cutoffs:
        batch.hb_cutoff = c
        batch.score_and_grad(keep_paths=True)
        mats, gaps = batch.grads()
        rows = np.concatenate([mats.reshape(len(batch), -1), gaps], axis=1)
        out.append((batch.scores(), rows, stored_paths(batch)))
    return out


BATCH_CASES = [(cls, gap, mode, tb, "interpair")
               for cls in (u.SeqPairBatch, u.SeqPairBatchDouble)
               for gap in ("linear", "affine") for mode in ("global", "local")
               for tb in ("hirschberg", "hirschberg_pmax")]
# Whole tables by the double row fill, against the scalar fill.
BATCH_CASES += [(u.SeqPairBatchDouble, "affine", mode, tb, "rowwise")
                for mode in ("global", "local") for tb in ("pointers", "scores")]


@pytest.mark.parametrize("level", SIMD)
@pytest.mark.parametrize("cls,gap,mode,traceback,fill", BATCH_CASES,
                         ids=lambda v: v.__name__ if isinstance(v, type) else v)
def test_batch_routes_at_small_cutoffs_equal_the_scalar_fallback(cls, gap, mode, traceback, fill,
                                                                   level):
    cutoffs = (1, 2, 3) if traceback.startswith("hirschberg") else (512,)  # the default
    suffix = "_double" if cls is u.SeqPairBatchDouble else ""
    score_only = getattr(u, SCORE_ONLY[(gap, mode)] + suffix)
    cases = [(a, b, p, exact) for pairs, p, exact in SEGMENTS for a, b in pairs]
    best = [score_only(a, b, p, kernel=level) for a, b, p, _ in cases]
    want = batch_results(cls, gap, mode, traceback, fill, cutoffs, "scalar_fallback")
    got = batch_results(cls, gap, mode, traceback, fill, cutoffs, level)
    negative = [i for i, (_, _, p, _) in enumerate(cases) if p is NEGATIVE]
    for cutoff, (ws, wr, wp), (gs, gr, gp) in zip(cutoffs, want, got):
        for i, (a, b, p, exact) in enumerate(cases):
            at = f"cutoff {cutoff}, pair {i} ({len(a)} x {len(b)})"
            assert repr(gs[i]) == repr(ws[i]), at
            np.testing.assert_array_equal(gr[i], wr[i], err_msg=at)
            if exact:
                # The path's own score is the best score (for the prefix-max
                # carry too, with exact ramps), and its counts give it.
                assert gs[i] == best[i], at
                assert gs[i] == gr[i] @ grad_vector(p), at
        assert gp == wp
        if mode == "local":
            assert not gs[negative].any() and not gr[negative].any()
