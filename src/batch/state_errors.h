// The messages of a pair state that a call needs but does not find: no
// score, no gradient, no stored path, no guide. Each begins with a fixed
// clause that callers match ("score not valid", "gradient not computed",
// "DP tables have been dropped", "alignment not computed", "needs a guide
// path"), and then names the calls that make the missing state on the object
// the caller holds: a batch and the views batch[i] of its pairs run the
// batch's passes, a standalone pair its own align_full() / realign_banded().
//
// A hint names only calls that work in the state it describes: the banded
// calls band around a guide, so they are named (with their bandwidth) only
// where `banded` says that they can run now: every pair of the batch has a
// guide (batch, view), or the pair has one (standalone pair).
#pragma once

#include <cstdint>
#include <string>

namespace ulmora {

// Who asks: the batch, a view batch[i], or a standalone SeqPair.
enum class Asker : std::uint8_t { Batch, View, Pair };

// No valid score (scores(), logistic.step, compute_grad before any pass).
std::string score_not_valid(Asker who, bool banded);
// No released gradient row for grads(), weighted_grad() and logistic.step,
// by the status byte of a pair without one (a batch's first pair that
// compute_grad() cannot release, else its first held one): a held row is
// released by compute_grad(); a grad_mode "none" problem never has one.
std::string gradient_not_computed(Asker who, std::uint8_t status, bool grad_mode_none, bool banded);
// compute_grad() on a grad_mode "none" problem.
std::string no_gradients(Asker who);
// compute_grad() on a scored pair whose held gradient was dropped with its tables.
std::string gradient_dropped(Asker who, bool banded);
// aligned(), coordinates(), formatted(): no path yet, or its tables dropped.
std::string alignment_not_computed(Asker who);
std::string path_dropped(Asker who, bool banded);
// banded_grad() on a batch with a pair that has no guide yet.
std::string needs_guide_path();

}  // namespace ulmora
