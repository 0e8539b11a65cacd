"""Soft-gradient module functions against an enumeration of every alignment.

The oracle lists each alignment of a tiny pair with its score and its event
counts, and forms Z = sum exp(score / T) and the expected counts directly, so
it shares nothing with the forward-backward code it checks.
"""
import math
import random

import numpy as np
import pytest

import ulmora_ext as u
from doc_texts import LOCAL_RULE

ALPHABET = "ACGT"
KINDS = [  # base name, affine, local
    ("nw_soft_grad", False, False),
    ("sw_soft_grad", False, True),
    ("nw_affine_soft_grad", True, False),
    ("sw_affine_soft_grad", True, True),
]
SUFFIXES = ["", "_double"]


def make_params(seed=0, gaps=(1.5, 0.7, 2.0, 0.4), scale=1.0):
    rng = np.random.default_rng(seed)
    m = rng.normal(0.0, 1.0, size=(4, 4)) * scale
    m[np.diag_indices(4)] += 2.0 * scale
    return u.AlignParams(m, ALPHABET, *gaps)


def param_dict(p):
    d = p.to_dict()
    return d["matrix"], d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]


# ------------------------------------------------------------------- oracle

def band_rules(m, n, local, guide, w):
    """lo, hi per row; None guide means whole rows."""
    if guide is None:
        return [0] * (m + 1), [n] * (m + 1)
    lo, hi = [], []
    for i in range(m + 1):
        lo.append(0 if (not local and i == 0) else max(0, guide[i] - w))
        if i < m:
            hi.append(min(n, w + max(guide[i], guide[i + 1] - 1)))
        else:
            hi.append(n if not local else min(n, w + guide[m]))
    return lo, hi


def alignments(m, n, local, guide=None, w=0):
    """Every admissible path as (start cell, list of steps 'D', 'V', 'H')."""
    lo, hi = band_rules(m, n, local, guide, w)

    def in_band(i, j):
        return lo[i] <= j <= hi[i]

    out = []

    def walk(i, j, steps, start):
        if local:
            if in_band(i, j):
                out.append((start, list(steps)))
        elif (i, j) == (m, n):
            out.append((start, list(steps)))
            return
        for step, di, dj in (("D", 1, 1), ("V", 1, 0), ("H", 0, 1)):
            ni, nj = i + di, j + dj
            if ni > m or nj > n or not in_band(ni, nj):
                continue
            # A local alignment takes no step that ends in row 0 or column 0.
            if local and (ni == 0 or nj == 0):
                continue
            steps.append(step)
            walk(ni, nj, steps, start)
            steps.pop()

    if local:
        starts = {(i, j) for i in range(m + 1) for j in range(n + 1)
                  if in_band(i, j) or i == 0 or j == 0}
        for s in sorted(starts):
            walk(s[0], s[1], [], s)
    else:
        walk(0, 0, [], (0, 0))
    return out


def events(a, b, path, affine, p):
    """Score and counts of one alignment: (score, subst dict, nH, oH, nV, oV)."""
    S, oa, ea, ob, eb = param_dict(p)
    (i, j), steps = path
    score, subst = 0.0, {}
    nh = oh = nv = ov = 0
    prev = "D"
    for st in steps:
        if st == "D":
            i, j = i + 1, j + 1
            x, y = a[i - 1], b[j - 1]
            score += S[x, y]
            subst[(x, y)] = subst.get((x, y), 0) + 1
        elif st == "V":
            i += 1
            score -= eb
            nv += 1
            if affine and prev != "V":
                score -= ob
                ov += 1
        else:
            j += 1
            score -= ea
            nh += 1
            if affine and prev != "H":
                score -= oa
                oh += 1
        prev = st
    return score, subst, nh, oh, nv, ov


def oracle(sa, sb, p, affine, local, T, guide=None, w=0):
    """(T log Z, gradient matrix, [open_a, extend_a, open_b, extend_b], best score)."""
    a = [ALPHABET.index(c) for c in sa]
    b = [ALPHABET.index(c) for c in sb]
    evs = [events(a, b, path, affine, p) for path in alignments(len(a), len(b), local, guide, w)]
    best = max(e[0] for e in evs)
    ws = [math.exp((e[0] - best) / T) for e in evs]
    z = math.fsum(ws)
    log_z = best / T + math.log(z)
    mat = np.zeros((4, 4))
    acc = {}
    for wt, e in zip(ws, evs):
        for key, c in e[1].items():
            acc.setdefault(key, []).append(wt * c / z)
    for (x, y), terms in acc.items():
        mat[x, y] = math.fsum(terms)

    def expect(k):
        return math.fsum(wt * e[k] / z for wt, e in zip(ws, evs))

    gaps = [-expect(3) if affine else 0.0, -expect(2), -expect(5) if affine else 0.0, -expect(4)]
    return T * log_z, mat, gaps, best, len(evs)


def diagonal_guide(m, n):
    if m <= 0:
        return [0]
    return [int(math.floor(n * i / m + 0.5)) for i in range(m + 1)]


def guide_from_aligned(x, y):
    g, col = [0], 0
    for cx, cy in zip(x, y):
        if cx != "-" and cy != "-":
            col += 1
            g.append(col)
        elif cy == "-":
            g.append(col)
        else:
            col += 1
    return g


def values(grad):
    d = grad.to_dict()
    return np.concatenate([d["matrix"].ravel(),
                           [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


def close(x, y, rel=1e-12):
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    return np.all(np.abs(x - y) <= rel * np.maximum(1.0, np.abs(y)))


TINY_PAIRS = [("", ""), ("", "ACG"), ("GT", ""), ("A", "A"), ("AC", "CA"), ("ACG", "AG"),
              ("GATT", "GCT"), ("TTAG", "TAGG")]


# ------------------------------------------------------------------- tests

@pytest.mark.parametrize("base,affine,local", KINDS)
@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("impl", ["scaled", "log", "scaled_or_log"])
@pytest.mark.parametrize("T", [0.5, 1.0, 3.0])
def test_full_dp_matches_enumeration(base, affine, local, suffix, impl, T):
    p = make_params(1)
    fn = getattr(u, base + suffix)
    for sa, sb in TINY_PAIRS:
        want_score, want_mat, want_gaps, _, _ = oracle(sa, sb, p, affine, local, T)
        score, grad = fn(sa, sb, p, soft_impl=impl, temperature=T)
        assert close(score, want_score), (sa, sb, score, want_score)
        d = grad.to_dict()
        assert close(d["matrix"], want_mat), (sa, sb)
        got_gaps = [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]
        assert close(got_gaps, want_gaps), (sa, sb, got_gaps, want_gaps)
        if not affine:
            assert d["gap_open_a"] == 0.0 and d["gap_open_b"] == 0.0


BANDED_CASES = [  # seq_a, seq_b, band, aligned_a, aligned_b
    ("GATTA", "GCTA", 1, "", ""),
    ("ACGTA", "AG", 1, "", ""),
    ("AC", "ACGTA", 1, "", ""),
    ("GATTA", "GCTA", 0, "GATTA", "GC-TA"),
    ("ACGT", "AGGT", 1, "AC-GT", "A-GGT"),
    ("AC", "ACGT", 1, "--AC", "ACGT"),
    ("ACGT", "TT", 2, "ACGT", "-TT-"),
]


@pytest.mark.parametrize("base,affine,local", KINDS)
@pytest.mark.parametrize("impl", ["scaled", "log"])
@pytest.mark.parametrize("T", [0.5, 1.0, 3.0])
def test_banded_matches_enumeration_of_the_band(base, affine, local, impl, T):
    p = make_params(2)
    fn = getattr(u, base + "_double")
    for sa, sb, band, xa, xb in BANDED_CASES:
        guide = guide_from_aligned(xa, xb) if xa else diagonal_guide(len(sa), len(sb))
        w = min(band, len(sb))
        want_score, want_mat, want_gaps, _, _ = oracle(sa, sb, p, affine, local, T, guide, w)
        score, grad = fn(sa, sb, p, band=band, aligned_a=xa, aligned_b=xb, soft_impl=impl,
                         temperature=T)
        assert close(score, want_score), (sa, sb, band, score, want_score)
        want = np.concatenate([want_mat.ravel(), want_gaps])
        assert close(values(grad), want), (sa, sb, band)


def random_seq(rng, n):
    return "".join(rng.choice(ALPHABET) for _ in range(n))


@pytest.mark.parametrize("base,affine,local", KINDS)
@pytest.mark.parametrize("T", [0.5, 1.0, 3.0])
def test_scaled_and_log_agree_on_longer_pairs(base, affine, local, T):
    rng = random.Random(7)
    p = make_params(3)
    fn = getattr(u, base + "_double")
    for m, n, band in [(40, 35, 0), (1, 30, 0), (60, 64, 5), (25, 25, 25)]:
        a, b = random_seq(rng, m), random_seq(rng, n)
        s1, g1 = fn(a, b, p, band=band, soft_impl="scaled", temperature=T)
        s2, g2 = fn(a, b, p, band=band, soft_impl="log", temperature=T)
        assert math.isclose(s1, s2, rel_tol=1e-12, abs_tol=1e-12)
        assert close(values(g1), values(g2), 1e-11)


@pytest.mark.parametrize("base,affine,local", KINDS)
@pytest.mark.parametrize("suffix", SUFFIXES)
def test_scaled_rows_rescale_on_long_high_scoring_pairs(base, affine, local, suffix):
    # 300 x 290 related DNA at T = 0.5: log Z grows by about 4 nats per row,
    # far past the 256 * log(2) nats after which a scaled row is rescaled by
    # a power of two, so a wrong factor anywhere in the rescaling shows.
    rng = random.Random(30)
    a = random_seq(rng, 300)
    b = "".join(c for k, c in enumerate(a) if k % 31 != 5)[:290]
    p = make_params(8, gaps=(1.0, 0.5, 1.5, 0.5))
    fn = getattr(u, base + suffix)
    s1, g1 = fn(a, b, p, soft_impl="scaled", temperature=0.5)
    s2, g2 = fn(a, b, p, soft_impl="log", temperature=0.5)
    assert s1 / 0.5 > 4 * 256 * math.log(2)
    assert math.isclose(s1, s2, rel_tol=1e-12)
    assert close(values(g1), values(g2), 1e-10)


@pytest.mark.parametrize("base,affine,local", KINDS)
def test_float_and_double_forms_agree(base, affine, local):
    p = make_params(4)
    for impl, T in [("scaled", 1.0), ("log", 1.0), ("log", 2.0)]:
        s1, g1 = getattr(u, base)("GATTACA", "GCATA", p, soft_impl=impl, temperature=T)
        s2, g2 = getattr(u, base + "_double")("GATTACA", "GCATA", p, soft_impl=impl, temperature=T)
        assert s1 == s2
        assert np.array_equal(values(g1), values(g2))


@pytest.mark.parametrize("base,affine,local", KINDS)
@pytest.mark.parametrize("T", [0.5, 1.0, 3.0])
@pytest.mark.parametrize("band", [0, 2])
def test_gradient_is_the_derivative_of_the_soft_score(base, affine, local, T, band):
    p = make_params(5)
    fn = getattr(u, base + "_double")
    a, b = "GATTACA", "GCTTCA"
    _, grad = fn(a, b, p, band=band, soft_impl="log", temperature=T)
    g = values(grad)
    h = 1e-5
    base_vals = values(p)
    fd = []
    for k in range(len(base_vals)):
        hi, lo = base_vals.copy(), base_vals.copy()
        hi[k] += h
        lo[k] -= h

        def params_of(v):
            return u.AlignParams(v[:16].reshape(4, 4), ALPHABET, *v[16:])

        sp, _ = fn(a, b, params_of(hi), band=band, soft_impl="log", temperature=T)
        sm, _ = fn(a, b, params_of(lo), band=band, soft_impl="log", temperature=T)
        fd.append((sp - sm) / (2 * h))
    assert np.allclose(g, fd, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("base,affine,local", KINDS)
def test_low_temperature_approaches_the_best_score(base, affine, local):
    p = make_params(6)
    fn = getattr(u, base + "_double")
    for sa, sb in [("GATTA", "GCTA"), ("ACGT", "ACGT"), ("TTAG", "AC")]:
        _, _, _, best, count = oracle(sa, sb, p, affine, local, 1.0)
        prev = None
        for T in [1.0, 0.1, 0.01, 0.001]:
            s, _ = fn(sa, sb, p, soft_impl="scaled_or_log", temperature=T)
            # best <= T log sum exp(score/T) <= best + T log(#alignments)
            assert best - 1e-9 <= s <= best + T * math.log(count) + 1e-9
            if prev is not None:
                assert s <= prev + 1e-12
            prev = s
        assert abs(s - best) < 0.01


@pytest.mark.parametrize("base,affine,local", KINDS)
@pytest.mark.parametrize("suffix", SUFFIXES)
def test_band_covering_every_row_equals_full_dp(base, affine, local, suffix):
    rng = random.Random(11)
    p = make_params(7)
    fn = getattr(u, base + suffix)
    for m, n in [(9, 7), (5, 12), (1, 4)]:
        a, b = random_seq(rng, m), random_seq(rng, n)
        for impl in ["scaled", "log"]:
            full = fn(a, b, p, soft_impl=impl)
            banded = fn(a, b, p, band=n + 3, soft_impl=impl)
            assert full[0] == banded[0]
            assert np.array_equal(values(full[1]), values(banded[1]))


@pytest.mark.parametrize("base,affine,local", KINDS)
def test_range_failure_raises_under_scaled_and_falls_back_under_scaled_or_log(base, affine, local):
    big = np.zeros((4, 4))
    big[0, 0] = 800.0  # exp(800) overflows even though no A is aligned here
    p = u.AlignParams(big, ALPHABET, 1.0, 1.0, 1.0, 1.0)
    fn = getattr(u, base + "_double")
    with pytest.raises(ValueError) as e:
        fn("CGT", "GGTCC", p)
    msg = str(e.value)
    assert msg.startswith("ulmora: soft path: this pair's dynamic range does not fit the scaled "
                          "probability-space forward-backward (lengths 3 x 5; ")
    assert msg.endswith("typically a very low temperature or extreme scores). Use "
                        "soft_impl=\"scaled_or_log\" (falls back per pair) or \"log\".")
    assert "overflows \u2014 typically" in msg
    s1, g1 = fn("CGT", "GGTCC", p, soft_impl="scaled_or_log")
    s2, g2 = fn("CGT", "GGTCC", p, soft_impl="log")
    assert s1 == s2 and np.array_equal(values(g1), values(g2))
    want = oracle("CGT", "GGTCC", p, affine, local, 1.0)
    assert close(s1, want[0])
    # A low temperature overflows a moderate score in the same way.
    p2 = make_params(8)
    with pytest.raises(ValueError, match="lengths 2 x 2"):
        fn("AC", "AC", p2, temperature=1e-3)
    s3, _ = fn("AC", "AC", p2, soft_impl="scaled_or_log", temperature=1e-3)
    assert math.isfinite(s3)
    if local:
        return  # local mass never falls below the empty alignments
    # Every factor is representable but the pass's mass falls out of the
    # double range: the kernel itself reports the failure.
    p3 = u.AlignParams(np.full((4, 4), -740.0), ALPHABET, 0.0, 400.0, 0.0, 400.0)
    with pytest.raises(ValueError, match="lengths 1 x 1"):
        fn("A", "A", p3)
    s4, g4 = fn("A", "A", p3, soft_impl="scaled_or_log")
    s5, g5 = fn("A", "A", p3, soft_impl="log")
    assert s4 == s5 and np.array_equal(values(g4), values(g5))
    assert close(s4, oracle("A", "A", p3, affine, local, 1.0)[0])


def test_empty_sequences():
    p = make_params(9)
    for impl in ["scaled", "log"]:
        for T in [1.0, 2.0]:
            s, g = u.nw_soft_grad("", "ACG", p, soft_impl=impl, temperature=T)
            v = values(g)
            assert math.isclose(v[17], -3.0, rel_tol=1e-12)
            assert np.all(v[:16] == 0.0) and v[19] == 0.0 and v[16] == 0.0 and v[18] == 0.0
            assert math.isclose(s, -3 * 0.7, rel_tol=1e-12)
            for fn in [u.sw_soft_grad, u.sw_affine_soft_grad]:
                for a, b in [("", "ACG"), ("GT", "")]:
                    s, g = fn(a, b, p, soft_impl=impl, temperature=T)
                    assert np.all(values(g) == 0.0)
                    assert math.isclose(s, T * math.log(len(a) + len(b) + 1), rel_tol=1e-12)
    assert u.nw_soft_grad_double("", "", p)[0] == 0.0


def test_global_counts_conserve_letters():
    p = make_params(10)
    rng = random.Random(3)
    a, b = random_seq(rng, 30), random_seq(rng, 22)
    for base in ["nw_soft_grad", "nw_affine_soft_grad"]:
        for band in [0, 4]:
            _, g = getattr(u, base + "_double")(a, b, p, band=band, temperature=1.7)
            v = values(g)
            assert math.isclose(v[:16].sum() - v[17], len(b), rel_tol=1e-12)
            assert math.isclose(v[:16].sum() - v[19], len(a), rel_tol=1e-12)


def test_params_are_left_unchanged_and_results_are_new_objects():
    p = make_params(11)
    before = values(p).copy()
    r1 = u.nw_affine_soft_grad("GATTACA", "GCAT", p, soft_impl="log", temperature=2.0)
    r2 = u.nw_affine_soft_grad("GATTACA", "GCAT", p, soft_impl="log", temperature=2.0)
    assert np.array_equal(values(p), before)
    assert r1[1] is not r2[1]
    assert r1[0] == r2[0]
    assert (r1[1] + p).to_dict()["alphabet"] == ALPHABET


def test_defaults_and_keywords():
    p = make_params(12)
    a, b = "GATTA", "GCTA"
    assert u.nw_soft_grad(a, b, p)[0] == u.nw_soft_grad(a, b, p, 0, "", "", "auto", "scaled", 1.0)[0]
    assert u.sw_soft_grad(a, b, p, kernel="scalar_fallback")[0] == u.sw_soft_grad(a, b, p)[0]
    assert u.nw_soft_grad(seq_a=a, seq_b=b, params=p, temperature=2)[0] == \
        u.nw_soft_grad(a, b, p, temperature=2.0)[0]
    with pytest.raises(TypeError):
        u.nw_soft_grad(a, b, None)
    with pytest.raises(TypeError):
        u.nw_soft_grad(a, b, p, band=1.5)


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_docstrings_and_signatures(suffix):
    tail = ("\n\nsoft_impl: \"scaled\" (default) | \"scaled_or_log\" | \"log\" -- see "
            "SeqPairBatch.soft_impl.\ntemperature: T > 0; returns (T*log Z(params/T), expected "
            "counts under params/T) -- see SeqPairBatch.soft_temperature.")
    heads = {
        "nw_soft_grad": "NW global: returns (log_Z, AlignParams grad) \u2014 soft gradient (linear gap).",
        "sw_soft_grad": ("SW local: returns (log_Z, AlignParams grad) \u2014 soft gradient (linear "
                         "gap)." + LOCAL_RULE),
        "nw_affine_soft_grad":
            "NW global: returns (log_Z, AlignParams grad) \u2014 soft gradient (affine gap).",
        "sw_affine_soft_grad":
            "SW local: returns (log_Z, AlignParams grad) \u2014 soft gradient (affine gap)."
            + LOCAL_RULE,
    }
    for base, head in heads.items():
        doc = getattr(u, base + suffix).__doc__
        assert doc.endswith(head + tail)
        sig = doc.splitlines()[0]
        for piece in ["seq_a: str", "seq_b: str", "band: int = 0", "aligned_a: str = ''",
                      "kernel: str = 'auto'", "soft_impl: str = 'scaled'",
                      "temperature: float = 1.0", "-> tuple"]:
            assert piece in sig, (piece, sig)


def test_error_order_and_messages():
    p = make_params(13)
    temp_msg = "ulmora: soft temperature must be finite and > 0, got "
    TOO_SMALL = " (its reciprocal overflows a double)"  # for positive values only
    with pytest.raises(ValueError, match="a guide needs both aligned_a and aligned_b"):
        u.nw_soft_grad("XX", "AC", p, aligned_a="AC")
    with pytest.raises(ValueError) as e:
        u.nw_soft_grad("AC", "AC", p, soft_impl="Log", kernel="nope")
    assert str(e.value) == ('ulmora: unknown soft_impl "Log" (expected "scaled", "scaled_or_log" '
                            'or "log")')
    with pytest.raises(ValueError, match="unknown backend"):
        u.nw_soft_grad("AC", "AC", p, kernel="nope", temperature=-1.0)
    for t, shown in [(0.0, "0.000000"), (-1e-9, "-0.000000"), (-2.5, "-2.500000"),
                     (math.inf, "inf"), (math.nan, "NaN"), (-math.nan, "NaN"), (5e-324, "4.94066e-324" + TOO_SMALL),
                     (1e-310, "1e-310" + TOO_SMALL)]:
        with pytest.raises(ValueError) as e:
            u.sw_soft_grad("AC", "AC", p, band=-1, temperature=t)
        assert str(e.value) == temp_msg + shown
    with pytest.raises(ValueError, match="band must be >= 0, got -1"):
        u.sw_soft_grad("AC", "AC", p, band=-1)
    # Tiny but normal temperatures pass the check: such a pair is refused by
    # the log pass's floor, not by the temperature's check, and one whose
    # costs are as tiny computes.
    with pytest.raises(ValueError) as e:
        u.nw_soft_grad("AC", "AC", p, soft_impl="log", temperature=1e-300)
    assert str(e.value).startswith("ulmora: soft path: this pair (lengths 2 x 2) cannot be computed at soft "
                                   "temperature 1e-300 by any soft_impl: divided by the temperature, its costs")
    s, _ = u.nw_soft_grad("AC", "AC", p * 1e-300, soft_impl="log", temperature=1e-300)
    assert math.isfinite(s)
