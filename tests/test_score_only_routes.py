"""Score-only problems on every route: align() in the stored batch's lanes
(integer query lanes, distinct-pair integer lanes, rows-admitted float and
double lanes), and the stored batch where its groups run or leave their
members to the per-pair fill. Every route is compared bit for bit with the
striped fill and with the module's score functions (per-pair, on the calling
thread), at every level, on corpora that reach each lane family."""
import random

import numpy as np
import pytest

import ulmora_ext as u
from test_align_stream import BATCHES, SCORE_FN, SUFFIX

LEVELS = u.available_isa_levels()
PROT = "ACDEFGHIKLMNPQRSTVWY"


def words(rng, n, lo, hi, alphabet):
    return ["".join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi))) for _ in range(n)]


def int_protein(seed, top=11, gaps=(10.0, 1.0, 10.0, 1.0)):
    rng = random.Random(seed)
    m = np.array([[rng.randint(-4, 1) for _ in PROT] for _ in PROT], float)
    np.fill_diagonal(m, [rng.randint(4, top) for _ in PROT])
    return u.AlignParams(u.SubstMatrix(m, PROT), *gaps)


def real_protein(seed):
    rng = np.random.default_rng(seed)
    m = rng.normal(-1.0, 1.5, size=(20, 20))
    np.fill_diagonal(m, 4.0 + rng.random(20))
    return u.AlignParams(u.SubstMatrix(m, PROT), 10.13, 1.07, 9.71, 1.03)


def dna(seed, real):
    rng = np.random.default_rng(seed)
    m = np.full((4, 4), -3.0)
    np.fill_diagonal(m, 2.0)
    gaps = np.array([5.0, 2.0, 5.0, 2.0])
    if real:
        m = m + rng.uniform(-0.3, 0.3, size=(4, 4))
        gaps = gaps * rng.uniform(1.01, 1.07, size=4) + 0.013
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), *gaps)


def corpus(family, seed):
    """(mode, a, b, params) reaching one lane family of the score-only plan."""
    rng = random.Random(seed)
    if family == "query int":  # one A against many B: 8- and 16-bit query lanes
        q = words(rng, 1, 120, 120, PROT)[0]
        b = words(rng, 150, 20, 160, PROT)
        return "local", [q] * len(b), b, int_protein(seed)
    if family == "query real":  # the same in the element type's lanes
        q = words(rng, 1, 90, 90, PROT)[0]
        b = words(rng, 100, 20, 140, PROT)
        return "local", [q] * len(b), b, real_protein(seed)
    if family == "distinct int":  # the 16-bit lanes of distinct pairs
        a = words(rng, 700, 40, 50, PROT)
        b = words(rng, 700, 40, 50, PROT)
        return "local", a, b, int_protein(seed)
    if family == "global real":  # rows-admitted, grouped by both lengths
        a = words(rng, 120, 30, 300, PROT)
        b = words(rng, 120, 30, 300, PROT)
        return "global", a, b, real_protein(seed)
    if family in ("dna local", "dna global"):
        a = words(rng, 120, 30, 200, "ACGT")
        b = words(rng, 120, 30, 200, "ACGT")
        return family.split()[1], a, b, dna(seed, real=seed % 2 == 1)
    raise ValueError(family)


FAMILIES = ["query int", "query real", "distinct int", "global real", "dna local", "dna global"]


def scored(cls, gap, mode, fill, threads, a, b, p, kernel):
    batch = cls(threads, gap_model=gap, mode=mode, grad_mode="none")
    batch.fill = fill
    streamed = batch.align(a, b, p, kernel=kernel).scores
    batch.add_many(a, b, p, kernel=kernel)
    batch.score_and_grad()
    return streamed.view(np.int64), batch.scores().view(np.int64)


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap", ["linear", "affine"])
@pytest.mark.parametrize("family", FAMILIES)
def test_align_and_the_stored_batch_give_the_bits_of_the_striped_fill_and_the_score_functions(cls, gap, family):
    mode, a, b, p = corpus(family, 3 + FAMILIES.index(family))
    fn = getattr(u, SCORE_FN[(gap, mode)] + SUFFIX[cls])
    want = np.array([fn(x, y, p, kernel="scalar_fallback") for x, y in zip(a, b)]).view(np.int64)
    for kernel in LEVELS:
        st_align, st_batch = scored(cls, gap, mode, "striped", 1, a, b, p, kernel)
        assert np.array_equal(st_align, want) and np.array_equal(st_batch, want), kernel
        for threads in (1, 4):
            got_align, got_batch = scored(cls, gap, mode, "interpair", threads, a, b, p, kernel)
            assert np.array_equal(got_align, want), (kernel, threads)
            assert np.array_equal(got_batch, want), (kernel, threads)


def test_the_plain_dp_agrees_on_a_few_pairs_of_each_family():
    from reference import viterbi
    for family in FAMILIES:
        mode, a, b, p = corpus(family, 40 + FAMILIES.index(family))
        batch = u.SeqPairBatch(1, gap_model="affine", mode=mode, grad_mode="none")
        got = batch.align(a, b, p).scores
        for k in range(0, len(a), max(1, len(a) // 4)):
            want = viterbi(a[k], b[k], p, np.float32, True, mode == "local")[0]
            assert got[k] == want, (family, k)


def rule_edge(score, length):
    """One A against copies of itself under a diagonal of `score` (gaps 2/1,
    mismatches -1): its local score is score * length, which a 16-bit lane
    holds exactly up to 32767; and 64 shorter targets, so the A is a query."""
    rng = random.Random(length)
    m = np.full((20, 20), -1.0)
    np.fill_diagonal(m, float(score))
    p = u.AlignParams(u.SubstMatrix(m, PROT), 2.0, 1.0, 2.0, 1.0)
    q = words(rng, 1, length, length, PROT)[0]
    b = [q] * 3 + [q[k:k + 40] for k in range(0, 64)]
    return [q] * len(b), b, p


# The 16-bit bound: the largest score times the shorter length below 32767.
@pytest.mark.parametrize("score,length", [(81, 404), (81, 405), (127, 258), (127, 259), (128, 100)])
def test_align_keeps_the_integer_lanes_within_their_bound(score, length):
    a, b, p = rule_edge(score, length)
    want = np.array([u.sw_score_affine(x, y, p, kernel="scalar_fallback") for x, y in zip(a, b)])
    assert want[0] == score * length
    for kernel in LEVELS:
        for fill in ("interpair", "striped"):
            got_align, got_batch = scored(u.SeqPairBatch, "affine", "local", fill, 1, a, b, p, kernel)
            assert np.array_equal(got_align, want.view(np.int64)), (kernel, fill)
            assert np.array_equal(got_batch, want.view(np.int64)), (kernel, fill)


@pytest.mark.parametrize("family", ["distinct int", "global real"])
def test_a_small_ragged_batch_gives_the_bits_of_the_large_one(family):
    # A few pairs of every length leave the groups too empty to run: their
    # members take the per-pair fill, the same bits as in a full group.
    mode, a, b, p = corpus(family, 77)
    for kernel in LEVELS:
        _, full = scored(u.SeqPairBatch, "affine", mode, "interpair", 1, a, b, p, kernel)
        for n in (1, 5, 17):
            s_align, s_batch = scored(u.SeqPairBatch, "affine", mode, "interpair", 1, a[:n], b[:n], p, kernel)
            assert np.array_equal(s_align, full[:n]) and np.array_equal(s_batch, full[:n]), (kernel, n)


@pytest.mark.parametrize("family", ["query int", "distinct int", "global real"])
def test_a_bad_letter_in_a_lane_group_names_the_lowest_bad_problem(family):
    mode, a, b, p = corpus(family, 5)
    b = list(b)
    b[37] = b[37][:5] + "x" + b[37][6:]
    b[90] = "!" + b[90][1:]
    batch = u.SeqPairBatch(4, gap_model="affine", mode=mode, grad_mode="none")
    with pytest.raises(ValueError, match=r"pair 37, sequence b: character 'x' at position 5"):
        batch.align(a, b, p)
