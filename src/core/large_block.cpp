#include "core/large_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace korvanta::memory {
namespace {

size_t round_up(size_t bytes, size_t unit) {
    if (bytes > SIZE_MAX - unit) throw std::bad_alloc();
    return (bytes + unit - 1) / unit * unit;
}

// A new anonymous mapping of `bytes` (whole huge pages), starting on a huge
// page's boundary so that every page of it can be one.
void* map_aligned(size_t bytes) {
    const size_t padded = bytes + kHugePageBytes;
    void* p = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    const uintptr_t end = aligned + bytes, padded_end = start + padded;
    if (padded_end > end) ::munmap(reinterpret_cast<void*>(end), padded_end - end);
    void* block = reinterpret_cast<void*>(aligned);
    (void)::madvise(block, bytes, MADV_HUGEPAGE);  // refused where the system has no huge pages: nothing lost
    return block;
}

struct Mapping {
    void* data;
    size_t bytes;
};

void unmap(void* owner) {
    auto* m = static_cast<Mapping*>(owner);
    ::munmap(m->data, m->bytes);
    delete m;
}

void free_heap(void* p) { std::free(p); }

}  // namespace

void Block::resize(size_t bytes) {
    if (bytes <= bytes_) return;
    if (bytes < kOwnMappingBytes) {
        void* p = std::realloc(data_, bytes);
        if (!p) throw std::bad_alloc();
        data_ = p;
        bytes_ = bytes;
        return;
    }
    const size_t length = round_up(bytes, kHugePageBytes);
    if (mapped_) {
        void* p = ::mremap(data_, bytes_, length, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = p;
    } else {
        void* p = map_aligned(length);
        if (data_) std::memcpy(p, data_, bytes_);
        std::free(data_);
        data_ = p;
        mapped_ = true;
    }
    bytes_ = length;
}

void Block::contents_unneeded() {
    if (mapped_) (void)::madvise(data_, bytes_, MADV_FREE);
}

HandedBlock Block::hand_over() {
    HandedBlock handed{data_, free_heap, data_};
    if (mapped_) handed = {data_, unmap, new Mapping{data_, bytes_}};
    data_ = nullptr;
    bytes_ = 0;
    mapped_ = false;
    return handed;
}

void Block::free() {
    if (mapped_) ::munmap(data_, bytes_);
    else std::free(data_);
    data_ = nullptr;
    bytes_ = 0;
    mapped_ = false;
}

}  // namespace korvanta::memory
