// Rolling lagged self-regression of one series.
//
// At every position t of a series, the window of P + F values ending at s[t]
// splits into a past window (the first P values) and a future window (the
// last F). For every lag count k = 1 … x (x = P − F + 1) an autoregression
// with intercept is fitted on the past window; the table holds its in-sample
// R² and the R² of its one-step-ahead predictions of the future window.
//
// One frame serves every member of the family; only the fit differs:
//   - least squares by inversion of XᵀX;
//   - ridge by inversion of XᵀX + αI (exact adaptive penalty);
//   - ridge by Cholesky with four-lane sums (exact adaptive penalty);
//   - ridge by Cholesky with a cache of quantised penalties;
//   - ridge by Cholesky on sliding normal equations (quantised penalties).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvanta::regression {

enum class LaggedSolver {
    LeastSquares,
    RidgeInverse,
    RidgeFourLane,
    RidgeCached,
    RidgeIncremental,
};

struct LaggedTable {
    size_t rows = 0;
    size_t cols = 0;              // 2x, or 0 for an empty series
    std::vector<double> values;   // rows x cols, NaN where nothing was computed
};

// `alpha` empty selects the adaptive penalty (ignored by least squares).
// ValueError "future_periods must be <= past_periods" when F > P.
LaggedTable rolling_lagged_regression(std::span<const double> series, uint64_t past_periods,
                                      uint64_t future_periods, LaggedSolver solver,
                                      std::optional<double> alpha = std::nullopt);

// ---- pieces shared by the members (exposed for the unit tests) ------------

// R² of predictions against actual values: NaN for a non-finite value; for
// (almost) constant actual values 1.0 when the residuals vanish, else NaN;
// NaN below −100.
double guarded_r2(std::span<const double> predicted, std::span<const double> actual);
// The same rule with the sums accumulated in four lanes when there are more
// than 15 values (NaN also for differing or zero lengths).
double guarded_r2_four_lane(std::span<const double> predicted, std::span<const double> actual);

// Σ a_i·b_i over a in four lanes, lanes added as (0 + 2) + (1 + 3), then the
// remainder one by one.
double four_lane_dot(std::span<const double> a, std::span<const double> b);

// Adaptive penalty of a fit with `rows` targets and `cols` coefficients.
double exact_adaptive_penalty(std::span<const double> targets, size_t cols);
// round(1000·V) as an unsigned 64-bit integer (negative or NaN → 0, saturating).
uint64_t quantised_variance(double variance);
double quantised_adaptive_penalty(size_t rows, size_t cols, uint64_t quantised);
// Sample variance (divisor n − 1; NaN for n < 2).
double sample_variance(std::span<const double> values);

}  // namespace korvanta::regression
