// The Python submodule `logistic`: the Step class and the functions
// probabilities, fit_alpha and step (one overload per batch class).
#include <cstdio>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "batch/seq_pair_batch.h"
#include "logistic/logistic.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace ulmora {

namespace {

using namespace nb::literals;
using logistic::Step;

// fit_alpha() and step() send readers here for the label rule, so it has to stay complete. The
// quoted error text repeats what raise_no_bracket builds, with M as the mean to five significant
// digits: labels 1 and 2 are reported as averaging 1.5.
constexpr const char* kModuleDoc =
    "A binary logistic link over per-pair alignment scores: P(y = 1) =\n"
    "expit(alpha + score).  The likelihood that step() and fit_alpha()\n"
    "maximise.  Every sum is taken over fixed blocks of elements, so results\n"
    "do not depend on n_threads (0 = ulmora's default thread count).\n"
    "\n"
    "Labels are not checked; the caller must ensure each is in [0, 1], a 0/1\n"
    "class label or a soft label (a target probability: the likelihood is\n"
    "then the Bernoulli cross-entropy), and that they are not all 0 and not\n"
    "all 1.  Otherwise the likelihood has no finite maximum: labels that\n"
    "average below 0 or above 1 make fit_alpha() and step() raise\n"
    "RuntimeError (\"could not bracket the root: the labels average M,\n"
    "outside (0, 1), so no finite intercept fits them\"), and labels that\n"
    "average exactly 0 or 1 (all 0, all 1) may give a meaningless alpha\n"
    "instead of raising.";

constexpr const char* kAlphaDoc = "The fitted intercept.";
// A pair with label 1 and p = 0.8 enters with weight 0.2, one with label 0 and the same p with
// weight -0.8.
constexpr const char* kGradDoc = "sum_i (y_i - p_i) grad_i at the fitted alpha, as an AlignParams.";
constexpr const char* kProbabilitiesDoc = "expit(alpha + scores) as a float64 array.";

constexpr const char* kFitAlphaDoc =
    "The intercept maximising the likelihood, from alpha0: plain Newton steps\n"
    "while |step| <= 1, otherwise a bracketed safeguarded Newton (rtsafe).\n"
    "Exact to rounding from any start.  labels: each in [0, 1] (0/1 class\n"
    "labels or soft labels), not all 0 and not all 1; not checked, see the\n"
    "ulmora_ext.logistic module doc.  Raises ValueError on a non-finite score,\n"
    "label, alpha0 or tol, or a negative tol.";

constexpr const char* kStepDoc =
    "One iteration's logistic work over a batch whose scores and gradients are\n"
    "cached (call score_and_grad() first).  Returns a Step: the fitted\n"
    "intercept (alpha, as fit_alpha()), and\n"
    "grad = sum_i (labels[i] - expit(alpha + score_i)) * grad_i, as\n"
    "weighted_grad() would return it.  labels: float64 array, one per pair,\n"
    "each in [0, 1] (0/1 class labels or soft labels), not all 0 and not all\n"
    "1; not checked, see the ulmora_ext.logistic module doc.  Uses the batch's\n"
    "n_threads; the result does not depend on it.  Raises ValueError, before\n"
    "fitting, on a pair whose score is -inf (it has no alignment of finite\n"
    "score under these parameters: drop it or relax the forbidden moves)\n"
    "and on a label that is not finite.";

// Measures first, then writes, because %f has no useful upper length: 0.5 takes 8 characters
// ("0.500000"), while an alpha near 1e300 takes more than 300.
std::string step_repr(const Step& s) {
    const int length = std::snprintf(nullptr, 0, "%f", s.alpha);
    // A negative length reports a formatting error and leaves the string empty; the second call
    // then has room for the terminator alone.
    std::string digits(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The size passed includes the terminator, which lands on the string's own closing null.
    // Without the + 1 the last digit would be cut off.
    std::snprintf(digits.data(), digits.size() + 1, "%f", s.alpha);
    return "Step(alpha=" + digits + ")";
}

// Computes straight into the buffer that the returned array exposes, so the result is not copied.
// Empty scores give an array of length 0.
Float64Array1 probabilities_entry(VectorArg scores, double alpha, int n_threads) {
    const std::size_t n = scores.shape(0);
    double* out = nullptr;
    nb::capsule owner = new_float64_buffer(n, out);
    logistic::probabilities(scores.data(), n, alpha, out, n_threads);
    // The array holds a reference to the capsule, which keeps the buffer alive after this function
    // returns.
    return Float64Array1(out, {n}, owner);
}

double fit_alpha_entry(VectorArg scores, VectorArg labels, double alpha0, int n_threads, double tol,
                       int max_newton, int maxiter) {
    // logistic::fit_alpha takes one length for both pointers, so a shorter labels array would be
    // read past its end.
    if (scores.shape(0) != labels.shape(0))
        throw std::invalid_argument("ulmora.logistic: scores and labels must have the same length (" +
                                    std::to_string(scores.shape(0)) + " vs " +
                                    std::to_string(labels.shape(0)) + ")");
    // The null pointer means no derivatives at alpha0 are at hand, so the fit evaluates them
    // itself; logistic::step passes its own.
    return logistic::fit_alpha(scores.data(), labels.data(), scores.shape(0), alpha0, n_threads, tol,
                               max_newton, maxiter, nullptr);
}

template <class T>
Step step_entry(const SeqPairBatchT<T>& batch, VectorArg labels, double alpha0) {
    // Named so that it lives until logistic::step has returned; an unnamed temporary would end
    // with this statement.
    const BatchCall<T> call(batch, "logistic", "step", true, false);
    // The label count goes along because logistic::step compares it with the number of pairs
    // before it reads a label.
    return logistic::step<T>(batch, labels.data(), labels.shape(0), alpha0);
}

// The submodule as a new module object. The binding library reuses a
// module of the same dotted name that sys.modules still lists, which after a
// second import or a reload is the earlier one: every function would be
// registered again beside its first copy, as a second overload. The earlier
// submodule leaves sys.modules; its contents are cleared at exit like those
// of an earlier module (objects of the first import may still use it).
nb::module_ fresh_submodule(nb::module_& parent, const char* name, const char* doc) {
    nb::object modules = nb::module_::import_("sys").attr("modules");
    // Must equal the name def_submodule forms, parent name, dot, child name, or the pop below
    // misses the earlier entry.
    const nb::str dotted(nb::str("{}.{}").format(parent.attr("__name__"), name));
    // The None default covers a first import, where a plain pop would raise KeyError.
    nb::object earlier = modules.attr("pop")(dotted, nb::none());
    if (!earlier.is_none())
        nb::module_::import_("atexit").attr("register")(earlier.attr("__dict__").attr("clear"));
    return parent.def_submodule(name, doc);
}

}  // namespace

void register_logistic(nb::module_& m) {
    nb::module_ sub = fresh_submodule(m, "logistic", kModuleDoc);
    // Once the class is adopted, only its definition is skipped; the functions below are still
    // added to the new submodule. The grad property returns a reference into the Step, not a copy,
    // and reference_internal keeps that Step alive while Python holds the gradient.
    if (!adopt_registered_class<Step>(sub, "Step")) {
        // No constructor: a Step comes only from step().
        nb::class_<Step>(sub, "Step")
            .def_prop_ro("alpha", [](const Step& s) { return s.alpha; }, kAlphaDoc)
            .def_prop_ro(
                "grad", [](Step& s) -> AlignParams& { return s.grad; },
                nb::rv_policy::reference_internal, kGradDoc)
            .def("__repr__", &step_repr);
    }
    sub.def("probabilities", &probabilities_entry, "scores"_a, "alpha"_a, "n_threads"_a = 0,
            kProbabilitiesDoc);
    // tol, max_newton and maxiter default to the values logistic::step passes to the same fit, so
    // changing one side alone would let the two intercepts differ.
    sub.def("fit_alpha", &fit_alpha_entry, "scores"_a, "labels"_a, "alpha0"_a, "n_threads"_a = 0,
            "tol"_a = 1e-12, "max_newton"_a = 8, "maxiter"_a = 200, kFitAlphaDoc);
    // Both overloads share one name and docstring; the batch's class selects between them, and
    // labels are double in either case.
    sub.def("step", &step_entry<float>, "batch"_a, "labels"_a, "alpha0"_a, kStepDoc);
    sub.def("step", &step_entry<double>, "batch"_a, "labels"_a, "alpha0"_a, kStepDoc);
}

}  // namespace ulmora
