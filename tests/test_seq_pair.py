"""Single pairs from Python: standalone pairs and views batch[i], their
methods and status bits, their read-outs (guide, gapped strings, coordinates,
printed alignment) against worked examples, Biopython and a rescoring in
Python, the banded re-align against the reference DP, and the member tables
of the pair and batch classes."""
import gc
import random
import re
import warnings

import numpy as np
import pytest

import reference as ref
import ulmora_ext as u

PAIRS = [u.SeqPair, u.SeqPairDouble]
BATCH_OF = {u.SeqPair: u.SeqPairBatch, u.SeqPairDouble: u.SeqPairBatchDouble}
DTYPE = {u.SeqPair: np.float32, u.SeqPairDouble: np.float64}
TYPES = [(g, m) for g in ("linear", "affine") for m in ("global", "local")]

CALL_BEFORE_BAND = "ulmora: call align_full() before realign_banded()"
NOT_COMPUTED = "ulmora: gradient not computed; call compute_grad() first"
DROPPED = "ulmora: DP tables have been dropped; call align_full() or realign_banded(bandwidth) first"
NOT_ALIGNED = "ulmora: alignment not computed; call align_full() first"
# The messages of a missing state by who meets it: a standalone pair names
# its own calls, a view batch[i] the passes of its batch; the banded ones
# only where they can run (the pair has a guide; every pair of the view's
# batch has one, which the batch here never has: only pair 1 is aligned).
STATE_MESSAGES = {
    "standalone": {
        "score_first": "ulmora: score not valid; call align_full() first",
        "score_again": "ulmora: score not valid; call align_full() or realign_banded(bandwidth) first",
        "dropped": DROPPED,
        "path_dropped": DROPPED,
        "no_grads": ('ulmora: grad_mode is "none": this pair computes no gradients; construct the '
                     'pair with grad_mode="hard" or "soft"'),
    },
    "view": {
        "score_first": "ulmora: score not valid; call score_and_grad() on the batch first",
        "score_again": "ulmora: score not valid; call score_and_grad() on the batch first",
        "dropped": "ulmora: DP tables have been dropped; call score_and_grad() on the batch again",
        "path_dropped": ("ulmora: DP tables have been dropped; call score_and_grad(keep_paths=True) "
                         "on the batch first"),
        "path_dropped_guided": ("ulmora: DP tables have been dropped; call "
                                "score_and_grad(keep_paths=True) or banded_grad(bandwidth, "
                                "keep_paths=True) on the batch first"),
        "no_grads": ('ulmora: grad_mode is "none": the batch of this pair computes no gradients; '
                     'construct the batch with grad_mode="hard" or "soft"'),
    },
}
NEG_BAND = "ulmora: band must be >= 0, got -1"
ALLOC_DP_WARNING = ("SeqPair.alloc_dp() does nothing and is deprecated: the DP runs on a worker "
                    "buffer, there are no pair tables to allocate")


def view_refusal(name):
    return (f"ulmora: {name} of a pair in a batch is the batch's: set it on the batch "
            f"(batch.{name}), which applies to every pair")


def int_params(symbols="ACGT", match=2.0, mismatch=-1.0, gaps=(3.0, 1.0, 2.0, 1.0)):
    n = len(symbols)
    m = np.full((n, n), mismatch)
    np.fill_diagonal(m, match)
    return u.AlignParams(u.SubstMatrix(m, symbols), *gaps)


def random_params(seed):
    """Integer-valued: every score and count below is exact in float too."""
    rng = np.random.default_rng(seed)
    m = rng.integers(-3, 1, size=(4, 4)).astype(float)
    m[np.diag_indices(4)] = rng.integers(1, 4, size=4)
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), *rng.integers(0, 3, size=4).astype(float) + [0, 1, 0, 1])


def related(rng, n):
    a = "".join(rng.choice("ACGT") for _ in range(n))
    b = []
    for c in a:
        r = rng.random()
        if r < 0.08:
            continue
        if r < 0.14:
            b.append("".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4))))
        b.append(rng.choice("ACGT") if r < 0.25 else c)
    return a, "".join(b)


def flat(g):
    d = g.to_dict()
    return np.concatenate([d["matrix"].ravel(), [d["gap_open_a"], d["gap_extend_a"],
                                                 d["gap_open_b"], d["gap_extend_b"]]])


def bits(p):
    return (p.path_valid, p.score_valid, p.grad_valid, p.dp_valid)


# --------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("cls", PAIRS)
def test_a_new_pair_is_stored_not_aligned(cls):
    p = cls("ACGTAC", "AGTC", int_params())
    assert (p.gap_model, p.mode, p.grad_mode) == ("affine", "global", "hard")
    assert (p.seq_a, p.seq_b) == ("ACGTAC", "AGTC")
    assert bits(p) == (False, False, False, False)
    assert p.score is None and p.grad is None and p.guide_j is None
    assert p.fill == "striped" and p.hb_cutoff == 512 and p.soft_impl == "scaled"
    assert p.soft_temperature == 1.0 and p._owner is None
    for read in (p.aligned, p.coordinates, p.formatted):
        with pytest.raises(RuntimeError, match="^" + re.escape(NOT_ALIGNED) + "$"):
            read()
    q = cls("", "GAT", int_params(), "linear", "local", "none", "scalar_fallback", "scores")
    assert (q.gap_model, q.mode, q.grad_mode, q.traceback) == ("linear", "local", "none", "scores")
    q.align_full()
    assert q.guide_j == [0]  # m = 0: one entry


BAD = 'ulmora: unknown {} "x" (expected {})'
CONSTRUCTOR_ERRORS = [
    # Options are checked in the order traceback, kernel, grad_mode, mode, gap_model.
    (dict(traceback="x", gap_model="x"), ValueError,
     BAD.format("traceback", '"auto", "pointers", "scores", "hirschberg" or "hirschberg_pmax"')),
    (dict(kernel="x", grad_mode="x"), ValueError,
     'ulmora: unknown backend "x" \u2014 expected "auto", "scalar_fallback", "sse2", "avx2", '
     '"avx512" or "neon"'),
    (dict(grad_mode="x", mode="x"), ValueError, BAD.format("grad_mode", '"hard", "soft" or "none"')),
    (dict(mode="x", gap_model="x"), ValueError, BAD.format("mode", '"global" or "local"')),
    (dict(gap_model="x"), ValueError, BAD.format("gap_model", '"linear" or "affine"')),
    (dict(seq_a="ACGT\u00e9"), ValueError,
     "ulmora: character '\\xc3' (0xc3) at position 4 is not in alphabet \"ACGT\""),
    (dict(seq_b="AXG"), ValueError, "ulmora: character 'X' (0x58) at position 1 is not in alphabet \"ACGT\""),
    (dict(seq_a=b"ACGT"), TypeError, None),
    (dict(params=42), TypeError, None),
    (dict(params=None), TypeError, None),
    (dict(gap_model=None), TypeError, None),
]


@pytest.mark.parametrize("cls", PAIRS)
@pytest.mark.parametrize("kwargs,exc,message", CONSTRUCTOR_ERRORS)
def test_constructor_refusals(cls, kwargs, exc, message):
    args = dict(seq_a="ACGT", seq_b="AGT", params=int_params())
    args.update(kwargs)
    with pytest.raises(exc) as info:
        cls(**args)
    if message is not None:
        assert str(info.value) == message


# --------------------------------------------------------------------------
# Methods and status bits: one table of call sequences

def make(kind, cls, grad_mode):
    """A pair holding ACGTACGT / ACGTTCGA: standalone, or pair 1 of a batch."""
    P = int_params()
    if kind == "standalone":
        return cls("ACGTACGT", "ACGTTCGA", P, grad_mode=grad_mode)
    b = BATCH_OF[cls](2, grad_mode=grad_mode)
    b.add_many(["GGA", "ACGTACGT", "T"], ["GA", "ACGTTCGA", "TT"], P)
    return b[1]


def run(p, op):
    # What a view cannot set on itself is set on its batch.
    target = p if p._owner is None else p._owner
    if op == "full":
        p.align_full()
    elif op.startswith("band"):
        p.realign_banded({"band": 3, "band0": 0, "bandneg": -1}[op])
    elif op == "grad":
        p.compute_grad()
    elif op == "sg":
        score, grad = p.score_and_grad()
        assert score == p.score and np.array_equal(flat(grad), flat(p.grad))
    elif op == "drop":
        p.drop_dp()
    elif op == "params":
        target.set_params(int_params(match=3.0))
    elif op == "temp":
        target.soft_temperature = 0.5
    else:
        raise AssertionError(op)


F, T = False, True
METHOD_FLOWS = [
    # grad_mode, calls, error of the last call (None, or (type, message)), bits afterwards
    ("hard", [], None, (F, F, F, F)),
    ("hard", ["band"], (RuntimeError, CALL_BEFORE_BAND), (F, F, F, F)),
    ("hard", ["grad"], (RuntimeError, "score_first"), (F, F, F, F)),
    ("hard", ["full"], None, (T, T, F, T)),
    ("hard", ["full", "grad"], None, (T, T, T, T)),
    ("hard", ["full", "grad", "grad"], None, (T, T, T, T)),
    ("hard", ["full", "drop"], None, (T, T, F, F)),
    ("hard", ["full", "drop", "grad"], (RuntimeError, "dropped"), (T, T, F, F)),
    ("hard", ["sg"], None, (T, T, T, T)),
    ("hard", ["sg", "drop"], None, (T, T, T, F)),
    ("hard", ["sg", "full"], None, (T, T, F, T)),
    ("hard", ["full", "band"], None, (T, T, F, T)),
    ("hard", ["full", "band0", "grad"], None, (T, T, T, T)),
    ("hard", ["full", "grad", "bandneg"], (ValueError, NEG_BAND), (T, T, T, F)),
    ("hard", ["full", "params"], None, (T, F, F, F)),
    ("hard", ["full", "params", "grad"], (RuntimeError, "score_again"), (T, F, F, F)),
    ("hard", ["full", "params", "band"], None, (T, T, F, T)),
    ("hard", ["full", "temp"], None, (T, T, F, T)),  # only soft pairs clear
    ("none", ["full"], None, (T, T, F, T)),
    ("none", ["full", "grad"], (RuntimeError, "no_grads"), (T, T, F, T)),
    ("none", ["sg"], (RuntimeError, "no_grads"), (T, T, F, T)),
    ("none", ["full", "drop", "grad"], (RuntimeError, "no_grads"), (T, T, F, F)),
    ("none", ["grad"], (RuntimeError, "no_grads"), (F, F, F, F)),
    ("none", ["full", "band"], None, (T, T, F, T)),
    ("soft", ["sg"], None, (T, T, T, T)),
    ("soft", ["full", "temp"], None, (T, F, F, T)),
    ("soft", ["full", "temp", "grad"], (RuntimeError, "score_again"), (T, F, F, T)),
    ("soft", ["full", "temp", "band", "grad"], None, (T, T, T, T)),
]


@pytest.mark.parametrize("kind", ["standalone", "view"])
@pytest.mark.parametrize("cls", PAIRS)
@pytest.mark.parametrize("grad_mode,calls,error,want", METHOD_FLOWS)
def test_method_flow(kind, cls, grad_mode, calls, error, want):
    p = make(kind, cls, grad_mode)
    for op in calls[:-1]:
        run(p, op)
    if calls:
        if error is None:
            run(p, calls[-1])
        else:
            message = STATE_MESSAGES[kind].get(error[1], error[1])
            with pytest.raises(error[0], match="^" + re.escape(message) + "$"):
                run(p, calls[-1])
    assert bits(p) == want
    assert (p.score is None) == (not want[1])
    assert (p.grad is None) == (not want[2])
    assert (p.guide_j is None) == (not want[0])
    if want[3]:
        p.aligned()
    elif want[0]:
        dropped = STATE_MESSAGES[kind]["path_dropped"]
        with pytest.raises(RuntimeError, match="^" + re.escape(dropped) + "$"):
            p.aligned()


@pytest.mark.parametrize("cls", PAIRS)
def test_gradients_of_the_pair_are_the_module_functions(cls):
    a, b = "GATTACAGATTACA", "GACTACGATTCA"
    P = random_params(3)
    suffix = "" if cls is u.SeqPair else "_double"
    for gap, mode in TYPES:
        base = {("linear", "global"): "nw", ("linear", "local"): "sw",
                ("affine", "global"): "nw_affine", ("affine", "local"): "sw_affine"}[(gap, mode)]
        p = cls(a, b, P, gap, mode, "hard", traceback="pointers")
        score, grad = p.score_and_grad()
        want_score, want_grad = getattr(u, f"{base}_grad{suffix}")(a, b, P)
        assert score == want_score and np.array_equal(flat(grad), flat(want_grad))
        s = cls(a, b, P, gap, mode, "soft")
        score, grad = s.score_and_grad()
        want_score, want_grad = getattr(u, f"{base}_soft_grad{suffix}")(a, b, P)
        assert score == pytest.approx(want_score, rel=1e-12)
        assert np.allclose(flat(grad), flat(want_grad), rtol=1e-10, atol=1e-12)


# --------------------------------------------------------------------------
# Views

@pytest.mark.parametrize("cls", PAIRS)
def test_a_view_changes_only_its_pair(cls):
    b = BATCH_OF[cls](3, grad_mode="hard")
    b.add_many(["ACGTAC", "GATTACA", "CCGT"], ["ACTAC", "GTTACA", "CGT"], random_params(1))
    b.score_and_grad()
    before = (b.scores(), b.grads(), [b[i].guide_j for i in range(3)])
    v = b[1]
    v.set = "attributes of its own"  # pairs take attributes of their own
    b.set_params(random_params(2))
    v.align_full()
    assert bits(b[1]) == (T, T, F, T) and b[1].score == v.score
    assert bits(b[0]) == bits(b[2]) == (T, F, F, F)  # set_params cleared them; nothing re-ran
    assert [b[i].guide_j for i in (0, 2)] == [before[2][0], before[2][2]]
    v.compute_grad()
    assert b[1].grad_valid and np.array_equal(flat(b[1].grad), flat(v.grad))
    # Views of one index share everything; a batch pass without paths drops v's path
    # (every pair has a guide now, so the banded pass is named too).
    b.score_and_grad()
    assert v.dp_valid is False and b[1].dp_valid is False
    with pytest.raises(RuntimeError,
                       match="^" + re.escape(STATE_MESSAGES["view"]["path_dropped_guided"]) + "$"):
        v.aligned()


@pytest.mark.parametrize("cls", PAIRS)
def test_views_refuse_settings_and_parameters(cls):
    b = BATCH_OF[cls](1, grad_mode="soft")
    b.add_many(["ACGT"], ["AGT"], int_params())
    v = b[0]
    for name, value in (("hb_cutoff", 0), ("hb_cutoff", 7), ("fill", "rowwise"),
                        ("soft_impl", "log"), ("soft_temperature", -1.0),
                        ("soft_temperature", 0.5)):
        with pytest.raises(RuntimeError, match="^" + re.escape(view_refusal(name)) + "$"):
            setattr(v, name, value)
    with pytest.raises(RuntimeError, match="^" + re.escape(view_refusal("set_params")) + "$"):
        v.set_params(int_params())
    # A bad option string is refused by its parser first, on a view too.
    with pytest.raises(ValueError, match="unknown fill"):
        v.fill = "interpair"
    # The view reads its batch's settings.
    b.hb_cutoff, b.soft_impl, b.soft_temperature, b.fill = 9, "log", 0.25, "rowwise"
    assert (v.hb_cutoff, v.soft_impl, v.soft_temperature, v.fill) == (9, "log", 0.25, "rowwise")
    b.fill = "interpair"
    assert v.fill == "striped"  # a pair never runs lane groups
    with pytest.raises(AttributeError):
        v.traceback = "scores"


@pytest.mark.parametrize("cls", PAIRS)
def test_a_view_outlives_its_batch_whatever_happens_to_owner(cls):
    b = BATCH_OF[cls](1, grad_mode="hard")
    b.add_many(["ACGT", "GGAT"], ["AGT", "GAT"], int_params())
    v, w = b[0], b[-1]
    for action in (lambda: delattr(v, "_owner"), lambda: setattr(v, "_owner", None)):
        with pytest.raises(AttributeError):
            action()
    v.__dict__["_owner"] = None  # the instance dictionary cannot reach the reference either
    del b
    gc.collect()
    assert v._owner is w._owner and v._owner is not None
    v.align_full()
    w.score_and_grad()
    assert v.aligned() == ("ACGT", "A-GT") and w.aligned() == ("GGAT", "-GAT")


# --------------------------------------------------------------------------
# Settings of a standalone pair

@pytest.mark.parametrize("cls", PAIRS)
def test_standalone_settings(cls):
    p = cls("ACGTAC" * 4, "ACTAC" * 4, int_params(), traceback="hirschberg")
    p.hb_cutoff = 3
    assert p.hb_cutoff == 3
    with pytest.raises(ValueError, match="^ulmora: hb_cutoff must be >= 1$"):
        p.hb_cutoff = 0
    with pytest.raises(TypeError):
        p.hb_cutoff = "3"
    p.fill = "rowwise"
    assert p.fill == "rowwise"
    with pytest.raises(ValueError, match=re.escape('unknown fill "interpair"')):
        p.fill = "interpair"
    assert p.fill == "rowwise"
    p.soft_impl = "scaled_or_log"
    assert p.soft_impl == "scaled_or_log"
    for t in (0.0, -1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="soft temperature must be finite and > 0"):
            p.soft_temperature = t
    p.soft_temperature = 0.5
    assert p.soft_temperature == 0.5
    with pytest.raises(AttributeError):
        p.traceback = "scores"
    assert p.traceback == "hirschberg"
    p.align_full()
    full = cls("ACGTAC" * 4, "ACTAC" * 4, int_params(), traceback="pointers")
    full.align_full()
    assert p.score == full.score  # every route finds the best score


@pytest.mark.parametrize("cls", PAIRS)
def test_deprecated_alloc_dp(cls):
    p = cls("AC", "A", int_params())
    with pytest.warns(DeprecationWarning) as w:
        assert p.alloc_dp() is None
    assert str(w[0].message) == ALLOC_DP_WARNING
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            p.alloc_dp()
    assert bits(p) == (F, F, F, F)


# --------------------------------------------------------------------------
# Outputs

@pytest.mark.parametrize("cls", PAIRS)
def test_outputs_of_worked_examples(cls):
    P = int_params(gaps=(1.0, 1.0, 1.0, 1.0))
    p = cls("ACGT", "AGT", P)
    p.align_full()
    assert p.aligned() == ("ACGT", "A-GT")
    c = p.coordinates()
    assert c.dtype == np.int64 and c.flags.c_contiguous and c.shape == (2, 4)
    assert c.tolist() == [[0, 1, 2, 4], [0, 1, 1, 3]]
    c[0, 0] = 99  # a fresh copy
    assert p.coordinates()[0, 0] == 0
    assert p.formatted() == "ACGT\n| ||\nA-GT"

    local = cls("TTTTACGTT", "CCACGCC", P, mode="local")
    local.align_full()
    assert local.coordinates().tolist() == [[4, 7], [2, 5]]
    assert local.aligned() == ("ACG", "ACG")

    empty = cls("AAA", "CC", P, mode="local")
    empty.align_full()
    assert empty.score == 0.0
    assert empty.coordinates().tolist() == [[0, 0], [0, 0]]
    assert empty.aligned() == ("", "") and empty.formatted() == ""


@pytest.mark.parametrize("cls", PAIRS)
def test_formatted_widths(cls):
    p = cls("ACGT" * 15 + "A", "ACGT" * 15 + "A", int_params())
    p.align_full()
    line = "ACGT" * 15 + "A"
    assert p.formatted(0) == p.formatted(-5) == p.formatted(width=0) == "\n".join(
        [line, "|" * 61, line])
    assert p.formatted() == p.formatted(60) == "\n".join(
        [line[:60], "|" * 60, line[:60], "", "A", "|", "A"])
    with pytest.raises(TypeError):
        p.formatted("60")


def rescore(a_aligned, b_aligned, params, affine):
    """The score of two gapped strings, column by column, in double."""
    d = params.to_dict()
    alphabet, S = d["alphabet"], d["matrix"]
    score, prev = 0.0, None
    for x, y in zip(a_aligned, b_aligned):
        if x == "-":
            score -= d["gap_extend_a"] + (d["gap_open_a"] if affine and prev != "A" else 0.0)
            prev = "A"
        elif y == "-":
            score -= d["gap_extend_b"] + (d["gap_open_b"] if affine and prev != "B" else 0.0)
            prev = "B"
        else:
            score += S[alphabet.index(x), alphabet.index(y)]
            prev = "D"
    return score


@pytest.mark.parametrize("cls", PAIRS)
@pytest.mark.parametrize("gap,mode", TYPES)
def test_outputs_against_biopython_and_a_rescoring(cls, gap, mode):
    align = pytest.importorskip("Bio.Align")
    rng = random.Random(TYPES.index((gap, mode)))
    for k in range(12):
        a, b = related(rng, rng.randint(0, 40))
        P = random_params(k)
        for traceback in ("auto", "pointers", "scores", "hirschberg"):
            p = cls(a, b, P, gap, mode, traceback=traceback)
            p.hb_cutoff = 4  # long pairs split under Hirschberg
            p.align_full()
            x, y = p.aligned()
            c = p.coordinates()
            assert len(x) == len(y) and x.replace("-", "") == a[c[0, 0]:c[0, -1]]
            assert y.replace("-", "") == b[c[1, 0]:c[1, -1]]
            if mode == "global":
                assert c[:, 0].tolist() == [0, 0] and c[:, -1].tolist() == [len(a), len(b)]
            alignment = align.Alignment([a, b], c)
            assert (alignment[0], alignment[1]) == (x, y)
            assert rescore(x, y, P, gap == "affine") == p.score
            # The gradient counts the same columns.
            p.compute_grad()
            steps = "".join("A" if s == "-" else "B" if t == "-" else "D" for s, t in zip(x, y))
            mat, gaps = ref.counts(a, b, steps, P, gap == "affine", c[0, 0], c[1, 0])
            assert np.array_equal(flat(p.grad), np.concatenate([mat.ravel(), gaps]))
            # The guide passes through the path: the row holding the end of the path.
            g = p.guide_j
            assert len(g) == len(a) + 1 and g == sorted(g) and g[-1] <= len(b)


# --------------------------------------------------------------------------
# Guides and the banded re-align

@pytest.mark.parametrize("cls", PAIRS)
@pytest.mark.parametrize("gap,mode", TYPES)
def test_realign_banded_against_the_reference_band(cls, gap, mode):
    rng = random.Random(7)
    affine, local = gap == "affine", mode == "local"
    for k in range(6):
        a, b = related(rng, rng.randint(1, 24))
        P = random_params(10 + k)
        p = cls(a, b, P, gap, mode)
        p.align_full()
        full_score = p.score
        for bw in (0, 2, 5, len(b)):
            guide = p.guide_j
            p.realign_banded(bw)
            want, _, _ = ref.viterbi(a, b, P, DTYPE[cls], affine, local, band=bw, guide=guide)
            assert p.score == want, (a, b, bw)
            assert bits(p) == (T, T, F, T)
            x, y = p.aligned()
            assert rescore(x, y, P, affine) == p.score
            if bw >= len(b):
                assert p.score == full_score
        # New parameters: the band follows the kept guide.
        Q = random_params(20 + k)
        guide = p.guide_j
        p.set_params(Q)
        assert p.guide_j == guide
        p.realign_banded(3)
        want, _, _ = ref.viterbi(a, b, Q, DTYPE[cls], affine, local, band=3, guide=guide)
        assert p.score == want


@pytest.mark.parametrize("cls", PAIRS)
def test_pending_guides_are_made_on_first_use(cls):
    b = BATCH_OF[cls](2, grad_mode="soft")
    b.soft_guide = "lazy"
    b.add_many(["GATTACA", "ACGTTGCA"], ["GTTACA", "ACGTGCA"], random_params(4))
    b.score_and_grad()
    eager = BATCH_OF[cls](1, grad_mode="soft")
    eager.add_many(["GATTACA", "ACGTTGCA"], ["GTTACA", "ACGTGCA"], random_params(4))
    eager.score_and_grad()
    g = b[0].guide_j  # computed now, the Viterbi guide an eager pass stores
    assert g == eager[0].guide_j and len(g) == 8
    assert b[0].guide_j == g
    v = b[1]
    v.realign_banded(2)  # the pending guide is made first, then the band
    assert bits(v) == (T, T, F, T)
    p = cls("ACGTTGCA", "ACGTGCA", random_params(4), grad_mode="soft")
    p.align_full()
    p.realign_banded(2)
    assert v.score == p.score


# --------------------------------------------------------------------------
# Member tables

PAIR_MEMBERS = [
    ("__init__", "method"), ("alloc_dp", "method"), ("set_params", "method"),
    ("align_full", "method"), ("realign_banded", "method"), ("compute_grad", "method"),
    ("score_and_grad", "method"), ("drop_dp", "method"), ("aligned", "method"),
    ("coordinates", "method"), ("formatted", "method"), ("score", "ro"), ("grad", "ro"),
    ("guide_j", "ro"), ("traceback", "ro"), ("path_valid", "ro"), ("score_valid", "ro"),
    ("grad_valid", "ro"), ("dp_valid", "ro"), ("hb_cutoff", "rw"), ("fill", "rw"),
    ("soft_impl", "rw"), ("soft_temperature", "rw"), ("gap_model", "ro"), ("mode", "ro"),
    ("grad_mode", "ro"), ("seq_a", "ro"), ("seq_b", "ro")]

BATCH_MEMBERS = [
    ("__init__", "method"), ("add_many", "method"), ("__len__", "method"),
    ("__getitem__", "method"), ("set_params", "method"), ("score_and_grad", "method"),
    ("banded_grad", "method"), ("align", "method"), ("compute_grad", "method"), ("scores", "method"),
    ("weighted_grad", "method"), ("grads", "method"), ("drop_paths", "method"),
    ("alphabet", "ro"), ("gap_model", "ro"), ("mode", "ro"), ("grad_mode", "ro"),
    ("alloc_dp", "method"), ("align_full", "method"), ("realign_banded", "method"),
    ("drop_dp", "method"), ("schedule", "rw"), ("fill", "rw"), ("soft_impl", "rw"),
    ("soft_temperature", "rw"), ("soft_guide", "rw"), ("hb_cutoff", "rw"),
    ("reserve_frac", "rw"), ("long_cost_ratio", "rw"), ("weight_lo", "rw"), ("weight_hi", "rw"),
    ("traceback", "ro"), ("profile", "rw"), ("schedule_profile", "method"), ("n_threads", "ro")]

NO_DOC = {"path_valid", "score_valid", "grad_valid", "gap_model", "mode", "grad_mode", "seq_a",
          "seq_b"}


def kind_of(member):
    if isinstance(member, property):
        return "rw" if member.fset is not None else "ro"
    return "method"


def table(cls, names):
    """(name, kind, text) per member: the text is the docstring with the
    class names of this precision replaced by the float ones."""
    out = []
    for name in names:
        member = vars(cls)[name]
        doc = member.__doc__
        if doc is not None:
            doc = doc.replace("SeqPairBatchDouble", "SeqPairBatch").replace("SeqPairDouble", "SeqPair")
        out.append((name, kind_of(member), doc))
    return out


OWN_GUIDE_BAND = (
    "The band follows the cached guide_j, whose entry for a row is the last\n"
    "column of the row's horizontal gap run: a run longer than the bandwidth\n"
    "can put part of the last alignment outside the band, and the banded score\n"
    "then falls below it.  Use a bandwidth at least as long as the longest\n"
    "horizontal run, or band around the aligned strings (aligned_a / aligned_b\n"
    "of align() and the module functions): their guide takes the run's first\n"
    "column, and their band contains the path.")


def test_member_tables_in_order_and_alike_in_both_precisions():
    for (single, double), members in (((u.SeqPair, u.SeqPairDouble), PAIR_MEMBERS),
                                      ((u.SeqPairBatch, u.SeqPairBatchDouble), BATCH_MEMBERS)):
        names = [n for n, _ in members]
        for cls in (single, double):
            assert [n for n in vars(cls) if n in names] == names
            assert [k for _, k, _ in table(cls, names)] == [k for _, k in members]
            with pytest.raises(TypeError):
                import weakref
                weakref.ref(cls.__new__(cls))
        assert table(single, names) == table(double, names)
    pair = {n: d for n, _, d in table(u.SeqPair, [n for n, _ in PAIR_MEMBERS])}
    for name in NO_DOC:
        assert pair[name] is None
    assert pair["__init__"].startswith(
        "__init__(self, seq_a: str, seq_b: str, params: ulmora_ext.AlignParams, "
        "gap_model: str = 'affine', mode: str = 'global', grad_mode: str = 'hard', "
        "kernel: str = 'auto', traceback: str = 'auto') -> None\n\n"
        "One sequence pair, aligned on the calling thread.\n")
    assert pair["__init__"].endswith("hb_cutoff) are the batch's too \u2014 set them on the batch.")
    assert pair["set_params"].startswith("set_params(self, params: object) -> None\n\nSwap ")
    assert pair["score_and_grad"].startswith(
        "score_and_grad(self) -> tuple[float, ulmora_ext.AlignParams]\n\n")
    assert pair["coordinates"].endswith("where its path starts.  Same availability as aligned().")
    assert pair["formatted"] == ("formatted(self, width: int = 60) -> str\n\nPretty-printed "
                                 "alignment block, wrapped at `width` columns (0 = no wrap).")
    assert pair["fill"] == "Full-DP simd fill at double precision \u2014 see SeqPairBatch.fill."
    assert pair["dp_valid"] == "Whether a stored path is available (aligned(), coordinates())."
    assert pair["soft_impl"].endswith("the hard path is unaffected.")
    assert pair["soft_temperature"].endswith(
        '(use "scaled_or_log" when annealing towards 0).  At a T so high\nthat T*log Z overflows '
        'a double (near the largest double) the pair is\nrefused with ValueError under every '
        'soft_impl, and so it is below the\ntemperature floor that keeps its expected counts (see '
        'soft_impl), whose\nmessage names that floor.')
    for name in ("score", "grad", "guide_j"):  # declared as untyped objects
        assert u.SeqPair.__dict__[name].fget.__doc__.startswith("(self) -> object")
    batch = {n: d for n, _, d in table(u.SeqPairBatch, [n for n, _ in BATCH_MEMBERS])}
    assert batch["__len__"] == "__len__(self) -> int" and batch["n_threads"] is None
    assert batch["__getitem__"].startswith("__getitem__(self, i: int) -> ulmora_ext.SeqPair\n\n")
    assert batch["banded_grad"] == (
        "banded_grad(self, bandwidth: int, keep_paths: bool = False) -> float\n\n"
        "Banded re-align + gradient around each pair's cached guide path: run\n"
        "score_and_grad() once, then set_params() + banded_grad(bw) after each update;\n"
        "no full DP is run.  Returns the sum of scores (a sum beyond the double range\n"
        "raises OverflowError after the pass, as in score_and_grad()).\n" + OWN_GUIDE_BAND)
    assert batch["realign_banded"] == (
        "realign_banded(self, bandwidth: int) -> float\n\n"
        "Deprecated: banded_grad(bandwidth, keep_paths=True), gradients held.\n" + OWN_GUIDE_BAND)
    assert pair["realign_banded"] == (
        "realign_banded(self, bandwidth: int) -> None\n\n"
        "Banded DP centred on the current guide path, under the current params.\n"
        + OWN_GUIDE_BAND)
    assert batch["schedule_profile"].endswith(
        "plus finish time.") and batch["schedule_profile"].startswith(
        "schedule_profile(self) -> list\n\nPer-thread phase timings")
    assert batch["soft_impl"] == pair["soft_impl"] + "\nApplies to every pair in the batch."


@pytest.mark.parametrize("cls", PAIRS)
def test_views_index_into_the_batch(cls):
    b = BATCH_OF[cls](1, grad_mode="hard")
    b.add_many(["A", "CC", "GGG"], ["A", "C", "G"], int_params())
    assert [b[i].seq_a for i in (-1, -3, 0)] == ["GGG", "A", "A"]
    assert type(b[0]) is cls
    for i in (3, -4):
        with pytest.raises(IndexError, match="^SeqPairBatch index out of range$"):
            b[i]
