// The banded pass of an engine: every pair re-aligned inside a band around
// its cached guide, the way a training loop rescores after each parameter
// update without running full DP again.
#include <atomic>

#include "batch/banded_schedule.h"
#include "batch/batch_engine.h"

namespace ulmora {

namespace {

// banded_grad_pair_ for the pairs pick(0), ..., pick(n-1), handed out one at
// a time from one counter. Each runner keeps one Work for all its pairs; a
// refused pair does not stop its runner, and the pass reports the refusal
// of the lowest pair.
template <class Engine, class Pick>
void run_banded_pairs(Engine& e, std::uint64_t n, std::int32_t bandwidth, bool keep_paths,
                      const Pick& pick) {
    if (n == 0) return;
    std::atomic<std::uint64_t> next{0};
    PairRefusals refusals;
    run_pair_workers(pass_threads(e.settings_.n_threads, n), refusals, [&] {
        typename Engine::Work w(e);
        claim_items(next, n, refusals, pick,
                    [&](std::uint64_t k) { e.banded_grad_pair_(pick(k), w, bandwidth, keep_paths); });
    });
}

}  // namespace

template <class T, GapModel G, AlignMode M>
double BatchEngine<T, G, M>::banded_grad_with_dp(std::int32_t bandwidth, bool keep_paths,
                                                 bool hold) {
    const std::uint64_t n = pair_count();
    if (n == 0) return 0.0;
    check_banded_bandwidth(bandwidth);
    for (std::uint64_t i = 0; i < n; ++i)
        if (!(status_[i] & PairStatus::PathValid))
            throw std::logic_error(needs_guide_path());
    check_soft_memory_(bandwidth, SoftCaller::Batch, 0, n, true);
    prepare_paths_(keep_paths, true);
    if (!keep_paths && settings_.fill_interpair) {
        // The interpair road. The linear engines band every pair alone (their
        // banded plan has no groups), by the dynamic schedule whatever the
        // schedule setting.
        plan_banded_inter_();
        if constexpr (G == GapModel::Affine)
            banded_grad_inter_(bandwidth);
        else
            banded_grad_dynamic_(bandwidth, false);
    } else if (settings_.schedule_sorted) {
        banded_grad_lpt_(bandwidth, keep_paths);
    } else {
        banded_grad_dynamic_(bandwidth, keep_paths);
    }
    return hold_grads_and_sum_(hold);
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::banded_grad_dynamic_(std::int32_t bandwidth, bool keep_paths) {
    run_banded_pairs(*this, pair_count(), bandwidth, keep_paths,
                     [](std::uint64_t k) { return k; });
}

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::banded_grad_lpt_(std::int32_t bandwidth, bool keep_paths) {
    const std::uint64_t n = pair_count();
    std::vector<std::uint64_t> order;
    {
        std::vector<double> cost(n);
        for (std::uint64_t i = 0; i < n; ++i) cost[i] = banded_pair_cost(len_a(i), len_b(i), bandwidth);
        order = longest_first_order(cost);
    }
    run_banded_pairs(*this, n, bandwidth, keep_paths,
                     [&order](std::uint64_t k) { return order[k]; });
}

#define ULMORA_INSTANTIATE_BANDED_PASS(T, G, M)                                           \
    template double BatchEngine<T, G, M>::banded_grad_with_dp(std::int32_t, bool, bool); \
    template void BatchEngine<T, G, M>::banded_grad_dynamic_(std::int32_t, bool);        \
    template void BatchEngine<T, G, M>::banded_grad_lpt_(std::int32_t, bool);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_BANDED_PASS)
#undef ULMORA_INSTANTIATE_BANDED_PASS

}  // namespace ulmora
