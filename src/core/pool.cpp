#include "core/pool.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <tbb/global_control.h>

#include "core/file_paths.hpp"
#include "error.hpp"

namespace korvanta::pool {
namespace {

// cgroup v2 "cpu.max" ("max 100000" or "<quota> <period>"), then v1.
size_t cpu_quota_limit() {
    std::istringstream v2(file_paths::read_small_file("/sys/fs/cgroup/cpu.max").value_or(""));
    std::string quota;
    long long period = 0;
    if (v2 >> quota >> period && quota != "max" && period > 0) {
        long long q = std::atoll(quota.c_str());
        if (q > 0) return static_cast<size_t>((q + period - 1) / period);
    }
    std::istringstream q1(file_paths::read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us").value_or(""));
    std::istringstream p1(file_paths::read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us").value_or(""));
    long long q = 0, p = 0;
    if (q1 >> q && p1 >> p && q > 0 && p > 0) return static_cast<size_t>((q + p - 1) / p);
    return 0;
}

// The first number of a file under /proc/sys, or 0 when it cannot be read.
uint64_t proc_number(const char* path) {
    std::istringstream in(file_paths::read_small_file(path).value_or(""));
    uint64_t value = 0;
    return in >> value ? value : 0;
}

}  // namespace

size_t thread_count_limit() {
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"})
        if (const uint64_t v = proc_number(path); v > 0) limit = std::min(limit, v);
    rlimit processes{};
    if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY && processes.rlim_cur > 0)
        limit = std::min<uint64_t>(limit, processes.rlim_cur);
    return static_cast<size_t>(std::min<uint64_t>(limit, std::numeric_limits<size_t>::max()));
}

std::optional<std::string> thread_count_problem(uint64_t count, std::string_view name) {
    const size_t limit = thread_count_limit();
    if (count <= limit) return std::nullopt;
    return std::string(name) + " 不能超过本机的线程数上限 " + std::to_string(limit);
}

size_t available_cpus() {
    size_t n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    const size_t quota = cpu_quota_limit();
    if (quota > 0 && quota < n) n = quota;
    return n;
}

size_t global_thread_count() {
    if (const char* v = std::getenv(kThreadCountVariable)) {
        char* end = nullptr;
        const long long n = std::strtoll(v, &end, 10);
        if (end != v && *end == '\0' && n > 0) return static_cast<size_t>(n);
    }
    return available_cpus();
}

namespace {

// The most threads a dedicated pool may have.
constexpr size_t kMostPoolThreads = 4096;

// oneTBB serves every arena from one set of workers, which it caps at one
// fewer than the CPUs of the first arena's affinity mask: under a CPU
// binding narrower than a pool, the pool would run with fewer threads than
// it was built with, and the runtime would say so on standard error. The
// cap is raised once, before the first arena, to what the pools of a call
// can ask for together; the workers are still made only as arenas need them.
void allow_pool_threads() {
    [[maybe_unused]] static const auto* control = new tbb::global_control(
        tbb::global_control::max_allowed_parallelism, kMostPoolThreads + global_thread_count());
}

std::mutex start_mutex;
size_t requested_threads = 0;  // size asked for by start_global_arena, under start_mutex
bool arena_created = false;
}  // namespace

tbb::task_arena& global_arena() {
    static tbb::task_arena* arena = [] {
        size_t threads = 0;
        {
            std::lock_guard lock(start_mutex);
            threads = requested_threads ? requested_threads : global_thread_count();
            arena_created = true;
        }
        allow_pool_threads();
        auto* a = new tbb::task_arena(static_cast<int>(threads));
        a->initialize();
        return a;
    }();
    return *arena;
}

bool start_global_arena(size_t threads) {
    {
        std::lock_guard lock(start_mutex);
        if (arena_created || threads == 0) return false;
        requested_threads = threads;
    }
    global_arena();
    return true;
}

size_t global_arena_threads() { return static_cast<size_t>(global_arena().max_concurrency()); }

DedicatedPool::DedicatedPool(size_t threads, const std::string& error_prefix)
    : threads_(threads == 0 ? available_cpus() : threads) {
    try {
        if (threads_ > kMostPoolThreads) throw std::runtime_error("too many threads requested");
        allow_pool_threads();
        arena_.initialize(static_cast<int>(threads_));
    } catch (const std::exception& e) {
        throw_runtime(error_prefix + e.what());
    }
}

}  // namespace korvanta::pool
