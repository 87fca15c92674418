// Pairwise length products and cosines of n three-component vectors
// (arr1[i], arr2[i], arr3[i]).
#pragma once

#include <span>
#include <vector>

namespace korvanta::stats {

// ValueError "输入数组长度不相等: arr1={}, arr2={}, arr3={}" for unequal lengths.
void check_vector_lengths(size_t a, size_t b, size_t c);

// Fills the n x n row-major matrices; `products` may be null. A near-zero
// vector (norm below epsilon) has cosine 0.0 with every vector.
void vector_similarity(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                       double* products, double* cosines);

}  // namespace korvanta::stats
