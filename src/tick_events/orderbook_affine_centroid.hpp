// Book-shape series of ten-level order-book snapshots and an eight-number
// summary of any series.
#pragma once

#include <span>
#include <vector>

namespace korvanta::tick_events {

using Snapshots = std::vector<std::vector<double>>;  // [snapshot][level], level 1 first

inline constexpr size_t kCentroidSeries = 18;

// 18 series of n values (n = bid_prices.size()), NaN where a snapshot cannot
// be evaluated.
std::vector<std::vector<double>> compute_affine_centroid(const Snapshots& bid_prices, const Snapshots& bid_vols,
                                                         const Snapshots& ask_prices, const Snapshots& ask_vols);

// [mean, std, abs_mean, pos_ratio, early_mean, early_std, late_mean, late_std]
// of the finite values; empty when fewer than five.
std::vector<double> compute_ts_stats(std::span<const double> series);

}  // namespace korvanta::tick_events
