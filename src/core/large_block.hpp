// Memory for large arrays that are built once and then handed on whole (a
// read's result columns, its decoding window).
//
// A block of kOwnMappingBytes or more lives in an anonymous mapping of its
// own, marked for transparent huge pages (MADV_HUGEPAGE: it takes effect
// where the system's mode is "madvise" and costs nothing elsewhere), so that
// writing it faults a few huge pages in rather than every small page; and it
// is given back to the system when freed, whatever the allocator's
// thresholds (after a few seconds kept as a spare for the next block of
// about its size: kept_memory.hpp). A mapping is whole huge pages, its last
// one partly beyond its bytes (so that its end is not faulted in small page
// by small page). A smaller block is plain malloc memory. Nothing here
// changes how the process's other allocations behave.
#pragma once

#include <cstddef>
#include <utility>

namespace korvanta::memory {

// Bytes from which a block gets a mapping of its own: well above the
// allocator's first threshold for mappings, which a process whose large
// blocks never reach the allocator keeps.
inline constexpr size_t kOwnMappingBytes = size_t{1} << 20;
// A mapping's unit: the system's huge page.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Memory handed over to its next owner: `release(owner)` frees it.
struct HandedBlock {
    void* data;
    void (*release)(void* owner);
    void* owner;
};

// Whether a new mapping asks for huge pages. A block that is kept and
// reused gains little from them and pays, where memory is fragmented, the
// system's compaction of a huge page at its first faults.
enum class Pages { Huge, Small };

class Block {
public:
    explicit Block(Pages pages = Pages::Huge) : pages_(pages) {}
    Block(Block&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          bytes_(std::exchange(o.bytes_, 0)),
          mapped_(std::exchange(o.mapped_, false)),
          pages_(o.pages_) {}
    Block& operator=(Block&& o) noexcept {
        if (this != &o) {
            free();
            data_ = std::exchange(o.data_, nullptr);
            bytes_ = std::exchange(o.bytes_, 0);
            mapped_ = std::exchange(o.mapped_, false);
            pages_ = o.pages_;
        }
        return *this;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { free(); }

    void* data() const { return data_; }
    // Bytes usable (at least the last size asked for).
    size_t capacity() const { return bytes_; }
    // Whether the block is a mapping of its own.
    bool mapped() const { return mapped_; }

    // At least `bytes` usable, the first min(capacity(), bytes) kept. A
    // mapping grows through mremap, which moves its pages instead of copying
    // them, so that a growing block never holds two copies of itself; bytes
    // never written are never resident. std::bad_alloc when refused.
    void resize(size_t bytes);
    // The contents are no longer needed but the block is kept: a mapping's
    // pages become the system's to take back whenever it needs memory
    // (MADV_FREE); those it leaves are reused without a fault. Only the
    // first `bytes` when given: marking costs time for every page resident,
    // so a block that is reused a little at a time marks what it wrote.
    void contents_unneeded(size_t bytes = static_cast<size_t>(-1));
    // Hands the memory over; the block is empty after it.
    HandedBlock hand_over();
    // Frees the block, a mapping kept a while as a spare.
    void free();
    // Frees the block, a mapping given back to the system at once.
    void release_to_system();

private:
    void forget();

    void* data_ = nullptr;
    size_t bytes_ = 0;
    bool mapped_ = false;
    Pages pages_ = Pages::Huge;
};

}  // namespace korvanta::memory
