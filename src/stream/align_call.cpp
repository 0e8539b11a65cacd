// SeqPairBatch.align on the batch object: the checks of its arguments, one
// streamed problem per pair and the hand-over to the engine of the batch's
// problem type. The batch itself is only read.
#include <stdexcept>

#include "batch/seq_pair_batch.h"
#include "dp/isa.h"
#include "dp/poll_budget.h"
#include "module/options.h"

namespace ulmora {

template <class T>
BatchResult SeqPairBatchT<T>::align(const std::vector<std::string_view>& seqs_a,
                                    const std::vector<std::string_view>& seqs_b,
                                    const AlignParams& params, std::int32_t band,
                                    const std::vector<std::string>& aligned_a,
                                    const std::vector<std::string>& aligned_b,
                                    std::string_view kernel) const {
    const std::size_t n = seqs_a.size();
    if (seqs_b.size() != n)
        throw std::invalid_argument("ulmora: align() needs seqs_a and seqs_b of equal length");
    // Guides are all or nothing here: an empty pair of aligned strings is the
    // guide [0], not a way to leave one pair unguided.
    const bool guided = !aligned_a.empty() || !aligned_b.empty();
    if (guided && (aligned_a.size() != n || aligned_b.size() != n))
        throw std::invalid_argument("ulmora: aligned_a / aligned_b need one entry per pair");
    std::vector<std::vector<std::int32_t>> guides;
    if (guided) {
        guides.resize(n);
        // The columns of every guide count towards one budget of looks.
        PollBudget looks;
        for (std::size_t i = 0; i < n; ++i) guides[i] = guide_j_from_aligned(aligned_a[i], aligned_b[i], looks);
    }
    const StreamProblems problems(seqs_a, seqs_b, guides);
    const std::int32_t level = parse_isa_level(kernel);
    if (!typed())
        throw std::logic_error(
            "ulmora: align() needs the batch's problem type; construct the batch with gap_model, "
            "mode and grad_mode");
    BatchResult result = visit_engine_(
        [&](const auto& e) { return e.align_stream(problems, params, band, level); });
    for (double& s : result.scores) s = exported_score(s);
    return result;
}

#define ULMORA_INSTANTIATE_ALIGN(T)                                                             \
    template BatchResult SeqPairBatchT<T>::align(                                               \
        const std::vector<std::string_view>&, const std::vector<std::string_view>&,             \
        const AlignParams&, std::int32_t, const std::vector<std::string>&,                      \
        const std::vector<std::string>&, std::string_view) const;
ULMORA_INSTANTIATE_ALIGN(float)
ULMORA_INSTANTIATE_ALIGN(double)
#undef ULMORA_INSTANTIATE_ALIGN

}  // namespace ulmora
