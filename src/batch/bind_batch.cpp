// Python classes of the batch and pair objects: SeqPairBatch and SeqPair over
// float, SeqPairBatchDouble and SeqPairDouble over double. One registration
// routine per class family, instantiated for both element types, so the twins
// have the same members, argument names, defaults and docstrings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "batch/seq_pair_batch.h"
#include "dp/isa.h"
#include "module/bindings.h"
#include "module/options.h"
#include "module/str_seq.h"

namespace ulmora {

namespace {

using namespace nb::literals;

template <class T>
struct ClassNames;
template <>
struct ClassNames<float> {
    static constexpr const char* batch = "SeqPairBatch";
    static constexpr const char* pair = "SeqPair";
};
template <>
struct ClassNames<double> {
    static constexpr const char* batch = "SeqPairBatchDouble";
    static constexpr const char* pair = "SeqPairDouble";
};

constexpr const char* kUntypedDeprecated =
    "SeqPairBatch() without gap_model, mode and grad_mode is deprecated: a batch holds one "
    "problem type, now fixed by the first add_many(); pass them here, e.g. "
    "SeqPairBatch(gap_model=\"affine\", mode=\"local\", grad_mode=\"hard\")";

constexpr const char* kAddManyDeprecated =
    "add_many(gap_model=..., mode=..., grad_mode=...) is deprecated: a batch holds one problem "
    "type; pass them to the SeqPairBatch constructor";

constexpr const char* kIndexOutOfRange = "SeqPairBatch index out of range";

constexpr const char* kInitDoc =
    "A batch of sequence pairs of ONE problem type, aligned in parallel.\n"
    "  gap_model : \"affine\" (default) | \"linear\"\n"
    "  mode      : \"global\" (default) | \"local\"\n"
    "  grad_mode : \"hard\" (default) | \"soft\" | \"none\"\n"
    "     \u2014 every pair in the batch; naming any of the three fixes the type (the\n"
    "     others take their defaults).  Naming none is the deprecated form: the\n"
    "     first add_many() then fixes the type.\n"
    "  n_threads=0 (default) uses the PHYSICAL core count among the CPUs this\n"
    "  process may run on (its affinity mask; falling back to the allowed\n"
    "  logical count): this DP is stall-bound, so SMT siblings\n"
    "  contend and the logical count measured up to 1.44x slower.\n"
    "  traceback : \"auto\" (default) | \"pointers\" | \"scores\" | \"hirschberg\"\n"
    "              | \"hirschberg_pmax\"\n"
    "     \u2014 what the DP retains in order to recover predecessors.\n"
    "     \"auto\": affine Full at float32 uses \"hirschberg_pmax\" for both\n"
    "     global and local; at float64, global uses \"hirschberg\" and local\n"
    "     uses \"pointers\".  Linear uses pointers (small problems keep\n"
    "     scores); banded uses score tables.  The prefix-max carry is\n"
    "     1.5-3.9x faster on homologous data, with measured float32 shortfall\n"
    "     ~5e-4.  Ask for \"hirschberg\" to use the exact carry.\n"
    "     \"pointers\" records 1 byte/cell/state during the fill (3 B/cell);\n"
    "     \"scores\" keeps VM/VX/VY and re-derives the argmax (12 B/cell).  Those\n"
    "     two are bit-identical; pointers is smaller and 1.4-2.2x faster.\n"
    "     \"hirschberg\" is divide-and-conquer in O(n) memory at ~2x the cell\n"
    "     work; it never splits below hb_cutoff, so pairs that short run the\n"
    "     exact pointers fill and are bit-exact, and only longer pairs take a\n"
    "     valid-but-different subgradient.  Full DP only, affine or linear,\n"
    "     global or local; asking for it on a banded problem throws.\n"
    "     Above hb_cutoff it needs non-negative gap penalties (linear ignores\n"
    "     opens).  An explicit request raises on negative penalties; auto\n"
    "     uses pointers instead, increasing memory from linear to O(m*n).\n"
    "     \"hirschberg_pmax\" is the same algorithm with the VY gap carry\n"
    "     computed by a closed-form prefix max instead of the serial chain.\n"
    "     It is the ONE mode here that can return a SUBOPTIMAL path: the ramp\n"
    "     k*gap_extend_a is added and subtracted again, costing a rounding that\n"
    "     grows with the column index.  It is the float32 \"auto\" default and\n"
    "     opt-in at double; it stays bit-identical across ISA levels but not\n"
    "     with any other mode.\n"
    "Pairs live in the batch's own arrays (codes, scores, guides, gradients, a few\n"
    "hundred bytes per pair) and are aligned on per-thread buffers.";

constexpr const char* kAddManyDoc =
    "Append the pairs (seqs_a[i], seqs_b[i]) under `params` (one segment: params\n"
    "may differ between add_many() calls; set_params() replaces them all).\n"
    "Sequences are validated and encoded in parallel; a bad character raises and\n"
    "adds nothing.  gap_model / mode / grad_mode: deprecated (the type is the\n"
    "batch's); if given they must match it.";

constexpr const char* kGetItemDoc =
    "Pair i as a SeqPair view (score, grad, guide_j, aligned(), ...).";

constexpr const char* kSetParamsDoc =
    "Set the params of every pair (one alphabet).  Clears the cached scores,\n"
    "gradients and stored paths; guides stay, for banded_grad().";

constexpr const char* kTracebackDoc =
    "The traceback mode the batch was constructed with \u2014 \"auto\" (the\n"
    "default) is reported as-is (read batch[i].traceback for the mode it\n"
    "resolves to).  See the constructor docstring for what each retains.";

using OptionalStr = std::optional<std::string_view>;

// Parsing comes first, the deprecation warning next and the object last, so
// that a refused call leaves nothing behind.
template <class T>
void construct_batch(SeqPairBatchT<T>* self, std::int32_t n_threads, std::string_view traceback,
                     OptionalStr gap_model, OptionalStr mode, OptionalStr grad_mode) {
    BatchSettings settings;
    settings.traceback = parse_traceback(traceback);
    settings.n_threads = n_threads;
    if (!gap_model && !mode && !grad_mode) {
        warn_deprecated(kUntypedDeprecated);
        new (self) SeqPairBatchT<T>(settings);
        return;
    }
    const auto grad = static_cast<std::int32_t>(parse_grad_mode(grad_mode.value_or("hard")));
    const auto align = static_cast<std::int32_t>(parse_mode(mode.value_or("global")));
    const auto gaps = static_cast<std::int32_t>(parse_gap_model(gap_model.value_or("affine")));
    new (self) SeqPairBatchT<T>(settings, gaps, align, grad);
}

template <class T>
void add_many_entry(nb::handle self, const StrSeq& seqs_a, const StrSeq& seqs_b,
                    nb::handle params, OptionalStr gap_model, OptionalStr mode,
                    OptionalStr grad_mode, std::string_view kernel) {
    SeqPairBatchT<T>& batch = nb::cast<SeqPairBatchT<T>&>(self);
    const AlignParams& p = cast_align_params(params);
    std::int32_t gaps = static_cast<std::int32_t>(GapModel::Affine);
    std::int32_t align = static_cast<std::int32_t>(AlignMode::Global);
    std::int32_t grad = static_cast<std::int32_t>(GradMode::Hard);
    if (gap_model) gaps = static_cast<std::int32_t>(parse_gap_model(*gap_model));
    if (mode) align = static_cast<std::int32_t>(parse_mode(*mode));
    if (grad_mode) grad = static_cast<std::int32_t>(parse_grad_mode(*grad_mode));
    const std::int32_t level = parse_isa_level(kernel);
    bool gaps_given = gap_model.has_value();
    bool align_given = mode.has_value();
    bool grad_given = grad_mode.has_value();
    // Warning hooks run Python code here; the views stay valid because
    // seqs_a and seqs_b hold every string they point into.
    if (gaps_given || align_given || grad_given) warn_deprecated(kAddManyDeprecated);
    if (!batch.typed()) gaps_given = align_given = grad_given = true;
    batch.add_many(seqs_a.views, seqs_b.views, p, gaps, gaps_given, align, align_given, grad,
                   grad_given, level);
}

template <class T>
nb::object get_item(nb::handle self, std::int64_t i) {
    SeqPairBatchT<T>& batch = nb::cast<SeqPairBatchT<T>&>(self);
    if (!batch.typed()) throw nb::index_error(kIndexOutOfRange);
    const auto n = static_cast<std::int64_t>(batch.pair_count_());
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw nb::index_error(kIndexOutOfRange);
    SeqPairT<T> view;
    view.batch_ = &batch;
    view.index_ = static_cast<std::size_t>(i);
    return nb::cast(std::move(view), nb::rv_policy::move);
}

}  // namespace

template <class T>
void register_seq_pair(nb::module_& m) {
    using Pair = SeqPairT<T>;
    if (adopt_registered_class<Pair>(m, ClassNames<T>::pair)) return;
    nb::class_<Pair>(m, ClassNames<T>::pair)
        .def_prop_ro("seq_a", [](const Pair& p) { return p.seq_a(); })
        .def_prop_ro("seq_b", [](const Pair& p) { return p.seq_b(); })
        // The batch a view belongs to (None for a standalone pair). The view
        // itself keeps that batch alive, so this is only a read-out.
        .def_prop_ro("_owner", [](const Pair& p) -> nb::object {
            if (p.owned_ || p.batch_ == nullptr) return nb::none();
            return nb::find(*p.batch_);
        });
}

template <class T>
void register_seq_pair_batch(nb::module_& m) {
    using Batch = SeqPairBatchT<T>;
    if (adopt_registered_class<Batch>(m, ClassNames<T>::batch)) return;
    nb::class_<Batch> cls(m, ClassNames<T>::batch, nb::dynamic_attr());
    cls.def("__init__", &construct_batch<T>, "n_threads"_a = 0, "traceback"_a = "auto",
            nb::kw_only(), "gap_model"_a = nb::none(), "mode"_a = nb::none(),
            "grad_mode"_a = nb::none(), kInitDoc);
    cls.def("add_many", &add_many_entry<T>, "seqs_a"_a, "seqs_b"_a, "params"_a,
            "gap_model"_a = nb::none(), "mode"_a = nb::none(), "grad_mode"_a = nb::none(),
            "kernel"_a = "auto", kAddManyDoc);
    cls.def("__len__", [](const Batch& b) { return b.size(); });
    // The view keeps its batch alive from the binding library's side, where
    // Python code cannot reach the reference.
    cls.def("__getitem__", &get_item<T>, "i"_a, nb::keep_alive<0, 1>(), kGetItemDoc);
    cls.def(
        "set_params",
        [](nb::handle self, nb::handle params) {
            Batch& batch = nb::cast<Batch&>(self);
            batch.set_params(cast_align_params(params));
        },
        "params"_a, kSetParamsDoc);
    cls.def_prop_ro(
        "traceback",
        [](const Batch& b) { return std::string(traceback_name(b.settings_().traceback)); },
        kTracebackDoc);
    cls.def_prop_ro("n_threads", [](const Batch& b) { return b.settings_().n_threads; });
}

template void register_seq_pair<float>(nb::module_& m);
template void register_seq_pair<double>(nb::module_& m);
template void register_seq_pair_batch<float>(nb::module_& m);
template void register_seq_pair_batch<double>(nb::module_& m);

}  // namespace ulmora
