// Python classes of single pairs: SeqPair over float and SeqPairDouble over
// double, standalone (a private one-pair batch) or views batch[i]. One
// registration routine for both, so the twins have the same members,
// argument names, defaults, kinds and docstrings.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "batch/bind_common.h"
#include "batch/seq_pair_batch.h"
#include "dp/isa.h"
#include "module/bindings.h"
#include "module/long_objects.h"
#include "module/options.h"

namespace ulmora {

namespace {

using namespace nb::literals;

constexpr const char* kInitDoc =
    "One sequence pair, aligned on the calling thread.\n"
    "  gap_model : \"linear\" | \"affine\"\n"
    "  mode      : \"global\" | \"local\"\n"
    "  grad_mode : \"hard\" | \"soft\" | \"none\"\n"
    "  kernel    : \"auto\" (default) | \"scalar_fallback\" | \"sse2\" | \"avx2\" |\n"
    "              \"avx512\" \u2014 bit-exact speed knob (Viterbi path).\n"
    "  traceback : \"auto\" (default) | \"pointers\" | \"scores\" | \"hirschberg\"\n"
    "              | \"hirschberg_pmax\" \u2014 see SeqPairBatch.\n"
    "A pair taken from a batch (batch[i]) is a view of that batch's pair i: its\n"
    "results are the batch's, and its settings (params, fill, soft options,\n"
    "hb_cutoff) are the batch's too \u2014 set them on the batch.";

constexpr const char* kAllocDpDoc =
    "Deprecated no-op (there are no per-pair DP tables to allocate).";

constexpr const char* kSetParamsDoc =
    "Swap alignment parameters (a standalone pair; a batch's pair takes the\n"
    "batch's set_params).  Invalidates the score, gradient and stored path\n"
    "(aligned() raises until the next align); guide_j is kept for realign_banded().";

constexpr const char* kAlignFullDoc =
    "Full DP: score, guide and stored path.  The gradient is computed but held:\n"
    "compute_grad() releases it.";

// The macro is itself a run of string literals, so the compiler joins it to the line before; the
// \n there is what separates the two sentences.
constexpr const char* kRealignBandedDoc =
    "Banded DP centred on the current guide path, under the current params.\n"
    ULMORA_OWN_GUIDE_BAND_DOC;

constexpr const char* kComputeGradDoc =
    "Release the gradient of the last align_full() / realign_banded().";

constexpr const char* kScoreAndGradDoc =
    "align_full() then compute_grad().  Returns (score, AlignParams grad).\n"
    "Raises if grad_mode is \"none\".";

constexpr const char* kDropDpDoc =
    "Free the stored path (aligned() raises until the next align).  Score,\n"
    "released gradient and guide_j remain valid.";

constexpr const char* kAlignedDoc =
    "Return the alignment as a pair of gapped strings (seq_a, seq_b).";

constexpr const char* kCoordinatesDoc =
    "The alignment as Biopython-style coordinates: an int64 array of shape (2, k),\n"
    "row 0 positions in seq_a and row 1 in seq_b, with a column at the start, at\n"
    "each change between aligned and gap columns, and at the end.  Pass it to\n"
    "Bio.Align.Alignment([seq_a, seq_b], coordinates).  A local alignment starts\n"
    "where its path starts.  Same availability as aligned().";

constexpr const char* kFormattedDoc =
    "Pretty-printed alignment block, wrapped at `width` columns (0 = no wrap).";

constexpr const char* kScoreDoc = "Alignment score, or None if not yet computed.";
constexpr const char* kGradDoc = "Gradient as an AlignParams object, or None if not computed.";
constexpr const char* kGuideJDoc =
    "Current alignment as a guide_j vector (length m+1), or None.";

constexpr const char* kTracebackDoc =
    "The resolved traceback mode (never \"auto\"): \"pointers\" | \"scores\" |\n"
    "\"hirschberg\" | \"hirschberg_pmax\" \u2014 see SeqPairBatch.traceback.";

constexpr const char* kDpValidDoc =
    "Whether a stored path is available (aligned(), coordinates()).";

constexpr const char* kHbCutoffDoc =
    "Hirschberg base-case size in rows \u2014 see SeqPairBatch.hb_cutoff.";

constexpr const char* kFillDoc = "Full-DP simd fill at double precision \u2014 see SeqPairBatch.fill.";

constexpr const char* kSoftImplDoc = ULMORA_SOFT_IMPL_DOC;
constexpr const char* kSoftTemperatureDoc = ULMORA_SOFT_TEMPERATURE_DOC;

constexpr const char* kAllocDpDeprecated =
    "SeqPair.alloc_dp() does nothing and is deprecated: the DP runs on a worker buffer, there "
    "are no pair tables to allocate";

using Int64Array2 = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>, nb::c_contig>;

// Options parsed in the order traceback, kernel, grad_mode, mode, gap_model,
// before anything is allocated.
template <class T>
void construct_pair(SeqPairT<T>* self, std::string_view seq_a, std::string_view seq_b,
                    const AlignParams& params, std::string_view gap_model, std::string_view mode,
                    std::string_view grad_mode, std::string_view kernel,
                    std::string_view traceback) {
    // All five strings are parsed into locals first, so a bad one throws while self is still raw
    // storage. With several bad options, the first in this order is the one reported: a bad
    // traceback hides a bad mode.
    const std::int32_t tb = parse_traceback(traceback);
    const std::int32_t level = parse_isa_level(kernel);
    const auto grad = static_cast<std::int32_t>(parse_grad_mode(grad_mode));
    const auto align = static_cast<std::int32_t>(parse_mode(mode));
    const auto gaps = static_cast<std::int32_t>(parse_gap_model(gap_model));
    // One string per element type, built on the first call: "SeqPair()" for float,
    // "SeqPairDouble()" for double. Being static, its c_str() outlives every guard that is given
    // it.
    static const std::string call = std::string(ClassNames<T>::pair) + "()";
    // pin and use are named locals so that both last until the function returns and therefore span
    // the standalone() call below; as unnamed temporaries they would end on their own line. They
    // are released in reverse order, use before pin.
    const IsaPin pin;
    const ParamsInUse use(params, call.c_str());
    // nanobind hands __init__ allocated but unconstructed memory, so the pair has to be built
    // there with placement new; assigning to *self would treat raw bytes as a live object.
    new (self) SeqPairT<T>(SeqPairT<T>::standalone(seq_a, seq_b, params, gaps, align, grad, level, tb));
}

// A fresh (2, k) array owning its copy: rows, then columns.
Int64Array2 coordinates_array(const std::vector<std::int64_t>& flat) {
    // flat holds row 0 and then row 1, each k long, which is the C-contiguous layout of shape (2,
    // k). For example {0,3,3,5, 0,3,4,6} has size 8, so k = 4: three aligned columns, one letter
    // of seq_b against a gap, then two aligned columns.
    const std::size_t k = flat.size() / 2;
    // An empty input still gets one element, so the array of shape (2, 0) points at real storage.
    auto* data = new std::int64_t[flat.size() > 0 ? flat.size() : 1];
    std::copy(flat.begin(), flat.end(), data);
    nb::capsule owner;
    try {
        // Until the capsule exists nothing owns the buffer, and creating it can throw; the catch
        // below covers just that gap. From here on the capsule's deleter frees the buffer, so it
        // must not be deleted by hand after the try block.
        owner = nb::capsule(data, [](void* p) noexcept { delete[] static_cast<std::int64_t*>(p); });
    } catch (...) {
        delete[] data;
        throw;
    }
    // The array holds a reference to owner, so the buffer lives as long as the array or any NumPy
    // view of it.
    return Int64Array2(data, {std::size_t{2}, k}, owner);
}

// Shared by the gap_model, mode and grad_mode getters. The batch's check comes before the lookup,
// so when it throws, no name is produced from v.
template <class T>
const char* problem_name(const SeqPairT<T>& p, std::int32_t v, const char* (*name)(std::int32_t)) {
    p.batch_->require_problem_type_();
    return name(v);
}

}  // namespace

template <class T>
void register_seq_pair(nb::module_& m) {
    using Pair = SeqPairT<T>;
    // Runs before nb::class_ because nanobind ties a C++ type to one Python class; when adoption
    // succeeds, no class is created and no member is added here.
    if (adopt_registered_class<Pair>(m, ClassNames<T>::pair)) return;
    // dynamic_attr gives instances a __dict__, so Python code can attach attributes of its own to
    // a pair.
    nb::class_<Pair> cls(m, ClassNames<T>::pair, nb::dynamic_attr());
    // Bound with cls.def and not def_method: the wrapper opens a BatchCall on the object before
    // the body runs, and here the object is not constructed yet.
    cls.def("__init__", &construct_pair<T>, "seq_a"_a, "seq_b"_a, "params"_a,
            "gap_model"_a = "affine", "mode"_a = "global", "grad_mode"_a = "hard",
            "kernel"_a = "auto", "traceback"_a = "auto", kInitDoc);
    // Although it does no work, it still goes through the wrapper, so it is refused like any other
    // member while another call of the batch runs.
    def_method<Pair>(cls, "alloc_dp", [](Pair&) { warn_deprecated(kAllocDpDeprecated); }, kAllocDpDoc);
    // Both arguments are plain handles. self as a handle selects the called_object overload that
    // casts, and params is converted by cast_align_params inside the body, thus after the
    // BatchCall is opened; a typed parameter would be converted by nanobind before the wrapper is
    // entered.
    def_method<Pair>(cls,
        "set_params",
        [](nb::handle self, nb::handle params) {
            Pair& p = nb::cast<Pair&>(self);
            p.set_params(cast_align_params(params));
        },
        "params"_a, kSetParamsDoc);
    def_method<Pair>(cls, "align_full", [](Pair& p) { p.align_full(); }, kAlignFullDoc);
    def_method<Pair>(cls,
        "realign_banded", [](Pair& p, std::int32_t bandwidth) { p.realign_banded(bandwidth); },
        "bandwidth"_a, kRealignBandedDoc);
    def_method<Pair>(cls, "compute_grad", [](Pair& p) { p.compute_grad(); }, kComputeGradDoc);
    def_method<Pair>(cls, "score_and_grad", [](Pair& p) { return p.score_and_grad(); }, kScoreAndGradDoc);
    def_method<Pair>(cls, "drop_dp", [](Pair& p) { p.drop_dp(); }, kDropDpDoc);
    def_method<Pair>(cls,
        "aligned",
        [](const Pair& p) {
            const auto [a, b] = p.aligned();
            return std::pair<nb::str, nb::str>(ascii_str_with_looks(a), ascii_str_with_looks(b));
        },
        kAlignedDoc);
    def_method<Pair>(cls,
        "coordinates", [](const Pair& p) { return coordinates_array(p.coordinates()); },
        kCoordinatesDoc);
    def_method<Pair>(cls,
        "formatted", [](const Pair& p, std::int32_t width) { return ascii_str_with_looks(p.formatted(width)); },
        "width"_a = 60, kFormattedDoc);
    def_readonly<Pair>(cls,
        "score",
        [](const Pair& p) -> nb::object {
            // The test is for presence, not value: a score of 0.0 reaches Python as 0.0, and None
            // means there is no score.
            const auto s = p.score();
            return s ? nb::cast(*s) : nb::none();
        },
        kScoreDoc);
    def_readonly<Pair>(cls,
        "grad",
        [](const Pair& p) -> nb::object {
            // Not const, so that the gradient can be moved into the new Python object instead of
            // copied.
            auto g = p.grad();
            return g ? nb::cast(std::move(*g)) : nb::none();
        },
        kGradDoc);
    def_readonly<Pair>(cls,
        "guide_j",
        [](Pair& p) -> nb::object {
            const auto g = p.guide_j();
            if (!g) return nb::none();
            return int_list_with_looks(g->data(), g->size());
        },
        kGuideJDoc);
    def_readonly<Pair>(cls,
        "traceback", [](const Pair& p) { return std::string(traceback_name(p.traceback())); },
        kTracebackDoc);
    // status() is a set of bits, and each of these properties masks out one. The parentheses
    // matter: != binds tighter than &, so without them the flag would be compared with 0 first.
    def_readonly<Pair>(cls, "path_valid",
                    [](const Pair& p) { return (p.status() & PairStatus::PathValid) != 0; });
    def_readonly<Pair>(cls, "score_valid",
                    [](const Pair& p) { return (p.status() & PairStatus::ScoreValid) != 0; });
    def_readonly<Pair>(cls, "grad_valid",
                    [](const Pair& p) { return (p.status() & PairStatus::GradValid) != 0; });
    // Reads its own bit, DpValid, not the PathValid bit behind path_valid.
    def_readonly<Pair>(cls,
        "dp_valid", [](const Pair& p) { return (p.status() & PairStatus::DpValid) != 0; },
        kDpValidDoc);
    // Setters refuse a view (its settings are its batch's); a bad option
    // string is refused first, on a view too.
    def_property<Pair>(cls,
        "hb_cutoff", [](const Pair& p) { return p.settings().hb_cutoff; },
        [](Pair& p, std::int32_t v) { p.standalone_settings_("hb_cutoff").set_hb_cutoff(v); },
        kHbCutoffDoc);
    def_property<Pair>(cls,
        "fill",
        [](const Pair& p) { return std::string(p.settings().fill_rowwise ? "rowwise" : "striped"); },
        [](Pair& p, std::string_view v) {
            // Parsed before the settings are fetched, so a bad string leaves both fields as they
            // were.
            const std::uint8_t rowwise = parse_fill(v);
            BatchSettings& s = p.standalone_settings_("fill");
            s.fill_rowwise = rowwise;
            // The getter reports fill_rowwise alone, so an explicit choice also clears
            // fill_interpair; otherwise an earlier nonzero value would stay in force beside the
            // new fill.
            s.fill_interpair = 0;
        },
        kFillDoc);
    def_property<Pair>(cls,
        "soft_impl", [](const Pair& p) { return std::string(soft_impl_name(p.settings().soft_impl)); },
        [](Pair& p, std::string_view v) {
            const std::int32_t impl = parse_soft_impl(v);
            p.standalone_settings_("soft_impl").soft_impl = impl;
        },
        kSoftImplDoc);
    def_property<Pair>(cls,
        "soft_temperature", [](const Pair& p) { return p.settings().soft_temperature; },
        [](Pair& p, double t) { p.standalone_batch_("soft_temperature").set_soft_temperature(t); },
        kSoftTemperatureDoc);
    def_readonly<Pair>(cls, "gap_model", [](const Pair& p) {
        return std::string(problem_name(p, p.batch_->gap_model_, gap_model_name));
    });
    def_readonly<Pair>(cls, "mode", [](const Pair& p) {
        return std::string(problem_name(p, p.batch_->mode_, mode_name));
    });
    def_readonly<Pair>(cls, "grad_mode", [](const Pair& p) {
        return std::string(problem_name(p, p.batch_->grad_mode_, grad_mode_name));
    });
    def_readonly<Pair>(cls, "seq_a", [](const Pair& p) { return ascii_str_with_looks(p.seq_a()); });
    def_readonly<Pair>(cls, "seq_b", [](const Pair& p) { return ascii_str_with_looks(p.seq_b()); });
    // The batch a view belongs to (None for a standalone pair). The view
    // itself keeps that batch alive, so this is only a read-out.
    def_readonly<Pair>(cls, "_owner", [](const Pair& p) -> nb::object {
        // A standalone pair has a batch_ too, its private one, so the view test must come first to
        // report None for it.
        if (!p.is_view()) return nb::none();
        // nb::find looks up the Python object that already wraps this batch and creates none, so
        // the result is the same object the view was taken from.
        return nb::find(*p.batch_);
    });
    // Must run after the definitions above, since it fetches each property from the class, and a
    // misspelt name raises during registration. The list matches the properties registered without
    // a docstring; a new one of that kind has to be added here.
    for (const char* name : {"path_valid", "score_valid", "grad_valid", "gap_model", "mode",
                             "grad_mode", "seq_a", "seq_b", "_owner"})
        drop_property_doc(cls, name);
}

// The template is defined in this source file, so other files can link only against these two
// instantiations. Another element type needs a line here and a ClassNames specialization.
template void register_seq_pair<float>(nb::module_& m);
template void register_seq_pair<double>(nb::module_& m);

}  // namespace ulmora
