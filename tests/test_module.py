import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ulmora_ext as u


def test_module_docstring_is_one_line_naming_the_module():
    assert "ulmora_ext" in u.__doc__
    assert "\n" not in u.__doc__.strip()


def test_registration_order():
    names = [n for n in vars(u) if not n.startswith("__")]
    expected = ["Alphabet", "DNA", "DNA_N", "RNA", "RNA_N", "PROTEIN", "PROTEIN_X", "PROTEIN_UO",
                "PROTEIN_UOX", "NCBI_PROTEIN", "IUPAC_DNA", "SubstMatrix", "AlignParams",
                "compiled_with", "simd_isa", "available_isa_levels", "get_isa_level",
                "set_isa_level", "guide_j_from_aligned"]
    assert names[:len(expected)] == expected
    assert names.index("BatchResult") > names.index("guide_j_from_aligned")


def test_import_facts():
    assert u.DNA is u.Alphabet.get("ACGT")
    for cls in (u.Alphabet, u.BatchResult):
        with pytest.raises(TypeError):
            cls()


def test_compiled_with_names_compiler_and_version():
    assert re.fullmatch(r"(gcc|clang) \d+\.\d+\.\d+", u.compiled_with())


def test_align_params_overloads_dispatch_on_argument_type():
    m = np.eye(20)
    from_array = u.AlignParams(m)
    from_matrix = u.AlignParams(u.SubstMatrix(m))
    assert from_array.to_dict()["alphabet"] == from_matrix.to_dict()["alphabet"]
    np.testing.assert_array_equal(from_array.to_dict()["matrix"], from_matrix.to_dict()["matrix"])


DOCSTRINGS = [
    (u.Alphabet.get, "Return the interned Alphabet for `symbols`, creating it if new.\n"
                     "Calling this twice with the same symbols returns the same object."),
    (u.Alphabet.symbols, "The symbol string, in index order."),
    (u.Alphabet.size, "Number of symbols, N."),
    (u.Alphabet.index_of, "Index of character `c`, or -1 if it is not in this alphabet."),
    (u.Alphabet.encode, "Validate and encode `s` to a list of alphabet indices.\n"
                        "Raises ValueError on any character outside the alphabet.\n"
                        "Case is significant: 'd' is not 'D'."),
    (u.SubstMatrix.score, "Return substitution score for the two given single-character strings."),
    (u.SubstMatrix.to_matrix, "Export as an (N, N) float64 numpy array in alphabet order."),
    (u.SubstMatrix.size, "Alphabet size N."),
    (u.SubstMatrix.alphabet, "Alphabet string (length N) defining row/column order."),
    (u.AlignParams.to_dict, "Return the parameters as a dict: 'matrix' (N\u00d7N array), "
                            "'alphabet', and the\nfour gap fields. Convenient for inspecting a "
                            "gradient."),
    (u.AlignParams.__init__, "Construct from a SubstMatrix (which carries its own alphabet) plus "
                             "gap costs.\nPreferred over the (array, alphabet) form \u2014 no "
                             "risk of an alphabet mismatch."),
    (u.available_isa_levels, "The ISA levels this CPU can actually run, weakest first (e.g. "
                             "[\"scalar_fallback\", \"sse2\", \"avx2\"])."),
    (u.get_isa_level, "The ISA level the striped affine kernel is currently dispatched to."),
    (u.guide_j_from_aligned, "Convert a pair of aligned strings (using '-' for gaps) to a guide_j "
                             "vector.\nReturns a list of length m+1 where guide_j[i] = column j "
                             "after consuming i\ncharacters of a."),
    (u.compiled_with, "The compiler and version that built this extension, e.g. \"gcc 15.2.1\" "
                      "or\n\"clang 18.1.3\"."),
]


@pytest.mark.parametrize("obj,text", DOCSTRINGS)
def test_docstrings(obj, text):
    assert text in obj.__doc__


def all_docstrings():
    """(qualified name, docstring) of the module, its submodules, their classes
    and every member of those."""
    out = []
    modules = [u] + [v for v in vars(u).values() if type(v) is type(u)]
    for mod in modules:
        out.append((mod.__name__, mod.__doc__))
        for name, obj in vars(mod).items():
            out.append((mod.__name__ + "." + name, getattr(obj, "__doc__", None)))
            if isinstance(obj, type):
                for member, value in vars(obj).items():
                    out.append((mod.__name__ + "." + name + "." + member,
                                getattr(value, "__doc__", None)))
    return [(name, doc) for name, doc in out if isinstance(doc, str)]


# Names of things this extension does not have: other products, removed
# classes, a packaging it does not ship, levels of other platforms, and a
# module path that does not import.
ABSENT = ["Tarnello", "BatchAligner", "wheel", "neon", "AArch64", "ulmora.logistic"]


def test_docstrings_name_only_what_the_module_has():
    docs = all_docstrings()
    assert len(docs) > 150
    assert any("logistic" in name and "step() and fit_alpha()" in doc for name, doc in docs)
    found = [(name, word) for name, doc in docs for word in ABSENT if word in doc]
    assert found == []


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("import_in_main_first", [False, True])
def test_subinterpreters_are_refused_with_import_error(import_in_main_first):
    si = pytest.importorskip("_xxsubinterpreters")
    del si
    code = f"""
        import _xxsubinterpreters as si
        if {import_in_main_first}:
            import ulmora_ext
        interp = si.create()
        try:
            si.run_string(interp, "import ulmora_ext")
        except Exception as e:
            print("refused:", e)
        else:
            print("imported")
        """
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert "refused: <class 'ImportError'>" in r.stdout
    assert "does not support loading in subinterpreters" in r.stdout


def test_a_fresh_interpreter_imports_and_exits_cleanly():
    r = run_python("import ulmora_ext; print(ulmora_ext.DNA)")
    assert r.returncode == 0
    assert r.stdout.strip() == 'Alphabet("ACGT")'
    assert "leaked" not in r.stderr
