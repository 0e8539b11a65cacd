"""Smoke test of the eight score functions: signatures, argument types, one
known score each, and the order in which the one-pair frame reports errors."""
import re

import numpy as np
import pytest

import ulmora_ext as u
from doc_texts import LOCAL_RULE

DOCS = {
    "nw_score": "Needleman-Wunsch global alignment score (linear gap penalty).",
    "sw_score": "Smith-Waterman local alignment score (linear gap penalty)." + LOCAL_RULE,
    "nw_score_affine": "Needleman-Wunsch global alignment score (affine gap penalty).",
    "sw_score_affine": "Smith-Waterman local alignment score (affine gap penalty)." + LOCAL_RULE,
}
NAMES = [base + suffix for base in DOCS for suffix in ("", "_double")]
SIGNATURE = (
    "(seq_a: str, seq_b: str, params: ulmora_ext.AlignParams, band: int = 0, "
    "aligned_a: str = '', aligned_b: str = '', kernel: str = 'auto') -> float"
)


@pytest.fixture
def params():
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(m, "ACGT", 2.0, 1.0, 2.0, 1.0)


@pytest.mark.parametrize("name", NAMES)
def test_signature_and_docstring(name):
    base = name[: -len("_double")] if name.endswith("_double") else name
    doc = getattr(u, name).__doc__
    assert doc.splitlines()[0] == name + SIGNATURE
    assert doc.rstrip().endswith(DOCS[base])


# (function, seq_a, seq_b, score) with match 2, mismatch -1, opens 2, extends 1.
KNOWN = [
    ("nw_score", "ACGT", "ACGT", 8.0),
    ("nw_score", "ACGT", "AGT", 5.0),
    ("nw_score", "", "ACG", -3.0),
    ("sw_score", "TTACGTTT", "GGACGGG", 6.0),
    ("sw_score", "AAAA", "CCCC", 0.0),
    ("nw_score_affine", "ACGT", "AGT", 3.0),
    ("nw_score_affine", "", "ACG", -5.0),
    ("nw_score_affine", "", "", 0.0),
    ("sw_score_affine", "TTACGTTT", "GGACGGG", 6.0),
    ("sw_score_affine", "AAAA", "CCCC", 0.0),
]


@pytest.mark.parametrize("suffix", ["", "_double"])
@pytest.mark.parametrize("name,a,b,want", KNOWN)
def test_known_scores(params, suffix, name, a, b, want):
    f = getattr(u, name + suffix)
    got = f(a, b, params)
    assert type(got) is float
    assert got == want
    # Every way to reach the solver gives the same score here: keywords,
    # scalar code, a band covering the whole table.
    assert f(seq_a=a, seq_b=b, params=params, kernel="scalar_fallback") == want
    assert f(a, b, params, band=max(len(b), 1)) == want


def test_band_with_guide(params):
    # band 0 around the guide of the given alignment follows it exactly.
    assert u.nw_score_affine("ACGT", "AGT", params, 0, "ACGT", "A-GT") == 3.0
    assert u.nw_score("ACGT", "AGT", params, aligned_a="ACGT", aligned_b="AG-T") == 2.0


@pytest.mark.parametrize("name", NAMES)
def test_wrong_argument_types(params, name):
    f = getattr(u, name)
    for args, kwargs in [
        ((b"AC", "AC", params), {}),
        (("AC", 1, params), {}),
        (("AC", "AC", None), {}),
        (("AC", "AC", "params"), {}),
        (("AC", "AC", params), {"band": 1.0}),
        (("AC", "AC", params), {"band": 2**31}),
        (("AC", "AC", params), {"kernel": None}),
        (("AC", "AC", params), {"temperature": 1.0}),
    ]:
        with pytest.raises(TypeError):
            f(*args, **kwargs)


GUIDE_ONE = "ulmora: a guide needs both aligned_a and aligned_b (got only one)"


@pytest.mark.parametrize("name", NAMES)
def test_errors_in_frame_order(params, name):
    f = getattr(u, name)
    # The guide is looked at before the sequences.
    with pytest.raises(ValueError, match=f"^{re.escape(GUIDE_ONE)}$"):
        f("AZ", "AC", params, aligned_a="A-")
    with pytest.raises(ValueError, match="^aligned strings must have equal length$"):
        f("AZ", "AC", params, aligned_a="A-", aligned_b="A")
    with pytest.raises(ValueError, match="^aligned strings have a column with two gaps$"):
        f("AZ", "AC", params, aligned_a="A-", aligned_b="--")
    # Then the sequences, A first, before the kernel and the band.
    with pytest.raises(ValueError, match="character 'Z' \\(0x5a\\) at position 1"):
        f("AZ", "X", params, band=-1, kernel="bogus")
    with pytest.raises(ValueError, match="character 'X' \\(0x58\\) at position 0"):
        f("AC", "X", params, band=-1, kernel="bogus")
    with pytest.raises(ValueError, match='^ulmora: unknown backend "AVX2"'):
        f("AC", "AC", params, band=-1, kernel="AVX2")
    with pytest.raises(ValueError, match='^ulmora: backend "neon" is not available on this CPU'):
        f("AC", "AC", params, band=-1, kernel="neon")
    with pytest.raises(ValueError, match="^ulmora: band must be >= 0, got -1$"):
        f("AC", "AC", params, band=-1)
    with pytest.raises(ValueError, match="^ulmora: band must be >= 0, got -1$"):
        f("AC", "AC", params, -1, "AC", "AC")
    with pytest.raises(ValueError, match="do the aligned strings spell the input sequences"):
        f("AC", "AC", params, aligned_a="ACG", aligned_b="AC-")
