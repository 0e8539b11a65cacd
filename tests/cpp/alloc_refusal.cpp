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
// The other forms that pair with the replaced delete: left to the library (or
// to a sanitizer's runtime), they would allocate by other means than free()
// releases. The nothrow forms are not refused: their callers (temporary
// buffers of the standard algorithms) already cope with a null result.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
