// The soft-gradient module functions: one pair through the soft path on the
// calling thread, returning (T*log Z(params/T), expected counts under params/T).
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/soft_grad.h"
#include "module/options.h"
#include "module/value_types.h"
#include "scoring/frame.h"
#include "scoring/scoring.h"

namespace ulmora {

namespace {

using namespace nb::literals;

template <class T, GapModel G, AlignMode M>
nb::tuple module_soft_grad(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                           std::int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                           std::string_view kernel, std::string_view soft_impl, double temperature) {
    // Captured by reference below: after_encode writes it and configure reads it, so a change of
    // order between those two would leave the default in force.
    std::int32_t impl = SoftImpl::Scaled;
    // A refusal for memory names the routes this function's callers have:
    // its own band=, its hard-gradient form (whose traceback is the one that
    // auto gives), score-only. The banded solver checks at its load, before
    // the banded Viterbi spans, the full one here, after every argument check.
    const RouteContext route = soft_route_context<T, G, M>(params, Traceback::Auto, SoftCaller::Function);
    // Both solver types go through this one body; only the full one takes the memory check first,
    // where -1 in place of a band means unbanded.
    auto run = [&](auto& solver, DpWorkspace<T>& ws) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(solver)>, FullDp<T, G, M>>)
            check_soft_memory(pair_extent<G>(solver), -1, route);
        solver.compute_forward_back(ws);
        // A fresh accumulator over the alphabet of params, because add_soft_grad adds into what it
        // is given.
        AlignParams grad(params.alphabet);
        // Reads what compute_forward_back left in the solver and ws, so it cannot move above that
        // call.
        add_soft_grad(solver, ws, grad);
        // Score and gradient are checked together before the tuple is built, so a result the check
        // refuses never reaches the caller.
        check_module_result<T>(solver.log_z, &grad, params);
        return make_score_grad_tuple(solver.log_z, grad);
    };
    // Parsing is deferred to this callback instead of being done at the top, so a bad soft_impl
    // string is reported at the point where run_one_pair calls it, not ahead of the other argument
    // checks.
    auto after_encode = [&] { impl = parse_soft_impl(soft_impl); };
    // Must run before the problem is loaded: the banded solver checks its memory at the load and
    // needs soft_route by then.
    auto configure = [&](auto& solver) {
        solver.soft_impl = impl;
        solver.set_soft_temperature(temperature);
        solver.soft_route = route;
    };
    return run_one_pair<T, G, M>(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel, run,
                                 after_encode, configure);
}

// Starts with a blank line so that it reads as its own paragraph, also after the local-mode text
// that the sw functions already carry in first_line.
constexpr const char* kSoftDocTail =
    "\n\nsoft_impl: \"scaled\" (default) | \"scaled_or_log\" | \"log\" -- see SeqPairBatch.soft_impl.\n"
    "temperature: T > 0; returns (T*log Z(params/T), expected counts under params/T) -- see "
    "SeqPairBatch.soft_temperature.";

template <class T, GapModel G, AlignMode M>
void def_soft(nb::module_& m, const char* base, const char* suffix, const char* first_line) {
    const std::string name = std::string(base) + suffix;
    const std::string doc = std::string(first_line) + kSoftDocTail;
    // The defaults give an unguided call with band 0. At temperature 1.0 the returned T*log
    // Z(params/T) is plain log Z(params), and the counts are those under params itself.
    m.def(name.c_str(), as_module_call(name, &module_soft_grad<T, G, M>), "seq_a"_a, "seq_b"_a,
          "params"_a, "band"_a = 0, "aligned_a"_a = "", "aligned_b"_a = "", "kernel"_a = "auto",
          "soft_impl"_a = "scaled", "temperature"_a = 1.0, doc.c_str());
}

// The affine names carry the word before "soft_grad", unlike the score functions, which end in it:
// "nw_affine_soft_grad_double" here, "nw_score_affine_double" there.
template <class T>
void register_soft_for(nb::module_& m, const char* suffix) {
    def_soft<T, GapModel::Linear, AlignMode::Global>(
        m, "nw_soft_grad", suffix,
        "NW global: returns (log_Z, AlignParams grad) \u2014 soft gradient (linear gap).");
    def_soft<T, GapModel::Linear, AlignMode::Local>(
        m, "sw_soft_grad", suffix,
        "SW local: returns (log_Z, AlignParams grad) \u2014 soft gradient (linear gap)."
        ULMORA_LOCAL_MODE_DOC);
    def_soft<T, GapModel::Affine, AlignMode::Global>(
        m, "nw_affine_soft_grad", suffix,
        "NW global: returns (log_Z, AlignParams grad) \u2014 soft gradient (affine gap).");
    def_soft<T, GapModel::Affine, AlignMode::Local>(
        m, "sw_affine_soft_grad", suffix,
        "SW local: returns (log_Z, AlignParams grad) \u2014 soft gradient (affine gap)."
        ULMORA_LOCAL_MODE_DOC);
}

}  // namespace

void register_soft_functions(nb::module_& m, const char* suffix) {
    // The same rule as for the score functions: only the exact text "_double" selects double, and
    // everything else falls to float.
    if (std::string_view(suffix) == "_double") register_soft_for<double>(m, suffix);
    else register_soft_for<float>(m, suffix);
}

}  // namespace ulmora
