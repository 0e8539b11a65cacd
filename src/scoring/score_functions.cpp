#include "scoring/scoring.h"

namespace ulmora {

void register_score_functions(nb::module_&, const char*) {}

}  // namespace ulmora
