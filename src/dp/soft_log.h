// The log-space soft pass (dp/soft_log.cpp): the forward-backward of the
// loaded pair under the installed parameters, with its expected counts and
// its posterior guide, for the solvers' soft entry and members (dp/soft.cpp).
#pragma once

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/soft_bands.h"
#include "module/options.h"
#include "module/value_types.h"

namespace ulmora {

// Runs the forward-backward: s.log_z, the forward tables of ws, the pair's
// expected counts kept in ws.log_counts and, when s.want_posterior_guide is
// set, s.posterior_guide (m + 1 entries). No backward table is kept: the
// counts and the guide are taken from the backward rows as they are made.
template <GapModel G, class T, AlignMode M>
void log_soft_pass(DpSolverBase<T>& s, const SoftBands<M>& bd, DpWorkspace<T>& ws);

// Adds the counts the last log_soft_pass kept into grad (its matrix at
// grad_matrix); false, with nothing added, when they do not conserve the
// pair's letters.
template <GapModel G, class T, AlignMode M>
bool log_soft_counts(const DpSolverBase<T>& s, const SoftBands<M>& bd, const DpWorkspace<T>& ws,
                     double* grad_matrix, AlignParams& grad);

}  // namespace ulmora
