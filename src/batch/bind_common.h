// What the registrations of the batch and pair classes share: the class
// names per element type, the docstring texts that both families carry, and
// the small helpers of their member tables.
#pragma once

#include <utility>

#include <nanobind/nanobind.h>

#include "batch/seq_pair_batch.h"

namespace ulmora {

namespace nb = nanobind;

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

// The soft settings' texts; a batch adds that they apply to every pair.
#define ULMORA_SOFT_IMPL_DOC                                                          \
    "How the soft path (grad_mode=\"soft\") evaluates forward-backward.\n"             \
    "  \"scaled\" (default): probability space with exact power-of-two row\n"          \
    "     rescaling, gradient fused into the backward pass; no exp/log per cell.\n"   \
    "     Raises ValueError for a pair whose dynamic range does not fit a double\n"   \
    "     (a step score beyond ~709*T either way, or sums along a row's paths beyond\n" \
    "     the double range: log Z/T near 709 on short pairs, long runs of gap\n"      \
    "     bonuses). It admits a pair only where every result is finite, the mass\n"  \
    "     of the paths it drops is at most 2^-45 of Z (in local mode also paths\n"   \
    "     whose start or end falls below the normal range, lost by one pass or\n"   \
    "     by both: a second alignment among rows that others lift beyond the\n"     \
    "     double range, as with repeats), the counts conserve letters to 1e-9,\n"   \
    "     and what its steps round (one step's products and sums, their random\n"   \
    "     walk along the paths, and each factor exp(s/T)'s own rounding times the\n" \
    "     expected steps that repeat it) stays within the soft score's tolerance,\n" \
    "     1e-12*max(|T*log Z|, S), S the largest finite |cost| of a step the\n"     \
    "     pair's paths can take.  So at ordinary temperatures every ordinary pair\n" \
    "     keeps its precision, soft scores near zero included; refused for it are\n" \
    "     pairs whose few alignments' T*log Z a temperature far beyond their\n"     \
    "     scores would round away, with a message that says so.  A finite step\n"  \
    "     cost beyond ~708*T whose paths could weigh in Z is refused for its\n"    \
    "     range.  The verdict is the same at every level, under every\n"          \
    "     fill, banded or not, and in align().\n"                                   \
    "  \"scaled_or_log\": \"scaled\", silently falling back per pair to \"log\".\n"    \
    "  \"log\": the log-space recurrences; unlimited range, far slower.\n"             \
    "     It keeps the counts (to 2^-20) only from a temperature floor on,\n"          \
    "     (m+n)*S*2^-33, plus sqrt(m+n)*B*2^-33 in local mode (B the best local\n"     \
    "     score); below it every form refuses the pair with ValueError.\n"             \
    "Every form raises ValueError for a global pair with no alignment of finite\n"    \
    "score (each takes a forbidden move): its soft score is -inf.\n"                  \
    "The passes' soft scores agree to 1e-12*max(|T*log Z|, S), so near zero to\n"   \
    "1e-12*S and not relative to themselves (\"log\" keeps that), and their\n"      \
    "counts to 1e-12 of the largest count where the log pass holds that itself\n"   \
    "(see the README); not bit-for-bit; the hard path is unaffected."

#define ULMORA_SOFT_TEMPERATURE_DOC                                                    \
    "Soft temperature T > 0 (default 1).  The soft score becomes T*log Z(params/T)\n"  \
    "and the gradient its derivative w.r.t. params: the expected counts under\n"       \
    "params/T.  T -> 0 approaches the Viterbi score and hard counts; lower T\n"        \
    "widens the dynamic range, so the default soft_impl=\"scaled\" eventually\n"       \
    "raises (use \"scaled_or_log\" when annealing towards 0).  At a T so high\n"      \
    "that T*log Z overflows a double (near the largest double) the pair is\n"        \
    "refused with ValueError under every soft_impl, and so it is below the\n"      \
    "temperature floor that keeps its expected counts (see soft_impl), whose\n"   \
    "message names that floor."

// What a band around a pair's own last alignment can leave out; the texts
// of banded_grad and realign_banded end with it.
#define ULMORA_OWN_GUIDE_BAND_DOC                                                      \
    "The band follows the cached guide_j, whose entry for a row is the last\n"         \
    "column of the row's horizontal gap run: a run longer than the bandwidth\n"        \
    "can put part of the last alignment outside the band, and the banded score\n"      \
    "then falls below it.  Use a bandwidth at least as long as the longest\n"          \
    "horizontal run, or band around the aligned strings (aligned_a / aligned_b\n"      \
    "of align() and the module functions): their guide takes the run's first\n"       \
    "column, and their band contains the path."

// ---- Calls on a batch or a pair ----
//
// Every binding of the batch and pair classes but the constructors runs its
// body as a call of the object's batch (BatchCall), refused while another
// call of that batch runs. The wrappers take the binding's own parameters,
// so the signatures Python sees stay as they were.

template <class Obj>
const Obj& called_object(const Obj& object) {
    return object;
}
template <class Obj>
const Obj& called_object(nb::handle self) {
    return nb::cast<Obj&>(self);
}

template <class T>
BatchCall<T> call_on(const SeqPairBatchT<T>& batch, const char* name, bool method) {
    return BatchCall<T>(batch, ClassNames<T>::batch, name, method);
}
template <class T>
BatchCall<T> call_on(const SeqPairT<T>& pair, const char* name, bool method) {
    return BatchCall<T>(pair, ClassNames<T>::pair, name, method);
}

template <class Obj, class R, class Self, class... A, class F>
auto wrap_call(const char* name, bool method, F f) {
    return [f, name, method](Self self, A... args) -> R {
        const auto call = call_on(called_object<Obj>(self), name, method);
        return f(self, std::forward<A>(args)...);
    };
}

template <class Obj, class F, class R, class Self, class... A>
auto as_call_(const char* name, bool method, F f, R (F::*)(Self, A...) const) {
    return wrap_call<Obj, R, Self, A...>(name, method, f);
}

// f (a lambda or a function) as the member `name` of Obj's class.
template <class Obj, class F>
auto as_call(const char* name, bool method, F f) {
    return as_call_<Obj>(name, method, f, &F::operator());
}
template <class Obj, class R, class Self, class... A>
auto as_call(const char* name, bool method, R (*f)(Self, A...)) {
    return wrap_call<Obj, R, Self, A...>(name, method, f);
}

// cls.def, cls.def_prop_rw and cls.def_prop_ro with the functions wrapped.
template <class Obj, class Cls, class F, class... Extra>
void def_method(Cls& cls, const char* name, F f, const Extra&... extra) {
    cls.def(name, as_call<Obj>(name, true, f), extra...);
}
template <class Obj, class Cls, class Get, class Set, class... Extra>
void def_property(Cls& cls, const char* name, Get get, Set set, const Extra&... extra) {
    cls.def_prop_rw(name, as_call<Obj>(name, false, get), as_call<Obj>(name, false, set), extra...);
}
template <class Obj, class Cls, class Get, class... Extra>
void def_readonly(Cls& cls, const char* name, Get get, const Extra&... extra) {
    cls.def_prop_ro(name, as_call<Obj>(name, false, get), extra...);
}

// A property registered without a docstring would show its getter's
// signature as its text: it carries none at all.
inline void drop_property_doc(nb::handle cls, const char* name) {
    nb::getattr(cls, name).attr("__doc__") = nb::none();
}

}  // namespace ulmora
