/*
 * Gives one pair of a batch its own interface: an index into a batch, with each operation passed
 * by visit_engine_ to the engine that holds the data. A standalone pair owns the batch it uses,
 * while a view borrows one. Aligning stores the status, score and path in the engine and holds the
 * gradient back until compute_grad() releases it. The readers test the status bits first, then
 * return an empty optional or throw when the result they need is absent. The text output starts
 * from the stored runs, which aligned() expands and formatted() lays out in lines.
 */
#include <algorithm>

#include "batch/seq_pair_batch.h"
#include "dp/poll_budget.h"

namespace ulmora {

// Builds a batch, adjusts its engine and settings, and only then adds the pair, so that add_many
// already works under them.
template <class T>
SeqPairT<T> SeqPairT<T>::standalone(std::string_view seq_a, std::string_view seq_b,
                                    const AlignParams& params, std::int32_t gap_model,
                                    std::int32_t mode, std::int32_t grad_mode,
                                    std::int32_t isa_level, std::int32_t traceback) {
    BatchSettings s;
    // One thread: the pair aligns on the calling thread, and so does the
    // encoding of its add_many.
    s.n_threads = 1;
    s.traceback = traceback;
    SeqPairT p;
    p.owned_ = std::make_unique<SeqPairBatchT<T>>(s, gap_model, mode, grad_mode);
    // The batch lives on the heap, so this pointer still holds after p is moved to the caller.
    p.batch_ = p.owned_.get();
    p.owned_->visit_engine_([](auto& e) { e.double_forms_ = double_forms_for<T>("SeqPairDouble"); });
    BatchSettings& live = p.owned_->settings_();
    // Both settings concern filling in ways other than pair by pair, and they are turned off
    // before the sequences go in.
    live.fill_rowwise = 0;
    live.fill_interpair = 0;
    // Its bad letter is that of its own sequence, not of a pair of a list.
    p.owned_->add_many({seq_a}, {seq_b}, params, gap_model, false, mode, false, grad_mode, false,
                       isa_level, false);
    return p;
}

// Leaves owned_ empty, which is what marks the pair as part of a batch. The batch must outlive the
// view, and the index is not checked here.
template <class T>
SeqPairT<T> SeqPairT<T>::view(SeqPairBatchT<T>& batch, std::size_t i) {
    SeqPairT p;
    p.batch_ = &batch;
    p.index_ = i;
    return p;
}

// Readies the engine's path storage and returns its scratch work area. That area belongs to the
// engine and not to the pair, so a reference to it must not be kept past drop_dp().
template <class T>
template <class E>
typename E::Work& SeqPairT<T>::prepare_(E& e) {
    // A pair method always keeps its path; slots of other pairs stay as they are.
    e.prepare_paths_(true, false);
    return e.scratch_work_();
}

// Fills the whole matrix for this pair alone. The memory check covers the range from index_ to
// index_ + 1 and comes before prepare_, so a refusal there happens before path storage is touched.
// The gradient is computed in the same step but held, so grad() does not show it until
// compute_grad().
template <class T>
void SeqPairT<T>::align_full() {
    batch_->visit_engine_([this](auto& e) {
        e.check_soft_memory_(-1, SoftCaller::Pair, index_, index_ + 1, true);
        auto& w = prepare_(e);
        e.score_and_grad_pair_(index_, w, true);
        e.hold_grad_(index_);
    });
}

template <class T>
void SeqPairT<T>::realign_banded(std::int32_t bandwidth) {
    batch_->visit_engine_([&](auto& e) {
        // A band needs an earlier alignment. The test reads PathValid and not DpValid, so it still
        // passes after drop_dp().
        if (!(e.status_[index_] & PairStatus::PathValid))
            throw std::logic_error("ulmora: call align_full() before realign_banded()");
        // A negative bandwidth is refused by the banded loader, as before.
        if (bandwidth >= 0) e.check_soft_memory_(bandwidth, SoftCaller::Pair, index_, index_ + 1, true);
        auto& w = prepare_(e);
        e.banded_grad_pair_(index_, w, bandwidth, true);
        e.hold_grad_(index_);
    });
}

// The order matters: align_full() leaves the gradient held, compute_grad() releases it, and only
// then can cached_grad_() read it. A missing score or gradient throws here, where score() and
// grad() would return an empty optional.
template <class T>
std::pair<double, AlignParams> SeqPairT<T>::score_and_grad() {
    align_full();
    compute_grad();
    const double score = batch_->visit_engine_([this](auto& e) {
        if (!(e.status_[index_] & PairStatus::ScoreValid))
            throw std::logic_error(score_not_valid(asker_(), e.banded_ready_(asker_(), index_)));
        return exported_score(e.scores_[index_]);
    });
    return {score, cached_grad_()};
}

// Counterpart of the hold_grad_ call that ends both alignment methods.
template <class T>
void SeqPairT<T>::compute_grad() {
    batch_->visit_engine_([this](auto& e) { e.release_grad_(index_, asker_()); });
}

// Gives up the stored path but keeps the results: PathValid, ScoreValid and GradValid stay as they
// were, so score() still answers while aligned() and coordinates() throw.
template <class T>
void SeqPairT<T>::drop_dp() {
    batch_->visit_engine_([this](auto& e) {
        // Swapping with an empty vector releases the memory, which clear() would keep as capacity.
        // The index test covers an engine whose path list is shorter than its list of pairs.
        if (index_ < e.path_runs_.size()) std::vector<PathRun>().swap(e.path_runs_[index_]);
        e.status_[index_] = static_cast<std::uint8_t>(
            e.status_[index_] & ~(PairStatus::DpValid | PairStatus::GradHeld));
        // The scratch is the engine's, so dropping one pair of a batch drops it for the others
        // too.
        e.scratch_.reset();
    });
}

// Ownership is the whole test: a view would otherwise change a setting for every pair of its
// batch. The name goes into the message twice, so it must be spelled as the batch spells it.
template <class T>
void SeqPairT<T>::require_standalone_(const char* name) const {
    if (owned_) return;
    const std::string n(name);
    throw std::logic_error("ulmora: " + n + " of a pair in a batch is the batch's: set it on the batch (batch." +
                           n + "), which applies to every pair");
}

template <class T>
SeqPairBatchT<T>& SeqPairT<T>::standalone_batch_(const char* name) {
    require_standalone_(name);
    return *owned_;
}

template <class T>
BatchSettings& SeqPairT<T>::standalone_settings_(const char* name) {
    return standalone_batch_(name).settings_();
}

// Throws for a view before the engine is touched.
template <class T>
void SeqPairT<T>::set_params(const AlignParams& params) {
    SeqPairBatchT<T>& b = standalone_batch_("set_params");
    b.visit_engine_(
        [&](auto& e) { e.replace_params_(params, "construct a new SeqPair instead"); });
}

template <class T>
std::uint8_t SeqPairT<T>::status() const {
    return batch_->visit_engine_([this](const auto& e) { return e.status_[index_]; });
}

template <class T>
std::optional<double> SeqPairT<T>::score() const {
    return batch_->visit_engine_([this](const auto& e) -> std::optional<double> {
        if (!(e.status_[index_] & PairStatus::ScoreValid)) return std::nullopt;
        return exported_score(e.scores_[index_]);
    });
}

template <class T>
std::optional<AlignParams> SeqPairT<T>::grad() const {
    if (!(status() & PairStatus::GradValid)) return std::nullopt;
    return cached_grad_();
}

// Copies one row of the gradient table into a parameter record, and throws with the reason when
// GradValid is not set.
template <class T>
AlignParams SeqPairT<T>::cached_grad_() const {
    return batch_->visit_engine_([this](const auto& e) {
        AlignParams g(&e.alphabet());
        if (!(e.status_[index_] & PairStatus::GradValid))
            throw std::logic_error(
                gradient_not_computed(asker_(), e.status_[index_],
                                      e.grad_mode_ == static_cast<std::int32_t>(GradMode::None),
                                      e.banded_ready_(asker_(), index_)));
        // A row holds the matrix cells first and then the four gap values. With 16 matrix cells,
        // gap_open_a is at 16 and gap_extend_b at 19.
        const double* row = e.grad_rows_.data() + index_ * e.grad_row_size();
        std::copy(row, row + e.matrix_cells_, g.matrix.begin());
        row += e.matrix_cells_;
        g.gap_open_a = row[0];
        g.gap_extend_a = row[1];
        g.gap_open_b = row[2];
        g.gap_extend_b = row[3];
        return g;
    });
}

// Returns a copy of the guide, one entry more than sequence a has letters. It is not const because
// a pending guide is built on the first request.
template <class T>
std::optional<std::vector<std::int32_t>> SeqPairT<T>::guide_j() {
    return batch_->visit_engine_([this](auto& e) -> std::optional<std::vector<std::int32_t>> {
        const std::uint8_t s = e.status_[index_];
        if (!(s & PairStatus::PathValid)) return std::nullopt;
        if (s & PairStatus::GuidePending) e.ensure_guide_(index_, e.scratch_work_());
        // Each earlier pair takes one entry more than its letters, hence the added index_. If pair
        // 0 has 3 letters, pair 1 starts at 3 + 1 = 4.
        const std::int32_t* g = e.guides_.data() + e.off_a_[index_] + index_;
        return copy_with_looks(g, std::uint64_t{e.len_a(index_)} + 1);
    });
}

// The checks run from the broadest cause to the narrowest, so the message tells a pair never
// aligned from one whose path was dropped. The result refers to the engine's own vector, so
// callers use it within their visit.
template <class T>
template <class E>
const std::vector<PathRun>& SeqPairT<T>::stored_path_(const E& e) const {
    const std::uint8_t s = e.status_[index_];
    if (!(s & PairStatus::PathValid)) throw std::logic_error(alignment_not_computed(asker_()));
    if (!(s & PairStatus::DpValid)) throw std::logic_error(path_dropped(asker_(), e.banded_ready_(asker_(), index_)));
    if (index_ >= e.path_runs_.size() || index_ >= e.end_cells_.size())
        throw std::logic_error("ulmora: internal: no stored path for pair " + std::to_string(index_));
    return e.path_runs_[index_];
}

namespace {

// The start cell of a stored path: its end cell less what the runs consume
// (rows: every run but GapInA; columns: every run but GapInB).
std::pair<std::int64_t, std::int64_t> start_cell(const std::vector<PathRun>& runs,
                                                 std::pair<std::int32_t, std::int32_t> end) {
    std::int64_t r = end.first, c = end.second;
    PollBudget looks;
    for (const PathRun run : runs) {
        looks.spend(1);
        const std::uint8_t op = path_run_op(run);
        // Walking back from end cell (7, 6) over runs of 4 aligned, 1 GapInB and 2 aligned takes
        // off 7 rows and 6 columns, which gives (0, 0).
        if (op != PathOp::GapInA) r -= path_run_count(run);
        if (op != PathOp::GapInB) c -= path_run_count(run);
    }
    return {r, c};
}

// The columns of a stored path.
std::uint64_t path_columns(const std::vector<PathRun>& runs) {
    std::uint64_t columns = 0;
    PollBudget looks;
    for (const PathRun run : runs) {
        looks.spend(1);
        columns += path_run_count(run);
    }
    return columns;
}

}  // namespace

// Expands the runs into two strings of equal length, with a dash on the side that has the gap.
template <class T>
std::pair<std::string, std::string> SeqPairT<T>::aligned() const {
    return batch_->visit_engine_([this](const auto& e) {
        const std::vector<PathRun>& runs = stored_path_(e);
        const std::string& symbols = e.alphabet().symbols();
        const std::uint8_t* a = e.codes_a_.data() + e.off_a_[index_];
        const std::uint8_t* b = e.codes_b_.data() + e.off_b_[index_];
        auto [r, c] = start_cell(runs, e.end_cells_[index_]);
        // Counted beforehand so that neither string has to grow while it is filled.
        const std::uint64_t columns = path_columns(runs);
        std::pair<std::string, std::string> out;
        out.first.reserve(columns);
        out.second.reserve(columns);
        // A path of a billion columns takes seconds.
        PollBudget looks;
        for (const PathRun run : runs) {
            const std::uint8_t op = path_run_op(run);
            for (std::uint32_t k = 0; k < path_run_count(run); ++k) {
                looks.spend(1);
                // The index moves only when a letter is taken, so a gap leaves its sequence where
                // it was.
                out.first.push_back(op == PathOp::GapInA ? '-' : symbols[a[r++]]);
                out.second.push_back(op == PathOp::GapInB ? '-' : symbols[b[c++]]);
            }
        }
        return out;
    });
}

// Returns the corner points of the path as one flat list, all rows and then all columns. N runs
// give N + 1 points: 4 aligned, 1 GapInB and 2 aligned from (0, 0) give 0, 4, 5, 7 and then 0, 4,
// 4, 6.
template <class T>
std::vector<std::int64_t> SeqPairT<T>::coordinates() const {
    return batch_->visit_engine_([this](const auto& e) {
        const std::vector<PathRun>& runs = stored_path_(e);
        auto [r, c] = start_cell(runs, e.end_cells_[index_]);
        std::vector<std::int64_t> rows{r}, cols{c};
        PollBudget looks;
        for (const PathRun run : runs) {
            looks.spend(1);
            const std::uint8_t op = path_run_op(run);
            if (op != PathOp::GapInA) r += path_run_count(run);
            if (op != PathOp::GapInB) c += path_run_count(run);
            rows.push_back(r);
            cols.push_back(c);
        }
        // A path without runs still has its start and end columns.
        if (runs.empty()) {
            rows.push_back(r);
            cols.push_back(c);
        }
        rows.insert(rows.end(), cols.begin(), cols.end());
        return rows;
    });
}

template <class T>
std::string SeqPairT<T>::formatted(std::int32_t width) const {
    const auto [a, b] = aligned();
    return formatted(a, b, width);
}

// Lays out two aligned strings in blocks of three lines: a, the marks, b. Letters past the shorter
// string's length are left out.
template <class T>
std::string SeqPairT<T>::formatted(std::string_view aligned_a, std::string_view aligned_b,
                                   std::int32_t width) {
    const std::size_t n = std::min(aligned_a.size(), aligned_b.size());
    const std::string marks = string_with_looks(n, [&](std::uint64_t k, std::uint64_t count, char* dst) {
        // The callback fills a piece starting at column k, so dst is indexed from t - k. A bar
        // marks equal letters, a dot differing ones and a space a gap.
        for (std::uint64_t t = k; t < k + count; ++t)
            dst[t - k] = aligned_a[t] == '-' || aligned_b[t] == '-' ? ' '
                                                                    : aligned_a[t] == aligned_b[t] ? '|' : '.';
    });
    // A width below 1 means one block for the whole path. The floor of 1 keeps the division below
    // valid when both strings are empty.
    const std::size_t w = width >= 1 ? static_cast<std::size_t>(width) : std::max<std::size_t>(n, 1);
    std::string out;
    // Each block adds at most four line breaks. For n = 10 and w = 4 this reserves 30 + 4 * 3 =
    // 42, and the text takes 40.
    out.reserve(3 * n + 4 * (n / w + 1));
    // Lines as long as the whole path (width 0) are appended in blocks.
    PollBudget looks;
    const auto block = static_cast<std::size_t>(kCellsPerPoll);
    auto put = [&](std::string_view v) {
        for (std::size_t q = 0; q < v.size(); q += block) {
            const std::string_view piece = v.substr(q, block);
            looks.spend(static_cast<std::int64_t>(piece.size()));
            out.append(piece);
        }
    };
    for (std::size_t p = 0; p < n; p += w) {
        const std::size_t k = std::min(w, n - p);
        // Written before each block but the first, so the text has no trailing line break.
        if (p > 0) out += "\n\n";
        put(aligned_a.substr(p, k));
        out += '\n';
        put(std::string_view(marks).substr(p, k));
        out += '\n';
        put(aligned_b.substr(p, k));
    }
    return out;
}

// The engine keeps letter codes, so the text is decoded anew on each call; the flag picks the
// sequence.
template <class T>
std::string SeqPairT<T>::seq_a() const {
    return batch_->visit_engine_([this](const auto& e) { return e.decode_(index_, false); });
}

template <class T>
std::string SeqPairT<T>::seq_b() const {
    return batch_->visit_engine_([this](const auto& e) { return e.decode_(index_, true); });
}

template <class T>
std::int32_t SeqPairT<T>::traceback() const {
    return batch_->visit_engine_([](const auto& e) { return e.traceback_; });
}

// The member templates are defined in this source file, so the element types offered to other
// sources are instantiated here.
template struct SeqPairT<float>;
template struct SeqPairT<double>;

}  // namespace ulmora
