"""Local pairs that hold several strong alignments (a segment against a
sequence that repeats it). The scaled pass stores each row on the scale of
its strongest values, so once alignments lift the rows beyond the double
range, a fresh start or end far from them is lost in its row; an alignment
that starts and ends among such rows is lost by both passes. Such a pair
must be refused by soft_impl="scaled" (and computed by the log pass under
"scaled_or_log") or computed right, on every route and level; a pair that
holds one strong alignment must stay in the scaled pass."""
import random

import numpy as np
import pytest

import ulmora_ext as u
from soft_routes import Case, LEVELS, RANGE_MESSAGE, check, run, tolerance, assert_agrees

BLOSUM62 = [
    [4, -1, -2, -2, 0, -1, -1, 0, -2, -1, -1, -1, -1, -2, -1, 1, 0, -3, -2, 0],
    [-1, 5, 0, -2, -3, 1, 0, -2, 0, -3, -2, 2, -1, -3, -2, -1, -1, -3, -2, -3],
    [-2, 0, 6, 1, -3, 0, 0, 0, 1, -3, -3, 0, -2, -3, -2, 1, 0, -4, -2, -3],
    [-2, -2, 1, 6, -3, 0, 2, -1, -1, -3, -4, -1, -3, -3, -1, 0, -1, -4, -3, -3],
    [0, -3, -3, -3, 9, -3, -4, -3, -3, -1, -1, -3, -1, -2, -3, -1, -1, -2, -2, -1],
    [-1, 1, 0, 0, -3, 5, 2, -2, 0, -3, -2, 1, 0, -3, -1, 0, -1, -2, -1, -2],
    [-1, 0, 0, 2, -4, 2, 5, -2, 0, -3, -3, 1, -2, -3, -1, 0, -1, -3, -2, -2],
    [0, -2, 0, -1, -3, -2, -2, 6, -2, -4, -4, -2, -3, -3, -2, 0, -2, -2, -3, -3],
    [-2, 0, 1, -1, -3, 0, 0, -2, 8, -3, -3, -1, -2, -1, -2, -1, -2, -2, 2, -3],
    [-1, -3, -3, -3, -1, -3, -3, -4, -3, 4, 2, -3, 1, 0, -3, -2, -1, -3, -1, 3],
    [-1, -2, -3, -4, -1, -2, -3, -4, -3, 2, 4, -2, 2, 0, -3, -2, -1, -2, -1, 1],
    [-1, 2, 0, -1, -3, 1, 1, -2, -1, -3, -2, 5, -1, -3, -1, 0, -1, -3, -2, -2],
    [-1, -1, -2, -3, -1, 0, -2, -3, -2, 1, 2, -1, 5, 0, -2, -1, -1, -1, -1, 1],
    [-2, -3, -3, -3, -2, -3, -3, -3, -1, 0, 0, -3, 0, 6, -4, -2, -2, 1, 3, -1],
    [-1, -2, -2, -1, -3, -1, -1, -2, -2, -3, -3, -1, -2, -4, 7, -1, -1, -4, -3, -2],
    [1, -1, 1, 0, -1, 0, 0, 0, -1, -2, -2, 0, -1, -2, -1, 4, 1, -3, -2, -2],
    [0, -1, 0, -1, -1, -1, -1, -2, -2, -1, -1, -1, -1, -2, -1, 1, 5, -2, -2, 0],
    [-3, -3, -4, -4, -2, -2, -3, -2, -2, -3, -2, -3, -1, 1, -4, -3, -2, 11, 2, -3],
    [-2, -2, -2, -3, -2, -1, -2, -3, 2, -1, -1, -2, -1, 3, -3, -2, -2, 2, 7, -1],
    [0, -3, -3, -3, -1, -2, -2, -3, -3, 3, 1, -2, 1, -1, -2, -2, 0, -3, -1, 4]]
AMINO = "ARNDCQEGHILKMFPSTWYV"


def dna_matrix(match, mismatch):
    m = np.full((4, 4), mismatch)
    np.fill_diagonal(m, match)
    return m


# The domain: 78 letters, repeated five times (mutated) in a 469-letter protein.
DOMAIN = "DSCCAAEKLMKLWGAFQQVIFSRFFQLRQCCLQMFVILGFICTNMNIRKMNLPFYWRHKIYMIYMFQEDKLVKRHLDS"
PROTEIN = ("MDICCAAERLMKLWGAFQQVIFSRFFQLRQCFLQMFVILGFICTNMNIRKMNLPFYWRHKIYMIYMFQEDKLVKRHLDSQYPWKIMHKVAWRDKRHNSDSC"
           "CAAEKLMKLWGAFQQVIFSRFFQLRQCCLQMFVILGFICTNMNIRKMNLPFYWRHKIYMIYAFALDKLVKRHLDSPCPKDSCCAAEKLMKLWGSFQQVIFS"
           "RFFQLRQCMLQMFVILGFICTNMNIRKMDLPFWWRHKIYMIYMFQEDKLVKRHLDSIQMESMFQREAVLEKYTFVDSCCAAEKLMKLWGAFQQVIFSRFKQ"
           "LRQCCLQMFVILGFICTNMNIRKQNLPFYWRHKIYMIYMFQEDKLVKRHLDSDANYWLIVGMRFSCHAAEKLMKLWGAFQGVIFTRFFQLRQCALKMFVIL"
           "GFICLNMNIRKMNLPFYWREKIYMIYMFQEDSLVKRHLDSADHTRFKRPTPWAYIASVWWISHVV")
# A DNA segment and a read with seven mutated copies of it.
SEGMENT = "ATTCAAAACTCCGATAGGAATTCCATCTCGGACGCAGGACAAGGTCTCTGTACCTACCCATAGGCTAGTCTGTATTTACAGTCCAGCCGCAATGAA"
READ = ("TTCGTCTGGTATTCAAAACTCCGACAGGAATTCCATCTCTGACGCAGGACAAGGTCTCTGTACCTACCCATAGACTAGTCTGTATTTACAGGCCAGCCGC"
        "AAAGAATGCATTCAAAACTCCGATAGGAATTCCATCTCGGACCCAGGACAAGGTCTCTGTACCTACCTATAGGCTAGTCTGTTTTTACAGTCCAGCCGCAA"
        "TGAAATTCAAAACTCCGATAGGAATTCCCTCTCGGACGCAGGACAAGGTCTCTGTACCTACCCATAGGCTAGTCTGGATTTACAGTCCAGCCGCAATGAAT"
        "TATTAAAAACTCCGATAGGAATTCCATCTCGGACGCAGGACAAGGTCTTTGTACCTACCCATGGGCTAGTCTGGATGTACAGTCCAGCCGCAATGAAAATT"
        "CAAAACTCCGATAGGATTTCCATCTCGGACGCAGGACAAGGTCTCTGTAGTTACCCATAGGCTAGTCTGTATTTACAGTCCAGCCGCAATTAAGAGGACGT"
        "CATTCAAAACTCCGATAGGAATTCCATCTCGGACGCAGGACAAGGTATCTGTACCTACCCATAGGTTAGTCTGTATTTACAGTCCAGCCGCAATGAACCACT"
        "AATTCAAAACTGCGATAGGAATTCCATCTCGGAGGCAGGACAAGGTCTCTGTACCTACCCATAGGCTAGTCTGTATTTACAGTCCAGCCGCAATGAATTAGT"
        "GTACAACTCCTAGAGAGC")
DNA_TANDEM = dna_matrix(4.252798207355121, -2.412964319504095)
TANDEM_GAPS = [7.7809872548072905, 2.3800085425682056, 7.7809872548072905, 2.3800085425682056]
DNA_SHORT = dna_matrix(3.6770978279834914, -2.4971210262901242)
SHORT_GAPS = [5.182167276238232, 1.0372071866258592, 5.182167276238232, 1.0372071866258592]

CASES = [
    # The scaled pass returned 409.0 where the log pass gives 415.0, below
    # the best alignment's score: the alignment to the exact copy was lost.
    Case("domain_against_repeats_float", PROTEIN, DOMAIN, "local", "affine", False, BLOSUM62,
         [10.0, 1.0, 10.0, 1.0], alphabet=AMINO, T=0.2505782353069004),
    Case("domain_against_repeats_double", PROTEIN, DOMAIN, "local", "affine", True, BLOSUM62,
         [10.0, 1.0, 10.0, 1.0], alphabet=AMINO, T=0.2505782353069004),
    # 24.42 where the log pass (and the best alignment) give 26.92: short
    # random matches lift every row, and the best alignment is lost by both.
    Case("short_dna_two_copies", "GGCCGTCAACATTTCATCTGGATAGACAAGATTCAGTTCGTGGCAGGTACGTTGTACGCT", "ATTCATCTCG",
         "local", "affine", True, DNA_SHORT, SHORT_GAPS, T=0.012721842621765749),
    # Both results lie above the best alignment's score: 395.193 where the
    # log pass gives 395.343. At T = 0.45 a bound that misses what the
    # backward rows drop admits 395.249 where the log pass gives 395.432
    # (linear: 395.269 for 395.450).
    Case("dna_tandem_copies_affine", READ, SEGMENT, "local", "affine", True, DNA_TANDEM, TANDEM_GAPS,
         T=0.3691598312846134, more_T=[0.45]),
    Case("dna_tandem_copies_linear", READ, SEGMENT, "local", "linear", True, DNA_TANDEM, TANDEM_GAPS,
         T=0.3691598312846134, more_T=[0.45]),
]


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_known_pairs_with_repeats(case):
    check(case, [case.T, *case.more_T])


def test_the_bound_refuses_what_both_passes_lose():
    """The short pair's best alignment is lost by both passes: the scaled
    pass must refuse it (it used to return 24.42), and scaled_or_log give
    the log pass's 26.92."""
    case = CASES[2]
    for level in LEVELS:
        assert run(case, "function", case.T, "scaled", level).startswith(RANGE_MESSAGE), level
        s, _ = run(case, "function", case.T, "scaled_or_log", level)
        assert abs(s - 26.919661597577807) < 1e-9, (level, s)


def repeat_case(k):
    """Pair k of a sweep like the cases above: a random segment against a
    sequence of 2 to 6 mutated copies of it with random linkers, either way
    round, random scores (a strong diagonal), temperatures from 0.01 to 1."""
    rng = random.Random(500 + k)
    alpha = "ACGT" if rng.random() < 0.4 else AMINO
    size = len(alpha)
    m = np.array([[rng.uniform(-4, 1) for _ in range(size)] for _ in range(size)])
    m = (m + m.T) / 2
    np.fill_diagonal(m, [rng.uniform(2, 9) for _ in range(size)])
    go, ge = rng.uniform(0, 12), rng.uniform(0.3, 2.5)
    seg = "".join(rng.choice(alpha) for _ in range(rng.randint(4, 40)))
    rate = rng.uniform(0.0, 0.35)
    rep = "".join(rng.choice(alpha) for _ in range(rng.randint(0, 10)))
    for _ in range(rng.randint(2, 6)):
        rep += "".join(rng.choice(alpha) if rng.random() < rate else c for c in seg)
        rep += "".join(rng.choice(alpha) for _ in range(rng.randint(0, 20)))
    a, b = (rep, seg) if rng.random() < 0.5 else (seg, rep)
    T = float(np.exp(rng.uniform(np.log(0.01), 0.0)))
    gap = "affine" if rng.random() < 0.7 else "linear"
    double = rng.random() < 0.5
    return Case(f"repeats{k}_{gap}_{'double' if double else 'float'}_T{T:.3g}", a, b, "local", gap, double, m,
                [go, ge, go, ge], alphabet=alpha, T=T)


SWEEP = [repeat_case(k) for k in range(24)]


@pytest.mark.parametrize("case", SWEEP, ids=repr)
def test_repeat_sweep_against_the_log_pass(case):
    ref = run(case, "function", case.T, "log", "scalar_fallback")
    if isinstance(ref, str):
        pytest.skip(f"the log pass refuses it too: {ref[:60]}")
    check(case, [case.T])


def related(alpha, n, rng):
    a = "".join(rng.choice(alpha) for _ in range(n))
    return a, "".join(rng.choice(alpha) if rng.random() < 0.3 else c for c in a)


@pytest.mark.parametrize("gap", ["affine", "linear"])
@pytest.mark.parametrize("double", [False, True])
def test_one_strong_alignment_stays_scaled(gap, double):
    """Related proteins (30 % of letters replaced), local, at T = 1, 0.3 and
    0.1: far beyond the double range, yet one alignment only, so the scaled
    pass admits them on every level, with the log pass's result."""
    rng = random.Random(7)
    gaps = [10.0, 1.0, 10.0, 1.0] if gap == "affine" else [0.0, 4.0, 0.0, 4.0]
    for n in (120, 400):
        a, b = related(AMINO, n, rng)
        for T in (1.0, 0.3, 0.1):
            case = Case(f"related{n}", a, b, "local", gap, double, BLOSUM62, gaps, alphabet=AMINO, T=T)
            ref = run(case, "function", T, "log", "scalar_fallback") if n <= 120 else None
            for level in LEVELS:
                got = run(case, "function", T, "scaled", level)
                assert not isinstance(got, str), (n, T, level, got)
                assert got[0] / T > 700.0 or n == 120, (n, T, got[0])
                if ref is not None:
                    assert_agrees(got, ref, tolerance(case, T, ref), (n, T, level))
