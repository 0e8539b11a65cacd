#include "alloc_refusal.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long refuse_after = -1;
}  // namespace

namespace ulmora {
void refuse_allocation_after(long n) { refuse_after = n < 0 ? -1 : n; }
void stop_refusing_allocations() { refuse_after = -1; }
}  // namespace ulmora

void* operator new(std::size_t size) {
    if (refuse_after == 0) {
        refuse_after = -1;
        throw std::bad_alloc();
    }
    if (refuse_after > 0) --refuse_after;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
