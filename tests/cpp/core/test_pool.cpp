#include "core/pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pool = korvanta::pool;

namespace {

size_t threads_of_process() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Waits (up to a generous bound, so that a fault fails instead of hanging)
// until ready() holds.
template <class Ready>
bool wait_for(Ready&& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The threads that ran chunks of one loop of `pool_threads` threads whose
// every chunk waits until as many threads as the pool has are in the loop.
std::set<std::thread::id> threads_meeting_in_one_loop(size_t pool_threads) {
    pool::DedicatedPool workers(pool_threads, "pool: ");
    std::mutex mutex;
    std::set<std::thread::id> seen;
    workers.run([&] {
        pool::parallel_for(pool_threads * 4, 1, [&](size_t, size_t) {
            {
                std::lock_guard lock(mutex);
                seen.insert(std::this_thread::get_id());
            }
            wait_for([&] {
                std::lock_guard lock(mutex);
                return seen.size() >= pool_threads;
            });
        });
    });
    return seen;
}

struct ChunkCase {
    size_t n, grain, threads;
};

class PoolChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PoolChunks, EveryIndexOnceInRangesOfAtLeastTheGrain) {
    const auto [n, grain, threads] = GetParam();
    std::vector<std::atomic<int>> hits(n);
    std::mutex mutex;
    std::vector<std::pair<size_t, size_t>> ranges;
    pool::DedicatedPool workers(threads, "pool: ");
    workers.run([&] {
        pool::parallel_for(n, grain, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) hits[i]++;
            std::lock_guard lock(mutex);
            ranges.emplace_back(begin, end);
        });
    });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    for (const auto& [begin, end] : ranges) {
        if (end != n) {
            EXPECT_GE(end - begin, std::max<size_t>(grain, 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolChunks,
                         ::testing::Values(ChunkCase{1, 1, 4}, ChunkCase{9, 4, 4}, ChunkCase{1000, 0, 4},
                                           ChunkCase{1000, 1, 1}, ChunkCase{100003, 7, 5},
                                           ChunkCase{5000, 4096, 3}, ChunkCase{64, 1, 64}));

TEST(Pool, AChunksExceptionStopsTheLoopAndReachesTheCaller) {
    pool::DedicatedPool workers(4, "pool: ");
    const size_t n = 4000;
    std::atomic<size_t> ran{0};
    EXPECT_THROW(workers.run([&] {
        pool::parallel_for(n, 1, [&](size_t begin, size_t end) {
            if (begin == 0) throw std::out_of_range("first chunk");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran += end - begin;
        });
    }), std::out_of_range);
    EXPECT_LT(ran.load(), n / 2);
}

TEST(Pool, AWorkersExceptionIsRethrownOnTheCallingThread) {
    pool::DedicatedPool workers(3, "pool: ");
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> thrown{false};
    try {
        workers.run([&] {
            pool::parallel_for(300, 1, [&](size_t, size_t) {
                if (std::this_thread::get_id() != caller) {
                    thrown = true;
                    throw std::length_error("from a worker");
                }
                wait_for([&] { return thrown.load(); });  // the caller's chunks wait for a worker's
            });
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "from a worker");
    }
    // The pool serves the next loop as before.
    std::atomic<size_t> sum{0};
    workers.run([&] { pool::parallel_for(100, 1, [&](size_t b, size_t e) { for (size_t i = b; i < e; ++i) sum += i; }); });
    EXPECT_EQ(sum.load(), 4950u);
}

TEST(Pool, NestedLoopsFinishOnThePoolsOwnThreads) {
    // Every thread of the pool sits in an outer chunk that starts an inner
    // loop: the inner loops finish with the threads there are.
    for (const size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
        pool::DedicatedPool workers(threads, "pool: ");
        std::mutex mutex;
        std::set<std::thread::id> seen;
        std::vector<uint64_t> sums(threads * 4);
        workers.run([&] {
            pool::parallel_for(sums.size(), 1, [&](size_t first, size_t last) {
                for (size_t o = first; o < last; ++o) {
                    std::atomic<uint64_t> sum{0};
                    pool::parallel_for(10000, 1, [&](size_t b, size_t e) {
                        {
                            std::lock_guard lock(mutex);
                            seen.insert(std::this_thread::get_id());
                        }
                        uint64_t s = 0;
                        for (size_t i = b; i < e; ++i) s += i * (o + 1);
                        sum += s;
                    });
                    sums[o] = sum;
                }
            });
        });
        for (size_t o = 0; o < sums.size(); ++o) EXPECT_EQ(sums[o], 49995000u * (o + 1));
        EXPECT_LE(seen.size(), threads);
    }
}

TEST(Pool, ThePoolTheCallerIsInDecidesWhereLoopsRun) {
    EXPECT_FALSE(pool::inside_pool());
    pool::DedicatedPool workers(3, "pool: ");
    workers.run([&] {
        EXPECT_TRUE(pool::inside_pool());
        EXPECT_EQ(pool::current_pool_threads(), 3u);
        pool::parallel_for(30, 1, [&](size_t, size_t) {
            EXPECT_TRUE(pool::inside_pool());
            EXPECT_EQ(pool::current_pool_threads(), 3u);
            pool::run_global([] { EXPECT_EQ(pool::current_pool_threads(), pool::global_arena_threads()); });
            EXPECT_EQ(pool::current_pool_threads(), 3u);
        });
    });
    EXPECT_FALSE(pool::inside_pool());
}

TEST(Pool, OrderedConcatIsTheSameOnEveryPool) {
    const auto cubes = [](size_t b, size_t e) {
        std::vector<uint64_t> out;
        for (size_t i = b; i < e; ++i)
            if (i % 3 != 1) out.push_back(uint64_t(i) * i * i);
        return out;
    };
    const auto expected = cubes(0, 20011);
    EXPECT_EQ(pool::ordered_concat<uint64_t>(20011, 97, cubes), expected);  // the process-wide pool
    for (const size_t threads : {size_t{1}, size_t{2}, size_t{7}}) {
        pool::DedicatedPool workers(threads, "pool: ");
        EXPECT_EQ(workers.run([&] { return pool::ordered_concat<uint64_t>(20011, 97, cubes); }), expected) << threads;
    }
}

TEST(Pool, ADedicatedPoolJoinsItsThreadsWhenItEnds) {
    pool::run_global([] {});  // the process-wide pool, which stays, exists before the count
    const size_t before = threads_of_process();
    {
        pool::DedicatedPool workers(6, "pool: ");
        EXPECT_EQ(threads_of_process(), before + 5);
        workers.run([] { pool::parallel_for(100, 1, [](size_t, size_t) {}); });
    }
    // A joined thread may be listed for a moment while it exits.
    EXPECT_TRUE(wait_for([&] { return threads_of_process() == before; })) << threads_of_process() << " " << before;
}

TEST(Pool, APoolWiderThanTheCpuBindingRunsOnAllItsThreads) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the workers inherit the binding
    const size_t seen = threads_meeting_in_one_loop(10).size();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(seen, 10u);
}

}  // namespace
