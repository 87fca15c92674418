// Features of a large correlation matrix read as an N x N grid of r x r
// blocks against a small N x N correlation matrix: 37 whole-matrix values and
// a table of 16 values per index.
#pragma once

#include <cstdint>
#include <vector>

#include "stats/matrix.hpp"

namespace korvanta::stats {

struct CorrDiffFeatures {
    std::vector<double> features;  // 37 values
    std::vector<double> table;     // N x 16 row-major
};

// ValueError for N = 0, r = 0, a non-square small matrix or a large matrix
// smaller than (N r) x (N r): the block reads would leave the arrays.
void check_corr_diff_shapes(size_t large_rows, size_t large_cols, size_t small_rows, size_t small_cols,
                            uint64_t ratio);

CorrDiffFeatures compute_corr_diff_features(MatrixView large, MatrixView small, uint64_t ratio);

// The quantile of level p of the values (sorted ascending, NaN last),
// interpolated between neighbours.
double quantile(std::vector<double> values, double p);

}  // namespace korvanta::stats
