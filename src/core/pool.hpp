// Data-parallel pools.
//
// The process-wide pool is a oneTBB arena created on first use with one
// worker per available CPU (affinity mask and CPU quota), unless
// KORVANTA_NUM_THREADS gives another count. A `DedicatedPool` is an arena of a
// given size built for one call. Work on a pool never touches a Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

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

// Thread count of the process-wide pool (KORVANTA_NUM_THREADS when set to a
// positive integer, else available_cpus()).
size_t global_thread_count();

// The process-wide arena, created on first call.
tbb::task_arena& global_arena();

// Creates the process-wide arena with `threads` workers unless it exists
// already; returns whether this call created it. The size then holds for the
// rest of the process.
bool start_global_arena(size_t threads);
// Thread count of the process-wide arena (creating it when needed).
size_t global_arena_threads();

class DedicatedPool {
public:
    // Builds an arena of `threads` workers (0 means available_cpus()). A
    // failure throws RuntimeError with `error_prefix` before the pool's text.
    DedicatedPool(size_t threads, const std::string& error_prefix);
    size_t threads() const { return threads_; }

    template <class F>
    decltype(auto) run(F&& f) { return arena_.execute(std::forward<F>(f)); }

private:
    size_t threads_;
    tbb::task_arena arena_;
};

// Runs body(begin, end) over [0, n) in pieces of at least `grain` indices on
// the arena the caller is in (the global one when called from outside any).
template <class Body>
void parallel_for(size_t n, size_t grain, Body&& body) {
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain < 1 ? 1 : grain),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

// Same as parallel_for, inside the process-wide arena.
template <class Body>
void parallel_for_global(size_t n, size_t grain, Body&& body) {
    global_arena().execute([&] { parallel_for(n, grain, body); });
}

// Splits [0, n) into `pieces` contiguous ranges, maps each with
// map(begin, end) -> std::vector<T> in parallel and joins the pieces in index
// order, so the result never depends on the number of threads.
template <class T, class Map>
std::vector<T> ordered_concat(size_t n, size_t pieces, Map&& map) {
    if (pieces < 1) pieces = 1;
    if (pieces > n) pieces = n ? n : 1;
    std::vector<std::vector<T>> parts(pieces);
    tbb::parallel_for(size_t{0}, pieces, [&](size_t p) {
        const size_t begin = n * p / pieces, end = n * (p + 1) / pieces;
        parts[p] = map(begin, end);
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
