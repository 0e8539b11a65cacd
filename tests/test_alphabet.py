import pytest

import ulmora_ext as u

BUILTIN = [
    ("DNA", "ACGT"),
    ("DNA_N", "ACGTN"),
    ("RNA", "ACGU"),
    ("RNA_N", "ACGUN"),
    ("PROTEIN", "ACDEFGHIKLMNPQRSTVWY"),
    ("PROTEIN_X", "ACDEFGHIKLMNPQRSTVWYX"),
    ("PROTEIN_UO", "ACDEFGHIKLMNPQRSTVWYUO"),
    ("PROTEIN_UOX", "ACDEFGHIKLMNPQRSTVWYUOX"),
    ("NCBI_PROTEIN", "ARNDCQEGHILKMFPSTWYVBZX"),
    ("IUPAC_DNA", "ATGCSWRYKMBVHDN"),
]

ALL_127 = "".join(chr(c) for c in range(128) if c != ord("-"))

# symbols -> exact ValueError text
INVALID = [
    ("", "ulmora: alphabet must be non-empty"),
    ("-" + ALL_127, "ulmora: alphabet may have at most 127 symbols"),
    ("AC-", "ulmora: '-' cannot be an alphabet symbol; it is reserved as the gap marker in "
            "aligned sequences"),
    ("A-B-", "ulmora: '-' cannot be an alphabet symbol; it is reserved as the gap marker in "
             "aligned sequences"),
    ("ACA", 'ulmora: duplicate symbol \'A\' in alphabet "ACA"'),
    ("ACGA", 'ulmora: duplicate symbol \'A\' in alphabet "ACGA"'),
    ("AA-", 'ulmora: duplicate symbol \'A\' in alphabet "AA-"'),
    ("ACé", "ulmora: alphabet symbols must be ASCII; got a byte >= 0x80 (a non-ASCII character "
            "encoded as UTF-8?)"),
    ("é-", "ulmora: alphabet symbols must be ASCII; got a byte >= 0x80 (a non-ASCII character "
           "encoded as UTF-8?)"),
    # Unprintable bytes are shown escaped, and a later non-ASCII byte cannot
    # break the message's text.
    ("\x00\x00", "ulmora: duplicate symbol '\\x00' in alphabet \"\\x00\\x00\""),
    ("AAé", 'ulmora: duplicate symbol \'A\' in alphabet "AA\\xc3\\xa9"'),
    ("A\nA", 'ulmora: duplicate symbol \'A\' in alphabet "A\\x0aA"'),
]


@pytest.mark.parametrize("symbols,message", INVALID)
def test_invalid_alphabets_raise_in_check_order(symbols, message):
    with pytest.raises(ValueError) as exc:
        u.Alphabet.get(symbols)
    assert str(exc.value) == message
    # Nothing was interned: the same request fails the same way.
    with pytest.raises(ValueError):
        u.Alphabet.get(symbols)


def test_largest_alphabet_is_valid():
    a = u.Alphabet.get(ALL_127)
    assert a.size == 127 and len(a) == 127
    assert a.symbols == ALL_127
    assert a.index_of("\x00") == 0 and a.index_of("\x7f") == 126


@pytest.mark.parametrize("name,symbols", BUILTIN)
def test_builtin_alphabets_are_the_interned_objects(name, symbols):
    a = getattr(u, name)
    assert a is u.Alphabet.get(symbols)
    assert a == u.Alphabet.get(symbols)
    assert a.symbols == symbols and a.size == len(symbols) == len(a)


def test_interning_is_by_symbol_string():
    assert u.Alphabet.get("TGCA") is not u.DNA
    assert u.Alphabet.get("TGCA") != u.DNA
    assert u.Alphabet.get("TGCA") is u.Alphabet.get("TGCA")


def test_equality_with_other_types_is_not_an_error():
    assert (u.DNA == "ACGT") is False
    assert (u.DNA != "ACGT") is True
    assert (u.DNA == 4) is False


def test_alphabet_has_no_constructor():
    with pytest.raises(TypeError):
        u.Alphabet()
    with pytest.raises(TypeError):
        u.Alphabet("ACGT")


def test_get_refuses_bytes():
    with pytest.raises(TypeError):
        u.Alphabet.get(b"ACGT")


@pytest.mark.parametrize("c,expected", [("G", 2), ("A", 0), ("N", -1), ("a", -1), ("\x00", -1)])
def test_index_of(c, expected):
    assert u.DNA.index_of(c) == expected
    assert u.DNA.contains(c) is (expected >= 0)


@pytest.mark.parametrize("bad", ["AC", "", "é", b"A", 65, None])
@pytest.mark.parametrize("method", ["index_of", "contains"])
def test_single_character_arguments_are_type_checked(method, bad):
    with pytest.raises(TypeError):
        getattr(u.DNA, method)(bad)


def test_encode():
    assert u.DNA.encode("GATTACA") == [2, 0, 3, 3, 0, 1, 0]
    assert u.DNA.encode("") == []
    assert u.PROTEIN.encode("Y") == [19]


ENCODE_ERRORS = [
    ("GAN", 'ulmora: character \'N\' (0x4e) at position 2 is not in alphabet "ACGT"'),
    ("ACGx", 'ulmora: character \'x\' (0x78) at position 3 is not in alphabet "ACGT"'),
    ("acgt", 'ulmora: character \'a\' (0x61) at position 0 is not in alphabet "ACGT"'),
    # A non-ASCII character is reported by its first UTF-8 byte, escaped.
    ("ACé", 'ulmora: character \'\\xc3\' (0xc3) at position 2 is not in alphabet "ACGT"'),
    ("A\x00", 'ulmora: character \'\\x00\' (0x00) at position 1 is not in alphabet "ACGT"'),
    ("A\tC", 'ulmora: character \'\\x09\' (0x09) at position 1 is not in alphabet "ACGT"'),
]


@pytest.mark.parametrize("s,message", ENCODE_ERRORS)
def test_encode_errors(s, message):
    with pytest.raises(ValueError) as exc:
        u.DNA.encode(s)
    assert str(exc.value) == message


@pytest.mark.parametrize("bad", [b"ACGT", ["A"], None])
def test_encode_refuses_non_str(bad):
    with pytest.raises(TypeError):
        u.DNA.encode(bad)


def test_decode():
    assert u.DNA.decode([3, 0]) == "TA"
    assert u.DNA.decode((0, 1, 2, 3)) == "ACGT"
    assert u.DNA.decode([]) == ""
    assert u.PROTEIN.decode(range(20)) == u.PROTEIN.symbols


@pytest.mark.parametrize("indices", [[4], [0, 1, 255], [3, 4]])
def test_decode_index_out_of_alphabet_is_value_error(indices):
    with pytest.raises(ValueError, match=r"^ulmora: "):
        u.DNA.decode(indices)


@pytest.mark.parametrize("indices", [[256], [-1], "01", b"\x00", [0.0], None])
def test_decode_argument_types(indices):
    with pytest.raises(TypeError):
        u.DNA.decode(indices)


def test_repr():
    assert repr(u.PROTEIN) == 'Alphabet("ACDEFGHIKLMNPQRSTVWY")'
    assert repr(u.DNA) == 'Alphabet("ACGT")'
    assert len(u.IUPAC_DNA) == 15
    # Control characters are valid symbols but are shown escaped.
    assert repr(u.Alphabet.get("A\x01\x7f")) == 'Alphabet("A\\x01\\x7f")'


def test_too_long_sequence_is_refused_when_encoded():
    # One symbol over the bound; kept as a single byte string so that the
    # refusal, not the encoding, is what this exercises.
    s = "A" * (2**30)
    with pytest.raises(ValueError) as exc:
        u.DNA.encode(s)
    assert str(exc.value) == "ulmora: sequence of 1073741824 symbols is too long (at most 1073741823)"
