// Python classes of the value types: Alphabet, SubstMatrix, AlignParams,
// BatchResult, and the module's utility functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include "dp/isa.h"
#include "module/arrays.h"
#include "module/caller_seq.h"
#include "module/bindings.h"
#include "module/errors.h"
#include "module/long_objects.h"
#include "module/options.h"
#include "module/value_types.h"

// Binds the extension's value classes and module functions to Python through nanobind, in three
// registration functions that each take the module object. A class is first offered to
// adopt_registered_class and is defined here only when that returns false. Matrices come in as
// contiguous float64 views that the constructors read during the call, and go out as fresh copies
// with their own capsule. Attribute setters and in-place operators on AlignParams pass through
// ParamsInUse::check_change before they write, while the plain operators return a result and skip
// that check. Alphabet must be bound before the built-in alphabets are published, because casting
// one to Python needs its registered class.
#define ULMORA_STR2(x) #x
// The extra level lets the argument expand before # turns it into text. With __GNUC__ defined as
// 15, ULMORA_STR gives "15", while ULMORA_STR2 used directly would give "__GNUC__".
#define ULMORA_STR(x) ULMORA_STR2(x)
#if defined(__clang__)
// Clang has to be tested before GCC, since it also defines __GNUC__ and would otherwise report
// itself as gcc.
#define ULMORA_COMPILER_ID \
    "clang " ULMORA_STR(__clang_major__) "." ULMORA_STR(__clang_minor__) "." ULMORA_STR(__clang_patchlevel__)
#elif defined(__GNUC__)
#define ULMORA_COMPILER_ID \
    "gcc " ULMORA_STR(__GNUC__) "." ULMORA_STR(__GNUC_MINOR__) "." ULMORA_STR(__GNUC_PATCHLEVEL__)
#else
#define ULMORA_COMPILER_ID "unknown 0"
#endif

namespace ulmora {

namespace {

using namespace nb::literals;

// The reference policy gives Python a wrapper that never deletes the Alphabet, so the object
// behind the pointer has to outlive every wrapper. A copying or owning policy would break the
// equality bound below, which compares addresses.
nb::object alphabet_to_python(const Alphabet* a) {
    return nb::cast(a, nb::rv_policy::reference);
}

// PyModule_AddObjectRef takes its own reference and does not steal the caller's, so value can
// release its reference normally on return. On failure it leaves a Python exception set, which
// nb::python_error picks up and carries through the C++ frames.
void module_set_attr(nb::module_& m, const char* name, nb::object value) {
    if (PyModule_AddObjectRef(m.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

// Bytes of the caller's str, by view: UTF-8 as the binding library delivers it.
nb::list encode_to_list(const Alphabet& alphabet, std::string_view s) {
    std::vector<std::uint8_t> codes;
    encode_into(alphabet, s, codes);
    return int_list_with_looks(codes.data(), codes.size());
}

// Maps each index back to its symbol, the reverse of encode. The text is produced in pieces: the
// lambda receives a start position k, a count and a destination for that piece alone. Indices are
// tested against the alphabet size before they are used as a subscript, so with the 4 symbols of
// ACGT index 3 gives T and index 4 raises, naming its position in the whole input rather than in
// the piece.
nb::str decode(const Alphabet& alphabet, const IndexSeq& index_seq) {
    // This has to come before codes is used, so that a sequence whose reading failed raises its
    // own error instead of being decoded.
    index_seq.raise_if_unread();
    const std::vector<std::uint8_t>& indices = index_seq.codes;
    const std::string& symbols = alphabet.symbols();
    const std::string out = string_with_looks(indices.size(), [&](std::uint64_t k, std::uint64_t count, char* dst) {
        for (std::uint64_t t = k; t < k + count; ++t) {
            const std::uint8_t i = indices[t];
            if (i >= alphabet.size())
                throw std::invalid_argument("ulmora: index " + std::to_string(i) + " at position " +
                                            std::to_string(t) + " is out of range for alphabet " +
                                            quoted(symbols) + " of size " + std::to_string(alphabet.size()));
            // t counts over the whole input and dst starts at the piece, hence the subtraction: in
            // a piece with k = 1000, position 1003 goes to dst[3].
            dst[t - k] = symbols[i];
        }
    });
    return ascii_str_with_looks(out);
}

// Takes a new reference to the existing Python object. Python rebinds the left-hand name to
// whatever an in-place operator returns, so returning this object keeps p += q on the same p, and
// other names for it see the change.
nb::object self_object(nb::handle h) { return nb::borrow(h); }

// A gap field as a property; the setter refuses while a running call reads
// the parameters.
template <double AlignParams::*Field>
auto gap_getter() {
    // The field is a template argument, not a capture, so each gap field gets its own stateless
    // getter.
    return [](const AlignParams& p) { return p.*Field; };
}
// change is kept as a bare pointer inside the returned lambda, which lives as long as the
// property. Pass only text with static lifetime, such as the string literals used below.
template <double AlignParams::*Field>
auto gap_setter(const char* change) {
    // The check runs before the assignment, so a refused change leaves the field at its old value.
    return [change](AlignParams& p, double v) {
        ParamsInUse::check_change(p, change);
        p.*Field = v;
    };
}

// The two limits in this text are the largest float and double divided by 2^33, for example
// 3.4028e38 / 8589934592 = 3.9614e28. They are written out by hand, so a change to the limit
// itself must be repeated here.
constexpr const char* kAlignParamsDoc =
    "Alignment parameters: a substitution matrix bundled with asymmetric gap costs.\n"
    "\n"
    "alphabet: string of N symbols giving the row/column order of the N\u00d7N matrix\n"
    "(default: canonical amino-acid order ACDEFGHIKLMNPQRSTVWY).\n"
    "gap_open_a / gap_extend_a: penalties for gaps in sequence A (Y state).\n"
    "gap_open_b / gap_extend_b: penalties for gaps in sequence B (X state).\n"
    "All gap values default to 0.0.  Aligning refuses NaN, a +inf substitution, a\n"
    "-inf gap cost (a -inf substitution or a +inf gap forbids the move) and any\n"
    "finite value of magnitude beyond the largest value of the call's precision\n"
    "divided by 2^33 (3.9614078895948927e+28 in float calls, 2.0927902484106781e+298\n"
    "in double ones), past which sums along a path could overflow.\n"
    "An AlignParams always has an alphabet, so a zero gradient accumulator is\n"
    "built from one of the matrices in use rather than from a default-constructed\n"
    "object.";

}  // namespace

// The order inside matters: the loop over the built-in alphabets casts Alphabet pointers to
// Python, which fails unless the class has been registered or adopted first.
void register_value_types(nb::module_& m) {
    if (!adopt_registered_class<Alphabet>(m, "Alphabet")) {
        // No __init__ is bound here; Python code obtains an alphabet through get or a module
        // constant. Because get interns by symbol string, comparing addresses in __eq__ is enough
        // to compare symbols, and is_operator makes a comparison with a foreign type return
        // NotImplemented instead of raising TypeError. The casts to unsigned char keep a byte
        // above 127 from becoming a negative value where char is signed.
        nb::class_<Alphabet>(m, "Alphabet")
            .def_static(
                "get", [](std::string_view symbols) { return Alphabet::get(symbols); }, "symbols"_a,
                nb::rv_policy::reference,
                "Return the interned Alphabet for `symbols`, creating it if new.\n"
                "Calling this twice with the same symbols returns the same object.")
            .def_prop_ro(
                "symbols", [](const Alphabet& a) { return a.symbols(); },
                "The symbol string, in index order.")
            .def_prop_ro(
                "size", [](const Alphabet& a) { return a.size(); }, "Number of symbols, N.")
            .def(
                "index_of", [](const Alphabet& a, char c) { return a.index_of(static_cast<unsigned char>(c)); },
                "c"_a, "Index of character `c`, or -1 if it is not in this alphabet.")
            .def(
                "contains", [](const Alphabet& a, char c) { return a.contains(static_cast<unsigned char>(c)); },
                "c"_a)
            .def("encode", &encode_to_list, "s"_a,
                 "Validate and encode `s` to a list of alphabet indices.\n"
                 "Raises ValueError on any character outside the alphabet.\n"
                 "Case is significant: 'd' is not 'D'.")
            .def("decode", &decode, "indices"_a)
            .def("__len__", [](const Alphabet& a) { return a.size(); })
            .def(
                "__eq__", [](const Alphabet& a, const Alphabet& b) { return &a == &b; },
                nb::is_operator())
            .def("__repr__", [](const Alphabet& a) {
                return "Alphabet(\"" + escaped(a.symbols()) + "\")";
            });
    }

    // Interned at import, in this order, so they exist before any user call.
    static const struct {
        // The attribute name the alphabet gets on the module.
        const char* name;
        // The position of a symbol is its code, so the order is part of the meaning and must not
        // be rearranged. C is code 1 in PROTEIN but 4 in NCBI_PROTEIN, and T is 3 in DNA but 1 in
        // IUPAC_DNA. DNA_N appends N as code 4 and so keeps the codes of DNA.
        const char* symbols;
    } builtin[] = {
        {"DNA", "ACGT"},
        {"DNA_N", "ACGTN"},
        {"RNA", "ACGU"},
        {"RNA_N", "ACGUN"},
        {"PROTEIN", "ACDEFGHIKLMNPQRSTVWY"},
        {"PROTEIN_X", "ACDEFGHIKLMNPQRSTVWYX"},
        {"PROTEIN_UO", "ACDEFGHIKLMNPQRSTVWYUO"},
        {"PROTEIN_UOX", "ACDEFGHIKLMNPQRSTVWYUOX"},
        {"NCBI_PROTEIN", "ARNDCQEGHILKMFPSTWYVBZX"},
        {"IUPAC_DNA", "ATGCSWRYKMBVHDN"},
    };
    // Runs outside the class test above, so the module receives these constants whether Alphabet
    // was defined here or adopted.
    for (const auto& b : builtin) module_set_attr(m, b.name, alphabet_to_python(Alphabet::get(b.symbols)));

    if (!adopt_registered_class<SubstMatrix>(m, "SubstMatrix")) {
        nb::class_<SubstMatrix>(m, "SubstMatrix")
            .def(
                "__init__",
                [](SubstMatrix* self, MatrixArg matrix, std::string_view alphabet) {
                    // nanobind passes raw storage to __init__, so the object is built in place;
                    // assigning to *self would use an object that does not exist yet. Rows and
                    // columns are passed separately because the argument type fixes two dimensions
                    // but not a square shape. The data may belong to an array converted for this
                    // call only, so the constructor must copy the values and not keep the pointer.
                    new (self) SubstMatrix(matrix.data(), matrix.shape(0), matrix.shape(1), alphabet);
                },
                "matrix"_a, "alphabet"_a = kDefaultAlphabet,
                "Construct from an (N, N) float64 numpy array.\n"
                "alphabet: string of N symbols in row/column order (default: canonical AA order "
                "ACDEFGHIKLMNPQRSTVWY).")
            .def("score", &SubstMatrix::score, "a"_a, "b"_a,
                 "Return substitution score for the two given single-character strings.")
            .def(
                "to_matrix",
                [](const SubstMatrix& s) { return to_float64_matrix(s.matrix, s.alphabet->size()); },
                "Export as an (N, N) float64 numpy array in alphabet order.")
            .def_prop_ro(
                "size", [](const SubstMatrix& s) { return s.alphabet->size(); }, "Alphabet size N.")
            .def_prop_ro(
                "alphabet", [](const SubstMatrix& s) { return s.alphabet->symbols(); },
                "Alphabet string (length N) defining row/column order.");
    }

    if (!adopt_registered_class<AlignParams>(m, "AlignParams")) {
        // The two __init__ overloads are told apart by their first argument: an array with an
        // optional alphabet string, or a SubstMatrix that brings its own alphabet. __rmul__
        // repeats __mul__ so that 2.0 * p works as well as p * 2.0.
        nb::class_<AlignParams>(m, "AlignParams")
            .def(
                "__init__",
                [](AlignParams* self, MatrixArg matrix, std::string_view alphabet, double go_a,
                   double ge_a, double go_b, double ge_b) {
                    // The four gap costs are adjacent doubles, so swapping two of them still
                    // compiles. The order is open then extend for a, then open then extend for b,
                    // the same as in the lambda's parameters and the Python argument names.
                    new (self) AlignParams(matrix.data(), matrix.shape(0), matrix.shape(1), alphabet,
                                           go_a, ge_a, go_b, ge_b);
                },
                "matrix"_a, "alphabet"_a = kDefaultAlphabet, "gap_open_a"_a = 0.0,
                "gap_extend_a"_a = 0.0, "gap_open_b"_a = 0.0, "gap_extend_b"_a = 0.0, kAlignParamsDoc)
            .def(
                "__init__",
                [](AlignParams* self, const SubstMatrix& matrix, double go_a, double ge_a, double go_b,
                   double ge_b) { new (self) AlignParams(matrix, go_a, ge_a, go_b, ge_b); },
                "matrix"_a, "gap_open_a"_a = 0.0, "gap_extend_a"_a = 0.0, "gap_open_b"_a = 0.0,
                "gap_extend_b"_a = 0.0,
                "Construct from a SubstMatrix (which carries its own alphabet) plus gap costs.\n"
                "Preferred over the (array, alphabet) form \u2014 no risk of an alphabet mismatch.")
            .def(
                "to_dict",
                [](const AlignParams& p) {
                    nb::dict d;
                    // The array is a copy, so writing into it does not touch p. The copy reads N *
                    // N doubles from p.matrix, 16 for an alphabet of 4 symbols, so the vector must
                    // hold at least that many.
                    d["matrix"] = to_float64_matrix(p.matrix, p.alphabet->size());
                    d["alphabet"] = p.alphabet->symbols();
                    d["gap_open_a"] = p.gap_open_a;
                    d["gap_extend_a"] = p.gap_extend_a;
                    d["gap_open_b"] = p.gap_open_b;
                    d["gap_extend_b"] = p.gap_extend_b;
                    return d;
                },
                "Return the parameters as a dict: 'matrix' (N\u00d7N array), 'alphabet', and the\n"
                "four gap fields. Convenient for inspecting a gradient.")
            .def_prop_rw(
                "matrix", [](const AlignParams& p) { return p.substitution(); },
                [](AlignParams& p, const SubstMatrix& s) {
                    // Checked first, so a refused assignment leaves both the matrix and the gap
                    // costs as they were.
                    ParamsInUse::check_change(p, "matrix = ...");
                    p.set_substitution(s);
                })
            .def_prop_rw("gap_open_a", gap_getter<&AlignParams::gap_open_a>(),
                         gap_setter<&AlignParams::gap_open_a>("gap_open_a = ..."))
            .def_prop_rw("gap_extend_a", gap_getter<&AlignParams::gap_extend_a>(),
                         gap_setter<&AlignParams::gap_extend_a>("gap_extend_a = ..."))
            .def_prop_rw("gap_open_b", gap_getter<&AlignParams::gap_open_b>(),
                         gap_setter<&AlignParams::gap_open_b>("gap_open_b = ..."))
            .def_prop_rw("gap_extend_b", gap_getter<&AlignParams::gap_extend_b>(),
                         gap_setter<&AlignParams::gap_extend_b>("gap_extend_b = ..."))
            .def("__add__", [](const AlignParams& p, const AlignParams& o) { return p + o; }, "other"_a)
            .def(
                "__iadd__",
                [](nb::pointer_and_handle<AlignParams> self, const AlignParams& o) {
                    // Only the left operand is checked, as it is the one written; o is just read.
                    // self carries both the C++ pointer for the arithmetic and the Python handle
                    // to return.
                    ParamsInUse::check_change(*self.p, "+=");
                    *self.p += o;
                    return self_object(self.h);
                },
                "other"_a)
            .def("__mul__", [](const AlignParams& p, double f) { return p * f; }, "factor"_a)
            .def("__rmul__", [](const AlignParams& p, double f) { return p * f; }, "factor"_a)
            .def(
                "__imul__",
                [](nb::pointer_and_handle<AlignParams> self, double f) {
                    ParamsInUse::check_change(*self.p, "*=");
                    *self.p *= f;
                    return self_object(self.h);
                },
                "factor"_a)
            .def("__neg__", [](const AlignParams& p) { return -p; })
            .def("__sub__", [](const AlignParams& p, const AlignParams& o) { return p - o; }, "other"_a)
            .def(
                "__isub__",
                [](nb::pointer_and_handle<AlignParams> self, const AlignParams& o) {
                    ParamsInUse::check_change(*self.p, "-=");
                    *self.p -= o;
                    return self_object(self.h);
                },
                "other"_a);
    }
}

void register_utilities(nb::module_& m) {
    m.def(
        "compiled_with", []() -> std::string { return ULMORA_COMPILER_ID; },
        "The compiler and version that built this extension, e.g. \"gcc 15.2.1\" or\n"
        "\"clang 18.1.3\".\n"
        "\n"
        "Captured at compile time: the reliable way to tell which toolchain built the\n"
        "loaded module (the two compilers differ measurably on the SIMD kernels, and\n"
        "one of them strips the object file's comment section).");
    constexpr const char* kSimdIsaDoc =
        "Which instruction set the simd Viterbi kernels are dispatched to on this\n"
        "CPU: \"sse2\" | \"avx2\" | \"avx512\", the x86 levels this build has.  An\n"
        "alias for get_isa_level().\n"
        "\n"
        "Worth checking before you conclude the simd kernel did not help.  This\n"
        "build carries every level and picks one at load; \"sse2\" (two doubles per\n"
        "vector) is the fallback for CPUs without AVX2.  A modern CPU should report \"avx2\" or "
        "better.\n"
        "\n"
        "Plain \"avx\" is never selected: it is a measured regression on Bulldozer/\n"
        "Piledriver, whose FP unit splits every 256-bit operation into two 128-bit\n"
        "halves, so AVX-only CPUs run the sse2 level.  Set ULMORA_ISA, or call\n"
        "set_isa_level(), to force a level (one the CPU cannot run falls back).";
    // Reads the current level on each call, so a later set_isa_level shows up at once. Binding the
    // same lambda as simd_isa and get_isa_level keeps the two from ever disagreeing.
    auto level_name = []() -> std::string { return isa_level_name(current_isa_level()); };
    m.def("simd_isa", level_name, kSimdIsaDoc);
    m.def(
        "available_isa_levels",
        []() {
            // The scalar entry is put in by hand ahead of the levels from runnable_isa_levels. The
            // names keep the order of that function, so the promised weakest-first order depends
            // on it.
            std::vector<std::string> names{"scalar_fallback"};
            for (int level : runnable_isa_levels()) names.emplace_back(isa_level_name(level));
            return names;
        },
        "The ISA levels this CPU can actually run, weakest first (e.g. [\"scalar_fallback\", "
        "\"sse2\", \"avx2\"]).");
    m.def("get_isa_level", level_name,
          "The ISA level the striped affine kernel is currently dispatched to.");
    m.def(
        "set_isa_level", [](std::string_view level) { set_isa_level(level); }, "level"_a,
        "Force the striped kernel's ISA level (for testing).  You may force any\n"
        "level the CPU supports \u2014 forcing *down* (e.g. \"sse2\" on an AVX2 box)\n"
        "is how a level's bit-exactness is checked on capable hardware.  Forcing a\n"
        "level the CPU cannot run raises ValueError (it would SIGILL).  NOT\n"
        "thread-safe to change while work is in flight \u2014 set it before dispatching.\n"
        "ULMORA_ISA=<level> does the same before the module loads.");
    // nb::typed changes only the signature shown to Python, to a list of int; the value returned
    // is an ordinary list. The length m+1 counts the characters of a without gaps, so "A-CG" has m
    // = 3 and gives 4 entries.
    m.def(
        "guide_j_from_aligned",
        [](std::string_view a, std::string_view b) -> nb::typed<nb::list, int> {
            const std::vector<std::int32_t> g = guide_j_from_aligned(a, b);
            return int_list_with_looks(g.data(), g.size());
        },
        "a_aligned"_a, "b_aligned"_a,
        "Convert a pair of aligned strings (using '-' for gaps) to a guide_j vector.\n"
        "Returns a list of length m+1 where guide_j[i] = column j after consuming i\n"
        "characters of a.");
}

// The two properties differ in ownership. Each read of scores copies the whole vector into a new
// array, so a loop should read it once and writes to it do not reach the result. grad refers to
// the AlignParams inside the result and keeps that result alive, so changing a gap field through
// it changes the stored gradient. Reading grad needs AlignParams to be registered by then, which
// register_value_types sees to.
void register_batch_result(nb::module_& m) {
    if (!adopt_registered_class<BatchResult>(m, "BatchResult")) {
        nb::class_<BatchResult>(m, "BatchResult")
            .def_prop_ro(
                "scores", [](const BatchResult& r) { return to_float64_array(r.scores); },
                // The array owns its fresh copy; a property's default policy
                // (reference_internal) would try to give it a second owner.
                nb::rv_policy::move, "Alignment scores, shape (N,).")
            .def_prop_ro(
                "grad", [](BatchResult& r) -> AlignParams& { return r.grad; },
                nb::rv_policy::reference_internal,
                "Summed gradient over the batch as an AlignParams object.");
    }
}

}  // namespace ulmora
