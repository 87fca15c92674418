/*
 * Solves a general real eigenvalue problem with Eigen and turns complex eigenvalues into an
 * ordered list of real numbers. A failed solve comes back as an empty optional, so the caller
 * decides what to report for it. The complex results can then pass one by one through
 * reported_eigenvalue, and the list through sort_by_magnitude_descending.
 */
#include "stats/statistics/dense_eigenvalues.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

namespace korvanta::stats {

std::optional<std::vector<std::complex<double>>> general_eigenvalues(const std::vector<double>& m, size_t k) {
    bool zero = true;
    for (double v : m) {
        if (!std::isfinite(v)) return std::nullopt;
        zero = zero && v == 0.0;
    }
    if (zero) return std::vector<std::complex<double>>(k, {0.0, 0.0});
    const auto size = static_cast<Eigen::Index>(k);
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> a(m.data(), size,
                                                                                                      size);
    // RealSchur bounds its sweeps (40 per row by default) and reports
    // NoConvergence instead of running on.
    Eigen::EigenSolver<Eigen::MatrixXd> solver(a, /*computeEigenvectors=*/false);
    if (solver.info() != Eigen::Success) return std::nullopt;
    std::vector<std::complex<double>> out(k);
    for (Eigen::Index i = 0; i < size; ++i) out[static_cast<size_t>(i)] = solver.eigenvalues()[i];
    return out;
}

double reported_eigenvalue(std::complex<double> lambda) {
    const double a = lambda.real(), b = lambda.imag();
    // A near-real value keeps its sign while a complex one does not: -3 + 0i gives -3, but -3 + 4i
    // gives 5.
    if (std::fabs(b) < 1e-10) return std::isfinite(a) && std::fabs(a) < 1e15 ? a : 0.0;
    const double h = std::hypot(a, b);
    return std::isfinite(h) && h < 1e15 ? h : 0.0;
}

void sort_by_magnitude_descending(std::vector<double>& values) {
    std::stable_sort(values.begin(), values.end(), [](double x, double y) {
        const double ax = std::fabs(x), ay = std::fabs(y);
        // NaN ranks after every number and ties with another NaN, which keeps this a strict weak
        // ordering, as stable_sort requires.
        if (std::isnan(ay)) return !std::isnan(ax);
        if (std::isnan(ax)) return false;
        return ax > ay;
    });
}

}  // namespace korvanta::stats
