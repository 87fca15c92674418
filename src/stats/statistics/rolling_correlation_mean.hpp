// Rolling summaries of the correlation matrix of the trailing window of rows:
// the mean of its entries or their adjusted skewness, one value per row.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stats/matrix.hpp"

namespace korvanta::stats {

// The n x n correlation matrix of a window (NaN-aware, 1.0 on the whole
// diagonal), or nothing with fewer than two rows or two usable columns.
std::optional<std::vector<double>> compute_correlation_matrix_fast(MatrixView window);

enum class WindowSummary { Mean, Skew };

// ValueError for window_size 0 or min_periods 0. Rows are computed in
// parallel on the pool of the calling thread.
std::vector<double> rolling_correlation_summary(MatrixView data, uint64_t window_size, uint64_t min_periods,
                                                WindowSummary summary);
void check_rolling_correlation_request(uint64_t window_size, uint64_t min_periods);

}  // namespace korvanta::stats
