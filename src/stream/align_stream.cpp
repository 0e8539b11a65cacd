// The engine side of SeqPairBatch.align: the checks that need the engine,
// the routing of the call and the per-problem pass, whose runners each own a
// solver, a workspace, two code vectors and a gradient accumulator, so the DP
// memory follows the number of threads, never the number of problems.
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "batch/batch_engine.h"
#include "dp/memory_need.h"
#include "dp/no_finite_alignment.h"
#include "dp/soft_grad.h"
#include "module/errors.h"

namespace ulmora {

void check_stream_params(const AlignParams& params, const char* double_forms) {
    // What every solver relies on: one matrix entry per pair of letters.
    const std::size_t k = static_cast<std::size_t>(params.alphabet->size());
    if (params.matrix.size() != k * k)
        throw std::invalid_argument("ulmora: internal: params matrix does not match its alphabet");
    check_align_params(params, double_forms);
}

void raise_stream_byte(const Alphabet& alphabet, std::uint64_t problem, char letter,
                       unsigned char c, std::uint64_t position) {
    std::string msg = "ulmora: pair " + std::to_string(problem) + ", sequence ";
    msg.push_back(letter);
    msg += ": character '";
    append_escaped_byte(msg, c);
    msg += "' at position " + std::to_string(position) + " is not in alphabet " +
           quoted(alphabet.symbols());
    throw std::invalid_argument(msg);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::encode_instance_(const Alphabet& alphabet, std::string_view seq,
                                            std::vector<std::uint8_t>& out, std::size_t problem,
                                            char letter) {
    out.resize(seq.size());
    const std::int16_t* index = alphabet.index_table();
    std::uint8_t* dst = out.data();
    // Every byte looked up without a branch (a code outside the alphabet is
    // negative, so the OR of all of them is too); the bad one is found only
    // when there is one.
    std::int16_t all = 0;
    for (std::size_t p = 0; p < seq.size(); ++p) {
        const std::int16_t code = index[static_cast<unsigned char>(seq[p])];
        all = static_cast<std::int16_t>(all | code);
        dst[p] = static_cast<std::uint8_t>(code);
    }
    if (all >= 0) return;
    for (std::size_t p = 0; p < seq.size(); ++p) {
        const auto c = static_cast<unsigned char>(seq[p]);
        if (index[c] < 0) {
            out.resize(p);
            raise_stream_byte(alphabet, problem, letter, c, p);
        }
    }
}

namespace {

constexpr const char* kMixedGuides =
    "ulmora: mixed batch with band == 0 \u2014 some problems carry a guide_j and others don't. "
    "All problems in one align() call must either all supply a guide_j or none of them; split "
    "into separate align() calls, or set band > 0 so an unguided problem gets an automatic "
    "diagonal guide instead.";

// Band 0: banded exactly when every problem is guided; a mix is refused.
bool guided_at_band_zero(const std::vector<ProblemInstance>& problems) {
    bool some_guided = false;
    bool some_unguided = false;
    for (const ProblemInstance& p : problems) {
        if (p.guide_j.empty())
            some_unguided = true;
        else
            some_guided = true;
    }
    if (some_guided && some_unguided) throw std::invalid_argument(kMixedGuides);
    return !problems.front().guide_j.empty();
}

// The claim loop of both per-thread routines: solve(i, codes_a, codes_b)
// for each problem taken from the cursor in index order, with the runner's
// reused vectors, until some problem is refused.
template <class Solve>
void for_each_claimed(const std::vector<ProblemInstance>& problems, StreamCursor& cursor,
                      Solve&& solve) {
    std::vector<std::uint8_t> codes_a;
    std::vector<std::uint8_t> codes_b;
    claim_pairs_in_order(cursor.next, problems.size(), cursor.refusals,
                         [&](std::uint64_t i) { solve(i, codes_a, codes_b); });
}

// A loaded problem solved by grad_mode: the score written first, then the
// gradient added into grad (none for GradMode::None, whose score is the
// Viterbi score here).
template <class Solver, class T>
void solve_loaded(Solver& s, DpWorkspace<T>& ws, GradMode mode, double& score,
                  AlignParams& grad) {
    if (mode == GradMode::Soft) {
        s.compute_forward_back(ws);
        score = s.score();
        add_soft_grad(s, ws, grad);
        return;
    }
    s.compute_viterbi(ws);
    score = s.score();
    if (mode == GradMode::Hard) s.add_hard_grad(ws, grad);
}

void check_stream_score(std::uint64_t problem, double score, const Alphabet& alphabet,
                        const char* double_forms) {
    if (score != score) raise_nan_result("pair " + std::to_string(problem), 0, alphabet, double_forms);
}

}  // namespace

template <class T, GapModel G, AlignMode M>
BatchResult BatchEngine<T, G, M>::align_stream(const std::vector<ProblemInstance>& problems,
                                               const AlignParams& params, std::int32_t band,
                                               std::int32_t isa_level) const {
    const std::uint64_t n = problems.size();
    BatchResult result(params.alphabet);
    result.scores.assign(n, 0.0);
    if (n == 0) return result;

    if (alphabet_ != nullptr && alphabet_ != params.alphabet)
        throw std::invalid_argument("ulmora: align() params over alphabet " +
                                    quoted(params.alphabet->symbols()) +
                                    " in a batch over alphabet " + quoted(alphabet_->symbols()));
    if (band < 0)
        throw std::invalid_argument("ulmora: band must be >= 0, got " + std::to_string(band));
    const bool banded = band > 0 || guided_at_band_zero(problems);
    // Every row and column count of a solver is int32: too long a sequence
    // is refused here, on the calling thread, before any worker starts.
    for (const ProblemInstance& p : problems) {
        check_sequence_length(p.a.size());
        check_sequence_length(p.b.size());
    }
    // The parameter record is judged last of the calling thread's checks, so
    // a call with a bad band or too long a sequence as well is refused for
    // those, as it always was.
    check_stream_params(params, double_forms_);
    // Before any problem runs: a soft problem this machine cannot hold is
    // refused now, not after the problems before it.
    if (grad_mode_ == static_cast<std::int32_t>(GradMode::Soft)) {
        // The hard route it names is this batch's, with the batch's fill.
        const RouteContext route = soft_route_context<T, G, M>(params, settings_.traceback, SoftCaller::Stream,
                                                               settings_.fill_rowwise != 0);
        for (std::size_t i = 0; i < problems.size(); ++i) {
            const ProblemInstance& p = problems[i];
            PairExtent extent = problem_extent<G, T>(p.a.size(), p.b.size(), params.alphabet->size(),
                                                     settings_.hb_cutoff, settings_.soft_impl);
            // A problem banded without a guide of its own takes the diagonal
            // one, whose spans its solver judges it by: so is it here.
            if (banded && p.guide_j.empty())
                extent = around_diagonal_guide(extent, std::min<std::int64_t>(band, static_cast<std::int64_t>(p.b.size())));
            try {
                check_soft_memory(extent, banded ? band : -1, route);
            } catch (const PairMemoryError& e) {
                throw e.for_pair(i);
            }
        }
    }

    // Fill "interpair": problems of like size run as the lanes of one kernel
    // call where the level has the kernels this problem type needs;
    // everything else runs the per-problem pass, with the same results.
    if (settings_.fill_interpair != 0) {
        const std::int32_t level = resolve_isa_level(isa_level);
        if (level >= 0 && level < kKernelTableCount) {
            const KernelTable& t = kernel_tables[level];
            const std::int32_t lanes = interpair_lanes<T>(level);
            bool go = false;
            if (grad_mode_ == static_cast<std::int32_t>(GradMode::Soft)) {
                go = t.interpair_soft != nullptr && t.lanes_f64 >= 1 &&
                     settings_.soft_impl != SoftImpl::Log && !banded;
            } else if (grad_mode_ == static_cast<std::int32_t>(GradMode::None) && !banded) {
                // Scores only: the stored batch's score-only plan and lanes.
                // Without a score-only lane kernel the per-problem score-only
                // fill keeps no tables and beats the lanes' full ones, in
                // input order.
                if (interpair_score_slot<T>(t) == nullptr || lanes < 1) go = false;
                else {
                    stream_score_only_(problems, params, isa_level, result, level);
                    return result;
                }
            } else if constexpr (G == GapModel::Affine)
                go = lanes >= 1;
            else if constexpr (M == AlignMode::Global)
                // The linear global lanes pay off only from four lanes on, and
                // their substitution lookup holds at most eight letters.
                go = lanes >= 4 && params.alphabet->size() <= 8 && !banded;
            else
                go = lanes >= 1 && !banded;
            if (go) {
                if (banded)
                    stream_inter_<AlignBand::Banded>(problems, params, band, isa_level, result, level);
                else
                    stream_inter_<AlignBand::Full>(problems, params, band, isa_level, result, level);
                return result;
            }
        }
    }
    StreamCursor cursor;
    std::mutex grad_merge_mutex;
    const StreamPass pass{problems, params, band, isa_level, banded, cursor, result,
                          grad_merge_mutex};
    run_pair_workers(pass_threads(settings_.n_threads, n), cursor.refusals,
                     [this, &pass] { align_stream_worker_(pass); });
    return result;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::align_stream_worker_(const StreamPass& pass) const {
    AlignParams grad(pass.params.alphabet);
    if (pass.banded)
        align_stream_banded_(pass.problems, pass.params, pass.band, pass.isa_level, pass.cursor,
                             pass.result, grad);
    else
        align_stream_full_(pass.problems, pass.params, pass.band, pass.isa_level, pass.cursor,
                           pass.result, grad);
    merge_stream_grad_(grad, pass.params, pass.cursor, pass.result, pass.grad_merge_mutex);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::merge_stream_grad_(const AlignParams& grad, const AlignParams& params,
                                              StreamCursor& cursor, BatchResult& result,
                                              std::mutex& grad_merge_mutex) const {
    if (grad_mode_ == static_cast<std::int32_t>(GradMode::None)) return;
    // A refused problem loses the call: no partial sum is worth merging.
    if (cursor.refusals.lowest() != PairRefusals::kNone) return;
    // Gradients go straight into the runner's sum, so a NaN entry is found
    // there, once per runner, not per problem. It names no problem, so any
    // refused problem is reported before it.
    const std::int64_t where = nan_in_result(0.0, &grad);
    if (where >= 0) {
        cursor.refusals.attempt(PairRefusals::kAfterEveryPair, [&] {
            raise_nan_result("a pair of this align() call", where, *params.alphabet, double_forms_);
        });
        return;
    }
    std::lock_guard<std::mutex> lock(grad_merge_mutex);
    result.grad += grad;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::configure_stream_solver_(FullDp<T, G, M>& s) const {
    s.soft_impl = settings_.soft_impl;
    s.set_soft_temperature(settings_.soft_temperature);
    const bool automatic = settings_.traceback == Traceback::Auto;
    s.traceback = automatic ? auto_traceback<T, G, M>() : settings_.traceback;
    s.traceback_auto = automatic ? 1 : 0;
    check_hb_cutoff(settings_.hb_cutoff);
    s.hb_cutoff = settings_.hb_cutoff;
    s.rowwise = settings_.fill_rowwise;
    s.want_posterior_guide = 0;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::configure_stream_solver_(BandedDp<T, G, M>& s) const {
    s.soft_impl = settings_.soft_impl;
    s.set_soft_temperature(settings_.soft_temperature);
}

template <class T, GapModel G, AlignMode M>
template <class Solver>
void BatchEngine<T, G, M>::stream_scalar_pair_(Solver& s,
                                               const std::vector<ProblemInstance>& problems,
                                               std::uint64_t i, const AlignParams& params,
                                               std::int32_t band, DpWorkspace<T>& ws,
                                               std::vector<std::uint8_t>& codes_a,
                                               std::vector<std::uint8_t>& codes_b,
                                               BatchResult& result, AlignParams& grad) const {
    const ProblemInstance& p = problems[i];
    encode_instance_(*params.alphabet, p.a, codes_a, i, 'a');
    encode_instance_(*params.alphabet, p.b, codes_b, i, 'b');
    const auto mode = static_cast<GradMode>(grad_mode_);
    if constexpr (std::is_same_v<Solver, FullDp<T, G, M>>) {
        s.set_problem(codes_a.data(), codes_a.size(), codes_b.data(), codes_b.size(), &params, 0);
        // No gradient: the cheapest solve, the score-only fill without tables.
        if (mode == GradMode::None)
            result.scores[i] = s.score_only(ws);
        else
            naming_pair(i, [&] { solve_loaded(s, ws, mode, result.scores[i], grad); });
    } else {
        s.set_problem(codes_a.data(), codes_a.size(), codes_b.data(), codes_b.size(), &params,
                      band, std::vector<std::int32_t>(p.guide_j));
        naming_pair(i, [&] { solve_loaded(s, ws, mode, result.scores[i], grad); });
    }
    check_stream_score(i, result.scores[i], *params.alphabet, double_forms_);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::align_stream_full_(const std::vector<ProblemInstance>& problems,
                                              const AlignParams& params, std::int32_t,
                                              std::int32_t isa_level, StreamCursor& cursor,
                                              BatchResult& result, AlignParams& grad) const {
    FullDp<T, G, M> full(isa_level);
    configure_stream_solver_(full);
    DpWorkspace<T> ws;
    for_each_claimed(problems, cursor, [&](std::uint64_t i, std::vector<std::uint8_t>& codes_a,
                                           std::vector<std::uint8_t>& codes_b) {
        stream_scalar_pair_(full, problems, i, params, 0, ws, codes_a, codes_b, result, grad);
    });
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::align_stream_banded_(const std::vector<ProblemInstance>& problems,
                                                const AlignParams& params, std::int32_t band,
                                                std::int32_t isa_level, StreamCursor& cursor,
                                                BatchResult& result, AlignParams& grad) const {
    BandedDp<T, G, M> banded(isa_level);
    configure_stream_solver_(banded);
    DpWorkspace<T> ws;
    for_each_claimed(problems, cursor, [&](std::uint64_t i, std::vector<std::uint8_t>& codes_a,
                                           std::vector<std::uint8_t>& codes_b) {
        stream_scalar_pair_(banded, problems, i, params, band, ws, codes_a, codes_b, result, grad);
    });
}

#define ULMORA_INSTANTIATE_ALIGN_STREAM(T, G, M)                                               \
    template BatchResult BatchEngine<T, G, M>::align_stream(                                   \
        const std::vector<ProblemInstance>&, const AlignParams&, std::int32_t, std::int32_t)  \
        const;                                                                                 \
    template void BatchEngine<T, G, M>::align_stream_worker_(const StreamPass&) const;         \
    template void BatchEngine<T, G, M>::align_stream_full_(                                    \
        const std::vector<ProblemInstance>&, const AlignParams&, std::int32_t, std::int32_t,  \
        StreamCursor&, BatchResult&, AlignParams&) const;                                      \
    template void BatchEngine<T, G, M>::align_stream_banded_(                                  \
        const std::vector<ProblemInstance>&, const AlignParams&, std::int32_t, std::int32_t,  \
        StreamCursor&, BatchResult&, AlignParams&) const;                                      \
    template void BatchEngine<T, G, M>::merge_stream_grad_(const AlignParams&, const AlignParams&, \
                                                           StreamCursor&, BatchResult&,        \
                                                           std::mutex&) const;                 \
    template void BatchEngine<T, G, M>::configure_stream_solver_(FullDp<T, G, M>&) const;      \
    template void BatchEngine<T, G, M>::configure_stream_solver_(BandedDp<T, G, M>&) const;    \
    template void BatchEngine<T, G, M>::stream_scalar_pair_(                                   \
        FullDp<T, G, M>&, const std::vector<ProblemInstance>&, std::uint64_t,                  \
        const AlignParams&, std::int32_t, DpWorkspace<T>&, std::vector<std::uint8_t>&,         \
        std::vector<std::uint8_t>&, BatchResult&, AlignParams&) const;                         \
    template void BatchEngine<T, G, M>::stream_scalar_pair_(                                   \
        BandedDp<T, G, M>&, const std::vector<ProblemInstance>&, std::uint64_t,                \
        const AlignParams&, std::int32_t, DpWorkspace<T>&, std::vector<std::uint8_t>&,         \
        std::vector<std::uint8_t>&, BatchResult&, AlignParams&) const;                         \
    template void BatchEngine<T, G, M>::encode_instance_(const Alphabet&, std::string_view,    \
                                                         std::vector<std::uint8_t>&,           \
                                                         std::size_t, char);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_ALIGN_STREAM)
#undef ULMORA_INSTANTIATE_ALIGN_STREAM

}  // namespace ulmora
