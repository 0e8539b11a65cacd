"""SeqPairBatch.align from Python: every streamed pair against the module
function of its problem, gradients summed in problem order, results that do
not depend on the thread count, banded and guided calls against the banded
module functions, the errors in the order the call checks, strings that live
only as long as the call holds them, and memory that does not follow the
number of pairs."""
import gc
import json
import os
import random
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ulmora_ext as u
from test_batch import FreshStrings
from test_batch_pass import corpus, flat, mutate, real_params

BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
SUFFIX = {u.SeqPairBatch: "", u.SeqPairBatchDouble: "_double"}
TYPES = [(g, m) for g in ("linear", "affine") for m in ("global", "local")]
GRAD_FN = {("linear", "global"): "nw", ("linear", "local"): "sw",
           ("affine", "global"): "nw_affine", ("affine", "local"): "sw_affine"}
SCORE_FN = {("linear", "global"): "nw_score", ("linear", "local"): "sw_score",
            ("affine", "global"): "nw_score_affine", ("affine", "local"): "sw_score_affine"}


def module_fn(cls, gap, mode, grad_mode):
    if grad_mode == "none":
        return getattr(u, SCORE_FN[(gap, mode)] + SUFFIX[cls])
    kind = "_soft_grad" if grad_mode == "soft" else "_grad"
    return getattr(u, GRAD_FN[(gap, mode)] + kind + SUFFIX[cls])


def int_params(seed, symbols="ACGT"):
    """Integer-valued: every score and count is exact in float, so sums of
    hard gradients are exact in any order."""
    rng = np.random.default_rng(seed)
    n = len(symbols)
    m = rng.integers(-3, 1, size=(n, n)).astype(float)
    m[np.diag_indices(n)] = rng.integers(1, 4, size=n)
    return u.AlignParams(u.SubstMatrix(m, symbols), *(rng.integers(0, 3, size=4) + [1, 1, 1, 1]))


def sum_in_order(grads):
    """Left to right from +0.0 in plain Python floats: one worker's sum."""
    total = np.zeros_like(flat(grads[0]))
    for g in grads:
        total = total + flat(g)
    return total


# --------------------------------------------------------------------------
# Every pair equals the module function of its problem

SOFT_SETTINGS = [("scaled", 1.0), ("log", 1.0), ("scaled_or_log", 0.5), ("log", 2.0)]


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("grad_mode", ["none", "hard", "soft"])
def test_pairs_equal_the_module_functions_whatever_the_thread_count(cls, gap, mode, grad_mode):
    a, b = corpus(7 * TYPES.index((gap, mode)) + len(grad_mode), 40)
    a.append("ACGT" * 150)  # 600 rows: past hb_cutoff, the Hirschberg routes of "auto"
    b.append(mutate(random.Random(1), a[-1]))
    soft_cases = SOFT_SETTINGS if grad_mode == "soft" else [None]
    for soft in soft_cases:
        p = real_params(3) if grad_mode == "soft" else int_params(3)
        kwargs = dict(soft_impl=soft[0], temperature=soft[1]) if soft else {}
        fn = module_fn(cls, gap, mode, grad_mode)
        want = [fn(x, y, p, **kwargs) for x, y in zip(a, b)]
        want_scores = [w if grad_mode == "none" else w[0] for w in want]
        # Soft lane groups agree with the per-pair soft path to a tolerance
        # only; fill "striped" runs every pair through that path itself.
        fills = ("striped", "interpair") if soft else ("interpair",)
        for threads, fill in [(t, f) for t in (1, 3, 8) for f in fills]:
            batch = cls(threads, gap_model=gap, mode=mode, grad_mode=grad_mode)
            batch.fill = fill
            if soft:
                batch.soft_impl, batch.soft_temperature = soft
            r = batch.align(a, b, p)
            assert isinstance(r, u.BatchResult)
            if fill == "striped" or not soft:
                assert r.scores.tolist() == want_scores, (soft, threads)
            else:
                assert np.allclose(r.scores, want_scores, rtol=1e-12, atol=1e-12), (soft, threads)
            g = flat(r.grad)
            if grad_mode == "none":
                assert not g.any()
            elif grad_mode == "hard":
                assert np.array_equal(g, sum_in_order([w[1] for w in want]))
            else:
                assert np.allclose(g, sum_in_order([w[1] for w in want]), rtol=1e-12, atol=0)
            if gap == "linear":
                assert g[-4] == 0.0 and g[-2] == 0.0  # linear never touches the opens
            assert len(batch) == 0  # nothing is stored


@pytest.mark.parametrize("cls", BATCHES)
def test_the_batch_settings_reach_the_streamed_solves(cls):
    # An explicit Hirschberg with a negative gap cost refuses pairs longer
    # than hb_cutoff; the same call under pointers runs.
    p = u.AlignParams(u.SubstMatrix(np.eye(4), "ACGT"), -1.0, 1.0, 1.0, 1.0)
    batch = cls(2, "hirschberg", grad_mode="hard")
    a, b = ["ACGTACGT", "AC"], ["ACGT", "A"]
    assert batch.align(a, b, p).scores.tolist() == [
        u.nw_affine_grad_double(x, y, p)[0] for x, y in zip(a, b)]
    batch.hb_cutoff = 4
    with pytest.raises(ValueError, match="needs non-negative gap penalties"):
        batch.align(a, b, p)
    # fill and the kernel give the same bits.
    q = int_params(5)
    x, y = corpus(5, 30)
    want = cls(grad_mode="hard").align(x, y, q)
    for fill in ("striped", "rowwise", "interpair"):
        for kernel in ["auto", "scalar_fallback"] + u.available_isa_levels()[1:]:
            other = cls(3, grad_mode="hard")
            other.fill = fill
            got = other.align(x, y, q, kernel=kernel)
            assert np.array_equal(got.scores, want.scores)
            assert np.array_equal(flat(got.grad), flat(want.grad))


# --------------------------------------------------------------------------
# Banded and guided calls

def guided_corpus(seed, count):
    """Pairs with aligned strings that spell them: a guide per pair."""
    rng = random.Random(seed)
    a, b, ga, gb = [], [], [], []
    for _ in range(count):
        cols_a, cols_b = [], []
        for _ in range(rng.randint(0, 30)):
            r = rng.random()
            x, y = rng.choice("ACGT"), rng.choice("ACGT")
            cols_a.append("-" if r < 0.15 else x)
            cols_b.append("-" if 0.15 <= r < 0.3 else y)
        ga.append("".join(cols_a))
        gb.append("".join(cols_b))
        a.append(ga[-1].replace("-", ""))
        b.append(gb[-1].replace("-", ""))
    return a, b, ga, gb


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("grad_mode", ["none", "hard", "soft"])
def test_banded_and_guided_calls_equal_the_banded_module_functions(cls, gap, mode, grad_mode):
    a, b, ga, gb = guided_corpus(TYPES.index((gap, mode)), 30)
    p = real_params(6) if grad_mode == "soft" else int_params(6)
    fn = module_fn(cls, gap, mode, grad_mode)
    batch = cls(3, gap_model=gap, mode=mode, grad_mode=grad_mode)

    def check(r, want):
        scores = [w if grad_mode == "none" else w[0] for w in want]
        assert r.scores.tolist() == scores
        if grad_mode == "hard":
            assert np.array_equal(flat(r.grad), sum_in_order([w[1] for w in want]))
        elif grad_mode == "soft":
            assert np.allclose(flat(r.grad), sum_in_order([w[1] for w in want]), rtol=1e-12, atol=0)

    for band in (0, 1, 3):
        # Around the given guides (band 0 too: every pair is guided).
        want = [fn(x, y, p, band=band, aligned_a=s, aligned_b=t)
                for x, y, s, t in zip(a, b, ga, gb)]
        check(batch.align(a, b, p, band, ga, gb), want)
        if band > 0:
            # Around the diagonal.
            check(batch.align(a, b, p, band=band), [fn(x, y, p, band=band) for x, y in zip(a, b)])


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
def test_a_band_as_wide_as_sequence_b_is_full_dp(cls, gap, mode):
    a, b = corpus(11, 25, hi=25)
    p = int_params(11)
    batch = cls(2, gap_model=gap, mode=mode, grad_mode="hard")
    full = batch.align(a, b, p)
    widest = max(len(y) for y in b)
    for band in (widest, widest + 7, 2 ** 31 - 1):
        banded = batch.align(a, b, p, band=band)
        assert np.array_equal(banded.scores, full.scores)
        assert np.array_equal(flat(banded.grad), flat(full.grad))


@pytest.mark.parametrize("cls", BATCHES)
def test_an_unguided_pair_bands_its_rounded_diagonal(cls):
    # m = 4, n = 2: the diagonal 0, 0.5, 1, 1.5, 2 rounds halves away from
    # zero to 0, 1, 1, 2, 2. Truncating (0, 0, 1, 1, 2) or rounding halves to
    # even (0, 0, 1, 2, 2) band other cells, which score lower on this pair,
    # so the test tells the three apart.
    m = np.full((4, 4), -4.0)
    np.fill_diagonal(m, 3.0)
    p = u.AlignParams(u.SubstMatrix(m, "ACGT"), 0.0, 1.0, 0.0, 1.0)
    batch = cls(1, gap_model="linear", grad_mode="hard")
    fn = getattr(u, "nw_grad" + SUFFIX[cls])
    a, b = "ACCC", "GA"
    guides = {"G-A-": [0, 1, 1, 2, 2], "-G-A": [0, 0, 1, 1, 2], "-GA-": [0, 0, 1, 2, 2]}
    for aligned_b, guide in guides.items():
        assert u.guide_j_from_aligned(a, aligned_b) == guide
    rounded, truncated, even = (fn(a, b, p, band=1, aligned_a=a, aligned_b=x) for x in guides)
    diagonal = batch.align([a], [b], p, band=1)
    assert diagonal.scores.tolist() == [rounded[0]]
    assert rounded[0] not in (truncated[0], even[0])
    assert np.array_equal(flat(diagonal.grad), flat(rounded[1]))
    # m = 0 and n = 0 are ordinary problems.
    r = batch.align(["", "ACG"], ["AC", ""], p, band=2)
    assert r.scores.tolist() == [-2.0, -3.0]


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("traceback", ["hirschberg", "hirschberg_pmax"])
def test_a_hirschberg_batch_still_runs_banded_calls(cls, traceback):
    a, b, ga, gb = guided_corpus(21, 20)
    p = int_params(21)
    batch = cls(2, traceback, grad_mode="hard")
    fn = getattr(u, "nw_affine_grad" + SUFFIX[cls])
    r = batch.align(a, b, p, band=2, aligned_a=ga, aligned_b=gb)
    want = [fn(x, y, p, band=2, aligned_a=s, aligned_b=t) for x, y, s, t in zip(a, b, ga, gb)]
    assert r.scores.tolist() == [w[0] for w in want]
    assert np.array_equal(flat(r.grad), sum_in_order([w[1] for w in want]))


@pytest.mark.parametrize("cls", BATCHES)
def test_a_guide_that_does_not_fit_its_pair_fails_the_call(cls):
    batch = cls(2, grad_mode="hard")
    p = int_params(1)
    with pytest.raises(ValueError, match=re.escape(
            "ulmora: guide_j has 3 entries, but sequence A of length 3 needs 4 (do the aligned "
            "strings spell the input sequences?)")):
        batch.align(["AC", "ACG"], ["AC", "AC"], p, 1, ["AC", "AC"], ["AC", "AC"])
    # A foreign letter is found before the guide.
    with pytest.raises(ValueError, match="ulmora: pair 0, sequence b: character 'N'"):
        batch.align(["ACG"], ["AN"], p, 1, ["AC"], ["AC"])


# --------------------------------------------------------------------------
# Errors, in the order the call checks

BACKEND_UNKNOWN = ('ulmora: unknown backend "AVX2" \u2014 expected "auto", "scalar_fallback", '
                   '"sse2", "avx2", "avx512" or "neon"')
BACKEND_MISSING = ('ulmora: backend "neon" is not available on this CPU \u2014 expected '
                   '"scalar_fallback", "auto", or a simd level this CPU runs (see '
                   'available_isa_levels())')
NO_TYPE = ("ulmora: align() needs the batch's problem type; construct the batch with gap_model, "
           "mode and grad_mode")
DNA = int_params(0)
RNA = int_params(0, "ACGU")


def dna_with(row, col, value, gap_open_a=1.0):
    m = DNA.matrix.to_matrix()
    m[row, col] = value
    return u.AlignParams(m, "ACGT", gap_open_a, 1.0, 1.0, 1.0)


NAN_DNA = dna_with(0, 1, float("nan"))
NAN_MSG = "ulmora: parameters hold NaN (matrix entry 'A','C')"

# batch ("typed", "untyped" or "dna": typed with pairs over ACGT), args,
# kwargs, exception, message. Each row also holds every later fault of the
# order, so it shows which one is found first.
ERRORS = [
    ("untyped", (["A", "C"], ["A"], RNA), dict(band=-1, aligned_a=["A"], kernel="AVX2"),
     ValueError, "ulmora: align() needs seqs_a and seqs_b of equal length"),
    ("untyped", (["A"], ["A"], RNA), dict(band=-1, aligned_a=["A", "-"], aligned_b=["A", "-"],
                                           kernel="AVX2"),
     ValueError, "ulmora: aligned_a / aligned_b need one entry per pair"),
    ("untyped", ([], [], RNA), dict(aligned_b=["AC"]),
     ValueError, "ulmora: aligned_a / aligned_b need one entry per pair"),
    ("untyped", (["A"], ["A"], RNA), dict(aligned_a=[], aligned_b=["AC"]),
     ValueError, "ulmora: aligned_a / aligned_b need one entry per pair"),
    ("untyped", (["AC", "A"], ["AC", "A"], RNA), dict(band=-1, aligned_a=["AC", "A-"],
                                                     aligned_b=["AC", "-"], kernel="AVX2"),
     ValueError, "aligned strings must have equal length"),
    ("untyped", (["AC", "A"], ["AC", "A"], RNA), dict(band=-1, aligned_a=["AC", "A-"],
                                                     aligned_b=["AC", "--"], kernel="AVX2"),
     ValueError, "aligned strings have a column with two gaps"),
    ("untyped", (["A"], ["A"], RNA), dict(band=-1, kernel="AVX2"), ValueError, BACKEND_UNKNOWN),
    ("untyped", (["A"], ["A"], RNA), dict(band=-1, kernel="neon"), ValueError, BACKEND_MISSING),
    ("untyped", ([], [], RNA), {}, RuntimeError, NO_TYPE),
    ("dna", (["X"], ["A"], RNA), dict(band=-1),
     ValueError, 'ulmora: align() params over alphabet "ACGU" in a batch over alphabet "ACGT"'),
    ("typed", (["X"], ["A"], NAN_DNA), dict(band=-1), ValueError,
     "ulmora: band must be >= 0, got -1"),
    ("typed", (["X"], ["A"], RNA), dict(band=-1), ValueError, "ulmora: band must be >= 0, got -1"),
    # The parameter record is judged after the band and before any letter.
    ("typed", (["X"], ["A"], NAN_DNA), {}, ValueError, NAN_MSG),
    ("typed", (["X"], ["A"], NAN_DNA), dict(band=2), ValueError, NAN_MSG),
    ("typed", (["AC"], ["AX"], dna_with(2, 2, float("inf"))), dict(aligned_a=["AC"], aligned_b=["AX"]),
     ValueError, "ulmora: parameters hold +inf (matrix entry 'G','G'); a forbidden substitution "
                 "is -inf"),
    ("typed", (["X"], ["A"], dna_with(0, 0, 1.0, -float("inf"))), {}, ValueError,
     "ulmora: parameters hold -inf (gap_open_a); a forbidden gap costs +inf"),
    ("typed", (["ACGT", "ACGX"], ["ACGT", "ACGT"], DNA), {},
     ValueError, 'ulmora: pair 1, sequence a: character \'X\' at position 3 is not in alphabet '
                 '"ACGT"'),
    ("typed", (["ACGT", "ACGT", "ACGT"], ["ACGT", "ACgT", "A-GT"], DNA), {},
     ValueError, 'ulmora: pair 1, sequence b: character \'g\' at position 2 is not in alphabet '
                 '"ACGT"'),
    ("typed", (["ACGT", "xC\u00e9G"], ["ACGT", "ACGT"], DNA), dict(band=2),
     ValueError, 'ulmora: pair 1, sequence a: character \'x\' at position 0 is not in alphabet '
                 '"ACGT"'),
    ("typed", (["ACGT", "AC\u00e9G"], ["ACGT", "ACGT"], DNA), {},
     ValueError, 'ulmora: pair 1, sequence a: character \'\\xc3\' at position 2 is not in '
                 'alphabet "ACGT"'),
    ("typed", (["AC\x00G"], ["A"], DNA), {},
     ValueError, 'ulmora: pair 0, sequence a: character \'\\x00\' at position 2 is not in '
                 'alphabet "ACGT"'),
    ("typed", (["ACGT"], ["A-GT"], DNA), {},
     ValueError, 'ulmora: pair 0, sequence b: character \'-\' at position 1 is not in alphabet '
                 '"ACGT"'),
    # The binding's own refusals: no matching signature.
    ("typed", ("ACGT", ["A"], DNA), {}, TypeError, None),
    ("typed", ([b"ACGT"], ["A"], DNA), {}, TypeError, None),
    ("typed", (["A"], ["A"], 42), {}, TypeError, None),
    ("typed", (["A"], ["A"], DNA), dict(band=2 ** 31), TypeError, None),
    ("typed", (["A"], ["A"], None), {}, TypeError, None),
]


def make_batch(cls, kind):
    if kind == "untyped":
        with pytest.warns(DeprecationWarning):
            return cls()
    batch = cls(2, grad_mode="hard")
    if kind == "dna":
        batch.add_many(["ACGT"], ["AC"], DNA)
    return batch


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("kind,args,kwargs,exc,message", ERRORS)
def test_errors_in_the_order_they_are_checked(cls, kind, args, kwargs, exc, message):
    batch = make_batch(cls, kind)
    before = len(batch)
    with pytest.raises(exc) as info:
        batch.align(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert len(batch) == before


@pytest.mark.parametrize("cls", BATCHES)
def test_an_empty_call_returns_zeros_without_any_check(cls):
    batch = make_batch(cls, "dna")
    for kwargs in ({}, dict(band=-1), dict(band=-5, kernel="scalar_fallback")):
        r = batch.align([], [], RNA, **kwargs)  # params over another alphabet, too
        assert r.scores.shape == (0,) and r.scores.dtype == np.float64
        assert r.grad.to_dict()["alphabet"] == "ACGU"
        assert not flat(r.grad).any()
    # A typed batch without pairs takes params over any alphabet.
    fresh = cls(grad_mode="hard")
    assert fresh.align(["ACGU"], ["ACGU"], RNA).scores.shape == (1,)
    assert len(batch) == 1


@pytest.mark.parametrize("cls", BATCHES)
def test_the_result_is_a_batch_result_of_its_own(cls):
    batch = cls(2, grad_mode="hard")
    p = int_params(2)
    r = batch.align(["GATTACA"], ["GATCA"], p)
    scores = r.scores
    scores[0] = 1e9
    assert r.scores[0] != 1e9  # a fresh copy each time
    g = r.grad
    del r
    gc.collect()
    g *= 2.0
    assert flat(g).any()


# --------------------------------------------------------------------------
# The strings live as long as the call

class Letters(str):
    pass


class FreshList(list):
    """A list subclass whose items, read or iterated, are new str objects."""

    def __getitem__(self, i):
        return "".join(c for c in list.__getitem__(self, i))

    def __iter__(self):
        return (self[i] for i in range(len(self)))


@pytest.mark.parametrize("cls", BATCHES)
def test_sequences_that_make_their_strings_on_access(cls):
    # Under the sanitizer build a view into a string freed before the
    # workers read it is a use-after-free report.
    rng = random.Random(9)
    a = ["".join(rng.choice("ACGT") for _ in range(200 + k)) for k in range(60)]
    b = [mutate(rng, x) for x in a]
    p = int_params(9)
    batch = cls(4, grad_mode="hard")
    want = batch.align(a, b, p)
    for seqs_a, seqs_b in ((FreshStrings(a), FreshStrings(b)), (FreshList(a), FreshList(b)),
                           (tuple(Letters(x) for x in a), [Letters(y) for y in b]),
                           (FreshStrings(a), b)):
        gc.collect()
        got = batch.align(seqs_a, seqs_b, p)
        assert np.array_equal(got.scores, want.scores)
        assert np.array_equal(flat(got.grad), flat(want.grad))


# --------------------------------------------------------------------------
# Registration

def test_align_is_registered_after_banded_grad_with_its_docstring():
    for cls in BATCHES:
        names = list(vars(cls))
        assert names.index("align") == names.index("banded_grad") + 1
        assert names.index("compute_grad") == names.index("align") + 1
        doc = cls.align.__doc__
        assert doc.startswith(
            "align(self, seqs_a: collections.abc.Sequence[str], seqs_b: "
            "collections.abc.Sequence[str], params: ulmora_ext.AlignParams, band: int = 0, "
            "aligned_a: collections.abc.Sequence[str] = [], aligned_b: "
            "collections.abc.Sequence[str] = [], kernel: str = 'auto') -> ulmora_ext.BatchResult"
            "\n\n")
        assert doc.endswith(
            "Align (seqs_a[i], seqs_b[i]) under `params` WITHOUT adding them to the batch:\n"
            "returns a BatchResult (scores, gradient summed over\n"
            "the pairs), storing nothing per pair, so memory stays O(threads).  Uses the\n"
            "batch's problem type, grad mode, threads and settings.  band > 0 bands every\n"
            "pair (aligned_a / aligned_b, one gapped string per pair, give the guides; the\n"
            "diagonal otherwise).  Soft: forward-backward only.")
    batch = u.SeqPairBatch(grad_mode="none")
    r = batch.align(seqs_b=["AC"], seqs_a=["ACG"], params=DNA, kernel="auto", band=0)
    assert r.scores.tolist() == [u.nw_score_affine("ACG", "AC", DNA)]


# --------------------------------------------------------------------------
# Memory

MEMORY_CHILD = textwrap.dedent(
    """
    import json, random, sys
    import numpy as np
    import ulmora_ext as u

    n, route = int(sys.argv[1]), sys.argv[2]

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024

    # Short pairs from small pools, so that the inputs cost one pointer per
    # pair and the call's own memory is what is measured.
    rng = random.Random(1)
    pool_a = ["".join(rng.choice("ACGT") for _ in range(rng.randint(10, 40))) for _ in range(97)]
    pool_b = ["".join(rng.choice("ACGT") for _ in range(rng.randint(10, 40))) for _ in range(89)]
    a = [pool_a[i % 97] for i in range(n)]
    b = [pool_b[i % 89] for i in range(n)]
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    p = u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, 1.0, 3.0, 1.0)
    batch = u.SeqPairBatchDouble(8, grad_mode="hard")
    batch.align(a[:64], b[:64], p)  # threads and workspaces once, before the measurement
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak (VmHWM) restarts from the current resident set
    before = status("VmRSS")
    if route == "align":
        r = batch.align(a, b, p)
        assert r.scores.shape == (n,)
    else:
        batch.add_many(a, b, p)
        batch.score_and_grad()
    print(json.dumps({"added": status("VmHWM") - before}))
    """
)

# What align() keeps per problem for the length of the call: the strings'
# holding tuples and views (48 bytes), the record (56) and the score (8).
BOOKKEEPING_PER_PAIR = 128


def peak_added(n, route):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(n), route],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["added"]


def test_peak_memory_does_not_follow_the_number_of_pairs():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer keeps freed memory in quarantine, so peaks add up")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pytest.skip("the kernel cannot restart the peak resident set")
    # The DP memory is per thread: past the per-problem bookkeeping, ten
    # times the pairs raise the call's peak by at most 10%. Lane groups keep
    # tables of a few hundred KiB per thread, so the smaller call must be
    # long enough for every thread of the pass to draw groups.
    small, large = 3 * 10 ** 4, 3 * 10 ** 5
    got = peak_added(large, "align")
    base = peak_added(small, "align")
    assert got <= 1.1 * base + BOOKKEEPING_PER_PAIR * (large - small), (got, base)
    # The stored route keeps codes, guides and gradient rows per pair.
    assert peak_added(large, "stored") > got + 100 * large


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("band", [0, 2])
def test_a_pair_out_of_the_scaled_range_fails_the_call_unless_it_may_fall_back(cls, band):
    # exp(800) overflows the scaled pass even where no A is aligned.
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 1.0)
    m[0, 0] = 800.0
    p = u.AlignParams(u.SubstMatrix(m, "ACGT"), 1.0, 0.5, 1.0, 0.5)
    a, b = ["CGTCG", "CGT", "GTCA"], ["CGCG", "GGTCC", "GTTCA"]
    batch = cls(2, mode="local", grad_mode="soft")
    with pytest.raises(ValueError, match=re.escape(
            "ulmora: soft path: this pair's dynamic range does not fit the scaled")):
        batch.align(a, b, p, band=band)
    batch.soft_impl = "scaled_or_log"
    r = batch.align(a, b, p, band=band)
    fn = getattr(u, "sw_affine_soft_grad" + SUFFIX[cls])
    want = [fn(x, y, p, band=band, soft_impl="log") for x, y in zip(a, b)]
    assert np.allclose(r.scores, [w[0] for w in want], rtol=1e-12, atol=0)
    assert np.allclose(flat(r.grad), sum_in_order([w[1] for w in want]), rtol=1e-10, atol=1e-12)
