import math

import numpy as np
import pytest

import ulmora_ext as u

GAP_MARKER = ("ulmora: '-' cannot be an alphabet symbol; it is reserved as the gap marker in "
              "aligned sequences")


def dna_matrix():
    # Asymmetric, so that a transposed lookup would be caught.
    return np.arange(16, dtype=np.float64).reshape(4, 4) + 0.5


def params(alphabet="ACGT", gaps=(1.0, 2.0, 3.0, 4.0), matrix=None):
    m = dna_matrix() if matrix is None else matrix
    return u.AlignParams(m, alphabet, *gaps)


def values(p):
    return list(p.to_dict()["matrix"].ravel()) + [p.gap_open_a, p.gap_extend_a, p.gap_open_b,
                                                   p.gap_extend_b]


def signs(xs):
    return [math.copysign(1.0, x) for x in xs]


# (constructor arguments, exact message)
CONSTRUCTION_ERRORS = [
    ((np.zeros((4, 5)), "ACGT"), "matrix must be square"),
    ((np.zeros((4, 4)), "ACG"), "alphabet length must match matrix size"),
    ((np.zeros((4, 4)), "ACGTA"), "alphabet length must match matrix size"),
    ((np.zeros((4, 4)), "AC-T"), GAP_MARKER),
    ((np.zeros((0, 0)), ""), "ulmora: alphabet must be non-empty"),
    # The default alphabet has 20 symbols: the length check applies to it too.
    ((np.zeros((4, 4)), ), "alphabet length must match matrix size"),
]


@pytest.mark.parametrize("cls", [u.SubstMatrix, u.AlignParams])
@pytest.mark.parametrize("args,message", CONSTRUCTION_ERRORS)
def test_construction_errors(cls, args, message):
    with pytest.raises(ValueError) as exc:
        cls(*args)
    assert str(exc.value) == message


@pytest.mark.parametrize("cls", [u.SubstMatrix, u.AlignParams])
def test_default_alphabet_is_protein(cls):
    obj = cls(np.eye(20))
    alphabet = obj.alphabet if cls is u.SubstMatrix else obj.to_dict()["alphabet"]
    assert alphabet == "ACDEFGHIKLMNPQRSTVWY"


@pytest.mark.parametrize("array", [
    np.eye(4, dtype=int),
    np.eye(4, dtype=np.float32),
    np.asfortranarray(dna_matrix()),
    dna_matrix()[:, :],
])
def test_arrays_are_converted_to_c_float64(array):
    m = u.SubstMatrix(array, "ACGT")
    np.testing.assert_array_equal(m.to_matrix(), np.asarray(array, dtype=np.float64))
    assert m.to_matrix().dtype == np.float64 and m.to_matrix().flags.c_contiguous


@pytest.mark.parametrize("bad", [[[1.0, 0.0], [0.0, 1.0]], None, 1.0, np.zeros(4)])
@pytest.mark.parametrize("cls", [u.SubstMatrix, u.AlignParams])
def test_matrix_argument_must_be_a_2d_array(cls, bad):
    with pytest.raises(TypeError):
        cls(bad, "AC")


def test_score_uses_row_of_a_and_column_of_b():
    m = u.SubstMatrix(dna_matrix(), "ACGT")
    assert m.score("A", "C") == 1.5
    assert m.score("C", "A") == 4.5
    assert m.score("T", "T") == 15.5
    assert m.size == 4 and m.alphabet == "ACGT"


@pytest.mark.parametrize("a,b,message", [
    ("AC", "C", "score() expects single-character strings"),
    ("", "C", "score() expects single-character strings"),
    ("A", "é", "score() expects single-character strings"),
    ("Z", "Q", 'ulmora: character \'Z\' is not in alphabet "ACGT"'),
    ("A", "Q", 'ulmora: character \'Q\' is not in alphabet "ACGT"'),
    ("\x00", "A", 'ulmora: character \'\\x00\' is not in alphabet "ACGT"'),
])
def test_score_errors(a, b, message):
    m = u.SubstMatrix(dna_matrix(), "ACGT")
    with pytest.raises(ValueError) as exc:
        m.score(a, b)
    assert str(exc.value) == message


def test_exported_arrays_are_fresh_copies():
    m = u.SubstMatrix(dna_matrix(), "ACGT")
    x, y = m.to_matrix(), m.to_matrix()
    assert x is not y
    x[0, 0] = 99.0
    assert y[0, 0] == 0.5 and m.to_matrix()[0, 0] == 0.5
    p = params()
    d = p.to_dict()["matrix"]
    d[:] = 7.0
    assert p.to_dict()["matrix"][0, 0] == 0.5


def test_source_array_is_copied_at_construction():
    a = dna_matrix()
    m = u.SubstMatrix(a, "ACGT")
    p = u.AlignParams(a, "ACGT")
    a[:] = -1.0
    assert m.score("A", "A") == 0.5
    assert p.to_dict()["matrix"][0, 0] == 0.5


def test_constructor_overloads():
    sm = u.SubstMatrix(dna_matrix(), "ACGT")
    from_matrix = u.AlignParams(sm, 1.0, 2.0, gap_open_b=3.0, gap_extend_b=4.0)
    from_array = u.AlignParams(dna_matrix(), "ACGT", 1.0, 2.0, 3.0, 4.0)
    assert values(from_matrix) == values(from_array)
    assert from_matrix.matrix.alphabet == "ACGT"
    defaults = u.AlignParams(sm)
    assert values(defaults)[-4:] == [0.0, 0.0, 0.0, 0.0]
    with pytest.raises(TypeError):
        u.AlignParams(sm, "ACGT")  # the matrix form has no alphabet


def test_to_dict_layout():
    d = params().to_dict()
    assert list(d) == ["matrix", "alphabet", "gap_open_a", "gap_extend_a", "gap_open_b",
                       "gap_extend_b"]
    assert d["alphabet"] == "ACGT"
    assert d["matrix"].shape == (4, 4) and d["matrix"].dtype == np.float64
    assert [d[k] for k in list(d)[2:]] == [1.0, 2.0, 3.0, 4.0]


def test_matrix_property_returns_a_copy_and_assigns_values_only():
    p = params()
    got = p.matrix
    assert isinstance(got, u.SubstMatrix) and got.score("A", "C") == 1.5
    p.matrix = u.SubstMatrix(np.eye(4), "ACGT")
    assert values(p) == list(np.eye(4).ravel()) + [1.0, 2.0, 3.0, 4.0]
    assert got.score("A", "A") == 0.5  # the earlier copy is unaffected


def test_matrix_property_refuses_another_alphabet_and_changes_nothing():
    p = params()
    before = values(p)
    with pytest.raises(ValueError) as exc:
        p.matrix = u.SubstMatrix(np.eye(4), "ACGU")
    assert str(exc.value) == ('ulmora: cannot assign a matrix over alphabet "ACGU" to params '
                              'over "ACGT"')
    assert values(p) == before
    with pytest.raises(TypeError):
        p.matrix = np.eye(4)


def test_gap_properties_accept_any_float():
    p = params()
    p.gap_open_a = -1.5
    p.gap_extend_b = 3  # int converts
    assert p.gap_open_a == -1.5 and p.gap_extend_b == 3.0
    p.gap_open_b = math.inf
    assert p.gap_open_b == math.inf


def test_addition_and_subtraction():
    p, q = params(), params(gaps=(0.25, 0.5, 0.75, 1.0))
    assert values(p + q) == [x + y for x, y in zip(values(p), values(q))]
    assert values(p - q) == [x - y for x, y in zip(values(p), values(q))]
    assert values(p - p) == [0.0] * 20
    # Two alphabets from separate constructions are the one interned "ACGT".
    assert values(u.AlignParams(np.eye(4), "ACGT") + u.AlignParams(np.eye(4), "ACGT"))[0] == 2.0


def test_in_place_operators_return_the_same_object():
    p = params()
    original = values(p)
    alias = p
    p += p
    assert p is alias and values(p) == [2 * x for x in original]
    p -= params()
    assert p is alias and values(p) == original
    p *= 3.0
    assert p is alias and values(p) == [3 * x for x in original]


def test_binary_operators_make_new_objects():
    p = params()
    before = values(p)
    for result in (p + p, p - p, p * 2.0, 2.0 * p, -p):
        assert result is not p
    assert values(p) == before


def test_scaling_and_negation():
    p = params(matrix=np.array([[0.0, -0.0, 1.0, -2.0]] * 4))
    assert values(2 * p) == values(p * 2) == [2 * x for x in values(p)]
    assert values(p * 2.5) == [x * 2.5 for x in values(p)]
    neg = values(-p)
    assert neg == [-x for x in values(p)]
    assert signs(neg[:4]) == [-1.0, 1.0, -1.0, 1.0]  # exact negation flips the zero's sign


@pytest.mark.parametrize("op", [
    lambda p, q: p + q, lambda p, q: p - q,
    lambda p, q: p.__iadd__(q), lambda p, q: p.__isub__(q),
])
def test_combining_different_alphabets_names_left_operand_first(op):
    p, q = params("ACGT"), params("ACGU")
    before = values(p)
    with pytest.raises(ValueError) as exc:
        op(p, q)
    assert str(exc.value) == ('ulmora: cannot combine matrices over different alphabets ("ACGT" '
                              'vs "ACGU")')
    assert values(p) == before
    with pytest.raises(ValueError, match=r'\("ACGU" vs "ACGT"\)'):
        op(q, p)


@pytest.mark.parametrize("op", [
    lambda p: p + 1.0, lambda p: p * p, lambda p: p - "x", lambda p: p.__iadd__(1.0),
    lambda p: p.__imul__(p), lambda p: 1.0 + p,
])
def test_wrong_operand_types_are_type_errors(op):
    with pytest.raises(TypeError):
        op(params())


def test_batch_result_has_no_constructor():
    with pytest.raises(TypeError):
        u.BatchResult()
    assert u.BatchResult.scores.__doc__.startswith("Alignment scores, shape (N,).")
    assert u.BatchResult.grad.__doc__.startswith("Summed gradient over the batch")
