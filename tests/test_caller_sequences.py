"""Sequences from the caller (of str for add_many() and align(), of indices
for Alphabet.decode()): what the caller's object raises while it is read
(from __len__, __iter__ or __getitem__) reaches the caller unchanged, the
same object, with the batch left as it was; what is not a sequence of str
keeps the binding library's TypeError."""
import collections.abc

import numpy as np
import pytest

import ulmora_ext as u

BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
GAPS = (3.0, 1.0, 2.0, 1.0)


def dna():
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(m, "ACGT", *GAPS)


class Planted(Exception):
    pass


class Raising(collections.abc.Sequence):
    """Three copies of `item`, read through `where` ("item": __getitem__ at
    index 1, "len": __len__, "iter": __iter__), which raises `exc`."""

    def __init__(self, exc, where, item="ACG"):
        self.exc, self.where, self.item = exc, where, item

    def __len__(self):
        if self.where == "len":
            raise self.exc
        return 3

    def __getitem__(self, i):
        if not 0 <= i < 3:
            raise IndexError(i)
        if self.where == "item" and i == 1:
            raise self.exc
        return self.item

    def __iter__(self):
        if self.where == "iter":
            raise self.exc
        return super().__iter__()


EXCEPTIONS = {
    "KeyboardInterrupt": lambda: KeyboardInterrupt(),
    "SystemExit": lambda: SystemExit(3),
    "MemoryError": lambda: MemoryError("planted"),
    "custom": lambda: Planted("planted"),
    "TypeError": lambda: TypeError("the caller's own TypeError"),
}
WHERE = {"item": "__getitem__", "len": "__len__", "iter": "__iter__"}
# A TypeError from __len__ is no error to tuple() either: it reads on.
RAISES = [(kind, where) for kind in EXCEPTIONS for where in WHERE
          if (kind, where) != ("TypeError", "len")]

THREE = ["ACG", "AG", "ACGT"]
GUIDE_A, GUIDE_B = ["ACG"] * 3, ["AC-"] * 3

# call name -> f(batch, params, seq) that passes seq in one argument.
CALLS = {
    "align seqs_a": lambda b, p, s: b.align(s, THREE, p),
    "align seqs_b": lambda b, p, s: b.align(THREE, s, p),
    "align aligned_a": lambda b, p, s: b.align(["ACG"] * 3, ["AC"] * 3, p, 1, s, GUIDE_B),
    "align aligned_b": lambda b, p, s: b.align(["ACG"] * 3, ["AC"] * 3, p, 1, GUIDE_A, s),
    "add_many seqs_a": lambda b, p, s: b.add_many(s, THREE, p),
    "add_many seqs_b": lambda b, p, s: b.add_many(THREE, s, p),
}


def state(batch):
    """Everything a refused call must leave as it was, with float bits."""
    matrices, gaps = batch.grads()
    return (len(batch), batch.scores().tobytes(), matrices.tobytes(), gaps.tobytes(),
            [batch[i].aligned() for i in range(len(batch))])


def scored_batch(cls):
    batch = cls(2, grad_mode="hard")
    batch.add_many(["ACGT", "GATTACA"], ["AGT", "GATCA"], dna())
    batch.score_and_grad(keep_paths=True)
    return batch


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("kind,where", RAISES)
def test_what_the_sequence_raises_reaches_the_caller(cls, call, kind, where):
    batch = scored_batch(cls)
    before = state(batch)
    planted = EXCEPTIONS[kind]()
    with pytest.raises(BaseException) as info:
        CALLS[call](batch, dna(), Raising(planted, where))
    assert info.value is planted
    # Raised in the caller's method, not re-made by the binding.
    assert info.traceback[-1].name == WHERE[where]
    assert state(batch) == before
    # The batch goes on as before.
    batch.score_and_grad(keep_paths=True)
    assert state(batch) == before
    batch.add_many(["CA"], ["CAT"], dna())
    assert len(batch) == 3


@pytest.mark.parametrize("kind,where", RAISES)
def test_what_the_indices_to_decode_raise_reaches_the_caller(kind, where):
    planted = EXCEPTIONS[kind]()
    with pytest.raises(BaseException) as info:
        u.DNA.decode(Raising(planted, where, 2))
    assert info.value is planted
    assert info.traceback[-1].name == WHERE[where]
    assert u.DNA.decode(Raising(None, "nowhere", 2)) == "GGG"


@pytest.mark.parametrize("cls", BATCHES)
def test_the_first_raising_argument_wins(cls):
    batch = scored_batch(cls)
    first, second = Planted("a"), Planted("b")
    with pytest.raises(Planted) as info:
        batch.align(Raising(first, "item"), Raising(second, "len"), dna(), 1,
                    Raising(Planted("c"), "iter"), GUIDE_B)
    assert info.value is first
    with pytest.raises(Planted) as info:
        batch.align(THREE, Raising(second, "len"), dna(), 1, Raising(Planted("c"), "iter"),
                    GUIDE_B)
    assert info.value is second
    with pytest.raises(Planted) as info:
        batch.add_many(THREE, Raising(second, "item"), dna())
    assert info.value is second and len(batch) == 2


# What is not a sequence of str: the binding library's TypeError.
MISMATCHES = {
    "a str": "ACG",
    "bytes": b"ACG",
    "None": None,
    "an int item": ["ACG", 1, "AC"],
    "a bytes item": ["ACG", b"AC", "AC"],
    "a lone surrogate": ["ACG", "A\ud800", "AC"],
    "not a sequence": {"ACG", "AC", "A"},
}


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("mismatch", MISMATCHES)
def test_a_type_mismatch_keeps_the_binding_type_error(cls, call, mismatch):
    batch = scored_batch(cls)
    before = state(batch)
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments\."):
        CALLS[call](batch, dna(), MISMATCHES[mismatch])
    assert state(batch) == before


@pytest.mark.parametrize("cls", BATCHES)
def test_sequences_that_read_cleanly_still_align(cls):
    batch = scored_batch(cls)
    # The reading sequence class itself, with nothing raised, against lists.
    clean = Raising(None, "nowhere")
    got = batch.align(clean, ["AC"] * 3, dna(), 1, clean, ["AC-"] * 3)
    want = batch.align(["ACG"] * 3, ["AC"] * 3, dna(), 1, GUIDE_A, GUIDE_B)
    assert got.scores.tobytes() == want.scores.tobytes()
    batch.add_many(clean, clean, dna())
    assert len(batch) == 5
