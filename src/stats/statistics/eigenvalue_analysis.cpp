/*
 * Computes, column by column, the eigenvalue moduli of a difference matrix and gathers them into a
 * row-major result. The matrix entry point checks the row count, then hands analyse_columns a
 * callback that copies one column out and solves it. analyse_columns knows nothing of the
 * callback's mathematics, so other column analyses can reuse its pool and output layout. Failures
 * inside a column become NaN values rather than exceptions.
 */
#include "stats/statistics/eigenvalue_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"
#include "stats/statistics/dense_eigenvalues.hpp"

namespace korvanta::stats {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

std::vector<double> column_of(MatrixView data, size_t c) {
    std::vector<double> x(data.rows);
    for (size_t r = 0; r < data.rows; ++r) x[r] = data(r, c);
    return x;
}

std::vector<double> column_eigen_moduli(const std::vector<double>& x, DifferenceFill fill) {
    const size_t m = x.size();
    if (std::any_of(x.begin(), x.end(), [](double v) { return !std::isfinite(v); }))
        return std::vector<double>(m, kNaN);
    // No two neighbours differ, so the column is constant and its difference matrix is zero. An
    // empty column also leaves here, with an empty result.
    if (std::adjacent_find(x.begin(), x.end(), std::not_equal_to<>()) == x.end()) return std::vector<double>(m, 0.0);
    std::vector<double> d(m * m, 0.0);
    for (size_t i = 0; i < m; ++i) {
        if (fill == DifferenceFill::Full) {
            for (size_t j = 0; j < m; ++j) d[i * m + j] = x[i] - x[j];
        } else {
            for (size_t j = i + 1; j < m; ++j) {
                const double diff = x[i] - x[j];
                d[i * m + j] = diff;
                d[j * m + i] = -diff;
            }
        }
    }
    // Finite inputs can still overflow when subtracted: 1e308 - (-1e308) is infinite.
    // general_eigenvalues rejects such an entry, and the column becomes NaN.
    const auto eigen = general_eigenvalues(d, m);
    if (!eigen) return std::vector<double>(m, kNaN);
    std::vector<double> moduli(m);
    for (size_t i = 0; i < m; ++i) moduli[i] = std::hypot((*eigen)[i].real(), (*eigen)[i].imag());
    std::stable_sort(moduli.begin(), moduli.end(), std::greater<>());
    return moduli;
}

void check_eigen_analysis_rows(size_t rows) {
    if (rows != kEigenAnalysisRows) throw_value("输入矩阵必须有237行，但得到了" + std::to_string(rows) + "行");
}

namespace {
// rows^3 units below which one more thread costs more than it gains: a
// 30-row column (27000 units) takes about 60 microseconds, worth a worker
// lent by the process-wide pool.
constexpr size_t kEigenWorkPerThread = size_t{1} << 14;
}  // namespace

size_t eigen_pool_threads(size_t rows, size_t cols) {
    // A column's analysis costs about rows^3 (its rows x rows eigenproblem).
    const size_t per_column = saturating_mul<size_t>(rows, saturating_mul<size_t>(rows, rows));
    return pool::threads_for_work(std::min<size_t>(cols, 10), saturating_mul<size_t>(per_column, cols),
                                  kEigenWorkPerThread);
}

std::vector<double> analyse_columns(MatrixView data, const std::function<std::vector<double>(size_t)>& column) {
    const size_t m = data.rows, n = data.cols;
    std::vector<double> out(m * n, 0.0);
    pool::DedicatedPool workers(eigen_pool_threads(m, n), "线程池创建失败: ");
    std::vector<std::vector<double>> results(n);
    workers.run([&] {
        // Each task writes only results[c] for its own columns, so the vector of slots needs no
        // lock. The callback itself runs concurrently and must tolerate that.
        pool::parallel_for(n, 1, [&](size_t b, size_t e) {
            for (size_t c = b; c < e; ++c) results[c] = column(c);
        });
    });
    for (size_t c = 0; c < n; ++c)
        for (size_t i = 0; i < m && i < results[c].size(); ++i) out[i * n + c] = results[c][i];
    return out;
}

std::vector<double> matrix_eigenvalue_analysis(MatrixView data, DifferenceFill fill) {
    check_eigen_analysis_rows(data.rows);
    return analyse_columns(data, [&](size_t c) { return column_eigen_moduli(column_of(data, c), fill); });
}

}  // namespace korvanta::stats
