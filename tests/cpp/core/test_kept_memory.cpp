#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "child_status.hpp"
#include "core/kept_memory_support.hpp"
#include "core/large_block.hpp"
#include "core/pool.hpp"

using namespace korvanta;
using memory::Block;
using kept_memory_support::mapped_here;
using kept_memory_support::within_half_a_minute;

namespace {

constexpr size_t kBytes = 3 * memory::kHugePageBytes;

// The data of a block of kBytes, written and freed.
void* freed_block() {
    Block b;
    b.resize(kBytes);
    std::memset(b.data(), 0x5a, kBytes);
    void* data = b.data();
    b.free();
    return data;
}

}  // namespace

// Twice over: the watch given up once nothing is kept is taken again by
// the next keep.
TEST(KeptMemory, AFreedMappingServesTheNextBlockAndIsGivenBackOnceUnused) {
    if (!kept_memory_support::pool_watches_kept_memory()) GTEST_SKIP() << "no worker to watch kept memory";
    for (int round = 0; round < 2; ++round) {
        void* data = freed_block();
        ASSERT_TRUE(mapped_here(data)) << round;
        Block again;
        again.resize(kBytes);
        EXPECT_EQ(again.data(), data) << round;  // its pages, kept
        std::memset(again.data(), 0x5a, kBytes);
        const size_t resident = kept_memory_support::resident_anonymous_bytes();
        again.free();
        EXPECT_TRUE(within_half_a_minute([&] { return kept_memory_support::given_back(data, kBytes, resident); }))
            << round;
    }
}

// A fork child before it makes a pool, and a process whose pool has no
// worker, give a freed mapping back at once.
TEST(KeptMemory, NothingIsKeptWhereNoWorkerCanWatch) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fault = mapped_here(freed_block()) ? 1 : 0;
        if (!pool::start_global_pool(1) || pool::can_watch_kept_memory()) fault |= 2;
        if (mapped_here(freed_block())) fault |= 4;
        _exit(fault);
    }
    EXPECT_EQ(exit_status_within(child, std::chrono::seconds(60)), 0);
}

// What a parent kept is shared with it until written: a child never takes
// it for a block of its own, and its pool's worker gives it back.
TEST(KeptMemory, AForkChildGivesBackWhatItsParentKeptWithoutReusingIt) {
    if (!kept_memory_support::pool_watches_kept_memory()) GTEST_SKIP() << "no worker to watch kept memory";
    for (const bool takes : {true, false}) {
        void* kept = freed_block();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (takes) {
                Block b;  // new pages are zero, the parent's hold its bytes
                b.resize(kBytes);
                _exit(static_cast<const uint8_t*>(b.data())[0] == 0 ? 0 : 1);
            }
            if (!kept_memory_support::pool_watches_kept_memory()) _exit(0);  // nothing for a worker to sweep
            const size_t resident = kept_memory_support::resident_anonymous_bytes();
            _exit(within_half_a_minute([&] { return kept_memory_support::given_back(kept, kBytes, resident); }) ? 0 : 2);
        }
        EXPECT_EQ(exit_status_within(child, std::chrono::seconds(60)), 0) << takes;
        EXPECT_TRUE(mapped_here(kept)) << takes;  // the parent's own, still kept
        Block again;
        again.resize(kBytes);
        EXPECT_EQ(again.data(), kept) << takes;
    }
}
