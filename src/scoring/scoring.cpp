/*
 * Registers the score, gradient and soft functions for one suffix on the module.
 */
#include "scoring/scoring.h"

namespace ulmora {

void register_scoring_functions(nb::module_& m, const char* suffix) {
    register_score_functions(m, suffix);
    register_grad_functions(m, suffix);
    register_soft_functions(m, suffix);
}

}  // namespace ulmora
