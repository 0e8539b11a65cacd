"""Soft results at the edges of precision, each against an oracle the code
does not share (a sum over every alignment, the log pass, the per-pair
result): the scaled pass refuses a pair whose soft score T*log Z it would
round away (a huge temperature against the scores), the log pass keeps the
relative precision of a soft score near zero, a batch pass whose finite
scores sum beyond the double range raises after the pass with every pair's
result kept, and the posterior guide makes one choice under every soft_impl
and fill (ties and negligible rows)."""
import math
import pathlib
import re

import numpy as np
import pytest

import ulmora_ext as u
from reference import outcome
from soft_routes import RANGE_MESSAGE, Case, LEVELS, check, cost_scale, verdict
from test_soft_repeats import AMINO, BLOSUM62

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

INF = math.inf
IMPLS = ["scaled", "scaled_or_log", "log"]


def dna(match, mismatch):
    m = np.full((4, 4), float(mismatch))
    np.fill_diagonal(m, float(match))
    return m


# ---------------------------------------------------------------- enumeration

def alignments(a, b, mode):
    """Every alignment as (cells visited, moves): global ones from (0, 0) to
    (m, n); local ones from any cell, their moves landing on rows and columns
    from 1, ending anywhere (a cell alone is one)."""
    m, n = len(a), len(b)
    out = []

    def walk(i, j, cells, moves):
        if mode == "local" or (i, j) == (m, n):
            out.append((list(cells), "".join(moves)))
        for mv, (di, dj) in (("D", (1, 1)), ("V", (1, 0)), ("H", (0, 1))):
            ni, nj = i + di, j + dj
            if ni > m or nj > n or (mode == "local" and (ni < 1 or nj < 1)):
                continue
            cells.append((ni, nj))
            moves.append(mv)
            walk(ni, nj, cells, moves)
            cells.pop()
            moves.pop()

    starts = [(0, 0)] if mode == "global" else [(i, j) for i in range(m + 1) for j in range(n + 1)]
    for s in starts:
        walk(s[0], s[1], [s], [])
    return out


def path_score(a, b, cells, moves, matrix, alphabet, gaps, gap):
    open_a, ext_a, open_b, ext_b = gaps
    ix = {c: k for k, c in enumerate(alphabet)}
    s, prev = 0.0, ""
    for (i, j), mv in zip(cells[1:], moves):
        if mv == "D":
            s += matrix[ix[a[i - 1]], ix[b[j - 1]]]
        else:
            # Horizontal steps set letters of B against a gap (the "a" costs).
            o, e = (open_a, ext_a) if mv == "H" else (open_b, ext_b)
            s -= e + (o if gap == "affine" and mv != prev else 0.0)
        prev = mv
    return s


def enumerate_soft(a, b, mode, gap, matrix, alphabet, gaps, T):
    """(T*log Z, per row the masses of the column where each alignment last
    visits the row, relative to Z)."""
    paths = alignments(a, b, mode)
    scores = np.array([path_score(a, b, c, mv, matrix, alphabet, gaps, gap) for c, mv in paths])
    top = scores.max()
    w = np.exp((scores - top) / T)
    k = int(np.argmax(w))
    rest = float(np.sum(np.delete(w, k)))
    log_z = top / T + math.log1p(rest)
    mass = np.zeros((len(a) + 1, len(b) + 1))
    for (cells, _), x in zip(paths, w):
        last = {}
        for i, j in cells:
            last[i] = j
        for i, j in last.items():
            mass[i, j] += x
    return T * log_z, mass / (1.0 + rest)


TIE_KEEP = 1.0 - 2.0 ** -20
NEGLIGIBLE = 2.0 ** -30


def guide_rule(mass, n):
    """The documented choice, then made non-decreasing; also whether a tie and
    a negligible row changed anything against a plain argmax."""
    running, guide, tie, negligible = 0, [], False, False
    for row in mass:
        best = row.max()
        if best < NEGLIGIBLE:
            # Its own greatest column would have moved the guide.
            negligible |= int(np.argmax(row)) > running
        else:
            near = np.flatnonzero(row >= best * TIE_KEEP)
            tie |= len(near) > 1
            running = max(running, min(int(near[0]), n))
        guide.append(running)
    return guide, tie, negligible


# ---------------------------------------------------------------- the scaled pass at huge temperatures

ONE_ALIGNMENT = [
    Case("gaps forbidden", "GATTACA", "GATCACA", "global", "linear", True, dna(2, -1), (INF, INF, INF, INF)),
    Case("B empty", "ACG", "", "global", "linear", True, dna(2, -1), (3.0, 1.0, 3.0, 1.0)),
    Case("B empty, affine, float", "ACG", "", "global", "affine", False, dna(2, -1), (3.0, 1.0, 3.0, 1.0)),
]


@pytest.mark.parametrize("case", ONE_ALIGNMENT, ids=repr)
def test_one_alignment_at_a_huge_temperature_keeps_its_score(case):
    # The soft score of a pair with one alignment is that alignment's score,
    # at every temperature. The scaled pass keeps it where its steps'
    # roundings stay within the tolerance (T = 1e3 against the score 11 of
    # "gaps forbidden", 7 steps) and refuses it beyond (from T = 1e4).
    S = case.function()(case.a, case.b, case.params, temperature=1.0, soft_impl="log")[0]
    scale = cost_scale(case)
    # Its one path: the diagonal, or every letter against a gap.
    steps = max(len(case.a), len(case.b))
    kept = []
    for T in (1e3, 1e4, 1e6, 1e10, 1e16, 1e17, 1e300):
        admits = verdict(S, scale, T, steps)
        assert admits is not None, (T, "a row on the edge of the rule tells nothing")
        if admits:
            kept.append(T)
        for level in LEVELS:
            f = case.function()
            scaled = outcome(lambda: f(case.a, case.b, case.params, temperature=T, kernel=level))
            if admits:
                assert not isinstance(scaled, str), (T, level, scaled)
                assert abs(scaled[0] - S) <= 1e-12 * max(abs(S), scale), (T, level, scaled[0], S)
            else:
                assert isinstance(scaled, str) and scaled.startswith(RANGE_MESSAGE), (T, level, scaled)
            for impl in ("scaled_or_log", "log"):
                s, _ = f(case.a, case.b, case.params, temperature=T, soft_impl=impl, kernel=level)
                assert abs(s - S) <= 1e-12 * abs(S), (T, level, impl, s, S)
    assert kept == [1e3]
    # Every route keeps one verdict, and scaled_or_log the log pass's result.
    check(case, [1.0, 1e6, 1e300])


def test_the_scaled_pass_keeps_pairs_whose_score_it_holds():
    # Many alignments: log Z stays near the log of their number however
    # huge T is, and the scaled pass computes the pair.
    case = ONE_ALIGNMENT[1]
    for T in (1.0, 1e6, 1e300):
        s, _ = u.nw_soft_grad_double("GATTACA", "GATCA", case.params, temperature=T)
        ref, _ = u.nw_soft_grad_double("GATTACA", "GATCA", case.params, temperature=T, soft_impl="log")
        assert abs(s - ref) <= 1e-12 * abs(ref), (T, s, ref)


# ---------------------------------------------------------------- the log pass near zero

PROTEIN = u.SubstMatrix(np.array(BLOSUM62, dtype=float), AMINO)
TINY = [
    # The best alignment scores 0, the next -2: T*log Z ~ 3e-63 at T = 0.0143
    # and 3e-31 at T = 0.03, where the other alignments' share, far below the
    # rounding of the cells along the way, still reaches the last cell.
    ("QCW", "YPS", "linear", (4.0, 0.5, 4.0, 0.5), 0.014313731262682422),
    ("QCW", "YPS", "linear", (4.0, 0.5, 4.0, 0.5), 0.03),
    ("QCW", "YPS", "affine", (0.0, 0.5, 0.0, 0.5), 0.014313731262682422),
    ("QCW", "YPS", "affine", (0.0, 0.5, 0.0, 0.5), 0.03),
]


def test_the_readme_quotes_the_near_zero_figures_at_their_temperatures():
    text = " ".join(README.read_text(encoding="utf-8").split())
    quoted = re.search(r'"QCW" against "YPS" \(BLOSUM62, linear gaps of 0\.5\) has a best alignment of score 0, '
                       r"and the log pass returns its soft score (\S+) at T = (\S+) to every digit "
                       r"\((\S+) at T = (\S+)\) and (\S+) at T = (\S+) within", text)
    assert quoted, "the README's sentence on QCW against YPS"
    p = u.AlignParams(PROTEIN, 4.0, 0.5, 4.0, 0.5)
    for figure, T in zip(quoted.groups()[::2], quoted.groups()[1::2]):
        s, _ = u.nw_soft_grad_double("QCW", "YPS", p, temperature=float(T), soft_impl="log")
        assert f"{s:.3e}" == figure, (T, s, figure)


@pytest.mark.parametrize("a,b,gap,gaps,T", TINY)
def test_the_log_pass_keeps_a_soft_score_near_zero(a, b, gap, gaps, T):
    matrix = np.array(BLOSUM62, dtype=float)
    want, _ = enumerate_soft(a, b, "global", gap, matrix, AMINO, gaps, T)
    assert 0.0 < abs(want) < 1e-1
    p = u.AlignParams(PROTEIN, *gaps)
    f = u.nw_soft_grad_double if gap == "linear" else u.nw_affine_soft_grad_double
    # Where the scaled pass admits the pair (T = 0.03), scaled_or_log keeps
    # its result, whose tolerance is 1e-12 of the pair's cost scale, not of
    # the soft score: that relative precision near zero is the log pass's.
    scale = cost_scale(Case("tiny", a, b, "global", gap, True, BLOSUM62, gaps, AMINO))
    results = set()
    admitted_somewhere = False
    for level in LEVELS:
        for band in (0, 3):
            scaled = outcome(lambda: f(a, b, p, band=band, temperature=T, kernel=level))
            for impl in ("log", "scaled_or_log"):
                s, _ = f(a, b, p, band=band, soft_impl=impl, temperature=T, kernel=level)
                if impl == "scaled_or_log" and not isinstance(scaled, str):
                    admitted_somewhere = True
                    assert s == scaled[0] and abs(s - want) <= 1e-12 * scale, (level, band, s, want)
                    continue
                assert abs(s - want) <= 1e-12 * abs(want), (level, band, impl, s, want)
                if impl == "log":
                    results.add((band, s))
    assert admitted_somewhere == (T == 0.03)
    # The same bits at every level.
    assert len(results) == 2


# ---------------------------------------------------------------- a pass total beyond the double range

@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("fill", ["interpair", "striped"])
@pytest.mark.parametrize("cls", [u.SeqPairBatch, u.SeqPairBatchDouble])
def test_a_pass_total_beyond_the_double_range_raises_after_the_pass(cls, fill, impl):
    p = u.AlignParams(u.SubstMatrix(dna(2, -1), "ACGT"), 3.0, 1.0, 3.0, 1.0)
    f = u.nw_affine_soft_grad_double if cls is u.SeqPairBatchDouble else u.nw_affine_soft_grad
    want = f("GATTACA", "GATCA", p, temperature=1e307, soft_impl=impl)[0]
    assert math.isfinite(want) and want > 5e307
    b = cls(1, gap_model="affine", mode="global", grad_mode="soft")
    b.fill, b.soft_impl, b.soft_temperature = fill, impl, 1e307
    b.add_many(["GATTACA"] * 3, ["GATCA"] * 3, p)
    with pytest.raises(OverflowError, match=r"^ulmora: the pass total \(the sum of the pair scores"):
        b.score_and_grad()
    # Every pair's result is kept.
    assert b.scores().tolist() == pytest.approx([want] * 3, rel=1e-12)
    mats, gaps = b.grads()
    assert np.all(np.isfinite(mats)) and np.all(np.isfinite(gaps))
    assert all(b[i].score == pytest.approx(want, rel=1e-12) for i in range(3))
    assert np.all(np.isfinite(b.compute_grad().to_dict()["matrix"]))
    with pytest.raises(OverflowError, match=r"^ulmora: the pass total "):
        b.banded_grad(5)
    assert b.scores().tolist() == pytest.approx([want] * 3, rel=1e-12)
    # Two of them fit.
    two = cls(1, gap_model="affine", mode="global", grad_mode="soft")
    two.fill, two.soft_impl, two.soft_temperature = fill, impl, 1e307
    two.add_many(["GATTACA"] * 2, ["GATCA"] * 2, p)
    assert two.score_and_grad() == pytest.approx(2 * want, rel=1e-12)


# ---------------------------------------------------------------- the posterior guide

def posterior_guides(a, b, params, mode, gap, T, fill, level, double=True, copies=1):
    """guide_j of every soft_impl that succeeds (or the refusal)."""
    out = {}
    for impl in IMPLS:
        cls = u.SeqPairBatchDouble if double else u.SeqPairBatch
        bt = cls(1, gap_model=gap, mode=mode, grad_mode="soft")
        bt.fill, bt.soft_impl, bt.soft_temperature, bt.soft_guide = fill, impl, T, "posterior"
        bt.add_many([a] * copies, [b] * copies, params, kernel=level)
        r = outcome(bt.score_and_grad)
        out[impl] = r if isinstance(r, str) else (list(bt[0].guide_j), bt)
    return out


# The reproduced cases: rows of about 1e-214 of Z that would steer the log
# pass's guide off the alignment, and two copies that tie to 3e-13.
LOCAL_A = ("GATGTCAATATTTCAAGATTAAACCCTTTCGTTAGACTGTCTTGTAGGATCAATCGTTTGCTTGTGCATAGCGTACTACACCAACAGAGAGTGCAA"
           "CCGATAGCAAAATTTCTAGATTAAGCCGCTTTGTTAGAATGTCTCGTGACGTCACGTTTCTCCTTCTGAATAATGGCGTAGAAGATACGAAATTGAATAC"
           "ATGGGGCCGGTAACAAAATTACGAGATGATGCACCCTTGTGACACTGTCTAGCAACATCCCGTGTTGCCGTCGCTATACTGTCGTCTAGGCTACGAGTG"
           "TGGTTAAACAGCGATAACCAAATTCCTAGCTCAACCTCCTTTGCGAGACCATCTCGTAACATTACTTGTTTCCTTATGTATAGTGATGTAAAAGGGACG"
           "AGATTGCATCGCGAGGATAACAACATTTCTAGATTAAGCCCACTGGTGTCGCTTTCTGGTCACGTCCGGTGCCGAGATCTGTAGGATGTCGTAGAACAT"
           "CCGCGACTCGATT")
LOCAL_B = "GATAACAAAATTTCTAGATTAAGCCCTTTTGTTAGACTGTCTCGTAACATCACGTGTTGCCTTCTGAATAATGTCGTAGAAGATACGAGAGTGGAT"
TIE_B = "EKVEFWKIMINKMLQEFVWECDRFMKVITLKHLQESTCECSGQHQIKHLQEQANDDHDQPRWHYKHLQEYSTSMHLQEAQFPLCQCHRWKHLQECSAQDTHSSRAEA"
M = 1.8407552669356164
X = -2.1638836953421547
GUIDE_CASES = [
    ("negligible rows", LOCAL_A, LOCAL_B, u.AlignParams(u.SubstMatrix(dna(M, X), "ACGT"), 5.527706333408476,
                                                        1.0843478804230005, 5.527706333408476, 1.0843478804230005),
     0.11732436451261335, 40),
    ("tie between copies", "KHLQE", TIE_B, u.AlignParams(PROTEIN, 7.0, 2.0, 7.0, 2.0), 0.4164552438531412, 1),
]


@pytest.mark.parametrize("name,a,b,params,T,band", GUIDE_CASES, ids=[c[0] for c in GUIDE_CASES])
@pytest.mark.parametrize("fill", ["striped", "interpair"])
def test_the_posterior_guide_and_its_band_do_not_depend_on_the_pass(name, a, b, params, T, band, fill):
    for level in LEVELS:
        got = posterior_guides(a, b, params, "local", "affine", T, fill, level)
        guides = {impl: g for impl, (g, _) in got.items()}
        assert guides["scaled"] == guides["log"] == guides["scaled_or_log"], (level, guides)
        banded = {}
        for impl, (_, bt) in got.items():
            bt.banded_grad(band)
            banded[impl] = float(bt.scores()[0])
        assert banded["scaled"] == pytest.approx(banded["log"], rel=1e-9), (level, banded)


def small_cases():
    rng = np.random.default_rng(50)
    out = []
    # Ties between copies, in both modes; a strong local alignment at a low
    # temperature whose far rows hold next to nothing of Z.
    # (Gaps dear enough that the copies' masses differ by far less than the
    # tolerance, but not by nothing.)
    out.append(("A", "AGA", "local", "linear", dna(2, -1), (10.0, 10.0, 10.0, 10.0), 0.5))
    out.append(("AC", "ACGAC", "local", "affine", dna(2, -1), (4.0, 5.0, 4.0, 5.0), 0.5))
    out.append(("GT", "GAT", "global", "linear", dna(2, -1), (1.0, 1.0, 1.0, 1.0), 1.0))
    out.append(("GATTT", "GATCC", "local", "linear", dna(3, -2), (2.0, 2.0, 2.0, 2.0), 0.08))
    out.append(("GATT", "GATC", "local", "affine", dna(3, -2), (2.0, 2.0, 2.0, 2.0), 0.08))
    for k in range(8):
        m, n = int(rng.integers(1, 5)), int(rng.integers(1, 5))
        a = "".join(rng.choice(list("ACGT"), m))
        b = "".join(rng.choice(list("ACGT"), n))
        mat = rng.normal(0.0, 1.5, (4, 4))
        gaps = tuple(float(x) for x in rng.uniform(0.2, 2.0, 4))
        out.append((a, b, ["global", "local"][k % 2], ["linear", "affine"][k // 2 % 2], mat, gaps,
                    float(rng.choice([0.1, 0.3, 1.0]))))
    return out


SMALL = small_cases()


def test_the_posterior_guide_follows_its_rule_on_small_pairs():
    ties = negligible = 0
    for a, b, mode, gap, mat, gaps, T in SMALL:
        _, mass = enumerate_soft(a, b, mode, gap, mat, "ACGT", gaps, T)
        want, tie, neg = guide_rule(mass, len(b))
        ties += tie
        negligible += neg
        params = u.AlignParams(u.SubstMatrix(mat, "ACGT"), *gaps)
        for fill in ("striped", "interpair"):
            for level in LEVELS:
                got = posterior_guides(a, b, params, mode, gap, T, fill, level, copies=3)
                for impl, r in got.items():
                    if isinstance(r, str):
                        assert impl == "scaled" and r.startswith(RANGE_MESSAGE), (a, b, impl, r)
                        continue
                    assert r[0] == want, (a, b, mode, gap, T, fill, level, impl, r[0], want)
    # The table reaches both rules.
    assert ties >= 2 and negligible >= 1, (ties, negligible)
