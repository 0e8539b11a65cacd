"""Hard-gradient module functions: identity, enumeration, finite differences, edges."""
import itertools
import random
import zlib

import numpy as np
import pytest

import ulmora_ext as u
from doc_texts import LOCAL_RULE

ALPHA = "ACGT"
FUNCS = [  # name, affine, local
    ("nw_grad", False, False),
    ("sw_grad", False, True),
    ("nw_affine_grad", True, False),
    ("sw_affine_grad", True, True),
]
ALL = [(n + s, aff, loc) for n, aff, loc in FUNCS for s in ("", "_double")]
DOCS = {
    "nw_grad": "NW global: returns (score, AlignParams grad) \u2014 hard subgradient (linear gap).",
    "sw_grad": ("SW local: returns (score, AlignParams grad) \u2014 hard subgradient (linear gap)."
                + LOCAL_RULE),
    "nw_affine_grad": "NW global: returns (score, AlignParams grad) \u2014 hard subgradient (affine gap).",
    "sw_affine_grad": ("SW local: returns (score, AlignParams grad) \u2014 hard subgradient (affine "
                       "gap)." + LOCAL_RULE),
}


def vec(p):
    d = p.to_dict()
    return np.concatenate([d["matrix"].ravel(),
                           [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


def make(mat, oa, ea, ob, eb):
    return u.AlignParams(np.asarray(mat, dtype=np.float64), ALPHA, oa, ea, ob, eb)


def int_params(rng, neg=False):
    m = np.array([[rng.randint(1, 4) if x == y else -rng.randint(0, 3) for y in range(4)]
                  for x in range(4)], dtype=np.float64)
    lo = -1 if neg else 0
    return make(m, *(float(rng.randint(lo, 3)) for _ in range(4)))


def real_params(rng):
    m = np.array([[(1.5 if x == y else -0.5) + rng.uniform(-0.7, 0.7) for y in range(4)]
                  for x in range(4)])
    return make(m, *(c + rng.uniform(-0.3, 0.3) for c in (1.0, 0.4, 1.0, 0.4)))


def seq(rng, n):
    return "".join(rng.choice(ALPHA) for _ in range(n))


def counts(ops, i, j, a, b, affine):
    c = np.zeros(20)
    prev = None
    for op in ops:
        if op == 0:
            c[ALPHA.index(a[i]) * 4 + ALPHA.index(b[j])] += 1
            i += 1
            j += 1
        elif op == 1:
            c[19] -= 1
            if affine and prev != 1:
                c[18] -= 1
            i += 1
        else:
            c[17] -= 1
            if affine and prev != 2:
                c[16] -= 1
            j += 1
        prev = op
    return c


def paths(i, j, ie, je):
    if (i, j) == (ie, je):
        yield []
        return
    for op, di, dj in ((0, 1, 1), (1, 1, 0), (2, 0, 1)):
        if i + di <= ie and j + dj <= je:
            for rest in paths(i + di, j + dj, ie, je):
                yield [op] + rest


def alignments(a, b, affine, local):
    m, n = len(a), len(b)
    if not local:
        for ops in paths(0, 0, m, n):
            yield counts(ops, 0, 0, a, b, affine)
        return
    yield np.zeros(20)
    for i0, j0, i1, j1 in itertools.product(range(m + 1), range(n + 1), range(m + 1), range(n + 1)):
        if i1 < i0 or j1 < j0 or (i0, j0) == (i1, j1):
            continue
        for ops in paths(i0, j0, i1, j1):
            i, j, ok = i0, j0, True
            for op in ops:  # the local border holds start cells only
                i += op != 2
                j += op != 1
                ok = ok and i > 0 and j > 0
            if ok:
                yield counts(ops, i0, j0, a, b, affine)


def test_registration_names_signatures_and_docstrings():
    for name, _, _ in ALL:
        f = getattr(u, name)
        base = name[:-len("_double")] if name.endswith("_double") else name
        assert f.__doc__.endswith(DOCS[base])
        assert f.__doc__.startswith(name + "(seq_a: str, seq_b: str, params: ulmora_ext.AlignParams, "
                                    "band: int = 0, aligned_a: str = '', aligned_b: str = '', "
                                    "kernel: str = 'auto') -> tuple")
    names = list(vars(u))
    for s in ("", "_double"):
        idx = [names.index(n + s) for n, _, _ in FUNCS]
        assert idx == sorted(idx)


@pytest.mark.parametrize("name,affine,local", ALL)
def test_tiny_pairs_give_the_counts_of_an_optimal_alignment(name, affine, local):
    rng = random.Random(zlib.crc32(name.encode()) & 0xffff)
    f = getattr(u, name)
    for trial in range(25):
        a, b = seq(rng, rng.randint(0, 3)), seq(rng, rng.randint(0, 3))
        p = int_params(rng, neg=trial % 3 == 0)
        pv = vec(p)
        alns = list(alignments(a, b, affine, local))
        best = max(float(c @ pv) for c in alns)
        score, g = f(a, b, p)
        assert score == best
        gv = vec(g)
        assert any(float(c @ pv) == best and np.array_equal(c, gv) for c in alns)


@pytest.mark.parametrize("name,affine,local", ALL)
def test_score_is_gradient_dot_params_on_every_route(name, affine, local):
    rng = random.Random(7)
    f = getattr(u, name)
    for trial in range(12):
        a, b = seq(rng, rng.randint(0, 40)), seq(rng, rng.randint(0, 40))
        p = int_params(rng, neg=trial % 4 == 0)
        for kw in ({}, {"band": 3}, {"band": 100}, {"kernel": "scalar_fallback"}):
            score, g = f(a, b, p, **kw)
            assert float(vec(g) @ vec(p)) == score
            if not affine:
                assert g.gap_open_a == 0.0 and g.gap_open_b == 0.0
    # long enough for the Hirschberg route (m > 512) on the affine functions
    a, b = seq(rng, 600), seq(rng, 580)
    p = int_params(rng)
    score, g = f(a, b, p)
    assert float(vec(g) @ vec(p)) == score


@pytest.mark.parametrize("name,affine,local", [x for x in ALL if x[0].endswith("_double")])
def test_finite_differences(name, affine, local):
    rng = random.Random(3)
    f = getattr(u, name)
    for _ in range(10):
        a, b = seq(rng, rng.randint(3, 20)), seq(rng, rng.randint(3, 20))
        p = real_params(rng)
        _, g = f(a, b, p)
        d = np.array([rng.gauss(0, 1) for _ in range(20)])
        h = 1e-6

        def at(t):
            v = vec(p) + t * d
            return f(a, b, make(v[:16].reshape(4, 4), *v[16:]))[0]

        fd = (at(h) - at(-h)) / (2 * h)
        assert fd == pytest.approx(float(vec(g) @ d), abs=1e-6)


@pytest.mark.parametrize("name,affine,local", ALL)
def test_empty_sequences(name, affine, local):
    f = getattr(u, name)
    p = make(np.eye(4), 3.0, 1.0, 2.0, 0.5)
    for a, b in (("", ""), ("", "ACGTA"), ("ACGT", "")):
        score, g = f(a, b, p)
        want = np.zeros(20)
        if not local:
            if b:
                want[17] = -len(b)
                want[16] = -1 if affine else 0
            if a:
                want[19] = -len(a)
                want[18] = -1 if affine else 0
        assert np.array_equal(vec(g), want)
        assert score == float(want @ vec(p))


@pytest.mark.parametrize("name,affine,local", [x for x in ALL if x[2]])
def test_empty_local_alignment(name, affine, local):
    p = make(-np.ones((4, 4)), 1.0, 1.0, 1.0, 1.0)
    score, g = getattr(u, name)("ACGTA", "CGT", p)
    assert score == 0.0
    assert not vec(g).any()


@pytest.mark.parametrize("name,affine,local", ALL)
def test_banded_covering_everything_equals_full_and_modes_agree(name, affine, local):
    rng = random.Random(11)
    f = getattr(u, name)
    for _ in range(10):
        a, b = seq(rng, rng.randint(1, 30)), seq(rng, rng.randint(1, 30))
        p = real_params(rng)
        full = f(a, b, p)
        wide = f(a, b, p, band=len(b) + 5)
        assert full[0] == wide[0]
        assert np.array_equal(vec(full[1]), vec(wide[1]))
        sc = f(a, b, p, kernel="scalar_fallback")
        assert sc[0] == full[0] and np.array_equal(vec(sc[1]), vec(full[1]))


def test_fresh_gradient_object_and_same_alphabet():
    p = make(np.eye(4) * 2 - 1, 1.0, 0.5, 1.0, 0.5)
    s1, g1 = u.nw_affine_grad("ACGTT", "AGT", p)
    s2, g2 = u.nw_affine_grad("ACGTT", "AGT", p)
    assert g1 is not g2
    before = vec(g1).copy()
    u.nw_affine_grad("AAAA", "CC", p)
    assert np.array_equal(vec(g1), before)
    q = p + g1  # same interned alphabet
    assert vec(q) == pytest.approx(vec(p) + vec(g1))
    assert isinstance(s1, float) and s1 == s2


def test_two_opens_for_a_gap_in_b_followed_by_a_gap_in_a():
    p = make(-10 * np.ones((4, 4)), 1.0, 1.0, 1.0, 1.0)
    for f in (u.nw_affine_grad, u.nw_affine_grad_double):
        score, g = f("A", "C", p)
        assert score == -4.0
        assert (g.gap_open_a, g.gap_extend_a, g.gap_open_b, g.gap_extend_b) == (-1, -1, -1, -1)


def test_errors():
    p = make(np.eye(4), 1.0, 1.0, 1.0, 1.0)
    with pytest.raises(ValueError, match=r"band must be >= 0, got -1$"):
        u.nw_grad("ACG", "ACG", p, band=-1)
    with pytest.raises(ValueError, match="needs both aligned_a and aligned_b"):
        u.sw_affine_grad("ACG", "ACG", p, aligned_a="ACG")
    with pytest.raises(TypeError):
        u.nw_grad("ACG", "ACG", None)
    with pytest.raises(TypeError):
        u.nw_grad_double("ACG", "ACG", p, temperature=1.0)


# ---------------------------------------------------------------------------
# Float gradients under real-valued parameters. With integers every route is
# exact; with real values a walk that re-derives a step in the wrong precision
# (a gap cost not rounded to float, a comparison made in double) takes another
# path, so its counts stop being those of an optimal alignment.

@pytest.mark.parametrize("name,affine,local", [x for x in ALL if not x[0].endswith("_double")])
def test_float_gradients_with_real_parameters(name, affine, local):
    import reference as ref
    rng = random.Random(sum(map(ord, name)))
    f = getattr(u, name)
    for trial in range(30):
        a, b = seq(rng, rng.randint(0, 4)), seq(rng, rng.randint(0, 4))
        p = real_params(rng)
        pv = vec(p)
        for kw in ({}, {"band": 1}, {"kernel": "scalar_fallback"}):
            score, g = f(a, b, p, **kw)
            if not kw:
                want = ref.viterbi(a, b, p, np.float32, affine, local)[0]
                assert score == want
            gv = vec(g)
            alns = list(alignments(a, b, affine, local))
            best = max(float(c @ pv) for c in alns)
            # g is the count vector of one alignment, and that alignment is
            # optimal up to the float rounding of the fill.
            assert any(np.array_equal(c, gv) for c in alns), (a, b, kw)
            if not kw.get("band"):
                assert float(gv @ pv) == pytest.approx(best, abs=1e-5)
            assert float(gv @ pv) == pytest.approx(score, abs=1e-5)
    # Longer pairs on every route (pointers, score tables, banded tables and,
    # past 512 rows, Hirschberg): the gradient rescored in double is the score
    # up to the float rounding of some 600 additions; one wrong step would
    # move it by a parameter's size.
    for m, n, kw in ((40, 37, {}), (30, 30, {"band": 4}), (600, 590, {})):
        a = seq(rng, m)
        b = "".join(c for k, c in enumerate(a[:n]) if k % 13 != 3)
        p = real_params(rng)
        score, g = f(a, b, p, **kw)
        assert float(vec(g) @ vec(p)) == pytest.approx(score, rel=1e-5, abs=1e-4)


# ---------------------------------------------------------------------------
# The Hirschberg routes against the score functions: score == grad . params
# also holds for a suboptimal path, so the score itself is compared with an
# independent fill. Optima that run along the first or last column (leading
# or trailing gap runs, local alignments that start at column 1 or end at
# column n) cross the split rows at their ends.

SCORE_FN = {(False, False): "nw_score", (False, True): "sw_score",
            (True, False): "nw_score_affine", (True, True): "sw_score_affine"}


def _column_touching_pairs(rng):
    core = seq(rng, 70)
    junk = lambda k: "".join(rng.choice("ACGT") for _ in range(k))
    return [
        (junk(9) + core, core),              # global: down column 0 first
        (core + junk(9), core),              # global: down column n last
        (core, core[:3] + junk(6) + core[3:]),
        (junk(5) + core, core + junk(12)),   # local: starts at column 1
        (core + junk(5), junk(12) + core),   # local: ends at column n
        (seq(rng, 80), seq(rng, 75)),
    ]


@pytest.mark.parametrize("affine", [False, True])
@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize("cls,suffix,rel", [(u.SeqPairBatchDouble, "_double", 1e-13),
                                            (u.SeqPairBatch, "", 1e-6)])
def test_hirschberg_scores_equal_the_score_functions(affine, local, cls, suffix, rel):
    rng = random.Random(17)
    pairs = _column_touching_pairs(rng)
    batch = cls(2, "hirschberg", gap_model="affine" if affine else "linear",
                mode="local" if local else "global", grad_mode="hard")
    batch.hb_cutoff = 8  # every pair of 70-90 rows splits several times
    score_fn = getattr(u, SCORE_FN[(affine, local)] + suffix)
    # Integer parameters make every sum exact: the path's score must be the
    # fill's. With real ones the path is summed in its own order, which may
    # change the last bits only.
    for p, exact in ((int_params(rng), True), (real_params(rng), False)):
        if len(batch) == 0:
            batch.add_many([x for x, _ in pairs], [y for _, y in pairs], p)
        batch.set_params(p)
        batch.score_and_grad()
        mats, gaps = batch.grads()
        for k, (x, y) in enumerate(pairs):
            want = score_fn(x, y, p)
            got = batch.scores()[k]
            assert got == want if exact else got == pytest.approx(want, rel=rel), k
            gv = np.concatenate([mats[k].ravel(), gaps[k]])
            assert float(gv @ vec(p)) == pytest.approx(got, rel=rel)


def test_the_module_hirschberg_route_against_the_score_function():
    # nw_affine_grad_double runs Hirschberg for A longer than 512 rows.
    rng = random.Random(23)
    core = seq(rng, 560)
    for x, y in ((core + "ACG" * 4, core), ("TTGCA" * 3 + core, core), (core, core[:500])):
        for p, exact in ((int_params(rng), True), (real_params(rng), False)):
            score, g = u.nw_affine_grad_double(x, y, p)
            want = u.nw_score_affine_double(x, y, p)
            assert score == want if exact else score == pytest.approx(want, rel=1e-13)
            assert float(vec(g) @ vec(p)) == pytest.approx(score, rel=1e-13)
