/*
 * Fits linear models, measures the spread of sampled log returns, correlates table columns and
 * counts how far back running extremes reach. The regression functions share one path: the input
 * gains a column of ones, the normal equations are formed and solved by LU, and fitted values come
 * from multiplying such a matrix by the coefficients, so the intercept sits at index 0 throughout.
 * Mismatched shapes and a zero interval are raised as errors before any computing. No state
 * outlives a call, and the parallel correlation lets each task write only its own output slots.
 */
#include "stats/statistics/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"

namespace korvanta::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// n x (k+1) model matrix: a column of ones, then the columns of x.
std::vector<double> model_matrix(MatrixView x) {
    const size_t p = x.cols + 1;
    // Filling with 1.0 first leaves column 0 as the intercept, because the loop overwrites only
    // columns 1 to k. One column holding 5 and 7 becomes 1, 5, 1, 7.
    std::vector<double> m(x.rows * p, 1.0);
    for (size_t i = 0; i < x.rows; ++i)
        for (size_t j = 0; j < x.cols; ++j) m[i * p + j + 1] = x(i, j);
    return m;
}

// Solves the normal equations of the model matrix `xm` (n x p) and y.
std::vector<double> fit_model(const std::vector<double>& xm, size_t n, size_t p, std::span<const double> y) {
    // a collects the column-by-column products of the model matrix and b its products with y. For
    // x = 1, 2, 3 and y = 2, 4, 6, a is 3, 6, 6, 14 and b is 12, 28, which solve to intercept 0
    // and slope 2. Only the first n values of y are read, so a longer y is accepted here.
    std::vector<double> a(p * p, 0.0), b(p, 0.0);
    for (size_t r = 0; r < p; ++r) {
        for (size_t c = 0; c < p; ++c) {
            double s = 0.0;
            for (size_t i = 0; i < n; ++i) s += xm[i * p + r] * xm[i * p + c];
            a[r * p + c] = s;
        }
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += xm[i * p + r] * y[i];
        b[r] = s;
    }
    return solve_linear_system3(a, b, p);
}

// beta must hold at least p coefficients in the column order of xm, intercept first.
std::vector<double> predict(const std::vector<double>& xm, size_t n, size_t p, const std::vector<double>& beta) {
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < p; ++j) s += xm[i * p + j] * beta[j];
        out[i] = s;
    }
    return out;
}

// at_least relaxes the check for ols_residuals, which accepts a longer y; the other callers demand
// equality.
void require_response_length(size_t got, size_t rows, bool at_least) {
    if (at_least ? got >= rows : got == rows) return;
    throw_value("y has " + std::to_string(got) + " values but x has " + std::to_string(rows) + " rows");
}

}  // namespace

std::vector<double> solve_linear_system3(std::span<const double> a, std::span<const double> b, size_t p) {
    std::vector<double> l(p * p, 0.0), u(p * p, 0.0);
    // Rows must be done top down, since every entry draws on rows of u above it and on entries of
    // l to its left. A = 3, 6, 6, 14 gives l[1,0] = 6 / 3 = 2 and u = 3, 6, 0, 2.
    for (size_t i = 0; i < p; ++i) {
        for (size_t j = 0; j < p; ++j) {
            if (j < i) {
                double s = a[i * p + j];
                for (size_t q = 0; q < j; ++q) s -= l[i * p + q] * u[q * p + j];
                l[i * p + j] = s / u[j * p + j];
            } else {
                double s = a[i * p + j];
                for (size_t q = 0; q < i; ++q) s -= l[i * p + q] * u[q * p + j];
                u[i * p + j] = s;
                if (j == i) l[i * p + i] = 1.0;
            }
        }
    }
    std::vector<double> z(p), beta(p);
    for (size_t m = 0; m < p; ++m) {
        // The diagonal of l is 1, so forward substitution needs no division. With the A above and
        // b = 12, 28, z is 12, 4.
        double s = b[m];
        for (size_t q = 0; q < m; ++q) s -= l[m * p + q] * z[q];
        z[m] = s;
    }
    // Runs from the last row up because each unknown needs those after it; testing before the
    // decrement lets the unsigned index reach 0 without wrapping. Here beta[1] = 4 / 2 = 2, then
    // beta[0] = (12 - 6 * 2) / 3 = 0.
    for (size_t i = p; i-- > 0;) {
        double s = z[i];
        for (size_t q = i + 1; q < p; ++q) s -= u[i * p + q] * beta[q];
        beta[i] = s / u[i * p + i];
    }
    return beta;
}

std::vector<double> ols_fit(MatrixView x, std::span<const double> y) {
    require_response_length(y.size(), x.rows, false);
    return fit_model(model_matrix(x), x.rows, x.cols + 1, y);
}

std::vector<double> ols(MatrixView x, std::span<const double> y, bool with_r2) {
    require_response_length(y.size(), x.rows, false);
    const size_t n = x.rows, p = x.cols + 1;
    const std::vector<double> xm = model_matrix(x);
    std::vector<double> out = fit_model(xm, n, p, y);
    if (with_r2) {
        double sum = 0.0;
        for (double v : y) sum += v;
        const double mean = sum / static_cast<double>(n);
        const std::vector<double> fitted = predict(xm, n, p, out);
        // tss is the spread of y around its mean, rss what the fit leaves unexplained: tss 2 and
        // rss 0.5 give 0.75. If tss is exactly 0, the quotient gives negative infinity or NaN
        // instead of an error.
        double tss = 0.0, rss = 0.0;
        for (size_t i = 0; i < n; ++i) {
            tss += (y[i] - mean) * (y[i] - mean);
            rss += (y[i] - fitted[i]) * (y[i] - fitted[i]);
        }
        // Appended last, so the coefficients keep their positions and R^2 is found at index k + 1.
        out.push_back(1.0 - rss / tss);
    }
    return out;
}

std::vector<double> ols_predict(MatrixView x, std::span<const double> y, MatrixView x_pred) {
    require_response_length(y.size(), x.rows, false);
    // beta has one coefficient per column of x plus the intercept, so the widths must agree; the
    // number of rows to predict is free.
    if (x_pred.cols != x.cols)
        throw_value("x_pred has " + std::to_string(x_pred.cols) + " columns but x has " + std::to_string(x.cols));
    const std::vector<double> beta = ols_fit(x, y);
    return predict(model_matrix(x_pred), x_pred.rows, x.cols + 1, beta);
}

std::vector<double> ols_residuals(MatrixView x, std::span<const double> y) {
    require_response_length(y.size(), x.rows, true);
    const size_t n = x.rows, k = x.cols;
    // Row numbers of the complete rows, ascending. They compact the data for the fit and later
    // lead each residual back to its own row; a single NaN let through would spread through the
    // sums of the normal equations.
    std::vector<size_t> used;
    for (size_t i = 0; i < n; ++i) {
        bool ok = !std::isnan(y[i]);
        for (size_t j = 0; ok && j < k; ++j) ok = !std::isnan(x(i, j));
        if (ok) used.push_back(i);
    }
    std::vector<double> out(n, kNaN);
    if (used.empty()) return out;
    std::vector<double> xs(used.size() * k), ys(used.size());
    for (size_t q = 0; q < used.size(); ++q) {
        for (size_t j = 0; j < k; ++j) xs[q * k + j] = x(used[q], j);
        ys[q] = y[used[q]];
    }
    const MatrixView xu(xs, used.size(), k);
    const std::vector<double> xm = model_matrix(xu);
    const std::vector<double> beta = fit_model(xm, used.size(), k + 1, ys);
    const std::vector<double> fitted = predict(xm, used.size(), k + 1, beta);
    // With four rows and a NaN in row 1, used is 0, 2, 3, so fitted[1] belongs to row 2 and out[1]
    // keeps its NaN.
    for (size_t q = 0; q < used.size(); ++q) out[used[q]] = ys[q] - fitted[q];
    return out;
}

// ---- sampled rolling dispersion ---------------------------------------------

namespace {

// Divides by the count, not the count minus one. An empty list gives 0 / 0, which is NaN.
double population_variance(const std::vector<double>& r, double mean) {
    double s = 0.0;
    for (double v : r) s += (v - mean) * (v - mean);
    return s / static_cast<double>(r.size());
}

double plain_mean(const std::vector<double>& r) {
    double s = 0.0;
    for (double v : r) s += v;
    return s / static_cast<double>(r.size());
}

// NaN stands for "leave the position NaN".
double dispersion_of(std::vector<double>& r, Dispersion statistic) {
    switch (statistic) {
        case Dispersion::Volatility: {
            const double var = population_variance(r, plain_mean(r));
            // The comparison is false for a NaN variance too, so an empty list of returns yields
            // 0.0 here.
            return var > 0 ? std::sqrt(var) : 0.0;
        }
        case Dispersion::CoefficientOfVariation: {
            const double mean = plain_mean(r);
            // The mean is the divisor below, so a mean close to zero gives no usable ratio.
            if (std::fabs(mean) < kEpsilon) return kNaN;
            const double var = population_variance(r, mean);
            return var > 0 ? std::sqrt(var) / std::fabs(mean) : 0.0;
        }
        case Dispersion::QuartileCoefficientOfVariation: {
            const size_t m = r.size();
            if (m == 0) return kNaN;  // the median of no return is undefined
            // The median and quartiles are read by position, so the list is sorted in place. The
            // caller refills it for each position and does not rely on its order.
            std::stable_sort(r.begin(), r.end(), NanLast{});
            const size_t h = m / 2;
            const double median = m % 2 ? r[h] : (r[h - 1] + r[h]) * 0.5;
            const double med = std::fabs(median);
            if (med < kEpsilon) return kNaN;
            const size_t a = m / 4, b = 3 * m / 4;
            double q1, q3;
            // The quartiles average two neighbours only when the count divides by 4. Five returns
            // use r[1] and r[3]; eight use the means of r[1], r[2] and of r[5], r[6].
            if (m % 4 != 0) {
                q1 = r[a];
                q3 = r[b];
            } else {
                q1 = (r[a - 1] + r[a]) * 0.5;
                q3 = (r[b - 1] + r[b]) * 0.5;
            }
            const double iqr = q3 - q1;
            return iqr >= 0 ? iqr / med : kNaN;
        }
    }
    return kNaN;
}

}  // namespace

std::vector<double> rolling_dispersion(std::span<const double> values, uint64_t lookback, uint64_t interval,
                                       uint64_t min_periods, Dispersion statistic) {
    if (interval == 0) throw_value("interval must be at least 1");
    // Keeps min_periods - 1 below from wrapping round to the largest value, which would skip every
    // position.
    if (min_periods == 0) min_periods = 1;
    const size_t n = values.size();
    std::vector<double> out(n, kNaN);
    if (lookback == 0) return out;
    std::vector<double> samples, returns;
    for (size_t i = 0; i < n; ++i) {
        // Positions before the first full window stay NaN; the test also keeps the subtraction for
        // start from wrapping.
        if (i + 1 < lookback) continue;
        const size_t start = i + 1 - lookback;
        samples.clear();
        // Sampling starts at the oldest value of the window, so the current one is included only
        // if the steps land on it: lookback 10 and interval 4 at i = 9 take 0, 4 and 8. Comparing
        // the distance left with interval, before adding, keeps a huge interval from overflowing
        // idx.
        for (size_t idx = start;;) {
            samples.push_back(values[idx]);
            if (i - idx < interval) break;  // the next index would pass i
            idx += interval;
        }
        if (samples.size() < min_periods) continue;
        returns.clear();
        for (size_t j = 0; j + 1 < samples.size(); ++j) returns.push_back(std::log(samples[j + 1] / samples[j]));
        if (returns.size() < min_periods - 1) continue;
        out[i] = dispersion_of(returns, statistic);
    }
    return out;
}

// ---- column-wise correlation ---------------------------------------------------

double calculate_correlation_optimized(const double* x, size_t x_stride, const double* y, size_t y_stride,
                                       size_t n, bool drop_na) {
    if (n == 0) return kNaN;
    std::vector<double> xs, ys;
    xs.reserve(n);
    ys.reserve(n);
    double sum_x = 0.0, sum_y = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double a = x[k * x_stride], b = y[k * y_stride];
        // A row is dropped from both columns together, which keeps xs[q] and ys[q] a pair and
        // makes the means cover exactly the rows used below.
        if (std::isnan(a) || std::isnan(b)) continue;
        xs.push_back(a);
        ys.push_back(b);
        sum_x += a;
        sum_y += b;
    }
    const size_t c = xs.size();
    if (c < 2 || (c < n && !drop_na)) return kNaN;
    const double mx = sum_x / static_cast<double>(c), my = sum_y / static_cast<double>(c);
    const auto [sxy, sxx, syy] =
        blocked_centred_sums(c, 32, [&](size_t q) { return xs[q]; }, [&](size_t q) { return ys[q]; }, mx, my);
    // A nearly constant column has almost no spread to divide by.
    if (std::fabs(sxx) < kEpsilon || std::fabs(syy) < kEpsilon) return kNaN;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// Pairs of values below which one more thread of dataframe_corrwith costs more than it gains.
constexpr size_t kCorrwithValuesPerThread = size_t{1} << 16;

std::vector<double> dataframe_corrwith(MatrixView df1, MatrixView df2, bool drop_na, bool parallel) {
    require_equal_lengths({{"df1", df1.rows}, {"df2", df2.rows}}, "两个数据框的行数必须相同", "rows");
    const size_t q = std::min(df1.cols, df2.cols);
    std::vector<double> out(q, kNaN);
    auto column = [&](size_t i) {
        // The tables are row-major, so column i starts at data + i and the next row lies cols
        // values further; each table needs its own stride because the widths may differ.
        out[i] = calculate_correlation_optimized(df1.data + i, df1.cols, df2.data + i, df2.cols, df1.rows, drop_na);
    };
    if (!parallel) {
        for (size_t i = 0; i < q; ++i) column(i);
        return out;
    }
    // At most 10 threads, each given at least kCorrwithValuesPerThread pairs of values.
    const size_t values = saturating_mul<size_t>(q, df1.rows);
    pool::DedicatedPool workers(pool::threads_for_work(std::min<size_t>(q, 10), values, kCorrwithValuesPerThread),
                                "线程池创建失败: ");
    workers.run([&] {
        pool::parallel_for(q, 1, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) column(i);
        });
    });
    return out;
}

// ---- range loops ---------------------------------------------------------------

std::vector<int32_t> range_loop(std::span<const double> s, bool allow_equal, bool maximum) {
    // Tells whether an earlier value ends the run of the current one. With allow_equal only a
    // strictly larger value (or smaller, for minima) does; without it an equal value does too.
    auto stops = [&](double earlier, double current) {
        if (maximum) return allow_equal ? earlier > current : earlier >= current;
        return allow_equal ? earlier < current : earlier <= current;
    };
    std::vector<int32_t> out;
    out.reserve(s.size());
    std::vector<size_t> stack;
    // The stack holds the positions that can still end a later run. Entries that do not stop s[i]
    // are dropped: whatever they would stop later, s[i] stops as well and from nearer by. Since an
    // entry is dropped once, the total work stays linear. For 3, 1, 2 with maximum set, the value
    // 2 drops the 1, stops at the 3, and the result is 1, 1, 2.
    for (size_t i = 0; i < s.size(); ++i) {
        size_t keep = 0;  // entries of the stack that stay
        bool found = false;
        for (size_t t = stack.size(); t-- > 0;) {
            if (stops(s[stack[t]], s[i])) {
                found = true;
                keep = t + 1;
                break;
            }
        }
        // When found, keep is at least 1 and the top surviving entry is the stopper. Otherwise the
        // run reaches the start of the series and counts its own position, hence i + 1.
        if (found) out.push_back(saturating_cast<int32_t>(static_cast<double>(i - stack[keep - 1])));
        else out.push_back(saturating_cast<int32_t>(static_cast<double>(i + 1)));
        stack.resize(keep);
        stack.push_back(i);
    }
    return out;
}

}  // namespace korvanta::stats
