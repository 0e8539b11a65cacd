"""The per-pair scaled soft kernels from Python: every ISA level against
"scalar_fallback" (sse2 to the bit, avx2 and avx512 to rounding), long
high-scoring pairs whose rows rescale against the log-space pass, the
scaled / scaled_or_log fallback rule at every level, and the two range
checks of the soft entry (parameters that overflow at the temperature, and
counts that stop conserving letters).
"""
import math
import random
import sys

import numpy as np
import pytest

import ulmora_ext as u
from reference import outcome
from soft_floor import below_floor_msg, floor_temperature, out_of_range_msg

DNA = "ACGT"
LEVELS = u.available_isa_levels()
SIMD = LEVELS[1:]
KINDS = ["nw_soft_grad", "sw_soft_grad", "nw_affine_soft_grad", "sw_affine_soft_grad"]
RANGE_MSG = ("ulmora: soft path: this pair's dynamic range does not fit the scaled "
             "probability-space forward-backward (lengths ")


def params(seed, alphabet=DNA, gaps=(1.25, 0.6, 1.75, 0.35), diag=2.0):
    rng = np.random.default_rng(seed)
    k = len(alphabet)
    m = rng.normal(0.0, 1.0, size=(k, k))
    m[np.diag_indices(k)] += diag
    return u.AlignParams(m, alphabet, *gaps)


def values(g):
    d = g.to_dict()
    return np.concatenate([d["matrix"].ravel(),
                           [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


def seq(rng, n, alphabet=DNA):
    return "".join(rng.choice(alphabet) for _ in range(n))


def table_pairs():
    # Lengths around the lane counts (2, 4, 8) and the carry's blocks of four.
    rng = random.Random(16)
    out = [("", ""), ("", "ACG"), ("GT", "")]
    for n in (1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33):
        out.append((seq(rng, rng.randint(1, 12)), seq(rng, n)))
    out.append((seq(rng, 40), seq(rng, 37)))
    return out


PAIRS = table_pairs()


@pytest.mark.parametrize("level", SIMD)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("band", [0, 2])
@pytest.mark.parametrize("T", [0.5, 1.0, 3.0])
def test_every_level_against_the_scalar_fallback(level, kind, band, T):
    p = params(1)
    for suffix in ("", "_double"):
        fn = getattr(u, kind + suffix)
        for a, b in PAIRS:
            want = outcome(lambda: fn(a, b, p, band=band, kernel="scalar_fallback", temperature=T))
            got = outcome(lambda: fn(a, b, p, band=band, kernel=level, temperature=T))
            # A pair whose log Z lies too near zero for the scaled pass (C / GAC,
            # global affine at T = 0.5) is refused at every level alike.
            if isinstance(want, str):
                assert got == want and want.startswith(RANGE_MSG), (a, b, got)
                continue
            (want_s, want_g), (got_s, got_g) = want, got
            if level == "sse2":
                assert repr(got_s) == repr(want_s), (a, b)
                assert np.array_equal(values(got_g), values(want_g)), (a, b)
            else:
                assert math.isclose(got_s, want_s, rel_tol=1e-12, abs_tol=1e-12), (a, b, got_s, want_s)
                np.testing.assert_allclose(values(got_g), values(want_g), rtol=1e-11, atol=1e-11,
                                           err_msg=f"{a} {b}")


def long_span_cases():
    # Bands whose rows reach far along B: the guide's horizontal runs put each
    # row's band, and its neighbours', thousands of columns from column 0 and
    # from each other (a short A against a long B, a given guide with one long
    # run), where a band's rows keep their own columns only.
    rng = random.Random(21)
    out = [(seq(rng, 6), seq(rng, 3000), "", ""), (seq(rng, 40), seq(rng, 5000), "", ""),
           (seq(rng, 700), seq(rng, 9), "", "")]
    a, b = seq(rng, 30), seq(rng, 2000)
    out.append((a, b, a[:15] + "-" * 1970 + a[15:], b))
    return out


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("kind", KINDS)
def test_bands_with_long_runs_against_the_scalar_fallback_and_the_log_pass(level, kind):
    # Cheap gaps, so that a global pass over the long runs stays in range.
    p = params(3, gaps=(0.3, 0.05, 0.3, 0.05))
    fn = getattr(u, kind + "_double")
    for a, b, ga, gb in long_span_cases():
        for band in (0 if ga else 1, 3):
            kw = dict(band=band, aligned_a=ga, aligned_b=gb)
            want = outcome(lambda: fn(a, b, p, kernel="scalar_fallback", **kw))
            got = outcome(lambda: fn(a, b, p, kernel=level, **kw))
            if isinstance(want, str):
                assert got == want and want.startswith(RANGE_MSG), (len(a), len(b), band, got)
                continue
            (want_s, want_g), (got_s, got_g) = want, got
            if level in ("scalar_fallback", "sse2"):
                assert repr(got_s) == repr(want_s), (len(a), len(b), band)
                assert np.array_equal(values(got_g), values(want_g)), (len(a), len(b), band)
            else:
                assert math.isclose(got_s, want_s, rel_tol=1e-12, abs_tol=1e-12), (len(a), len(b), band)
                np.testing.assert_allclose(values(got_g), values(want_g), rtol=1e-11, atol=1e-11)
            log_s, log_g = fn(a, b, p, soft_impl="log", kernel=level, **kw)
            assert math.isclose(got_s, log_s, rel_tol=1e-10, abs_tol=1e-10), (len(a), len(b), band)
            np.testing.assert_allclose(values(got_g), values(log_g), rtol=1e-8, atol=1e-8)


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("kind", ["sw_soft_grad", "sw_affine_soft_grad"])
def test_a_band_as_wide_as_b_bounds_what_a_local_pass_loses_as_whole_rows_do(level, kind):
    # A local pair far above the double range at T = 0.3: its backward pass
    # needs the bound on what it loses. A band covering every column runs in
    # windows, bound and all; it must judge the pair and give the values of
    # whole rows, bit for bit.
    rng = random.Random(23)
    a, b = related(rng, 1500, DNA, every=20)
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    p = u.AlignParams(m, DNA, 3.0, 1.0, 2.5, 0.5)
    fn = getattr(u, kind + "_double")
    for T in (0.3, 0.1):
        full = outcome(lambda: fn(a, b, p, kernel=level, temperature=T))
        banded = outcome(lambda: fn(a, b, p, band=len(b) + 3, kernel=level, temperature=T))
        if isinstance(full, str):
            assert banded == full
            continue
        assert repr(banded[0]) == repr(full[0]), T
        assert np.array_equal(values(banded[1]), values(full[1])), T


def related(rng, n, alphabet, every=8):
    a = seq(rng, n, alphabet)
    b = "".join(rng.choice(alphabet) if rng.randrange(every) == 0 else c for c in a)
    return a, b


@pytest.mark.parametrize("kind", KINDS)
def test_long_high_scoring_pairs_rescale_and_match_the_log_pass(kind):
    # Z ~ e^1500: far past 2^1024, so both passes must rescale rows.
    rng = random.Random(5)
    protein = "ACDEFGHIKLMNPQRSTVWY"
    p = params(2, protein, gaps=(3.0, 1.0, 3.0, 1.0), diag=3.0)
    a, b = related(rng, 260, protein)
    fn = getattr(u, kind + "_double")
    want_s, want_g = fn(a, b, p, soft_impl="log", temperature=0.5)
    assert want_s / 0.5 > 1100 * math.log(2)
    for level in LEVELS:
        for band in (0, 30):
            s, g = fn(a, b, p, band=band, kernel=level, temperature=0.5)
            if band:
                ws, wg = fn(a, b, p, band=band, soft_impl="log", temperature=0.5)
            else:
                ws, wg = want_s, want_g
            assert math.isclose(s, ws, rel_tol=1e-12), (level, band)
            np.testing.assert_allclose(values(g), values(wg), rtol=1e-9, atol=1e-9,
                                       err_msg=f"{level} band {band}")


@pytest.mark.parametrize("kind", ["nw_soft_grad", "sw_soft_grad"])
def test_long_linear_pairs_checkpoint_rescale_and_match_the_log_pass(kind):
    # 461 x 461 doubles are more than the kernels keep whole, so the forward
    # rows between checkpoints are replayed; Z ~ e^2000 makes them rescale.
    rng = random.Random(46)
    a, b = related(rng, 460, DNA)
    p = params(5, gaps=(0.0, 1.0, 0.0, 1.0), diag=3.0)
    fn = getattr(u, kind + "_double")
    want_s, want_g = fn(a, b, p, soft_impl="log", temperature=0.3)
    assert want_s / 0.3 > 1100 * math.log(2)
    try:
        for level in LEVELS:
            s, g = fn(a, b, p, kernel=level, soft_impl="scaled", temperature=0.3)
            assert math.isclose(s, want_s, rel_tol=1e-12), level
            np.testing.assert_allclose(values(g), values(want_g), rtol=1e-10, atol=1e-10,
                                       err_msg=level)
            # The process level reaches the same kernel as the argument.
            u.set_isa_level(level)
            s2, g2 = fn(a, b, p, soft_impl="scaled", temperature=0.3)
            assert s2 == s and np.array_equal(values(g2), values(g)), level
    finally:
        u.set_isa_level("auto")


def test_a_pass_that_loses_mass_to_underflow_is_refused_or_exact():
    # A long A against a short B with dear gaps: the forward and backward
    # masses of the middle rows peak at opposite ends, and the products of
    # the counts come close to the bottom of the double range. Wherever the
    # scaled pass answers, it agrees with the log pass; where it cannot, it
    # raises under "scaled" and "scaled_or_log" gives the log result.
    m = np.full((4, 4), -1e-3)
    np.fill_diagonal(m, 2e-3)
    p = u.AlignParams(m, DNA, gap_open_a=1.0, gap_extend_a=2.0, gap_open_b=2.0, gap_extend_b=3.0)
    rng = random.Random(470)
    answered = refused = 0
    for la, lb in [(470, 137), (440, 137), (500, 150)]:
        a, b = seq(rng, la), seq(rng, lb)
        want_s, want_g = u.nw_affine_soft_grad_double(a, b, p, soft_impl="log")
        for level in LEVELS:
            try:
                s, g = u.nw_affine_soft_grad_double(a, b, p, kernel=level, soft_impl="scaled")
            except ValueError as e:
                assert str(e).startswith(RANGE_MSG + f"{la} x {lb}; ")
                s2, g2 = u.nw_affine_soft_grad_double(a, b, p, kernel=level, soft_impl="scaled_or_log")
                assert s2 == want_s and np.array_equal(values(g2), values(want_g))
                refused += 1
                continue
            answered += 1
            assert math.isclose(s, want_s, rel_tol=1e-13), (la, lb, level)
            np.testing.assert_allclose(values(g), values(want_g), rtol=1e-12, atol=1e-12 * lb,
                                       err_msg=f"{la} x {lb} {level}")
            counts = values(g)
            assert abs(counts[:16].sum() - counts[17] - lb) <= 1e-9 * lb
            assert abs(counts[:16].sum() - counts[19] - la) <= 1e-9 * la
    assert answered and refused


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("kind", KINDS)
def test_range_failure_raises_under_scaled_and_falls_back_at_every_level(level, kind):
    fn = getattr(u, kind + "_double")
    # Every factor is representable, but the global pass's mass leaves the
    # double range: the kernel reports it. Local mass never falls below the
    # empty alignments, so local pairs overflow instead.
    if kind.startswith("nw"):
        p = u.AlignParams(np.full((4, 4), -740.0), DNA, 0.0, 400.0, 0.0, 400.0)
        a, b, T = "A", "A", 1.0
    else:
        p = params(3, gaps=(1.0, 1.0, 1.0, 1.0))
        a, b, T = "ACGTACGTAC" * 3, "ACGTACGTAC" * 3, 0.004
    with pytest.raises(ValueError) as e:
        fn(a, b, p, kernel=level, temperature=T)
    assert str(e.value).startswith(RANGE_MSG + f"{len(a)} x {len(b)}; ")
    s1, g1 = fn(a, b, p, kernel=level, soft_impl="scaled_or_log", temperature=T)
    s2, g2 = fn(a, b, p, kernel=level, soft_impl="log", temperature=T)
    assert s1 == s2 and np.array_equal(values(g1), values(g2))
    assert math.isfinite(s1)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("impl", ["log", "scaled_or_log", "scaled"])
def test_parameters_that_overflow_at_the_temperature_raise(kind, impl):
    # 1/T is finite, params/T is not: the log pass would return NaN, so no
    # soft_impl can help and the message says what can.
    p = params(4)
    fn = getattr(u, kind + "_double")
    with pytest.raises(ValueError) as e:
        fn("ACGTACGT", "ACGTACGT", p, temperature=sys.float_info.min, soft_impl=impl)
    assert str(e.value) == out_of_range_msg(8, 8, "2.22507e-308")
    assert "scaled_or_log" not in str(e.value) and '"log"' not in str(e.value)
    # A gap cost alone can overflow too. The scaled pass takes such a gap as
    # impossible (factor 0), which a local pair survives.
    big_gap = u.AlignParams(np.zeros((4, 4)), DNA, 1.0, 1e290, 1.0, 0.5)
    if impl == "log" or kind.startswith("nw"):
        with pytest.raises(ValueError) as e:
            fn("AC", "ACG", big_gap, temperature=1e-20, soft_impl=impl)
        assert str(e.value) == out_of_range_msg(2, 3, "1e-20")
    else:
        s, g = fn("AC", "ACG", big_gap, temperature=1e-20, soft_impl=impl)
        assert math.isfinite(s) and values(g)[17] == 0.0


@pytest.mark.parametrize("impl", ["log", "scaled_or_log"])
def test_counts_below_the_log_floor_raise(impl):
    # At T = 1e-16 the log-space sums keep nothing of the counts below the
    # cells' own size: every pair is refused by the floor (which does not
    # depend on whether a pair's sums happen to be exact), with the
    # temperature from which its counts are kept.
    pair = ("GATTACAGATTACA", "GATCAGATCA")
    for seed in (0, 2, 3):
        p = params(seed, gaps=(1.5, 0.7, 2.0, 0.4))
        d = p.to_dict()
        scale = max(max(abs(d["matrix"][DNA.index(x), DNA.index(y)]) for x in set(pair[0]) for y in set(pair[1])),
                    1.5 + 0.7, 2.0 + 0.4)
        got = outcome(lambda: u.nw_affine_soft_grad_double(*pair, p, temperature=1e-16, soft_impl=impl))
        assert got == below_floor_msg(14, 10, "1e-16", scale, floor_temperature(14, 10, scale)), got
    # Scores of 1e16 at T = 1: the scaled pass overflows, and the log pass
    # would keep no count; a local pair's best local score (the hard one)
    # raises the floor.
    huge = u.AlignParams(np.where(np.eye(4) > 0, 1e16, -1e16), DNA, 1.5, 0.5, 1.5, 0.5)
    for kind in KINDS:
        best = None
        if kind.startswith("sw"):
            hard = {"sw_soft_grad": u.sw_score_double, "sw_affine_soft_grad": u.sw_score_affine_double}[kind]
            best = hard("AC", "ACGTACGA", huge)
        with pytest.raises(ValueError) as e:
            getattr(u, kind + "_double")("AC", "ACGTACGA", huge, soft_impl=impl)
        assert str(e.value) == below_floor_msg(2, 8, "1", 1e16, floor_temperature(2, 8, 1e16, best), best)


@pytest.mark.parametrize("kind", KINDS)
def test_the_floor_moves_with_the_scale_of_the_parameters(kind):
    # Parameters and temperature scaled alike are the same problem: at T =
    # 1e-300 with every cost scaled by 1e-300 the log pass keeps the counts
    # it keeps at T = 1, and the soft score scales with them; a pair whose
    # every step is free (S = 0) is kept at any temperature, its counts those
    # of every alignment alike.
    p = params(13, gaps=(1.5, 0.7, 2.0, 0.4))
    fn = getattr(u, kind + "_double")
    s1, g1 = fn("GATTACA", "GATCA", p, soft_impl="log", temperature=1.0)
    s2, g2 = fn("GATTACA", "GATCA", p * 1e-300, soft_impl="log", temperature=1e-300)
    assert math.isclose(s2, s1 * 1e-300, rel_tol=1e-14)
    np.testing.assert_allclose(values(g2), values(g1), rtol=1e-13, atol=1e-13)
    free = u.AlignParams(np.zeros((4, 4)), DNA, 0.0, 0.0, 0.0, 0.0)
    s0, g0 = fn("AC", "AC", free, soft_impl="log", temperature=1e-300)
    ref0, gref = fn("AC", "AC", free, soft_impl="log", temperature=1.0)
    assert s0 == pytest.approx(ref0 * 1e-300, rel=1e-14)
    np.testing.assert_allclose(values(g0), values(gref), rtol=1e-14)
