// Refused allocations for tests of failure paths: while armed, the n-th later
// call of the global operator new on the calling thread throws std::bad_alloc
// (n = 0: the next one); the test binary replaces operator new for this.
#pragma once

namespace ulmora {

void refuse_allocation_after(long n);  // n < 0 disarms
void stop_refusing_allocations();

}  // namespace ulmora
