/*
 * Measures how well a lagged regression fitted on one stock explains the others, and picks
 * per-stock windows for such fits from a sell and a buy panel. `build_design` turns panels into
 * row-major regressors and targets, `ols_with_intercept_safe` fits each stock that is not skipped,
 * and the fits are applied to evaluation rows to fill an n × n matrix of R², which is reduced to
 * statistics. Scoring uses either sums held in `StockPrecomputed` or explicit residuals in single
 * precision. `find_density_peaks` yields row indices in the form `cross_stock_transfer_peak` takes
 * and clamps. Too few rows give NaN results rather than an error.
 */
#include "regression/cross_stock_regression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/numeric.hpp"
#include "error.hpp"
#include "regression/cross_stock_stats.hpp"

namespace korvanta::regression {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> nan_table(size_t n) { return std::vector<double>(kCrossStockStats * n, kNaN); }

// Own fits: stock s on target rows lags … ends[s]; coefficients column by
// column (p + 1 per stock) and the in-sample R².
struct OwnFits {
    size_t p = 0;
    std::vector<double> coefficients;  // stock s at [s·(p+1), (s+1)·(p+1))
    std::vector<double> own;
    // Element 0 is the intercept and the slopes follow in design-column order. The span points
    // into `coefficients`, so it must not outlive this object.
    std::span<const double> of(size_t s) const { return {coefficients.data() + s * (p + 1), p + 1}; }
};

// `skip` (empty, or one flag per stock) marks stocks that are not fitted.
OwnFits fit_stocks(const Variables& fit, size_t lags, std::span<const size_t> last_rows, std::span<const char> skip) {
    const size_t n = fit.y.cols;
    OwnFits f;
    f.p = fit.regressors(lags);
    f.coefficients.assign(n * (f.p + 1), 0.0);
    f.own.assign(n, 0.0);
    std::vector<double> design, target;
    for (size_t s = 0; s < n; ++s) {
        if (!skip.empty() && skip[s]) {
            // NaN coefficients make `compute_ss_res` return NaN, which keeps the whole column of a
            // skipped stock NaN in the transfer matrix.
            std::fill_n(f.coefficients.begin() + s * (f.p + 1), f.p + 1, kNaN);
            f.own[s] = kNaN;
            continue;
        }
        // Targets run from row `lags` to `last_rows[s]` inclusive: with lags = 2 and a last row of
        // 9 the count is 9 + 1 − 2 = 8. `last_rows[s] + 1` must not be below `lags`, or the
        // unsigned count wraps.
        build_design(fit, s, lags, last_rows[s] + 1 - lags, lags, design, target);
        auto r = ols_with_intercept_safe(design, f.p, target);
        std::copy(r.beta.begin(), r.beta.end(), f.coefficients.begin() + s * (f.p + 1));
        f.own[s] = r.r2;
    }
    return f;
}

std::vector<double> reduce(std::span<const double> m, std::span<const double> own, size_t n,
                           std::span<const double> weights) {
    return weights.empty() ? extract_38_stats(m, own, n) : extract_38_stats_weighted(m, own, weights, n);
}

// M[t][s] = 1 − SSres/SStot from the records, where SStot > 0, the record
// has at least `min_rows` rows and the residual sum is finite.
std::vector<double> transfer_from_records(const OwnFits& fits, std::span<const StockPrecomputed> records,
                                          std::span<const size_t> rows, size_t min_rows) {
    const size_t n = records.size();
    std::vector<double> m(n * n, kNaN);
    for (size_t s = 0; s < n; ++s) {
        const auto beta = fits.of(s);
        for (size_t t = 0; t < n; ++t) {
            const auto& rec = records[t];
            // The negated comparison also catches a NaN `ss_tot`; the entry then keeps its initial
            // NaN.
            if (!(rec.ss_tot > 0.0) || rows[t] < min_rows) continue;
            // The record's sums do not depend on the coefficients, so each of the n² pairs costs
            // on the order of p² operations and no further pass over the rows.
            const double ss = rec.compute_ss_res(beta, static_cast<double>(rows[t]));
            if (std::isfinite(ss)) m[t * n + s] = 1.0 - ss / rec.ss_tot;
        }
    }
    return m;
}

// Explicit residuals in single precision over the stacked evaluation design.
std::vector<double> transfer_single_precision(const OwnFits& fits, const Variables& eval, size_t lags, size_t t_rows) {
    // Stock k occupies rows k·b … (k+1)·b − 1 of the stacked arrays. `eval` must yield as many
    // regressors as the fit did, since both the copy and the predictions step by `fits.p`.
    const size_t n = eval.y.cols, b = t_rows - lags, p = fits.p;
    std::vector<double> design, target;
    std::vector<double> stacked(n * b * p);
    std::vector<float> y32(n * b);
    std::vector<float> ss_tot(n);
    for (size_t k = 0; k < n; ++k) {
        build_design(eval, k, lags, b, lags, design, target);
        std::copy(design.begin(), design.end(), stacked.begin() + k * b * p);
        float sum = 0.0f;
        // Targets are rounded to float before they are summed, and the sums accumulate in float in
        // row order; another order or width can change the last digits.
        for (size_t r = 0; r < b; ++r) sum += (y32[k * b + r] = static_cast<float>(target[r]));
        const float mean = sum / static_cast<float>(b);
        float ss = 0.0f;
        for (size_t r = 0; r < b; ++r) ss += (y32[k * b + r] - mean) * (y32[k * b + r] - mean);
        ss_tot[k] = ss;
    }
    std::vector<float> m32(n * n, std::numeric_limits<float>::quiet_NaN());
    std::vector<double> pred(n * b);
    for (size_t s = 0; s < n; ++s) {
        const auto beta = fits.of(s);
        // Predictions are formed in double, slopes first and intercept last, and are rounded to
        // float only when the target is subtracted.
        for (size_t row = 0; row < n * b; ++row) {
            const double* x = &stacked[row * p];
            double v = 0.0;
            for (size_t j = 0; j < p; ++j) v += x[j] * beta[j + 1];
            pred[row] = v + beta[0];
        }
        for (size_t k = 0; k < n; ++k) {
            // One NaN target makes the stock's total NaN, so its whole row of the matrix stays
            // NaN. The record path differs: it leaves non-finite targets out of its sums.
            if (!(ss_tot[k] > 0.0f)) continue;
            float ss = 0.0f;
            for (size_t r = 0; r < b; ++r) {
                const float d = static_cast<float>(pred[k * b + r]) - y32[k * b + r];
                ss += d * d;
            }
            m32[k * n + s] = 1.0f - ss / ss_tot[k];
        }
    }
    return std::vector<double>(m32.begin(), m32.end());
}

std::string shape_text(size_t rows, size_t cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

}  // namespace

void require_panel(std::string_view name, const Panel& p, size_t rows, size_t cols) {
    if (p.rows < rows || p.cols < cols)
        throw_value(std::string(name) + " must have at least " + std::to_string(rows) + " rows and " +
                    std::to_string(cols) + " columns, got shape " + shape_text(p.rows, p.cols));
}

void require_like(std::string_view name, const Panel& p, std::string_view first_name, const Panel& first,
                  bool at_least_rows) {
    // With a first panel of (10, 3), a panel of (12, 3) passes only when `at_least_rows` is set;
    // the column counts must be equal in both modes.
    const bool rows_ok = at_least_rows ? p.rows >= first.rows : p.rows == first.rows;
    if (rows_ok && p.cols == first.cols) return;
    const std::string got = ", got " + shape_text(p.rows, p.cols);
    if (at_least_rows)
        throw_value(std::string(name) + " must have " + std::to_string(first.cols) + " columns and at least " +
                    std::to_string(first.rows) + " rows like " + std::string(first_name) + " " +
                    shape_text(first.rows, first.cols) + got);
    throw_value(std::string(name) + " must have the shape " + shape_text(first.rows, first.cols) + " of " +
                std::string(first_name) + got);
}

void require_length(std::string_view name, size_t size, size_t n, std::string_view reference) {
    require_as_long_as(NamedLength{reference, n}, NamedLength{name, size});
}

// ---- designs -------------------------------------------------------------------

void build_design(const Variables& v, size_t stock, size_t first_target, size_t count, size_t lags,
                  std::vector<double>& design, std::vector<double>& target) {
    // `first_target` must be at least `lags` when `count` is positive, because the oldest lag read
    // is row `first_target − lags`. Both buffers are resized and overwritten, so callers can reuse
    // them from stock to stock.
    const size_t p = v.regressors(lags);
    design.resize(count * p);
    target.resize(count);
    for (size_t r = 0; r < count; ++r) {
        const size_t t = first_target + r;
        target[r] = v.y(t, stock);
        double* row = design.data() + r * p;  // p may be 0: no element is touched
        // Newest lag first: with lags = 2 and t = 5 the row is y[4], y[3], followed by x[4], x[3]
        // when there is an x panel.
        for (size_t k = 0; k < lags; ++k) row[k] = v.y(t - 1 - k, stock);
        if (v.x)
            for (size_t k = 0; k < lags; ++k) row[lags + k] = (*v.x)(t - 1 - k, stock);
    }
}

std::pair<std::vector<double>, std::vector<double>> build_lagged_design(std::span<const double> series,
                                                                        size_t lags) {
    // A length equal to `lags` is accepted and gives an empty design; a shorter one would wrap the
    // unsigned row count below.
    if (series.size() < lags) throw_internal("lagged design of a series shorter than its lags");
    const Variables v{Panel{series.data(), series.size(), 1}};
    std::pair<std::vector<double>, std::vector<double>> out;
    build_design(v, 0, lags, series.size() - lags, lags, out.first, out.second);
    return out;
}

std::pair<std::vector<double>, std::vector<double>> build_stacked_design(const Panel& data, size_t lags) {
    if (data.rows < lags) throw_internal("stacked design of a panel shorter than its lags");
    const size_t b = data.rows - lags;
    std::pair<std::vector<double>, std::vector<double>> out;
    std::vector<double> design, target;
    const Variables v{data};
    for (size_t i = 0; i < data.cols; ++i) {
        // Each call overwrites the two buffers, so the block is appended before the next stock.
        // Target row r of stock i ends up at i·b + r.
        build_design(v, i, lags, b, lags, design, target);
        out.first.insert(out.first.end(), design.begin(), design.end());
        out.second.insert(out.second.end(), target.begin(), target.end());
    }
    return out;
}

std::pair<std::vector<double>, std::vector<double>> build_lagged_window(std::span<const double> series,
                                                                        size_t start, size_t end, size_t lags) {
    // `end` is inclusive. An empty window, end + 1 == start, is accepted; a smaller `end` would
    // wrap `w`.
    if (end + 1 < start || end >= series.size()) throw_internal("lagged window outside the series");
    const size_t w = end + 1 - start;
    // The first `lags` rows of the window serve only as regressors: start = 3, end = 9 and lags =
    // 2 give w = 7 and g = 5, with targets in rows 5 … 9. A window no longer than `lags` gives no
    // rows.
    const size_t g = w > lags ? w - lags : 0;
    const Variables v{Panel{series.data(), series.size(), 1}};
    std::pair<std::vector<double>, std::vector<double>> out;
    build_design(v, 0, start + lags, g, lags, out.first, out.second);
    return out;
}

// ---- the safe fit ------------------------------------------------------------------

OlsFit ols_with_intercept_safe(std::span<const double> design, size_t p, std::span<const double> y) {
    // Without regressors the design is empty and cannot tell the row count, so it comes from `y`.
    const size_t n = p == 0 ? y.size() : design.size() / p;
    invariant_at_least(n, y);
    const size_t d = p + 1;
    // A row with any non-finite value is dropped whole. The count, the normal equations and the R²
    // all use this same test, so they cover the same rows.
    auto valid = [&](size_t r) {
        if (!std::isfinite(y[r])) return false;
        for (size_t j = 0; j < p; ++j)
            if (!std::isfinite(design[r * p + j])) return false;
        return true;
    };
    size_t n_valid = 0;
    for (size_t r = 0; r < n; ++r) n_valid += valid(r);
    OlsFit fit;
    // At least two more valid rows than the p + 1 coefficients are required: p = 2 needs 5. This
    // also keeps `n_valid` above zero for the mean below.
    if (n_valid < p + 3) {
        fit.beta.assign(d, kNaN);
        fit.r2 = kNaN;
        return fit;
    }
    // Normal equations over the rows (1, X[r][0], …, X[r][p−1]).
    std::vector<double> a(d * d, 0.0), b(d, 0.0), row(d);
    double y_sum = 0.0;
    for (size_t r = 0; r < n; ++r) {
        if (!valid(r)) continue;
        row[0] = 1.0;
        for (size_t j = 0; j < p; ++j) row[j + 1] = design[r * p + j];
        for (size_t i = 0; i < d; ++i) {
            for (size_t j = 0; j < d; ++j) a[i * d + j] += row[i] * row[j];
            b[i] += y[r] * row[i];
        }
        y_sum += y[r];
    }
    for (size_t i = 0; i < d; ++i) {
        // A small relative ridge: a diagonal of 100 grows by 1e-6, while a zero diagonal still
        // gets 1e-16. Only the diagonal changes, so `a` stays symmetric.
        double& diag = a[i * d + i];
        diag = diag + 1e-8 * std::max(std::fabs(diag), 1e-8);
    }
    // LU without pivoting; tiny pivots bounded by ±1e-12, non-finite factors zeroed.
    std::vector<double> l(d * d, 0.0), u(d * d, 0.0);
    // Each row fills its part of L first, then U from the diagonal rightwards. The entries read
    // come from earlier rows of U and earlier columns of L, so the loops cannot be reordered
    // freely.
    for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < d; ++j) {
            if (j < i) {
                double s = a[i * d + j];
                for (size_t k = 0; k < j; ++k) s -= l[i * d + k] * u[k * d + j];
                const double v = s / u[j * d + j];
                l[i * d + j] = std::isfinite(v) ? v : 0.0;
            } else {
                double s = a[i * d + j];
                for (size_t k = 0; k < i; ++k) s -= l[i * d + k] * u[k * d + j];
                if (j == i) {
                    l[i * d + i] = 1.0;
                    // An all-zero regressor arrives here with a pivot of 1e-16, which is raised to
                    // 1e-12. Its right-hand side is 0, so its coefficient comes out as 0 instead
                    // of a 0/0.
                    if (std::fabs(s) < 1e-12) s = s < 0.0 ? -1e-12 : 1e-12;
                }
                u[i * d + j] = s;
            }
        }
    std::vector<double> z(d);
    for (size_t i = 0; i < d; ++i) {
        // Forward substitution for L·z = b; no division is needed because the diagonal of L is 1.
        double s = b[i];
        for (size_t k = 0; k < i; ++k) s -= l[i * d + k] * z[k];
        z[i] = std::isfinite(s) ? s : 0.0;
    }
    fit.beta.assign(d, 0.0);
    // Back substitution for U·beta = z, from the last coefficient up. The decrement sits in the
    // condition because an unsigned index can never fall below zero.
    for (size_t i = d; i-- > 0;) {
        double s = z[i];
        for (size_t k = i + 1; k < d; ++k) s -= u[i * d + k] * fit.beta[k];
        const double v = s / u[i * d + i];
        fit.beta[i] = std::isfinite(v) ? v : 0.0;
    }
    const double mean = y_sum / static_cast<double>(n_valid);
    double ss_tot = 0.0, ss_res = 0.0;
    for (size_t r = 0; r < n; ++r) {
        if (!valid(r)) continue;
        double pred = fit.beta[0];
        for (size_t j = 0; j < p; ++j) pred += fit.beta[j + 1] * design[r * p + j];
        ss_tot += (y[r] - mean) * (y[r] - mean);
        ss_res += (y[r] - pred) * (y[r] - pred);
    }
    // Residuals are taken against the original rows, without the ridge term. A target with no
    // variation has no defined R² and gives NaN.
    fit.r2 = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : kNaN;
    return fit;
}

// ---- records -------------------------------------------------------------------

void StockPrecomputed::compute_from(std::span<const double> design, size_t rows, std::span<const double> y) {
    // The sums are added to what the record already holds, so this must run once on a fresh
    // record, whose `x_sum` size fixes p.
    const size_t p = x_sum.size();
    // With fewer than three rows the record is left as constructed.
    if (rows < 3) return;
    for (size_t r = 0; r < rows; ++r)
        if (std::isfinite(y[r])) y_sum += y[r], y_sq_sum += y[r] * y[r];
    const double mean = y_sum / static_cast<double>(rows);
    // A second pass is needed because the squared deviations depend on the mean of the first.
    for (size_t r = 0; r < rows; ++r)
        if (std::isfinite(y[r])) ss_tot += (y[r] - mean) * (y[r] - mean);
    auto x = [&](size_t r, size_t j) { return design[r * p + j]; };
    for (size_t j = 0; j < p; ++j) {
        for (size_t r = 0; r < rows; ++r) {
            const double v = x(r, j);
            if (!std::isfinite(v)) continue;
            x_sum[j] += v;
            // `xtx` is a packed lower triangle: entry (l, j) with l ≥ j lies at l(l+1)/2 + j, so
            // (2, 1) is element 4.
            xtx[j * (j + 1) / 2 + j] += v * v;
            if (std::isfinite(y[r])) xty[j] += v * y[r];
        }
        for (size_t l = j + 1; l < p; ++l) {
            double s = 0.0;
            for (size_t r = 0; r < rows; ++r) {
                const double a = x(r, j), b = x(r, l);
                // Missing values are dropped pair by pair here, not by whole row, so different
                // entries may rest on different rows.
                if (std::isfinite(a) && std::isfinite(b)) s += a * b;
            }
            xtx[l * (l + 1) / 2 + j] = s;
        }
    }
}

double StockPrecomputed::compute_ss_res(std::span<const double> beta, double n) const {
    // Expands Σ(y − b0 − x·b)² into the stored sums. For x = 1, 2, 3, y = 2, 4, 6 and beta = (1,
    // 2) it gives 3 − 24 + 56 + 56 − 88 = 3, which matches three residuals of −1.
    const size_t p = x_sum.size();
    const double b0 = beta[0];
    if (!std::isfinite(b0)) return kNaN;
    for (size_t j = 0; j < p; ++j)
        if (!std::isfinite(beta[1 + j])) return kNaN;
    double q = 0.0, g = 0.0;
    for (size_t j = 0; j < p; ++j) {
        const double bj = beta[1 + j];
        q += bj * bj * xtx[j * (j + 1) / 2 + j];
        // Only one triangle is stored, so each off-diagonal product counts twice.
        for (size_t l = j + 1; l < p; ++l) q += 2.0 * xtx[l * (l + 1) / 2 + j] * bj * beta[1 + l];
        g += bj * (x_sum[j] * b0 - xty[j]);
    }
    return n * b0 * b0 - 2.0 * b0 * y_sum + y_sq_sum + q + 2.0 * g;
}

// ---- the transfer regressions --------------------------------------------------------

std::vector<double> cross_stock_transfer(const Variables& fit, const Variables& eval, size_t lags,
                                         TransferForm form, std::span<const double> weights) {
    const size_t t_rows = fit.y.rows, n = fit.y.cols;
    // The addition saturates so that a huge `lags` cannot wrap to a small sum and pass the check.
    if (t_rows < saturating_add<size_t>(lags, 3) || n == 0) return nan_table(n);
    const std::vector<size_t> last_rows(n, t_rows - 1);
    const OwnFits fits = fit_stocks(fit, lags, last_rows, {});
    std::vector<double> m;
    if (form == TransferForm::SinglePrecision) {
        m = transfer_single_precision(fits, eval, lags, t_rows);
    } else {
        const size_t b = t_rows - lags;
        std::vector<StockPrecomputed> records;
        records.reserve(n);
        std::vector<double> design, target;
        for (size_t t = 0; t < n; ++t) {
            build_design(eval, t, lags, b, lags, design, target);
            records.emplace_back(fits.p).compute_from(design, b, target);
        }
        const std::vector<size_t> rows(n, b);
        // No minimum is needed here: the check at the top already ensures at least three
        // evaluation rows per stock.
        m = transfer_from_records(fits, records, rows, 0);
    }
    return reduce(m, fits.own, n, weights);
}

std::vector<double> cross_stock_transfer_peak(const Variables& fit, const Variables& eval, size_t lags,
                                              std::span<const int64_t> fit_ends,
                                              std::span<const int64_t> pred_starts) {
    const size_t t_rows = fit.y.rows, n = fit.y.cols;
    // T ≤ L: no evaluation window exists (its start would precede row 0).
    if (n > 0 && t_rows <= lags) return nan_table(n);
    invariant_at_least(n, fit_ends, pred_starts);
    const int64_t t_last = static_cast<int64_t>(t_rows) - 1, l = static_cast<int64_t>(lags);

    std::vector<size_t> last_rows(n);
    std::vector<char> skip(n);
    for (size_t i = 0; i < n; ++i) {
        // The upper bound is applied last and wins. It falls to `lags` or below only when T = lags
        // + 1, and then the stock is skipped.
        const int64_t e = std::min(std::max(fit_ends[i], l + 1), t_last);
        skip[i] = e <= l;
        last_rows[i] = skip[i] ? 0 : static_cast<size_t>(e);
    }
    const OwnFits fits = fit_stocks(fit, lags, last_rows, skip);

    std::vector<StockPrecomputed> records;
    records.reserve(n);
    std::vector<size_t> rows(n);
    std::vector<double> design, target;
    for (size_t j = 0; j < n; ++j) {
        // The latest start still leaves one target row. With T = 10 and lags = 2, a start of 4
        // gives 9 − 4 − 2 + 1 = 4 rows, targets 6 … 9; a start past 7 is pulled back to 7.
        const int64_t s = std::min(std::max<int64_t>(pred_starts[j], 0), t_last - l);
        rows[j] = static_cast<size_t>(t_last - s - l + 1);
        build_design(eval, j, static_cast<size_t>(s) + lags, rows[j], lags, design, target);
        records.emplace_back(fits.p).compute_from(design, rows[j], target);
    }
    // Windows start at different rows per stock, so short ones can occur; those with fewer than
    // three rows are left NaN.
    const auto m = transfer_from_records(fits, records, rows, 3);
    return extract_38_stats(m, fits.own, n);
}

// ---- density peaks -----------------------------------------------------------------

namespace {

// Mean of the max(1, n/2) largest values of a run holding at least
// `min_len` positive values; false when it does not qualify. NaN sorts below
// every number.
bool trimmed_score(std::span<double> run, uint64_t positives, uint64_t min_len, double& score) {
    if (positives < min_len) return false;
    // The run must not be empty, since k is at least 1. For 5, 1, NaN, 3, 2 k is 2 and the score
    // is (5 + 3) / 2 = 4. The sort reorders the caller's buffer.
    const size_t k = std::max<size_t>(1, run.size() / 2);
    std::partial_sort(run.begin(), run.begin() + k, run.end(), NanLastDescending{});
    // Negative zero is the neutral start of a floating-point sum: a run of −0.0 values keeps its
    // sign.
    double s = -0.0;
    for (size_t i = 0; i < k; ++i) s += run[i];
    score = s / static_cast<double>(k);
    return true;
}

int64_t clamp_to_int64(__int128 v) {
    // The 128-bit input lets callers subtract from full-range unsigned values; a window of 0 gives
    // −1, and one beyond the signed range is capped.
    constexpr __int128 lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(std::clamp(v, lo, hi));
}

}  // namespace

DensityPeaks find_density_peaks(const Panel& sell, const Panel& buy, uint64_t window, uint64_t min_len) {
    const size_t t_rows = sell.rows, n = sell.cols;
    if (buy.rows < t_rows)
        throw_value("buy_vol must have at least " + std::to_string(t_rows) + " rows and " + std::to_string(n) +
                    " columns, got shape (" + std::to_string(buy.rows) + ", " + std::to_string(buy.cols) +
                    "): " + length_mismatch_text({"buy_vol", buy.rows}, {"sell_vol", t_rows}, "rows"));
    require_panel("buy_vol", buy, t_rows, n);
    DensityPeaks out;
    // These defaults remain for a stock with no qualifying run. They may lie outside the panel: T
    // = 10 and window = 12 give a start of −2, which `cross_stock_transfer_peak` clamps to 0.
    out.fit_ends.assign(n, clamp_to_int64(static_cast<__int128>(window) - 1));
    out.pred_starts.assign(n, clamp_to_int64(static_cast<__int128>(t_rows) - static_cast<__int128>(window)));
    // A run never holds more than T values: the scratch is bounded by the data.
    std::vector<double> scratch(std::min<uint64_t>(window, t_rows));
    // Copies the run into the shared scratch before scoring, because the sort would otherwise
    // disturb the panel. `to − from` must not exceed the window length or T.
    auto score_run = [&](const Panel& p, size_t j, size_t from, size_t to, double& score) {
        uint64_t positives = 0;
        for (size_t r = from; r < to; ++r) {
            const double v = p(r, j);
            scratch[r - from] = v;
            positives += v > 0.0;
        }
        return trimmed_score(std::span<double>(scratch.data(), to - from), positives, min_len, score);
    };
    for (size_t j = 0; j < n; ++j) {
        double best = -1.0, score = 0.0;
        // Starts at `min_len` because fewer preceding rows could not hold that many positive
        // values.
        for (uint64_t t = min_len; t < t_rows; ++t) {
            // The run is the `window` rows before t, cut off at row 0, and excludes t itself. It
            // is empty when t or the window is 0.
            const size_t a = t > window ? t - window : 0;
            if (a == t) continue;
            // The strict comparison keeps the earliest row on a tie and rejects NaN. `score` is
            // read only after a successful call, so a stale value is never compared.
            if (score_run(sell, j, a, t, score) && score > best) best = score, out.fit_ends[j] = static_cast<int64_t>(t);
        }
        best = -1.0;
        // The first condition keeps the unsigned difference from wrapping. With T = 10 and min_len
        // = 3, u runs from 0 to 6.
        for (uint64_t u = 0; min_len < t_rows && u < t_rows - min_len; ++u) {
            // Forward runs are cut off at the last row, so late starts are scored on fewer values;
            // the saturating sum keeps a huge window from wrapping.
            const size_t b = static_cast<size_t>(std::min<uint64_t>(saturating_add<uint64_t>(u, window), t_rows));
            if (b == u) continue;
            if (score_run(buy, j, u, b, score) && score > best) best = score, out.pred_starts[j] = static_cast<int64_t>(u);
        }
    }
    return out;
}

}  // namespace korvanta::regression
