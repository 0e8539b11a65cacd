// The log-space soft pass (dp/soft_log.cpp): the forward-backward of the
// loaded pair under the installed parameters, its expected counts and its
// posterior guide, for the solvers' soft entry and members (dp/soft.cpp).
#pragma once

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/soft_bands.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {

// Fills the log tables of ws and s.log_z.
template <GapModel G, class T, AlignMode M>
void log_soft_pass(DpSolverBase<T>& s, const SoftBands<M>& bd, DpWorkspace<T>& ws);

// Adds the expected counts of the last log_soft_pass into grad (its matrix
// at grad_matrix); false when they do not conserve the pair's letters.
template <GapModel G, class T, AlignMode M>
bool log_soft_counts(const DpSolverBase<T>& s, const SoftBands<M>& bd, const DpWorkspace<T>& ws,
                     double* grad_matrix, AlignParams& grad);

// The posterior guide of the last log_soft_pass into s.posterior_guide.
template <GapModel G, class T, AlignMode M>
void log_soft_guide(DpSolverBase<T>& s, const SoftBands<M>& bd, const DpWorkspace<T>& ws);

}  // namespace ulmora
