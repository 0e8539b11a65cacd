// The four hard-gradient module functions, for one precision per registration.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include <string>
#include <string_view>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/hard_grad.h"
#include "scoring/frame.h"
#include "scoring/scoring.h"

namespace ulmora {

using namespace nb::literals;

// (score, a new AlignParams holding a copy of grad); a failed creation raises
// the pending Python error. The hard and soft functions return through here.
nb::tuple make_score_grad_tuple(double score, const AlignParams& grad) {
    nb::object s = nb::float_(exported_score(score));
    nb::object g = nb::cast(grad, nb::rv_policy::copy);
    return nb::make_tuple(s, g);
}

// The gradient starts at zero on the params' own alphabet object for every
// call, so the result never shares state with an earlier one.
template <class T, GapModel G, AlignMode M>
nb::tuple module_hard_grad(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                           std::int32_t band, std::string_view aligned_a,
                           std::string_view aligned_b, std::string_view kernel) {
    return run_one_pair<T, G, M>(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel,
                                 [&params](auto& solver, DpWorkspace<T>& ws) -> nb::tuple {
                                     solver.compute_viterbi(ws);
                                     AlignParams grad(params.alphabet);
                                     solver.add_hard_grad(ws, grad);
                                     const double score = solver.score();
                                     check_module_result<T>(score, &grad, params);
                                     return make_score_grad_tuple(score, grad);
                                 });
}

namespace {

template <class T, GapModel G, AlignMode M>
void def_grad(nb::module_& m, const char* base, const char* suffix, const char* doc) {
    const std::string name = std::string(base) + suffix;
    m.def(name.c_str(), as_module_call(name, &module_hard_grad<T, G, M>), "seq_a"_a, "seq_b"_a,
          "params"_a, "band"_a = 0, "aligned_a"_a = "", "aligned_b"_a = "", "kernel"_a = "auto", doc);
}

template <class T>
void register_for(nb::module_& m, const char* suffix) {
    def_grad<T, GapModel::Linear, AlignMode::Global>(
        m, "nw_grad", suffix,
        "NW global: returns (score, AlignParams grad) \u2014 hard subgradient (linear gap).");
    def_grad<T, GapModel::Linear, AlignMode::Local>(
        m, "sw_grad", suffix,
        "SW local: returns (score, AlignParams grad) \u2014 hard subgradient (linear gap)."
        ULMORA_LOCAL_MODE_DOC);
    def_grad<T, GapModel::Affine, AlignMode::Global>(
        m, "nw_affine_grad", suffix,
        "NW global: returns (score, AlignParams grad) \u2014 hard subgradient (affine gap).");
    def_grad<T, GapModel::Affine, AlignMode::Local>(
        m, "sw_affine_grad", suffix,
        "SW local: returns (score, AlignParams grad) \u2014 hard subgradient (affine gap)."
        ULMORA_LOCAL_MODE_DOC);
}

}  // namespace

void register_grad_functions(nb::module_& m, const char* suffix) {
    if (std::string_view(suffix) == "_double")
        register_for<double>(m, suffix);
    else
        register_for<float>(m, suffix);
}

}  // namespace ulmora
