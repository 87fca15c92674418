// Order contamination: trades close in time to a trade of a large order take
// that large order's number.
//
// Large orders are the top percentage of distinct orders by total volume (all
// orders tied at the threshold included). A trade that is not large takes the
// number of the nearest large trade within [t - w, t + w], the earlier one on
// equal distances; the bounds saturate, so a huge or infinite window admits
// every large trade. One threshold routine serves the single-threaded, the
// parallel and the bilateral form, and so does one window search over
// time-ordered trades.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvanta::order_records {

// w = seconds * 1e9, truncated toward zero with saturation (NaN gives 0).
int64_t window_half_width(double time_window_seconds);

// The number k of largest orders out of m that `top_percentile` (clamped to
// 1..100 %, NaN counting as 100 %) selects: ceil(m * p), within [1, m].
size_t large_order_count(size_t m, double top_percentile);

// The k-th largest total (0 for no totals).
int64_t large_order_threshold(std::vector<int64_t> totals, double top_percentile);

// Index into `large_times` (ascending) of the large trade nearest to t within
// the window, the first of several equally near; or npos.
size_t nearest_large_trade(std::span<const int64_t> large_times, int64_t t, int64_t w);

struct ContaminationInput {
    std::span<const int64_t> exchtime, order, volume;
    double top_percentile;
    int64_t half_width;
};

std::vector<int64_t> order_contamination(const ContaminationInput& in);

// The same result for time-ordered trades, on a pool of at most
// `most_threads` workers built for the call (as many as the trades gain from). Over large trades out of time order it searches as it
// walks the large-trade list from its start: entries below t - w are passed
// over and the walk ends at the first entry above t + w.
std::vector<int64_t> order_contamination_parallel(const ContaminationInput& in, size_t most_threads);

// (bid result, ask result): each side's non-large trades take the other
// side's number of the nearest trade large on that other side.
std::pair<std::vector<int64_t>, std::vector<int64_t>> order_contamination_bilateral(
    std::span<const int64_t> exchtime, std::span<const int64_t> bid_order, std::span<const int64_t> ask_order,
    std::span<const int64_t> volume, double top_percentile, int64_t half_width);

}  // namespace korvanta::order_records
