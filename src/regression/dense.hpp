// Small dense linear algebra of the regression kernels: square matrices of a
// few dozen rows at most, solved in a fixed order of operations.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace korvanta::regression {

// A square row-major matrix.
class SquareMatrix {
public:
    SquareMatrix() = default;
    explicit SquareMatrix(size_t n) { reset(n); }

    // n x n zeros (the storage is kept when it suffices).
    void reset(size_t n) {
        n_ = n;
        v_.assign(n * n, 0.0);
    }
    size_t size() const { return n_; }
    double& operator()(size_t i, size_t j) { return v_[i * n_ + j]; }
    double operator()(size_t i, size_t j) const { return v_[i * n_ + j]; }
    std::span<const double> values() const { return v_; }

private:
    size_t n_ = 0;
    std::vector<double> v_;
};

// Gauss-Jordan inversion with partial pivoting. False when a pivot is exactly
// zero or not finite (the matrix is singular); an ill-conditioned matrix is
// inverted.
bool invert(const SquareMatrix& a, SquareMatrix& inverse);

// Solves A·β = c by the Cholesky factorisation A = LLᵀ (forward, then
// backward substitution). False when A is not positive definite.
bool cholesky_solve(const SquareMatrix& a, std::span<const double> c, std::vector<double>& beta);

}  // namespace korvanta::regression
