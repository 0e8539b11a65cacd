#include "scoring/scoring.h"

namespace ulmora {

void register_grad_functions(nb::module_&, const char*) {}

}  // namespace ulmora
