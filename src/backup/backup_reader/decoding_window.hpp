// The buffer a pass over a version 4 file decodes its records into, and the
// one the process keeps between passes.
//
// A read of a large backup decodes tens of megabytes a window at a time.
// Made anew for every read, the window's pages would be faulted in again on
// every call (and the allocator's trimming decides whether they are); so the
// window a pass ends with is kept for the next pass of the process: one at
// most, of at most kKeptWindowBytes, its contents marked unneeded so that
// the system takes its pages back whenever it needs the memory and the next
// pass reuses those it left without a fault, and given back to the system
// once unused for a few seconds (kept_memory.hpp). A pass that finds none
// kept (another pass holds it, or the process is a fork child of the one
// that kept it) makes its own, as before.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "backup/backup_reader.hpp"
#include "core/kept_memory.hpp"
#include "core/large_block.hpp"

namespace korvanta::backup {

// Bytes of decoded records with uninitialised growth: every byte added is
// written by the decoder before it is read.
class DecodingWindow {
public:
    DecodingWindow() = default;
    explicit DecodingWindow(memory::Block block) : block_(std::move(block)) {}

    uint8_t* data() const { return static_cast<uint8_t*>(block_.data()); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return block_.capacity(); }

    void reserve(size_t bytes) { block_.resize(bytes); }
    // `bytes` bytes; those added are left for the decoder to write.
    void resize(size_t bytes) {
        reserve(bytes);
        size_ = bytes;
        written_ = std::max(written_, size_);
    }
    void append(const uint8_t* bytes, size_t count) {
        if (size_ + count > capacity()) reserve(std::max(size_ + count, capacity() + capacity() / 2));
        std::memcpy(data() + size_, bytes, count);
        size_ += count;
        written_ = std::max(written_, size_);
    }
    // Bytes from the front written since the window was made or taken.
    size_t written() const { return written_; }
    // Drops the first `count` bytes, the rest moved to the front.
    void drop_front(size_t count) {
        std::memmove(data(), data() + count, size_ - count);
        size_ -= count;
    }
    memory::Block take_block() {
        size_ = written_ = 0;
        return std::move(block_);
    }

private:
    // Kept between passes, the window is faulted in once: in small pages, so
    // that a first pass does not wait for the system to compact huge ones.
    memory::Block block_{memory::Pages::Small};
    size_t size_ = 0;
    size_t written_ = 0;
};

// The largest window kept between passes: a window of kRecordWindowBytes
// and the few megabytes a pass may hold beyond it. A larger one (a single
// chunk wider than a window) is freed.
inline constexpr size_t kKeptWindowBytes = size_t{kRecordWindowBytes} + (size_t{8} << 20);

namespace detail {
struct KeptWindow : memory::Kept {
    explicit KeptWindow(memory::Block block) : Kept(discard_window), block(std::move(block)) {}
    static void discard_window(memory::Kept* item) {
        auto* kept = static_cast<KeptWindow*>(item);
        kept->block.release_to_system();
        delete kept;
    }
    memory::Block block;
};
inline constinit memory::KeptSlotArray<1> kept_window(memory::WhenFull::GiveBack);
}  // namespace detail

// The window the process kept, or an empty one.
inline DecodingWindow take_kept_window() {
    const std::unique_ptr<detail::KeptWindow> kept(
        static_cast<detail::KeptWindow*>(detail::kept_window.take([](const memory::Kept&) { return true; })));
    if (!kept) return {};
    return DecodingWindow(std::move(kept->block));
}

// Keeps `window` for the next pass of the process when no other is kept
// and it is small enough; frees it otherwise.
inline void keep_window(DecodingWindow&& window) {
    if (window.capacity() == 0 || window.capacity() > kKeptWindowBytes) return;
    // Only what this pass wrote: the rest was marked by the pass that wrote
    // it, and marking a whole window of a large read after every small one
    // would cost the small read more than its decoding.
    const size_t written = window.written();
    memory::Block block = window.take_block();
    block.contents_unneeded(written);
    if (auto* kept = new (std::nothrow) detail::KeptWindow(std::move(block))) detail::kept_window.keep(kept);
}

}  // namespace korvanta::backup
