"""Soft results at very low temperatures, where the soft result tends to the
hard one: T*log Z to the best score plus T log(number of co-optimal
alignments), the counts to their average over the co-optimal alignments.
The log pass keeps its counts only from its temperature floor on, (m + n) S
2^-33 (plus sqrt(m + n) B 2^-33 in local mode, B the best local score):
above it every soft_impl that runs keeps the soft score and the counts
against that exact limit (an enumeration of the co-optimal alignments over
rationals), below it every soft_impl refuses with the floor's text, at
every level, in both precisions and on every route; a scaled refusal that
names the log routes is followed by those routes running."""
import math
from fractions import Fraction

import numpy as np
import pytest

import ulmora_ext as u
from reference import grad_vector, outcome
from soft_floor import below_floor_msg, floor_temperature
from soft_routes import Case, LEVELS, ROUTES, cost_scale, run
from test_soft_repeats import AMINO, BLOSUM62

IMPLS = ["log", "scaled_or_log", "scaled"]
NAMES_LOG = 'Use soft_impl="scaled_or_log" (falls back per pair) or "log".'
TEMPERATURES = [1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10, 3e-11, 1e-11, 1e-12, 1e-14, 1e-16, 1e-20,
                1e-50, 1e-100, 1e-200, 1e-300]
# What the floor keeps of the counts, against the largest count.
COUNTS_KEPT = 2.0 ** -20


def dna(match, mismatch):
    m = np.full((4, 4), float(mismatch))
    np.fill_diagonal(m, float(match))
    return m


def protein_pair(seed, n, changes):
    rng = np.random.default_rng(seed)
    x = "".join(AMINO[i] for i in rng.integers(0, 20, n))
    y = list(x)
    for k in rng.choice(n, changes, replace=False):
        y[k] = AMINO[rng.integers(0, 20)]
    return x, "".join(y[: n - n // 10])


PROT = protein_pair(2, 120, 6)
SHORT_PROT = protein_pair(5, 14, 3)
USAGE = (dna(2, -1), (3.0, 1.0, 3.0, 1.0))
LINEAR = (dna(2, -1), (0.0, 1.0, 0.0, 1.0))
B62 = (BLOSUM62, (11.0, 1.0, 11.0, 1.0))

# Integer costs: every alignment that is not co-optimal scores at least 1
# below the best, so from T = 1e-3 down the soft result is the limit to
# within exp(-1000) of it.
CASES = [
    Case("GATTACA/GATCA global affine", "GATTACA", "GATCA", "global", "affine", True, *USAGE),
    Case("GATTACA/GATCA local affine", "GATTACA", "GATCA", "local", "affine", True, *USAGE),
    Case("GATTACA/GATCA global linear", "GATTACA", "GATCA", "global", "linear", True, *LINEAR),
    Case("GATTACA/GATCA local linear", "GATTACA", "GATCA", "local", "linear", True, *LINEAR),
    # Six co-optimal placements of the two letters of B.
    Case("AAAA/AA global linear, ties", "AAAA", "AA", "global", "linear", True, *LINEAR),
    Case("ties, affine, float", "AACAA", "AAA", "global", "affine", False, dna(2, -1), (1.0, 1.0, 1.0, 1.0)),
    # One alignment: a gap run in A.
    Case("B empty, affine", "ACGT", "", "global", "affine", True, *USAGE),
    Case("protein 14/12 global", *SHORT_PROT, "global", "affine", True, *B62, alphabet=AMINO),
    Case("protein 14/12 local, float", *SHORT_PROT, "local", "affine", False, *B62, alphabet=AMINO),
    Case("protein 120/108 global", *PROT, "global", "affine", True, *B62, alphabet=AMINO),
    Case("protein 120/108 local", *PROT, "local", "affine", True, *B62, alphabet=AMINO),
    Case("protein 120/108 local linear", *PROT, "local", "linear", True, BLOSUM62, (0.0, 4.0, 0.0, 4.0),
         alphabet=AMINO),
]


# ---------------------------------------------------------------- the exact limit

def alignment_graph(case):
    """The states of every cell in topological order and, for each, the
    steps into it: (source state, cost, gradient entries it adds to). Local
    alignments start in M at any cell, take no gap along row 0 or column 0
    and end in any state; global ones run from (0, 0) to (m, n)."""
    d = case.params.to_dict()
    alphabet, mat = d["alphabet"], d["matrix"]
    oa, ea, ob, eb = d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]
    K = len(alphabet)
    a, b = case.a, case.b
    m, n = len(a), len(b)
    local, affine = case.mode == "local", case.gap == "affine"
    states = "MXY" if affine else "M"
    nodes = [(i, j, s) for i in range(m + 1) for j in range(n + 1) for s in states]
    into = {v: [] for v in nodes}
    for i in range(m + 1):
        for j in range(n + 1):
            if i >= 1 and j >= 1:
                x, y = alphabet.index(a[i - 1]), alphabet.index(b[j - 1])
                for s in states:
                    into[(i, j, "M")].append(((i - 1, j - 1, s), mat[x, y], [x * K + y]))
            vert = i >= 1 and (not local or j >= 1)
            horiz = j >= 1 and (not local or i >= 1)
            # Gap entries: K*K + 0..3 are gap_open_a, gap_extend_a, gap_open_b, gap_extend_b.
            if not affine:
                if vert:
                    into[(i, j, "M")].append(((i - 1, j, "M"), -eb, [K * K + 3]))
                if horiz:
                    into[(i, j, "M")].append(((i, j - 1, "M"), -ea, [K * K + 1]))
                continue
            if vert:
                for s in "MY":
                    into[(i, j, "X")].append(((i - 1, j, s), -(ob + eb), [K * K + 2, K * K + 3]))
                into[(i, j, "X")].append(((i - 1, j, "X"), -eb, [K * K + 3]))
            if horiz:
                for s in "MX":
                    into[(i, j, "Y")].append(((i, j - 1, s), -(oa + ea), [K * K + 0, K * K + 1]))
                into[(i, j, "Y")].append(((i, j - 1, "Y"), -ea, [K * K + 1]))
    starts = {(i, j, "M") for i in range(m + 1) for j in range(n + 1)} if local else {(0, 0, "M")}
    ends = set(nodes) if local else {(m, n, s) for s in states}
    return nodes, into, starts, ends, K


def co_optimal_limit(case):
    """(best score, number of co-optimal alignments, gradient of their
    average) over exact integers and rationals: the soft result's limit."""
    nodes, into, starts, ends, K = alignment_graph(case)

    def best_and_count(order, preds, seeds):
        table = {}
        for v in order:
            best, count = (0, 1) if v in seeds else (None, 0)
            for u_, cost in preds(v):
                if table[u_][0] is None or not math.isfinite(cost):
                    continue
                s = table[u_][0] + int(cost)
                if best is None or s > best:
                    best, count = s, table[u_][1]
                elif s == best:
                    count += table[u_][1]
            table[v] = (best, count)
        return table

    out = {v: [] for v in nodes}
    for v in nodes:
        for src, cost, _ in into[v]:
            out[src].append((v, cost))
    fwd = best_and_count(nodes, lambda v: [(s, c) for s, c, _ in into[v]], starts)
    bwd = best_and_count(list(reversed(nodes)), lambda v: out[v], ends)
    best = max(fwd[v][0] for v in ends if fwd[v][0] is not None)
    total = sum(fwd[v][1] for v in ends if fwd[v][0] == best)
    grad = [Fraction(0)] * (K * K + 4)
    for v in nodes:
        for src, cost, entries in into[v]:
            if fwd[src][0] is None or bwd[v][0] is None or not math.isfinite(cost):
                continue
            if fwd[src][0] + int(cost) + bwd[v][0] == best:
                share = Fraction(fwd[src][1] * bwd[v][1], total)
                for k in entries:
                    grad[k] += share if k < K * K else -share
    return best, total, np.array([float(x) for x in grad])


def best_local(case):
    """B, the best local score, from the hard pass (None in global mode)."""
    if case.mode == "global":
        return None
    hard = u.sw_score_affine_double if case.gap == "affine" else u.sw_score_double
    return hard(case.a, case.b, case.params)


def floor_of(case):
    return floor_temperature(len(case.a), len(case.b), cost_scale(case), best_local(case))


LIMITS = {}


def limit(case):
    if case.name not in LIMITS:
        LIMITS[case.name] = co_optimal_limit(case)
    return LIMITS[case.name]


def assert_near_limit(case, T, got, what):
    best, count, grad = limit(case)
    s, g = got
    steps = len(case.a) + len(case.b) + 1
    # The soft score rounds a few times a step at the cells' size (|score| / T), times T.
    assert abs(s - (best + T * math.log(count))) <= 8 * 2.0 ** -53 * steps * max(abs(best), cost_scale(case)), \
        (what, s, best, count)
    assert np.all(np.abs(g - grad) <= COUNTS_KEPT * max(1.0, float(np.max(np.abs(grad))))), (what, g, grad)


# ---------------------------------------------------------------- the sweep

def call(case, T, impl, level):
    def soft():
        s, g = case.function()(case.a, case.b, case.params, temperature=T, soft_impl=impl, kernel=level)
        return s, grad_vector(g)
    return outcome(soft)


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_each_temperature_is_computed_near_the_limit_or_refused_below_the_floor(case):
    floor = floor_of(case)
    m, n = len(case.a), len(case.b)
    below = math.nextafter(floor, 0.0)
    temperatures = TEMPERATURES + [floor, below]
    computed = []
    for T in temperatures:
        want = below_floor_msg(m, n, "%g" % T, cost_scale(case), floor, best_local(case))
        ref = call(case, T, "log", "scalar_fallback")
        for level in LEVELS:
            for impl in IMPLS:
                got = call(case, T, impl, level)
                what = (case, T, level, impl)
                if T < floor:
                    assert got == want, what
                    continue
                if isinstance(got, str):
                    # Only the scaled pass refuses here, and only for the log routes that then run.
                    assert impl == "scaled" and got.endswith(NAMES_LOG), (what, got)
                    continue
                assert_near_limit(case, T, got, what)
                if impl != "scaled":
                    # The log pass gives the same bits at every level.
                    assert got[0] == ref[0] and np.array_equal(got[1], ref[1]), what
        if T >= floor:
            computed.append(T)
    # The threshold is the floor itself: the rule does not depend on the bits
    # a pass happens to keep.
    assert floor in computed and below not in computed
    assert computed == [T for T in temperatures if T >= floor]


# ---------------------------------------------------------------- a long gap far from the diagonal

def tail_pair(seed, la):
    rng = np.random.default_rng(seed)
    b = "".join("ACGT"[i] for i in rng.integers(0, 4, 10 * la))
    return b[-la:], b


SKEWED = [Case(f"tail of {10 * la}, seed {seed}", *tail_pair(seed, la), "global", "affine", True, *USAGE)
          for seed, la in ((0, 24), (0, 40), (7, 40))]


@pytest.mark.parametrize("case", SKEWED, ids=repr)
def test_a_short_sequence_against_the_tail_of_a_long_one_is_kept_from_the_floor_on(case):
    # Its path runs a long gap in A before the letters of A, far from the
    # diagonal, where the global pass's cells stray from zero: the counts
    # then lose more than elsewhere, up to a few times 2^-20 (the
    # documented 8), and must still be returned there, not refused by the
    # check that they conserve the letters.
    floor = floor_of(case)
    best, count, grad = limit(case)
    for q in range(5):
        T = floor * 2.0 ** (q / 4.0)
        s, g = case.function()(case.a, case.b, case.params, temperature=T, soft_impl="log")
        assert abs(s - (best + T * math.log(count))) <= 1e-14 * abs(best), (q, s, best)
        assert np.max(np.abs(grad_vector(g) - grad)) <= 8 * COUNTS_KEPT * np.max(np.abs(grad)), q


# ---------------------------------------------------------------- routes

@pytest.mark.parametrize("case", [CASES[0], CASES[10]], ids=repr)
@pytest.mark.parametrize("impl", ["scaled", "scaled_or_log"])
def test_every_route_keeps_the_verdict(case, impl):
    floor = floor_of(case)
    m, n = len(case.a), len(case.b)
    refused_at = floor / 4.0
    want = below_floor_msg(m, n, "%g" % refused_at, cost_scale(case), floor, best_local(case))
    ref = run(case, "function", 4.0 * floor, "log", "scalar_fallback")
    for level in LEVELS:
        for route in ROUTES:
            got = run(case, route, refused_at, impl, level)
            assert isinstance(got, str) and got in (want, want + " (pair 0)"), (route, level, got)
            kept = run(case, route, 4.0 * floor, "scaled_or_log", level)
            assert not isinstance(kept, str), (route, level, kept)
            assert abs(kept[0] - ref[0]) <= 1e-14 * abs(ref[0]), (route, level, kept[0], ref[0])
            assert np.allclose(kept[1], ref[1], rtol=1e-14, atol=1e-14), (route, level)


# ---------------------------------------------------------------- the best local score

BEST_LOCAL_CASES = [
    Case("DNA linear", "GATTACAGATTACA", "TTACAGGATC", "local", "linear", True, *LINEAR),
    Case("DNA affine", "GATTACAGATTACA", "TTACAGGATC", "local", "affine", True, *USAGE),
    # No positive score: only the empty alignments.
    Case("no match", "AAAA", "CCC", "local", "affine", True, *USAGE),
    # A gap bonus: the best local alignment takes a long gap run.
    Case("gap bonus", "ACGTTTTTTTACG", "ACGACG", "local", "linear", True, dna(2, -3), (0.0, 1.0, 0.0, -0.5)),
    Case("gap bonus, affine", "ACGTTTTTTTACG", "ACGACG", "local", "affine", True, dna(2, -3),
         (1.0, -0.75, 2.0, -0.5)),
    # ... and ends it: a local alignment may end in a gap state.
    Case("gap bonus at the end", "ACGTTTTTTT", "ACG", "local", "affine", True, dna(2, -3), (1.0, 1.0, 2.0, -0.5)),
    Case("protein", *PROT, "local", "affine", True, *B62, alphabet=AMINO),
]


@pytest.mark.parametrize("case", BEST_LOCAL_CASES, ids=repr)
def test_the_local_floor_takes_the_best_local_score(case):
    # Refused just below the floor that the hard pass's best local score
    # gives (which names it), kept at it; the same banded with the band as
    # wide as B.
    floor = floor_of(case)
    m, n = len(case.a), len(case.b)
    below = math.nextafter(floor, 0.0)
    fn = case.function()
    for kw in ({}, {"band": n}):
        got = outcome(lambda: fn(case.a, case.b, case.params, temperature=below, soft_impl="log", **kw))
        assert got == below_floor_msg(m, n, "%g" % below, cost_scale(case), floor, best_local(case)), kw
        s, g = fn(case.a, case.b, case.params, temperature=floor, soft_impl="log", **kw)
        assert math.isfinite(s)


def test_the_documented_floors():
    # The README's examples: GATTACA against GATCA under the Usage
    # parameters, and a 120-letter protein against a related 110-letter one.
    rng = np.random.default_rng(2)
    x = "".join(AMINO[i] for i in rng.integers(0, 20, 120))
    y = x[:60] + "W" + x[61:110]
    usage = u.AlignParams(dna(2, -1), "ACGT", 3.0, 1.0, 3.0, 1.0)
    blosum = u.AlignParams(np.array(BLOSUM62, float), AMINO, 11.0, 1.0, 11.0, 1.0)
    rows = [("GATTACA", "GATCA", u.nw_affine_soft_grad_double, usage, "5.59e-09"),
            (x, y, u.nw_affine_soft_grad_double, blosum, "3.22e-07"),
            (x, y, u.sw_affine_soft_grad_double, blosum, "1.48e-06")]
    for a, b, fn, p, shown in rows:
        msg = outcome(lambda: fn(a, b, p, temperature=1e-10, soft_impl="log"))
        assert f"Raise the temperature to at least {shown}, " in msg, msg
        assert math.isfinite(fn(a, b, p, temperature=float(shown), soft_impl="log")[0])
