// The one-pair frame shared by the 24 module scoring functions: guide, codes,
// workspace and one solver, created in that order on the calling thread and
// released in reverse order however the call ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "module/options.h"
#include "module/param_checks.h"
#include "module/value_types.h"

namespace ulmora {

struct NoHook {
    void operator()() const {}
    template <class Solver> void operator()(Solver&) const {}
};

// What the float functions' messages point to when double precision would do.
template <class T>
constexpr const char* kDoubleFunctions = double_forms_for<T>("the _double functions");

// Runs `run(solver, ws)` on the banded solver when band > 0 or a guide is
// given, else on the full solver. `after_encode` runs right after the pair is
// encoded and `configure(solver)` after the frame's settings, before the load,
// so that each function's own checks come at their place in the order of
// messages. The parameter values are checked last, after every argument
// check and before any alignment work. Both branches of `run` must return
// the same type.
template <class T, GapModel G, AlignMode M, class Run, class AfterEncode = NoHook,
          class Configure = NoHook>
auto run_one_pair(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                  std::int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                  std::string_view kernel, Run run, AfterEncode after_encode = {},
                  Configure configure = {}) {
    const std::vector<std::int32_t> guide = optional_guide_j(aligned_a, aligned_b);
    const EncodedPair codes = encode_pair(seq_a, seq_b, params);
    after_encode();
    DpWorkspace<T> ws;
    const std::int32_t level = parse_isa_level(kernel);
    auto set_up = [&](auto& solver, std::int32_t traceback) {
        solver.hb_cutoff = 512;
        solver.traceback = traceback;
        solver.traceback_auto = 1;
        solver.seg_width = 1;
        solver.isa_level = level;
        solver.soft_temperature = 1.0;
        configure(solver);
    };
    if (band > 0 || !guide.empty()) {
        BandedDp<T, G, M> solver;
        set_up(solver, Traceback::Pointers);
        solver.set_problem(codes.a.data(), codes.a.size(), codes.b.data(), codes.b.size(), &params,
                           band, guide);
        check_align_params(params, kDoubleFunctions<T>);
        return run(solver, ws);
    }
    FullDp<T, G, M> solver;
    set_up(solver, auto_traceback<T, G, M>());
    solver.set_problem(codes.a.data(), codes.a.size(), codes.b.data(), codes.b.size(), &params,
                       band);
    check_align_params(params, kDoubleFunctions<T>);
    return run(solver, ws);
}

// A module scoring function as registered under `name`: its body runs at the
// ISA level it starts with, holding its parameters in use (ParamsInUse).
// The wrapper takes fn's own parameters, so the signature Python sees stays.
template <class R, class... Rest>
auto as_module_call(const std::string& name,
                    R (*fn)(std::string_view, std::string_view, const AlignParams&, Rest...)) {
    return [fn, call = name + "()"](std::string_view seq_a, std::string_view seq_b,
                                     const AlignParams& params, Rest... rest) -> R {
        const IsaPin pin;
        const ParamsInUse use(params, call.c_str());
        return fn(seq_a, seq_b, params, rest...);
    };
}

// The last guard of a one-pair function, on the result it is about to return.
template <class T>
void check_module_result(double score, const AlignParams* grad, const AlignParams& params) {
    check_pair_result("the pair", score, grad, *params.alphabet, kDoubleFunctions<T>);
}

}  // namespace ulmora
