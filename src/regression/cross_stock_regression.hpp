// Cross-stock transfer regressions: every stock's lagged regression is fitted
// on a fitting period and applied to every stock's evaluation period; the
// N x N matrix of transfer R² values and the own fits are reduced to the 38
// statistics per stock (cross_stock_stats.hpp).
//
// Panels are (T, N) row-major: row = time step, column = stock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::regression {

struct Panel {
    const double* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    double operator()(size_t t, size_t i) const { return data[t * cols + i]; }
};

// The series of one model: y alone (self-regression) or y with a driver x
// (cross-variable regression: the lags of y, then those of x).
struct Variables {
    Panel y;
    const Panel* x = nullptr;
    size_t regressors(size_t lags) const { return x ? 2 * lags : lags; }
};

// ValueError naming `name` unless the panel has at least rows x cols.
void require_panel(std::string_view name, const Panel& p, size_t rows, size_t cols);
// ValueError naming `name` and both shapes unless `p` has the stock count of
// `first` (the call's first panel) and its row count: exactly, or at least
// that many with `at_least_rows`.
void require_like(std::string_view name, const Panel& p, std::string_view first_name, const Panel& first,
                  bool at_least_rows);
// ValueError naming `name` and `reference` (what gives n, such as "data_fit's
// columns") unless it has at least n elements.
void require_length(std::string_view name, size_t size, size_t n, std::string_view reference);

// ---- designs and the safe fit ----------------------------------------------

// Lagged design of stock `stock` over `count` target rows starting at row
// `first_target` (≥ lags): row r has the target y[first_target + r] and the
// regressors y[t−1−k] (k < lags), then x[t−1−k]. Row-major, no intercept.
void build_design(const Variables& v, size_t stock, size_t first_target, size_t count, size_t lags,
                  std::vector<double>& design, std::vector<double>& target);

// build_lagged_design of one series (T ≥ L): (T − L) x L and its targets.
std::pair<std::vector<double>, std::vector<double>> build_lagged_design(std::span<const double> series,
                                                                        size_t lags);
// build_stacked_design of a panel: the stocks' designs stacked in column order.
std::pair<std::vector<double>, std::vector<double>> build_stacked_design(const Panel& data, size_t lags);

struct OlsFit {
    std::vector<double> beta;  // p + 1 values, intercept first
    double r2 = 0.0;
};
// Least squares with intercept over the rows whose values are all finite;
// NaN coefficients and R² with fewer than p + 3 such rows. Never fails: the
// diagonal is stabilised and tiny pivots are bounded away from zero.
OlsFit ols_with_intercept_safe(std::span<const double> design, size_t p, std::span<const double> y);

// ---- sufficient statistics of an evaluation design ---------------------------

struct StockPrecomputed {
    std::vector<double> xtx;    // lower triangle of XᵀX, row by row
    std::vector<double> x_sum;
    std::vector<double> xty;
    double y_sum = 0.0;
    double y_sq_sum = 0.0;
    double ss_tot = 0.0;

    explicit StockPrecomputed(size_t p = 0) : xtx(p * (p + 1) / 2, 0.0), x_sum(p, 0.0), xty(p, 0.0) {}
    // Sums over the finite terms of a row-major design of `rows` rows.
    void compute_from(std::span<const double> design, size_t rows, std::span<const double> y);
    // Residual sum of squares of beta (intercept first) from the sums; NaN for
    // a non-finite coefficient.
    double compute_ss_res(std::span<const double> beta, double n) const;
};

// ---- the Python-level computations -------------------------------------------

enum class TransferForm {
    SinglePrecision,  // explicit residuals in 32-bit floats
    Precomputed,      // residual sums from StockPrecomputed records
};

// The (38, N) table; all-NaN when T < L + 3 or N = 0.
// `weights` empty: the unweighted reduction.
std::vector<double> cross_stock_transfer(const Variables& fit, const Variables& eval, size_t lags,
                                         TransferForm form, std::span<const double> weights = {});

// Per-stock windows: stock i is fitted on rows 0 … fit_ends[i] and evaluated
// on rows pred_starts[j] … T − 1 (both clamped). All-NaN for T ≤ L.
std::vector<double> cross_stock_transfer_peak(const Variables& fit, const Variables& eval, size_t lags,
                                              std::span<const int64_t> fit_ends,
                                              std::span<const int64_t> pred_starts);

// build_lagged_window of one series over rows start … end (inclusive).
std::pair<std::vector<double>, std::vector<double>> build_lagged_window(std::span<const double> series,
                                                                        size_t start, size_t end, size_t lags);

// ---- density peaks -------------------------------------------------------------

struct DensityPeaks {
    std::vector<int64_t> fit_ends;
    std::vector<int64_t> pred_starts;
};
DensityPeaks find_density_peaks(const Panel& sell, const Panel& buy, uint64_t window, uint64_t min_len);

}  // namespace korvanta::regression
