"""Parameter values that every aligning entry point refuses before any work,
the forbidden moves (-inf substitutions, +inf gap costs) that stay allowed,
and the last guard that turns a NaN result into an error."""
import math
import random
import re

import numpy as np
import pytest

import reference as ref
import ulmora_ext as u

NAN, INF = math.nan, math.inf
FLOAT_MAX = float(np.finfo(np.float32).max)
# The first double that rounds to infinity in float: FLT_MAX plus half its
# last place, a tie that rounds to the even 2^128.
FLOAT_TIE = 2.0 ** 128 - 2.0 ** 103

KINDS = {  # base name -> (affine, local)
    "nw": (False, False), "sw": (False, True),
    "nw_affine": (True, False), "sw_affine": (True, True),
}
SCORE_NAME = {"nw": "nw_score", "sw": "sw_score", "nw_affine": "nw_score_affine",
              "sw_affine": "sw_score_affine"}
FUNCTIONS = ([SCORE_NAME[k] for k in KINDS] + [k + "_grad" for k in KINDS]
             + [k + "_soft_grad" for k in KINDS])
PRECISIONS = [("", np.float32), ("_double", np.float64)]
BATCHES = {"": u.SeqPairBatch, "_double": u.SeqPairBatchDouble}
PAIRS = {"": u.SeqPair, "_double": u.SeqPairDouble}
DOUBLE_FORMS = {"module": "the _double functions", "batch": "SeqPairBatchDouble",
                "pair": "SeqPairDouble"}
SCORE_INVALID = "ulmora: score not valid; call align_full() or realign_banded() first"
NOT_COMPUTED = "ulmora: gradient not computed; call compute_grad() first"
GAP_FIELDS = ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")


def dna(edits=(), gaps=(3.0, 1.0, 2.0, 1.0)):
    """A DNA parameter set with `edits`: ((row, col) or gap field, value)."""
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    g = dict(zip(GAP_FIELDS, gaps))
    for field, value in edits:
        if isinstance(field, tuple):
            m[field] = value
        else:
            g[field] = value
    return u.AlignParams(m, "ACGT", *(g[f] for f in GAP_FIELDS))


def values(p):
    d = p.to_dict()
    return np.concatenate([d["matrix"].ravel(), [d[f] for f in GAP_FIELDS]])


def same(x, y):
    return np.array_equal(np.asarray(x), np.asarray(y), equal_nan=True)


# --------------------------------------------------------------------------
# Refused parameter sets: one table of cases, one test per entry point

# (edits, message after "ulmora: parameters hold ", refused by the float forms only)
BAD = [
    ([((0, 1), NAN)], "NaN (matrix entry 'A','C')", False),
    ([((3, 3), -NAN)], "NaN (matrix entry 'T','T')", False),
    ([("gap_open_a", NAN)], "NaN (gap_open_a)", False),
    ([("gap_extend_b", NAN)], "NaN (gap_extend_b)", False),
    ([((2, 3), INF)], "+inf (matrix entry 'G','T'); a forbidden substitution is -inf", False),
    ([("gap_extend_a", -INF)], "-inf (gap_extend_a); a forbidden gap costs +inf", False),
    ([("gap_open_b", -INF)], "-inf (gap_open_b); a forbidden gap costs +inf", False),
    # The first bad field in row order (matrix row-major, then the gaps) is named.
    ([("gap_open_a", NAN), ((3, 2), INF), ((1, 0), NAN)], "NaN (matrix entry 'C','A')", False),
    ([("gap_extend_b", NAN), ("gap_open_b", -INF)],
     "-inf (gap_open_b); a forbidden gap costs +inf", False),
    ([((3, 0), 3.5e38)], "3.5e+38 (matrix entry 'T','A'), beyond the float range; use {}", True),
    ([((1, 2), FLOAT_TIE)],
     "3.40282e+38 (matrix entry 'C','G'), beyond the float range; use {}", True),
    ([("gap_open_b", -1e300)], "-1e+300 (gap_open_b), beyond the float range; use {}", True),
    ([("gap_extend_a", 1e39), ((0, 0), NAN)], "NaN (matrix entry 'A','A')", False),
]
BAD_IDS = [m.split(" (")[0] + ":" + m.split("(")[1].split(")")[0] for _, m, _ in BAD]


def refusal(case, suffix, where):
    """The expected message of `case` at the precision `suffix`, or None."""
    edits, message, float_only = case
    if float_only and suffix == "_double":
        return None
    return "ulmora: parameters hold " + message.format(DOUBLE_FORMS[where])


@pytest.mark.parametrize("suffix", ["", "_double"])
@pytest.mark.parametrize("case", BAD, ids=BAD_IDS)
def test_module_functions_refuse_bad_parameters(case, suffix):
    p = dna(case[0])
    want = refusal(case, suffix, "module")
    for base in FUNCTIONS:
        fn = getattr(u, base + suffix)
        for kw in (dict(), dict(band=2), dict(aligned_a="AC-GT", aligned_b="ACTGT")):
            if want is None:
                # A finite value double precision holds (the soft pass has
                # its own range limit, far below it).
                if "soft" not in base:
                    fn("ACGT", "ACTGT", p, **kw)
                continue
            with pytest.raises(ValueError) as e:
                fn("ACGT", "ACTGT", p, **kw)
            assert str(e.value) == want, (base, kw)


def scored_batch(suffix, grad_mode="hard"):
    batch = BATCHES[suffix](2, gap_model="affine", mode="local", grad_mode=grad_mode)
    batch.add_many(["ACGT", "GATTACA", ""], ["AGT", "GCATCA", "TT"], dna())
    batch.add_many(["CCGA"], ["CGA"], dna(gaps=(1.0, 1.0, 1.0, 1.0)))
    batch.score_and_grad(keep_paths=True)
    return batch


def snapshot(batch):
    pairs = [batch[i] for i in range(len(batch))]
    return (len(batch), batch.gap_model, batch.scores().tolist(),
            [(p.seq_a, p.seq_b, p.path_valid, p.score_valid, p.grad_valid, p.dp_valid,
              p.guide_j, p.aligned()) for p in pairs],
            [values(p.grad).tolist() for p in pairs])


@pytest.mark.parametrize("suffix", ["", "_double"])
@pytest.mark.parametrize("case", BAD, ids=BAD_IDS)
def test_add_many_and_set_params_refuse_and_change_nothing(case, suffix):
    p = dna(case[0])
    want_batch = refusal(case, suffix, "batch")
    batch = scored_batch(suffix)
    before = snapshot(batch)
    for call in (lambda: batch.add_many(["ACGT", "TT"], ["AGT", "T"], p),
                 lambda: batch.add_many([], [], p),
                 lambda: batch.set_params(p)):
        if want_batch is None:
            continue
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == want_batch
        # Results stay cached and valid: a set_params that went through
        # would have invalidated every score.
        assert snapshot(batch) == before
    # An untyped batch stays untyped.
    with pytest.warns(DeprecationWarning):
        untyped = BATCHES[suffix](2)
    if want_batch is not None:
        with pytest.raises(ValueError) as e, pytest.warns(DeprecationWarning):
            untyped.add_many(["ACGT"], ["AGT"], p, gap_model="linear", mode="global",
                             grad_mode="none")
        assert str(e.value) == want_batch
        assert len(untyped) == 0 and untyped.gap_model is None

    want_pair = refusal(case, suffix, "pair")
    if want_pair is None:
        batch.add_many(["ACGT"], ["AGT"], p)
        assert len(batch) == 5
        PAIRS[suffix]("ACGT", "AGT", p).align_full()
        return
    with pytest.raises(ValueError) as e:
        PAIRS[suffix]("ACGT", "AGT", p)
    assert str(e.value) == want_pair
    pair = PAIRS[suffix]("ACGT", "AGT", dna())
    pair.score_and_grad()
    score, grad = pair.score, values(pair.grad)
    with pytest.raises(ValueError) as e:
        pair.set_params(p)
    assert str(e.value) == want_pair
    assert pair.score_valid and pair.grad_valid and pair.score == score
    assert same(values(pair.grad), grad)


ONE_NAN = dna([((0, 1), NAN)])
NAN_MSG = "ulmora: parameters hold NaN (matrix entry 'A','C')"


def first_error(call):
    with pytest.raises(Exception) as e:
        call()
    return e.type, str(e.value)


def test_argument_checks_come_before_the_parameter_check():
    rna = u.AlignParams(np.eye(4), "ACGU", NAN, 1.0, 1.0, 1.0)
    cases = [
        (lambda: u.nw_score("AC", "AC", ONE_NAN, aligned_a="AC"), ValueError,
         "ulmora: a guide needs both aligned_a and aligned_b (got only one)"),
        (lambda: u.nw_grad("AXC", "AC", ONE_NAN), ValueError,
         "ulmora: character 'X' (0x58) at position 1 is not in alphabet \"ACGT\""),
        (lambda: u.nw_soft_grad("AC", "AC", ONE_NAN, soft_impl="x"), ValueError,
         'ulmora: unknown soft_impl "x" (expected "scaled", "scaled_or_log" or "log")'),
        (lambda: u.sw_score_double("AC", "AC", ONE_NAN, kernel="x"), ValueError,
         'ulmora: unknown backend "x" \u2014 expected "auto", "scalar_fallback", "sse2", '
         '"avx2", "avx512" or "neon"'),
        (lambda: u.nw_affine_grad("AC", "AC", ONE_NAN, band=-1), ValueError,
         "ulmora: band must be >= 0, got -1"),
        (lambda: u.nw_affine_soft_grad("AC", "AC", ONE_NAN, band=1), ValueError, NAN_MSG),
    ]
    batch = scored_batch("")
    cases += [
        (lambda: batch.add_many(["A"], [], ONE_NAN), ValueError,
         "ulmora: add_many() needs seqs_a and seqs_b of equal length (got 1 and 0)"),
        (lambda: batch.add_many(["A"], ["A"], rna), ValueError,
         'ulmora: SeqPair over alphabet "ACGU" cannot join a batch over alphabet "ACGT"'),
        (lambda: batch.add_many(["X"], ["A"], ONE_NAN), ValueError, NAN_MSG),
        (lambda: batch.set_params(rna), ValueError,
         'ulmora: set_params() cannot change the alphabet ("ACGT" -> "ACGU"); construct new '
         'pairs instead'),
        (lambda: batch[0].set_params(ONE_NAN), RuntimeError,
         "ulmora: set_params of a pair in a batch is the batch's: set it on the batch "
         "(batch.set_params), which applies to every pair"),
        (lambda: u.SeqPair("AC", "AC", ONE_NAN, kernel="x"), ValueError,
         'ulmora: unknown backend "x" \u2014 expected "auto", "scalar_fallback", "sse2", '
         '"avx2", "avx512" or "neon"'),
    ]
    for call, exc, message in cases:
        assert first_error(call) == (exc, message)
    # A batch without pairs stores no parameters, so set_params checks nothing.
    with pytest.warns(DeprecationWarning):
        untyped = u.SeqPairBatch(1)
    for empty in (untyped, u.SeqPairBatch(1, gap_model="linear", mode="global", grad_mode="hard")):
        empty.set_params(ONE_NAN)


# --------------------------------------------------------------------------
# Forbidden moves stay allowed

FORBIDDING = [((0, 1), -INF), ((2, 3), -INF), ((3, 3), -INF), ("gap_extend_b", INF)]
EDGES = [((1, 2), FLOAT_MAX), ((1, 2), float(np.nextafter(FLOAT_TIE, 0.0))),
         ("gap_open_a", -FLOAT_MAX)]


def tiny_pairs():
    rng = random.Random(20)
    out = [("", ""), ("AC", "AC"), ("TT", "T"), ("T", "TT"), ("GT", "GT"), ("AAC", "CA")]
    for _ in range(14):
        out.append(("".join(rng.choice("ACGT") for _ in range(rng.randint(0, 4))),
                    "".join(rng.choice("ACGT") for _ in range(rng.randint(0, 4)))))
    return out


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("suffix,T", PRECISIONS)
def test_forbidden_moves_align_as_the_reference_and_every_alignment(kind, suffix, T):
    affine, local = KINDS[kind]
    p = dna(FORBIDDING)
    score_fn = getattr(u, SCORE_NAME[kind] + suffix)
    grad_fn = getattr(u, kind + "_grad" + suffix)
    soft_fn = getattr(u, kind + "_soft_grad" + suffix)
    pairs = tiny_pairs()
    seen_forbidden = False
    for a, b in pairs:
        s = score_fn(a, b, p)
        assert s == ref.viterbi(a, b, p, T, affine, local)[0], (a, b)
        if T is np.float64:
            assert s == ref.enumerate_best(a, b, p, affine, local), (a, b)
        g_score, g = grad_fn(a, b, p)
        assert g_score == s
        seen_forbidden |= s == -INF
        if s == -INF:
            continue
        # A move that is never made has a zero count, hard or soft.
        for grad in (g, soft_fn(a, b, p)[1]):
            v = values(grad)
            assert v[1] == 0 and v[11] == 0 and v[15] == 0 and v[19] == 0, (a, b)
    assert seen_forbidden != local  # global pairs with |a| > |b| have no finite path
    batch = BATCHES[suffix](3, gap_model="affine" if affine else "linear",
                            mode="local" if local else "global", grad_mode="hard")
    batch.add_many([a for a, _ in pairs], [b for _, b in pairs], p)
    batch.score_and_grad()
    assert batch.scores().tolist() == [score_fn(a, b, p) for a, b in pairs]
    # Values at the edge of the float range are not refused either.
    edge = dna(EDGES)
    for a, b in pairs[:6]:
        with np.errstate(over="ignore"):
            want = ref.viterbi(a, b, edge, T, affine, local)[0]
        assert score_fn(a, b, edge) == want
    batch.set_params(edge)
    PAIRS[suffix]("ACGT", "CG", edge).align_full()


# --------------------------------------------------------------------------
# The last guard: finite parameters whose sums overflow

def overflowing(big):
    """Matches worth `big` (two of them overflow), every mismatch forbidden,
    gaps in B forbidden too: the fill meets +inf + -inf."""
    m = np.full((4, 4), -INF)
    np.fill_diagonal(m, big)
    return u.AlignParams(m, "ACGT", 1.0, INF, 1.0, INF)


BIG = {"": 3e38, "_double": 1.7e308}
OVERFLOW = "sums of the parameters overflow; scale them down"
TAIL = {"": " or use {}", "_double": ""}


def nan_message(suffix, pair, where):
    return ("ulmora: " + pair + " has a NaN score: " + OVERFLOW
            + TAIL[suffix].format(DOUBLE_FORMS[where]))


@pytest.mark.parametrize("suffix", ["", "_double"])
def test_module_functions_raise_on_a_nan_score(suffix):
    p = overflowing(BIG[suffix])
    for fn, a, b in (("nw_affine_grad", "AA", "AAC"), ("nw_grad", "AAA", "AAC")):
        with pytest.raises(ValueError) as e:
            getattr(u, fn + suffix)(a, b, p)
        assert str(e.value) == nan_message(suffix, "the pair", "module")
    # Scale the matches down and the same pair aligns.
    score, _ = getattr(u, "nw_affine_grad" + suffix)("AA", "AAC", overflowing(1e30))
    assert score == -INF


def overflow_batch(suffix, threads, grad_mode):
    batch = BATCHES[suffix](threads, gap_model="affine", mode="global", grad_mode=grad_mode)
    batch.add_many(["ACGT", "AA", "GATTACA", "C"], ["ACT", "AAC", "GATCA", "C"],
                   overflowing(BIG[suffix]))
    return batch


@pytest.mark.parametrize("suffix", ["", "_double"])
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("fill", ["striped", "rowwise", "interpair"])
def test_a_batch_raises_naming_the_pair_and_marks_nothing_of_it_valid(suffix, threads, fill):
    want = nan_message(suffix, "pair 1", "batch")
    batch = overflow_batch(suffix, threads, "hard")
    batch.fill = fill
    for keep in (False, True):
        with pytest.raises(ValueError) as e:
            batch.score_and_grad(keep_paths=keep)
        assert str(e.value) == want
        pair = batch[1]
        assert not (pair.score_valid or pair.grad_valid or pair.dp_valid)
        assert pair.score is None and pair.grad is None
        with pytest.raises(RuntimeError, match=re.escape(SCORE_INVALID)):
            batch.scores()
        with pytest.raises(RuntimeError):
            batch.compute_grad()

    # A score-only pass scores the pair (its route meets no NaN), and a later
    # pass that does must not leave that score looking valid.
    none = overflow_batch(suffix, threads, "none")
    none.fill = fill
    none.score_and_grad()
    score_fn = getattr(u, "nw_score_affine" + suffix)
    assert none.scores().tolist() == [score_fn(none[i].seq_a, none[i].seq_b,
                                               overflowing(BIG[suffix])) for i in range(4)]
    assert none[1].score_valid
    with pytest.raises(ValueError) as e:
        none.score_and_grad(keep_paths=True)
    assert str(e.value) == want
    assert not none[1].score_valid and none[1].score is None

    # Parameters that fit: every pair aligns again, as the module functions do.
    good = overflowing(1e30)
    batch.set_params(good)
    batch.score_and_grad()
    grad_fn = getattr(u, "nw_affine_grad" + suffix)
    want_rows = [grad_fn(batch[i].seq_a, batch[i].seq_b, good) for i in range(4)]
    assert batch.scores().tolist() == [w[0] for w in want_rows]
    for i, w in enumerate(want_rows):
        assert same(values(batch[i].grad), values(w[1]))


@pytest.mark.parametrize("suffix", ["", "_double"])
def test_banded_passes_and_pairs_raise_too(suffix):
    batch = overflow_batch(suffix, 2, "hard")
    batch.set_params(overflowing(1e30))
    batch.score_and_grad()
    batch.set_params(overflowing(BIG[suffix]))
    with pytest.raises(ValueError) as e:
        batch.banded_grad(3)
    assert str(e.value) == nan_message(suffix, "pair 1", "batch")
    assert not batch[1].score_valid and batch[1].path_valid  # its guide stays for later
    with pytest.raises(ValueError) as e:
        batch[1].realign_banded(3)
    assert str(e.value) == nan_message(suffix, "pair 1", "batch")

    pair = PAIRS[suffix]("AA", "AAC", overflowing(BIG[suffix]))
    for call in (pair.align_full, lambda: pair.score_and_grad()):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == nan_message(suffix, "pair 0", "pair")
        assert pair.score is None and not pair.score_valid
