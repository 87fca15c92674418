#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "core/kept_memory_support.hpp"
#include "core/large_block.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace korvanta::memory;
using kept_memory_support::mapped_here;

namespace {

// The VmFlags of the mapping that holds `p` (empty when none holds it).
std::string mapping_flags(const void* p) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') inside = from <= at && at < to;
        else if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "";
}

void fill(Block& b, size_t from, size_t to) {
    auto* bytes = static_cast<uint8_t*>(b.data());
    for (size_t i = from; i < to; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
}

bool holds_fill(const Block& b, size_t to) {
    const auto* bytes = static_cast<const uint8_t*>(b.data());
    for (size_t i = 0; i < to; ++i)
        if (bytes[i] != static_cast<uint8_t>(i * 7 + 3)) return false;
    return true;
}

}  // namespace

// Heap memory below the threshold, a mapping of its own from it on (whole
// huge pages, grown by moving its pages): the bytes written stay through
// every step.
TEST(LargeBlock, GrowingKeepsTheBytesWrittenAcrossTheMappingThreshold) {
    Block b;
    size_t written = 0;
    for (size_t size : {size_t{1000}, kOwnMappingBytes / 2, kOwnMappingBytes + 1, 2 * kHugePageBytes - 1,
                        5 * kHugePageBytes + 12345, 12 * kHugePageBytes}) {
        b.resize(size);
        EXPECT_GE(b.capacity(), size);
        EXPECT_EQ(b.mapped(), size >= kOwnMappingBytes) << size;
        if (b.mapped()) {
            EXPECT_EQ(b.capacity() % kHugePageBytes, 0u) << size;  // whole huge pages
        }
        EXPECT_TRUE(holds_fill(b, written)) << size;
        fill(b, written, size);
        written = size;
    }
    EXPECT_TRUE(holds_fill(b, written));
    b.resize(10);  // never shrinks
    EXPECT_TRUE(holds_fill(b, written));
}

TEST(LargeBlock, AMappingAsksForHugePagesAndItsPagesServeTheNextBlockOfItsSize) {
    if (!kept_memory_support::pool_watches_kept_memory()) GTEST_SKIP() << "no worker to watch kept memory";
    const auto make = [](size_t bytes) {
        Block b;
        b.resize(bytes);
        fill(b, 0, bytes);
        return b;
    };
    kept_memory_support::crowd_out_spares();  // spares of earlier tests could serve the blocks below
    Block b = make(6 * kHugePageBytes);
    const void* data = b.data();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % kHugePageBytes, 0u);  // every huge page of it can be one
    if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {  // a kernel with huge pages
        EXPECT_NE(mapping_flags(data).find(" hg"), std::string::npos) << mapping_flags(data);
    }
    const HandedBlock handed = b.hand_over();
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(handed.data, data);
    handed.release(handed.owner);  // kept as a spare
    EXPECT_TRUE(mapped_here(data));
    // A block of a little less takes a spare (three huge pages more than a
    // mapping of its own would have); a fork child's are its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Block c;
        c.resize(5 * kHugePageBytes);
        _exit(c.capacity() == 5 * kHugePageBytes ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Block again;
    again.resize(5 * kHugePageBytes);
    EXPECT_EQ(again.capacity(), 6 * kHugePageBytes);
    Block half;
    half.resize(2 * kHugePageBytes);  // a spare of three times its size is left
    EXPECT_EQ(half.capacity(), 2 * kHugePageBytes);

    // Spares are few and small: beyond them a freed mapping is unmapped.
    std::vector<Block> many;
    for (int i = 0; i < 6; ++i) many.push_back(make(2 * kHugePageBytes));
    std::vector<const void*> places;
    for (const Block& m : many) places.push_back(m.data());
    many.clear();
    EXPECT_LE(std::count_if(places.begin(), places.end(), mapped_here), 4);
    EXPECT_TRUE(std::all_of(places.end() - 4, places.end(), mapped_here));  // the latest are those kept
    Block wide = make(17 * kHugePageBytes);  // wider than a spare (32 MB)
    const void* wide_data = wide.data();
    wide.free();
    EXPECT_FALSE(mapped_here(wide_data));

    Block small;
    small.resize(64);
    const HandedBlock heap = small.hand_over();
    heap.release(heap.owner);  // std::free: the sanitizer build sees a wrong free
}

// The readers' fuzzing caps every allocation by the input's size: a block's
// own mapping is capped as their heap memory is.
#if !defined(__SANITIZE_ADDRESS__)
TEST(LargeBlock, AMappingBeyondTheFuzzingCapIsRefused) {
    // Wider than any spare kept (32 MB): these are new mappings.
    const size_t wide = 17 * kHugePageBytes;
    Block b;
    {
        fuzz::AllocationCap cap(wide / 2);
        EXPECT_THROW(b.resize(wide), std::bad_alloc);
        EXPECT_GE(fuzz::AllocationCap::refused(), wide);
        b.resize(kOwnMappingBytes / 2);
    }
    fuzz::AllocationCap cap(4 * wide);
    b.resize(wide);  // mapped within the cap
    EXPECT_THROW(b.resize(8 * wide), std::bad_alloc);  // grown beyond it
    EXPECT_TRUE(b.mapped());
}
#endif
