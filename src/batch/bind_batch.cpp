// Python classes of the batch and pair objects: SeqPairBatch and SeqPair over
// float, SeqPairBatchDouble and SeqPairDouble over double. One registration
// routine per class family, instantiated for both element types, so the twins
// have the same members, argument names, defaults and docstrings.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include "batch/bind_common.h"
#include "batch/seq_pair_batch.h"
#include "dp/isa.h"
#include "module/arrays.h"
#include "module/bindings.h"
#include "module/options.h"
#include "module/str_seq.h"

namespace ulmora {

namespace {

using namespace nb::literals;

// Issued by construct_batch() only when all three type arguments are missing; naming a single one
// is enough to avoid it.
constexpr const char* kUntypedDeprecated =
    "SeqPairBatch() without gap_model, mode and grad_mode is deprecated: a batch holds one "
    "problem type, now fixed by the first add_many(); pass them here, e.g. "
    "SeqPairBatch(gap_model=\"affine\", mode=\"local\", grad_mode=\"hard\")";

constexpr const char* kAddManyDeprecated =
    "add_many(gap_model=..., mode=..., grad_mode=...) is deprecated: a batch holds one problem "
    "type; pass them to the SeqPairBatch constructor";

// Shared by both refusals in get_item(), so indexing an untyped batch fails just as indexing past
// the end of a typed one does.
constexpr const char* kIndexOutOfRange = "SeqPairBatch index out of range";

// The defaults named in this text live in two places. Those of n_threads and traceback are in the
// "__init__" registration. Those of gap_model, mode and grad_mode are in the value_or() calls of
// construct_batch(), because their registered default is None. A changed default needs the text
// and the matching place changed together.
constexpr const char* kInitDoc =
    "A batch of sequence pairs of ONE problem type, aligned in parallel.\n"
    "  gap_model : \"affine\" (default) | \"linear\"\n"
    "  mode      : \"global\" (default) | \"local\"\n"
    "  grad_mode : \"hard\" (default) | \"soft\" | \"none\"\n"
    "     \u2014 every pair in the batch; naming any of the three fixes the type (the\n"
    "     others take their defaults).  Naming none is the deprecated form: the\n"
    "     first add_many() then fixes the type.\n"
    "  n_threads=0 (default) uses the PHYSICAL core count among the CPUs this\n"
    "  process may run on (its affinity mask; falling back to the allowed\n"
    "  logical count): this DP is stall-bound, so SMT siblings\n"
    "  contend and the logical count measured up to 1.44x slower.\n"
    "  traceback : \"auto\" (default) | \"pointers\" | \"scores\" | \"hirschberg\"\n"
    "              | \"hirschberg_pmax\"\n"
    "     \u2014 what the DP retains in order to recover predecessors.\n"
    "     \"auto\": affine Full at float32 uses \"hirschberg_pmax\" for both\n"
    "     global and local; at float64, global uses \"hirschberg\" and local\n"
    "     uses \"pointers\".  Linear uses pointers (small problems keep\n"
    "     scores); banded uses score tables.  The prefix-max carry is\n"
    "     1.5-3.9x faster on homologous data, with measured float32 shortfall\n"
    "     ~5e-4.  Ask for \"hirschberg\" to use the exact carry.\n"
    "     \"pointers\" records 1 byte/cell/state during the fill (3 B/cell);\n"
    "     \"scores\" keeps VM/VX/VY and re-derives the argmax (12 B/cell).  Those\n"
    "     two are bit-identical; pointers is smaller and 1.4-2.2x faster.\n"
    "     \"hirschberg\" is divide-and-conquer in O(n) memory at ~2x the cell\n"
    "     work; it never splits below hb_cutoff, so pairs that short run the\n"
    "     exact pointers fill and are bit-exact, and only longer pairs take a\n"
    "     valid-but-different subgradient (and, with real-valued costs, a score\n"
    "     that can move in its last bits).  Full DP only, affine or linear,\n"
    "     global or local; asking for it on a banded problem throws.\n"
    "     Above hb_cutoff it needs non-negative gap penalties (linear ignores\n"
    "     opens).  An explicit request raises on negative penalties; auto\n"
    "     uses pointers instead, increasing memory from linear to O(m*n).\n"
    "     \"hirschberg_pmax\" is the same algorithm with the VY gap carry\n"
    "     computed by a closed-form prefix max instead of the serial chain.\n"
    "     It is the ONE mode here that can return a SUBOPTIMAL path: the ramp\n"
    "     k*gap_extend_a is added and subtracted again, costing a rounding that\n"
    "     grows with the column index.  It is the float32 \"auto\" default and\n"
    "     opt-in at double; it stays bit-identical across ISA levels but not\n"
    "     with any other mode.\n"
    "Pairs live in the batch's own arrays (codes, scores, guides, gradients, a few\n"
    "hundred bytes per pair) and are aligned on per-thread buffers.";

constexpr const char* kAddManyDoc =
    "Append the pairs (seqs_a[i], seqs_b[i]) under `params` (one segment: params\n"
    "may differ between add_many() calls; set_params() replaces them all).\n"
    "Sequences are validated and encoded in parallel; a bad character raises and\n"
    "adds nothing (\"ulmora: pair N, sequence a/b: character ...\", N its index in\n"
    "the lists; of several, the lowest).  gap_model / mode / grad_mode: deprecated (the type is the\n"
    "batch's); if given they must match it.";

constexpr const char* kGetItemDoc =
    "Pair i as a SeqPair view (score, grad, guide_j, aligned(), ...).";

constexpr const char* kSetParamsDoc =
    "Set the params of every pair (one alphabet).  Clears the cached scores,\n"
    "gradients and stored paths; guides stay, for banded_grad().";

constexpr const char* kTracebackDoc =
    "The traceback mode the batch was constructed with \u2014 \"auto\" (the\n"
    "default) is reported as-is (read batch[i].traceback for the mode it\n"
    "resolves to).  See the constructor docstring for what each retains.";

constexpr const char* kScoreAndGradDoc =
    "Full DP on every pair: score, guide and (unless grad_mode \"none\") gradient,\n"
    "cached per pair.  keep_paths=True also stores each alignment path\n"
    "(batch[i].aligned() / .coordinates(); a few bytes per column).  Returns the\n"
    "sum of scores, in pair order.  Where finite scores sum beyond the double\n"
    "range, raises OverflowError after the pass, with every pair's result kept\n"
    "(scores(), grads()).";

// ULMORA_OWN_GUIDE_BAND_DOC is pasted on by literal concatenation, so it must expand to a plain
// string literal. The "\n" just before it keeps its first line from running into this text.
constexpr const char* kBandedGradDoc =
    "Banded re-align + gradient around each pair's cached guide path: run\n"
    "score_and_grad() once, then set_params() + banded_grad(bw) after each update;\n"
    "no full DP is run.  Returns the sum of scores (a sum beyond the double range\n"
    "raises OverflowError after the pass, as in score_and_grad()).\n"
    ULMORA_OWN_GUIDE_BAND_DOC;

constexpr const char* kAlignDoc =
    "Align (seqs_a[i], seqs_b[i]) under `params` WITHOUT adding them to the batch:\n"
    "returns a BatchResult (scores, gradient summed over\n"
    "the pairs), storing nothing per pair, so memory stays O(threads).  Uses the\n"
    "batch's problem type, grad mode, threads and settings.  band > 0 bands every\n"
    "pair (aligned_a / aligned_b, one gapped string per pair, give the guides; the\n"
    "diagonal otherwise).  Soft: forward-backward only.";

constexpr const char* kComputeGradDoc =
    "The gradient summed over all pairs (cached; no DP).  Summed in fixed blocks\n"
    "of pairs, so it is bit-reproducible whatever n_threads.";

constexpr const char* kScoresDoc =
    "The pairs' cached scores as a float64 array, in pair order.  Runs no\n"
    "alignment; raises if any pair has no valid score.";

constexpr const char* kWeightedGradDoc =
    "sum_i weights[i] * grad_i over the pairs' CACHED gradients, as one\n"
    "AlignParams.  Runs no alignment: call score_and_grad() first, derive the\n"
    "weights from scores() if they depend on them, then call this.  Summed in\n"
    "fixed blocks of pairs (in parallel), then over the blocks in order, so the\n"
    "result does not depend on n_threads.  Raises on an empty batch, on\n"
    "len(weights) != len(batch), and on a pair without a valid gradient.\n"
    "Raises ValueError on a weight that is not finite (naming its index), and\n"
    "when finite weights make an entry of the sum overflow a double (scale\n"
    "the weights down): never returns a NaN or infinite entry.";

constexpr const char* kGradsDoc =
    "The pairs' CACHED gradients as two float64 arrays, in pair order:\n"
    "(matrices, gaps).  matrices has shape (N, n, n), rows and columns in the\n"
    "order of the batch's alphabet; gaps has shape (N, 4), with columns\n"
    "gap_open_a, gap_extend_a, gap_open_b, gap_extend_b.  Runs no alignment.\n"
    "Raises on an empty batch and on a pair without a valid gradient.";

constexpr const char* kDropPathsDoc =
    "Free the stored alignment paths (score_and_grad(keep_paths=True)).";

constexpr const char* kAlphabetDoc =
    "The symbols of the alphabet every pair in the batch shares.  Raises on an\n"
    "empty batch.";

constexpr const char* kGapModelDoc =
    "The batch's gap model (None until a deprecated untyped batch gets pairs).";

constexpr const char* kModeDoc =
    "The batch's alignment mode (None while untyped).";

constexpr const char* kGradModeDoc =
    "The batch's grad mode (None while untyped).";

constexpr const char* kAllocDpDoc =
    "Deprecated no-op.";

constexpr const char* kAlignFullDoc =
    "Deprecated: score_and_grad(keep_paths=True), with each gradient held until\n"
    "compute_grad() (as before).  Returns the sum of scores.";

constexpr const char* kRealignBandedDoc =
    "Deprecated: banded_grad(bandwidth, keep_paths=True), gradients held.\n"
    ULMORA_OWN_GUIDE_BAND_DOC;

constexpr const char* kDropDpDoc =
    "Deprecated: drop_paths().";

constexpr const char* kScheduleDoc =
    "Work-scheduling policy for score_and_grad() when fill is not \"interpair\".\n"
    "  \"dynamic\" (default): one atomic counter, tasks in insertion order.\n"
    "  \"sorted\": length-sorted equal-work chunks, one per thread, with a\n"
    "     reserve of the smallest tasks for threads that finish early.\n"
    "Bounds the DP memory high-water mark at sum-over-chunks rather than\n"
    "n_threads * the global maximum.  Results are identical either way.";

constexpr const char* kSoftTemperatureDoc =
    ULMORA_SOFT_TEMPERATURE_DOC "\nApplies to every pair in the batch.";

constexpr const char* kReserveFracDoc =
    "Fraction of total work held back as filler for early-finishing\n"
    "threads under schedule=\"sorted\".  Default 0.0 (no reserve): a\n"
    "300-arm sweep over 4 machines found no reserve was fastest on\n"
    "tailed length distributions and immaterial on flat ones.  Raise it\n"
    "only if your workload behaves unlike either.";

constexpr const char* kLongCostRatioDoc =
    "schedule=\"sorted\" cost weight: how much more a cell costs once the DP\n"
    "tables no longer fit cache.  DEFAULT 1.0 = OFF: correcting the\n"
    "imbalance measured slower (it fixes balance but converts idle\n"
    "threads into memory contention).  Raise it to move the straggler\n"
    "toward the short-sequence chunks; expect to pay ~4-6%.";

constexpr const char* kWeightLoDoc =
    "Effective length below which cells are unweighted (default 500).";

constexpr const char* kWeightHiDoc =
    "Effective length at which the weight saturates (default 1700).";

constexpr const char* kProfileDoc =
    "Record per-thread phase timings during schedule=\"sorted\" runs (off by default).  Read them back with schedule_profile().";

constexpr const char* kScheduleProfileDoc =
    "Per-thread phase timings from the last sorted-schedule run (needs profile=True).  One dict per worker: busy seconds, cells and task counts for the chunk and reserve phases, plus finish time.";

constexpr const char* kSoftImplDoc = ULMORA_SOFT_IMPL_DOC "\nApplies to every pair in the batch.";

constexpr const char* kSoftGuideDoc =
    "When soft pairs compute their guide path (the Viterbi alignment that\n"
    "realign_banded()/banded_grad() band around).\n"
    "  \"eager\" (default): score_and_grad() runs the guide Viterbi, as always.\n"
    "  \"lazy\": it does not; the guide is computed on first use (guide_j,\n"
    "     realign_banded, banded_grad) under the params CURRENT THEN \u2014 after\n"
    "     set_params() it follows the new params.\n"
    "     Saves the whole Viterbi for loops that rescore in full each step and\n"
    "     never band (soft-score continuation); use eager to band around the\n"
    "     scored path.\n"
    "  \"posterior\": it does not either; the guide comes from the forward-backward\n"
    "     itself \u2014 per row of A the column of greatest posterior mass, made\n"
    "     non-decreasing \u2014 under the params scored.  A band centre without the\n"
    "     Viterbi pass, but the posterior's centre line, not the Viterbi path.\n"
    "     Every soft_impl and fill chooses alike: columns whose masses agree\n"
    "     within 2^-20 relative tie, and the first of them is taken; a row whose\n"
    "     greatest column mass is below 2^-30 of Z follows the row before.\n"
    "     Not free: the backward pass then scans every cell of each row once\n"
    "     more, one cell at a time.  On short pairs that costs less than the\n"
    "     Viterbi it saves (measured: 0.65-1.03x eager's time on 30-39-letter\n"
    "     protein pairs), on longer ones about as much or more (0.84-1.39x on\n"
    "     DNA pairs of 200 and 1,000 letters).  It pays on short pairs whose\n"
    "     guide a banded pass will use; where no pass bands, \"lazy\" is faster.\n"
    "Applies to every pair in the batch.";

constexpr const char* kHbCutoffDoc =
    "Rows per block at which Hirschberg stops splitting and solves the block\n"
    "outright with the (vectorized) pointers fill.  Applies to every pair; ignored\n"
    "unless the traceback resolves to Hirschberg.  Default 512.\n"
    "\n"
    "This is a THREE-way trade, not just a speed knob:\n"
    "  memory     the base case materializes 3*(rows+1)*(cols+1) direction\n"
    "             bytes, so the cutoff bounds the largest thing Hirschberg\n"
    "             ever allocates.  1 is pure Hirschberg (minimum memory).\n"
    "  overhead   smaller cutoff means more blocks and more recursion levels;\n"
    "             larger cutoff means bigger base cases that eventually re-enter\n"
    "             the memory wall on long pairs.\n"
    "  exactness  splits are the ONLY place the tie-break can diverge from\n"
    "             pointers, so a pair no longer than the cutoff never splits and\n"
    "             is bit-exact with pointers; only longer pairs take a\n"
    "             valid-but-different subgradient.  With real-valued costs their\n"
    "             score can also move in its last bits against the full DP.\n"
    "             The cutoff sets that line.\n"
    "\n"
    "512 from a fleet sweep (sse2/avx2/avx512, len 500-8000) with the base\n"
    "case vectorized: pairs <= 512 run at full pointer speed and bit-exact,\n"
    "longer pairs win 1.4-2.7x at high thread counts.";

constexpr const char* kFillDoc =
    "How score_and_grad() and banded_grad() fill the DP.\n"
    "  \"interpair\" (default): several pairs at once, one per vector lane (W = 4\n"
    "     double / 8 float32 on AVX2), grouped by length (B lengths may differ by\n"
    "     up to 1.25x + 4 within a group).  Both precisions, both gap models,\n"
    "     any alphabet (over 8 letters: a per-row gathered profile), hard and\n"
    "     soft (the soft forward-backward is shared too), full DP and \u2014 affine,\n"
    "     hard \u2014 banded_grad().  Pairs it would slow down run their own fill in\n"
    "     the same pass: a group's tables past L2 (1.25 MiB; soft pass 512 KiB),\n"
    "     linear Global below 4 lanes or over 8 letters, Hirschberg pairs past\n"
    "     hb_cutoff, the scalar kernel, groups mixing params.  On short RNA\n"
    "     against target-site pairs an AVX2 benchmark measured 0.2-0.5x the time\n"
    "     of \"striped\"."
    "\n  \"striped\": every pair its own fill \u2014 the striped kernel at double, the\n"
    "     float32 / linear fills elsewhere.\n"
    "  \"rowwise\": as striped, but the full affine double fill is the row-wise\n"
    "     kernel (no lazy-F fixpoint; faster on short pairs than striped).\n"
    "Scores, paths and hard gradients are bit-identical whichever fill runs; soft\n"
    "results are tolerance-equal (the soft path is never bit-exact).\n"
    "Applies to every pair in the batch.";

constexpr const char* kAlignFullDeprecated =
    "SeqPairBatch.align_full() is deprecated: use score_and_grad(keep_paths=True)";
constexpr const char* kRealignBandedDeprecated =
    "SeqPairBatch.realign_banded() is deprecated: use banded_grad(bandwidth, keep_paths=True)";
constexpr const char* kDropDpDeprecated = "SeqPairBatch.drop_dp() is deprecated: use drop_paths()";
constexpr const char* kAllocDpDeprecated = "SeqPairBatch.alloc_dp() does nothing and is deprecated";

using OptionalStr = std::optional<std::string_view>;

// Parsing comes first, the deprecation warning next and the object last, so
// that a refused call leaves nothing behind.
template <class T>
void construct_batch(SeqPairBatchT<T>* self, std::int32_t n_threads, std::string_view traceback,
                     OptionalStr gap_model, OptionalStr mode, OptionalStr grad_mode) {
    // Starts from the defaults of BatchSettings. Only traceback and n_threads are taken from the
    // constructor call; the other options are changed afterwards through the properties of
    // register_settings().
    BatchSettings settings;
    settings.traceback = parse_traceback(traceback);
    // Passed on as given, 0 and negative values included; the replacement by a real thread count
    // happens when the batch is constructed.
    settings.n_threads = n_threads;
    // All three must be absent for the untyped form. An argument that spells out its own default,
    // such as mode="global", still counts as named and gives a typed batch.
    if (!gap_model && !mode && !grad_mode) {
        warn_deprecated(kUntypedDeprecated);
        // self points to storage the binding library has reserved but not constructed, so the
        // batch is built in place with placement new. Assigning to *self would treat raw memory as
        // a live object.
        new (self) SeqPairBatchT<T>(settings);
        return;
    }
    // Each missing name falls back to its documented default: with only mode="local" given, the
    // type becomes affine, local, hard. When several names are bad, the order of these lines
    // decides which is reported: traceback first, then grad_mode, mode and gap_model.
    const auto grad = static_cast<std::int32_t>(parse_grad_mode(grad_mode.value_or("hard")));
    const auto align = static_cast<std::int32_t>(parse_mode(mode.value_or("global")));
    const auto gaps = static_cast<std::int32_t>(parse_gap_model(gap_model.value_or("affine")));
    // The constructor takes the type as gap model, mode, grad mode, which is not the order of the
    // parsing above. All three are plain int32 values, so the compiler would not notice two of
    // them swapped.
    new (self) SeqPairBatchT<T>(settings, gaps, align, grad);
}

// The sequences are read once the batch (the call around this body) and
// the parameters are held: the reading looks for signals, and the handlers
// that run there find them refusing calls and changes. What is wrong with
// the arguments is reported in the order the binding library would convert
// them: the sequences, then the parameters.
template <class T>
void add_many_entry(nb::handle self, StrSeqArg seqs_a_arg, StrSeqArg seqs_b_arg,
                    nb::handle params, OptionalStr gap_model, OptionalStr mode,
                    OptionalStr grad_mode, std::string_view kernel) {
    // A reference to the batch inside the Python object, not a copy, so the pairs added below land
    // in the caller's batch.
    SeqPairBatchT<T>& batch = nb::cast<SeqPairBatchT<T>&>(self);
    // Built once per element type, on the first call. Being static, it keeps the pointer given to
    // ParamsInUse valid for as long as the guard lives, and later calls need not build the string
    // again.
    static const std::string call = std::string(ClassNames<T>::batch) + ".add_many()";
    // Looks at params without raising. A wrong type gives null here and is reported only by
    // cast_align_params() below, after the sequences have been read, which keeps the promised
    // order of errors.
    const AlignParams* given = align_params_or_null(params);
    // Optional because there is nothing to hold when params has the wrong type. Declared at
    // function level, it is released only on return or on an exception, so the hold covers the
    // reading, the warning hooks and batch.add_many() itself.
    std::optional<ParamsInUse> use;
    if (given != nullptr) use.emplace(*given, call.c_str());
    // These own the references behind the views passed to batch.add_many(), so they must stay in
    // scope until that call has returned.
    StrSeq seqs_a;
    StrSeq seqs_b;
    read_str_seqs({{seqs_a_arg, &seqs_a}, {seqs_b_arg, &seqs_b}});
    // For a wrong type the call ends here, before any option is parsed or the batch is touched.
    const AlignParams& p = cast_align_params(params);
    // These three values stand in for arguments that were not given. Whether a value came from the
    // caller is carried separately by the *_given flags, so that a default is not mistaken for a
    // request: add_many() without mode on a local batch passes Global with align_given false.
    std::int32_t gaps = static_cast<std::int32_t>(GapModel::Affine);
    std::int32_t align = static_cast<std::int32_t>(AlignMode::Global);
    std::int32_t grad = static_cast<std::int32_t>(GradMode::Hard);
    // All names, the kernel included, are parsed before the warning and before the batch changes,
    // so a misspelt option adds no pairs.
    if (gap_model) gaps = static_cast<std::int32_t>(parse_gap_model(*gap_model));
    if (mode) align = static_cast<std::int32_t>(parse_mode(*mode));
    if (grad_mode) grad = static_cast<std::int32_t>(parse_grad_mode(*grad_mode));
    const std::int32_t level = parse_isa_level(kernel);
    bool gaps_given = gap_model.has_value();
    bool align_given = mode.has_value();
    bool grad_given = grad_mode.has_value();
    // Warning hooks run Python code here; the views stay valid because
    // seqs_a and seqs_b hold every string they point into.
    if (gaps_given || align_given || grad_given) warn_deprecated(kAddManyDeprecated);
    // The first add_many() on an untyped batch fixes its type, so all three values count as given,
    // defaults included: mode="local" alone fixes affine, local, hard. This line has to follow the
    // warning test. Placed before it, a plain add_many(seqs_a, seqs_b, params) on an untyped batch
    // would warn about arguments the caller never passed.
    if (!batch.typed()) gaps_given = align_given = grad_given = true;
    // Each value travels next to its flag. The kernel goes in as the level parsed above, whereas
    // align_entry() hands its kernel on as text.
    batch.add_many(seqs_a.views, seqs_b.views, p, gaps, gaps_given, align, align_given, grad,
                   grad_given, level);
}

// The workers read the strings through views; seqs_a and seqs_b hold a
// reference to every string until the call returns, also for a sequence
// whose items are made on access. The guides are read as sequences of str
// too, so that what their reading raises reaches the caller. All four are
// read with the batch and the parameters held, as in add_many().
template <class T>
BatchResult align_entry(const SeqPairBatchT<T>& batch, StrSeqArg seqs_a_arg, StrSeqArg seqs_b_arg,
                        const AlignParams& params, std::int32_t band, StrSeqArg aligned_a_arg,
                        StrSeqArg aligned_b_arg, std::string_view kernel) {
    static const std::string call = std::string(ClassNames<T>::batch) + ".align()";
    // Here params has already been converted by the binding library before the body runs, so the
    // hold is unconditional, unlike the optional one in add_many_entry(). It lasts until the
    // result is returned.
    const ParamsInUse use(params, call.c_str());
    // Four owners, one for each argument. They outlive the batch.align() call below, whose workers
    // read seqs_a and seqs_b through the views.
    StrSeq seqs_a;
    StrSeq seqs_b;
    StrSeq aligned_a;
    StrSeq aligned_b;
    // The list order is the order of the function's arguments. The two guide arguments default to
    // empty lists, which leave their views empty, and then a banded call centres on the diagonal.
    read_str_seqs({{seqs_a_arg, &seqs_a},
                   {seqs_b_arg, &seqs_b},
                   {aligned_a_arg, &aligned_a},
                   {aligned_b_arg, &aligned_b}});
    // The guides are copied into strings of their own, because batch.align() is given vectors of
    // std::string for them, while the sequences go in as views without a copy.
    const std::vector<std::string> guides_a(aligned_a.views.begin(), aligned_a.views.end());
    const std::vector<std::string> guides_b(aligned_b.views.begin(), aligned_b.views.end());
    // The batch is const here: it supplies the problem type and settings, and the pairs of this
    // call are not added to it.
    return batch.align(seqs_a.views, seqs_b.views, params, band, guides_a, guides_b, kernel);
}

// Follows Python's index rules and returns a view into the batch. The IndexError matters beyond
// bad indexes: no __iter__ is registered, so a for loop over a batch calls this with 0, 1, 2 and
// so on, and stops at the first IndexError. Another exception type would break iteration.
template <class T>
SeqPairT<T> get_item(nb::handle self, std::int64_t i) {
    SeqPairBatchT<T>& batch = nb::cast<SeqPairBatchT<T>&>(self);
    // An untyped batch has no pairs yet, so any index is out of range; this is settled before the
    // pair count is asked for.
    if (!batch.typed()) throw nb::index_error(kIndexOutOfRange);
    // The count is made signed so that the sums and comparisons below work for negative i.
    // Compared with an unsigned count, -1 would turn into a huge positive number.
    const auto n = static_cast<std::int64_t>(batch.pair_count_());
    // A negative index counts from the end, and n is added once only. With 5 pairs, -2 becomes 3
    // and is accepted, while -6 becomes -1 and is refused by the next test.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw nb::index_error(kIndexOutOfRange);
    // The view refers to the batch instead of copying the pair, so the batch must outlive it; the
    // keep_alive on the "__getitem__" registration sees to that. The cast to size_t is sound
    // because i now lies between 0 and n - 1.
    return SeqPairT<T>::view(batch, static_cast<std::size_t>(i));
}
// Read-only weights are accepted: nothing writes through them.
using WeightsArg = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Turns a stored type code into its Python name through the function passed as name. Callers read
// v from the batch whether or not it is typed, so the typed() test must come first: for an untyped
// batch v is ignored and None is returned.
template <class T>
nb::object type_name(const SeqPairBatchT<T>& b, std::int32_t v, const char* (*name)(std::int32_t)) {
    if (!b.typed()) return nb::none();
    return nb::str(name(v));
}

// (matrices (n, N, N), gaps (n, 4)): fresh arrays that own their buffers.
template <class T>
nb::tuple cached_grads(const SeqPairBatchT<T>& b) {
    // Read before any buffer is allocated: alphabet() raises on an empty batch, and its size gives
    // the matrix dimension.
    const Alphabet& a = b.alphabet();
    const std::size_t n = b.pair_count_();
    const std::size_t k = static_cast<std::size_t>(a.size());
    // new_float64_buffer() sets these through a reference. They do not own the memory; the
    // capsules returned next to them do.
    double* matrices = nullptr;
    double* gaps = nullptr;
    // The size counts doubles, not bytes: 10 pairs over a 4-letter alphabet need 10 * 4 * 4 = 160
    // here and 10 * 4 = 40 for the gaps. The capsules exist before copy_grads_() runs, so if that
    // raises on a pair without a valid gradient, both buffers are released on the way out.
    nb::capsule own_matrices = new_float64_buffer(n * k * k, matrices);
    nb::capsule own_gaps = new_float64_buffer(n * 4, gaps);
    // Fills both buffers in pair order. With the C-contiguous shapes declared below, the matrix of
    // pair i starts at i * k * k and its gap row at i * 4, and the two layouts have to agree.
    b.copy_grads_(matrices, gaps);
    using Array3 = nb::ndarray<nb::numpy, double, nb::ndim<3>, nb::c_contig>;
    // The capsule is passed as the array's owner. The array keeps a reference to it, so the memory
    // stays valid after this function returns and is freed when the last array using it is gone.
    nb::object m = nb::cast(Array3(matrices, {n, k, k}, own_matrices));
    nb::object g = nb::cast(Float64Array2(gaps, {n, std::size_t{4}}, own_gaps));
    return nb::make_tuple(m, g);
}

// The flags have a precedence: fill_interpair decides first, and fill_rowwise counts only when it
// is 0. The defaults (1 and 0) therefore read as "interpair", and both at 0 read as "striped".
const char* fill_name(const BatchSettings& s) {
    if (s.fill_interpair) return "interpair";
    return s.fill_rowwise ? "rowwise" : "striped";
}

// "eager" has no flag of its own; it is the state with both flags 0. Lazy is tested first, but the
// setter of soft_guide leaves at most one flag set, so the order does not show.
const char* soft_guide_name(const BatchSettings& s) {
    if (s.soft_guide_lazy) return "lazy";
    return s.soft_guide_posterior ? "posterior" : "eager";
}

// The settings properties: each getter and setter reads or writes the live
// copy (the pending one while untyped), string options parsed before anything
// is stored. A change takes effect from the next pass.
template <class T>
void register_settings(nb::class_<SeqPairBatchT<T>>& cls) {
    using Batch = SeqPairBatchT<T>;
    def_property<Batch>(cls,
        "schedule",
        [](const Batch& b) { return std::string(b.settings_().schedule_sorted ? "sorted" : "dynamic"); },
        [](Batch& b, std::string_view v) {
            // A name that parse_schedule() refuses throws before the assignment, so the former
            // schedule stays in force.
            b.settings_().schedule_sorted = parse_schedule(v) == Schedule::Sorted ? 1 : 0;
        },
        kScheduleDoc);
    def_property<Batch>(cls,
        "fill", [](const Batch& b) { return std::string(fill_name(b.settings_())); },
        [](Batch& b, std::string_view v) {
            // One 16-bit value carries both flags: the low byte is fill_rowwise and the high byte
            // is fill_interpair. 0x0100 thus gives "interpair", 0x0001 gives "rowwise" and 0 gives
            // "striped".
            const std::uint16_t f = parse_batch_fill(v);
            BatchSettings& s = b.settings_();
            // Both fields are written on every change. Were fill_interpair left alone, a batch
            // switched from "interpair" to "rowwise" would still report and use the old choice,
            // since that flag takes precedence.
            s.fill_rowwise = static_cast<std::uint8_t>(f & 0xff);
            s.fill_interpair = static_cast<std::uint8_t>(f >> 8);
        },
        kFillDoc);
    def_property<Batch>(cls,
        "soft_impl", [](const Batch& b) { return std::string(soft_impl_name(b.settings_().soft_impl)); },
        [](Batch& b, std::string_view v) { b.settings_().soft_impl = parse_soft_impl(v); },
        kSoftImplDoc);
    // The one setter here that goes through a method of the batch itself; the others write through
    // settings_().
    def_property<Batch>(cls,
        "soft_temperature", [](const Batch& b) { return b.settings_().soft_temperature; },
        [](Batch& b, double t) { b.set_soft_temperature(t); }, kSoftTemperatureDoc);
    def_property<Batch>(cls,
        "soft_guide", [](const Batch& b) { return std::string(soft_guide_name(b.settings_())); },
        [](Batch& b, std::string_view v) {
            // Parsed into a local first, so a bad name changes neither flag. Both flags are then
            // written from the same value, which keeps them from being 1 together; eager clears
            // both.
            const std::int32_t g = parse_soft_guide(v);
            BatchSettings& s = b.settings_();
            s.soft_guide_lazy = g == SoftGuide::Lazy ? 1 : 0;
            s.soft_guide_posterior = g == SoftGuide::Posterior ? 1 : 0;
        },
        kSoftGuideDoc);
    // Goes through set_hb_cutoff(), which checks before it stores, so a refused value raises and
    // the old cutoff remains.
    def_property<Batch>(cls,
        "hb_cutoff", [](const Batch& b) { return b.settings_().hb_cutoff; },
        [](Batch& b, std::int32_t v) { b.settings_().set_hb_cutoff(v); }, kHbCutoffDoc);
    // The sorted schedule's knobs are stored as given; its reader clamps them.
    def_property<Batch>(cls,
        "reserve_frac", [](const Batch& b) { return b.settings_().reserve_frac; },
        [](Batch& b, double v) { b.settings_().reserve_frac = v; }, kReserveFracDoc);
    def_property<Batch>(cls,
        "long_cost_ratio", [](const Batch& b) { return b.settings_().long_cost_ratio; },
        [](Batch& b, double v) { b.settings_().long_cost_ratio = v; }, kLongCostRatioDoc);
    // Neither weight_lo nor weight_hi looks at the other when set, so a caller can move both in
    // either order, even if they cross for a moment between the two assignments.
    def_property<Batch>(cls,
        "weight_lo", [](const Batch& b) { return b.settings_().weight_lo; },
        [](Batch& b, double v) { b.settings_().weight_lo = v; }, kWeightLoDoc);
    def_property<Batch>(cls,
        "weight_hi", [](const Batch& b) { return b.settings_().weight_hi; },
        [](Batch& b, double v) { b.settings_().weight_hi = v; }, kWeightHiDoc);
    // Read-only: the mode is fixed by the constructor. The stored choice is named, not what it
    // resolves to, so a batch made with "auto" keeps answering "auto".
    def_readonly<Batch>(cls,
        "traceback",
        [](const Batch& b) { return std::string(traceback_name(b.settings_().traceback)); },
        kTracebackDoc);
    def_property<Batch>(cls,
        "profile", [](const Batch& b) { return b.settings_().profile != 0; },
        [](Batch& b, bool v) { b.settings_().profile = v ? 1 : 0; }, kProfileDoc);
}

}  // namespace

// Creates the Python class for one element type and attaches its members. Methods that need the
// raw Python objects, or control over the order of errors, take nb::handle and do their own casts;
// the rest receive the converted batch. The class must exist before the members and
// register_settings() can be applied to it.
template <class T>
void register_seq_pair_batch(nb::module_& m) {
    using Batch = SeqPairBatchT<T>;
    // A true result ends the registration here, so no second class is created and no member is
    // defined twice.
    if (adopt_registered_class<Batch>(m, ClassNames<T>::batch)) return;
    // dynamic_attr gives each batch a __dict__, so Python code can store attributes of its own on
    // it.
    nb::class_<Batch> cls(m, ClassNames<T>::batch, nb::dynamic_attr());
    // The three type arguments are keyword-only and default to None, not to their documented
    // values. That is how construct_batch() tells the deprecated SeqPairBatch() from
    // SeqPairBatch(mode="global"), which ends up with the same defaults but is typed from the
    // start.
    cls.def("__init__", &construct_batch<T>, "n_threads"_a = 0, "traceback"_a = "auto",
            nb::kw_only(), "gap_model"_a = nb::none(), "mode"_a = nb::none(),
            "grad_mode"_a = nb::none(), kInitDoc);
    // None marks a type argument as not given, which decides both the warning and the *_given
    // flags in add_many_entry().
    def_method<Batch>(cls, "add_many", &add_many_entry<T>, "seqs_a"_a, "seqs_b"_a, "params"_a,
            "gap_model"_a = nb::none(), "mode"_a = nb::none(), "grad_mode"_a = nb::none(),
            "kernel"_a = "auto", kAddManyDoc);
    // Python also uses the length for truth tests, so an empty batch counts as false in an if
    // statement.
    def_method<Batch>(cls, "__len__", [](const Batch& b) { return b.size(); });
    // The view keeps its batch alive from the binding library's side, where
    // Python code cannot reach the reference.
    def_method<Batch>(cls, "__getitem__", &get_item<T>, "i"_a, nb::keep_alive<0, 1>(), kGetItemDoc);
    // params comes in as a handle, so a wrong type is reported by cast_align_params(), as it is in
    // add_many().
    def_method<Batch>(cls,
        "set_params",
        [](nb::handle self, nb::handle params) {
            Batch& batch = nb::cast<Batch&>(self);
            batch.set_params(cast_align_params(params));
        },
        "params"_a, kSetParamsDoc);
    // An untyped batch has no pairs to align, so the sum is 0.0 without a pass being started. The
    // second argument is false here and true in align_full(), which holds each gradient until
    // compute_grad().
    def_method<Batch>(cls,
        "score_and_grad",
        [](Batch& b, bool keep_paths) { return b.typed() ? b.score_and_grad(keep_paths, false) : 0.0; },
        "keep_paths"_a = false, kScoreAndGradDoc);
    // bandwidth has no default, so the caller must choose it. The trailing false is the same
    // hold-gradients switch as in score_and_grad(), and realign_banded() passes true.
    def_method<Batch>(cls,
        "banded_grad",
        [](Batch& b, std::int32_t bandwidth, bool keep_paths) {
            return b.banded_grad(bandwidth, keep_paths, false);
        },
        "bandwidth"_a, "keep_paths"_a = false, kBandedGradDoc);
    // The default lists are objects made once at registration and shared by every call that omits
    // the guides. That is sound only as long as align_entry() reads them and does not change them.
    def_method<Batch>(cls, "align", &align_entry<T>, "seqs_a"_a, "seqs_b"_a, "params"_a, "band"_a = 0,
            "aligned_a"_a = nb::list(), "aligned_b"_a = nb::list(), "kernel"_a = "auto", kAlignDoc);
    def_method<Batch>(cls, "compute_grad", [](Batch& b) { return b.compute_grad(); }, kComputeGradDoc);
    def_method<Batch>(cls, "scores", [](const Batch& b) { return to_float64_array(b.scores()); }, kScoresDoc);
    // WeightsArg admits only contiguous one-dimensional doubles in CPU memory, so a pointer and a
    // length describe the weights fully. The length is passed along so that a mismatch with the
    // number of pairs can be refused.
    def_method<Batch>(cls,
        "weighted_grad",
        [](const Batch& b, WeightsArg weights) {
            return b.weighted_grad(weights.data(), weights.shape(0));
        },
        "weights"_a, kWeightedGradDoc);
    def_method<Batch>(cls, "grads", &cached_grads<T>, kGradsDoc);
    def_method<Batch>(cls, "drop_paths", [](Batch& b) { b.drop_paths(); }, kDropPathsDoc);
    def_readonly<Batch>(cls, "alphabet", [](const Batch& b) { return b.alphabet().symbols(); }, kAlphabetDoc);
    // This getter and the two after it share type_name() and differ only in the stored code and
    // the function that names it. The code and its function must match, since both are passed as a
    // plain int32 and a function pointer of one type.
    def_readonly<Batch>(cls,
        "gap_model",
        [](const Batch& b) { return type_name(b, b.gap_model_, gap_model_name); }, kGapModelDoc);
    def_readonly<Batch>(cls,
        "mode", [](const Batch& b) { return type_name(b, b.mode_, mode_name); }, kModeDoc);
    def_readonly<Batch>(cls,
        "grad_mode",
        [](const Batch& b) { return type_name(b, b.grad_mode_, grad_mode_name); }, kGradModeDoc);
    // The batch is not touched; the method remains so that callers still using it get a warning
    // and not an AttributeError.
    def_method<Batch>(cls, "alloc_dp", [](Batch&) { warn_deprecated(kAllocDpDeprecated); }, kAllocDpDoc);
    def_method<Batch>(cls,
        "align_full",
        [](Batch& b) {
            // Warned before the work starts: when Python is set to turn warnings into errors, the
            // call ends here with no pass run and the cached results unchanged.
            warn_deprecated(kAlignFullDeprecated);
            // The first true keeps the paths and the second holds the gradients. An untyped batch
            // gives 0.0, as in score_and_grad().
            return b.typed() ? b.score_and_grad(true, true) : 0.0;
        },
        kAlignFullDoc);
    def_method<Batch>(cls,
        "realign_banded",
        [](Batch& b, std::int32_t bandwidth) {
            // Comes before the pass for the same reason as in align_full().
            warn_deprecated(kRealignBandedDeprecated);
            // Same pass as banded_grad(), but with paths always kept and gradients held, where the
            // newer method leaves the paths to the caller and does not hold gradients.
            return b.banded_grad(bandwidth, true, true);
        },
        "bandwidth"_a, kRealignBandedDoc);
    def_method<Batch>(cls,
        "drop_dp",
        [](Batch& b) {
            warn_deprecated(kDropDpDeprecated);
            b.drop_paths();
        },
        kDropDpDoc);
    register_settings<T>(cls);
    def_method<Batch>(cls,
        "schedule_profile",
        [](const Batch& b) {
            // The records are copied into new Python objects, so the caller may change the result
            // without affecting the batch. With no records the list is empty.
            nb::list out;
            for (const ProfileRecord& r : b.schedule_profile()) {
                nb::dict d;
                // The keys repeat the field names of ProfileRecord and are what Python callers
                // index by, so renaming one breaks them. Times and cell counts go out as floats,
                // task counts as ints.
                d["chunk_s"] = nb::float_(r.chunk_s);
                d["reserve_s"] = nb::float_(r.reserve_s);
                d["chunk_cells"] = nb::float_(r.chunk_cells);
                d["reserve_cells"] = nb::float_(r.reserve_cells);
                d["chunk_tasks"] = nb::int_(r.chunk_tasks);
                d["reserve_tasks"] = nb::int_(r.reserve_tasks);
                d["finish_s"] = nb::float_(r.finish_s);
                out.append(d);
            }
            return out;
        },
        kScheduleProfileDoc);
    // Reports the count in force, not the argument: a batch made with n_threads=0 shows the number
    // that replaced it, which is at least 1. It has no setter, so the count stays as constructed.
    def_readonly<Batch>(cls, "n_threads", [](const Batch& b) { return b.settings_().n_threads; });
    drop_property_doc(cls, "n_threads");
}

// The template is defined in this source file, so other files can link only against the
// instantiations made here. A further element type would need a line of its own, as well as a
// ClassNames entry for its Python names.
template void register_seq_pair_batch<float>(nb::module_& m);
template void register_seq_pair_batch<double>(nb::module_& m);

}  // namespace ulmora
