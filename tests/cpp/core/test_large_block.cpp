#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "core/large_block.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace korvanta::memory;

namespace {

// Whether the page at `p` is mapped in this process.
bool mapped_here(const void* p) {
    const auto page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095};
    return ::msync(reinterpret_cast<void*>(page), 1, MS_ASYNC) == 0 || errno != ENOMEM;
}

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

TEST(LargeBlock, AMappingAsksForHugePagesAndIsUnmappedWhenItsNewOwnerReleasesIt) {
    Block b;
    b.resize(kOwnMappingBytes);
    fill(b, 0, kOwnMappingBytes);
    const void* data = b.data();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % kHugePageBytes, 0u);  // every huge page of it can be one
    if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {  // a kernel with huge pages
        EXPECT_NE(mapping_flags(data).find(" hg"), std::string::npos) << mapping_flags(data);
    }
    b.contents_unneeded();  // kept, still mapped
    EXPECT_TRUE(mapped_here(data));
    const HandedBlock handed = b.hand_over();
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(handed.data, data);
    EXPECT_TRUE(mapped_here(data));
    handed.release(handed.owner);
    EXPECT_FALSE(mapped_here(data));

    Block small;
    small.resize(64);
    const HandedBlock heap = small.hand_over();
    heap.release(heap.owner);  // std::free: the sanitizer build sees a wrong free
}

// The readers' fuzzing caps every allocation by the input's size: a block's
// own mapping is capped as their heap memory is.
#if !defined(__SANITIZE_ADDRESS__)
TEST(LargeBlock, AMappingBeyondTheFuzzingCapIsRefused) {
    Block b;
    {
        fuzz::AllocationCap cap(kOwnMappingBytes);
        EXPECT_THROW(b.resize(2 * kOwnMappingBytes), std::bad_alloc);
        EXPECT_GE(fuzz::AllocationCap::refused(), 2 * kOwnMappingBytes);
        b.resize(kOwnMappingBytes / 2);
    }
    fuzz::AllocationCap cap(8 * kOwnMappingBytes);
    b.resize(2 * kOwnMappingBytes);  // mapped within the cap
    EXPECT_THROW(b.resize(16 * kOwnMappingBytes), std::bad_alloc);  // grown beyond it
    EXPECT_TRUE(b.mapped());
}
#endif
