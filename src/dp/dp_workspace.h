// The growable DP buffers of one thread and the allocator behind them.
//
// Kernel units are compiled with AVX flags, baseline code without. Every
// function here that a kernel may call (buffer growth above all) is defined
// out of line in dp_workspace.cpp and explicitly instantiated there, so the
// only copy the linker can pick is the baseline one: an inline body emitted
// in a kernel unit could otherwise be merged into code that runs on any CPU.
// For the same reason the buffer groups are C arrays, not std::array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace ulmora {

// Blocks of this size and more are 2 MiB-aligned and, when enabled, advised as
// transparent huge pages; smaller ones are cache-line aligned.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
inline constexpr std::size_t kSmallBlockAlignment = 64;
// ULMORA_HUGEPAGE, read once per process: advice is on unless the value
// starts with '0'.
bool hugepage_enabled();

// Stateless; HugeVector is its only user.
template <class T>
struct HugePageAllocator {
    using value_type = T;

    // Throws std::bad_alloc; n must be the capacity again in deallocate, since
    // the alignment to free with follows from the byte size.
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n) noexcept;
};

// A vector of trivially copyable elements on HugePageAllocator. Only what the
// DP code needs: sizes only grow in practice, and shrinking keeps the block so
// that a thread that has seen its largest pair allocates nothing more. Hot
// loops should take data() once rather than index through operator[].
template <class T>
class HugeVector {
    // Growth moves elements with memcpy and never runs constructors.
    static_assert(std::is_trivially_copyable_v<T>);

public:
    HugeVector() noexcept;
    ~HugeVector();
    HugeVector(HugeVector&& other) noexcept;
    HugeVector& operator=(HugeVector&& other) noexcept;
    HugeVector(const HugeVector&) = delete;
    HugeVector& operator=(const HugeVector&) = delete;

    T* data() noexcept;
    const T* data() const noexcept;
    std::size_t size() const noexcept;
    std::size_t capacity() const noexcept;
    bool empty() const noexcept;
    static std::size_t max_size() noexcept;

    T& operator[](std::size_t i) noexcept;
    const T& operator[](std::size_t i) const noexcept;
    T* begin() noexcept;
    T* end() noexcept;
    const T* begin() const noexcept;
    const T* end() const noexcept;

    // New elements are zero. Growth past the capacity takes at least twice the
    // old size; std::length_error past max_size(), std::bad_alloc with the old
    // block and contents kept.
    void resize(std::size_t n);
    // All n elements become v; growth past the capacity allocates exactly n.
    void assign(std::size_t n, const T& v);
    // resize for a buffer of one call's own workspace (a DP table, a pointer
    // plane), which no other call can reach: a growth of many elements
    // looks for an interrupt (interruption_point) every kCellsPerPoll
    // bytes of its zeroing and of its copy, so that a call stops while
    // it lays out tables of gigabytes. An interrupt leaves the size as it
    // was (and the contents, possibly in a new block). Not for a store that
    // every call of a thread shares: a call made by a signal handler at such
    // a look could grow the same vector under it.
    void resize_with_looks(std::size_t n);
    // For scratch that is always written before it is read: grows to n
    // elements as resize does, but writes none of them (a move to a larger
    // block copies nothing either), so pages that are never used are never
    // faulted in. A size of at least n changes nothing.
    void grow_scratch(std::size_t n);

private:
    // Moves the contents into a fresh block of new_cap elements.
    void reallocate_(std::size_t new_cap, bool looks);
    void resize_(std::size_t n, bool looks);
    void release_() noexcept;

    T* begin_ = nullptr;
    T* end_ = nullptr;
    T* cap_ = nullptr;
};

extern template struct HugePageAllocator<float>;
extern template struct HugePageAllocator<double>;
extern template struct HugePageAllocator<std::uint8_t>;
extern template struct HugePageAllocator<std::int32_t>;
extern template struct HugePageAllocator<std::uint32_t>;
extern template class HugeVector<float>;
extern template class HugeVector<double>;
extern template class HugeVector<std::uint8_t>;

// Every DP buffer one thread needs, for the solver element type T. Buffers
// only grow while the workspace lives; users initialise what they read, so
// stale contents from an earlier pair are harmless.
template <class T>
struct DpWorkspace {
    DpWorkspace();
    ~DpWorkspace();
    DpWorkspace(DpWorkspace&&) noexcept;
    DpWorkspace& operator=(DpWorkspace&&) noexcept;
    DpWorkspace(const DpWorkspace&) = delete;
    DpWorkspace& operator=(const DpWorkspace&) = delete;

    HugeVector<T> h;
    HugeVector<T> vm;
    HugeVector<T> vx;
    HugeVector<T> vy;
    HugeVector<double> alpha;
    HugeVector<double> beta;
    HugeVector<double> alpha_m;
    HugeVector<double> alpha_x;
    HugeVector<double> alpha_y;
    HugeVector<double> beta_m;
    HugeVector<double> beta_x;
    HugeVector<double> beta_y;
    HugeVector<double> query_profile;
    HugeVector<T> row_profile;
    HugeVector<T> kernel_scratch[3];
    HugeVector<std::uint8_t> ptr_m;
    HugeVector<std::uint8_t> ptr_x;
    HugeVector<std::uint8_t> ptr_y;
    HugeVector<T> cur_m;
    HugeVector<T> cur_x;
    HugeVector<T> cur_y;
    HugeVector<T> prev_m;
    HugeVector<T> prev_x;
    HugeVector<T> prev_y;
    HugeVector<T> hb_rows;
    HugeVector<T> hb_bwd;
    HugeVector<T> hb_fwd;
    HugeVector<std::uint8_t> hb_leaf_ptr;
    HugeVector<T> hb_kernel_scratch[2];
    HugeVector<T> hb_ramp;
    HugeVector<double> soft_rows;
    HugeVector<double> soft_profile;
    // A std::vector: size it from baseline code only, never inside a kernel
    // unit, whose copy of std::vector's inline growth would carry AVX code.
    std::vector<std::int32_t> row_exp;
    // Where each forward row of the scaled soft pass starts to hold nonzero
    // values (ScaledSoftArgs::row_zero).
    std::vector<std::int32_t> row_zero;
    // Where each row of a banded soft pass's tables starts
    // (ScaledSoftArgs::row_offset, LogSoftArgs::row_offset).
    std::vector<std::int64_t> soft_row_offset;
    // The soft kernels' columns of B by letter (ScaledSoftArgs::letter_cols).
    std::vector<std::int32_t> soft_letter_cols;
    // The expected counts of the last log soft pass (K * K substitutions,
    // then the gap events and the totals of the letters' conservation check),
    // which add_expected_counts_log adds into a gradient.
    std::vector<double> log_counts;
};

extern template struct DpWorkspace<float>;
extern template struct DpWorkspace<double>;

}  // namespace ulmora
