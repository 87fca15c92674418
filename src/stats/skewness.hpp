// Population skewness m3 / m2^1.5 of every lane arr[i, j, :] of an (n, m, k)
// block, for i, j < n; 0.0 for a degenerate or non-finite lane.
#pragma once

#include <cstddef>

namespace korvanta::stats {

// ValueError when the second dimension m is below the first n.
void check_block_shape(size_t n, size_t m);

// Strides in elements; checks the shape first.
void skew_lanes(const double* data, size_t n, size_t m, size_t k, ptrdiff_t stride0, ptrdiff_t stride1,
                ptrdiff_t stride2, double* out);

}  // namespace korvanta::stats
