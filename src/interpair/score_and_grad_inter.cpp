// The interpair pass of score_and_grad: each lane group of the plan is filled
// by one interpair kernel call, one pair per lane, and every lane is then
// read in place by the per-pair tracebacks through a lane view of the
// worker's solver; the singles run their own per-pair items in the same pass.
// Soft groups take their soft results from the interpair soft kernel, one
// pair per double lane, and are filled only when a Viterbi guide or a kept
// path is wanted; a lane the kernel could not hold takes the per-pair route.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "batch/batch_engine.h"
#include "dp/soft_factors.h"
#include "dp/soft_refusal.h"
#include "dp/viterbi.h"
#include "kernels/interpair_soft_args.h"

namespace ulmora {

namespace {

// The soft results of a group's lanes by the interpair soft kernel, in
// chunks of the level's double lanes (a float group of more members than
// that takes two). False when no kernel ran because exp(S/T) or a gap
// factor leaves the double range: every member then takes its per-pair
// soft route, whose own range check raises or falls back as its soft_impl
// says. A lane the kernel could not hold is left with ok 0.
template <class T>
bool run_soft_lanes(InterpairSoftFn kernel, std::int32_t chunk, const LaneScratch<T>& lanes,
                    std::size_t w, std::uint64_t members, const AlignParams& params, bool linear,
                    bool local, bool posterior_guide, double temperature, SoftLaneScratch& out) {
    InterpairSoftArgs args{};
    if (!make_soft_factors(params, linear, out.exp_table, args, temperature)) return false;
    const std::size_t ws = static_cast<std::size_t>(chunk);
    if (chunk <= 0 || w % ws != 0)
        throw std::logic_error("ulmora: internal: soft chunks do not tile the lane group");
    const std::size_t K = params.alphabet->size();
    const std::size_t rows = static_cast<std::size_t>(lanes.max_a) + 1;
    out.log_z.resize(w);
    out.subst_grad.resize(w * K * K);
    out.gap_grad.resize(4 * w);
    out.ok.assign(w, 0);
    out.chunk_lanes = chunk;
    out.guide_rows = lanes.max_a + 1;
    out.has_guide = posterior_guide;
    if (posterior_guide) out.guide.assign(w * rows, 0);
    args.max_len_b = lanes.max_b;
    args.mode = local ? 1 : 0;
    for (std::size_t s = 0; s < members; s += ws) {
        // Spare lanes count: they repeat the last member.
        std::int32_t a = 0;
        for (std::size_t l = s; l < s + ws; ++l) a = std::max(a, lanes.lens_a[l]);
        std::uint64_t need = 0;
        if (!interpair_soft_buf_doubles(chunk, a, lanes.max_b, need) || need > SIZE_MAX / sizeof(double))
            throw std::length_error("ulmora: soft lane buffer does not fit in memory");
        if (out.buf.size() < need) out.buf.resize(static_cast<std::size_t>(need));
        out.row_exp.resize(ws * (static_cast<std::size_t>(a) + 1));
        args.seqs_a = lanes.seqs_a.data() + s;
        args.lens_a = lanes.lens_a.data() + s;
        args.seqs_b = lanes.seqs_b.data() + s;
        args.max_len_a = a;
        // Raggedness is the group's: a chunk of equal B lengths still gets them.
        args.lens_b = lanes.ragged ? lanes.lens_b.data() + s : nullptr;
        args.buf = out.buf.data();
        args.row_exp = out.row_exp.data();
        args.log_z = out.log_z.data() + s;
        args.subst_grad = out.subst_grad.data() + s * K * K;
        args.gap_grad = out.gap_grad.data() + 4 * s;
        args.ok = out.ok.data() + s;
        args.guide = posterior_guide ? out.guide.data() + s * rows : nullptr;
        kernel(&args);
    }
    return true;
}

constexpr std::uint8_t kSoftDone = PairStatus::PathValid | PairStatus::ScoreValid | PairStatus::GradValid;

}  // namespace

template <class T, GapModel G, AlignMode M>
bool BatchEngine<T, G, M>::group_shares_params_(const std::vector<std::uint64_t>& order,
                                                const LaneGroup& g) const {
    const AlignParams* first = segments_[segment_of_[order[g.begin]]].params;
    for (std::uint64_t k = g.begin + 1; k < g.end; ++k)
        if (segments_[segment_of_[order[k]]].params != first) return false;
    return true;
}

template <class T, GapModel G, AlignMode M>
template <class Solver>
void BatchEngine<T, G, M>::finish_lane_(std::size_t p, Solver& s, Work& w,
                                        const LaneScratch<T>& lanes, std::int32_t l,
                                        std::int32_t lane_count, std::int64_t lane_stride,
                                        bool keep_paths, const SoftLaneResult* soft) {
    bind_lane<G, M>(s, w.ws, lanes, l, lane_count, lane_stride);
    // The endings write the score first (after their check of it).
    if (grad_mode_ == static_cast<std::int32_t>(GradMode::Hard))
        finish_hard_item_(p, s, w, keep_paths);
    else if (soft != nullptr)
        finish_soft_lane_item_(p, s, w, *soft, keep_paths);
    else
        finish_viterbi_first_item_(p, s, w, keep_paths);
}

template <class T, GapModel G, AlignMode M>
template <class Solver>
void BatchEngine<T, G, M>::finish_soft_lane_item_(std::size_t p, Solver& s, Work& w,
                                                  const SoftLaneResult& lane, bool keep_paths) {
    guard_result_(p, s.score(), false);
    begin_writes_(p);
    scores_[p] = s.score();
    {
        const std::vector<std::int32_t> g = s.guide_from_path(w.ws);
        store_guide_(p, g.data(), g.data() + g.size());
    }
    // The lane's guide is null here: the Viterbi guide just stored stays.
    store_soft_lane_(p, lane);
    if (keep_paths) store_path_(p, s, w.ws);
    finish_item_(p, kSoftDone);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::finish_soft_only_lane_(std::size_t p, Work& w, const SoftLaneResult& lane,
                                                  bool keep_paths) {
    begin_lane_(p);
    std::uint8_t pending = 0;
    if (settings_.soft_guide_lazy && !keep_paths) {
        pending = PairStatus::GuidePending;
    } else if (!(settings_.soft_guide_posterior && !keep_paths && lane.guide != nullptr)) {
        // Eager guides and kept paths of a group whose fill was refused: the
        // member's own Viterbi run.
        FullDp<T, G, M>& full = w.full;
        load_pair_(full, p);
        full.want_posterior_guide = 0;
        full.compute_viterbi(w.ws);
        guard_result_(p, full.score(), false);
        const std::vector<std::int32_t> g = full.guide_from_path(w.ws);
        store_guide_(p, g.data(), g.data() + g.size());
        if (keep_paths) store_path_(p, full, w.ws);
    }
    store_soft_lane_(p, lane);
    status_[p] = static_cast<std::uint8_t>((status_[p] & PairStatus::DpValid) | kSoftDone | pending);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_and_grad_inter_(bool keep_paths) {
    const InterPlan& plan = inter_plan_;
    const std::uint64_t group_count = plan.groups.size();
    struct State {
        Work w;
        LaneScratch<T> lanes;
        SoftLaneScratch soft;
    };
    run_item_pass(
        settings_.n_threads, plan, [this] { return State{Work(*this), {}, {}}; },
        [&](std::uint64_t k, State& st, PairRefusals& refusals) {
            if (k < group_count)
                inter_group_(plan.groups[k], st.w, st.lanes, st.soft, keep_paths, refusals);
            else
                score_and_grad_pair_(plan.singles[k - group_count], st.w, keep_paths);
        });
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::inter_group_(const LaneGroup& g, Work& w, LaneScratch<T>& lanes,
                                        SoftLaneScratch& soft_lanes, bool keep_paths,
                                        PairRefusals& refusals) {
    const InterPlan& plan = inter_plan_;
    const std::uint64_t f = plan.order[g.begin];
    const std::int32_t level = plan.lane_level[f];
    const std::int32_t lane_count = interpair_lanes<T>(level);
    auto each_alone = [&] {
        attempt_each_member(plan.order, g, refusals,
                            [&](std::uint64_t p) { score_and_grad_pair_(p, w, keep_paths); });
    };
    if (!group_shares_params_(plan.order, g) || lane_count <= 0) return each_alone();
    const bool soft = grad_mode_ == static_cast<std::int32_t>(GradMode::Soft);
    // Without kept paths a lazy or posterior guide needs no Viterbi path.
    const bool skip_fill =
        soft && !keep_paths && (settings_.soft_guide_lazy || settings_.soft_guide_posterior);
    const bool posterior_guide = soft && !keep_paths && settings_.soft_guide_posterior;
    bool filled = !skip_fill;
    if constexpr (G == GapModel::Linear && M == AlignMode::Global)
        filled = filled && lane_count >= 4 && alphabet_->size() <= 8;
    if (!filled && !soft) return each_alone();

    const std::uint64_t count = g.end - g.begin;
    check_group_fits(count, lane_count);
    const std::size_t wl = static_cast<std::size_t>(lane_count);
    const AlignParams& params = *segments_[segment_of_[f]].params;
    lanes.set_lanes(*this, plan.order, g, wl);
    constexpr bool linear = G == GapModel::Linear;
    constexpr bool local = M == AlignMode::Local;
    const std::int64_t stride = std::int64_t{lanes.max_b} + 1;
    if (filled) {
        lanes.set_subst(params);
        InterpairArgs<T> args{};
        set_group_record(args, lanes, params, alphabet_->size(), local, linear);
        set_group_tables(args, w.ws,
                         wl * (static_cast<std::size_t>(lanes.max_a) + 1) * static_cast<std::size_t>(stride),
                         linear);
        args.scores = lanes.scores.data();
        args.end_i = lanes.end_i.data();
        args.end_j = lanes.end_j.data();
        args.lens_b = lanes.ragged ? lanes.lens_b.data() : nullptr;
        interpair_fill_slot<T>(kernel_tables[level])(&args);
    }

    // The soft lanes run after the fill and before any lane is read.
    bool soft_ok = false;
    if (soft) {
        const KernelTable& kt = kernel_tables[level];
        if (kt.interpair_soft != nullptr && settings_.soft_impl != SoftImpl::Log)
            soft_ok = run_soft_lanes(kt.interpair_soft, kt.lanes_f64, lanes, wl, count, params, linear,
                                     local, posterior_guide, settings_.soft_temperature, soft_lanes);
    }
    const std::size_t K = alphabet_->size();
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t p = plan.order[g.begin + k];
        refusals.attempt(p, [&] {
            // A lane whose soft score overflows runs alone, where the
            // per-pair pass refuses it under its own index.
            const bool has_lane = soft_ok && soft_lanes.ok[k] != 0 &&
                                  soft_score_fits(soft_lanes.log_z[k], settings_.soft_temperature);
            SoftLaneResult lane{};
            if (has_lane) lane = soft_lanes.result(k, K);
            if (!filled) {
                if (has_lane)
                    finish_soft_only_lane_(p, w, lane, keep_paths);
                else
                    score_and_grad_pair_(p, w, keep_paths);
                return;
            }
            begin_lane_(p);
            // The group's table is the members' matrix rounded to T, as the
            // solver would round it for each of them.
            load_pair_with_(w.full, p, &params, lanes.subst.data());
            w.full.want_posterior_guide = 0;
            finish_lane_(p, w.full, w, lanes, static_cast<std::int32_t>(k), lane_count, stride,
                         keep_paths, has_lane ? &lane : nullptr);
        });
    }
}

#define ULMORA_INSTANTIATE_INTER_PASS(T, G, M)                                              \
    template bool BatchEngine<T, G, M>::group_shares_params_(const std::vector<std::uint64_t>&, \
                                                            const LaneGroup&) const;        \
    template void BatchEngine<T, G, M>::score_and_grad_inter_(bool);                         \
    template void BatchEngine<T, G, M>::inter_group_(const LaneGroup&, Work&, LaneScratch<T>&, \
                                                     SoftLaneScratch&, bool, PairRefusals&); \
    template void BatchEngine<T, G, M>::finish_soft_only_lane_(std::size_t, Work&,           \
                                                               const SoftLaneResult&, bool); \
    template void BatchEngine<T, G, M>::finish_lane_(std::size_t, BandedDp<T, G, M>&, Work&,  \
                                                     const LaneScratch<T>&, std::int32_t,   \
                                                     std::int32_t, std::int64_t, bool,      \
                                                     const SoftLaneResult*);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_INTER_PASS)
#undef ULMORA_INSTANTIATE_INTER_PASS

}  // namespace ulmora
