"""Hard-gradient module functions: identity, enumeration, finite differences, edges."""
import itertools
import random

import numpy as np
import pytest

import ulmora_ext as u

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
    "sw_grad": "SW local: returns (score, AlignParams grad) \u2014 hard subgradient (linear gap).",
    "nw_affine_grad": "NW global: returns (score, AlignParams grad) \u2014 hard subgradient (affine gap).",
    "sw_affine_grad": "SW local: returns (score, AlignParams grad) \u2014 hard subgradient (affine gap).",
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
    rng = random.Random(hash(name) & 0xffff)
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
