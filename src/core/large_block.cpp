#include "core/large_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

struct Mapping {
    void* data;
    size_t bytes;
    pid_t process = 0;  // of a spare: the process that kept it
};

// Mappings freed lately, kept for the next blocks of about their size: a
// long-lived process that reads result after result of one size writes
// into pages it has already, instead of the system zeroing new ones for
// every call. At most kSpares of at most kSpareBytes each, their contents
// marked unneeded (MADV_FREE: the system takes their pages back whenever it
// needs the memory). Swapped whole, never locked: a fork child finds them as
// the fork left them, and frees those of its parent's (shared until
// written, each write would copy a page).
// kSpareBytes is the largest block the allocator itself would keep in its
// heap (its mmap threshold's ceiling), so that a call's tables of up to
// that size are kept as they would be there.
constexpr size_t kSpares = 4;
constexpr size_t kSpareBytes = size_t{32} << 20;
std::atomic<Mapping*> spares[kSpares];

void unmap_now(Mapping* m) {
    ::munmap(m->data, m->bytes);
    delete m;
}

std::atomic<size_t> next_evicted{0};

// Keeps `m` as a spare, in place of an older one when every place is taken
// (the latest sizes are those asked for next); unmaps it when too large.
void give_back(Mapping* m) {
    if (m->bytes > kSpareBytes) return unmap_now(m);
    (void)::madvise(m->data, m->bytes, MADV_FREE);
    m->process = ::getpid();
    for (auto& slot : spares) {
        Mapping* none = nullptr;
        if (slot.compare_exchange_strong(none, m, std::memory_order_acq_rel)) return;
    }
    auto& slot = spares[next_evicted.fetch_add(1, std::memory_order_relaxed) % kSpares];
    if (Mapping* evicted = slot.exchange(m, std::memory_order_acq_rel)) unmap_now(evicted);
}

// A spare of at least `bytes` and at most twice as many, or null.
Mapping* take_spare(size_t bytes) {
    for (auto& slot : spares) {
        if (!slot.load(std::memory_order_relaxed)) continue;
        Mapping* m = slot.exchange(nullptr, std::memory_order_acq_rel);
        if (!m) continue;
        if (m->process != ::getpid()) {
            unmap_now(m);
            continue;
        }
        if (m->bytes >= bytes && m->bytes / 2 <= bytes) return m;
        Mapping* none = nullptr;
        if (!slot.compare_exchange_strong(none, m, std::memory_order_acq_rel)) unmap_now(m);
    }
    return nullptr;
}

void unmap(void* owner) { give_back(static_cast<Mapping*>(owner)); }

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
    if (Mapping* spare = take_spare(length)) {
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
    if (mapped_) handed = {data_, unmap, new Mapping{data_, bytes_}};
    data_ = nullptr;
    bytes_ = 0;
    mapped_ = false;
    return handed;
}

void Block::free() {
    if (mapped_) {
        if (auto* m = new (std::nothrow) Mapping{data_, bytes_}) give_back(m);
        else ::munmap(data_, bytes_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    bytes_ = 0;
    mapped_ = false;
}

}  // namespace korvanta::memory
