// Trend coefficient: the Pearson correlation of a series with its positions
// 1, 2, ..., n.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace korvanta::tick_events {

// Non-finite values are skipped (their positions are not reused); 0.0 when
// fewer than two values remain or either spread is zero.
double trend(std::span<const double> values);

// One pass of running sums over `n` values `stride` elements apart; no value
// is skipped, so a NaN or infinity gives NaN. The vector path is chosen at run
// time; `force_scalar` selects the scalar path (for tests).
double trend_fast(const double* data, ptrdiff_t stride, size_t n, bool force_scalar = false);

// trend of every row (axis 1) or column (axis 0) of a rows x cols block in C order.
std::vector<double> trend_2d(std::span<const double> block, size_t rows, size_t cols, int axis);

}  // namespace korvanta::tick_events
