"""A signal that arrives during a long call stops it: the module looks for a
pending signal on the calling thread between work items (pairs, lane groups,
blocks) and between row blocks of a long pair, and the signal handler's own
exception leaves the call once every worker has joined. The pairs a batch
pass finished keep their results, the others keep what they had, and the
batch works on as before.

Each call here takes a second or more when left alone; an alarm's handler
raises a fraction of a second into it. The handler's exception, not a bare
KeyboardInterrupt, must be what the call raises."""
import random
import signal

import numpy as np
import pytest

import ulmora_ext as u

DNA = "ACGT"


class Alarm(Exception):
    pass


def params():
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(u.SubstMatrix(m, DNA), 3.0, 1.0, 3.0, 1.0)


def random_dna(rng, n):
    return "".join(rng.choice(DNA) for _ in range(n))


def interrupted(call, every=0.05):
    """Runs call() under an alarm every `every` seconds whose handler returns
    the first time and raises Alarm the second: the call must run the
    handler while it computes, go on after the first (a handler that raises
    nothing leaves the call alone) and stop at the second. A call that only
    looked at its end would meet the handler once and return."""
    seen = []

    def handler(signum, frame):
        seen.append(signum)
        # Once only: a later tick may fall while the raised Alarm unwinds.
        if len(seen) == 2:
            raise Alarm()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, every, every)
        with pytest.raises(Alarm) as info:
            call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    return info.value


def long_pair(seed=1, n=30000):
    rng = random.Random(seed)
    return random_dna(rng, n), random_dna(rng, n)


def pairs(count, length, seed=2):
    rng = random.Random(seed)
    return ([random_dna(rng, length) for _ in range(count)],
            [random_dna(rng, length) for _ in range(count)])


# A long pair on the calling thread: the row loops look between row blocks.
# Each takes a second or more when left alone.
MODULE_CALLS = [
    ("score-only", lambda a, b, p: u.nw_score_affine_double(a, b, p)),
    ("score-only linear local", lambda a, b, p: u.sw_score(a, b, p)),
    ("hard gradient", lambda a, b, p: u.nw_affine_grad_double(a[:30000], b[:30000], p)),
    ("soft gradient", lambda a, b, p: u.nw_affine_soft_grad_double(a[:8000], b[:8000], p)),
    ("log soft gradient",
     lambda a, b, p: u.nw_affine_soft_grad_double(a[:2000], b[:2000], p, soft_impl="log")),
]


@pytest.mark.parametrize("name,call", MODULE_CALLS, ids=[c[0] for c in MODULE_CALLS])
def test_a_module_function_on_a_long_pair_stops(name, call):
    a, b = long_pair(n=50000)
    interrupted(lambda: call(a, b, params()))


def reference_scores(cls, grad_mode, threads, seqs_a, seqs_b):
    b = cls(threads, gap_model="affine", mode="global", grad_mode=grad_mode)
    b.add_many(seqs_a, seqs_b, params())
    b.score_and_grad()
    return b.scores()


# (class, grad_mode, fill, schedule, threads, pair count, length): passes of
# a second or more over many pairs, lane groups or a few long pairs.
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
    b = cls(threads, gap_model="affine", mode="global", grad_mode=grad_mode)
    b.fill, b.schedule = fill, schedule
    b.add_many(seqs_a, seqs_b, params())
    interrupted(b.score_and_grad)
    want = reference_scores(cls, grad_mode, threads, seqs_a, seqs_b)
    # A pair is either scored, with the score of a whole pass, or not scored.
    for i in range(count):
        if b[i].score_valid:
            assert b[i].score == want[i], i
    b.score_and_grad()
    assert b.scores().tolist() == want.tolist()


@pytest.mark.parametrize("grad_mode,threads,count,length",
                         [("soft", 2, 160, 1000), ("hard", 1, 3, 12000), ("hard", 3, 4, 14000)])
def test_align_stops(grad_mode, threads, count, length):
    seqs_a, seqs_b = pairs(count, length)
    b = u.SeqPairBatchDouble(threads, gap_model="affine", mode="global", grad_mode=grad_mode)
    interrupted(lambda: b.align(seqs_a, seqs_b, params()))
    # The streamer keeps nothing of the interrupted call.
    r = b.align(seqs_a[:2], seqs_b[:2], params())
    assert r.scores.tolist() == reference_scores(u.SeqPairBatchDouble, grad_mode, 1, seqs_a[:2],
                                                 seqs_b[:2]).tolist()


def test_fit_alpha_stops():
    rng = np.random.default_rng(3)
    scores = rng.normal(size=5_000_000)
    labels = (rng.random(scores.size) < 0.5).astype(float)
    # From far off, every evaluation a pass over all the blocks.
    interrupted(lambda: u.logistic.fit_alpha(scores, labels, -300.0, n_threads=2, max_newton=0))


def test_add_many_stops():
    seqs = ["ACGT" * 250] * 50_000
    b = u.SeqPairBatch(1, gap_model="affine", mode="global", grad_mode="hard")
    interrupted(lambda: b.add_many(seqs, seqs, params()))
    assert len(b) == 0
    b.add_many(seqs[:3], seqs[:3], params())
    assert len(b) == 3
