"""A global soft pair with no alignment of finite score (every alignment takes
a forbidden move: a -inf substitution or a +inf gap cost): the module
functions, the batch passes and align() raise one ValueError that says so and
names the pair, at every level, fill, soft guide and soft_impl; pairs whose
sums only leave the double range keep the range messages; local mode, which
always has the empty alignment, is unaffected; and the question "is there a
finite alignment" agrees with the hard scores, full, banded and guided."""
import math
import random
import re

import numpy as np
import pytest

import ulmora_ext as u
from soft_floor import below_floor_msg, floor_temperature, out_of_range_msg

INF = math.inf
LEVELS = u.available_isa_levels()
IMPLS = ["scaled", "scaled_or_log", "log"]
BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
GAPS = ["linear", "affine"]
KINDS = ["gap", "subst"]
FILLS = ["rowwise", "interpair", "striped"]
SUFFIX = {u.SeqPairBatch: "", u.SeqPairBatchDouble: "_double"}
SOFT_FN = {"linear": "nw_soft_grad", "affine": "nw_affine_soft_grad"}
SCORE_FN = {"linear": "nw_score", "affine": "nw_score_affine"}
DNA = "ACGT"
BAD = 5  # the index of the pair without a finite alignment
RANGE_PREFIX = ("ulmora: soft path: this pair's dynamic range does not fit the scaled "
                "probability-space forward-backward (lengths ")


def no_finite_msg(pair, m, n, banded=False):
    return (f"ulmora: soft path: {pair} (lengths {m} x {n}) has no alignment of finite score "
            + ("within its band " if banded else "")
            + "under these parameters: every alignment takes a forbidden move (a -inf "
            "substitution or a +inf gap cost), so its soft score T*log Z is -inf and its "
            "expected counts are undefined.")


def matrix(seed=3):
    rng = np.random.default_rng(seed)
    m = rng.normal(0.0, 1.0, size=(4, 4))
    m[np.diag_indices(4)] += 2.0
    return m


# Two ways to leave a pair no finite alignment. "gap": a letter of A can never
# face a gap (linear: its extension costs +inf; affine: its opening), so a
# pair with A longer than B has none. "subst": no gap at all and an A never
# faces a C, so a pair of equal lengths with an A over a C has none.
def forbidding(gap, kind):
    m = matrix()
    if kind == "gap":
        gaps = (0.0, 0.8, 0.0, INF) if gap == "linear" else (1.5, 0.8, INF, 0.4)
    else:
        m[0, 1] = -INF
        gaps = (0.0, INF, 0.0, INF) if gap == "linear" else (1.0, INF, INF, 0.5)
    return u.AlignParams(m, DNA, *gaps)


def finite_params():
    return u.AlignParams(matrix(), DNA, 1.5, 0.8, 1.25, 0.4)


def pairs(kind, count=12):
    """`count` pairs of like sizes (one lane group), only pair BAD without a
    finite alignment under forbidding(_, kind)."""
    rng = random.Random(7)
    a, b = [], []
    for k in range(count):
        x = "".join(rng.choice(DNA) for _ in range(8))
        if kind == "gap":
            # A no longer than B but for the bad pair.
            y = x[:7] if k == BAD else "".join(rng.choice(DNA) for _ in range(8 + k % 2))
        else:
            y = "".join(rng.choice(DNA) for _ in range(8))
            y = "".join("A" if (p == "A" and q == "C") else q for p, q in zip(x, y))
            if k == BAD:
                y = "C" + y[1:]
                x = "A" + x[1:]
        a.append(x)
        b.append(y)
    return a, b


def guide_strings(x, y):
    """A gapped pair for x, y: diagonal, then the rest of the longer one."""
    k = min(len(x), len(y))
    return x + "-" * (len(y) - k), y + "-" * (len(x) - k)


def every_problem(test):
    """Parametrised over every level, soft_impl, gap model and way of forbidding."""
    for name, values in [("level", LEVELS), ("impl", IMPLS), ("gap", GAPS), ("kind", KINDS)]:
        test = pytest.mark.parametrize(name, values)(test)
    return test


def raises_exactly(msg):
    return pytest.raises(ValueError, match="^" + re.escape(msg) + "$")


# --------------------------------------------------------------------------
# The message, wherever the soft path meets such a pair

FUNCTION_BANDS = [("full", 0, False), ("banded", 2, False), ("guided", 1, True)]


@every_problem
@pytest.mark.parametrize("shape,band,guided", FUNCTION_BANDS)
def test_module_functions_raise_no_finite_alignment(level, impl, gap, kind, shape, band, guided):
    p = forbidding(gap, kind)
    a, b = pairs(kind)
    x, y = a[BAD], b[BAD]
    kw = {}
    if guided:
        kw["aligned_a"], kw["aligned_b"] = guide_strings(x, y)
    want = no_finite_msg("the pair", len(x), len(y), banded=shape != "full")
    for suffix in ("", "_double"):
        fn = getattr(u, SOFT_FN[gap] + suffix)
        assert getattr(u, SCORE_FN[gap] + suffix)(x, y, p, band=band, kernel=level, **kw) == -INF
        for temperature in (1.0, 0.5):
            with raises_exactly(want):
                fn(x, y, p, band=band, kernel=level, soft_impl=impl, temperature=temperature, **kw)
        # The other pairs of the table have a finite soft score under the same parameters.
        s, _ = fn(a[0], b[0], p, band=band, kernel=level, soft_impl=impl)
        assert math.isfinite(s)


def test_the_example_pair():
    p = u.AlignParams(np.array([[1.0]]), "A", 0.0, 1.0, 0.0, INF)
    assert u.nw_score("AA", "A", p) == -INF
    for fn in (u.nw_soft_grad, u.nw_soft_grad_double, u.nw_affine_soft_grad_double):
        with raises_exactly(no_finite_msg("the pair", 2, 1)):
            fn("AA", "A", p)


# Fill, schedule, soft guide, keep_paths.
PASS_SETTINGS = [
    ("rowwise", "dynamic", "eager", False),
    ("rowwise", "sorted", "lazy", False),
    ("interpair", "dynamic", "eager", False),
    ("interpair", "dynamic", "eager", True),
    ("interpair", "dynamic", "lazy", False),
    ("interpair", "sorted", "posterior", False),
    ("striped", "dynamic", "posterior", False),
    ("striped", "sorted", "eager", True),
]


def soft_batch(cls, gap, settings, impl, threads=2):
    fill, schedule, guide, _ = settings
    batch = cls(threads, gap_model=gap, mode="global", grad_mode="soft")
    batch.fill = fill
    batch.schedule = schedule
    batch.soft_guide = guide
    batch.soft_impl = impl
    return batch


@pytest.fixture
def isa_level():
    yield u.set_isa_level
    u.set_isa_level("auto")


@every_problem
@pytest.mark.parametrize("settings", PASS_SETTINGS)
@pytest.mark.parametrize("cls", BATCHES)
def test_score_and_grad_names_the_pair(isa_level, level, impl, settings, gap, kind, cls):
    isa_level(level)
    p = forbidding(gap, kind)
    a, b = pairs(kind)
    keep = settings[3]
    for temperature in (1.0, 0.5):
        batch = soft_batch(cls, gap, settings, impl)
        batch.soft_temperature = temperature
        batch.add_many(a, b, p)
        with raises_exactly(no_finite_msg(f"pair {BAD}", len(a[BAD]), len(b[BAD]))):
            batch.score_and_grad(keep_paths=keep)
        # The same pass without the bad pair goes through.
        good = soft_batch(cls, gap, settings, impl)
        good.soft_temperature = temperature
        good.add_many(a[:BAD] + a[BAD + 1:], b[:BAD] + b[BAD + 1:], p)
        assert math.isfinite(good.score_and_grad(keep_paths=keep))


@every_problem
@pytest.mark.parametrize("fill", FILLS)
@pytest.mark.parametrize("cls", BATCHES)
def test_banded_grad_names_the_pair(isa_level, level, impl, fill, gap, kind, cls):
    # Guides from finite parameters, kept through set_params, then the band
    # around them under the forbidding ones: one wide enough that only the bad
    # pair has no finite alignment in it.
    isa_level(level)
    a, b = pairs(kind)
    batch = soft_batch(cls, gap, (fill, "dynamic", "eager", False), impl)
    batch.add_many(a, b, finite_params())
    batch.score_and_grad()
    batch.set_params(forbidding(gap, kind))
    with raises_exactly(no_finite_msg(f"pair {BAD}", len(a[BAD]), len(b[BAD]), banded=True)):
        batch.banded_grad(9)


ALIGN_BANDS = [("full", 0, False), ("banded", 2, False), ("guided", 0, True), ("guided", 2, True)]


@every_problem
@pytest.mark.parametrize("fill", FILLS)
@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("shape,band,guided", ALIGN_BANDS)
def test_align_names_the_problem(level, impl, fill, gap, kind, cls, shape, band, guided):
    p = forbidding(gap, kind)
    a, b = pairs(kind)
    kw = {}
    if guided:
        g = [guide_strings(x, y) for x, y in zip(a, b)]
        kw = {"aligned_a": [s for s, _ in g], "aligned_b": [t for _, t in g]}
    want = no_finite_msg(f"pair {BAD}", len(a[BAD]), len(b[BAD]), banded=shape != "full")
    for temperature in (1.0, 0.5):
        batch = soft_batch(cls, gap, (fill, "dynamic", "eager", False), impl)
        batch.soft_temperature = temperature
        with raises_exactly(want):
            batch.align(a, b, p, band=band, kernel=level, **kw)
        # The other problems alone go through.
        keep = [k for k in range(len(a)) if k != BAD]
        sub = {k: [v[i] for i in keep] for k, v in kw.items()}
        r = batch.align([a[i] for i in keep], [b[i] for i in keep], p, band=band, kernel=level, **sub)
        assert np.all(np.isfinite(r.scores))


# --------------------------------------------------------------------------
# What keeps today's messages, and what is unaffected

def range_cases():
    """(params, pair, temperature, impls that fail, message test): pairs that
    have finite alignments but whose soft sums leave the double range."""
    big = np.zeros((4, 4))
    big[0, 0] = 800.0  # exp(800) overflows the scaled pass
    huge_gaps = np.zeros((4, 4))
    return [
        # The scaled pass alone fails; the log pass computes it.
        (u.AlignParams(big, DNA, 1.0, 1.0, 1.0, 1.0), ("CGT", "GGTCC"), 1.0, ["scaled"],
         lambda msg, impl: msg.startswith(RANGE_PREFIX + "3 x 5; ")),
        # params / T overflow: no soft_impl can.
        (u.AlignParams(np.full((4, 4), 1e290), DNA, 0.0, 1.0, 0.0, 1.0), ("AC", "AG"), 1e-20, IMPLS,
         lambda msg, impl: msg == out_of_range_msg(2, 2, "1e-20")),
        # Every alignment is finite, and so is every cost over T, but the
        # score over T, -4e308, is not, and the counts of such costs over T
        # would keep nothing: below the log pass's floor under every
        # soft_impl, so that "scaled" names no route that refuses too.
        (u.AlignParams(huge_gaps, DNA, 0.0, 1e298, 0.0, 1e298), ("AAAA", ""), 1e-10, IMPLS,
         lambda msg, impl: msg == below_floor_msg(4, 0, "1e-10", 1e298, floor_temperature(4, 0, 1e298))),
    ]


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("gap", GAPS)
@pytest.mark.parametrize("case", range(3))
def test_true_range_failures_keep_their_messages(level, impl, gap, case):
    p, (x, y), temperature, failing, ok = range_cases()[case]
    cls = u.SeqPairBatchDouble

    # (call, what its refusal ends in): the module function names no pair,
    # a batch pass and align() append the pair's index.
    def outcomes():
        fn = getattr(u, SOFT_FN[gap] + "_double")
        yield lambda: fn(x, y, p, kernel=level, soft_impl=impl, temperature=temperature), ""
        for fill in FILLS:
            def run_batch(fill=fill):
                u.set_isa_level(level)
                try:
                    batch = soft_batch(cls, gap, (fill, "dynamic", "eager", False), impl)
                    batch.soft_temperature = temperature
                    batch.add_many([x], [y], p)
                    return batch.score_and_grad()
                finally:
                    u.set_isa_level("auto")
            yield run_batch, " (pair 0)"

            def run_align(fill=fill):
                batch = soft_batch(cls, gap, (fill, "dynamic", "eager", False), impl)
                batch.soft_temperature = temperature
                return batch.align([x], [y], p, kernel=level)
            yield run_align, " (pair 0)"

    for call, pair in outcomes():
        if impl in failing:
            with pytest.raises(ValueError) as e:
                call()
            message = str(e.value)
            assert message.endswith(pair) and "(pair" not in message[: len(message) - len(pair)], message
            assert ok(message[: len(message) - len(pair)], impl), message
            assert "has no alignment of finite score" not in message
        else:
            call()


LOCAL_FN = {"linear": "sw_soft_grad", "affine": "sw_affine_soft_grad"}


@pytest.mark.parametrize("gap", GAPS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fill", FILLS)
def test_local_mode_has_the_empty_alignment(gap, kind, fill):
    p = forbidding(gap, kind)
    a, b = pairs(kind)
    fn = getattr(u, LOCAL_FN[gap] + "_double")
    want = [fn(x, y, p, soft_impl="log")[0] for x, y in zip(a, b)]
    assert all(w >= 0.0 for w in want)
    for level in LEVELS:
        for impl in IMPLS:
            got = fn(a[BAD], b[BAD], p, kernel=level, soft_impl=impl)[0]
            assert math.isclose(got, want[BAD], rel_tol=1e-12)
            batch = u.SeqPairBatchDouble(2, gap_model=gap, mode="local", grad_mode="soft")
            batch.fill = fill
            batch.soft_impl = impl
            r = batch.align(a, b, p, kernel=level)
            np.testing.assert_allclose(r.scores, want, rtol=1e-12)


# --------------------------------------------------------------------------
# The finite-alignment question against the hard scores

def random_forbidding(rng, gap):
    m = matrix(rng.randrange(1000))
    for _ in range(rng.randrange(0, 9)):
        m[rng.randrange(4), rng.randrange(4)] = -INF
    g = [rng.choice([0.5, 1.0, INF]) for _ in range(4)]
    if gap == "affine":
        g = [rng.choice([0.0, 0.5, INF]), g[1], rng.choice([0.0, 0.5, INF]), g[3]]
    return u.AlignParams(m, DNA, *g)


@pytest.mark.parametrize("gap", GAPS)
def test_raises_exactly_where_the_hard_score_is_minus_inf(gap):
    rng = random.Random(31 if gap == "linear" else 32)
    seen = {True: 0, False: 0}
    for _ in range(400):
        p = random_forbidding(rng, gap)
        x = "".join(rng.choice(DNA) for _ in range(rng.randrange(0, 7)))
        y = "".join(rng.choice(DNA) for _ in range(rng.randrange(0, 7)))
        band = rng.choice([0, 0, 1, 2, 3])
        kw = {}
        if rng.random() < 0.4:
            # A random monotone guide: the gapped strings of a random path.
            sa, sb, i, j = [], [], 0, 0
            while i < len(x) or j < len(y):
                step = rng.choice([s for s in "dvh" if (s != "h" or j < len(y)) and
                                   (s != "v" or i < len(x)) and (s != "d" or (i < len(x) and j < len(y)))])
                sa.append(x[i] if step in "dv" else "-")
                sb.append(y[j] if step in "dh" else "-")
                i += step in "dv"
                j += step in "dh"
            kw = {"aligned_a": "".join(sa), "aligned_b": "".join(sb)}
        banded = band > 0 or bool(kw)
        hard = getattr(u, SCORE_FN[gap] + "_double")(x, y, p, band=band, **kw)
        fn = getattr(u, SOFT_FN[gap] + "_double")
        for impl in IMPLS:
            if hard == -INF:
                with raises_exactly(no_finite_msg("the pair", len(x), len(y), banded=banded)):
                    fn(x, y, p, band=band, soft_impl=impl, **kw)
            else:
                s, _ = fn(x, y, p, band=band, soft_impl=impl, **kw)
                assert math.isfinite(s) and s >= hard - 1e-9, (x, y, band, kw, s, hard)
        seen[hard == -INF] += 1
    assert seen[True] >= 40 and seen[False] >= 40, seen
