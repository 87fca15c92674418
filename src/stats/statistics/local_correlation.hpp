// For every point, the most and least correlated non-overlapping windows of
// the price series in both directions, as row gaps and volume sums.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::stats {

// The 12 column names of the table, in column order.
const std::vector<std::string>& local_correlation_names();

// An n x 12 row-major table. ValueError for unequal lengths, then window 0.
std::vector<double> local_correlation(std::span<const double> prices, std::span<const double> volumes,
                                      uint64_t window);

}  // namespace korvanta::stats
