import numpy as np
import pytest

import ulmora_ext as u

# (a_aligned, b_aligned) -> guide_j
GUIDES = [
    (("AC-GT", "A-TG-"), [0, 1, 1, 3, 3]),
    (("", ""), [0]),
    (("---A", "ACGT"), [0, 4]),
    (("ACGT", "----"), [0, 0, 0, 0, 0]),
    (("A-", "-A"), [0, 0]),
    (("ACGT", "ACGT"), [0, 1, 2, 3, 4]),
    # B symbols after the last A symbol are not recorded.
    (("A--", "ACG"), [0, 1]),
    # Only "-" is a gap; any other byte counts as a symbol.
    (("x?", "!-"), [0, 1, 1]),
]


@pytest.mark.parametrize("args,expected", GUIDES)
def test_guide_j_from_aligned(args, expected):
    assert u.guide_j_from_aligned(*args) == expected


def test_guide_counts_bytes_not_characters():
    # 'é' is two UTF-8 bytes, each one row of A.
    assert u.guide_j_from_aligned("é", "AB") == [0, 1, 2]


@pytest.mark.parametrize("a,b,message", [
    ("A-", "A-", "aligned strings have a column with two gaps"),
    ("-", "-", "aligned strings have a column with two gaps"),
    ("AC", "A", "aligned strings must have equal length"),
    ("", "A", "aligned strings must have equal length"),
])
def test_guide_j_from_aligned_errors(a, b, message):
    with pytest.raises(ValueError) as exc:
        u.guide_j_from_aligned(a, b)
    assert str(exc.value) == message


@pytest.mark.parametrize("args", [(b"AC", "AC"), ("AC", None), (["A"], ["A"])])
def test_guide_j_from_aligned_argument_types(args):
    with pytest.raises(TypeError):
        u.guide_j_from_aligned(*args)


def test_guide_j_from_aligned_keywords():
    assert u.guide_j_from_aligned(a_aligned="AC", b_aligned="A-") == [0, 1, 1]
