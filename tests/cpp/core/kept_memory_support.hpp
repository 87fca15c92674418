// What the tests of memory kept between calls share.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/large_block.hpp"
#include "core/pool.hpp"

namespace kept_memory_support {

// Whether the page at `p` is mapped in this process.
inline bool mapped_here(const void* p) {
    const auto page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095};
    return ::msync(reinterpret_cast<void*>(page), 1, MS_ASYNC) == 0 || errno != ENOMEM;
}

// Resident anonymous memory of this process, in bytes.
inline size_t resident_anonymous_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
    return 0;
}

// Whether the block of `bytes` at `p`, written and resident when the
// process held `resident_then` bytes, has left the process: its page is
// unmapped or, where the address has been mapped again since (a new
// thread's allocator arena may land there), the process holds most of its
// bytes less.
inline bool given_back(const void* p, size_t bytes, size_t resident_then) {
    return !mapped_here(p) || resident_anonymous_bytes() + bytes / 2 <= resident_then;
}

// Makes the process-wide pool unless it exists; whether it has a worker to
// watch kept memory (not where the process may use one CPU only).
inline bool pool_watches_kept_memory() {
    (void)korvanta::pool::start_global_pool(2);
    return korvanta::pool::can_watch_kept_memory();
}

// Fills every spare place with one-huge-page spares (twice as many blocks
// as there are places), so that none an earlier test left serves the
// blocks of the next.
inline void crowd_out_spares() {
    std::vector<korvanta::memory::Block> crowd(8);
    for (korvanta::memory::Block& b : crowd) b.resize(korvanta::memory::kHugePageBytes);
}

// Polls until done() or a generous bound (a loaded machine delays the
// sweep, which runs a few seconds after the last use); returns done().
template <class Done>
bool within_half_a_minute(Done&& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

}  // namespace kept_memory_support
