// Column-wise Pearson correlation of two square arrays by Welford's one-pass
// update over the rows where both values are present.
#pragma once

#include <vector>

#include "stats/matrix.hpp"

namespace korvanta::stats {

// The shape messages of the two functions, checked in this order.
void check_square_pair(size_t rows1, size_t cols1, size_t rows2, size_t cols2);

// Entry c: column c of a with column c of b (NaN with fewer than two pairs
// or a sample variance at most epsilon), clamped to [-1, 1]. `group` columns
// are walked together (1 or 8); the values do not depend on it.
std::vector<double> column_correlation(MatrixView a, MatrixView b, size_t group);

}  // namespace korvanta::stats
