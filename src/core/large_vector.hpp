// Vectors for a call's large arrays (its temporaries of megabytes, its
// results handed to NumPy), whose memory is a memory::Block: a new one is a
// kept spare mapping of about its size where one is free, else a mapping of
// its own marked for huge pages, so that a long-lived process that makes
// such arrays call after call neither faults nor zeroes them page by page,
// and nothing is left behind beyond the bounded spares (large_block.hpp).
// Smaller arrays are plain heap memory. The process's other allocations are
// untouched (no allocator setting changes).
//
//   memory::LargeVector<double> out(n * n, NaN);
//   return py::array(std::move(out), {n, n});
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace korvanta::memory {

// `bytes` of memory aligned to 64 bytes; std::bad_alloc when refused.
void* allocate_large(size_t bytes);
// Frees what allocate_large(bytes) gave, with the same `bytes`.
void free_large(void* p, size_t bytes) noexcept;

template <class T>
struct LargeAllocator {
    static_assert(alignof(T) <= 64);
    using value_type = T;

    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_large(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { free_large(p, n * sizeof(T)); }

    friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace korvanta::memory
