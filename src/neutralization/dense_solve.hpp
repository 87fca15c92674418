// Small dense solves of the style regressions, with the exact pivoting and
// failure rules the neutralisations rely on (no tolerances anywhere).
// Matrices are row-major K x K (or n x K) buffers of 64-bit floats.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace korvanta::neutralization {

// Solves A beta = b for a symmetric K x K normal matrix: Cholesky first
// (fails on a diagonal value to be rooted that is not > 0), else LU with
// partial pivoting. False when U has an exactly zero diagonal element.
// `scratch` is reused between calls.
bool solve_beta(std::span<const double> A, std::span<const double> b, size_t K, std::span<double> beta,
                std::vector<double>& scratch);

// Inverse of a K x K matrix by Gauss-Jordan elimination with partial
// pivoting (largest magnitude, first on ties); none when a pivot is exactly 0.
std::optional<std::vector<double>> invert_partial_pivot(std::vector<double> A, size_t K);

// X^T X of n rows of K values, as a full product summed in row order.
std::vector<double> gram_matrix(std::span<const double> X, size_t n, size_t K);

// The K x n operator (X^T X)^-1 X^T; none when n < K or X^T X is singular.
std::optional<std::vector<double>> compute_regression_operator(std::span<const double> X, size_t n, size_t K);

}  // namespace korvanta::neutralization
