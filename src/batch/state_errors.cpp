/*
 * Builds the message texts for calls that find a pair or batch in the wrong state; it returns
 * strings and leaves the throwing to its callers. The caller picks the function by what is lacking
 * and passes who asks and whether banded calls can run. Small helpers turn those two answers into
 * the list of calls to suggest, so the same remedy reads alike in different messages. No state is
 * kept between calls.
 */
#include "batch/state_errors.h"

#include "dp/pair_status.h"

namespace ulmora {

namespace {

// The passes that score a batch's pairs, as a batch or a view names them.
std::string batch_passes(Asker who, const char* args_full, const char* args_banded, bool banded) {
    // With who View, args "" and "bandwidth" and banded true this gives "score_and_grad() or
    // banded_grad(bandwidth) on the batch"; a batch gets the same without the last three words.
    std::string s = std::string("score_and_grad(") + args_full + ")";
    if (banded) s += std::string(" or banded_grad(") + args_banded + ")";
    return who == Asker::View ? s + " on the batch" : s;
}

// A standalone pair's own calls; each remakes its score, gradient and path.
std::string pair_calls(bool banded) {
    return banded ? "align_full() or realign_banded(bandwidth)" : "align_full()";
}

// A view maps to "batch", since grad_mode is chosen where the batch is constructed, not on the
// view.
const char* owner_word(Asker who) { return who == Asker::Pair ? "pair" : "batch"; }

std::string pair_dropped(bool banded) {
    return "ulmora: DP tables have been dropped; call " + pair_calls(banded) + " first";
}

}  // namespace

std::string score_not_valid(Asker who, bool banded) {
    if (who == Asker::Pair) return "ulmora: score not valid; call " + pair_calls(banded) + " first";
    return "ulmora: score not valid; call " + batch_passes(who, "", "bandwidth", banded) + " first";
}

std::string gradient_not_computed(Asker who, std::uint8_t status, bool grad_mode_none, bool banded) {
    const std::string clause = "ulmora: gradient not computed; ";
    // Tested before the status byte: under this mode no later call could produce a gradient, so
    // the other hints would mislead.
    if (grad_mode_none)
        return clause + "grad_mode \"none\" computes no gradients: construct the " +
               owner_word(who) + " with grad_mode=\"hard\" or \"soft\"";
    if (status & PairStatus::GradHeld) return clause + "call compute_grad() first";
    if (who == Asker::Pair) return clause + "call score_and_grad() first";
    return clause + "call " + batch_passes(who, "", "bandwidth", banded) + " first";
}

std::string no_gradients(Asker who) {
    const char* what = who == Asker::Pair   ? "this pair"
                       : who == Asker::View ? "the batch of this pair"
                                            : "this batch";
    return std::string("ulmora: grad_mode is \"none\": ") + what +
           " computes no gradients; construct the " + owner_word(who) +
           " with grad_mode=\"hard\" or \"soft\"";
}

std::string gradient_dropped(Asker who, bool banded) {
    if (who == Asker::Pair) return pair_dropped(banded);
    // Ends in "again" where others say "first", because the pass has already run once.
    return "ulmora: DP tables have been dropped; call " + batch_passes(who, "", "bandwidth", banded) +
           " again";
}

std::string alignment_not_computed(Asker who) {
    if (who == Asker::Pair) return "ulmora: alignment not computed; call align_full() first";
    return "ulmora: alignment not computed; call score_and_grad(keep_paths=True) on the batch "
           "first";
}

std::string path_dropped(Asker who, bool banded) {
    if (who == Asker::Pair) return pair_dropped(banded);
    return "ulmora: DP tables have been dropped; call " +
           batch_passes(Asker::View, "keep_paths=True", "bandwidth, keep_paths=True", banded) +
           " first";
}

std::string needs_guide_path() {
    return "ulmora: banded_grad() needs a guide path; call score_and_grad() at least once first";
}

}  // namespace ulmora
