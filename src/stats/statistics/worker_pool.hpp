// The worker-pool choice of the correlation-matrix functions: `max_workers`
// 0, or at least the size of the pool the caller is on, runs the work on
// that pool (the process-wide one for an ordinary thread); a smaller positive
// value builds a dedicated pool of exactly that many threads for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/pool.hpp"

namespace korvanta::stats {

template <class Work>
void run_on_chosen_pool(uint64_t max_workers, Work&& work) {
    if (max_workers == 0 || max_workers >= pool::current_pool_threads()) {
        if (pool::inside_pool()) work();
        else pool::run_global(std::forward<Work>(work));
        return;
    }
    pool::DedicatedPool dedicated(static_cast<size_t>(max_workers), "创建线程池失败: ");
    dedicated.run(std::forward<Work>(work));
}

}  // namespace korvanta::stats
