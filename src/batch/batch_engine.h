// The pair storage of one batch problem type: every pair's letter codes in two
// concatenated arrays with 64-bit offsets, one parameter segment per add_many
// call, and per pair a score, a status byte, a guide, a gradient row and (on
// request) a stored path. Workers own no pair data: they load a pair into
// their thread's Work, solve it there and write its results back at its index.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/batch_settings.h"
#include "batch/sorted_schedule.h"
#include "batch/state_errors.h"
#include "batch/soft_lane_results.h"
#include "batch/workers.h"
#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/isa.h"
#include "dp/path.h"
#include "dp/pair_status.h"
#include "interpair/lanes.h"
#include "interpair/plan.h"
#include "module/errors.h"
#include "module/options.h"
#include "module/param_checks.h"
#include "module/value_types.h"
#include "stream/align_stream.h"
#include "stream/stream_groups.h"

namespace ulmora {

// The pairs of one add_many call and the parameters they align under.
struct ParamsSegment {
    const AlignParams* params = nullptr;  // interned in the engine's pool
    std::int32_t isa_level = IsaLevel::Auto;
    std::uint64_t first_pair = 0;
    // What the last score-only pass scored the segment with; kept alive by the
    // pool so that a guide made later follows the parameters of its score.
    const AlignParams* scored_params = nullptr;
};

// Segment indices and the pair count are stored in 32 bits.
inline constexpr std::uint64_t kMaxBatchPairs = 4294967295u;

// A field of a weighted gradient sum that overflows a double: weighted_grad()'s
// own message, with the field, so that a caller whose weights the user never
// saw (logistic.step's residuals) can say what they come from.
struct WeightedSumOverflow : std::invalid_argument {
    explicit WeightedSumOverflow(const std::string& field_name)
        : std::invalid_argument("ulmora: weighted_grad(): the weighted sum of " + field_name +
                                " overflows a double; scale the weights down"),
          field(field_name) {}
    std::string field;
};

// 64-bit FNV-1a (own start value) over the four gap fields and the matrix,
// each double as its 8 stored bytes; the alphabet is not hashed.
std::uint64_t params_hash(const AlignParams& p);

// Same alphabet object, and gaps and matrix equal bit for bit (+0.0 and -0.0
// differ, equal NaN bit patterns are equal).
bool params_bit_equal(const AlignParams& a, const AlignParams& b);

// The allocator of the per-pair arrays. Its value-initialising construction
// leaves trivial elements as they are: the arrays grow by millions of
// elements in one add_many, and with it the growth touches no memory; the
// workers that encode the new pairs write every new element (zeros for the
// results), so the writes and the first-touch page faults are spread over
// the threads. Blocks of 2 MiB and more are advised as huge pages, as the DP
// buffers are, which cuts the number of those faults by 512.
template <class T>
struct NoInitAllocator : HugePageAllocator<T> {
    template <class U>
    struct rebind {
        using other = NoInitAllocator<U>;
    };
    NoInitAllocator() noexcept = default;
    template <class U>
    NoInitAllocator(const NoInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const NoInitAllocator&, const NoInitAllocator&) noexcept { return true; }
};

// A growable per-pair array: new elements hold no value until written.
template <class T>
using PairArray = std::vector<T, NoInitAllocator<T>>;

// Grows v's capacity to at least `needed` with headroom, so that calls that
// each add a few elements stay linear overall; falls back to the exact size
// when the headroom cannot be had.
template <class V>
void reserve_for(V& v, std::size_t needed) {
    if (needed <= v.capacity()) return;
    const std::size_t grown = v.capacity() + v.capacity() / 2;
    if (grown > needed) {
        try {
            v.reserve(grown);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    v.reserve(needed);
}

template <class T, GapModel G, AlignMode M>
struct BatchEngine {
    // One thread's working set for a share of a pass: buffers, one full and
    // one banded solver configured from the settings, a gradient accumulator
    // and a guide buffer. A pair's results do not depend on what it held.
    struct Work {
        DpWorkspace<T> ws;
        FullDp<T, G, M> full;
        BandedDp<T, G, M> banded;
        AlignParams grad;
        std::vector<std::int32_t> guide;

        // Throws, in this order: std::logic_error without an alphabet, then
        // the hb_cutoff and soft temperature refusals of apply_settings.
        explicit Work(const BatchEngine& engine);

        // Traceback ("auto" resolved for the problem type), hb_cutoff, fill,
        // soft_impl and temperature into the solvers; the banded solver
        // always keeps score tables. A refusal leaves the earlier steps done.
        void apply_settings(const BatchSettings& s);

        // Drops every pointer the solvers hold into engine storage (codes,
        // parameter records), which add_many and set_params may move or free.
        void forget_pair() noexcept;
    };

    std::vector<std::unique_ptr<AlignParams>> params_pool_;
    std::unordered_multimap<std::uint64_t, const AlignParams*> params_index_;
    BatchSettings settings_;
    std::int32_t grad_mode_;
    std::int32_t traceback_;
    const Alphabet* alphabet_ = nullptr;
    std::uint64_t matrix_cells_ = 0;
    PairArray<std::uint8_t> codes_a_;
    PairArray<std::uint8_t> codes_b_;
    std::vector<std::uint64_t> off_a_{0};
    std::vector<std::uint64_t> off_b_{0};
    PairArray<std::int32_t> guides_;
    PairArray<double> scores_;
    PairArray<std::uint8_t> status_;
    PairArray<std::uint32_t> segment_of_;
    std::vector<ParamsSegment> segments_;
    PairArray<double> grad_rows_;
    std::vector<std::vector<PathRun>> path_runs_;
    std::vector<std::pair<std::int32_t, std::int32_t>> end_cells_;
    std::unique_ptr<Work> scratch_;
    // What a float engine's messages point to when double precision would
    // do (a standalone pair names its own class); null in a double engine.
    const char* double_forms_ = double_forms_for<T>("SeqPairBatchDouble");
    std::uint64_t pairs_gen_ = 0;
    std::uint64_t run_gen_ = 0;
    // The records of the last sorted pass run with profile on.
    std::vector<ProfileRecord> profile_records_;
    InterPlan inter_plan_;
    InterPlan score_plan_;  // the score-only pass's, admitted by row memory
    BandedInterPlan banded_plan_;

    // An empty engine; n_threads 0 or less becomes default_thread_count().
    BatchEngine(std::int32_t grad_mode, const BatchSettings& settings);

    std::size_t pair_count() const { return scores_.size(); }
    std::uint64_t len_a(std::size_t i) const { return off_a_[i + 1] - off_a_[i]; }
    std::uint64_t len_b(std::size_t i) const { return off_b_[i + 1] - off_b_[i]; }
    // K*K + 4: the matrix entries, then the four gap fields.
    std::uint64_t grad_row_size() const { return matrix_cells_ + 4; }

    // std::logic_error "ulmora: empty batch has no alphabet" before the first pairs.
    const Alphabet& alphabet() const;

    // Pair i into a full solver: codes by pointer into the engine arrays, its
    // segment's parameters and ISA level, band 0. Settings are untouched.
    void load_pair_(FullDp<T, G, M>& full, std::size_t i) const;
    // grad's matrix and gaps into pair i's row. std::logic_error, nothing
    // written, when the row does not exist or grad has another shape.
    void store_grad_row_(std::size_t i, const AlignParams& grad);
    // Pair i's gradient row, checked to exist (std::logic_error otherwise).
    double* grad_row_(std::size_t i);
    // [begin, end) into pair i's guide slice; exactly len_a(i) + 1 entries or
    // std::logic_error, nothing written.
    void store_guide_(std::size_t i, const std::int32_t* begin, const std::int32_t* end);
    // One interpair soft lane's results as pair i's score (log_z times the
    // temperature), GradRow (the counts as they are) and, under soft_guide
    // "posterior" with a lane guide, guide. Soft engines only (the row must
    // exist); no status bit is written, unless a NaN makes the last guard
    // clear the result bits and raise (soft_lane_results.cpp).
    void store_soft_lane_(std::size_t i, const SoftLaneResult& lane);

    // The last guard on a result of pair i before its status byte calls it
    // valid: `score` and, with with_row, the stored gradient row i. A NaN
    // clears the pair's ScoreValid, GradValid, GradHeld and DpValid bits,
    // so nothing of the failed item looks cached, and raises naming i.
    void guard_result_(std::size_t i, double score, bool with_row);
    // The same guard over `grad`, the values just stored as row i: they are
    // still in the cache where the row, written past it, may not be.
    void guard_result_(std::size_t i, double score, const AlignParams& grad);
    // Nothing when where < 0; otherwise what the guards do on a NaN at
    // `where` (0: the score, k > 0: entry k - 1 of the row).
    void fail_on_nan_(std::size_t i, std::int64_t where);

    // ---- Per-pair work items (run on any worker, each on its own pair) ----

    // Pair i solved on w from scratch: score, gradient row, guide (or a
    // pending one), with keep_paths its stored path, and last the whole new
    // status byte. A throw leaves what was written before it, DpValid clear
    // and the status byte otherwise old.
    void score_and_grad_pair_(std::size_t i, Work& w, bool keep_paths);
    // Pair i re-aligned inside a band of half-width `bandwidth` around its
    // stored guide (made first when pending) under its current parameters:
    // score, gradient row, the banded alignment's guide and, with keep_paths,
    // its stored path; last the whole new status byte. A negative bandwidth
    // is refused by the solver after DpValid is cleared. A throw leaves what
    // was written before it.
    void banded_grad_pair_(std::size_t i, Work& w, std::int32_t bandwidth, bool keep_paths);
    // After a soft pass of the solver on pair i: its gradient into w.grad
    // and GradRow i.
    template <class Solver>
    void compute_pair_grad_(std::size_t i, Solver& s, Work& w);
    // A pending guide of pair i made now: the Viterbi guide under the
    // parameters the pair was scored with (else its current ones). Clears
    // GuidePending and DpValid; a throw changes nothing.
    void ensure_guide_(std::size_t i, Work& w);
    // Pair i's stored path and end cell from the solver's current alignment
    // (the one its gradient counts), then DpValid. std::logic_error when the
    // path arrays have no slot for i, std::length_error for a run too long
    // to code; DpValid stays clear on both.
    void store_path_(std::size_t i, const FullDp<T, G, M>& s, const DpWorkspace<T>& ws);
    void store_path_(std::size_t i, const BandedDp<T, G, M>& s, const DpWorkspace<T>& ws);

    // ---- Passes (calling thread; workers only between start and join) ----

    // With keep_paths, a path slot per pair (old entries kept); otherwise,
    // with release, the stored paths are dropped.
    void prepare_paths_(bool keep_paths, bool release);
    // The full-DP pass over every pair: paths prepared, run generation
    // advanced, then one schedule.
    void score_and_grad_with_dp(bool keep_paths);
    // A soft problem type only: refuses the lowest of pairs begin..end-1
    // whose soft pass (full DP for bandwidth < 0, else that band) this
    // machine cannot hold, naming the routes that fit `caller`. It reads the
    // lengths alone, so every pass runs it before any work, guides included.
    // guided: the pass runs each pair's Viterbi pass on the workspace just
    // before its soft pass (a kept path, an eager guide, any banded pass);
    // kept_paths: for the paths it keeps.
    void check_soft_memory_(std::int64_t bandwidth, SoftCaller caller, std::size_t begin,
                            std::size_t end, bool guided, bool kept_paths = false) const;
    // Pairs handed out one at a time in index order from one counter.
    void score_and_grad_dynamic_(bool keep_paths);
    // Pairs by estimated cost: one chunk per thread, most expensive first,
    // then the reserve and unclaimed chunks (sorted_schedule.h).
    void score_and_grad_sorted_(bool keep_paths);
    // fn(pair, work) once per pair under the sorted schedule of `costs` cut
    // into m chunks; with profile on, one record per chunk. A refused pair
    // does not end its runner: the pass reports the lowest pair's refusal,
    // and leaves out the pairs above it that were not yet run.
    template <class F>
    void run_sorted_phase_(const std::vector<double>& costs, std::int32_t m, F&& fn) {
        const bool profile = settings_.profile != 0;
        const SortedPlan plan = plan_sorted(costs, m, settings_.reserve_frac);
        if (profile) profile_records_.assign(static_cast<std::size_t>(m), ProfileRecord{});
        if (costs.empty()) return;
        PairRefusals refusals;
        auto attempt = [&](std::uint64_t pair, Work& w) {
            interruption_point();
            refusals.attempt_if_needed(pair, [&] { fn(pair, w); });
        };
        run_sorted_workers<Work>(*this, costs, plan, m,
                                 pass_threads(settings_.n_threads, costs.size()), profile,
                                 profile_records_, attempt);
        refusals.rethrow_lowest();
    }

    // The score of every pair and nothing else (grad_mode none, no kept
    // paths): each segment's scored_params becomes its params, and every
    // pair ends with status PathValid | ScoreValid | GuidePending; its guide
    // is made on first use under scored_params.
    void score_only_();
    struct ScoreOnlyPass {
        std::atomic<std::uint64_t> next{0};
        std::uint64_t item_count = 0;
        bool use_plan = false;
        std::uint64_t group_count = 0;
        PairRefusals refusals;
    };
    void score_only_worker_(ScoreOnlyPass& pass);
    // Keeps the lane-group plan when the pairs, the resolved ISA level and
    // hb_cutoff are those it was built for; rebuilds it otherwise
    // (interpair/plan_inter.cpp). A failed rebuild keeps the old plan.
    void plan_inter_();
    // The same for the score-only pass's plan, whose pairs are admitted by
    // the memory of rolling rows (any A length, longer B).
    void plan_score_only_();
    void plan_into_(InterPlan& p, bool rows_only);
    // The rules of the engine's plans at process level `level` over an
    // alphabet of that size; with rows_only the score-only plan's, which
    // align() shares.
    InterPlanRules plan_rules_(std::int32_t level, bool rows_only, std::int32_t alphabet_size) const;
    // Whether a plan reads each segment's costs_exact_ (costs_narrow_), and
    // the value for costs p over pairs of at most la x lb letters.
    static bool plan_reads_exact_(bool rows_only, std::int32_t alphabet_size);
    static bool plan_reads_narrow_(bool rows_only, std::int32_t alphabet_size);
    static std::uint8_t costs_exact_(const AlignParams& p, std::uint64_t la, std::uint64_t lb);
    static std::uint8_t costs_narrow_(const AlignParams& p, std::uint64_t la, std::uint64_t lb);
    // plan_inter_, then the banded plan, which is also rebuilt after every
    // score_and_grad (the guides it sorts by change there).
    void plan_banded_inter_();

    // The full-DP pass under fill "interpair" (interpair/score_and_grad_inter.cpp):
    // the plan's groups first, each filled by one interpair kernel call and
    // read lane by lane through the per-pair tracebacks, then its singles
    // through score_and_grad_pair_. Every result equals the per-pair one.
    void score_and_grad_inter_(bool keep_paths);
    void inter_group_(const LaneGroup& g, Work& w, LaneScratch<T>& lanes, SoftLaneScratch& soft,
                      bool keep_paths, PairRefusals& refusals);
    // grad_mode soft: a member with a kernel lane in a group that was not
    // filled. Its guide is left pending (lazy), taken from the lane
    // (posterior) or made by its own Viterbi run (eager, kept paths); then
    // the lane's score and gradient row, and last the whole status byte.
    void finish_soft_only_lane_(std::size_t p, Work& w, const SoftLaneResult& lane, bool keep_paths);
    // The banded pass of the affine engines under fill "interpair" without
    // kept paths (interpair/banded_grad_inter.cpp), over the banded plan.
    void banded_grad_inter_(std::int32_t bandwidth);
    void banded_inter_group_(const LaneGroup& g, Work& w, LaneScratch<T>& lanes, BandArrays& bands,
                             std::int32_t bandwidth, PairRefusals& refusals);
    // Whether every member of the group has the first member's parameter record.
    bool group_shares_params_(const std::vector<std::uint64_t>& order, const LaneGroup& g) const;

    // The banded pass over every pair (banded_pass.cpp): 0.0 without pairs;
    // then the bandwidth (at least 1) and every pair's guide path are
    // checked, changing nothing on a refusal; paths are prepared or
    // released, one schedule runs, and last the optional hold and the score
    // sum in pair order. The run generation is never advanced.
    double banded_grad_with_dp(std::int32_t bandwidth, bool keep_paths, bool hold);
    // banded_grad_pair_ for every pair, handed out in index order.
    void banded_grad_dynamic_(std::int32_t bandwidth, bool keep_paths);
    // The same, the pairs with the largest bands first.
    void banded_grad_lpt_(std::int32_t bandwidth, bool keep_paths);

    // ---- Gradient sums over the stored rows ----

    // Sum of the rows (times weights[i] when weights is not null) in double:
    // pair order within blocks of 4096 pairs, each from +0.0, then the block
    // sums in block order. Callers make sure every row is valid.
    AlignParams blocked_sum_(const Alphabet& alphabet, const double* weights) const;
    // The checked weighted sum: alphabet, weight count, every row released,
    // every weight finite; an entry of the sum that overflows raises
    // WeightedSumOverflow.
    AlignParams weighted_grad(const double* weights, std::uint64_t count) const;
    // Every pair's gradient row released, else the batch's hint: compute_grad()
    // only where it would release every missing row (all of them held).
    void require_grads_() const;
    // A held row of pair i is released; a missing one raises why, with the
    // calls that would make it that `who` has.
    void release_grad_(std::size_t i, Asker who);
    // Whether the banded calls that `who` has can run now, for the hints of
    // the state errors: every pair has a guide (batch, view), or pair i has
    // one (standalone pair). Asked only on the way to an error.
    bool banded_ready_(Asker who, std::size_t i) const;

    // A released gradient row of pair i becomes held; returns the new byte.
    std::uint8_t hold_grad_(std::size_t i);
    // Optionally holds every released row, then sums the scores in pair
    // order from +0.0 (so a zero total is +0.0, as every exported score); the
    // total is -inf where any pair's score is.
    double hold_grads_and_sum_(bool hold);
    // With release: clears DpValid everywhere and frees the stored paths.
    void drop_paths_(bool release);

    // The engine's own working set for single-pair requests on the calling
    // thread: built on first use, refreshed from the settings afterwards.
    Work& scratch_work_();
    void forget_scratch_pair_() noexcept {
        if (scratch_) scratch_->forget_pair();
    }

    // Appends the pairs (seqs_a[i], seqs_b[i]) as one segment under `params`,
    // encoding them in parallel. Any failure leaves the engine as it was; a
    // bad byte reports the lowest-numbered bad pair, named by its index in
    // the lists unless `name_pairs` is off (a standalone pair's one pair).
    void add_many(const std::vector<std::string_view>& seqs_a,
                  const std::vector<std::string_view>& seqs_b, const AlignParams& params,
                  std::int32_t isa_level, bool name_pairs = true);

    // f(k) for k in [0, n) on up to n_threads runners taking indices from
    // one shared counter; after the join, the refusal of the lowest k whose
    // f threw (the indices above it may be left out).
    template <class F>
    void parallel_for_(std::uint64_t n, F&& f) {
        const std::int32_t p = pass_threads(settings_.n_threads, n);
        std::atomic<std::uint64_t> next{0};
        PairRefusals refusals;
        run_pair_workers(p, refusals, [&] { parallel_for_worker_(next, n, refusals, f); });
    }
    template <class F>
    static void parallel_for_worker_(std::atomic<std::uint64_t>& next, std::uint64_t n,
                                     PairRefusals& refusals, F& f) {
        claim_pairs_in_order(next, n, refusals, f);
    }

    // The pool's record bit-equal to p, created if there is none; a failure
    // leaves the pool and the index unchanged.
    const AlignParams* intern_params_(const AlignParams& p);
    // Frees the records no segment names as params or scored_params.
    void prune_params_();
    // Every segment takes p (same alphabet, else std::invalid_argument whose
    // text ends in `instead`); scores, gradients and paths become invalid,
    // guides stay. No pairs: nothing is checked or stored.
    void replace_params_(const AlignParams& p, std::string_view instead);

    // Pair i's sequence A (or B) decoded through the alphabet.
    std::string decode_(std::size_t i, bool seq_b) const;

    // ---- Streaming align (stream/align_stream.cpp) ----

    // The problems of one align() call under `params`, solved on worker
    // threads without storing anything in the engine: one score per problem
    // and the gradient summed over them. No problems: zeros, no check made.
    // Otherwise the alphabet, the parameters, the band, the guides and the
    // lengths are checked before any worker starts. A refused problem fails
    // the call with the refusal of the lowest refused problem, and no result
    // is returned; problems above the lowest refusal so far are left out.
    BatchResult align_stream(const std::vector<ProblemInstance>& problems,
                             const AlignParams& params, std::int32_t band,
                             std::int32_t isa_level) const;
    // One runner of the per-problem pass: its own gradient accumulator, the
    // full or banded routine over the shared cursor, then the merge.
    void align_stream_worker_(const StreamPass& pass) const;
    // Problems claimed from the cursor one at a time, each encoded, loaded
    // into this runner's solver, solved by grad_mode; the score goes to
    // result.scores[i] and the gradient into grad. A refusal goes to the
    // cursor's refusals, and the claims stop.
    void align_stream_full_(const std::vector<ProblemInstance>& problems, const AlignParams& params,
                            std::int32_t band, std::int32_t isa_level, StreamCursor& cursor,
                            BatchResult& result, AlignParams& grad) const;
    void align_stream_banded_(const std::vector<ProblemInstance>& problems,
                              const AlignParams& params, std::int32_t band, std::int32_t isa_level,
                              StreamCursor& cursor, BatchResult& result, AlignParams& grad) const;
    // The per-problem solvers of a streaming pass, configured from the
    // settings: the soft temperature refused first, then (full DP) hb_cutoff.
    // The banded solver keeps its own traceback ("pointers"): the batch's
    // traceback, hb_cutoff and fill are full-DP settings.
    void configure_stream_solver_(FullDp<T, G, M>& s) const;
    void configure_stream_solver_(BandedDp<T, G, M>& s) const;
    // Problem i alone on solver s: encoded into codes_a and codes_b, loaded
    // (band and guide for a banded solver), solved by grad_mode; the score
    // into result.scores[i], checked, then the gradient into grad.
    template <class Solver>
    void stream_scalar_pair_(Solver& s, const std::vector<ProblemInstance>& problems,
                             std::uint64_t i, const AlignParams& params, std::int32_t band,
                             DpWorkspace<T>& ws, std::vector<std::uint8_t>& codes_a,
                             std::vector<std::uint8_t>& codes_b, BatchResult& result,
                             AlignParams& grad) const;
    // One runner's gradient into the result (not under grad_mode none, nor
    // once a problem is refused): checked for NaN, then added under the
    // merge lock.
    void merge_stream_grad_(const AlignParams& grad, const AlignParams& params,
                            StreamCursor& cursor, BatchResult& result,
                            std::mutex& grad_merge_mutex) const;

    // ---- Streaming lane groups (stream/stream_inter.cpp) ----

    // The call in lane groups at the resolved `level`: admission, order and
    // cut on the calling thread, then the items (groups, then singles) on
    // min(n_threads, items) runners. The caller's gate has passed.
    template <AlignBand B>
    void stream_inter_(const std::vector<ProblemInstance>& problems, const AlignParams& params,
                       std::int32_t band, std::int32_t isa_level, BatchResult& result,
                       std::int32_t level) const;
    // One runner of that pass: its lane solvers, workspace, code buffers and
    // lane arrays built once, then items claimed until none is left. Scores
    // into result, gradients into thread_grad; each problem's refusal goes
    // to the cursor's refusals under its own index.
    template <AlignBand B>
    void stream_inter_worker_(const std::vector<ProblemInstance>& problems,
                              const AlignParams& params, std::int32_t band,
                              std::int32_t isa_level, const StreamGroups& groups,
                              StreamCursor& cursor, BatchResult& result, AlignParams& thread_grad,
                              const KernelTable& table, std::int32_t lanes) const;

    // ---- Streaming score-only lanes (stream/stream_score_only.cpp) ----

    // grad_mode none, full DP: the call's problems planned as the stored
    // batch's score-only pass plans its pairs (one segment under `params`
    // at the resolved `level`), then its groups and singles run as that
    // pass runs them, on min(n_threads, items) runners, each with its own
    // solver, workspace and the codes of the group it runs.
    void stream_score_only_(const std::vector<ProblemInstance>& problems, const AlignParams& params,
                            std::int32_t isa_level, BatchResult& result, std::int32_t level) const;
    // That pass's plan: the one plan_score_only_ builds for the same pairs
    // added as one segment under `params` at `level`.
    InterPlan plan_stream_score_only_(const std::vector<ProblemInstance>& problems, const AlignParams& params,
                                      std::int32_t level) const;

    // The members of group g of `order` encoded into codes_a[l], codes_b[l]
    // (grown to the group), each an attempt under its own problem, before
    // any lane runs: false when some letter was refused, and the group then
    // runs its members alone, where that one is refused again.
    static bool encode_members_(const std::vector<ProblemInstance>& problems, const Alphabet& alphabet,
                                const std::vector<std::uint64_t>& order, const LaneGroup& g,
                                std::vector<std::vector<std::uint8_t>>& codes_a,
                                std::vector<std::vector<std::uint8_t>>& codes_b, PairRefusals& refusals);

    // One streamed sequence as letter codes in `out` (contents replaced,
    // capacity kept); a byte outside the alphabet raises the message naming
    // `problem` and `letter`.
    static void encode_instance_(const Alphabet& alphabet, std::string_view seq,
                                 std::vector<std::uint8_t>& out, std::size_t problem, char letter);

private:
    // rounded: params' matrix in T as the solver would round it (a lane
    // group's table), or null for the solver to round its own.
    void load_pair_with_(FullDp<T, G, M>& full, std::size_t i, const AlignParams* params,
                         const T* rounded = nullptr) const;
    template <class Solver>
    void store_path_from_(std::size_t i, const Solver& s, const DpWorkspace<T>& ws);
    // The rest of a work item after the solver's Viterbi alignment of pair
    // i, shared by the full and the banded items. Hard: score, gradient row,
    // guide, path. Otherwise: guide and path first, then the Viterbi score,
    // or (soft) the solver's soft pass, its score and gradient row.
    template <class Solver>
    void finish_hard_item_(std::size_t i, Solver& s, Work& w, bool keep_paths);
    template <class Solver>
    void finish_viterbi_first_item_(std::size_t i, Solver& s, Work& w, bool keep_paths);
    // The whole new status byte of a finished work item: `bits`, plus the
    // DpValid that this item's own store_path_ set.
    // Lane l of a filled group as the solver's alignment (the solver holds
    // the lane's pair): the lane view, end cell, end state and score, then
    // the rest of the work item. Tables in w.ws, `lanes` wide, rows of
    // `lane_stride` cells.
    // With `soft` (grad_mode soft, the member's kernel lane was ok) the
    // lane's Viterbi guide and path stay and its soft results are stored;
    // without it a soft engine runs the per-pair soft pass on the lane's
    // solver, which reads no table of the group.
    template <class Solver>
    void finish_lane_(std::size_t p, Solver& s, Work& w, const LaneScratch<T>& lanes,
                      std::int32_t l, std::int32_t lane_count, std::int64_t lane_stride,
                      bool keep_paths, const SoftLaneResult* soft = nullptr);
    template <class Solver>
    void finish_soft_lane_item_(std::size_t p, Solver& s, Work& w, const SoftLaneResult& lane,
                                bool keep_paths);
    // Just before a work item writes the pair's new score: no old score or
    // gradient stays marked valid should a later write fail (a refusal
    // before it leaves the old bits and the old score). DpValid is the
    // item's own: cleared when it starts, set again by its own stored path.
    void begin_writes_(std::size_t i) {
        status_[i] = static_cast<std::uint8_t>(
            status_[i] & ~(PairStatus::ScoreValid | PairStatus::GradValid | PairStatus::GradHeld));
    }
    // A lane's start: DpValid and the valid bits together.
    void begin_lane_(std::size_t i) {
        status_[i] = static_cast<std::uint8_t>(status_[i] & ~PairStatus::DpValid);
        begin_writes_(i);
    }
    void finish_item_(std::size_t i, std::uint8_t bits) {
        status_[i] = static_cast<std::uint8_t>(bits | (status_[i] & PairStatus::DpValid));
    }
};

#define ULMORA_FOR_EACH_ENGINE(X)                 \
    X(float, GapModel::Linear, AlignMode::Global)  \
    X(float, GapModel::Linear, AlignMode::Local)   \
    X(float, GapModel::Affine, AlignMode::Global)  \
    X(float, GapModel::Affine, AlignMode::Local)   \
    X(double, GapModel::Linear, AlignMode::Global) \
    X(double, GapModel::Linear, AlignMode::Local)  \
    X(double, GapModel::Affine, AlignMode::Global) \
    X(double, GapModel::Affine, AlignMode::Local)

#define ULMORA_EXTERN_ENGINE(T, G, M) extern template struct BatchEngine<T, G, M>;
ULMORA_FOR_EACH_ENGINE(ULMORA_EXTERN_ENGINE)
#undef ULMORA_EXTERN_ENGINE

}  // namespace ulmora
