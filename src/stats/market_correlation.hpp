// Correlation of the traded volume per price level with the resting ask and
// bid volume at the same levels, over time segments of one trading day cut
// from the trade stream by a segmentation mode.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::stats {

struct EventStream {
    std::vector<double> time;  // seconds
    std::vector<double> price;
    std::vector<double> volume;
};

// The four coefficient names, in result order.
const std::vector<std::string>& price_volume_names();

// Ascending indices of strict local maxima (`maxima`) or minima.
std::vector<size_t> find_local_extrema(std::span<const double> values, bool maxima);

// Segments [start, end] of the trade stream by `mode`; ValueError "Invalid
// mode" for an unknown one.
std::vector<std::pair<double, double>> price_volume_segments(const EventStream& trades, std::string_view mode,
                                                             uint64_t percentile_count);

// The four coefficients of one segment.
std::array<double, 4> price_volume_segment_worker(const EventStream& trades, const EventStream& asks,
                                                  const EventStream& bids, double start, double end);

// Times in nanoseconds on entry. ValueError for a stream whose three lists
// differ in length, then for an unknown mode. Segments run on the
// process-wide pool.
std::vector<std::array<double, 4>> price_volume_orderbook_correlation(EventStream trades, EventStream asks,
                                                                      EventStream bids, std::string_view mode,
                                                                      uint64_t percentile_count);

}  // namespace korvanta::stats
