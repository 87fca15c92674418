// The super form: window ends computed up front on the calling thread, then
// blocks of 512 rows, each block's rows in parallel on the process-wide
// pool. Every row writes only its own slot, so the result never depends on
// the number of threads; a worker that finds the call over budget raises a
// shared stop flag and the whole call answers NaN.
#include <atomic>
#include <cmath>
#include <limits>

#include "core/pool.hpp"
#include "tick_events/budget.hpp"
#include "tick_events/fast_extreme.hpp"

namespace korvanta::tick_events {

namespace {
constexpr size_t kBlockRows = 512;
}

std::vector<double> super_find_half_extreme_time(const HalfMoveArgs& a) {
    const Budget budget(a.timeout_seconds);
    const size_t n = a.times.size();
    const std::vector<double> all_nan(n, std::numeric_limits<double>::quiet_NaN());
    if (budget.exceeded()) return all_nan;
    const std::vector<double> t = seconds_of(a.times, a.prices);
    std::vector<size_t> ends(n);
    for (size_t i = 0; i < n; ++i) ends[i] = window_end(t, i, i, a.time_window);
    if (budget.exceeded()) return all_nan;

    std::vector<double> out(n, a.time_window);
    std::atomic<bool> stop{false};
    for (size_t block = 0; block < n; block += kBlockRows) {
        if (budget.exceeded() || stop.load()) return all_nan;
        const size_t rows = std::min(kBlockRows, n - block);
        pool::parallel_for_global(rows, 16, [&](size_t begin, size_t end) {
            for (size_t r = begin; r < end; ++r) {
                const size_t i = block + r;
                if (stop.load(std::memory_order_relaxed)) return;
                if (i % 100 == 0 && budget.exceeded()) {
                    stop.store(true);
                    return;
                }
                if (!std::isfinite(a.prices[i])) {
                    out[i] = std::numeric_limits<double>::quiet_NaN();
                    continue;
                }
                if (ends[i] <= i + 1) continue;
                out[i] = half_extreme_bisect_row(t, a.prices, i, ends[i], a.time_window, a.direction, kSuperRules);
            }
        });
    }
    if (stop.load() || budget.exceeded()) return all_nan;
    return out;
}

}  // namespace korvanta::tick_events
