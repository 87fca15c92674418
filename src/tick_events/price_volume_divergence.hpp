// Price-volume divergence: price-change events embedded in five planes, and
// per sliding window the angle between a reference direction and the
// centroid of the nearest points ahead along it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvanta::tick_events {

inline constexpr size_t kMaxDivergenceWindow = 1024;

// Factor values: per space and window, five theta statistics per
// (percentile, direction); empty when the input gives too few events.
std::vector<double> compute_divergence(std::span<const double> price, std::span<const double> volume,
                                       std::span<const uint64_t> windows, std::span<const double> pcts);

// The theta series of one space, window, percentile and direction.
std::vector<double> debug_theta(std::span<const double> price, std::span<const double> volume, uint64_t space,
                                uint64_t window, double pct, uint64_t direction);

// Per space, window (200, 500), direction and percentile (10, 20, 30):
// [len A, len B, pairs differing by more than 1e-10, largest difference],
// A from the shared theta routine and B from a plain reference computation.
std::vector<double> debug_compare_thetas(std::span<const double> price, std::span<const double> volume);

}  // namespace korvanta::tick_events
