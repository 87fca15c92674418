#include "core/pool.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_status.hpp"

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

// The threads that ran chunks of one loop, on the pool the caller is in,
// whose every chunk waits until `count` threads are in the loop at once.
std::set<std::thread::id> threads_meeting_in_one_loop(size_t count) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    pool::parallel_for(count * 4, 1, [&](size_t, size_t) {
        {
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
        }
        wait_for([&] {
            std::lock_guard lock(mutex);
            return seen.size() >= count;
        });
    });
    return seen;
}

// The threads of a dedicated pool, each met in one loop.
std::set<std::thread::id> threads_of(pool::DedicatedPool& workers) {
    return workers.run([&] { return threads_meeting_in_one_loop(workers.threads()); });
}

bool contains_all(const std::set<std::thread::id>& outer, const std::set<std::thread::id>& inner) {
    return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// The process-wide pool's threads and the calling thread: the only ones a
// dedicated pool's loops may run on while that pool is big enough.
std::set<std::thread::id> global_threads_and_caller() {
    const size_t count = pool::global_pool_threads();
    std::set<std::thread::id> seen = pool::run_global([&] { return threads_meeting_in_one_loop(count); });
    seen.insert(std::this_thread::get_id());
    return seen;
}

// The threads at work in a call at once: the most of them, and every one.
// A thread in a chunk of an inner loop started in its own outer chunk
// counts once.
class ThreadsAtWork {
public:
    void enter() {
        std::lock_guard lock(mutex_);
        if (depth_[std::this_thread::get_id()]++ == 0) most_ = std::max(most_, ++now_);
        seen_.insert(std::this_thread::get_id());
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--depth_[std::this_thread::get_id()] == 0) --now_;
    }
    size_t most() const { return most_; }
    const std::set<std::thread::id>& seen() const { return seen_; }

private:
    std::mutex mutex_;
    std::map<std::thread::id, size_t> depth_;
    size_t now_ = 0, most_ = 0;
    std::set<std::thread::id> seen_;
};

struct ChunkCase {
    size_t n, grain, threads;
};

class PoolChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PoolChunks, EveryIndexOnceInRangesOfAtLeastTheGrainOnEveryThreadOfThePool) {
    const auto [n, grain, threads] = GetParam();
    std::vector<std::atomic<int>> hits(n);
    std::mutex mutex;
    std::vector<std::pair<size_t, size_t>> ranges;
    std::set<std::thread::id> seen;
    pool::DedicatedPool workers(threads, "pool: ");
    workers.run([&] {
        pool::parallel_for(n, grain, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) hits[i]++;
            std::lock_guard lock(mutex);
            ranges.emplace_back(begin, end);
            seen.insert(std::this_thread::get_id());
        });
    });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    for (const auto& [begin, end] : ranges) {
        if (end != n) {
            EXPECT_GE(end - begin, std::max<size_t>(grain, 1));
        }
    }
    EXPECT_LE(seen.size(), workers.threads());
    // The same loop again, each chunk waiting until as many threads as the
    // pool has (or as there are chunks) hold one at once: a pool that runs
    // its loops on fewer threads, or one chunk after the other, never gets there.
    const size_t g = std::max<size_t>(grain, 1);
    const size_t meeting = std::min(workers.threads(), (n + g - 1) / g);
    std::set<std::thread::id> met;
    std::atomic<bool> all_met{true};
    workers.run([&] {
        pool::parallel_for(n, grain, [&](size_t, size_t) {
            {
                std::lock_guard lock(mutex);
                met.insert(std::this_thread::get_id());
            }
            if (!wait_for([&] {
                    std::lock_guard lock(mutex);
                    return met.size() >= meeting;
                }))
                all_met = false;
        });
    });
    EXPECT_TRUE(all_met.load());
    EXPECT_EQ(met.size(), meeting);
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolChunks,
                         ::testing::Values(ChunkCase{1, 1, 4}, ChunkCase{9, 4, 4}, ChunkCase{1000, 0, 4},
                                           ChunkCase{1000, 1, 1}, ChunkCase{100003, 7, 5},
                                           ChunkCase{5000, 4096, 3}, ChunkCase{64, 1, 64}));

TEST(Pool, AChunksExceptionStopsTheLoopAndReachesTheCaller) {
    pool::DedicatedPool workers(4, "pool: ");
    if (workers.threads() < 2) GTEST_SKIP() << "one CPU: no other thread to stop";
    const size_t n = 4000;
    std::atomic<size_t> ran{0};
    EXPECT_THROW(workers.run([&] {
        pool::parallel_for(n, 1, [&](size_t begin, size_t end) {
            // The first chunk throws once other threads have run chunks of their own.
            if (begin == 0) {
                wait_for([&] { return ran.load() > 0; });
                throw std::out_of_range("first chunk");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran += end - begin;
        });
    }), std::out_of_range);
    EXPECT_GT(ran.load(), 0u);     // the loop ran on other threads beside the throwing one
    EXPECT_LT(ran.load(), n / 2);  // and stopped long before its end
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

TEST(Pool, NestedLoopsFinishOnTheThreadsLentToThePool) {
    // Every thread of the pool sits in an outer chunk at once, then each
    // starts an inner loop there: the inner loops finish with the threads
    // there are, none of them idle, and never more of them than the pool's
    // size at once.
    const std::set<std::thread::id> lendable = global_threads_and_caller();
    for (const size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
        pool::DedicatedPool workers(threads, "pool: ");
        std::mutex mutex;
        std::set<std::thread::id> outer;
        ThreadsAtWork at_work;
        std::atomic<bool> all_met{true};
        std::vector<uint64_t> sums(workers.threads() * 4);
        workers.run([&] {
            pool::parallel_for(sums.size(), 1, [&](size_t first, size_t last) {
                at_work.enter();
                {
                    std::lock_guard lock(mutex);
                    outer.insert(std::this_thread::get_id());
                }
                if (!wait_for([&] {
                        std::lock_guard lock(mutex);
                        return outer.size() >= workers.threads();
                    }))
                    all_met = false;
                for (size_t o = first; o < last; ++o) {
                    std::atomic<uint64_t> sum{0};
                    pool::parallel_for(10000, 1, [&](size_t b, size_t e) {
                        at_work.enter();
                        uint64_t s = 0;
                        for (size_t i = b; i < e; ++i) s += i * (o + 1);
                        sum += s;
                        at_work.leave();
                    });
                    sums[o] = sum;
                }
                at_work.leave();
            });
        });
        for (size_t o = 0; o < sums.size(); ++o) EXPECT_EQ(sums[o], 49995000u * (o + 1));
        EXPECT_TRUE(all_met.load()) << threads;
        EXPECT_EQ(outer.size(), workers.threads()) << threads;
        EXPECT_LE(at_work.most(), workers.threads()) << threads;
        EXPECT_TRUE(contains_all(lendable, at_work.seen())) << threads;
    }
}

TEST(Pool, APoolsLoopsRunOnTheWorkersFreeAndWaitForNoneBusyElsewhere) {
    pool::DedicatedPool workers(4, "pool: ");
    if (workers.threads() < 2) GTEST_SKIP() << "one CPU: no worker to lend";
    // Another thread holds every worker of the process-wide pool in a loop
    // of its own until the pool's loop below has ended.
    const size_t global = pool::global_pool_threads();
    std::atomic<size_t> held{0};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        pool::parallel_for_global(global, 1, [&](size_t, size_t) {
            held++;
            wait_for([&] { return release.load(); });
        });
    });
    ASSERT_TRUE(wait_for([&] { return held.load() == global; }));
    std::mutex mutex;
    std::set<std::thread::id> ran_on;
    workers.run([&] {
        pool::parallel_for(1000, 1, [&](size_t, size_t) {
            std::lock_guard lock(mutex);
            ran_on.insert(std::this_thread::get_id());
        });
    });
    EXPECT_EQ(ran_on, std::set<std::thread::id>{std::this_thread::get_id()});
    release = true;
    holder.join();
    // Once they are free, the pool's loops meet on as many threads as it has.
    EXPECT_EQ(threads_of(workers).size(), workers.threads());
}

TEST(Pool, CallersOnManyThreadsShareTheWorkersEachWithinItsSize) {
    std::atomic<bool> fault{false};
    const auto caller = [&](size_t threads, uint64_t factor) {
        pool::DedicatedPool workers(threads, "pool: ");
        for (int round = 0; round < 50; ++round) {
            ThreadsAtWork at_work;
            std::atomic<uint64_t> sum{0};
            workers.run([&] {
                pool::parallel_for(64, 1, [&](size_t ob, size_t oe) {
                    at_work.enter();
                    for (size_t o = ob; o < oe; ++o)
                        pool::parallel_for(1000, 7, [&](size_t b, size_t e) {
                            at_work.enter();
                            uint64_t s = 0;
                            for (size_t i = b; i < e; ++i) s += i * factor;
                            sum += s;
                            at_work.leave();
                        });
                    at_work.leave();
                });
            });
            if (sum.load() != uint64_t{64} * 999 * 1000 / 2 * factor) fault = true;
            if (at_work.most() > workers.threads()) fault = true;
        }
    };
    std::vector<std::thread> callers;
    for (size_t k = 0; k < 6; ++k) callers.emplace_back(caller, 1 + k % 3, k + 1);
    for (std::thread& t : callers) t.join();
    EXPECT_FALSE(fault.load());
}

TEST(Pool, TwoOutsideThreadsStartLoopsOnTheProcessWidePoolAtOnce) {
    const size_t global = pool::global_pool_threads();
    // Each caller's first loop waits in a chunk until the other's loop runs
    // as well: both are on the pool at once. Then many loops each.
    std::atomic<int> in_first_loop{0};
    std::atomic<bool> fault{false};
    const auto caller = [&](uint64_t factor) {
        std::atomic<bool> entered{false};
        pool::parallel_for_global(global * 8, 1, [&](size_t, size_t) {
            if (!entered.exchange(true)) in_first_loop++;
            if (!wait_for([&] { return in_first_loop.load() == 2; })) fault = true;
        });
        for (int round = 0; round < 200; ++round) {
            std::vector<std::atomic<int>> hits(5003);
            std::atomic<uint64_t> sum{0};
            pool::parallel_for_global(hits.size(), 1, [&](size_t b, size_t e) {
                uint64_t s = 0;
                for (size_t i = b; i < e; ++i) {
                    hits[i]++;
                    s += i * factor;
                }
                sum += s;
            });
            for (const auto& h : hits)
                if (h.load() != 1) fault = true;
            if (sum.load() != uint64_t{5003} * 5002 / 2 * factor) fault = true;
        }
    };
    std::thread a(caller, 1), b(caller, 3);
    a.join();
    b.join();
    EXPECT_FALSE(fault.load());
    EXPECT_EQ(in_first_loop.load(), 2);
}

TEST(Pool, ThePoolTheCallerIsInDecidesWhereLoopsRun) {
    const size_t global_count = pool::global_pool_threads();
    const std::set<std::thread::id> global =
        pool::run_global([&] { return threads_meeting_in_one_loop(global_count); });
    EXPECT_FALSE(pool::inside_pool());
    pool::DedicatedPool workers(3, "pool: ");
    ASSERT_EQ(threads_of(workers).size(), workers.threads());
    std::set<std::thread::id> lendable = global;
    lendable.insert(std::this_thread::get_id());
    std::mutex mutex;
    std::set<std::thread::id> in_dedicated, in_global;
    workers.run([&] {
        EXPECT_TRUE(pool::inside_pool());
        EXPECT_EQ(pool::current_pool_threads(), workers.threads());
        pool::parallel_for(30, 1, [&](size_t, size_t) {
            EXPECT_TRUE(pool::inside_pool());
            EXPECT_EQ(pool::current_pool_threads(), workers.threads());
            const auto here = std::this_thread::get_id();
            {
                std::lock_guard lock(mutex);
                in_dedicated.insert(here);
            }
            // From a chunk of the dedicated pool, a loop on the process-wide
            // pool runs on that pool's threads beside the one that starts it.
            pool::run_global([&] {
                EXPECT_EQ(pool::current_pool_threads(), global_count);
                pool::parallel_for(global_count * 2, 1, [&](size_t, size_t) {
                    std::lock_guard lock(mutex);
                    if (std::this_thread::get_id() != here) in_global.insert(std::this_thread::get_id());
                });
            });
            EXPECT_EQ(pool::current_pool_threads(), workers.threads());
        });
    });
    EXPECT_FALSE(pool::inside_pool());
    EXPECT_TRUE(contains_all(lendable, in_dedicated));  // workers lent by the process-wide pool
    EXPECT_TRUE(contains_all(global, in_global));
    // The process-wide pool's loops still meet on its own threads.
    EXPECT_EQ(pool::run_global([&] { return threads_meeting_in_one_loop(global_count); }), global);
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

TEST(Pool, ADedicatedPoolBorrowsTheProcessWidePoolsWorkers) {
    pool::run_global([] {});  // the process-wide pool, which stays, exists before the count
    const size_t before = threads_of_process();
    const std::set<std::thread::id> lendable = global_threads_and_caller();
    {
        pool::DedicatedPool workers(6, "pool: ");
        EXPECT_EQ(threads_of_process(), before);
        EXPECT_TRUE(contains_all(lendable, threads_of(workers)));
    }
    EXPECT_EQ(threads_of_process(), before);
}

// In a fork child (which has none of its parent's pools), under a
// process-wide pool of the calling thread alone: a dedicated pool makes
// every thread beside the caller as one of its own, and they end with it.
TEST(Pool, ADedicatedPoolMakesWhatTheProcessWidePoolLacksAndJoinsItWhenItEnds) {
    const size_t threads = std::min<size_t>(pool::available_cpus(), 3);
    if (threads < 2) GTEST_SKIP() << "one CPU: a pool of the caller alone";
    const pid_t child = ::fork();
    if (child == 0) {
        int fault = 0;
        if (!pool::start_global_pool(1)) fault |= 1;
        const size_t before = threads_of_process();
        {
            pool::DedicatedPool workers(threads, "pool: ");
            if (workers.threads() != threads) fault |= 2;
            if (threads_of_process() != before + threads - 1) fault |= 4;
            if (threads_of(workers).size() != threads) fault |= 8;
        }
        // A joined thread may be listed for a moment while it exits.
        if (!wait_for([&] { return threads_of_process() == before; })) fault |= 16;
        ::_exit(fault);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(exit_status_within(child, std::chrono::seconds(30)), 0);
}

// In a fork child that runs as a user of its own who may have one task
// fewer than a dedicated pool asks (the per-user process limit holds for no
// one but root), beside a process-wide pool of the caller alone: the pool
// runs on the caller and the threads that started, every index once, those
// threads end with it, and the process says once that a pool is smaller,
// however many are; a fork child once more for its own.
TEST(Pool, APoolRunsOnTheThreadsTheSystemLetsStartAndSaysSoOnce) {
    const size_t cpus = pool::available_cpus(), asked = std::min<size_t>(cpus, 3);
    if (asked < 2) GTEST_SKIP() << "one CPU: a pool of the caller alone";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user of its own";
    const uid_t user = static_cast<uid_t>((1u << 30) + std::random_device{}() % (1u << 30));
    int said[2];
    ASSERT_EQ(::pipe(said), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(said[1], STDERR_FILENO);
        int fault = 0;
        if (!pool::start_global_pool(1)) fault |= 1;
        rlimit tasks{asked - 1, asked};
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0 || ::setrlimit(RLIMIT_NPROC, &tasks) != 0)
            fault |= 2;
        const size_t before = threads_of_process();
        for (int round = 0; round < 2; ++round) {
            {
                pool::DedicatedPool workers(asked, "pool: ");
                if (workers.threads() != asked - 1) fault |= 4;
                std::vector<std::atomic<int>> runs(1000);
                workers.run([&] {
                    pool::parallel_for(runs.size(), 1, [&](size_t b, size_t e) {
                        for (size_t i = b; i < e; ++i) runs[i]++;
                    });
                });
                if (!std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.load() == 1; })) fault |= 8;
                if (threads_of(workers).size() != asked - 1) fault |= 16;
            }
            // Gone from the task list, a thread no longer counts against the limit.
            if (!wait_for([&] { return threads_of_process() == before; })) fault |= 32;
        }
        // A fork child is a process of its own: its process-wide pool, made
        // anew, holds itself to the room left beside the two processes.
        tasks.rlim_cur = asked;
        const pid_t grandchild = ::setrlimit(RLIMIT_NPROC, &tasks) == 0 ? ::fork() : -1;
        if (grandchild == 0) {
            pool::DedicatedPool workers(asked, "pool: ");
            std::atomic<size_t> ran{0};
            workers.run([&] { pool::parallel_for(100, 1, [&](size_t b, size_t e) { ran += e - b; }); });
            ::_exit(ran == 100 ? 0 : 1);
        }
        // How it ended, in what the test compares: a failed fork as -errno.
        const int ended = grandchild < 0 ? -errno : exit_status_within(grandchild, std::chrono::seconds(30));
        if (ended != 0) std::fprintf(stderr, "the fork child ended with %d\n", ended);
        ::_exit(fault);
    }
    ASSERT_GT(child, 0);
    ::close(said[1]);
    EXPECT_EQ(exit_status_within(child, std::chrono::seconds(30)), 0);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    ::close(said[0]);
    const auto line = [](size_t threads, size_t of, const std::string& why) {
        return "korvanta: 线程池按 " + std::to_string(threads) + " 个线程运行（要求 " + std::to_string(of) + " 个）：" +
               why + "\n";
    };
    EXPECT_EQ(text, line(asked - 1, asked, "系统拒绝启动更多线程: Resource temporarily unavailable") +
                        line(1, cpus, "本进程还能启动 " + std::to_string(asked - 2) +
                                          " 个线程（RLIMIT_NPROC），线程池最多占用其中一半"));
}

// Runs body() with the process bound to its first CPU.
template <class Body>
void on_one_cpu(Body&& body) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    body();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(Pool, APoolIsNeverWiderThanTheCpusTheProcessMayUse) {
    pool::run_global([] {});
    const size_t before = threads_of_process();
    on_one_cpu([&] {
        EXPECT_EQ(pool::available_cpus(), 1u);
        pool::DedicatedPool workers(10, "pool: ");
        EXPECT_EQ(workers.threads(), 1u);
        EXPECT_EQ(threads_of_process(), before);  // the calling thread alone
    });
    const size_t cpus = pool::available_cpus();
    EXPECT_EQ(pool::DedicatedPool(0, "pool: ").threads(), cpus);
    EXPECT_EQ(pool::DedicatedPool(cpus + 5, "pool: ").threads(), cpus);
}

struct WorkCase {
    size_t most, work, least_per_thread, expected;  // expected below the CPUs' bound
};

class ThreadsForWork : public ::testing::TestWithParam<WorkCase> {};

TEST_P(ThreadsForWork, AsManyAsTheWorkGainsFromWithinTheBounds) {
    const auto [most, work, least, expected] = GetParam();
    EXPECT_EQ(pool::threads_for_work(most, work, least), std::min(expected, pool::available_cpus()));
}

INSTANTIATE_TEST_SUITE_P(Pool, ThreadsForWork,
                         ::testing::Values(WorkCase{8, 0, 100, 1},             // no work: the caller alone
                                           WorkCase{8, 99, 100, 1},            // less than one thread's share
                                           WorkCase{8, 250, 100, 2},           // two shares
                                           WorkCase{8, 1u << 30, 100, 8},      // the most asked for
                                           WorkCase{0, 1u << 30, 1, 1u << 30},  // no bound but the CPUs
                                           WorkCase{3, 7, 0, 3}, WorkCase{1, 1u << 30, 1, 1}));

TEST(Pool, AForkChildDestroysItsParentsPoolAndExits) {
    auto workers = std::make_unique<pool::DedicatedPool>(3, "pool: ");
    const size_t threads = workers->threads();
    const pid_t child = ::fork();
    if (child == 0) {
        // The workers are the parent's: a loop runs on this thread alone, and
        // the pool goes without joining them.
        size_t ran = 0;
        workers->run([&] { pool::parallel_for(100, 1, [&](size_t b, size_t e) { ran += e - b; }); });
        workers.reset();
        // The child's own pools start threads of their own, on stacks the
        // fork left to it.
        pool::DedicatedPool own(3, "pool: ");
        const bool met = threads_of(own).size() == own.threads();
        ::_exit(ran == 100 && met ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(exit_status_within(child, std::chrono::seconds(30)), 0);
    EXPECT_EQ(threads_of(*workers).size(), threads);  // the parent's pool goes on
}

TEST(Pool, AForkInsideAChunkLeavesTheChildWaitingForNoWorker) {
    pool::DedicatedPool workers(3, "pool: ");
    if (workers.threads() < 2) GTEST_SKIP() << "one CPU: no worker to wait for";
    const size_t threads = workers.threads();
    std::atomic<size_t> in_chunks{0};
    std::atomic<bool> forked{false};
    pid_t child = -1;
    workers.run([&] {
        pool::parallel_for(threads * 4, 1, [&](size_t begin, size_t) {
            in_chunks++;
            wait_for([&] { return in_chunks.load() >= threads; });  // every worker holds a chunk
            if (begin == 0) {  // the caller's first chunk
                child = ::fork();
                forked = true;  // in the child, the chunks left run on this thread alone
            }
            wait_for([&] { return forked.load(); });
        });
    });
    if (child == 0) ::_exit(0);  // the child's loop ended without its parent's workers
    ASSERT_GT(child, 0);
    EXPECT_EQ(exit_status_within(child, std::chrono::seconds(30)), 0);
}

}  // namespace
