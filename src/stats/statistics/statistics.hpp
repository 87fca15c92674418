// Root of the statistics module: least squares with an intercept, sampled
// rolling dispersion of log returns, column-wise correlation of two tables
// and the run lengths of running extremes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stats/matrix.hpp"

namespace korvanta::stats {

// ---- least squares ----------------------------------------------------------

// Doolittle LU without pivoting, then forward and back substitution. A is
// p x p row-major. A vanishing pivot gives infinities or NaN, never an error.
std::vector<double> solve_linear_system3(std::span<const double> a, std::span<const double> b, size_t p);

// Coefficients (intercept first) of the least-squares fit of y on x plus an
// intercept column. x is n x k; y must hold n values (ValueError otherwise).
std::vector<double> ols_fit(MatrixView x, std::span<const double> y);
// The coefficients followed by R^2 when `with_r2`.
std::vector<double> ols(MatrixView x, std::span<const double> y, bool with_r2);
std::vector<double> ols_predict(MatrixView x, std::span<const double> y, MatrixView x_pred);
// Fit on the rows without NaN; residuals at those rows, NaN elsewhere. y must
// hold at least n values; the first n are used.
std::vector<double> ols_residuals(MatrixView x, std::span<const double> y);

// ---- sampled rolling dispersion ---------------------------------------------

enum class Dispersion { Volatility, CoefficientOfVariation, QuartileCoefficientOfVariation };

// At every position, the chosen dispersion of the log returns between the
// values sampled every `interval` steps from the trailing `lookback` values.
// interval 0 raises ValueError; min_periods 0 imposes no minimum (as 1).
std::vector<double> rolling_dispersion(std::span<const double> values, uint64_t lookback, uint64_t interval,
                                       uint64_t min_periods, Dispersion statistic);

// ---- column-wise correlation of two tables -----------------------------------

// Pearson correlation over the rows where neither value is NaN; NaN with
// fewer than two such rows, or when drop_na is false and a row was dropped.
// Columns are read with a stride (row-major tables).
double calculate_correlation_optimized(const double* x, size_t x_stride, const double* y, size_t y_stride,
                                       size_t n, bool drop_na);

// Column i of df1 with column i of df2 for i < min(cols); `parallel` runs the
// columns on a pool of min(CPUs, 10) threads built for the call.
std::vector<double> dataframe_corrwith(MatrixView df1, MatrixView df2, bool drop_na, bool parallel);

// ---- range loops --------------------------------------------------------------

// For every position, how far back the value stays the run's maximum
// (`maximum`) or minimum; equal earlier values extend the run when
// `allow_equal`.
std::vector<int32_t> range_loop(std::span<const double> s, bool allow_equal, bool maximum);

}  // namespace korvanta::stats
