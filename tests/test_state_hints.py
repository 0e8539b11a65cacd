"""Every error of a batch, a view batch[i] and a standalone pair that a call
meets when a state it needs is missing: the hint names only calls that exist
on the object the caller holds and are not deprecated, and every call it
names, with the arguments it spells out, works in that state and makes the
state, so that the refused call then succeeds."""
import re
import warnings

import numpy as np
import pytest

import ulmora_ext as u

PAIR_OF = {u.SeqPairBatch: u.SeqPair, u.SeqPairBatchDouble: u.SeqPairDouble}
A, B = ["GATTACA", "ACGTACGT"], ["GATCA", "ACGTTCGT"]
# The clauses callers match, one of which begins every such message.
CLAUSES = ("score not valid", "gradient not computed", "DP tables have been dropped",
           "alignment not computed", "needs a guide path", "grad_mode is \"none\"",
           "call align_full() before realign_banded()")


def params(match=2.0):
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, match)
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, 1.0, 3.0, 1.0)


def batch(cls, grad_mode="hard"):
    b = cls(2, gap_model="affine", mode="global", grad_mode=grad_mode)
    b.add_many(A, B, params())
    return b


def pair(cls, grad_mode="hard"):
    return PAIR_OF[cls](A[0], B[0], params(), grad_mode=grad_mode)


def held(b):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        b.align_full()
    return b


def then(obj, *steps):
    for step in steps:
        step(obj)
    return obj


def labels(b):
    return np.linspace(0.0, 1.0, len(b))


# (what, who, make(cls) -> object, call(object), remedy(object) or None when
# only another grad_mode helps). who: whose calls the hint must name; a view's
# hint that says "on the batch" names its batch's calls.
CASES = [
    ("scores() before a pass", "batch", batch, lambda b: b.scores(),
     lambda b: b.score_and_grad()),
    ("grads() before a pass", "batch", batch, lambda b: b.grads(), lambda b: b.score_and_grad()),
    ("compute_grad() before a pass", "batch", batch, lambda b: b.compute_grad(),
     lambda b: b.score_and_grad()),
    ("weighted_grad() before a pass", "batch", batch,
     lambda b: b.weighted_grad(np.ones(len(b))), lambda b: b.score_and_grad()),
    ("banded_grad(4) before a pass", "batch", batch, lambda b: b.banded_grad(4),
     lambda b: b.score_and_grad()),
    ("logistic.step before a pass", "batch", batch, lambda b: u.logistic.step(b, labels(b), 0.0),
     lambda b: b.score_and_grad()),
    ("scores() after set_params", "batch",
     lambda c: then(batch(c), lambda b: b.score_and_grad(), lambda b: b.set_params(params(3.0))),
     lambda b: b.scores(), lambda b: b.banded_grad(4)),
    ("scores() after adding a pair", "batch",
     lambda c: then(batch(c), lambda b: b.score_and_grad(), lambda b: b.add_many(["ACG"], ["AG"], params())),
     lambda b: b.scores(), lambda b: b.score_and_grad()),
    ("weighted_grad() after set_params", "batch",
     lambda c: then(batch(c), lambda b: b.score_and_grad(), lambda b: b.set_params(params(3.0))),
     lambda b: b.weighted_grad(np.ones(len(b))), lambda b: b.banded_grad(4)),
    ("view compute_grad() after set_params", "view",
     lambda c: then(batch(c), lambda b: b.score_and_grad(), lambda b: b.set_params(params(3.0)))[1],
     lambda v: v.compute_grad(), lambda v: v._owner.banded_grad(4)),
    ("grads() of held rows", "batch", lambda c: held(batch(c)), lambda b: b.grads(),
     lambda b: b.compute_grad()),
    ("logistic.step on held rows", "batch", lambda c: held(batch(c)),
     lambda b: u.logistic.step(b, labels(b), 0.0), lambda b: b.compute_grad()),
    ("compute_grad() of held rows dropped", "batch",
     lambda c: then(held(batch(c)), lambda b: b.drop_paths()), lambda b: b.compute_grad(),
     lambda b: b.score_and_grad()),
    ("grads() of a score-only batch", "batch",
     lambda c: then(batch(c, "none"), lambda b: b.score_and_grad()), lambda b: b.grads(), None),
    ("compute_grad() of a score-only batch", "batch",
     lambda c: then(batch(c, "none"), lambda b: b.score_and_grad()),
     lambda b: b.compute_grad(), None),
    ("compute_grad() of a score-only batch with paths", "batch",
     lambda c: then(batch(c, "none"), lambda b: b.score_and_grad(keep_paths=True)),
     lambda b: b.compute_grad(), None),
    ("logistic.step on a score-only batch", "batch",
     lambda c: then(batch(c, "none"), lambda b: b.score_and_grad()),
     lambda b: u.logistic.step(b, labels(b), 0.0), None),
    ("logistic.step on a score-only batch before a pass", "batch", lambda c: batch(c, "none"),
     lambda b: u.logistic.step(b, labels(b), 0.0), None),
    ("grads() of a row held by a view, the others unscored", "batch",
     lambda c: then(batch(c), lambda b: b[0].align_full()), lambda b: b.grads(),
     lambda b: b.score_and_grad()),
    ("weighted_grad() of a row held by a view, the others unscored", "batch",
     lambda c: then(batch(c), lambda b: b[0].align_full()),
     lambda b: b.weighted_grad(np.ones(len(b))), lambda b: b.score_and_grad()),
    ("logistic.step on a row held by a view, the others unscored", "batch",
     lambda c: then(batch(c), lambda b: b[0].align_full()),
     lambda b: u.logistic.step(b, labels(b), 0.0), lambda b: b.score_and_grad()),
    ("view aligned() before a pass", "view", lambda c: batch(c)[0], lambda v: v.aligned(),
     lambda v: v._owner.score_and_grad(keep_paths=True)),
    ("view aligned() after a pass without paths", "view",
     lambda c: then(batch(c), lambda b: b.score_and_grad())[0], lambda v: v.coordinates(),
     lambda v: v._owner.score_and_grad(keep_paths=True)),
    ("view formatted() after banded_grad without paths", "view",
     lambda c: then(batch(c), lambda b: b.score_and_grad(), lambda b: b.banded_grad(3))[1],
     lambda v: v.formatted(), lambda v: v._owner.banded_grad(3, keep_paths=True)),
    ("view compute_grad() before a pass", "view", lambda c: batch(c)[1],
     lambda v: v.compute_grad(), lambda v: v._owner.score_and_grad()),
    ("view compute_grad() of a held row dropped", "view",
     lambda c: then(batch(c)[0], lambda v: v.align_full(), lambda v: v.drop_dp()),
     lambda v: v.compute_grad(), lambda v: v._owner.score_and_grad()),
    ("view realign_banded() before a pass", "view", lambda c: batch(c)[0],
     lambda v: v.realign_banded(2), lambda v: v.align_full()),
    ("view compute_grad() of a score-only batch", "view",
     lambda c: then(batch(c, "none"), lambda b: b.score_and_grad())[0],
     lambda v: v.compute_grad(), None),
    ("pair aligned() before align_full()", "pair", pair, lambda p: p.aligned(),
     lambda p: p.align_full()),
    ("pair aligned() after drop_dp()", "pair",
     lambda c: then(pair(c), lambda p: p.align_full(), lambda p: p.drop_dp()),
     lambda p: p.aligned(), lambda p: p.align_full()),
    ("pair compute_grad() before align_full()", "pair", pair, lambda p: p.compute_grad(),
     lambda p: p.align_full()),
    ("pair compute_grad() after set_params", "pair",
     lambda c: then(pair(c), lambda p: p.align_full(), lambda p: p.set_params(params(3.0))),
     lambda p: p.compute_grad(), lambda p: p.realign_banded(2)),
    ("pair aligned() after set_params", "pair",
     lambda c: then(pair(c), lambda p: p.align_full(), lambda p: p.set_params(params(3.0)),
                    lambda p: p.drop_dp()),
     lambda p: p.aligned(), lambda p: p.realign_banded(2)),
    ("pair compute_grad() of a held row dropped", "pair",
     lambda c: then(pair(c), lambda p: p.align_full(), lambda p: p.drop_dp()),
     lambda p: p.compute_grad(), lambda p: p.align_full()),
    ("pair realign_banded() before align_full()", "pair", pair, lambda p: p.realign_banded(2),
     lambda p: p.align_full()),
    ("pair score_and_grad() of grad_mode none", "pair", lambda c: pair(c, "none"),
     lambda p: p.score_and_grad(), None),
]


def hint_calls(message):
    """The calls a hint tells the caller to make, with their arguments: what
    follows its last "call ", up to the refused call a " before " names."""
    if "call " not in message:
        return []
    hint = message.rsplit("call ", 1)[1].split(" before ", 1)[0]
    return re.findall(r"\b([a-z_]+)\(([^)]*)\)", hint)


# The values a test gives for the arguments a hint spells out.
HINT_ARGUMENTS = {"": ((), {}), "bandwidth": ((3,), {}), "keep_paths=True": ((), {"keep_paths": True}),
                  "bandwidth, keep_paths=True": ((3,), {"keep_paths": True})}


def deprecated(cls, name):
    doc = getattr(cls, name).__doc__ or ""
    return "deprecated" in doc.lower()


@pytest.mark.parametrize("cls", [u.SeqPairBatch, u.SeqPairBatchDouble])
@pytest.mark.parametrize("what,who,make,call,remedy", CASES, ids=[c[0] for c in CASES])
def test_a_state_error_names_the_calls_that_make_the_state(cls, what, who, make, call, remedy):
    obj = make(cls)
    with pytest.raises(RuntimeError) as info:
        call(obj)
    message = str(info.value)
    assert message.startswith("ulmora: ") and any(c in message for c in CLAUSES), message
    on_batch = who == "batch" or (who == "view" and "on the batch" in message)
    owner = cls if on_batch else PAIR_OF[cls]
    named = set(re.findall(r"\b([a-z_]+)\(", message))
    assert named or remedy is None, message
    for name in named:
        assert hasattr(owner, name), (name, message)
        assert not deprecated(owner, name), (name, message)
    if remedy is None:
        # No call helps: the message says which grad_mode computes gradients.
        assert 'grad_mode="hard" or "soft"' in message and "computes no gradients" in message
        return
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the remedy must not be a deprecated call either
        remedy(obj)
        call(obj)


def test_the_deprecated_members_are_recognised():
    # The check above reads deprecation from the docstrings: make sure it sees the known ones.
    assert deprecated(u.SeqPairBatch, "align_full") and deprecated(u.SeqPairBatch, "realign_banded")
    assert not deprecated(u.SeqPairBatch, "score_and_grad")
    assert not deprecated(u.SeqPair, "align_full") and deprecated(u.SeqPair, "alloc_dp")


@pytest.mark.parametrize("cls", [u.SeqPairBatch, u.SeqPairBatchDouble])
@pytest.mark.parametrize("what,who,make,call,remedy", CASES, ids=[c[0] for c in CASES])
def test_every_call_a_hint_names_works_in_that_state(cls, what, who, make, call, remedy):
    with pytest.raises(RuntimeError) as info:
        call(make(cls))
    message = str(info.value)
    named = hint_calls(message)
    assert bool(named) == (remedy is not None), message
    for name, arguments in named:
        # Every argument the hint spells out is one the test knows how to give.
        assert arguments in HINT_ARGUMENTS, (arguments, message)
        args, kwargs = HINT_ARGUMENTS[arguments]
        obj = make(cls)  # the state the error describes, afresh for each named call
        target = obj._owner if who == "view" and "on the batch" in message else obj
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            getattr(target, name)(*args, **kwargs)
            call(obj)


@pytest.mark.parametrize("cls", [u.SeqPairBatch, u.SeqPairBatchDouble])
def test_the_banded_calls_are_named_only_where_there_are_guides(cls):
    def message(obj, call):
        with pytest.raises(RuntimeError) as info:
            call(obj)
        return str(info.value)

    fresh = batch(cls)
    assert message(fresh, lambda b: b.scores()) == "ulmora: score not valid; call score_and_grad() first"
    reset = then(batch(cls), lambda b: b.score_and_grad(), lambda b: b.set_params(params(3.0)))
    assert message(reset, lambda b: b.scores()) == (
        "ulmora: score not valid; call score_and_grad() or banded_grad(bandwidth) first")
    assert message(reset[0], lambda v: v.compute_grad()) == (
        "ulmora: score not valid; call score_and_grad() or banded_grad(bandwidth) on the batch first")
    p = pair(cls)
    assert message(p, lambda q: q.compute_grad()) == "ulmora: score not valid; call align_full() first"
    p.align_full()
    p.set_params(params(3.0))
    assert message(p, lambda q: q.compute_grad()) == (
        "ulmora: score not valid; call align_full() or realign_banded(bandwidth) first")
