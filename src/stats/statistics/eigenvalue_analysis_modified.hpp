// Eigenvalues of the modified difference matrix of every column (signed
// differences above the diagonal, absolute differences below), reported as
// signed real values or moduli, ordered by absolute value.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "stats/matrix.hpp"

namespace korvanta::stats {

// Per-call tally of the ultra analysis; every column increments one counter.
struct FilterStats {
    std::mutex lock;
    uint64_t nan_inf_count = 0;
    uint64_t timeout_count = 0;
    uint64_t other_error_count = 0;
    uint64_t success_count = 0;
};

// A column's values, or the text of the reason it has none.
using ColumnOutcome = std::variant<std::vector<double>, std::string>;

// Base variant, one column: NaN for a non-finite value, zeros for a column
// whose range is below 1e-15, otherwise the reported eigenvalues of D.
std::vector<double> modified_eigenvalue_column(const std::vector<double>& x);

// Ultra variant, one column, by the column's length: skipped above 250 rows,
// exact under a time-out up to 100, a synthetic profile up to 200, a 45-point
// sample up to 250. `timeout` is the exact path's budget (0.5 s in use).
ColumnOutcome compute_modified_eigenvalues_with_stats(const std::vector<double>& x, FilterStats& stats,
                                                      std::chrono::nanoseconds timeout);

// Eigenvalues (real, imaginary) read from the 1x1 and 2x2 diagonal blocks of
// a quasi-upper-triangular k x k matrix, in diagonal order.
std::vector<std::pair<double, double>> extract_eigenvalues_from_quasi_triangular(const std::vector<double>& t,
                                                                                 size_t k);

// ValueError "输入矩阵不能为空，得到形状({}, {})" for an empty matrix.
void check_modified_analysis_shape(size_t rows, size_t cols);

std::vector<double> matrix_eigenvalue_analysis_modified(MatrixView data);

struct UltraResult {
    std::vector<double> values;  // m x n row-major
    uint64_t nan_inf_count = 0, timeout_count = 0, other_error_count = 0, success_count = 0;
};
UltraResult matrix_eigenvalue_analysis_modified_ultra(MatrixView data,
                                                      std::chrono::nanoseconds timeout = std::chrono::milliseconds(500));

// The printed summary of an ultra call over `columns` columns.
std::string filter_summary(const UltraResult& result, size_t columns);

}  // namespace korvanta::stats
