// The interpair pass of score_and_grad: each lane group of the plan is filled
// by one interpair kernel call, one pair per lane, and every lane is then
// read in place by the per-pair tracebacks through a lane view of the
// worker's solver; the singles run their own per-pair items in the same pass.
#include "batch/batch_engine.h"
#include "dp/viterbi.h"

namespace ulmora {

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
                                        bool keep_paths) {
    bind_lane<G, M>(s, w.ws, lanes, l, lane_count, lane_stride);
    // The endings write the score first (after their check of it).
    if (grad_mode_ == static_cast<std::int32_t>(GradMode::Hard))
        finish_hard_item_(p, s, w, keep_paths);
    else
        finish_viterbi_first_item_(p, s, w, keep_paths);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_and_grad_inter_(bool keep_paths) {
    const InterPlan& plan = inter_plan_;
    const std::uint64_t group_count = plan.groups.size();
    struct State {
        Work w;
        LaneScratch<T> lanes;
    };
    run_item_pass(
        settings_.n_threads, group_count + plan.singles.size(),
        [this] { return State{Work(*this), {}}; },
        [&](std::uint64_t k, State& st) {
            if (k < group_count)
                inter_group_(plan.groups[k], st.w, st.lanes, keep_paths);
            else
                score_and_grad_pair_(plan.singles[k - group_count], st.w, keep_paths);
        });
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::inter_group_(const LaneGroup& g, Work& w, LaneScratch<T>& lanes,
                                        bool keep_paths) {
    const InterPlan& plan = inter_plan_;
    const std::uint64_t f = plan.order[g.begin];
    const std::int32_t level = plan.lane_level[f];
    const std::int32_t lane_count = interpair_lanes<T>(level);
    bool filled = group_shares_params_(plan.order, g) && lane_count > 0;
    // Soft groups run their members alone (same results) until the soft
    // lanes are wired in.
    if (grad_mode_ == static_cast<std::int32_t>(GradMode::Soft)) filled = false;
    if constexpr (G == GapModel::Linear && M == AlignMode::Global)
        filled = filled && lane_count >= 4 && alphabet_->size() <= 8;
    if (!filled) {
        for (std::uint64_t k = g.begin; k < g.end; ++k)
            score_and_grad_pair_(plan.order[k], w, keep_paths);
        return;
    }
    const std::uint64_t count = g.end - g.begin;
    check_group_fits(count, lane_count);
    const std::size_t wl = static_cast<std::size_t>(lane_count);
    const AlignParams& params = *segments_[segment_of_[f]].params;
    lanes.set_lanes(*this, plan.order, g, wl);
    lanes.set_subst(params);

    InterpairArgs<T> args{};
    constexpr bool linear = G == GapModel::Linear;
    set_group_record(args, lanes, params, alphabet_->size(), M == AlignMode::Local, linear);
    const std::int64_t stride = std::int64_t{lanes.max_b} + 1;
    set_group_tables(args, w.ws,
                     wl * (static_cast<std::size_t>(lanes.max_a) + 1) * static_cast<std::size_t>(stride),
                     linear);
    args.scores = lanes.scores.data();
    args.end_i = lanes.end_i.data();
    args.end_j = lanes.end_j.data();
    args.lens_b = lanes.ragged ? lanes.lens_b.data() : nullptr;
    interpair_fill_slot<T>(kernel_tables[level])(&args);

    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t p = plan.order[g.begin + k];
        begin_lane_(p);
        load_pair_(w.full, p);
        w.full.want_posterior_guide = 0;
        finish_lane_(p, w.full, w, lanes, static_cast<std::int32_t>(k), lane_count, stride,
                     keep_paths);
    }
}

#define ULMORA_INSTANTIATE_INTER_PASS(T, G, M)                                              \
    template bool BatchEngine<T, G, M>::group_shares_params_(const std::vector<std::uint64_t>&, \
                                                            const LaneGroup&) const;        \
    template void BatchEngine<T, G, M>::score_and_grad_inter_(bool);                         \
    template void BatchEngine<T, G, M>::inter_group_(const LaneGroup&, Work&, LaneScratch<T>&, \
                                                     bool);                                 \
    template void BatchEngine<T, G, M>::finish_lane_(std::size_t, BandedDp<T, G, M>&, Work&,  \
                                                     const LaneScratch<T>&, std::int32_t,   \
                                                     std::int32_t, std::int64_t, bool);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_INTER_PASS)
#undef ULMORA_INSTANTIATE_INTER_PASS

}  // namespace ulmora
