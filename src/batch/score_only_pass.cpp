// The score-only pass of grad_mode "none": every pair's best score and no
// traceback, gradient, guide or path. A pair runs alone through the solver's
// score-only route, or as one lane of a lane group in one interpair score
// kernel call when its group meets that kernel's conditions.
#include <type_traits>

#include "batch/batch_engine.h"
#include "dp/kernel_table.h"

namespace ulmora {

namespace {

constexpr std::uint8_t kScoredPending =
    PairStatus::PathValid | PairStatus::ScoreValid | PairStatus::GuidePending;

// One worker's lane arrays, grown to the largest group it ran and reused.
template <class T>
struct LaneScratch {
    std::vector<const std::uint8_t*> seqs_a;
    std::vector<const std::uint8_t*> seqs_b;
    std::vector<std::int32_t> lens_a;
    std::vector<std::int32_t> lens_b;
    std::vector<T> scores;
    std::vector<T> subst;

    void size_lanes(std::size_t w) {
        seqs_a.resize(w);
        seqs_b.resize(w);
        lens_a.resize(w);
        lens_b.resize(w);
        scores.resize(w);
    }
};

template <class T>
void grow_rows(HugeVector<T>& v, std::size_t count) {
    if (v.size() < count) v.resize(count);
}

}  // namespace

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::plan_inter_() {
    const std::int32_t level = current_isa_level();
    InterPlan& p = inter_plan_;
    if (p.built && p.pairs_gen == pairs_gen_ && p.isa_level == level &&
        p.hb_cutoff == settings_.hb_cutoff)
        return;
    // A lane group needs the interpair fill at the pairs' level; grouping by
    // length comes with those kernels. Until a level has them, every pair
    // runs alone, in index order.
    InterPlan fresh;
    const std::uint64_t n = pair_count();
    fresh.singles.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) fresh.singles[i] = i;
    fresh.lane_level.assign(n, -1);
    fresh.built = true;
    fresh.pairs_gen = pairs_gen_;
    fresh.isa_level = level;
    fresh.hb_cutoff = settings_.hb_cutoff;
    p = std::move(fresh);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_only_() {
    for (ParamsSegment& s : segments_) s.scored_params = s.params;
    prune_params_();
    ScoreOnlyPass pass;
    pass.use_plan = settings_.fill_interpair != 0;
    if (pass.use_plan) {
        plan_inter_();
        pass.group_count = inter_plan_.groups.size();
        pass.item_count = pass.group_count + inter_plan_.singles.size();
    } else {
        pass.item_count = pair_count();
    }
    if (pass.item_count == 0) return;
    run_workers_guarded(pass_threads(settings_.n_threads, pass.item_count),
                        [this, &pass] { score_only_worker_(pass); });
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_only_worker_(ScoreOnlyPass& pass) {
    Work w(*this);
    LaneScratch<T> lanes;

    auto alone = [&](std::uint64_t p) {
        status_[p] = static_cast<std::uint8_t>(status_[p] & ~PairStatus::DpValid);
        load_pair_(w.full, p);
        const double score = w.full.score_only(w.ws);
        guard_result_(p, score, false);
        scores_[p] = score;
        status_[p] = kScoredPending;
    };

    auto group = [&](const LaneGroup& g) {
        const InterPlan& plan = inter_plan_;
        const std::uint64_t count = g.end - g.begin;
        const std::uint64_t f = plan.order[g.begin];
        const AlignParams* params = segments_[segment_of_[f]].params;
        bool eligible = true;
        for (std::uint64_t k = g.begin + 1; k < g.end && eligible; ++k)
            eligible = segments_[segment_of_[plan.order[k]]].params == params;

        const std::int32_t level = plan.lane_level[f];
        std::int32_t lane_count = 0;
        bool has_score = false;
        InterpairF32 score_f32 = nullptr;
        InterpairF64 score_f64 = nullptr;
        if (level >= 0 && level < kKernelTableCount) {
            const KernelTable& kt = kernel_tables[level];
            if constexpr (std::is_same_v<T, float>) {
                if (kt.interpair_fill_f32 != nullptr) lane_count = kt.lanes_f32;
                score_f32 = kt.interpair_score_f32;
                has_score = score_f32 != nullptr;
            } else {
                if (kt.interpair_fill_f64 != nullptr) lane_count = kt.lanes_f64;
                score_f64 = kt.interpair_score_f64;
                has_score = score_f64 != nullptr;
            }
        }
        bool gate = eligible && has_score && lane_count >= 1;
        if constexpr (G == GapModel::Linear && M == AlignMode::Global)
            gate = gate && lane_count >= 4 && alphabet_->size() <= 8;
        if (!gate) {
            for (std::uint64_t k = g.begin; k < g.end; ++k) alone(plan.order[k]);
            return;
        }

        const std::size_t wl = static_cast<std::size_t>(lane_count);
        lanes.size_lanes(wl);
        std::int32_t max_a = 0;
        std::int32_t max_b = 0;
        bool ragged = false;
        for (std::size_t j = 0; j < wl; ++j) {
            const std::uint64_t q = plan.order[g.begin + std::min<std::uint64_t>(j, count - 1)];
            lanes.seqs_a[j] = codes_a_.data() + off_a_[q];
            lanes.seqs_b[j] = codes_b_.data() + off_b_[q];
            lanes.lens_a[j] = static_cast<std::int32_t>(len_a(q));
            lanes.lens_b[j] = static_cast<std::int32_t>(len_b(q));
            max_a = std::max(max_a, lanes.lens_a[j]);
            max_b = std::max(max_b, lanes.lens_b[j]);
            if (lanes.lens_b[j] != lanes.lens_b[0]) ragged = true;
        }
        lanes.subst.resize(params->matrix.size());
        for (std::size_t k = 0; k < params->matrix.size(); ++k)
            lanes.subst[k] = static_cast<T>(params->matrix[k]);

        InterpairArgs<T> args{};
        args.seqs_a = lanes.seqs_a.data();
        args.lens_a = lanes.lens_a.data();
        args.seqs_b = lanes.seqs_b.data();
        args.max_len_b = max_b;
        args.max_len_a = max_a;
        args.subst = lanes.subst.data();
        args.alphabet_size = alphabet_->size();
        args.gap_open_a = static_cast<T>(params->gap_open_a);
        args.gap_extend_a = static_cast<T>(params->gap_extend_a);
        args.gap_open_b = static_cast<T>(params->gap_open_b);
        args.gap_extend_b = static_cast<T>(params->gap_extend_b);
        args.mode = M == AlignMode::Local ? 1 : 0;
        args.linear = G == GapModel::Linear ? 1 : 0;
        const std::size_t row = wl * (static_cast<std::size_t>(max_b) + 1);
        if constexpr (G == GapModel::Linear) {
            grow_rows(w.ws.h, row);
            args.vm = w.ws.h.data();
        } else {
            grow_rows(w.ws.vm, row);
            grow_rows(w.ws.vx, row);
            grow_rows(w.ws.vy, row);
            args.vm = w.ws.vm.data();
            args.vx = w.ws.vx.data();
            args.vy = w.ws.vy.data();
        }
        args.scores = lanes.scores.data();
        args.lens_b = ragged ? lanes.lens_b.data() : nullptr;
        if constexpr (std::is_same_v<T, float>)
            score_f32(&args);
        else
            score_f64(&args);

        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint64_t p = plan.order[g.begin + k];
            status_[p] = static_cast<std::uint8_t>(status_[p] & ~PairStatus::DpValid);
            const double score = static_cast<double>(lanes.scores[k]);
            guard_result_(p, score, false);
            scores_[p] = score;
            status_[p] = kScoredPending;
        }
    };

    for (;;) {
        const std::uint64_t x = pass.next.fetch_add(1);
        if (x >= pass.item_count) return;
        if (!pass.use_plan)
            alone(x);
        else if (x >= pass.group_count)
            alone(inter_plan_.singles[x - pass.group_count]);
        else
            group(inter_plan_.groups[x]);
    }
}

#define ULMORA_INSTANTIATE_SCORE_ONLY(T, G, M)                 \
    template void BatchEngine<T, G, M>::plan_inter_();         \
    template void BatchEngine<T, G, M>::score_only_();         \
    template void BatchEngine<T, G, M>::score_only_worker_(    \
        BatchEngine<T, G, M>::ScoreOnlyPass&);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_SCORE_ONLY)
#undef ULMORA_INSTANTIATE_SCORE_ONLY

}  // namespace ulmora
