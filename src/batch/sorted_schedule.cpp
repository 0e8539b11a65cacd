// The full-DP pass under the sorted schedule: pair costs from the lengths,
// then the generic sorted phase over score_and_grad_pair_.
#include "batch/batch_engine.h"

namespace ulmora {

template <class T, GapModel G, AlignMode M>
void BatchEngine<T, G, M>::score_and_grad_sorted_(bool keep_paths) {
    const std::uint64_t n = pair_count();
    std::vector<double> costs(n);
    for (std::uint64_t i = 0; i < n; ++i)
        costs[i] = sorted_pair_cost(off_a_[i + 1] + 1 - off_a_[i], off_b_[i + 1] + 1 - off_b_[i],
                                    settings_);
    const std::int32_t threads = settings_.n_threads;
    const std::int32_t m = n < static_cast<std::uint64_t>(threads) ? static_cast<std::int32_t>(n)
                                                                   : threads;
    run_sorted_phase_(costs, m, [this, keep_paths](std::uint64_t i, Work& w) {
        score_and_grad_pair_(i, w, keep_paths);
    });
}

#define ULMORA_INSTANTIATE_SORTED(T, G, M) \
    template void BatchEngine<T, G, M>::score_and_grad_sorted_(bool);
ULMORA_FOR_EACH_ENGINE(ULMORA_INSTANTIATE_SORTED)
#undef ULMORA_INSTANTIATE_SORTED

}  // namespace ulmora
