// The lane-group pass of SeqPairBatch.align: streamed problems of like size
// run together, one per vector lane, in one interpair kernel call; the rest
// run alone in the same pass. Every runner keeps its own lane solvers,
// workspace and code buffers, so the DP memory follows the number of
// threads, never the number of problems, and nothing is stored in the batch.
#include <algorithm>
#include <mutex>
#include <type_traits>

#include "batch/batch_engine.h"
#include "dp/soft_factors.h"
#include "dp/soft_refusal.h"
#include "kernels/interpair_soft_args.h"

namespace ulmora {

namespace {

// A soft runner's kernel record and scratch: the factors made once per
// runner, the stored batch's lane buffers grown to the largest group it ran.
struct SoftLanes : SoftLaneScratch {
    // Set when make_soft_factors returns false for these parameters. Every group this runner draws
    // then goes member by member through the per-pair path, before any lane is encoded.
    bool per_member = false;
    // Lives as long as the runner: make_soft_factors fills its part once, and soft_group rewrites
    // the pointers and lengths for each group.
    InterpairSoftArgs args{};
};

}  // namespace

// Plans the groups on the calling thread, then lets workers claim them. The plan is read-only from
// then on. Cursor, mutex and plan live in this frame and the workers hold references to them, so
// all workers must have finished before it returns.
template <class T, GapModel G, AlignMode M>
template <AlignBand B>
void BatchEngine<T, G, M>::stream_inter_(const StreamProblems& problems,
                                         const AlignParams& params, std::int32_t band,
                                         std::int32_t isa_level, BatchResult& result,
                                         std::int32_t level) const {
    const KernelTable& table = kernel_tables[level];
    const bool soft = grad_mode_ == static_cast<std::int32_t>(GradMode::Soft);
    constexpr bool affine = G == GapModel::Affine;
    const std::int32_t fill_lanes = interpair_lanes<T>(level);
    // Sets both the group size and the stride of the interleaved buffers. The soft pass
    // accumulates in double whatever T is, so it takes the double lanes. The fill kernel's own
    // lane count still goes into the rules below, so the table budget can apply to soft calls too.
    const std::int32_t lanes = soft ? table.lanes_f64 : fill_lanes;

    StreamLaneRules rules;
    rules.fill_lanes = static_cast<std::uint64_t>(fill_lanes);
    // Affine gaps keep three tables (vm, vx, vy), linear gaps one (h). With a 4-byte T a cell
    // therefore costs 12 or 4 bytes.
    rules.bytes_per_cell = sizeof(T) * (affine ? 3 : 1);
    rules.soft = soft;
    rules.soft_lanes = static_cast<std::uint64_t>(table.lanes_f64);
    rules.soft_bytes_per_cell = affine ? 40 : 16;
    const std::int32_t tb = settings_.traceback == Traceback::Auto ? auto_traceback<T, G, M>()
                                                                    : settings_.traceback;
    rules.hirschberg = B == AlignBand::Full && !soft &&
                       (tb == Traceback::Hirschberg || tb == Traceback::HirschbergPmax);
    // Clamped before the cast: a negative cutoff would otherwise become a huge unsigned value and
    // admit every length. At 0, with the Hirschberg rule on, each problem with a non-empty A runs
    // alone.
    rules.hb_cutoff = settings_.hb_cutoff > 0 ? static_cast<std::uint64_t>(settings_.hb_cutoff) : 0;
    StreamGroups groups;
    plan_stream_groups(problems, rules, lanes, groups);

    StreamCursor cursor;
    std::mutex grad_merge_mutex;
    run_pair_workers(pass_threads(settings_.n_threads, groups.items()), cursor.refusals, [&] {
        // Each worker adds counts to its own record without locking. The mutex is needed only for
        // the merge, once the worker has run out of items.
        AlignParams thread_grad(params.alphabet);
        stream_inter_worker_<B>(problems, params, band, isa_level, groups, cursor, result,
                                thread_grad, table, lanes);
        merge_stream_grad_(thread_grad, params, cursor, result, grad_merge_mutex);
    });
}

// One runner's loop. An item is either a single or a group; a group is encoded, laid out in lanes,
// run through one kernel call and then read back member by member. Whatever stops a group as a
// whole sends its members through the scalar path one at a time, so one bad pair does not cost the
// others their scores.
template <class T, GapModel G, AlignMode M>
template <AlignBand B>
void BatchEngine<T, G, M>::stream_inter_worker_(
    const StreamProblems& problems, const AlignParams& params, std::int32_t band,
    std::int32_t isa_level, const StreamGroups& groups, StreamCursor& cursor, BatchResult& result,
    AlignParams& thread_grad, const KernelTable& table, std::int32_t lanes) const {
    using Solver = std::conditional_t<B == AlignBand::Full, FullDp<T, G, M>, BandedDp<T, G, M>>;
    constexpr bool linear = G == GapModel::Linear;
    constexpr bool local = M == AlignMode::Local;
    // Must be at least 1, since the scalar path borrows slot 0 of the solvers and code buffers.
    // Buffers are laid out for all W lanes even when a group has fewer members.
    const std::size_t W = static_cast<std::size_t>(lanes);
    std::vector<Solver> solvers;
    solvers.reserve(W);
    for (std::size_t l = 0; l < W; ++l) {
        solvers.emplace_back(isa_level);
        configure_stream_solver_(solvers.back());
    }
    DpWorkspace<T> ws;
    // One buffer per lane. The solvers and the lane layout are given these codes, so a group's
    // buffers must stay unchanged until its kernel call and read-back no longer need them.
    std::vector<std::vector<std::uint8_t>> codes_a(W);
    std::vector<std::vector<std::uint8_t>> codes_b(W);
    LaneScratch<T> lane;
    BandArrays bands;
    const auto mode = static_cast<GradMode>(grad_mode_);
    const std::int32_t K = params.alphabet->size();
    const double temperature = settings_.soft_temperature;
    SoftLanes soft;
    if (mode == GradMode::Soft)
        soft.per_member = !make_soft_factors(params, linear, soft.exp_table, soft.args, temperature);
    else
        lane.set_subst(params);
    const auto fill_slot = interpair_fill_slot<T>(table);

    PairRefusals& refusals = cursor.refusals;
    // Overwrites the codes and solver of slot 0. It may be called from inside a group only when
    // lane 0's inputs are finished with, as in soft_group after the kernel has run.
    auto single = [&](std::uint64_t i) {
        stream_scalar_pair_(solvers[0], problems, i, params, band, ws, codes_a[0], codes_b[0],
                            result, thread_grad);
    };
    auto each_alone = [&](const LaneGroup& g) { attempt_each_member(groups.order, g, refusals, single); };
    // Throws on NaN, the only value that differs from itself, so it has to run inside
    // refusals.attempt. The slot is written first and keeps the NaN of a refused pair.
    auto store = [&](std::uint64_t i, double score) {
        result.scores[i] = score;
        if (score != score)
            raise_nan_result("pair " + std::to_string(i), 0, *params.alphabet, double_forms_);
    };

    // The group's tables (score-only: rolling rows) in ws and the record's
    // common fields. The first group takes the pass's largest tables: a
    // runner's memory is then the same whatever groups it happens to draw,
    // and no later group regrows (and copies) them.
    auto record = [&](InterpairArgs<T>& args, std::size_t rows) {
        // Admission rejects an empty A, so a full table has at least two rows, and rows == 1 can
        // only mean rolling rows.
        const std::size_t most = rows == 1 ? groups.row_elements : groups.table_elements;
        if (linear) {
            grow_table(ws.h, most);
        } else {
            grow_table(ws.vm, most);
            grow_table(ws.vx, most);
            grow_table(ws.vy, most);
        }
        set_group_record(args, lane, params, K, local, linear);
        // Only the part this group uses is passed, which may be less than was allocated. With 8
        // lanes, max_a 10 and max_b 12 that is 8 * 11 * 13 = 1144 elements per table.
        set_group_tables(args, ws, W * rows * (static_cast<std::size_t>(lane.max_b) + 1), linear);
        args.scores = lane.scores.data();
        args.lens_b = lane.ragged ? lane.lens_b.data() : nullptr;
    };

    // Loads one solver per member, fills all lanes in one kernel call, then lets each solver read
    // its own lane. Relies on lane.set_lanes having run for this group, since max_a and max_b size
    // everything here.
    auto fill_group = [&](const LaneGroup& g) {
        const std::uint64_t count = g.end - g.begin;
        if constexpr (B == AlignBand::Banded)
            bands.reset(W, static_cast<std::size_t>(lane.max_a), lane.max_b);
        // A member refused here (a guide that does not fit) leaves no fill:
        // the members run alone, where it is refused again.
        bool loaded = true;
        for (std::uint64_t l = 0; l < count; ++l) {
            const std::uint64_t i = groups.order[g.begin + l];
            Solver& s = solvers[l];
            // The attempt stands left of && so that it runs even after an earlier member failed.
            // The other way round, a refusal in lane 1 would skip lanes 2 and up, leaving their
            // refusals unrecorded at this point.
            loaded = refusals.attempt(i, [&] {
                if constexpr (B == AlignBand::Full) {
                    s.set_problem(codes_a[l].data(), codes_a[l].size(), codes_b[l].data(),
                                  codes_b[l].size(), &params, 0);
                } else {
                    // The guide is a reference to the caller's vector, so the solver is handed a
                    // copy of its own.
                    s.set_problem(codes_a[l].data(), codes_a[l].size(), codes_b[l].data(),
                                  codes_b[l].size(), &params, band,
                                  std::vector<std::int32_t>(problems[i].guide_j));
                    // Follows set_problem because the lane's band is taken from the solver just
                    // loaded.
                    add_lane_band(bands, s, static_cast<std::size_t>(l), W);
                }
            }) && loaded;
        }
        if (!loaded) return each_alone(g);
        InterpairArgs<T> args{};
        record(args, static_cast<std::size_t>(lane.max_a) + 1);
        args.end_i = lane.end_i.data();
        args.end_j = lane.end_j.data();
        if constexpr (B == AlignBand::Banded) set_band_fields(args, bands);
        fill_slot(&args);
        // Cells per row of one lane, set by the longest B and shared by shorter lanes: B lengths
        // 10, 11 and 12 all use 13.
        const std::int64_t stride = std::int64_t{lane.max_b} + 1;
        for (std::uint64_t l = 0; l < count; ++l) {
            const std::uint64_t i = groups.order[g.begin + l];
            Solver& s = solvers[l];
            refusals.attempt(i, [&] {
                Solver::require_problem_set(s.problem_set != 0);
                // The solver has run no DP itself. Binding it to lane l must precede reading its
                // score or taking its gradient.
                bind_lane<G, M>(s, ws, lane, static_cast<std::int32_t>(l), lanes, stride);
                store(i, s.viterbi_score);
                // After store, so a NaN pair throws before it can add anything to the gradient.
                if (mode == GradMode::Hard) s.add_hard_grad(ws, thread_grad);
            });
        }
    };

    auto soft_group = [&](const LaneGroup& g) {
        const std::uint64_t R = static_cast<std::uint64_t>(lane.max_a) + 1;
        const std::uint64_t nb = static_cast<std::uint64_t>(lane.max_b);
        // The same formula as soft_elements in size_stream_groups; the two must change together.
        // With W 4, max_a 10 and max_b 12: 4 * (11 * 55 + 18 * 14) = 3428 elements.
        const std::uint64_t need = W * (R * (4 * nb + 7) + 18 * (nb + 2));
        // The first growth goes straight to the pass's largest need, so later groups find the
        // buffer big enough.
        if (soft.buf.size() < need) soft.buf.resize(std::max<std::uint64_t>(need, groups.soft_elements));
        soft.row_exp.resize(W * R);
        soft.log_z.resize(W);
        soft.subst_grad.resize(W * static_cast<std::size_t>(K) * K);
        soft.gap_grad.resize(W * 4);
        soft.ok.resize(W);
        // The pointers are taken only after the resizes above, which may move the storage, and are
        // renewed for every group.
        InterpairSoftArgs& a = soft.args;
        a.seqs_a = lane.seqs_a.data();
        a.lens_a = lane.lens_a.data();
        a.seqs_b = lane.seqs_b.data();
        a.max_len_b = lane.max_b;
        a.max_len_a = lane.max_a;
        a.lens_b = lane.ragged ? lane.lens_b.data() : nullptr;
        a.mode = local ? 1 : 0;
        a.buf = soft.buf.data();
        a.row_exp = soft.row_exp.data();
        a.log_z = soft.log_z.data();
        a.subst_grad = soft.subst_grad.data();
        a.gap_grad = soft.gap_grad.data();
        a.ok = soft.ok.data();
        a.guide = nullptr;
        table.interpair_soft(&a);
        const std::size_t kk = static_cast<std::size_t>(K) * K;
        for (std::uint64_t l = 0; l < g.end - g.begin; ++l) {
            const std::uint64_t i = groups.order[g.begin + l];
            refusals.attempt(i, [&] {
                // A lane outside the scaled pass's range, or whose soft score
                // overflows: the per-pair soft path (which refuses the
                // latter), at once, so the counts still add in lane order.
                if (soft.ok[l] == 0 || !soft_score_fits(soft.log_z[l], temperature)) return single(i);
                // The kernel returns log Z, and the soft score is that times the temperature: 12
                // at temperature 0.5 gives 6. Storing first keeps the counts of a NaN pair out of
                // thread_grad.
                store(i, soft.log_z[l] * temperature);
                // Each lane's K * K counts are contiguous, not interleaved: with K = 4, lane 2
                // starts at element 32.
                const double* counts = soft.subst_grad.data() + l * kk;
                for (std::size_t k = 0; k < kk; ++k) thread_grad.matrix[k] += counts[k];
                const double* gaps = soft.gap_grad.data() + 4 * l;
                thread_grad.gap_open_a += gaps[0];
                thread_grad.gap_extend_a += gaps[1];
                thread_grad.gap_open_b += gaps[2];
                thread_grad.gap_extend_b += gaps[3];
            });
        }
    };

    const std::uint64_t group_count = groups.groups.size();
    auto item = [&](std::uint64_t k) {
        // Item numbers run through the groups first. With 3 groups and 2 singles, item 4 is
        // singles[1].
        if (k >= group_count) return single(groups.singles[k - group_count]);
        const LaneGroup& g = groups.groups[k];
        const std::uint64_t count = g.end - g.begin;
        check_group_fits(count, lanes);
        // Checked before encoding, as the scalar path encodes each pair itself.
        if (mode == GradMode::Soft && soft.per_member) return each_alone(g);
        if (!encode_members_(problems, *params.alphabet, groups.order, g, codes_a, codes_b, refusals))
            return each_alone(g);
        // Sets the lane lengths and maxima that both group runners read, so it must follow a
        // complete encoding and precede either of them.
        lane.set_lanes(codes_a, codes_b, count, W);
        // Scores only in full DP run the score-only lanes
        // (stream_score_only.cpp), never here.
        if (mode == GradMode::Soft)
            soft_group(g);
        else
            fill_group(g);
    };
    // Items are ordered by length, not by input, so a later item can hold a lower problem number.
    // Each item's lowest problem is therefore supplied for comparison with the lowest refusal so
    // far.
    claim_items(
        cursor.next, groups.items(), refusals,
        [&](std::uint64_t k) { return item_lowest_pair(groups, k); }, item);
}

// Encodes member l of the group into slot l of both buffers. Returns false if any member was
// refused; the slots are then not all valid and the group must not be run in lanes.
template <class T, GapModel G, AlignMode M>
bool BatchEngine<T, G, M>::encode_members_(const StreamProblems& problems, const Alphabet& alphabet,
                                           const std::vector<std::uint64_t>& order, const LaneGroup& g,
                                           std::vector<std::vector<std::uint8_t>>& codes_a,
                                           std::vector<std::vector<std::uint8_t>>& codes_b, PairRefusals& refusals) {
    const std::uint64_t count = g.end - g.begin;
    // Grows only, so slots past count may hold an earlier group's codes; callers must go by the
    // group's size. The score-only runner starts with empty vectors and relies on this growth.
    if (codes_a.size() < count) codes_a.resize(count);
    if (codes_b.size() < count) codes_b.resize(count);
    bool encoded = true;
    for (std::uint64_t l = 0; l < count; ++l) {
        const std::uint64_t i = order[g.begin + l];
        // Attempts every member, even after a failure, for the same reason as in fill_group.
        encoded = refusals.attempt(i, [&] {
            encode_instance_(alphabet, problems[i].a, codes_a[l], i, 'a');
            encode_instance_(alphabet, problems[i].b, codes_b[l], i, 'b');
        }) && encoded;
    }
    return encoded;
}

// The member templates are defined in this source file, so each engine needs them instantiated
// here to link from elsewhere. encode_members_ does not depend on the band and appears once; the
// score-only pass uses it too.
#define ULMORA_INSTANTIATE_STREAM_INTER(T, G, M)                                               \
    template void BatchEngine<T, G, M>::stream_inter_<AlignBand::Full>(                        \
        const StreamProblems&, const AlignParams&, std::int32_t, std::int32_t,                 \
        BatchResult&, std::int32_t) const;                                                     \
    template void BatchEngine<T, G, M>::stream_inter_<AlignBand::Banded>(                      \
        const StreamProblems&, const AlignParams&, std::int32_t, std::int32_t,                 \
        BatchResult&, std::int32_t) const;                                                     \
    template void BatchEngine<T, G, M>::stream_inter_worker_<AlignBand::Full>(                 \
        const StreamProblems&, const AlignParams&, std::int32_t, std::int32_t,                 \
        const StreamGroups&, StreamCursor&, BatchResult&, AlignParams&, const KernelTable&,    \
        std::int32_t) const;                                                                   \
    template void BatchEngine<T, G, M>::stream_inter_worker_<AlignBand::Banded>(               \
        const StreamProblems&, const AlignParams&, std::int32_t, std::int32_t,                 \
        const StreamGroups&, StreamCursor&, BatchResult&, AlignParams&, const KernelTable&,    \
        std::int32_t) const;                                                                   \
    template bool BatchEngine<T, G, M>::encode_members_(                                       \
        const StreamProblems&, const Alphabet&, const std::vector<std::uint64_t>&,             \
        const LaneGroup&, std::vector<std::vector<std::uint8_t>>&,                             \
        std::vector<std::vector<std::uint8_t>>&, PairRefusals&);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_STREAM_INTER)
#undef ULMORA_INSTANTIATE_STREAM_INTER

}  // namespace ulmora
