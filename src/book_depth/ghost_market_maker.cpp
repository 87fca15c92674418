#include "book_depth/ghost_market_maker.hpp"

#include <array>
#include <cmath>

#include "book_depth/linalg.hpp"
#include "error.hpp"

namespace korvanta::book_depth {

namespace {

constexpr int kColumns = 20;
constexpr int kSide = 10;
constexpr double kDiagonalShift = 1e-8;

using Mat20 = Eigen::Matrix<double, kColumns, kColumns>;

double calculate_log_determinant(const Mat20& m) {
    const double v = pseudo_log_det(m);
    if (!std::isfinite(v)) throw_value("行列式计算失败，矩阵可能过于奇异");
    return v;
}

double calculate_factor_from_matrix(const Mat20& c) {
    const double full = calculate_log_determinant(c);
    Mat20 blocks = Mat20::Zero();
    blocks.topLeftCorner<kSide, kSide>() = c.topLeftCorner<kSide, kSide>();
    blocks.bottomRightCorner<kSide, kSide>() = c.bottomRightCorner<kSide, kSide>();
    return calculate_log_determinant(blocks) - full;
}

}  // namespace

double ghost_market_maker_factor(std::span<const double> volumes, size_t rows, size_t window) {
    if (rows < 1 || rows - 1 < window) return 0.0;  // fewer than `window` log changes
    // One change gives the divisor window - 1 = 0: every covariance is 0/0.
    if (window == 1) return 0.0;
    const size_t first = rows - 1 - window;  // the window holds the changes first .. rows - 2
    auto log_row = [&](size_t r) {
        std::array<double, kColumns> l;
        for (int j = 0; j < kColumns; ++j) l[j] = std::log(volumes[r * kColumns + j] + 1.0);
        return l;
    };
    Eigen::Matrix<double, Eigen::Dynamic, kColumns> x(static_cast<Eigen::Index>(window), kColumns);
    std::array<double, kColumns> prev = log_row(first);
    for (size_t k = 0; k < window; ++k) {
        const std::array<double, kColumns> next = log_row(first + k + 1);
        for (int j = 0; j < kColumns; ++j) x(static_cast<Eigen::Index>(k), j) = next[j] - prev[j];
        prev = next;
    }
    // Two-pass sample covariance.
    const double w = static_cast<double>(window);
    Mat20 c = Mat20::Zero();
    if (window > 0) {
        const Eigen::Matrix<double, 1, kColumns> mean = x.colwise().sum() / w;
        x.rowwise() -= mean;
        c = x.transpose() * x / (w - 1.0);
    }
    // Non-finite volumes (or a log of a volume at or below -1) leave no
    // decomposable matrix: report them before any eigen decomposition.
    if (!c.allFinite()) throw_value("行列式计算失败，矩阵可能过于奇异");
    const auto eigenvalues = symmetric_eigenvalues(c);
    bool definite = true;
    for (Eigen::Index i = 0; i < eigenvalues.size(); ++i) definite = definite && eigenvalues[i] > kEigenFloor;
    if (!definite) c.diagonal().array() += kDiagonalShift;
    return calculate_factor_from_matrix(c);
}

}  // namespace korvanta::book_depth
