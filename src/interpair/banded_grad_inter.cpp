// The interpair pass of banded_grad (affine engines, no kept paths): each
// banded lane group runs one banded interpair fill, every lane inside its own
// guide band, and each lane is read by the per-pair banded tracebacks
// through a lane view; the singles run their own banded items.
#include <algorithm>

#include "batch/batch_engine.h"

namespace ulmora {

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::banded_grad_inter_(std::int32_t bandwidth) {
    const BandedInterPlan& plan = banded_plan_;
    const std::uint64_t group_count = plan.groups.size();
    struct State {
        Work w;
        LaneScratch<T> lanes;
        BandArrays bands;
    };
    run_item_pass(
        settings_.n_threads, plan, [this] { return State{Work(*this), {}, {}}; },
        [&](std::uint64_t k, State& st, PairRefusals& refusals) {
            if (k < group_count)
                banded_inter_group_(plan.groups[k], st.w, st.lanes, st.bands, bandwidth, refusals);
            else
                banded_grad_pair_(plan.singles[k - group_count], st.w, bandwidth, false);
        });
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::banded_inter_group_(const LaneGroup& g, Work& w, LaneScratch<T>& lanes,
                                               BandArrays& bands, std::int32_t bandwidth,
                                               PairRefusals& refusals) {
    const std::vector<std::uint64_t>& order = banded_plan_.order;
    const std::uint64_t f = order[g.begin];
    const std::int32_t level = inter_plan_.lane_level[f];
    const std::int32_t lane_count = interpair_lanes<T>(level);
    auto each_alone = [&] {
        attempt_each_member(order, g, refusals,
                            [&](std::uint64_t p) { banded_grad_pair_(p, w, bandwidth, false); });
    };
    if (!group_shares_params_(order, g) || lane_count <= 0 ||
        grad_mode_ == static_cast<std::int32_t>(GradMode::Soft))
        return each_alone();
    const std::uint64_t count = g.end - g.begin;
    check_group_fits(count, lane_count);
    const std::size_t wl = static_cast<std::size_t>(lane_count);
    BandedDp<T, G, M>& s = w.banded;

    // Loads member p as the per-pair banded item does, around its stored guide.
    auto load = [&](std::uint64_t p) {
        const ParamsSegment& seg = segments_[segment_of_[p]];
        s.isa_level = seg.isa_level;
        const std::int32_t* guide = guides_.data() + off_a_[p] + p;
        s.set_problem(codes_a_.data() + off_a_[p], len_a(p), codes_b_.data() + off_b_[p], len_b(p),
                      seg.params, bandwidth, std::vector<std::int32_t>(guide, guide + len_a(p) + 1));
    };

    // A pending guide is made before the fill: it uses the Work's tables.
    // Without every member's guide there is no fill: the members run alone
    // (a refused guide is refused again there, with the same error).
    bool guides = true;
    for (std::uint64_t k = g.begin; k < g.end; ++k) {
        const std::uint64_t p = order[k];
        guides = refusals.attempt(p, [&] { ensure_guide_(p, w); }) && guides;
    }
    if (!guides) return each_alone();
    lanes.set_lanes(*this, order, g, wl);
    const std::int32_t rows = lanes.max_a;
    const std::int32_t n = static_cast<std::int32_t>(len_b(f));
    bands.reset(wl, static_cast<std::size_t>(rows), n);
    // Spare lanes align nothing: A length 0, empty bands, no reach.
    for (std::size_t l = count; l < wl; ++l) lanes.lens_a[l] = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        load(order[g.begin + k]);
        add_lane_band(bands, s, static_cast<std::size_t>(k), wl);
    }

    const AlignParams& params = *segments_[segment_of_[f]].params;
    lanes.set_subst(params);
    InterpairArgs<T> args{};
    constexpr bool linear = G == GapModel::Linear;
    set_group_record(args, lanes, params, alphabet_->size(), M == AlignMode::Local, linear);
    const std::int64_t stride = std::int64_t{n} + 1;
    set_group_tables(args, w.ws,
                     wl * (static_cast<std::size_t>(rows) + 1) * static_cast<std::size_t>(stride),
                     linear);
    args.scores = lanes.scores.data();
    args.end_i = lanes.end_i.data();
    args.end_j = lanes.end_j.data();
    set_band_fields(args, bands);
    interpair_fill_slot<T>(kernel_tables[level])(&args);

    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t p = order[g.begin + k];
        refusals.attempt(p, [&] {
            load(p);
            begin_lane_(p);
            finish_lane_(p, s, w, lanes, static_cast<std::int32_t>(k), lane_count, stride, false);
        });
    }
}

#define ULMORA_INSTANTIATE_BANDED_INTER(T, G, M)                                             \
    template void BatchEngine<T, G, M>::banded_grad_inter_(std::int32_t);                    \
    template void BatchEngine<T, G, M>::banded_inter_group_(const LaneGroup&, Work&,         \
                                                            LaneScratch<T>&, BandArrays&,    \
                                                            std::int32_t, PairRefusals&);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_BANDED_INTER)
#undef ULMORA_INSTANTIATE_BANDED_INTER

}  // namespace ulmora
