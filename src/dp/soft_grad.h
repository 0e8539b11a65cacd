// The gradient of a solver's last soft pass, for every owner of one (the
// module functions, the batch work items): the pass either kept the expected
// counts itself or left its log tables for the owner to count.
#pragma once

#include <cstddef>

#include "dp/dp_workspace.h"
#include "module/value_types.h"

namespace ulmora {

// Adds the expected counts of the solver's last forward-backward pass into
// grad, which must be over the params' alphabet (std::invalid_argument
// otherwise, nothing added). The kept counts already carry the gradient's
// sign (gap counts negative) and are added as they are.
template <class Solver, class T>
void add_soft_grad(const Solver& s, DpWorkspace<T>& ws, AlignParams& grad) {
    double* mat = s.checked_grad_matrix(grad);
    if (!s.has_soft_counts) {
        s.add_expected_counts_log(ws, grad);
        return;
    }
    const std::size_t kk = static_cast<std::size_t>(s.alphabet_size) * s.alphabet_size;
    for (std::size_t k = 0; k < kk; ++k) mat[k] = mat[k] + s.soft_counts[k];
    grad.gap_open_a = grad.gap_open_a + s.soft_gap_counts[0];
    grad.gap_extend_a = grad.gap_extend_a + s.soft_gap_counts[1];
    grad.gap_open_b = grad.gap_open_b + s.soft_gap_counts[2];
    grad.gap_extend_b = grad.gap_extend_b + s.soft_gap_counts[3];
}

}  // namespace ulmora
