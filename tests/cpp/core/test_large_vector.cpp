#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/kept_memory_support.hpp"
#include "core/large_block.hpp"
#include "core/large_vector.hpp"

using namespace korvanta::memory;
using kept_memory_support::mapped_here;

namespace {

}  // namespace

// Below, at and above the size from which an array gets a mapping of its
// own: aligned, holding what was written through growth and copies.
TEST(LargeVector, HoldsItsValuesAlignedAtEverySize) {
    for (size_t n : {size_t{1}, size_t{1000}, kOwnMappingBytes / 8 - 8, kOwnMappingBytes / 8, 3 * kHugePageBytes / 8}) {
        LargeVector<double> v(n);
        std::iota(v.begin(), v.end(), 0.5);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 64, 0u) << n;
        v.push_back(-1.0);  // grows into a new allocation of another kind or size
        LargeVector<double> copy = v;
        ASSERT_EQ(copy.size(), n + 1);
        EXPECT_EQ(copy[n], -1.0);
        EXPECT_EQ(copy[n - 1], static_cast<double>(n - 1) + 0.5) << n;
        EXPECT_EQ(copy, v);
    }
}

// A call's large array freed serves the next of its size (its pages are
// written into again instead of new ones faulted in); an array wider than
// any spare is given back to the system when freed.
TEST(LargeVector, AFreedLargeArrayServesTheNextOfItsSizeAndAWideOneIsUnmapped) {
    if (!kept_memory_support::pool_watches_kept_memory()) GTEST_SKIP() << "no worker to watch kept memory";
    kept_memory_support::crowd_out_spares();
    const size_t n = 5 * kHugePageBytes / 8;
    const double* first = nullptr;
    {
        LargeVector<double> v(n, 1.0);
        first = v.data();
    }
    EXPECT_TRUE(mapped_here(first));
    LargeVector<double> again(n, 2.0);
    EXPECT_EQ(again.data(), first);

    const double* wide = nullptr;
    {
        LargeVector<double> v(17 * kHugePageBytes / 8, 3.0);  // wider than a spare (32 MB)
        wide = v.data();
    }
    EXPECT_FALSE(mapped_here(wide));
}
