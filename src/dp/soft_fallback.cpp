#include "dp/soft_fallback.h"

#include "dp/soft_twin.h"

namespace ulmora {

namespace {

// The baseline level: two lanes, every product rounded before it is added.
constexpr int kLanes = 2;
double rounded_mad(double a, double b, double c) { return a * b + c; }

}  // namespace

void scaled_soft_fallback_linear(ScaledSoftArgs* a) { soft_twin::linear<kLanes>(a, rounded_mad); }

void scaled_soft_fallback_affine(ScaledSoftArgs* a) { soft_twin::affine<kLanes>(a, rounded_mad); }

}  // namespace ulmora
