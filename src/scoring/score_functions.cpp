// The four score-only module functions, for one precision per registration.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "scoring/frame.h"
#include "scoring/scoring.h"

namespace ulmora {

using namespace nb::literals;

// Full solver: the score-only routine; banded solver: the banded Viterbi fill.
template <class T, GapModel G, AlignMode M>
double module_score(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                    std::int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                    std::string_view kernel) {
    // The lambda is generic because run_one_pair may hand it a full or a banded solver; it runs
    // the fill and returns the score to run_one_pair, whose double is the result of the call.
    return run_one_pair<T, G, M>(
        seq_a, seq_b, params, band, aligned_a, aligned_b, kernel,
        [&params](auto& solver, DpWorkspace<T>& ws) -> double {
            using S = std::remove_reference_t<decltype(solver)>;
            double score = 0.0;
            // Decided at compile time for each solver type, so the branch not taken is never
            // instantiated and score_only need not exist on the banded solver.
            if constexpr (std::is_same_v<S, FullDp<T, G, M>>) {
                score = solver.score_only(ws);
            } else {
                // The fill has to come first, since viterbi_score is read from the solver right
                // after it.
                solver.compute_viterbi(ws);
                score = solver.viterbi_score;
            }
            // The check sees the raw score, before exported_score turns it into the returned
            // value; nullptr stands for the gradient that a score-only call does not have.
            check_module_result<T>(score, nullptr, params);
            return exported_score(score);
        });
}

namespace {

template <class T, GapModel G, AlignMode M>
void def_score(nb::module_& m, const char* base, const char* suffix, const char* doc) {
    // "nw_score" with suffix "_double" becomes "nw_score_double"; with "" it stays "nw_score".
    const std::string name = std::string(base) + suffix;
    m.def(name.c_str(), as_module_call(name, &module_score<T, G, M>), "seq_a"_a, "seq_b"_a,
          "params"_a, "band"_a = 0, "aligned_a"_a = "", "aligned_b"_a = "", "kernel"_a = "auto", doc);
}

// T selects the solvers and suffix only the names, so the caller must pass a matching pair. In the
// local entries the macro is a string literal that joins the one before it, leaving doc a single
// const char*.
template <class T>
void register_for(nb::module_& m, const char* suffix) {
    def_score<T, GapModel::Linear, AlignMode::Global>(
        m, "nw_score", suffix, "Needleman-Wunsch global alignment score (linear gap penalty).");
    def_score<T, GapModel::Linear, AlignMode::Local>(
        m, "sw_score", suffix,
        "Smith-Waterman local alignment score (linear gap penalty)."
        ULMORA_LOCAL_MODE_DOC);
    def_score<T, GapModel::Affine, AlignMode::Global>(
        m, "nw_score_affine", suffix,
        "Needleman-Wunsch global alignment score (affine gap penalty).");
    def_score<T, GapModel::Affine, AlignMode::Local>(
        m, "sw_score_affine", suffix,
        "Smith-Waterman local alignment score (affine gap penalty)."
        ULMORA_LOCAL_MODE_DOC);
}

}  // namespace

void register_score_functions(nb::module_& m, const char* suffix) {
    // Comparing as a string_view compares the characters, not the pointers. Any other suffix binds
    // the float solvers and is still appended to the names.
    if (std::string_view(suffix) == "_double")
        register_for<double>(m, suffix);
    else
        register_for<float>(m, suffix);
}

}  // namespace ulmora
