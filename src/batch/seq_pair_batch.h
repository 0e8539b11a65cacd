// The batch and pair objects behind the Python classes: a batch holds one
// engine of its problem type (none while untyped) and its settings; a pair is
// a handle onto one pair of a batch, its own private one or another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "batch/batch_engine.h"
#include "batch/batch_settings.h"
#include "batch/state_errors.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {

// The call from Python that a batch, or one of its pairs, runs now (name
// null: none). A running call reads and writes the batch's storage with no
// lock, and while it looks for signals its own Python handlers may call in,
// or (while a handler waits) another thread may: every such call is refused
// until the running one returns (BatchCall).
struct RunningCall {
    const char* owner = nullptr;  // the class ("SeqPairBatch"), or the module ("logistic")
    const char* name = nullptr;   // "score_and_grad", "fill"
    bool method = true;           // called (score_and_grad()), not a property (fill)
    bool member = true;           // of the batch or pair class (not logistic.step)
    std::int64_t pair = -1;       // a view's pair; -1: the batch's own call or a standalone pair's
    CallOrigin origin;
};

template <class T>
struct SeqPairBatchT {
    // Alternative 1 + 2*gap_model + mode once typed; the empty state before.
    using Engine = std::variant<std::monostate, BatchEngine<T, GapModel::Linear, AlignMode::Global>,
                                BatchEngine<T, GapModel::Linear, AlignMode::Local>,
                                BatchEngine<T, GapModel::Affine, AlignMode::Global>,
                                BatchEngine<T, GapModel::Affine, AlignMode::Local>>;

    Engine engine_;
    // Meaningful only while typed.
    std::int32_t gap_model_ = static_cast<std::int32_t>(GapModel::Affine);
    std::int32_t mode_ = static_cast<std::int32_t>(AlignMode::Global);
    std::int32_t grad_mode_ = static_cast<std::int32_t>(GradMode::Hard);
    // The live settings while untyped; the engine is built from a copy.
    BatchSettings pending_settings_;
    // Bookkeeping of the interpreter's calls, not state of the batch: a read
    // from Python (a const method) runs as a call too.
    mutable RunningCall running_;

    // Untyped; n_threads 0 or less becomes default_thread_count().
    explicit SeqPairBatchT(const BatchSettings& settings);
    // Typed: an empty engine of the given problem type.
    SeqPairBatchT(const BatchSettings& settings, std::int32_t gap_model, std::int32_t mode,
                  std::int32_t grad_mode);

    bool typed() const { return engine_.index() != 0; }

    // A new, empty engine of this type built from the pending settings. Should
    // building it fail, the batch is left untyped (never valueless).
    void set_problem_type_(std::int32_t gap_model, std::int32_t mode, std::int32_t grad_mode);
    // std::logic_error on an untyped batch.
    void require_problem_type_() const;
    std::size_t size() const;
    std::size_t pair_count_() const;

    // f(engine) on the engine alternative, after require_problem_type_.
    template <class F>
    decltype(auto) visit_engine_(F&& f) {
        return visit_typed_(*this, f);
    }
    template <class F>
    decltype(auto) visit_engine_(F&& f) const {
        return visit_typed_(*this, f);
    }

    // The live copy: the pending one while untyped, else the engine's.
    BatchSettings& settings_();
    const BatchSettings& settings_() const;

    // Problem-type options come with a flag each saying whether the caller
    // gave them; an untyped batch needs all three and is typed by the first
    // call that adds pairs (a failed or empty call leaves it untyped).
    void add_many(const std::vector<std::string_view>& seqs_a,
                  const std::vector<std::string_view>& seqs_b, const AlignParams& params,
                  std::int32_t gap_model, bool gap_model_given, std::int32_t mode, bool mode_given,
                  std::int32_t grad_mode, bool grad_mode_given, std::int32_t isa_level,
                  bool name_pairs = true);

    // Untyped or empty: nothing. Otherwise every pair takes `params`.
    void set_params(const AlignParams& params);

    // The full-DP pass over every pair of a typed batch; with hold, every new
    // gradient row is held until compute_grad(). Returns the score sum in
    // pair order (0.0 and nothing touched without pairs).
    double score_and_grad(bool keep_paths, bool hold);
    // The banded pass over every pair around its guide (with hold as in
    // score_and_grad). Untyped: a bandwidth below 1 is refused, else 0.0.
    double banded_grad(std::int32_t bandwidth, bool keep_paths, bool hold);
    // Releases the held rows in pair order (raising at the first pair that
    // has none), then their blocked sum.
    AlignParams compute_grad();
    // The blocked sum of weights[i] * row i over released rows.
    AlignParams weighted_grad(const double* weights, std::uint64_t count) const;
    // Frees the stored paths and the scratch working set; held rows are
    // discarded. Nothing on an untyped batch.
    void drop_paths();

    // Cached scores in pair order (none while untyped); std::logic_error for
    // a pair without a valid score.
    std::vector<double> scores() const;
    // Every released row into matrices (n*N*N doubles) and gaps (n*4), after
    // checking that all are released; nothing is written on a refusal.
    void copy_grads_(double* matrices, double* gaps) const;
    // std::logic_error "ulmora: empty batch has no alphabet" before any pair.
    const Alphabet& alphabet() const;
    // A copy of the records of the last sorted pass run with profile on
    // (none while untyped or before such a pass).
    std::vector<ProfileRecord> schedule_profile() const;

    // The pairs (seqs_a[i], seqs_b[i]) aligned under `params` with the
    // batch's problem type and settings, nothing stored: the counts of the
    // arguments, the guides from the aligned strings, the kernel and the
    // problem type are checked here, in that order, then the engine runs
    // them. The views must stay valid for the whole call.
    BatchResult align(const std::vector<std::string_view>& seqs_a,
                      const std::vector<std::string_view>& seqs_b, const AlignParams& params,
                      std::int32_t band, const std::vector<std::string>& aligned_a,
                      const std::vector<std::string>& aligned_b, std::string_view kernel) const;

    // Stores the temperature (refusing a bad one); in a typed soft batch
    // every cached score and gradient becomes invalid, also for an equal value.
    void set_soft_temperature(double t);

private:
    template <class Self, class F>
    static decltype(auto) visit_typed_(Self& self, F& f) {
        self.require_problem_type_();
        return std::visit(
            [&f](auto& e) -> decltype(f(std::get<1>(self.engine_))) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e)>, std::monostate>)
                    throw std::logic_error("ulmora: internal: untyped batch visited");
                else
                    return f(e);
            },
            self.engine_);
    }
};

// One pair: standalone (owning a private one-pair batch) or a view of pair
// index_ of another batch. Every method works on that pair's entries in the
// batch engine through the per-pair work items, on the calling thread with
// the engine's scratch working set, which all views of a batch share.
template <class T>
struct SeqPairT {
    std::unique_ptr<SeqPairBatchT<T>> owned_;
    SeqPairBatchT<T>* batch_ = nullptr;
    std::size_t index_ = 0;

    // A private one-pair batch of the given problem type (one thread, fill
    // "striped", the given traceback) holding the pair, not yet aligned
    // (status 0). A refusal of add_many frees the private batch.
    static SeqPairT standalone(std::string_view seq_a, std::string_view seq_b,
                               const AlignParams& params, std::int32_t gap_model, std::int32_t mode,
                               std::int32_t grad_mode, std::int32_t isa_level,
                               std::int32_t traceback);
    static SeqPairT view(SeqPairBatchT<T>& batch, std::size_t i);

    bool is_view() const { return !owned_; }
    // Whose calls a message about a missing state of this pair names.
    Asker asker_() const { return owned_ ? Asker::Pair : Asker::View; }

    // Full DP with a stored path; the new gradient is held until compute_grad().
    void align_full();
    // Banded DP around the current guide under the current parameters;
    // needs a guide (PathValid). Holds the new gradient.
    void realign_banded(std::int32_t bandwidth);
    // align_full(), then the release; (score, gradient).
    std::pair<double, AlignParams> score_and_grad();
    // Releases the held gradient, or raises why there is none.
    void compute_grad();
    // Frees the stored path and the batch's scratch working set; a held
    // gradient is discarded, a released one and the guide stay.
    void drop_dp();
    // A standalone pair only: new parameters (same alphabet); score,
    // gradient and path become invalid, the guide stays.
    void set_params(const AlignParams& params);

    // The pair's status byte.
    std::uint8_t status() const;
    std::optional<double> score() const;
    std::optional<AlignParams> grad() const;
    // The released gradient row as parameters over the batch's alphabet.
    AlignParams cached_grad_() const;
    // The guide (m + 1 entries), completing a pending one first; none
    // without PathValid.
    std::optional<std::vector<std::int32_t>> guide_j();
    // The stored alignment as two gapped strings.
    std::pair<std::string, std::string> aligned() const;
    // Rows (positions in A) then columns (positions in B) of the start cell,
    // every boundary between runs and the end cell: 2 * k entries.
    std::vector<std::int64_t> coordinates() const;
    std::string formatted(std::int32_t width) const;
    // Prints two gapped strings of equal length in blocks of `width` columns
    // (one block for width < 1): A, the marks (' ' gap, '|' equal, '.'
    // different), B; blocks separated by an empty line, no final newline.
    static std::string formatted(std::string_view aligned_a, std::string_view aligned_b,
                                 std::int32_t width);
    std::string seq_a() const;
    std::string seq_b() const;
    // The traceback mode in force for the pair, never Auto.
    std::int32_t traceback() const;

    // The settings the pair runs with: its batch's live copy.
    const BatchSettings& settings() const { return batch_->settings_(); }
    // The private batch's settings, after refusing a view with the message
    // naming the setting `name`.
    BatchSettings& standalone_settings_(const char* name);
    SeqPairBatchT<T>& standalone_batch_(const char* name);
    void require_standalone_(const char* name) const;

private:
    // Path slots sized and the scratch working set refreshed: what every
    // aligning method needs before its work item.
    template <class E>
    typename E::Work& prepare_(E& e);
    template <class E>
    const std::vector<PathRun>& stored_path_(const E& e) const;
};

// One call from Python on a batch, on a view of one of its pairs or on a
// standalone pair (its private batch), for the object's lifetime: the call
// is marked as the batch's running call, or refused with std::logic_error
// (RuntimeError) while another call runs there, naming both and where the
// new one came from. The call runs at the ISA level it starts with (IsaPin).
// Every binding of those classes (methods and properties, reads included)
// and logistic.step run their body inside one.
template <class T>
class BatchCall {
public:
    // A method (or with method false a property) `name` of the batch's
    // class `owner`; member false: a function of the module `owner` that
    // takes the batch.
    BatchCall(const SeqPairBatchT<T>& batch, const char* owner, const char* name, bool method,
              bool member = true);
    // A member of a pair's class: a view's call on its batch, a standalone
    // pair's on its own.
    BatchCall(const SeqPairT<T>& pair, const char* owner, const char* name, bool method);
    ~BatchCall() { batch_.running_ = RunningCall{}; }
    BatchCall(const BatchCall&) = delete;
    BatchCall& operator=(const BatchCall&) = delete;

private:
    BatchCall(const SeqPairBatchT<T>& batch, RunningCall call, Asker subject);

    const SeqPairBatchT<T>& batch_;
    IsaPin pin_;
};

extern template class BatchCall<float>;
extern template class BatchCall<double>;

extern template struct SeqPairBatchT<float>;
extern template struct SeqPairBatchT<double>;
extern template struct SeqPairT<float>;
extern template struct SeqPairT<double>;

}  // namespace ulmora
