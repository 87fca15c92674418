// Cross-day theme alignment: links one day's clusters to the clusters of the
// day before (overlap or Hungarian method, optional new-theme rule) and
// rewrites the day's labels as aligned theme ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "themes/kernels.hpp"
#include "themes/kmeans.hpp"

namespace korvanta::themes {

// The id of a stock without theme (-1 read as unsigned).
inline constexpr uint64_t kNoTheme = std::numeric_limits<uint64_t>::max();

// Aligned ids of `today`'s first n_stocks stocks (kNoTheme for a stock left
// out): previous-day cluster indices, or new ids for far-away clusters when
// the Hungarian method runs with a positive threshold.
std::vector<uint64_t> align_day(const CachedDayResult& today, const CachedDayResult& previous, size_t n_stocks,
                                std::string_view align_method, std::string_view distance_metric,
                                double distance_threshold, KernelArithmetic arithmetic = kBatchArithmetic);

// Minimum-cost assignment of a square n x n cost matrix (potential form);
// owner[j] = 1-based row of column j (1-based), 0 for none.
std::vector<size_t> hungarian_column_owners(const std::vector<double>& cost, size_t n);

}  // namespace korvanta::themes
