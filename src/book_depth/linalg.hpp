// Dense linear algebra shared by the book-depth factors: pseudo
// log-determinants from symmetric eigenvalues and log-determinants from a
// Cholesky factor that reports failure instead of regularising.
#pragma once

#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

namespace korvanta::book_depth {

// Eigenvalues at or below this are treated as zero by the pseudo log-determinant.
constexpr double kEigenFloor = 1e-10;

// Sum of ln(lambda) over the eigenvalues lambda > 1e-10 (NaN ones skipped).
template <class Matrix>
double sum_log_above_floor(const Matrix& eigenvalues) {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < eigenvalues.size(); ++i)
        if (eigenvalues[i] > kEigenFloor) sum += std::log(eigenvalues[i]);
    return sum;
}

template <class Matrix>
auto symmetric_eigenvalues(const Matrix& m) {
    using Plain = typename Matrix::PlainObject;
    Eigen::SelfAdjointEigenSolver<Plain> solver(m, Eigen::EigenvaluesOnly);
    return typename Eigen::SelfAdjointEigenSolver<Plain>::RealVectorType(solver.eigenvalues());
}

// 2 * sum ln L[i][i] of a successful factor; false when the factorisation
// failed or the value is not finite.
template <class Llt>
bool log_det_of_factor(const Llt& llt, double* out) {
    if (llt.info() != Eigen::Success) return false;
    const auto& lu = llt.matrixLLT();
    double sum = 0.0;
    for (Eigen::Index i = 0; i < lu.rows(); ++i) sum += std::log(lu(i, i));
    *out = 2.0 * sum;
    return std::isfinite(*out);
}

// When M is positive definite and its smallest eigenvalue lies safely above
// the cut, every eigenvalue counts and the sum is ln det M, read off a
// Cholesky factor at a fraction of the cost of the eigenvalues. The bound
// 1 / lambda_min <= trace(M^-1) = |L^-1|_F^2 decides; the margin covers the
// rounding of computed eigenvalues (a few ulps of the largest one).
template <class Matrix>
double pseudo_log_det(const Matrix& m) {
    using Plain = typename Matrix::PlainObject;
    Eigen::LLT<Plain> llt(m);
    if (llt.info() == Eigen::Success) {
        const Plain inverse_factor = llt.matrixL().solve(Plain::Identity(m.rows(), m.cols()));
        const double trace_of_inverse = inverse_factor.squaredNorm();
        const double margin = kEigenFloor + 1e-12 * m.norm();
        double log_det = 0.0;
        if (std::isfinite(trace_of_inverse) && trace_of_inverse * margin < 1.0 && log_det_of_factor(llt, &log_det))
            return log_det;
    }
    return sum_log_above_floor(symmetric_eigenvalues(m));
}

template <class Matrix>
bool log_det_cholesky(const Matrix& m, double* out) {
    Eigen::LLT<typename Matrix::PlainObject> llt(m);
    return log_det_of_factor(llt, out);
}

}  // namespace korvanta::book_depth
