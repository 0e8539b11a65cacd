#include "scoring/scoring.h"

namespace ulmora {

void register_soft_functions(nb::module_&, const char*) {}

}  // namespace ulmora
