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
SCORE_INVALID = "ulmora: score not valid; call score_and_grad() or banded_grad(bandwidth) first"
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

# The largest finite magnitude each precision admits: its largest value /
# 2^33, so that no sum along a path of fewer than 2^31 steps can overflow.
LIMIT = {"": FLOAT_MAX / 2.0 ** 33, "_double": float(np.finfo(np.float64).max) / 2.0 ** 33}
LIMIT_TAIL = {
    "": ", of magnitude beyond 3.9614078895948927e+28 (FLT_MAX / 2^33), where sums of the "
        "parameters can overflow; scale them down or use {}",
    "_double": ", of magnitude beyond 2.0927902484106781e+298 (DBL_MAX / 2^33), where sums of "
               "the parameters can overflow; scale them down",
}
SAME = object()  # a double call refuses with the float call's message

# (edits, message after "ulmora: parameters hold " in a float call, the
# message in a double call: SAME, or None where it is admitted)
BAD = [
    ([((0, 1), NAN)], "NaN (matrix entry 'A','C')", SAME),
    ([((3, 3), -NAN)], "NaN (matrix entry 'T','T')", SAME),
    ([("gap_open_a", NAN)], "NaN (gap_open_a)", SAME),
    ([("gap_extend_b", NAN)], "NaN (gap_extend_b)", SAME),
    ([((2, 3), INF)], "+inf (matrix entry 'G','T'); a forbidden substitution is -inf", SAME),
    ([("gap_extend_a", -INF)], "-inf (gap_extend_a); a forbidden gap costs +inf", SAME),
    ([("gap_open_b", -INF)], "-inf (gap_open_b); a forbidden gap costs +inf", SAME),
    # The first bad field in row order (matrix row-major, then the gaps) is named.
    ([("gap_open_a", NAN), ((3, 2), INF), ((1, 0), NAN)], "NaN (matrix entry 'C','A')", SAME),
    ([("gap_extend_b", NAN), ("gap_open_b", -INF)],
     "-inf (gap_open_b); a forbidden gap costs +inf", SAME),
    ([((3, 0), 3.5e38)], "3.5e+38 (matrix entry 'T','A'), beyond the float range; use {}", None),
    ([((1, 2), FLOAT_TIE)],
     "3.40282e+38 (matrix entry 'C','G'), beyond the float range; use {}", None),
    ([("gap_open_b", -1e300)], "-1e+300 (gap_open_b), beyond the float range; use {}",
     "-1e+300 (gap_open_b)" + LIMIT_TAIL["_double"]),
    ([("gap_extend_a", 1e39), ((0, 0), NAN)], "NaN (matrix entry 'A','A')", SAME),
    # Values float holds whose sums it may not: the double forms take them.
    ([((2, 2), FLOAT_MAX)], "3.4028234663852886e+38 (matrix entry 'G','G')" + LIMIT_TAIL[""],
     None),
    ([("gap_extend_b", -1e30)], "-1e+30 (gap_extend_b)" + LIMIT_TAIL[""], None),
    # The limit is checked after the forbidden moves, field by field.
    ([("gap_open_a", 1e300), ((0, 3), INF)],
     "+inf (matrix entry 'A','T'); a forbidden substitution is -inf", SAME),
]
BAD_IDS = [m.split(" (")[0] + ":" + m.split("(")[1].split(")")[0] for _, m, _ in BAD]


def refusal(case, suffix, where):
    """The expected message of `case` at the precision `suffix`, or None."""
    edits, message, double_message = case
    if suffix == "_double" and double_message is not SAME:
        message = double_message
    if message is None:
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


def edges(suffix):
    """Values at the limit of the precision, which it admits."""
    return [((1, 2), LIMIT[suffix]), ((2, 1), -LIMIT[suffix]), ("gap_open_a", -LIMIT[suffix])]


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
    # Values at the limit are not refused either.
    edge = dna(edges(suffix))
    for a, b in pairs[:6]:
        with np.errstate(over="ignore"):
            want = ref.viterbi(a, b, edge, T, affine, local)[0]
        assert score_fn(a, b, edge) == want
    batch.set_params(edge)
    PAIRS[suffix]("ACGT", "CG", edge).align_full()


# --------------------------------------------------------------------------
# Finite parameters whose sums could overflow: refused past the limit on
# every entry point, and admitted at it with one result on every route. The
# guard against a NaN result behind the limit is tested in C++, where values
# can be planted past the check.

LEVELS = u.available_isa_levels()
FIELD_NAMES = {(1, 2): "matrix entry 'C','G'", (3, 3): "matrix entry 'T','T'",
               **{g: g for g in GAP_FIELDS}}


def limit_message(suffix, value, field, where):
    return ("ulmora: parameters hold " + repr(value) + " (" + FIELD_NAMES[field] + ")"
            + LIMIT_TAIL[suffix].format(DOUBLE_FORMS[where]))


def past(value, suffix):
    """The values just past the limit value: the next double, and in a float
    call the next float too."""
    out = [float(np.nextafter(value, math.copysign(INF, value)))]
    if suffix == "":
        out.append(float(np.nextafter(np.float32(value), np.float32(math.copysign(INF, value)))))
    return out


LIMIT_CASES = [(suffix, field, sign) for suffix in ("", "_double")
               for field in FIELD_NAMES for sign in (1.0, -1.0)]


def limit_ids(case):
    suffix, field, sign = case
    return f"{suffix or '_float'}-{field}-{'+' if sign > 0 else '-'}"


@pytest.mark.parametrize("case", LIMIT_CASES, ids=limit_ids)
def test_the_limit_on_every_entry_point(case):
    suffix, field, sign = case
    at = sign * LIMIT[suffix]
    over = past(at, suffix)
    seqs = (["ACGT", "GATTACA"], ["ACTGT", "GATCA"])
    for fn in FUNCTIONS:
        f = getattr(u, fn + suffix)
        for level in LEVELS:
            for kw in (dict(), dict(band=2)):
                if "soft" not in fn:  # the soft pass has its own, far lower range
                    f("ACGT", "ACTGT", dna([(field, at)]), kernel=level, **kw)
                for v in over:
                    with pytest.raises(ValueError) as e:
                        f("ACGT", "ACTGT", dna([(field, v)]), kernel=level, **kw)
                    assert str(e.value) == limit_message(suffix, v, field, "module"), (fn, level)
    # Sums and multiples of admitted parameters are checked where they are used.
    with pytest.raises(ValueError) as e:
        getattr(u, "nw_score" + suffix)("AC", "GT", dna([(field, at)]) * 2.0)
    assert str(e.value) == limit_message(suffix, 2.0 * at, field, "module")

    for v in over:
        bad = dna([(field, v)])
        batch = scored_batch(suffix)
        before = snapshot(batch)
        for call in (lambda: batch.add_many(["ACGT", "TT"], ["AGT", "T"], bad, kernel="sse2"),
                     lambda: batch.add_many([], [], bad), lambda: batch.set_params(bad)):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == limit_message(suffix, v, field, "batch")
            assert snapshot(batch) == before
        for kw in (dict(), dict(band=2)):
            with pytest.raises(ValueError) as e:
                batch.align(*seqs, bad, **kw)
            assert str(e.value) == limit_message(suffix, v, field, "batch")
        with pytest.raises(ValueError) as e:
            PAIRS[suffix]("ACGT", "AGT", bad)
        assert str(e.value) == limit_message(suffix, v, field, "pair")
        pair = PAIRS[suffix]("ACGT", "AGT", dna())
        with pytest.raises(ValueError) as e:
            pair.set_params(bad)
        assert str(e.value) == limit_message(suffix, v, field, "pair")
    good = dna([(field, at)])
    batch = scored_batch(suffix)
    batch.add_many(["ACGT", "TT"], ["AGT", "T"], good)
    batch.set_params(good)
    batch.score_and_grad()
    batch.align(*seqs, good)
    batch.align(*seqs, good, band=2)
    PAIRS[suffix]("ACGT", "AGT", good).set_params(good)


# Sums of these overflowed: one route refused, others scored +inf or -inf,
# tracebacks parted ways and a batch total came out NaN.
OVERFLOWING = [
    ("", [((0, 0), 3e38), ((0, 1), -INF)], (0, 0)),
    ("_double", [((0, 0), 1.7e308), ((0, 1), -INF)], (0, 0)),
    ("_double", [("gap_open_b", -1e308), ("gap_extend_a", INF)], "gap_open_b"),
]


@pytest.mark.parametrize("suffix,edits,field", OVERFLOWING)
def test_parameters_whose_sums_overflowed_are_refused_on_every_route(suffix, edits, field):
    p = dna(edits)
    value = dict(edits)[field]
    name = FIELD_NAMES.get(field, "matrix entry 'A','A'")
    want = {where: "ulmora: parameters hold " + repr(value) + " (" + name + ")"
            + LIMIT_TAIL[suffix].format(DOUBLE_FORMS[where]) for where in DOUBLE_FORMS}
    for level in LEVELS:
        for fn in ("nw_score", "nw_grad", "nw_affine_grad", "sw_affine_grad"):
            with pytest.raises(ValueError) as e:
                getattr(u, fn + suffix)("AAC", "AAC", p, kernel=level)
            assert str(e.value) == want["module"]
    for fill in ("interpair", "striped", "rowwise"):
        batch = BATCHES[suffix](1, gap_model="linear", mode="global", grad_mode="hard")
        batch.fill = fill
        with pytest.raises(ValueError) as e:
            batch.add_many(["AA", "C"], ["AA", "C"], p)
        assert str(e.value) == want["batch"] and len(batch) == 0
        with pytest.raises(ValueError) as e:
            batch.align(["AA", "C"], ["AA", "C"], p)
        assert str(e.value) == want["batch"]
    with pytest.raises(ValueError) as e:
        PAIRS[suffix]("AA", "AA", p)
    assert str(e.value) == want["pair"]


def extremes(suffix):
    """Parameter sets with every field at the limit, gap rewards included,
    a forbidden move or two, and a mix with ordinary values."""
    L = LIMIT[suffix]
    m = np.full((4, 4), -L)
    np.fill_diagonal(m, L)
    mixed = m.copy()
    mixed[0, 1] = mixed[2, 3] = -INF
    mixed[1, 1] = L / 2
    mixed[3, 0] = -L / 4
    ordinary = np.full((4, 4), -1.0)
    np.fill_diagonal(ordinary, 2.0)
    ordinary[1, 1] = L
    ordinary[0, 3] = -L
    return [u.AlignParams(m, "ACGT", L, L, L, L),
            u.AlignParams(m, "ACGT", -L, -L, L, -L),
            u.AlignParams(mixed, "ACGT", L, L / 8, INF, L / 2),
            u.AlignParams(mixed, "ACGT", -L / 2, L, L, L / 4),
            u.AlignParams(ordinary, "ACGT", 1.5, L, 0.5, -L / 2),
            u.AlignParams(ordinary, "ACGT", L, 0.5, 3.0, 1.0)]


def extreme_pairs():
    rng = random.Random(33)
    out = [("", "ACG"), ("T", ""), ("ACGT", "ACGT"), ("AAAA", "CC")]
    for n, m in ((7, 5), (12, 12), (40, 33), (70, 90)):
        out.append(("".join(rng.choice("ACGT") for _ in range(n)),
                    "".join(rng.choice("ACGT") for _ in range(m))))
    return out


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.int64).tolist()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("suffix", ["", "_double"])
def test_admitted_extremes_give_one_result_on_every_route(kind, suffix):
    affine, local = KINDS[kind]
    pairs = extreme_pairs()
    seqs_a, seqs_b = [a for a, _ in pairs], [b for _, b in pairs]
    grad_fn = getattr(u, kind + "_grad" + suffix)
    score_fn = getattr(u, SCORE_NAME[kind] + suffix)
    batch_kw = dict(gap_model="affine" if affine else "linear",
                    mode="local" if local else "global")
    for p in extremes(suffix):
        want = [grad_fn(a, b, p, kernel="scalar_fallback") for a, b in pairs]
        want_scores = bits([w[0] for w in want])
        want_rows = [bits(values(w[1])) for w in want]
        assert not any(math.isnan(w[0]) or math.isinf(w[0]) and w[0] > 0 for w in want)
        want_sum = bits(np.sum([values(w[1]) for w in want], axis=0))  # counts: exact
        gaps = values(p)[-4:]
        # Hirschberg splits pairs above hb_cutoff, which needs gap costs >= 0,
        # and may take another subgradient than the full DP: it is compared
        # with itself at scalar_fallback.
        hirschberg = None
        for level in LEVELS:
            if (gaps >= 0).all():
                hb = BATCHES[suffix](3, traceback="hirschberg", grad_mode="hard", **batch_kw)
                hb.hb_cutoff = 8
                hb.add_many(seqs_a, seqs_b, p, kernel=level)
                hb.score_and_grad()
                got = (bits(hb.scores()), [bits(values(hb[i].grad)) for i in range(len(pairs))])
                hirschberg = hirschberg or got
                assert got == hirschberg, level
            got = [grad_fn(a, b, p, kernel=level) for a, b in pairs]
            assert bits([g[0] for g in got]) == want_scores, level
            assert [bits(values(g[1])) for g in got] == want_rows, level
            assert bits([score_fn(a, b, p, kernel=level) for a, b in pairs]) == want_scores
            for traceback in ("pointers", "scores"):
                for fill in ("interpair", "striped", "rowwise"):
                    batch = BATCHES[suffix](3, traceback=traceback, grad_mode="hard", **batch_kw)
                    batch.fill = fill
                    batch.add_many(seqs_a, seqs_b, p, kernel=level)
                    total = batch.score_and_grad()
                    assert not math.isnan(total)
                    assert bits(batch.scores()) == want_scores, (level, traceback, fill)
                    assert [bits(values(batch[i].grad)) for i in range(len(pairs))] == want_rows
                    result = batch.align(seqs_a, seqs_b, p, kernel=level)
                    assert bits(result.scores) == want_scores, (level, traceback, fill)
                    assert bits(values(result.grad)) == want_sum, (level, traceback, fill)
            none = BATCHES[suffix](2, grad_mode="none", **batch_kw)
            none.add_many(seqs_a, seqs_b, p, kernel=level)
            assert not math.isnan(none.score_and_grad())
            assert bits(none.scores()) == want_scores, level


# --------------------------------------------------------------------------
# Streaming align() checks its parameter record once, and guards its results

@pytest.mark.parametrize("suffix", ["", "_double"])
@pytest.mark.parametrize("case", BAD, ids=BAD_IDS)
def test_align_refuses_bad_parameters(case, suffix):
    p = dna(case[0])
    want = refusal(case, suffix, "batch")
    for grad_mode in ("none", "hard"):
        batch = BATCHES[suffix](2, gap_model="affine", mode="global", grad_mode=grad_mode)
        for kw in (dict(), dict(band=2)):
            if want is None:
                batch.align(["ACGT", "GATTACA"], ["ACTGT", "GATCA"], p, **kw)
                continue
            with pytest.raises(ValueError) as e:
                batch.align(["ACGT", "GATTACA"], ["ACTGT", "GATCA"], p, **kw)
            assert str(e.value) == want, (grad_mode, kw)
        # An empty call does no work and so checks nothing.
        assert list(batch.align([], [], p).scores) == []
