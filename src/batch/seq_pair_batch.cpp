/*
 * Dispatches the operations of a batch of sequence pairs to one of four engine types held in a
 * variant, whose empty first alternative means the batch has no problem type yet. A batch gets its
 * type from the second constructor or from a first successful add_many that brings pairs, and the
 * engine is built from the pending settings at that moment. From then on the engine's own copy of
 * the settings is the live one, and work reaches the engine through visit_engine_. BatchCall
 * guards the batch through its single running_ slot, set on construction and cleared on
 * destruction, so calls cannot overlap.
 */
#include "batch/seq_pair_batch.h"

#include "batch/banded_schedule.h"
#include "dp/poll_budget.h"

namespace ulmora {

namespace {

// Works on a copy, so the caller's settings keep their 0 or negative count while the batch stores
// the resolved number and hands it to each engine it builds.
BatchSettings with_thread_count(BatchSettings s) {
    if (s.n_threads <= 0) s.n_threads = default_thread_count();
    return s;
}

}  // namespace

template <class T>
SeqPairBatchT<T>::SeqPairBatchT(const BatchSettings& settings)
    : pending_settings_(with_thread_count(settings)) {}

// Delegating first matters: set_problem_type_ builds the engine from pending_settings_, which must
// already be filled in.
template <class T>
SeqPairBatchT<T>::SeqPairBatchT(const BatchSettings& settings, std::int32_t gap_model,
                                std::int32_t mode, std::int32_t grad_mode)
    : SeqPairBatchT(settings) {
    set_problem_type_(gap_model, mode, grad_mode);
}

template <class T>
void SeqPairBatchT<T>::set_problem_type_(std::int32_t gap_model, std::int32_t mode,
                                         std::int32_t grad_mode) {
    // Set before the engine exists. If building it throws, these values stay behind, but typed()
    // looks only at the variant index, so they count for nothing until the next typing.
    gap_model_ = gap_model;
    mode_ = mode;
    grad_mode_ = grad_mode;
    try {
        // The index must match the order of the alternatives in Engine. For example, gap_model 1
        // with mode 0 gives 1 + 2*1 + 0 = 3, the affine global engine.
        if (gap_model == 0 && mode == 0)
            engine_.template emplace<1>(grad_mode, pending_settings_);
        else if (gap_model == 0)
            engine_.template emplace<2>(grad_mode, pending_settings_);
        else if (mode == 0)
            engine_.template emplace<3>(grad_mode, pending_settings_);
        else
            engine_.template emplace<4>(grad_mode, pending_settings_);
    } catch (...) {
        // A valueless variant would make the batch unusable for good.
        engine_.template emplace<0>();
        throw;
    }
}

template <class T>
void SeqPairBatchT<T>::require_problem_type_() const {
    // visit_typed_ calls this before std::visit, so an untyped batch gets this message and the
    // visitor's monostate branch is not reached.
    if (engine_.index() == 0)
        throw std::logic_error(
            "ulmora: this batch has no problem type yet (no pairs); construct it with gap_model, "
            "mode and grad_mode");
}

template <class T>
std::size_t SeqPairBatchT<T>::size() const {
    if (!typed()) return 0;
    return pair_count_();
}

// Throws on an untyped batch, unlike size(), which answers 0 there. Callers must have typed the
// batch first.
template <class T>
std::size_t SeqPairBatchT<T>::pair_count_() const {
    return visit_engine_([](const auto& e) -> std::size_t { return e.pair_count(); });
}

// The reference points into the engine once typed, so it dangles as soon as the engine is
// replaced, as add_many does on a first call. Fetch it anew rather than keeping it.
template <class T>
BatchSettings& SeqPairBatchT<T>::settings_() {
    if (!typed()) return pending_settings_;
    return visit_engine_([](auto& e) -> BatchSettings& { return e.settings_; });
}

template <class T>
const BatchSettings& SeqPairBatchT<T>::settings_() const {
    if (!typed()) return pending_settings_;
    return visit_engine_([](const auto& e) -> const BatchSettings& { return e.settings_; });
}

template <class T>
void SeqPairBatchT<T>::add_many(const std::vector<std::string_view>& seqs_a,
                                const std::vector<std::string_view>& seqs_b,
                                const AlignParams& params, std::int32_t gap_model,
                                bool gap_model_given, std::int32_t mode, bool mode_given,
                                std::int32_t grad_mode, bool grad_mode_given,
                                std::int32_t isa_level, bool name_pairs) {
    // One lambda serves both paths below, so a typed batch and a freshly typed one add pairs in
    // the same way.
    auto add = [&](auto& e) { e.add_many(seqs_a, seqs_b, params, isa_level, name_pairs); };
    if (typed()) {
        // Only options the caller really gave are compared; a default that differs from the
        // batch's type is ignored. The checks run before the engine is touched, so a mismatch adds
        // nothing.
        if (gap_model_given && gap_model != gap_model_)
            raise_problem_type_mismatch(gap_model_, mode_, grad_mode_, "gap_model",
                                        gap_model_name(gap_model_), gap_model_name(gap_model));
        if (mode_given && mode != mode_)
            raise_problem_type_mismatch(gap_model_, mode_, grad_mode_, "mode", mode_name(mode_),
                                        mode_name(mode));
        if (grad_mode_given && grad_mode != grad_mode_)
            raise_problem_type_mismatch(gap_model_, mode_, grad_mode_, "grad_mode",
                                        grad_mode_name(grad_mode_), grad_mode_name(grad_mode));
        visit_engine_(add);
        return;
    }
    if (!(gap_model_given && mode_given && grad_mode_given))
        throw std::invalid_argument(
            "ulmora: this batch has no problem type yet; construct it with gap_model, mode and "
            "grad_mode (or pass all three to its first add_many())");
    set_problem_type_(gap_model, mode, grad_mode);
    try {
        visit_engine_(add);
    } catch (...) {
        // Drops the new engine with whatever it had taken in, so a later call may choose another
        // problem type. The pending settings were only copied and remain usable.
        engine_.template emplace<0>();
        throw;
    }
    // Only this first-call path goes back to untyped. A batch typed by its constructor returned
    // earlier and keeps its type even with no pairs.
    if (pair_count_() == 0) engine_.template emplace<0>();
}

template <class T>
void SeqPairBatchT<T>::set_params(const AlignParams& params) {
    if (!typed()) return;
    visit_engine_([&](auto& e) {
        e.replace_params_(params, "construct new pairs instead");
    });
}

// An untyped batch throws here, from visit_engine_, whereas banded_grad returns 0.0 for it.
template <class T>
double SeqPairBatchT<T>::score_and_grad(bool keep_paths, bool hold) {
    return visit_engine_([&](auto& e) -> double {
        if (e.pair_count() == 0) return 0.0;
        e.score_and_grad_with_dp(keep_paths);
        return e.hold_grads_and_sum_(hold);
    });
}

template <class T>
std::vector<ProfileRecord> SeqPairBatchT<T>::schedule_profile() const {
    if (!typed()) return {};
    return visit_engine_([](const auto& e) { return e.profile_records_; });
}

template <class T>
double SeqPairBatchT<T>::banded_grad(std::int32_t bandwidth, bool keep_paths, bool hold) {
    // Without a problem type there are no pairs to band, but a bandwidth
    // that could never work is still refused.
    if (!typed()) {
        check_banded_bandwidth(bandwidth);
        return 0.0;
    }
    return visit_engine_(
        [&](auto& e) -> double { return e.banded_grad_with_dp(bandwidth, keep_paths, hold); });
}

namespace {

// The methods using this text test typed() themselves, so that it is raised instead of the longer
// message of require_problem_type_.
constexpr const char* kNoAlphabet = "ulmora: empty batch has no alphabet";

}  // namespace

template <class T>
AlignParams SeqPairBatchT<T>::compute_grad() {
    if (!typed()) throw std::logic_error(kNoAlphabet);
    return visit_engine_([](auto& e) {
        // Fetched before the loop so that a typed batch without pairs is refused here instead of
        // reaching the sum.
        const Alphabet& a = e.alphabet();
        // Released one by one: a refusal at pair k leaves 0 .. k-1 released.
        for (std::size_t i = 0; i < e.pair_count(); ++i) e.release_grad_(i, Asker::Batch);
        return e.blocked_sum_(a, nullptr);
    });
}

template <class T>
AlignParams SeqPairBatchT<T>::weighted_grad(const double* weights, std::uint64_t count) const {
    if (!typed()) throw std::logic_error(kNoAlphabet);
    return visit_engine_([&](const auto& e) { return e.weighted_grad(weights, count); });
}

template <class T>
void SeqPairBatchT<T>::drop_paths() {
    if (!typed()) return;
    visit_engine_([](auto& e) {
        e.drop_paths_(true);
        // Clears just the held bit and leaves the others as they are, so a released row keeps its
        // GradValid. The cast is needed because ~ and & work on int.
        for (std::uint8_t& s : e.status_) s = static_cast<std::uint8_t>(s & ~PairStatus::GradHeld);
        e.scratch_.reset();
    });
}

template <class T>
std::vector<double> SeqPairBatchT<T>::scores() const {
    if (!typed()) return {};
    return visit_engine_([](const auto& e) {
        // All pairs are checked before any score is converted, so the result is complete or there
        // is none.
        for (const std::uint8_t s : e.status_)
            if (!(s & PairStatus::ScoreValid))
                throw std::logic_error(score_not_valid(Asker::Batch, e.banded_ready_(Asker::Batch, 0)));
        std::vector<double> out(e.scores_.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = exported_score(e.scores_[i]);
        return out;
    });
}

template <class T>
void SeqPairBatchT<T>::copy_grads_(double* matrices, double* gaps) const {
    if (!typed()) throw std::logic_error(kNoAlphabet);
    visit_engine_([&](const auto& e) {
        (void)e.alphabet();
        // Must come before the loop, which writes straight into the caller's arrays and could not
        // undo a partial copy.
        e.require_grads_();
        const std::uint64_t kk = e.matrix_cells_;
        const std::uint64_t r = e.grad_row_size();
        // Gigabytes for a large batch over a large alphabet.
        PollBudget looks;
        for (std::size_t i = 0; i < e.pair_count(); ++i) {
            looks.spend(static_cast<std::int64_t>(r));
            // A row holds kk matrix cells followed by 4 gap values. With 4 letters, kk is 16 and r
            // is 20, so pair 2 is read from offset 40 and written to matrices + 32 and gaps + 8.
            const double* row = e.grad_rows_.data() + i * r;
            std::copy(row, row + kk, matrices + i * kk);
            std::copy(row + kk, row + r, gaps + 4 * i);
        }
    });
}

template <class T>
const Alphabet& SeqPairBatchT<T>::alphabet() const {
    if (!typed()) throw std::logic_error(kNoAlphabet);
    return visit_engine_([](const auto& e) -> const Alphabet& { return e.alphabet(); });
}

template <class T>
void SeqPairBatchT<T>::set_soft_temperature(double t) {
    // Comes first because it throws on a bad temperature, leaving the status bytes, and so the
    // cached results, as they were.
    settings_().set_soft_temperature(t);
    if (!typed()) return;
    visit_engine_([](auto& e) {
        if (e.grad_mode_ != static_cast<std::int32_t>(GradMode::Soft)) return;
        // Every other status bit survives, PathValid among them, so a guide can still steer a
        // later banded pass.
        constexpr auto kept = static_cast<std::uint8_t>(
            ~(PairStatus::ScoreValid | PairStatus::GradValid | PairStatus::GradHeld));
        for (std::uint8_t& s : e.status_) s = static_cast<std::uint8_t>(s & kept);
    });
}

namespace {

// A call's name as Python spells it: a method's with "()".
std::string call_name_text(const RunningCall& c) { return std::string(c.name) + (c.method ? "()" : ""); }

// How Python names a running call: a view's as the pair of its batch.
std::string running_call_text(const RunningCall& c) {
    // Three forms result: "logistic.step()" for a module function, "batch[3].score_and_grad()" for
    // a view of pair 3, and the bare call name otherwise.
    const std::string text = call_name_text(c);
    if (!c.member) return std::string(c.owner) + "." + text;
    if (c.pair >= 0) return "batch[" + std::to_string(c.pair) + "]." + text;
    return text;
}

// Both calls have the same type, so their order matters: running holds the slot, call is the one
// turned away. The origin passed on is the running call's, recorded when it started.
[[noreturn]] void refuse_call(const RunningCall& running, const RunningCall& call, Asker subject) {
    const char* who = subject == Asker::Pair ? "this pair"
                      : subject == Asker::View ? "the batch of this pair"
                      : call.member            ? "this batch"
                                               : "the batch";
    const char* from = refused_call_origin(running.origin);
    const char* rule = subject == Asker::Pair
                           ? "a pair takes no other call, reads included, until its running call returns"
                           : "a batch and its pairs take no other call, reads included, until their running "
                             "call returns";
    throw std::logic_error("ulmora: " + std::string(call.owner) + "." + call_name_text(call) + " refused: " + who +
                           " is running " + running_call_text(running) + ", and this call came from " + from +
                           "; " + rule);
}

}  // namespace

template <class T>
BatchCall<T>::BatchCall(const SeqPairBatchT<T>& batch, RunningCall call, Asker subject) : batch_(batch) {
    call.origin = CallOrigin::here();
    // Throwing before the assignment keeps the running call's mark. The destructor does not run
    // for an object whose constructor threw, so a refused call cannot clear a slot it never took.
    if (batch.running_.name != nullptr) refuse_call(batch.running_, call, subject);
    batch.running_ = call;
}

template <class T>
BatchCall<T>::BatchCall(const SeqPairBatchT<T>& batch, const char* owner, const char* name, bool method,
                        bool member)
    : BatchCall(batch, RunningCall{owner, name, method, member, -1, {}}, Asker::Batch) {}

// A view marks the whole batch it belongs to, which also blocks its sibling views. A standalone
// pair marks only its private batch and passes -1 as the pair.
template <class T>
BatchCall<T>::BatchCall(const SeqPairT<T>& pair, const char* owner, const char* name, bool method)
    : BatchCall(*pair.batch_,
                RunningCall{owner, name, method, true, pair.is_view() ? static_cast<std::int64_t>(pair.index_) : -1,
                            {}},
                pair.asker_()) {}

template class BatchCall<float>;
template class BatchCall<double>;

// The header declares these instantiations extern, so other sources link to the ones made here.
// Member definitions must stand above these lines to be included.
template struct SeqPairBatchT<float>;
template struct SeqPairBatchT<double>;

}  // namespace ulmora
