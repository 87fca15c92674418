// Greedy selection of factors whose IC series are not too much alike: rows
// are taken in order, and a row is dropped when its absolute correlation
// with a row already selected reaches the threshold.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace korvanta::ic_corr_filter {

// The selected rows of a row-major F x T matrix, ascending. Correlations run
// over the columns where both rows are finite, from one pass of running sums.
std::vector<size_t> select_by_ic_corr_abs(std::span<const float> ic_by_factor, size_t rows, size_t cols,
                                          float threshold);

}  // namespace korvanta::ic_corr_filter
