"""Python code that runs inside a call: a long call looks for pending
signals on the calling thread (between work items, row blocks of a long
pair, blocks of a long set-up), and runs their handlers there.

A handler's exception leaves the call once every worker has joined; the
pairs a batch pass finished keep their results, the others keep what they
had, and the batch works on as before. A handler that returns lets the call
go on to the result it gives without one. What a handler calls is a call of
its own: its interrupt stops it alone, the objects the running call reads
refuse it (RuntimeError), and a level it sets applies to the calls after.

No test here depends on the machine's speed: the signal is raised so that
it is pending at the call's first look, and each handler raises it again
before it returns, so the handler runs at every look the call makes and a
test acts at the look it chooses. Each call is long enough by its work
(several looks), whatever the time that takes."""
import _thread
import collections.abc
import functools
import gc
import operator
import random
import signal
import sys
import threading
import warnings

import numpy as np
import pytest

import ulmora_ext as u

DNA = "ACGT"
SIG = signal.SIGUSR1
NESTED_SIG = signal.SIGUSR2


class Stop(Exception):
    pass


def params(gap_open=3.0):
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(u.SubstMatrix(m, DNA), gap_open, 1.0, gap_open, 1.0)


def random_dna(rng, n):
    return "".join(rng.choice(DNA) for _ in range(n))


class _Rearm:
    """_Rearm()[signum] raises that signal again. An item lookup, unlike a
    call, is no point where the interpreter runs pending handlers, so the
    handler that ends with it returns before the signal is handled: its
    next run comes at the next look of the call it interrupts, not from the
    handler's own code."""
    __getitem__ = functools.partial(_thread.interrupt_main)


REARM = _Rearm()


def run_with_looks(call, on_look, signum=SIG):
    """call() with on_look(k) run by a signal handler at the k-th look for
    signals the call makes. call must be a callable of the module's or a
    functools.partial of one (no Python code of its own): the signal is
    raised just before it, with nothing between that could run the
    handler, so the handler's first run is at the call's first look. Each
    run raises the signal again as it returns, so the next look runs it
    too; runs after the call has ended count for nothing. Returns the call's
    result and its number of looks; what on_look raises leaves the call."""
    looks = [0]
    ended = []
    here = sys._getframe()
    stray = []

    def handler(s, frame):
        if ended:
            return
        # Every run must come from the call's looks, which interrupt this
        # frame; a run inside a handler would be no look of the call.
        if frame is not here:
            stray.append(frame)
            return
        looks[0] += 1
        on_look(looks[0])
        REARM[signum]

    old = signal.signal(signum, handler)
    try:
        out = list(map(operator.methodcaller("__call__"),
                       (functools.partial(_thread.interrupt_main, signum), call,
                        functools.partial(ended.append, True))))
    except KeyboardInterrupt as e:
        # No handler here raises it: an interrupt that came from nowhere.
        raise AssertionError("the call raised a KeyboardInterrupt nobody raised") from e
    finally:
        ended.append(True)
        signal.signal(signum, old)
    assert not stray
    return out[1], looks[0]


def looks_of(call):
    """call()'s result and looks under a handler that always returns."""
    return run_with_looks(call, lambda k: None)


def interrupted(call, at=3):
    """call() under a handler that returns at the first looks and raises
    Stop at look `at`: the call must run the handler while it computes, go
    on after the runs that return, and stop with Stop itself."""
    with pytest.raises(Stop):
        run_with_looks(call, lambda k: _raise(Stop()) if k == at else None)


def _raise(e):
    raise e


def long_pair(seed=1, n=30000):
    rng = random.Random(seed)
    return random_dna(rng, n), random_dna(rng, n)


def pairs(count, length, seed=2):
    rng = random.Random(seed)
    return ([random_dna(rng, length) for _ in range(count)],
            [random_dna(rng, length) for _ in range(count)])


def flat(p):
    """An AlignParams as one array: the matrix, then the four gap costs."""
    d = p.to_dict()
    return np.concatenate([d["matrix"].ravel(),
                           [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.int64).tolist()


def batch_of(cls, grad_mode, threads, seqs_a, seqs_b, **settings):
    b = cls(threads, gap_model="affine", mode="global", grad_mode=grad_mode)
    for k, v in settings.items():
        setattr(b, k, v)
    b.add_many(seqs_a, seqs_b, params())
    return b


def reference_scores(cls, grad_mode, threads, seqs_a, seqs_b):
    b = batch_of(cls, grad_mode, threads, seqs_a, seqs_b)
    b.score_and_grad()
    return b.scores()


LONG_A, LONG_B = long_pair(seed=4, n=300_000)


def assert_same_result(want, got):
    """Two results of one call: the same bits, but for the gradient of an
    align() on several threads, which merges its workers' sums as they
    finish and so rounds differently from run to run where they round."""
    if isinstance(want, tuple):
        assert bits([want[0]]) == bits([got[0]])
        assert bits(flat(want[1])) == bits(flat(got[1]))
    elif hasattr(want, "scores"):
        assert bits(want.scores) == bits(got.scores)
        assert np.allclose(flat(want.grad), flat(got.grad), rtol=1e-12, atol=0)
    else:
        assert bits([want]) == bits([got])


# ---- A handler that raises stops the call; one that returns does not ----

# A long pair on the calling thread: the row loops look between row blocks,
# a banded call also while it presets its band.
MODULE_CALLS = [
    ("score-only", lambda a, b, p: functools.partial(u.nw_score_affine_double, a, b, p)),
    ("score-only linear local", lambda a, b, p: functools.partial(u.sw_score, a, b, p)),
    ("hard gradient",
     lambda a, b, p: functools.partial(u.nw_affine_grad_double, a[:30000], b[:30000], p)),
    ("soft gradient",
     lambda a, b, p: functools.partial(u.nw_affine_soft_grad_double, a[:8000], b[:8000], p)),
    ("log soft gradient",
     lambda a, b, p: functools.partial(u.nw_affine_soft_grad_double, a[:4000], b[:4000], p,
                                       soft_impl="log")),
    ("banded score-only",
     lambda a, b, p: functools.partial(u.nw_score_affine_double, a, a, p, band=64)),
    ("banded hard gradient",
     lambda a, b, p: functools.partial(u.nw_affine_grad_double, a, a, p, band=64)),
]


@pytest.mark.parametrize("name,call", MODULE_CALLS, ids=[c[0] for c in MODULE_CALLS])
def test_a_module_function_on_a_long_pair_stops(name, call):
    a, b = long_pair(n=50000)
    interrupted(call(a, b, params()))


# Calls that finish in a moment but look several times on the way, on the
# calling thread alone and in passes of several.
# (name, call maker, looks the call makes by its work on the calling thread).
# A pass of several runners makes one at least: its other runners may take
# every item left while a handler runs, so its further looks depend on the
# timing.
RETURNING = [
    ("banded score-only, 300k", lambda: functools.partial(
        u.nw_score_affine_double, LONG_A, LONG_A, params(), band=16), 2),
    ("hard gradient, hirschberg leaves", lambda: functools.partial(
        u.nw_affine_grad_double, LONG_A[:6000], LONG_B[:6000], params()), 2),
    # The log pass looks by its own work, a cell as 32 of a fill: its three
    # row loops (log Z first, then forward and backward) over a million
    # cells each look seven times at the least.
    ("log soft gradient, 1,000", lambda: functools.partial(
        u.nw_affine_soft_grad_double, LONG_A[:1000], LONG_B[:1000], params(), soft_impl="log"), 21),
    ("batch pass, 2 threads", lambda: batch_of(u.SeqPairBatchDouble, "hard", 2,
                                              *pairs(40, 300)).score_and_grad, 1),
    ("align, soft", lambda: functools.partial(
        u.SeqPairBatchDouble(2, gap_model="affine", mode="global", grad_mode="soft").align,
        *pairs(30, 400), params()), 1),
]


@pytest.mark.parametrize("name,make,min_looks", RETURNING, ids=[c[0] for c in RETURNING])
def test_a_handler_that_returns_leaves_the_result_alone(name, make, min_looks):
    want = make()()
    got, looks = looks_of(make())
    assert looks >= min_looks
    assert_same_result(want, got)


# (class, grad_mode, fill, schedule, threads, pair count, length): passes
# over many pairs, lane groups or a few long pairs.
PASSES = [
    (u.SeqPairBatchDouble, "soft", "interpair", "dynamic", 2, 800, 600),
    (u.SeqPairBatch, "soft", "striped", "dynamic", 2, 160, 1000),
    (u.SeqPairBatchDouble, "soft", "striped", "sorted", 3, 240, 1000),
    (u.SeqPairBatch, "hard", "striped", "dynamic", 1, 3, 12000),
    (u.SeqPairBatchDouble, "hard", "rowwise", "dynamic", 2, 4, 14000),
    (u.SeqPairBatchDouble, "none", "striped", "dynamic", 2, 4, 28000),
]


@pytest.mark.parametrize("cls,grad_mode,fill,schedule,threads,count,length", PASSES)
def test_a_batch_pass_stops_and_the_batch_stays_consistent(cls, grad_mode, fill, schedule, threads,
                                                           count, length):
    seqs_a, seqs_b = pairs(count, length)
    b = batch_of(cls, grad_mode, threads, seqs_a, seqs_b, fill=fill, schedule=schedule)
    interrupted(b.score_and_grad)
    want = reference_scores(cls, grad_mode, threads, seqs_a, seqs_b)
    # A pair is either scored, with the score of a whole pass, or not scored.
    for i in range(count):
        if b[i].score_valid:
            assert b[i].score == want[i], i
    b.score_and_grad()
    assert b.scores().tolist() == want.tolist()


@pytest.mark.parametrize("grad_mode,threads,count,length",
                         [("soft", 2, 160, 1000), ("hard", 1, 3, 12000), ("hard", 3, 4, 14000),
                          # score-only: the stored batch's lane groups, a look before each
                          ("none", 1, 400, 300)])
def test_align_stops(grad_mode, threads, count, length):
    seqs_a, seqs_b = pairs(count, length)
    b = u.SeqPairBatchDouble(threads, gap_model="affine", mode="global", grad_mode=grad_mode)
    interrupted(functools.partial(b.align, seqs_a, seqs_b, params()))
    # The streamer keeps nothing of the interrupted call.
    r = b.align(seqs_a[:2], seqs_b[:2], params())
    assert r.scores.tolist() == reference_scores(u.SeqPairBatchDouble, grad_mode, 1, seqs_a[:2],
                                                 seqs_b[:2]).tolist()


def test_align_stops_while_it_reads_its_sequences():
    # Lists of 2^17 strings, each read with two looks: the first look of each
    # argument in turn.
    n = 1 << 17
    seqs_a, seqs_b = ["ACGT"] * n, ["AGT"] * n
    guides_a, guides_b = ["ACGT"] * n, ["A-GT"] * n
    b = u.SeqPairBatchDouble(1, gap_model="affine", mode="global", grad_mode="hard")
    call = functools.partial(b.align, seqs_a, seqs_b, params(), 1, guides_a, guides_b)
    want, looks = looks_of(call)
    assert looks >= 8
    for at in (1, 3, 5, 7):
        interrupted(call, at=at)
    got = b.align(seqs_a, seqs_b, params(), 1, guides_a, guides_b)
    assert bits(got.scores) == bits(want.scores)
    assert bits(flat(got.grad)) == bits(flat(want.grad))


def test_fit_alpha_stops():
    rng = np.random.default_rng(3)
    scores = rng.normal(size=5_000_000)
    labels = (rng.random(scores.size) < 0.5).astype(float)
    # From far off, every evaluation a pass over all the blocks.
    interrupted(functools.partial(u.logistic.fit_alpha, scores, labels, -300.0, n_threads=2,
                                  max_newton=0))


# add_many: many pairs (checked and laid out a block of pairs a look), or one
# long pair (encoded and its guide cleared a few million letters a look).
ADD_MANY = [
    ("many pairs", ["ACGT" * 250] * 50_000, ["ACGT" * 250] * 50_000),
    ("one long pair", ["ACGT" * 4_000_000], ["GATTACA"]),
    # Lists of more than 2^16 strings: a look every 2^16 while they are read.
    ("long lists", ["ACGT"] * 200_000, ["AC"] * 200_000),
]


@pytest.mark.parametrize("name,seqs_a,seqs_b", ADD_MANY, ids=[c[0] for c in ADD_MANY])
def test_add_many_stops_at_any_look_and_adds_nothing(name, seqs_a, seqs_b):
    def batch():
        return u.SeqPairBatch(1, gap_model="affine", mode="global", grad_mode="hard")

    b = batch()
    _, looks = looks_of(functools.partial(b.add_many, seqs_a, seqs_b, params()))
    assert looks >= 4
    assert len(b) == len(seqs_a)
    assert b[0].seq_a == seqs_a[0] and b[-1].seq_b == seqs_b[-1]
    # The first look, one halfway and the last.
    for at in sorted({1, looks // 2, looks}):
        b = batch()
        interrupted(functools.partial(b.add_many, seqs_a, seqs_b, params()), at=at)
        assert len(b) == 0, at
        b.add_many(["ACG"] * 3, ["AC"] * 3, params())
        assert len(b) == 3


# ---- Long reads look as a fill does ----
#
# What turns a long sequence or path into Python objects (a str of its
# letters, a list of its guide) looks for signals as a fill does, after
# 2^22 units of work: a letter or a column, a byte of a copied guide, or a
# sixteenth of a Python int. Two periods of letters, so that every part of
# a read has looks of its own.

PERIOD = 1 << 22
READ = 2 * PERIOD


def between(n, work=1):
    """The looks of a loop over n elements of `work` units each that looks
    between blocks of PERIOD units."""
    return -(-n * work // PERIOD) - 1


@pytest.fixture(scope="module")
def reads():
    rng = random.Random(7)
    a = random_dna(rng, 1 << 16) * (READ >> 16)
    local = u.SeqPairDouble(a, "ACGTAC", params(), mode="local")
    local.align_full()
    # A path of READ columns: sixteen letters of B against the whole of A.
    path = u.SeqPairDouble(a, a[:16], params(), mode="global", traceback="hirschberg")
    path.align_full()
    alphabet = u.Alphabet.get(DNA)
    return {"a": a, "local": local, "b_side": u.SeqPairDouble("ACGTAC", a, params()), "path": path,
            "alphabet": alphabet, "codes": alphabet.encode(a)}


# (name, call of the read objects, looks it makes at the least): the
# library's own pass, then the Python objects' blocks.
LONG_READS = [
    ("seq_a", lambda r: functools.partial(getattr, r["local"], "seq_a"), 2 * between(READ)),
    ("seq_b", lambda r: functools.partial(getattr, r["b_side"], "seq_b"), 2 * between(READ)),
    ("guide_j", lambda r: functools.partial(getattr, r["local"], "guide_j"),
     between(READ + 1, 4) + between(READ + 1, 16)),
    ("guide_j_from_aligned", lambda r: functools.partial(u.guide_j_from_aligned, r["a"], r["a"]),
     READ // PERIOD + between(READ + 1, 16)),
    ("Alphabet.encode", lambda r: functools.partial(r["alphabet"].encode, r["a"]),
     between(READ) + between(READ, 16)),
    # The indices are read with a look every 2^16.
    ("Alphabet.decode", lambda r: functools.partial(r["alphabet"].decode, r["codes"]),
     READ // (1 << 16) + 2 * between(READ)),
    ("aligned()", lambda r: r["path"].aligned, READ // PERIOD + 2 * between(READ)),
    # aligned(), the marks, the lines (a line of 60 at a time), the str.
    ("formatted()", lambda r: r["path"].formatted,
     READ // PERIOD + between(READ) + 3 * READ // (PERIOD + 59) + between(3 * READ)),
]


@pytest.mark.parametrize("name,make,min_looks", LONG_READS, ids=[c[0] for c in LONG_READS])
def test_a_long_read_looks_and_gives_what_it_gives_without(name, make, min_looks, reads):
    want = make(reads)()
    got, looks = looks_of(make(reads))
    assert looks >= min_looks
    assert got == want


@pytest.mark.parametrize("name,make,min_looks", LONG_READS, ids=[c[0] for c in LONG_READS])
def test_a_long_read_stops_while_its_objects_are_made(name, make, min_looks, reads):
    # The last look of the count is one of the Python objects' blocks.
    interrupted(make(reads), at=min_looks)


def test_a_list_being_made_is_out_of_the_collectors_reach():
    """A handler that runs while a long list is made and reads every list
    the garbage collector knows finds none with empty slots."""
    a = "ACGT" * (PERIOD // 2)
    seen = []

    def on_look(k):
        if k == 4:
            seen.append(sum(len([x for x in o]) for o in gc.get_objects() if type(o) is list))

    got, looks = run_with_looks(functools.partial(u.guide_j_from_aligned, a, a), on_look)
    assert seen and looks >= 4
    assert len(got) == len(a) + 1 and got[-1] == len(a)


# ---- An interrupt belongs to the call that saw it ----

def nested_call_stopped(call):
    """Runs call() with its own handler, which raises Stop at its first
    look; True when Stop came out of it."""
    try:
        run_with_looks(call, lambda k: _raise(Stop()), signum=NESTED_SIG)
    except Stop:
        return True
    return False


@pytest.mark.parametrize("name,make,min_looks", RETURNING, ids=[c[0] for c in RETURNING])
def test_a_nested_calls_interrupt_does_not_stop_the_call_around_it(name, make, min_looks):
    want = make()()
    stopped = []
    nested = functools.partial(u.nw_score_affine_double, LONG_A[:20000], LONG_B[:20000], params())

    def on_look(k):
        if k == 1:
            stopped.append(nested_call_stopped(nested))

    got, looks = run_with_looks(make(), on_look)
    assert stopped == [True]
    assert looks >= min_looks
    assert_same_result(want, got)


PROTEIN = "ACDEFGHIKLMNPQRSTVWY"


def protein_params():
    """Small integer costs: a query group's 8-bit lanes take them."""
    m = np.full((20, 20), -1.0)
    np.fill_diagonal(m, 5.0)
    return u.AlignParams(u.SubstMatrix(m, PROTEIN), 10.0, 1.0, 11.0, 2.0)


def query_batch(query_len, count, target_len, seed):
    """A score-only local batch of one protein query against `count`
    targets: its pairs run in lane groups that all read one A (the query
    kernels)."""
    rng = random.Random(seed)
    word = lambda n: "".join(rng.choice(PROTEIN) for _ in range(n))
    q = word(query_len)
    targets = [word(target_len + rng.randint(0, 20)) for _ in range(count)]
    b = u.SeqPairBatchDouble(1, gap_model="affine", mode="local", grad_mode="none")
    b.fill = "interpair"
    b.add_many([q] * count, targets, protein_params())
    return b


def test_a_nested_score_only_call_leaves_the_running_calls_lanes_alone():
    # The score-only lanes keep their columns in a store of the thread's; a
    # smaller call of the same kind made at a look of the running one would
    # find that store big enough and write its own columns over them.
    want = query_batch(300, 150, 250, seed=6)
    want.score_and_grad()
    b = query_batch(300, 150, 250, seed=6)
    nested_scores = []

    def on_look(k):
        other = query_batch(40, 20, 30, seed=7 + k)
        other.score_and_grad()
        nested_scores.append(other.scores().tolist() == [
            u.sw_score_affine_double(p.seq_a, p.seq_b, protein_params()) for p in other])

    _, looks = run_with_looks(b.score_and_grad, on_look)
    assert looks >= 3
    assert all(nested_scores)
    assert bits(b.scores()) == bits(want.scores())


# ---- What a running call reads refuses the calls made during it ----

def refused(call):
    """The RuntimeError text of call(), which must be refused."""
    with pytest.raises(RuntimeError) as info:
        call()
    return str(info.value)


def from_another_thread(call):
    """call() on a new thread while the handler waits for it: that thread
    runs while the running call looks."""
    out = []

    def run():
        try:
            call()
            out.append(None)
        except RuntimeError as e:
            out.append(str(e))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out[0]


def attempts(calls, where, message):
    """Each (text, f) of calls made from `where` (HANDLER, CODE or THREAD):
    what it raised, beside message(text), what it must raise."""
    return [(from_another_thread(f) if where == THREAD else refused(f), message(text))
            for text, f in calls]


HANDLER = "a signal handler that ran during it"
CODE = "other Python code that ran during it (such as a warning hook or a finalizer)"
THREAD = "another thread"
BATCH_RULE = ("a batch and its pairs take no other call, reads included, until their running "
              "call returns")
PAIR_RULE = "a pair takes no other call, reads included, until its running call returns"


def batch_message(call, running, where):
    return (f"ulmora: SeqPairBatchDouble.{call} refused: this batch is running {running}, and this "
            f"call came from {where}; {BATCH_RULE}")


def view_message(call, running, where):
    return (f"ulmora: SeqPairDouble.{call} refused: the batch of this pair is running {running}, "
            f"and this call came from {where}; {BATCH_RULE}")


def pair_message(call, running, where):
    return (f"ulmora: SeqPairDouble.{call} refused: this pair is running {running}, and this call "
            f"came from {where}; {PAIR_RULE}")


# Calls a handler makes on the objects of a running batch: (text in the
# message, what it does to the batch b and its view v). Writes, reads and
# the ways to a view.
BATCH_CALLS = [
    ("set_params()", lambda b, v: b.set_params(params(gap_open=5.0))),
    ("add_many()", lambda b, v: b.add_many(["ACGT"], ["AC"], params())),
    ("__len__()", lambda b, v: len(b)),
    ("__getitem__()", lambda b, v: b[0]),
    ("scores()", lambda b, v: b.scores()),
    ("fill", lambda b, v: b.fill),
    ("fill", lambda b, v: setattr(b, "fill", "rowwise")),
    ("drop_paths()", lambda b, v: b.drop_paths()),
    ("align()", lambda b, v: b.align(["ACGT"], ["AC"], params())),
]
VIEW_CALLS = [
    ("score", lambda b, v: v.score),
    ("align_full()", lambda b, v: v.align_full()),
    ("aligned()", lambda b, v: v.aligned()),
]


def hard_batch(threads=2):
    return batch_of(u.SeqPairBatchDouble, "hard", threads, *pairs(4, 3000))


# The running call of a batch: (its text in the messages, the batch, a
# view of it, the call). Each makes a batch of four pairs.
def running_pass():
    b = hard_batch()
    return "score_and_grad()", b, b[1], b.score_and_grad


def running_banded():
    b = hard_batch()
    b.score_and_grad()
    return "banded_grad()", b, b[1], functools.partial(b.banded_grad, 64)


def running_view():
    b = hard_batch()
    return "batch[0].align_full()", b, b[1], b[0].align_full


def running_add_many():
    b = hard_batch()
    return "add_many()", b, b[1], functools.partial(b.add_many, ["ACGT" * 2_000_000], ["AC"],
                                                      params())


def running_align():
    b = hard_batch()
    return "align()", b, b[1], functools.partial(b.align, *pairs(4, 3000), params())


# Lists of 2^17 strings: the first looks come while the call reads them.
LONG_LISTS = (["ACGT"] * (1 << 17), ["AC"] * (1 << 17))


def running_add_many_reading():
    b = hard_batch()
    return "add_many()", b, b[1], functools.partial(b.add_many, *LONG_LISTS, params())


def running_align_reading():
    b = hard_batch()
    return "align()", b, b[1], functools.partial(b.align, *LONG_LISTS, params())


def running_step():
    b = batch_of(u.SeqPairBatchDouble, "hard", 2, *pairs(4, 3000))
    b.score_and_grad()
    b.add_many(*pairs(4, 3000, seed=9), params())
    b.score_and_grad()
    return "logistic.step()", b, b[1], functools.partial(
        u.logistic.step, b, np.array([1.0, 0.0] * 4), 0.5)


RUNNING = [running_pass, running_banded, running_view, running_add_many, running_align,
           running_add_many_reading, running_align_reading]


def snapshot(b):
    return len(b), [b[i].score for i in range(len(b))], b.fill


@pytest.mark.parametrize("where", [HANDLER, THREAD])
@pytest.mark.parametrize("running", RUNNING, ids=[r.__name__ for r in RUNNING])
def test_a_running_batch_and_its_views_refuse_every_call(running, where):
    # The same running call without any other: what it must give.
    name, b0, _, call0 = running()
    want = call0()
    want_after = snapshot(b0)

    name, b, v, call = running()
    texts = []

    def on_look(k):
        if k != 1:
            return
        for table, message in ((BATCH_CALLS, batch_message), (VIEW_CALLS, view_message)):
            texts.extend(attempts([(text, functools.partial(f, b, v)) for text, f in table], where,
                                  lambda text: message(text, name, where)))

    got, looks = run_with_looks(call, on_look)
    assert looks >= 1
    for got_text, want_text in texts:
        assert got_text == want_text
    assert len(texts) == len(BATCH_CALLS) + len(VIEW_CALLS)
    # Nothing the handler tried changed the batch or the call's result.
    if hasattr(want, "scores"):
        assert bits(want.scores) == bits(got.scores)
    elif want is not None:
        assert bits([want]) == bits([got])
    assert snapshot(b) == want_after
    # The batch takes calls again once the running one has returned.
    b.set_params(params(gap_open=5.0))
    assert len(b) == want_after[0]


def test_logistic_step_holds_its_batch():
    name, b, v, call = running_step()
    want = call()
    texts = []

    def on_look(k):
        if k == 1:
            texts.append(refused(b.scores))
            texts.append(refused(lambda: u.logistic.step(b, np.array([1.0, 0.0] * 4), 0.5)))

    got, looks = run_with_looks(call, on_look)
    if looks == 0:
        pytest.fail("logistic.step() made no look")
    assert texts == [
        batch_message("scores()", name, HANDLER),
        (f"ulmora: logistic.step() refused: the batch is running {name}, and this call came "
         f"from {HANDLER}; {BATCH_RULE}"),
    ]
    assert bits([got.alpha]) == bits([want.alpha])
    assert bits(flat(got.grad)) == bits(flat(want.grad))


@pytest.mark.parametrize("where", [HANDLER, THREAD])
def test_a_standalone_pair_refuses_calls_during_its_own(where):
    a, c = long_pair(seed=5, n=6000)
    want = u.SeqPairDouble(a, c, params())
    want.align_full()
    pr = u.SeqPairDouble(a, c, params())
    other = u.SeqPairDouble("ACGT", "AC", params())
    calls = [
        ("set_params()", lambda: pr.set_params(params(gap_open=5.0))),
        ("score", lambda: pr.score),
        ("align_full()", lambda: pr.align_full()),
        ("fill", lambda: setattr(pr, "fill", "rowwise")),
        ("formatted()", lambda: pr.formatted()),
    ]
    texts = []
    others = []

    def on_look(k):
        if k != 1:
            return
        texts.extend(attempts(calls, where, lambda text: pair_message(text, "align_full()", where)))
        # Another pair is no part of the running call.
        other.align_full()
        others.append(other.score)

    _, looks = run_with_looks(pr.align_full, on_look)
    assert looks >= 1
    for got_text, want_text in texts:
        assert got_text == want_text
    assert others == [u.nw_score_affine_double("ACGT", "AC", params())]
    assert bits([pr.score]) == bits([want.score])
    pr.compute_grad()
    want.compute_grad()
    assert bits(flat(pr.grad)) == bits(flat(want.grad))


def params_message(change, call, where):
    return (f"ulmora: changing AlignParams ({change}) refused: a running call reads these "
            f"parameters ({call}), and this change came from {where}; change them once that "
            f"call has returned")


def set_field(name, value):
    return lambda p: setattr(p, name, value)


def add_in_place(p):
    p += params()


def sub_in_place(p):
    p -= params()


def mul_in_place(p):
    p *= 2.0


PARAM_CHANGES = [
    ("matrix = ...", set_field("matrix", params(gap_open=7.0).matrix)),
    ("gap_open_a = ...", set_field("gap_open_a", 9.0)),
    ("gap_extend_a = ...", set_field("gap_extend_a", 9.0)),
    ("gap_open_b = ...", set_field("gap_open_b", 9.0)),
    ("gap_extend_b = ...", set_field("gap_extend_b", 9.0)),
    ("+=", add_in_place),
    ("-=", sub_in_place),
    ("*=", mul_in_place),
]

def on_a_new_batch(threads, method, seqs_a, seqs_b):
    """A maker of the call of `method` on a new hard batch, with seqs_a,
    seqs_b and the parameters p."""
    return lambda p: functools.partial(
        getattr(u.SeqPairBatchDouble(threads, gap_model="affine", mode="global", grad_mode="hard"),
                method), seqs_a, seqs_b, p)


def aligned_bits(r):
    return bits(r.scores) + bits(flat(r.grad))


# Calls that read a parameter object while they look: (id, text, the call
# on the parameters p, what the call gave as a comparable list).
PARAM_READERS = [
    ("nw_affine_grad_double()", "nw_affine_grad_double()",
     lambda p: functools.partial(u.nw_affine_grad_double, LONG_A[:6000], LONG_B[:6000], p),
     lambda r: bits([r[0]]) + bits(flat(r[1]))),
    ("nw_score_affine_double()", "nw_score_affine_double()",
     lambda p: functools.partial(u.nw_score_affine_double, LONG_A, LONG_A, p, band=16),
     lambda r: bits([r])),
    ("add_many()", "SeqPairBatchDouble.add_many()",
     on_a_new_batch(1, "add_many", ["ACGT" * 2_000_000], ["AC"]), lambda r: [r]),
    ("align()", "SeqPairBatchDouble.align()", on_a_new_batch(2, "align", *pairs(4, 3000)),
     aligned_bits),
    # The first looks while the call reads its lists of strings.
    ("add_many() reading", "SeqPairBatchDouble.add_many()",
     on_a_new_batch(1, "add_many", *LONG_LISTS), lambda r: [r]),
    ("align() reading", "SeqPairBatchDouble.align()", on_a_new_batch(2, "align", *LONG_LISTS),
     aligned_bits),
    ("SeqPairDouble()", "SeqPairDouble()",
     lambda p: functools.partial(u.SeqPairDouble, "ACGT" * 2_000_000, "AC", p),
     lambda r: [r.seq_b]),
]


@pytest.mark.parametrize("where", [HANDLER, THREAD])
@pytest.mark.parametrize("text,make,outcome", [c[1:] for c in PARAM_READERS],
                         ids=[c[0] for c in PARAM_READERS])
def test_parameters_in_use_refuse_changes(text, make, outcome, where):
    want = outcome(make(params())())
    p = params()
    before = flat(p).copy()
    texts = []
    sums = []

    def on_look(k):
        if k != 1:
            return
        changes = [(change, functools.partial(f, p)) for change, f in PARAM_CHANGES]
        message = lambda change: params_message(change, text, where)
        texts.extend(attempts(changes, where, message))
        # What makes a new object works as always.
        sums.append(flat(p + p))
        # A call of the handler's own that reads the same parameters holds
        # them too; once it has returned, the running call's hold remains.
        assert u.nw_score_affine_double("ACGT", "AC", p) == u.nw_score_affine_double(
            "ACGT", "AC", params())
        texts.extend(attempts(changes, where, message))

    got, looks = run_with_looks(make(p), on_look)
    assert looks >= 1
    for got_text, want_text in texts:
        assert got_text == want_text
    assert len(texts) == 2 * len(PARAM_CHANGES)
    assert bits(sums[0]) == bits(2 * before)
    assert bits(flat(p)) == bits(before)
    assert outcome(got) == want
    # Free again once the call has returned.
    p.gap_open_a = 9.0
    assert p.gap_open_a == 9.0


# ---- Python code a call runs itself names itself, not a handler ----

def with_warning_hook(call, on_warning):
    """call() with every warning shown through on_warning()."""
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = lambda *args, **kwargs: on_warning()
        return call()


class Calling(collections.abc.Sequence):
    """Three copies of `item`, each read running on_read() first."""

    def __init__(self, item, on_read):
        self.item, self.on_read = item, on_read

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if not 0 <= i < 3:
            raise IndexError(i)
        self.on_read()
        return self.item


def scored_batch():
    b = batch_of(u.SeqPairBatchDouble, "hard", 1, *pairs(3, 40))
    b.score_and_grad()
    return b


# Calls that run Python code of the caller's on their own thread, at no
# look for signals: (id, maker). maker(on_code) gives the call, which runs
# on_code() inside it, and the refused attempts to make there, each as
# (what it does, the message it must raise given where it came from).
def code_in_batch_method(method, *args):
    def make(on_code):
        b = scored_batch()
        v = b[1]
        call = functools.partial(with_warning_hook, functools.partial(getattr(b, method), *args),
                                 on_code)
        return call, [(lambda: len(b), lambda where: batch_message("__len__()", f"{method}()", where)),
                      (lambda: v.score, lambda where: view_message("score", f"{method}()", where))]
    return make


def code_in_pair_alloc_dp(on_code):
    pr = u.SeqPairDouble("ACGT", "AC", params())
    call = functools.partial(with_warning_hook, pr.alloc_dp, on_code)
    return call, [(lambda: pr.score, lambda where: pair_message("score", "alloc_dp()", where))]


def code_in_add_many_warning(on_code):
    b = scored_batch()
    p = params()
    call = functools.partial(with_warning_hook,
                             functools.partial(b.add_many, ["ACGT"], ["AC"], p, gap_model="affine"),
                             on_code)
    return call, [
        (lambda: len(b), lambda where: batch_message("__len__()", "add_many()", where)),
        (lambda: setattr(p, "gap_open_a", 9.0),
         lambda where: params_message("gap_open_a = ...", "SeqPairBatchDouble.add_many()", where)),
    ]


def code_in_a_sequence_read(method):
    def make(on_code):
        b = scored_batch()
        p = params()
        call = functools.partial(getattr(b, method), Calling("ACGT", on_code), ["AC"] * 3, p)
        return call, [
            (lambda: b.fill, lambda where: batch_message("fill", f"{method}()", where)),
            (lambda: setattr(p, "gap_open_a", 9.0),
             lambda where: params_message("gap_open_a = ...", f"SeqPairBatchDouble.{method}()",
                                          where)),
        ]
    return make


CODE_CALLS = [
    ("batch alloc_dp() warning", code_in_batch_method("alloc_dp")),
    ("batch align_full() warning", code_in_batch_method("align_full")),
    ("batch realign_banded() warning", code_in_batch_method("realign_banded", 8)),
    ("batch drop_dp() warning", code_in_batch_method("drop_dp")),
    ("pair alloc_dp() warning", code_in_pair_alloc_dp),
    ("add_many() warning", code_in_add_many_warning),
    ("add_many() reading a sequence", code_in_a_sequence_read("add_many")),
    ("align() reading a sequence", code_in_a_sequence_read("align")),
]


@pytest.mark.parametrize("where", [CODE, THREAD], ids=["code", "thread"])
@pytest.mark.parametrize("make", [c[1] for c in CODE_CALLS], ids=[c[0] for c in CODE_CALLS])
def test_a_refusal_names_python_code_that_the_call_ran(make, where):
    texts = []

    def on_code():
        if not texts:
            texts.extend(attempts([(message, f) for f, message in tries], where,
                                  lambda message: message(where)))

    call, tries = make(on_code)
    call()
    assert len(texts) == len(tries)
    for got_text, want_text in texts:
        assert got_text == want_text


def test_a_refusal_names_the_code_nearest_the_call_it_came_from():
    # A handler at a look of the outer call runs an inner call, whose
    # warning hook tries both: the inner call ran the hook, the outer call's
    # handler ran the inner call.
    name, outer, _, call = running_pass()
    inner = scored_batch()
    texts = []

    def on_warning():
        texts.append(refused(lambda: len(inner)))
        texts.append(refused(lambda: len(outer)))

    def on_look(k):
        if k == 1:
            with_warning_hook(inner.alloc_dp, on_warning)

    _, looks = run_with_looks(call, on_look)
    assert looks >= 1
    assert texts == [batch_message("__len__()", "alloc_dp()", CODE),
                     batch_message("__len__()", name, HANDLER)]


# ---- Module-wide settings apply to the calls after ----

@pytest.fixture
def restore_isa_level():
    level = u.get_isa_level()
    yield
    u.set_isa_level(level)


@pytest.mark.parametrize("fill", ["interpair", "striped"])
def test_a_level_set_during_a_pass_applies_to_the_calls_after(fill, restore_isa_level):
    levels = u.available_isa_levels()
    if len(levels) < 3:
        pytest.skip("needs two simd levels")
    seqs_a, seqs_b = pairs(120, 300)
    u.set_isa_level(levels[-1])
    want = batch_of(u.SeqPairBatchDouble, "soft", 3, seqs_a, seqs_b, fill=fill)
    want.score_and_grad()
    b = batch_of(u.SeqPairBatchDouble, "soft", 3, seqs_a, seqs_b, fill=fill)
    seen = []

    def on_look(k):
        if k == 1:
            u.set_isa_level(levels[1])
            seen.append(u.get_isa_level())
            # The handler's own calls work as always.
            seen.append(u.nw_score_affine_double("GATTACA", "GATCA", params()))

    run_with_looks(b.score_and_grad, on_look)
    assert seen == [levels[1], u.nw_score_affine_double("GATTACA", "GATCA", params())]
    assert u.get_isa_level() == levels[1]
    assert bits(b.scores()) == bits(want.scores())
    assert bits(flat(b.compute_grad())) == bits(flat(want.compute_grad()))
