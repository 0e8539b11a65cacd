"""Batches from Python: construction, add_many, views, set_params, the default
thread count and the module's registration of the batch classes."""
import gc
import os
import random
import re
import subprocess
import sys
import textwrap
import warnings
import weakref

import numpy as np
import pytest

import ulmora_ext as u

BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
PAIR_OF = {u.SeqPairBatch: u.SeqPair, u.SeqPairBatchDouble: u.SeqPairDouble}

UNTYPED_WARNING = (
    "SeqPairBatch() without gap_model, mode and grad_mode is deprecated: a batch holds one "
    "problem type, now fixed by the first add_many(); pass them here, e.g. "
    'SeqPairBatch(gap_model="affine", mode="local", grad_mode="hard")')
ADD_MANY_WARNING = (
    "add_many(gap_model=..., mode=..., grad_mode=...) is deprecated: a batch holds one problem "
    "type; pass them to the SeqPairBatch constructor")
TRACEBACK_EXPECTED = '(expected "auto", "pointers", "scores", "hirschberg" or "hirschberg_pmax")'


def params_over(symbols, shift=0.0):
    n = len(symbols)
    m = np.full((n, n), -1.0 + shift)
    np.fill_diagonal(m, 2.0 + shift)
    return u.AlignParams(u.SubstMatrix(m, symbols), 1.5, 0.5, 1.25, 0.75)


DNA = params_over("ACGT")
RNA = params_over("ACGU")


def problem_type(batch):
    """(gap_model, mode, grad_mode) of a typed batch, None for an untyped one.

    An add_many that names a problem type other than the batch's reports the
    batch's own; on an untyped batch an empty add_many changes nothing."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            batch.add_many([], [], DNA, gap_model="linear")
            batch.add_many([], [], DNA, gap_model="affine")
        except ValueError as e:
            return re.match(r"ulmora: this batch holds (\w+) (\w+) (\w+) pairs", str(e)).groups()
    return None


def contents(batch):
    return [(batch[i].seq_a, batch[i].seq_b) for i in range(len(batch))]


def random_seq(rng, symbols, n):
    return "".join(rng.choice(symbols) for _ in range(n))


# --------------------------------------------------------------------------
# Construction

CONSTRUCTIONS = [
    # args, kwargs, outcome: a problem type, "untyped" (warns), or (exception, message)
    ((), dict(gap_model="affine"), ("affine", "global", "hard")),
    ((0, "auto"), dict(gap_model="affine"), ("affine", "global", "hard")),
    ((), dict(grad_mode="soft"), ("affine", "global", "soft")),
    ((), dict(mode="local"), ("affine", "local", "hard")),
    ((), dict(gap_model="linear"), ("linear", "global", "hard")),
    ((3, "scores"), dict(gap_model="linear", mode="local", grad_mode="none"),
     ("linear", "local", "none")),
    ((), dict(mode=None, grad_mode="hard"), ("affine", "global", "hard")),
    ((), {}, "untyped"),
    ((2,), dict(gap_model=None, mode=None, grad_mode=None), "untyped"),
    ((0, "auto", "affine"), {}, (TypeError, None)),  # the problem type is keyword-only
    (("4",), dict(grad_mode="hard"), (TypeError, None)),
    ((2 ** 31,), dict(grad_mode="hard"), (TypeError, None)),
    ((0, None), dict(grad_mode="hard"), (TypeError, None)),
    ((), dict(gap_model=1), (TypeError, None)),
    ((), dict(grad_mode="hard", kernel="auto"), (TypeError, None)),
    # Checks in order: traceback, grad_mode, mode, gap_model.
    ((), dict(traceback="bogus", gap_model="bogus"),
     (ValueError, 'ulmora: unknown traceback "bogus" ' + TRACEBACK_EXPECTED)),
    ((0, "Auto"), {}, (ValueError, 'ulmora: unknown traceback "Auto" ' + TRACEBACK_EXPECTED)),
    ((), dict(gap_model="linear", mode="x", grad_mode="y"),
     (ValueError, 'ulmora: unknown grad_mode "y" (expected "hard", "soft" or "none")')),
    ((), dict(gap_model="y", mode="x"),
     (ValueError, 'ulmora: unknown mode "x" (expected "global" or "local")')),
    ((), dict(gap_model="Affine"),
     (ValueError, 'ulmora: unknown gap_model "Affine" (expected "linear" or "affine")')),
    # Caller bytes are escaped, so a NUL cannot cut the message short.
    ((), dict(traceback="a\x00b", grad_mode="hard"),
     (ValueError, 'ulmora: unknown traceback "a\\x00b" ' + TRACEBACK_EXPECTED)),
    ((), dict(mode="lo\x00cal\u00e9"),
     (ValueError, 'ulmora: unknown mode "lo\\x00cal\\xc3\\xa9" (expected "global" or "local")')),
]


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("args,kwargs,outcome", CONSTRUCTIONS)
def test_constructor(cls, args, kwargs, outcome):
    if isinstance(outcome, tuple) and isinstance(outcome[0], type):
        exc, message = outcome
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(exc) as info:
                cls(*args, **kwargs)
        if message is not None:
            assert str(info.value) == message
        return
    if outcome == "untyped":
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning, match=re.escape(UNTYPED_WARNING)):
                cls(*args, **kwargs)
        with pytest.warns(DeprecationWarning) as record:
            b = cls(*args, **kwargs)
        assert [str(w.message) for w in record] == [UNTYPED_WARNING]
        assert record[0].filename == __file__  # stack level 1: the caller's line
        assert problem_type(b) is None
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            b = cls(*args, **kwargs)
        assert problem_type(b) == outcome
    assert len(b) == 0
    with pytest.raises(IndexError, match="^SeqPairBatch index out of range$"):
        b[0]
    assert b.n_threads >= 1


@pytest.mark.parametrize("cls", BATCHES)
def test_thread_count_and_traceback_properties(cls):
    default = cls(grad_mode="hard").n_threads
    assert default >= 1
    for n in (0, -3):
        assert cls(n, grad_mode="hard").n_threads == default
    assert cls(5, grad_mode="hard").n_threads == 5
    assert cls(grad_mode="hard").traceback == "auto"
    assert cls(1, "hirschberg_pmax", mode="local").traceback == "hirschberg_pmax"
    with pytest.warns(DeprecationWarning):
        untyped = cls(7, "scores")
    assert (untyped.n_threads, untyped.traceback) == (7, "scores")
    b = cls(grad_mode="hard")
    for name in ("n_threads", "traceback"):
        with pytest.raises(AttributeError):
            setattr(b, name, 1)


@pytest.mark.parametrize("cls", BATCHES)
def test_batch_objects_take_attributes_but_no_weak_references(cls):
    b = cls(grad_mode="hard")
    b.label = "train"
    assert b.label == "train"
    with pytest.raises(TypeError):
        weakref.ref(b)


# --------------------------------------------------------------------------
# add_many

def test_add_many_fills_views_in_order():
    b = u.SeqPairBatchDouble(2, grad_mode="hard")
    b.add_many(["ACGT", "", "GATTACA"], ["AGT", "CC", ""], DNA)
    b.add_many(("TT",), ("A",), params_over("ACGT", 1.0), kernel="scalar_fallback")
    assert contents(b) == [("ACGT", "AGT"), ("", "CC"), ("GATTACA", ""), ("TT", "A")]
    assert isinstance(b[0], u.SeqPairDouble)
    assert [b[i].seq_a for i in (-1, -4)] == ["TT", "ACGT"]
    for bad in (4, -5, 2 ** 40, -2 ** 40):
        with pytest.raises(IndexError, match="^SeqPairBatch index out of range$"):
            b[bad]


class FreshStrings:
    """A sequence (not a list or tuple) whose items are new str objects."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return "".join(list(self.items[i]))


def test_add_many_takes_any_sequence_of_str():
    b = u.SeqPairBatch(grad_mode="hard")
    b.add_many(FreshStrings(["ACG", "T"]), FreshStrings(["G", "CA"]), DNA)
    gc.collect()
    assert contents(b) == [("ACG", "G"), ("T", "CA")]


def test_strings_survive_warning_hooks_that_drop_them():
    # The deprecation warning runs Python code in the middle of add_many; here
    # it empties the caller's lists, which own the only references to the
    # strings, and churns the allocator.
    rng = random.Random(4)
    want_a = [random_seq(rng, "ACGT", 200 + k) for k in range(50)]
    want_b = [random_seq(rng, "ACGT", 150 + k) for k in range(50)]
    seqs_a = ["".join(list(s)) for s in want_a]
    seqs_b = ["".join(list(s)) for s in want_b]

    def hook(*args, **kwargs):
        seqs_a.clear()
        seqs_b.clear()
        gc.collect()
        _ = ["T" * (200 + k) for k in range(200)]

    b = u.SeqPairBatch(4, grad_mode="hard")
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = hook
        b.add_many(seqs_a, seqs_b, DNA, grad_mode="hard")
    assert contents(b) == list(zip(want_a, want_b))


# A bad byte of add_many() names the pair by its index in the lists given.
BAD_BYTE = ("ulmora: pair {}, sequence {}: character '{}' (0x{}) at position {} is not in "
            "alphabet \"ACGT\"")

ADD_MANY_ERRORS = [
    # args, kwargs, exception, message (None: the binding library's own)
    ((["A", "C"], ["A"], DNA), {}, ValueError,
     "ulmora: add_many() needs seqs_a and seqs_b of equal length (got 2 and 1)"),
    ((["A"], ["A"], RNA), {}, ValueError,
     'ulmora: SeqPair over alphabet "ACGU" cannot join a batch over alphabet "ACGT"'),
    (([], [], RNA), {}, ValueError,
     'ulmora: SeqPair over alphabet "ACGU" cannot join a batch over alphabet "ACGT"'),
    ((["ACxGT"], ["A"], DNA), {}, ValueError, BAD_BYTE.format(0, "a", "x", "78", 2)),
    ((["ACGT", "GG"], ["A", "ACa"], DNA), {}, ValueError, BAD_BYTE.format(1, "b", "a", "61", 2)),
    ((["AC-G"], ["N"], DNA), {}, ValueError, BAD_BYTE.format(0, "a", "-", "2d", 2)),  # A before B
    ((["A\u00e9"], ["A"], DNA), {}, ValueError, BAD_BYTE.format(0, "a", "\\xc3", "c3", 1)),
    ((["AC\x00"], ["A"], DNA), {}, ValueError, BAD_BYTE.format(0, "a", "\\x00", "00", 2)),
    ((["A"], ["A"], 42), {}, TypeError, "ulmora: params must be an AlignParams, got int"),
    ((["A"], ["A"], None), {}, TypeError, None),
    (("ACGT", ["A"], DNA), {}, TypeError, None),
    ((["A", 1], ["A", "C"], DNA), {}, TypeError, None),
    ((42, ["A"], DNA), {}, TypeError, None),
    ((["A"], ["A"], DNA), dict(kernel=None), TypeError, None),
    ((["A"], ["A"], DNA), dict(kernel="bogus"), ValueError,
     'ulmora: unknown backend "bogus" \u2014 expected "auto", "scalar_fallback", "sse2", "avx2", '
     '"avx512" or "neon"'),
    ((["A"], ["A"], DNA), dict(kernel="sse\x002"), ValueError,
     'ulmora: unknown backend "sse\\x002" \u2014 expected "auto", "scalar_fallback", "sse2", '
     '"avx2", "avx512" or "neon"'),
    ((["A"], ["A"], DNA), dict(gap_model="Affine"), ValueError,
     'ulmora: unknown gap_model "Affine" (expected "linear" or "affine")'),
    ((["A"], ["A"], DNA), dict(mode="local"), ValueError,
     'ulmora: this batch holds affine global hard pairs; add_many(mode="local") cannot add local '
     'ones to it (have "global").  One batch holds one problem type: use a separate batch.'),
    ((["A"], ["A"], DNA), dict(gap_model="linear", mode="local"), ValueError,
     'ulmora: this batch holds affine global hard pairs; add_many(gap_model="linear") cannot '
     'add linear ones to it (have "affine").  One batch holds one problem type: use a separate '
     'batch.'),
    ((["A"], ["A"], DNA), dict(grad_mode="soft"), ValueError,
     'ulmora: this batch holds affine global hard pairs; add_many(grad_mode="soft") cannot add '
     'soft ones to it (have "hard").  One batch holds one problem type: use a separate batch.'),
]


def _check_refusal(b, args, kwargs, exc, message):
    before = contents(b)
    with pytest.raises(exc) as info:
        b.add_many(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert len(b) == len(before)
    assert contents(b) == before


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("args,kwargs,exc,message", ADD_MANY_ERRORS)
def test_add_many_refusals_leave_the_batch_unchanged(cls, args, kwargs, exc, message):
    b = cls(3, grad_mode="hard")
    b.add_many(["ACGT", "GATTACA"], ["AGT", "GA"], DNA)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        _check_refusal(b, args, kwargs, exc, message)
    b.add_many(["CA"], ["G"], DNA)  # a good call afterwards
    assert contents(b)[-1] == ("CA", "G") and len(b) == 3


def test_option_errors_come_before_the_warning():
    b = u.SeqPairBatch(grad_mode="hard")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="unknown gap_model"):
            b.add_many(["A"], ["A"], DNA, gap_model="Affine")
        with pytest.raises(ValueError, match="unknown backend"):
            b.add_many(["A"], ["A"], DNA, grad_mode="hard", kernel="x")
        # A valid deprecated argument warns, and the warning as an error stops the call.
        with pytest.raises(DeprecationWarning, match=re.escape(ADD_MANY_WARNING)):
            b.add_many(["A"], ["A"], DNA, grad_mode="hard")
    assert len(b) == 0
    with pytest.warns(DeprecationWarning) as record:
        b.add_many(["A"], ["C"], DNA, gap_model="affine", mode="global", grad_mode="hard")
    assert [str(w.message) for w in record] == [ADD_MANY_WARNING]
    assert record[0].filename == __file__
    assert contents(b) == [("A", "C")]


@pytest.mark.parametrize("threads", [1, 8])
def test_a_bad_byte_deep_in_a_large_list(threads):
    rng = random.Random(threads)
    seqs_a = [random_seq(rng, "ACGT", rng.randrange(5, 40)) for _ in range(6000)]
    seqs_b = [random_seq(rng, "ACGT", rng.randrange(5, 40)) for _ in range(6000)]
    b = u.SeqPairBatch(threads, mode="local")
    b.add_many(seqs_a[:100], seqs_b[:100], DNA)
    bad_b = list(seqs_b)
    bad_b[5123] = bad_b[5123][:3] + "n" + bad_b[5123][4:]
    bad_b[5900] = "U" + bad_b[5900]
    # The lowest bad pair is reported, however many threads encode, by its
    # index in the lists (the batch already held 100 pairs).
    _check_refusal(b, (seqs_a, bad_b, DNA), {}, ValueError, BAD_BYTE.format(5123, "b", "n", "6e", 3))
    b.add_many(seqs_a, seqs_b, DNA)
    assert contents(b) == list(zip(seqs_a[:100] + seqs_a, seqs_b[:100] + seqs_b))


def test_a_refused_allocation_leaves_the_batch_unchanged():
    # The address-space limit leaves room for the strings but not for their
    # codes, so add_many fails while growing its arrays.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's allocator aborts instead of refusing under an address-space limit")
    code = textwrap.dedent("""
        import resource, numpy as np, ulmora_ext as u
        m = np.full((4, 4), -1.0); np.fill_diagonal(m, 2.0)
        P = u.AlignParams(u.SubstMatrix(m, "ACGT"), 1.5, 0.5, 1.25, 0.75)
        b = u.SeqPairBatch(1, grad_mode="hard")
        b.add_many(["ACGT", "GATTACA"], ["AGT", "GA"], P)
        b.score_and_grad()
        before = list(b.scores())
        big = ["ACGT" * 25_000_000] * 2
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
        try:
            b.add_many(big, big, P)
            print("added")
        except MemoryError:
            print("refused")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        assert len(b) == 2 and list(b.scores()) == before
        assert [(b[i].seq_a, b[i].seq_b) for i in range(2)] == [("ACGT", "AGT"), ("GATTACA", "GA")]
        b.add_many(["CA"], ["G"], P)
        assert len(b) == 3 and b[2].seq_a == "CA"
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["refused", "ok"]


@pytest.mark.parametrize("cls", BATCHES)
def test_untyped_batch_is_typed_by_its_first_pairs(cls):
    with pytest.warns(DeprecationWarning):
        b = cls()
    # Failed and empty calls leave it untyped, whatever they named.
    with pytest.raises(ValueError, match="is not in alphabet"):
        b.add_many(["Z"], ["A"], DNA)
    assert problem_type(b) is None
    with pytest.warns(DeprecationWarning):
        b.add_many([], [], DNA, gap_model="linear", mode="local", grad_mode="none")
    assert problem_type(b) is None and len(b) == 0
    # The empty call fixed no alphabet either.
    b.set_params(RNA)
    with pytest.warns(DeprecationWarning):
        b.add_many(["ACGU"], ["GU"], RNA, grad_mode="soft")
    assert problem_type(b) == ("affine", "global", "soft")
    assert contents(b) == [("ACGU", "GU")]
    with pytest.warns(DeprecationWarning):
        untyped = cls()
    untyped.add_many(["A"], ["A"], DNA)
    assert problem_type(untyped) == ("affine", "global", "hard")


@pytest.mark.parametrize("threads", [1, 4])
def test_encoding_against_a_plain_python_encoding(threads):
    rng = random.Random(11)
    for symbols in ("ACGT", "ACDEFGHIKLMNPQRSTVWY", "!#%&()*+,./0123456789:;<=>?@[]^_`{|}~ xyz"):
        index = {c: i for i, c in enumerate(symbols)}
        params = params_over(symbols)
        b = u.SeqPairBatch(threads, gap_model="linear")
        seqs_a = [random_seq(rng, symbols, rng.randrange(0, 50)) for _ in range(500)]
        seqs_b = [random_seq(rng, symbols, rng.randrange(0, 50)) for _ in range(500)]
        b.add_many(seqs_a[:250], seqs_b[:250], params)
        b.add_many(seqs_a[250:], seqs_b[250:], params)
        for i, (a, bb) in enumerate(zip(seqs_a, seqs_b)):
            codes_a = [index[c] for c in a]
            codes_b = [index[c] for c in bb]
            assert b[i].seq_a == "".join(symbols[k] for k in codes_a)
            assert b[i].seq_b == "".join(symbols[k] for k in codes_b)
            assert u.Alphabet.get(symbols).encode(b[i].seq_a) == codes_a


# --------------------------------------------------------------------------
# Views

@pytest.mark.parametrize("cls", BATCHES)
def test_views_keep_their_batch_alive(cls):
    b = cls(grad_mode="hard")
    b.add_many(["ACGT", "GG"], ["AGT", "T"], DNA)
    views = [b[0], b[-1]]
    assert isinstance(views[0], PAIR_OF[cls])
    assert views[0]._owner is b
    for action in (lambda v: delattr(v, "_owner"), lambda v: setattr(v, "_owner", None)):
        with pytest.raises(AttributeError):
            action(views[0])
    del b
    gc.collect()
    assert [(v.seq_a, v.seq_b) for v in views] == [("ACGT", "AGT"), ("GG", "T")]
    owner = views[1]._owner
    owner.add_many(["C"], ["C"], DNA)
    assert len(owner) == 3 and views[0]._owner is owner
    with pytest.raises(TypeError):
        PAIR_OF[cls]()  # views come from a batch only, for now


# --------------------------------------------------------------------------
# set_params

# The methods that take params as a plain object and convert it themselves.
PARAMS_TAKERS = [
    ("batch.add_many", lambda b, x: b.add_many(["AC"], ["AG"], x)),
    ("batch.set_params", lambda b, x: b.set_params(x)),
    ("view.set_params", lambda b, x: b[0].set_params(x)),
]
NOT_PARAMS = [("ACGT", "str"), (3, "int"), (3.5, "float"), (np.eye(4), "numpy.ndarray"),
              (u.SubstMatrix(np.eye(4), "ACGT"), "SubstMatrix")]


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("what,call", PARAMS_TAKERS, ids=[t[0] for t in PARAMS_TAKERS])
@pytest.mark.parametrize("value,type_name", NOT_PARAMS, ids=[t[1] for t in NOT_PARAMS])
def test_params_of_another_type_raise_type_error_and_change_nothing(cls, what, call, value, type_name):
    b = cls(1, gap_model="affine", mode="global", grad_mode="hard")
    b.add_many(["ACGT"], ["AGT"], DNA)
    b.score_and_grad(keep_paths=True)
    before = (contents(b), b.scores().tolist(), b.grads()[0].tolist(), b[0].aligned())
    with pytest.raises(TypeError, match=f"^ulmora: params must be an AlignParams, got {re.escape(type_name)}$"):
        call(b, value)
    assert (contents(b), b.scores().tolist(), b.grads()[0].tolist(), b[0].aligned()) == before


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("value,type_name", NOT_PARAMS, ids=[t[1] for t in NOT_PARAMS])
def test_a_standalone_pair_refuses_params_of_another_type(cls, value, type_name):
    sp = PAIR_OF[cls]("ACGT", "AGT", DNA)
    sp.align_full()
    before = (sp.score, sp.aligned())
    with pytest.raises(TypeError, match=f"^ulmora: params must be an AlignParams, got {re.escape(type_name)}$"):
        sp.set_params(value)
    assert (sp.score, sp.aligned()) == before

@pytest.mark.parametrize("cls", BATCHES)
def test_set_params(cls):
    with pytest.warns(DeprecationWarning):
        untyped = cls()
    empty = cls(grad_mode="hard")
    for b in (untyped, empty):
        assert b.set_params(RNA) is None  # nothing to check against, nothing stored
        with pytest.raises(TypeError, match="^ulmora: params must be an AlignParams, got int$"):
            b.set_params(42)
        with pytest.raises(TypeError):
            b.set_params(None)
    empty.add_many(["ACGT"], ["AGT"], DNA)  # the earlier RNA set left no trace
    b = empty
    assert b.set_params(params_over("ACGT", 1.0)) is None
    assert b.set_params(params_over("ACGT", 1.0)) is None
    with pytest.raises(ValueError) as info:
        b.set_params(RNA)
    assert str(info.value) == ('ulmora: set_params() cannot change the alphabet ("ACGT" -> '
                               '"ACGU"); construct new pairs instead')
    b.add_many(["G"], ["G"], DNA)
    assert contents(b) == [("ACGT", "AGT"), ("G", "G")]


# --------------------------------------------------------------------------
# Default thread count (processes of their own: the count is fixed at first use)

def _thread_count_under(cpus):
    code = textwrap.dedent(f"""
        import os
        os.sched_setaffinity(0, {sorted(cpus)!r})
        import ulmora_ext as u
        print(u.SeqPairBatch(grad_mode="hard").n_threads, u.SeqPairBatchDouble(0, mode="local").n_threads)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return [int(x) for x in out.stdout.split()]


def _core_of(cpu):
    base = f"/sys/devices/system/cpu/cpu{cpu}/topology/"
    try:
        with open(base + "physical_package_id") as p, open(base + "core_id") as c:
            return int(p.read()), int(c.read())
    except (OSError, ValueError):
        return None


def test_default_thread_count_follows_the_affinity_mask():
    allowed = sorted(os.sched_getaffinity(0))
    assert _thread_count_under({allowed[0]}) == [1, 1]
    by_core = {}
    for cpu in allowed:
        by_core.setdefault(_core_of(cpu), []).append(cpu)
    cores = [cpus[0] for core, cpus in by_core.items() if core is not None]
    if len(cores) < 2:
        pytest.skip("needs two CPUs on distinct physical cores")
    assert _thread_count_under(set(cores[:2])) == [2, 2]
    siblings = [cpus for core, cpus in by_core.items() if core is not None and len(cpus) > 1]
    if siblings:
        assert _thread_count_under(set(siblings[0][:2])) == [1, 1]


# --------------------------------------------------------------------------
# Registration

def test_batch_classes_are_registered_in_order():
    names = [n for n in vars(u) if not n.startswith("__")]
    i = names.index("BatchResult")
    assert names[i + 1:i + 5] == ["SeqPair", "SeqPairDouble", "SeqPairBatch", "SeqPairBatchDouble"]


def test_batch_members_in_order_and_alike_in_both_precisions():
    order = ["__init__", "add_many", "__len__", "__getitem__", "set_params", "traceback",
             "n_threads"]
    for cls in BATCHES:
        members = [n for n in vars(cls) if n in order]
        assert members == order
    docs = [[getattr(cls, n).__doc__ for n in order] for cls in BATCHES]
    assert docs[0][-1] is None and docs[1][-1] is None  # n_threads carries no docstring
    assert docs[0][:-1] == [d.replace("SeqPairBatchDouble", "SeqPairBatch").replace(
        "SeqPairDouble", "SeqPair") for d in docs[1][:-1]]
    init = u.SeqPairBatch.__init__.__doc__
    assert "A batch of sequence pairs of ONE problem type, aligned in parallel.\n" in init
    assert init.endswith("hundred bytes per pair) and are aligned on per-thread buffers.")
    assert "Sequences are validated and encoded in parallel" in u.SeqPairBatch.add_many.__doc__
    assert u.SeqPairBatch.traceback.__doc__.startswith(
        "The traceback mode the batch was constructed with \u2014 \"auto\" (the\n")
    for pair in PAIR_OF.values():
        assert [n for n in vars(pair) if n in ("seq_a", "seq_b")] == ["seq_a", "seq_b"]


def test_importing_again_gives_the_complete_module():
    code = textwrap.dedent("""
        import importlib, sys
        import ulmora_ext as first
        names = list(vars(first))
        batch = first.SeqPairBatch(grad_mode="hard")
        del sys.modules["ulmora_ext"]
        import ulmora_ext as second
        assert second is not first
        assert list(vars(second)) == names, set(names) ^ set(vars(second))
        assert second.SeqPairBatch is first.SeqPairBatch and second.DNA is first.DNA
        assert isinstance(batch, second.SeqPairBatch)
        third = importlib.reload(second)
        assert list(vars(third)) == names
        m = third.SeqPairBatch(grad_mode="hard")
        m.add_many(["AC"], ["A"], third.AlignParams(third.SubstMatrix(
            __import__("numpy").eye(4), "ACGT")))
        print(m[0].seq_a)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["AC"]
    assert "leaked" not in out.stderr
