// Data-parallel pools.
//
// A pool is a set of threads that run the chunks of parallel loops beside
// the thread that starts each loop. No thread is ever started on demand:
// every thread is made by the call that needs it, on its own thread, when
// its pool is made.
//
// A pool runs on the threads it could start, the calling thread among them:
// a thread the system refuses (the user's process limit, a cgroup's
// pids.max, the kernel's thread or process-id limit, the memory mappings or
// the address space a thread takes) ends the starting, not the pool, whose
// size is then what started. The first pool of a process that is smaller
// than asked says so in one line on standard error. The process-wide pool,
// whose workers stay with the process, takes besides at most half of the
// threads the process may still start as counted before (see
// threads_the_process_may_start()): the other half is left for what the
// process starts besides, a runner's threads and children, a call's own
// pool. What can still fail is the pool's own memory: RuntimeError with the
// call's prefix and the system's reason.
//
// The process-wide pool is made on first use with one thread per available
// CPU (affinity mask and CPU quota), unless KORVANTA_NUM_THREADS gives
// another count; its workers live as long as the process. A `DedicatedPool`
// is a call's share of those workers: at most its size (never wider than
// the CPUs the process may use) of them run its loops, those that are free
// when a loop starts, and a loop waits only for the workers that took a
// chunk of it. Only what the process-wide pool is too small to give is made
// as threads of the call's own, which end with it. A call sizes its pool to
// its work (`threads_for_work`); work on a pool never touches a Python
// object.
//
// The process-wide pool's workers also watch the memory the module keeps
// between calls: one of them, while any is kept, sleeps with a timeout and
// gives back what was left unused (kept_memory.hpp).
//
// Every pool belongs to the process that made it: a fork child never joins,
// wakes or waits on a pool of its parent's (the threads are not there), and
// loops it starts on one run on the calling thread alone. Its own pools are
// counted and reported as those of a process of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvanta::pool {

// The environment variable that sets the process-wide pool's thread count
// (child processes of the runners get it set to "1").
inline constexpr char kThreadCountVariable[] = "KORVANTA_NUM_THREADS";

// CPUs this process may use: the affinity mask, capped by a cgroup CPU quota.
size_t available_cpus();

// The most threads this machine lets the process have at once: the least of
// the kernel's thread limit, its process-id range and the user's process
// limit. A call asked for more threads than this can never start them; it
// refuses the count before it starts any.
size_t thread_count_limit();

// "{name} 不能超过本机的线程数上限 {limit}" when `count` threads exceed
// thread_count_limit(), else nothing: the caller's ValueError.
std::optional<std::string> thread_count_problem(uint64_t count, std::string_view name);

// Thread count asked of the process-wide pool: KORVANTA_NUM_THREADS when set
// to a positive integer, else available_cpus(). The pool may have fewer
// (global_pool_threads()).
size_t global_thread_count();

// The threads this process may still start as counted cheaply: the least
// room its limits leave beside the tasks already running (the kernel's
// thread and process-id limits, the user's process limit where it holds,
// the pids.max of its cgroups, and vm.max_map_count for the mappings each
// thread takes), and the name of that limit ("" where none is set).
struct ThreadRoom {
    size_t threads = 0;
    const char* limit = "";
};
ThreadRoom threads_the_process_may_start();

// Makes the process-wide pool with `threads` threads (those of them it can
// start) unless it exists already; returns whether this call made it. The
// size then holds for the rest of the process. Memory the pool cannot get
// raises RuntimeError and leaves none (the next use tries again).
bool start_global_pool(size_t threads);
// Thread count of the process-wide pool (making it when needed).
size_t global_pool_threads();

// The threads worth giving `work` units when a thread gains only from at
// least `least_per_thread` of them: work / least_per_thread, at least 1 (the
// calling thread alone) and at most `most` (0: no bound but the CPUs) and
// available_cpus(). Waking a worker for a piece of work costs more than a
// tiny piece gains, the more so on a busy machine.
size_t threads_for_work(size_t most, size_t work, size_t least_per_thread);

// Whether this thread is doing a pool's work: a worker's chunk, or inside
// run_global or DedicatedPool::run.
bool inside_pool();
// Threads of the pool the caller is in (the calling thread included);
// outside any, the process-wide pool's count (without making it).
size_t current_pool_threads();

// Memory kept between calls (kept_memory.hpp) is watched by a worker of the
// process-wide pool, which gives it back when unused: whether one can watch
// (the pool made in this process, with at least one worker).
bool can_watch_kept_memory();
// After memory was kept: calls a worker to watch it unless one does.
void watch_kept_memory();

namespace detail {
class Crew;

// The process-wide pool, made on first use.
Crew& global_crew();

// Marks the calling thread as working in `crew` while it lives.
class Entered {
public:
    explicit Entered(Crew& crew);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

private:
    Crew* previous_;
};

using ChunkCall = void (*)(void* body, size_t begin, size_t end);
// Runs call(body, begin, end) over the chunks of [0, n) on the caller's pool
// (the process-wide one outside any), the calling thread taking part.
void run_chunks(size_t n, size_t grain, ChunkCall call, void* body);
}  // namespace detail

// Runs f() on the calling thread as work of the process-wide pool: the
// parallel loops it starts run there.
template <class F>
decltype(auto) run_global(F&& f) {
    const detail::Entered entered(detail::global_crew());
    return f();
}

class DedicatedPool {
public:
    // A pool of `threads` threads (0, or more than available_cpus(), means
    // available_cpus()), the calling thread one of them while it runs work:
    // the others are the process-wide pool's workers (made now if it does
    // not exist yet), and threads of its own only for what that pool is too
    // small to give, those the system lets start (threads() tells). Memory
    // it cannot get throws RuntimeError with `error_prefix` before the
    // reason, after the threads already started have ended.
    DedicatedPool(size_t threads, const std::string& error_prefix);
    ~DedicatedPool();  // its own threads end and are joined (in the process that made them)
    DedicatedPool(const DedicatedPool&) = delete;
    DedicatedPool& operator=(const DedicatedPool&) = delete;

    size_t threads() const { return threads_; }

    // Runs f() on the calling thread; the parallel loops it starts run on
    // this pool.
    template <class F>
    decltype(auto) run(F&& f) {
        const detail::Entered entered(*crew_);
        return f();
    }

private:
    size_t threads_;
    std::unique_ptr<detail::Crew> crew_;
};

// Runs body(begin, end) over [0, n) in chunks of at least `grain` indices
// (the last one may be shorter) on the pool the caller is in (the
// process-wide one when called from outside any). Chunks go to whichever of
// the pool's threads is free, the caller included; a loop started inside a
// chunk runs on the same threads. The first exception a chunk throws stops
// the chunks not yet begun and is rethrown here once the others have ended.
template <class Body>
void parallel_for(size_t n, size_t grain, Body&& body) {
    if (n == 0) return;
    using Plain = std::remove_reference_t<Body>;
    detail::run_chunks(
        n, grain, [](void* b, size_t begin, size_t end) { (*static_cast<Plain*>(b))(begin, end); },
        const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

// Same as parallel_for, on the process-wide pool.
template <class Body>
void parallel_for_global(size_t n, size_t grain, Body&& body) {
    run_global([&] { parallel_for(n, grain, body); });
}

// Splits [0, n) into `pieces` contiguous ranges, maps each with
// map(begin, end) -> std::vector<T> in parallel and joins the pieces in index
// order, so the result never depends on the number of threads.
template <class T, class Map>
std::vector<T> ordered_concat(size_t n, size_t pieces, Map&& map) {
    if (pieces < 1) pieces = 1;
    if (pieces > n) pieces = n ? n : 1;
    std::vector<std::vector<T>> parts(pieces);
    parallel_for(pieces, 1, [&](size_t first, size_t last) {
        for (size_t p = first; p < last; ++p) parts[p] = map(n * p / pieces, n * (p + 1) / pieces);
    });
    size_t total = 0;
    for (auto& part : parts) total += part.size();
    std::vector<T> out;
    out.reserve(total);
    for (auto& part : parts) out.insert(out.end(), std::make_move_iterator(part.begin()),
                                        std::make_move_iterator(part.end()));
    return out;
}

}  // namespace korvanta::pool
