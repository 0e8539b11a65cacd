#include "batch/batch_engine.h"

#include <cstring>
#include <limits>

namespace ulmora {

std::uint64_t params_hash(const AlignParams& p) {
    std::uint64_t h = 0x14650fb0739d0383ull;
    auto mix = [&h](double v) {
        unsigned char bytes[sizeof(double)];
        std::memcpy(bytes, &v, sizeof(double));
        for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
    };
    mix(p.gap_open_a);
    mix(p.gap_extend_a);
    mix(p.gap_open_b);
    mix(p.gap_extend_b);
    for (double v : p.matrix) mix(v);
    return h;
}

bool params_bit_equal(const AlignParams& a, const AlignParams& b) {
    if (a.alphabet != b.alphabet || a.matrix.size() != b.matrix.size()) return false;
    const double ga[4] = {a.gap_open_a, a.gap_extend_a, a.gap_open_b, a.gap_extend_b};
    const double gb[4] = {b.gap_open_a, b.gap_extend_a, b.gap_open_b, b.gap_extend_b};
    if (std::memcmp(ga, gb, sizeof(ga)) != 0) return false;
    return a.matrix.empty() ||
           std::memcmp(a.matrix.data(), b.matrix.data(), a.matrix.size() * sizeof(double)) == 0;
}

// ---------------------------------------------------------------------------
// Work

template <class T, GapModel G, AlignMode M>
BatchEngine<T, G, M>::Work::Work(const BatchEngine& engine) : grad(&engine.alphabet()) {
    apply_settings(engine.settings_);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::Work::apply_settings(const BatchSettings& s) {
    const std::int32_t t = s.traceback;
    full.traceback_auto = t == Traceback::Auto ? 1 : 0;
    full.traceback = t == Traceback::Auto ? auto_traceback<T, G, M>() : t;
    check_hb_cutoff(s.hb_cutoff);
    full.hb_cutoff = s.hb_cutoff;
    full.rowwise = s.fill_rowwise;
    full.soft_impl = s.soft_impl;
    check_soft_temperature(s.soft_temperature);
    banded.traceback_auto = 0;
    banded.traceback = Traceback::Scores;
    banded.soft_impl = s.soft_impl;
    full.soft_temperature = s.soft_temperature;
    banded.set_soft_temperature(s.soft_temperature);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::Work::forget_pair() noexcept {
    auto forget = [](DpSolverBase<T>& s) {
        s.a = nullptr;
        s.b = nullptr;
        s.m = 0;
        s.n = 0;
        s.params = nullptr;
        s.matrix = nullptr;
        s.subst = nullptr;
        s.problem_set = 0;
        s.viterbi_done = 0;
        s.fb_done = 0;
        s.has_soft_counts = 0;
        s.scaled_ok = 0;
        s.has_pointers = 0;
        s.has_path = 0;
    };
    forget(full);
    forget(banded);
}

// ---------------------------------------------------------------------------
// Engine

template <class T, GapModel G, AlignMode M>
BatchEngine<T, G, M>::BatchEngine(std::int32_t grad_mode, const BatchSettings& settings)
    : settings_(settings),
      grad_mode_(grad_mode),
      traceback_(settings.traceback == Traceback::Auto ? auto_traceback<T, G, M>()
                                                       : settings.traceback) {
    if (settings_.n_threads <= 0) settings_.n_threads = default_thread_count();
}

template <class T, GapModel G, AlignMode M>
const Alphabet& BatchEngine<T, G, M>::alphabet() const {
    if (alphabet_ == nullptr) throw std::logic_error("ulmora: empty batch has no alphabet");
    return *alphabet_;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::load_pair_(FullDp<T, G, M>& full, std::size_t i) const {
    const ParamsSegment& seg = segments_[segment_of_[i]];
    full.isa_level = seg.isa_level;
    full.set_problem(codes_a_.data() + off_a_[i], len_a(i), codes_b_.data() + off_b_[i], len_b(i),
                     seg.params, 0);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::store_grad_row_(std::size_t i, const AlignParams& grad) {
    double* row = grad_rows_.data() + i * grad_row_size();
    std::copy(grad.matrix.begin(), grad.matrix.end(), row);
    row += grad.matrix.size();
    row[0] = grad.gap_open_a;
    row[1] = grad.gap_extend_a;
    row[2] = grad.gap_open_b;
    row[3] = grad.gap_extend_b;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::store_guide_(std::size_t i, const std::int32_t* begin,
                                        const std::int32_t* end) {
    if (static_cast<std::uint64_t>(end - begin) != len_a(i) + 1)
        throw std::logic_error("ulmora: internal: guide of the wrong length");
    std::copy(begin, end, guides_.data() + off_a_[i] + i);
}

template <class T, GapModel G, AlignMode M>
std::uint8_t BatchEngine<T, G, M>::hold_grad_(std::size_t i) {
    status_[i] = held_status(status_[i]);
    return status_[i];
}

template <class T, GapModel G, AlignMode M>
double BatchEngine<T, G, M>::hold_grads_and_sum_(bool hold) {
    if (hold)
        for (std::uint8_t& s : status_) s = held_status(s);
    double sum = 0.0;
    for (double s : scores_) sum += s;
    return sum;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::drop_paths_(bool release) {
    if (!release) return;
    for (std::uint8_t& s : status_) s = static_cast<std::uint8_t>(s & ~PairStatus::DpValid);
    std::vector<std::vector<std::uint32_t>>().swap(path_runs_);
    std::vector<std::pair<std::int32_t, std::int32_t>>().swap(end_cells_);
}

template <class T, GapModel G, AlignMode M>
typename BatchEngine<T, G, M>::Work& BatchEngine<T, G, M>::scratch_work_() {
    if (!scratch_) {
        scratch_ = std::make_unique<Work>(*this);
    } else {
        scratch_->apply_settings(settings_);
    }
    return *scratch_;
}

namespace {

// The bad pair with the lowest index among those that failed: every index
// below the counter's last claim was tried, so that is the lowest bad pair of
// the whole call, whatever the number of threads.
struct LowestFailure {
    std::mutex mutex;
    std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
    std::exception_ptr error;

    void record(std::uint64_t k) noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        if (k < index) {
            index = k;
            error = std::current_exception();
        }
    }
};

}  // namespace

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::add_many(const std::vector<std::string_view>& seqs_a,
                                    const std::vector<std::string_view>& seqs_b,
                                    const AlignParams& params, std::int32_t isa_level) {
    if (seqs_a.size() != seqs_b.size())
        throw std::invalid_argument("ulmora: add_many() needs seqs_a and seqs_b of equal length (got " +
                                    std::to_string(seqs_a.size()) + " and " +
                                    std::to_string(seqs_b.size()) + ")");
    if (alphabet_ != nullptr && alphabet_ != params.alphabet)
        throw std::invalid_argument("ulmora: SeqPair over alphabet " +
                                    quoted(params.alphabet->symbols()) +
                                    " cannot join a batch over alphabet " +
                                    quoted(alphabet_->symbols()));
    const std::uint64_t n = seqs_a.size();
    if (n == 0) return;
    const std::uint64_t c = scores_.size();
    if (n > kMaxBatchPairs - c) throw std::length_error("ulmora: batch too large");

    // Every size is known before anything changes: lengths are checked and
    // summed in 64 bits first.
    std::uint64_t total_a = off_a_.back();
    std::uint64_t total_b = off_b_.back();
    for (std::uint64_t k = 0; k < n; ++k) {
        check_sequence_length(seqs_a[k].size());
        check_sequence_length(seqs_b[k].size());
        total_a += seqs_a[k].size();
        total_b += seqs_b[k].size();
    }
    const std::uint64_t count = c + n;
    const std::uint64_t kk = static_cast<std::uint64_t>(params.alphabet->size()) *
                             static_cast<std::uint64_t>(params.alphabet->size());
    const bool has_rows = grad_mode_ != static_cast<std::int32_t>(GradMode::None);

    // The arrays may move from here on, and the scratch solvers point into them.
    forget_scratch_pair_();
    const std::size_t codes_a0 = codes_a_.size();
    const std::size_t codes_b0 = codes_b_.size();
    const std::size_t guides0 = guides_.size();
    const std::size_t rows0 = grad_rows_.size();
    const std::uint64_t row = kk + 4;
    try {
        // Room for every array that grows, so that a refusal of memory comes
        // before the first change and nothing below allocates but interning.
        reserve_for(off_a_, count + 1);
        reserve_for(off_b_, count + 1);
        reserve_for(codes_a_, total_a);
        reserve_for(codes_b_, total_b);
        reserve_for(guides_, total_a + count);
        reserve_for(scores_, count);
        reserve_for(status_, count);
        reserve_for(segment_of_, count);
        reserve_for(segments_, segments_.size() + 1);
        if (has_rows) reserve_for(grad_rows_, count * row);

        for (std::uint64_t k = 0; k < n; ++k) {
            off_a_.push_back(off_a_.back() + seqs_a[k].size());
            off_b_.push_back(off_b_.back() + seqs_b[k].size());
        }
        // Sized without being written: each new pair's worker writes its codes
        // and the initial values of its results.
        codes_a_.resize(total_a);
        codes_b_.resize(total_b);
        guides_.resize(total_a + count);
        scores_.resize(count);
        status_.resize(count);
        segment_of_.resize(count);
        if (has_rows) grad_rows_.resize(count * row);

        const Alphabet& alphabet = *params.alphabet;
        const auto seg = static_cast<std::uint32_t>(segments_.size());
        std::uint8_t* const dst_a = codes_a_.data();
        std::uint8_t* const dst_b = codes_b_.data();
        const std::uint64_t* const oa = off_a_.data();
        const std::uint64_t* const ob = off_b_.data();
        LowestFailure lowest;
        auto encode = [&](std::uint64_t k) {
            const std::uint64_t g = c + k;
            try {
                encode_to(alphabet, seqs_a[k], dst_a + oa[g]);
                encode_to(alphabet, seqs_b[k], dst_b + ob[g]);
            } catch (...) {
                lowest.record(k);
                throw;
            }
            std::fill_n(guides_.data() + oa[g] + g, oa[g + 1] - oa[g] + 1, 0);
            scores_[g] = 0.0;
            status_[g] = 0;
            segment_of_[g] = seg;
            if (has_rows) std::fill_n(grad_rows_.data() + g * row, row, 0.0);
        };
        try {
            parallel_for_(n, encode);
        } catch (...) {
            if (lowest.error) std::rethrow_exception(lowest.error);
            throw;
        }

        const AlignParams* record = intern_params_(params);

        // Nothing below throws: the segment has its room.
        alphabet_ = params.alphabet;
        matrix_cells_ = kk;
        segments_.push_back(ParamsSegment{record, isa_level, c, nullptr});
        ++pairs_gen_;
    } catch (...) {
        off_a_.resize(c + 1);
        off_b_.resize(c + 1);
        codes_a_.resize(codes_a0);
        codes_b_.resize(codes_b0);
        guides_.resize(guides0);
        scores_.resize(c);
        status_.resize(c);
        segment_of_.resize(c);
        grad_rows_.resize(rows0);
        throw;
    }
}

template <class T, GapModel G, AlignMode M>
const AlignParams* BatchEngine<T, G, M>::intern_params_(const AlignParams& p) {
    const std::uint64_t h = params_hash(p);
    const auto range = params_index_.equal_range(h);
    for (auto it = range.first; it != range.second; ++it)
        if (params_bit_equal(*it->second, p)) return it->second;
    auto record = std::make_unique<AlignParams>(p);
    reserve_for(params_pool_, params_pool_.size() + 1);
    const AlignParams* raw = record.get();
    params_index_.emplace(h, raw);
    params_pool_.push_back(std::move(record));
    return raw;
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::prune_params_() {
    std::vector<const AlignParams*> live;
    live.reserve(2 * segments_.size());
    for (const ParamsSegment& s : segments_) {
        live.push_back(s.params);
        if (s.scored_params != nullptr) live.push_back(s.scored_params);
    }
    std::sort(live.begin(), live.end(), std::less<const AlignParams*>());
    auto is_live = [&live](const AlignParams* r) {
        return std::binary_search(live.begin(), live.end(), r, std::less<const AlignParams*>());
    };
    // The index first, so that no entry ever names a freed record.
    for (auto it = params_index_.begin(); it != params_index_.end();) {
        if (is_live(it->second))
            ++it;
        else
            it = params_index_.erase(it);
    }
    std::erase_if(params_pool_, [&](const std::unique_ptr<AlignParams>& r) { return !is_live(r.get()); });
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::replace_params_(const AlignParams& p, std::string_view instead) {
    if (scores_.empty()) return;
    if (p.alphabet != alphabet_)
        throw std::invalid_argument("ulmora: set_params() cannot change the alphabet (" +
                                    quoted(alphabet_->symbols()) + " -> " +
                                    quoted(p.alphabet->symbols()) + "); " + std::string(instead));
    const AlignParams* record = intern_params_(p);
    for (ParamsSegment& s : segments_) s.params = record;
    // Results are invalidated before the pool is pruned: should the prune run
    // out of memory, no cached score is left looking valid under new params.
    for (std::uint8_t& s : status_) s = static_cast<std::uint8_t>(s & kKeptBySetParams);
    forget_scratch_pair_();
    prune_params_();
}

template <class T, GapModel G, AlignMode M>
std::string BatchEngine<T, G, M>::decode_(std::size_t i, bool seq_b) const {
    const std::string& symbols = alphabet().symbols();
    const PairArray<std::uint8_t>& codes = seq_b ? codes_b_ : codes_a_;
    const std::vector<std::uint64_t>& off = seq_b ? off_b_ : off_a_;
    std::string out;
    out.reserve(off[i + 1] - off[i]);
    for (std::uint64_t k = off[i]; k < off[i + 1]; ++k) out.push_back(symbols[codes[k]]);
    return out;
}

// Instantiates the nested Work with each engine.
#define ULMORA_INSTANTIATE_ENGINE(T, G, M) template struct BatchEngine<T, G, M>;
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_ENGINE)
#undef ULMORA_INSTANTIATE_ENGINE

}  // namespace ulmora
