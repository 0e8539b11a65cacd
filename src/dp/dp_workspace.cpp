#include "dp/dp_workspace.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "dp/poll_budget.h"

namespace ulmora {

bool hugepage_enabled() {
    // Function-local static: concurrent first calls from several workers
    // are serialised by the runtime and all see one value.
    static const bool enabled = [] {
        const char* v = std::getenv("ULMORA_HUGEPAGE");
        return v == nullptr || v[0] != '0';
    }();
    return enabled;
}

namespace {

std::size_t alignment_for(std::size_t bytes) {
    return bytes >= kHugePageBytes ? kHugePageBytes : kSmallBlockAlignment;
}

}  // namespace

template <class T>
T* HugePageAllocator<T>::allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    const std::size_t align = alignment_for(bytes);
    void* p = ::operator new(bytes, std::align_val_t{align});
    if (align == kHugePageBytes && hugepage_enabled()) {
        // Advice only: a kernel without THP, or a refusal, leaves an ordinary
        // block that works the same, just with more TLB misses.
        (void)::madvise(p, bytes, MADV_HUGEPAGE);
    }
    return static_cast<T*>(p);
}

template <class T>
void HugePageAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    ::operator delete(static_cast<void*>(p), bytes, std::align_val_t{alignment_for(bytes)});
}

template <class T>
HugeVector<T>::HugeVector() noexcept = default;

template <class T>
HugeVector<T>::~HugeVector() {
    release_();
}

template <class T>
HugeVector<T>::HugeVector(HugeVector&& other) noexcept
    : begin_(other.begin_), end_(other.end_), cap_(other.cap_) {
    other.begin_ = other.end_ = other.cap_ = nullptr;
}

template <class T>
HugeVector<T>& HugeVector<T>::operator=(HugeVector&& other) noexcept {
    if (this != &other) {
        release_();
        begin_ = other.begin_;
        end_ = other.end_;
        cap_ = other.cap_;
        other.begin_ = other.end_ = other.cap_ = nullptr;
    }
    return *this;
}

template <class T>
T* HugeVector<T>::data() noexcept {
    return begin_;
}
template <class T>
const T* HugeVector<T>::data() const noexcept {
    return begin_;
}
template <class T>
std::size_t HugeVector<T>::size() const noexcept {
    return static_cast<std::size_t>(end_ - begin_);
}
template <class T>
std::size_t HugeVector<T>::capacity() const noexcept {
    return static_cast<std::size_t>(cap_ - begin_);
}
template <class T>
bool HugeVector<T>::empty() const noexcept {
    return end_ == begin_;
}
template <class T>
std::size_t HugeVector<T>::max_size() noexcept {
    return static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);
}
template <class T>
T& HugeVector<T>::operator[](std::size_t i) noexcept {
    return begin_[i];
}
template <class T>
const T& HugeVector<T>::operator[](std::size_t i) const noexcept {
    return begin_[i];
}
template <class T>
T* HugeVector<T>::begin() noexcept {
    return begin_;
}
template <class T>
T* HugeVector<T>::end() noexcept {
    return end_;
}
template <class T>
const T* HugeVector<T>::begin() const noexcept {
    return begin_;
}
template <class T>
const T* HugeVector<T>::end() const noexcept {
    return end_;
}

template <class T>
void HugeVector<T>::release_() noexcept {
    if (begin_ != nullptr) HugePageAllocator<T>().deallocate(begin_, capacity());
    begin_ = end_ = cap_ = nullptr;
}

namespace {

// op(k, count) over elements 0..n-1 of `bytes` bytes each: in blocks with a
// look between two where the caller asks for looks, else at once. A byte is
// a unit of work: the first touch of fresh pages, which the zeroing of a
// new table is, runs at memory speed, slower still on a busy machine.
template <class Op>
void in_blocks(std::size_t n, std::size_t bytes, bool looks, Op op) {
    if (looks)
        in_blocks_with_looks(n, op, bytes);
    else if (n > 0)
        op(0, n);
}

}  // namespace

template <class T>
void HugeVector<T>::reallocate_(std::size_t new_cap, bool looks) {
    // Allocate before touching anything, so a bad_alloc (or an interrupt
    // during the copy) leaves the vector as it was.
    T* fresh = HugePageAllocator<T>().allocate(new_cap);
    const std::size_t old_size = size();
    try {
        in_blocks(old_size, sizeof(T), looks, [&](std::uint64_t k, std::uint64_t count) {
            std::memcpy(fresh + k, begin_ + k, count * sizeof(T));
        });
    } catch (...) {
        HugePageAllocator<T>().deallocate(fresh, new_cap);
        throw;
    }
    release_();
    begin_ = fresh;
    end_ = fresh + old_size;
    cap_ = fresh + new_cap;
}

template <class T>
void HugeVector<T>::resize_(std::size_t n, bool looks) {
    const std::size_t old_size = size();
    if (n > capacity()) {
        if (n > max_size()) throw std::length_error("cannot create HugeVector larger than max_size()");
        // Doubling the size, as the standard vector does, keeps repeated growth
        // amortised O(1) per element.
        const std::size_t doubled = old_size > max_size() / 2 ? max_size() : 2 * old_size;
        reallocate_(std::max(n, doubled), looks);
    }
    if (n > old_size)
        in_blocks(n - old_size, sizeof(T), looks, [&](std::uint64_t k, std::uint64_t count) {
            std::fill_n(begin_ + old_size + k, count, T{});
        });
    end_ = begin_ + n;
}

template <class T>
void HugeVector<T>::resize(std::size_t n) {
    resize_(n, false);
}

template <class T>
void HugeVector<T>::resize_with_looks(std::size_t n) {
    resize_(n, true);
}

template <class T>
void HugeVector<T>::grow_scratch(std::size_t n) {
    const std::size_t old_size = size();
    if (n <= old_size) return;
    if (n > capacity()) {
        if (n > max_size()) throw std::length_error("cannot create HugeVector larger than max_size()");
        const std::size_t doubled = old_size > max_size() / 2 ? max_size() : 2 * old_size;
        const std::size_t new_cap = std::max(n, doubled);
        T* fresh = HugePageAllocator<T>().allocate(new_cap);
        release_();
        begin_ = fresh;
        cap_ = fresh + new_cap;
    }
    end_ = begin_ + n;
}

template <class T>
void HugeVector<T>::assign(std::size_t n, const T& v) {
    if (n > capacity()) {
        if (n > max_size()) throw std::length_error("cannot create HugeVector larger than max_size()");
        // The old contents are overwritten anyway: take the new block first
        // (strong guarantee), then drop the old one without copying it.
        T* fresh = HugePageAllocator<T>().allocate(n);
        release_();
        begin_ = fresh;
        cap_ = fresh + n;
    }
    std::fill(begin_, begin_ + n, v);
    end_ = begin_ + n;
}

template struct HugePageAllocator<float>;
template struct HugePageAllocator<double>;
template struct HugePageAllocator<std::uint8_t>;
template struct HugePageAllocator<std::int32_t>;
template struct HugePageAllocator<std::uint32_t>;
template class HugeVector<float>;
template class HugeVector<double>;
template class HugeVector<std::uint8_t>;

template <class T>
DpWorkspace<T>::DpWorkspace() = default;
template <class T>
DpWorkspace<T>::~DpWorkspace() = default;
template <class T>
DpWorkspace<T>::DpWorkspace(DpWorkspace&&) noexcept = default;
// Rebuilt in place rather than defaulted: GCC 12 rejects a defaulted
// out-of-line assignment of the buffer arrays. The move constructor cannot
// throw, so nothing is left half-moved.
template <class T>
DpWorkspace<T>& DpWorkspace<T>::operator=(DpWorkspace&& other) noexcept {
    if (this != &other) {
        this->~DpWorkspace();
        ::new (static_cast<void*>(this)) DpWorkspace(std::move(other));
    }
    return *this;
}

template struct DpWorkspace<float>;
template struct DpWorkspace<double>;

}  // namespace ulmora
