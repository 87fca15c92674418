// The worker-pool choice of the correlation-matrix functions: `max_workers`
// 0, or at least the size of the pool the caller is on, runs the work on
// that pool (the process-wide one for an ordinary thread); a smaller positive
// value builds a dedicated pool of at most that many threads for the call,
// as many as its work gains from (none beside the caller for a small one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/pool.hpp"

namespace korvanta::stats {

// Pairwise products a thread of a dedicated pool should get at least: less
// work gains nothing from one more thread.
inline constexpr size_t kCorrelationProductsPerThread = size_t{1} << 18;

// `products`: the pairwise products of the work (rows x column pairs).
template <class Work>
void run_on_chosen_pool(uint64_t max_workers, size_t products, Work&& work) {
    if (max_workers == 0 || max_workers >= pool::current_pool_threads()) {
        if (pool::inside_pool()) work();
        else pool::run_global(std::forward<Work>(work));
        return;
    }
    const size_t threads =
        pool::threads_for_work(static_cast<size_t>(max_workers), products, kCorrelationProductsPerThread);
    pool::DedicatedPool dedicated(threads, "创建线程池失败: ");
    dedicated.run(std::forward<Work>(work));
}

}  // namespace korvanta::stats
