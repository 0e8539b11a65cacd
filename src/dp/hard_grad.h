// The hard subgradient of a solver's Viterbi alignment and the guide_j read
// off the same alignment. The walks are members of FullDp and BandedDp
// (dp_problem.h); this header adds the free helpers their callers need.
#pragma once

#include "dp/dp_problem.h"
#include "dp/dp_workspace.h"
#include "dp/guide.h"
