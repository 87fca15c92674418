// The n x n matrix of pairwise differences out[i][j] = data[i] - data[j].
#pragma once

#include <span>

namespace korvanta::stats {

// Writes the matrix into `out` (n * n values, row-major), row by row
// (`tiled` false) or in 256 x 256 tiles; both give the same values.
void difference_matrix(std::span<const double> data, double* out, bool tiled);

}  // namespace korvanta::stats
