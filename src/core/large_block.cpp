#include "core/large_block.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/kept_memory.hpp"

namespace korvanta::memory {
namespace {

size_t round_up(size_t bytes, size_t unit) {
    if (bytes > SIZE_MAX - unit) throw std::bad_alloc();
    return (bytes + unit - 1) / unit * unit;
}

// A new anonymous mapping of `bytes` (whole huge pages), starting on a huge
// page's boundary so that every page of it can be one.
void* map_aligned(size_t bytes, Pages pages) {
    const size_t padded = bytes + kHugePageBytes;
    void* p = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    const uintptr_t end = aligned + bytes, padded_end = start + padded;
    if (padded_end > end) ::munmap(reinterpret_cast<void*>(end), padded_end - end);
    void* block = reinterpret_cast<void*>(aligned);
    if (pages == Pages::Huge) (void)::madvise(block, bytes, MADV_HUGEPAGE);  // refused without huge pages: nothing lost
    return block;
}

// A freed mapping, kept for the next block of about its size: a
// long-lived process that reads result after result of one size writes
// into pages it has already, instead of the system zeroing new ones for
// every call. At most kSpares of at most kSpareBytes each, their contents
// marked unneeded (MADV_FREE: the system takes their pages back whenever it
// needs the memory), given back to the system when unused for a while.
struct Spare : Kept {
    Spare(void* data, size_t bytes) : Kept(discard_spare), data(data), bytes(bytes) {}
    static void discard_spare(Kept* item) {
        const auto* spare = static_cast<Spare*>(item);
        ::munmap(spare->data, spare->bytes);
        delete spare;
    }
    void* const data;
    const size_t bytes;
};

constexpr size_t kSpares = 4;
// kSpareBytes is the largest block the allocator itself would keep in its
// heap (its mmap threshold's ceiling), so that a call's tables of up to
// that size are kept as they would be there.
constexpr size_t kSpareBytes = size_t{32} << 20;
constinit KeptSlotArray<kSpares> spares(WhenFull::Replace);

// Keeps a freed mapping as a spare when it is small enough, else unmaps it.
void keep_spare(Spare* spare) {
    if (spare->bytes > kSpareBytes) return Spare::discard_spare(spare);
    (void)::madvise(spare->data, spare->bytes, MADV_FREE);
    spares.keep(spare);
}

// A spare of at least `bytes` and at most twice as many, or null.
Spare* take_spare(size_t bytes) {
    return static_cast<Spare*>(spares.take([bytes](const Kept& item) {
        const auto& spare = static_cast<const Spare&>(item);
        return spare.bytes >= bytes && spare.bytes / 2 <= bytes;
    }));
}

void unmap(void* owner) { keep_spare(static_cast<Spare*>(owner)); }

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
        bytes_ = length;
        return;
    }
    void* p = nullptr;
    size_t got = length;
    if (Spare* spare = take_spare(length)) {
        p = spare->data;
        got = spare->bytes;
        delete spare;
    } else {
        p = map_aligned(length, pages_);
    }
    if (data_) std::memcpy(p, data_, bytes_);
    std::free(data_);
    data_ = p;
    bytes_ = got;
    mapped_ = true;
}

void Block::contents_unneeded(size_t bytes) {
    if (mapped_ && bytes > 0) (void)::madvise(data_, round_up(std::min(bytes, bytes_), 4096), MADV_FREE);
}

HandedBlock Block::hand_over() {
    HandedBlock handed{data_, free_heap, data_};
    if (mapped_) handed = {data_, unmap, new Spare(data_, bytes_)};
    forget();
    return handed;
}

void Block::free() {
    if (auto* spare = mapped_ ? new (std::nothrow) Spare(data_, bytes_) : nullptr) {
        keep_spare(spare);
        return forget();
    }
    release_to_system();
}

void Block::release_to_system() {
    if (mapped_) ::munmap(data_, bytes_);
    else std::free(data_);
    forget();
}

void Block::forget() {
    data_ = nullptr;
    bytes_ = 0;
    mapped_ = false;
}

}  // namespace korvanta::memory
