// Eigenvalue moduli of the pairwise difference matrix M[i][j] = x[i] - x[j]
// of every column of a 237-row block, largest first.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "stats/matrix.hpp"

namespace korvanta::stats {

inline constexpr size_t kEigenAnalysisRows = 237;

// How the difference matrix is filled: every entry on its own, or each
// difference once with its negation mirrored (the same matrix for finite
// columns).
enum class DifferenceFill { Full, Mirrored };

// One column's result: its 237 moduli, descending; 237 zeros for a constant
// column; 237 NaN for a column holding a non-finite value (or whose
// differences overflow, or whose iterations do not converge).
std::vector<double> column_eigen_moduli(const std::vector<double>& x, DifferenceFill fill);

// ValueError "输入矩阵必须有237行，但得到了{}行" unless data has 237 rows.
void check_eigen_analysis_rows(size_t rows);

// Runs column(c) -> m values for every column on a pool of
// eigen_pool_threads(m, n) threads built for the call and writes them into
// an m x n row-major matrix. Shared by the difference-matrix analyses.
std::vector<double> analyse_columns(MatrixView data, const std::function<std::vector<double>(size_t)>& column);

// Threads of the dedicated pool of a column-wise eigenvalue analysis of
// rows x cols: one per column, at most 10, as many as the work gains from.
size_t eigen_pool_threads(size_t rows, size_t cols);

// The 237 x n result of the analysis.
std::vector<double> matrix_eigenvalue_analysis(MatrixView data, DifferenceFill fill);

// Column c of a row-major matrix.
std::vector<double> column_of(MatrixView data, size_t c);

}  // namespace korvanta::stats
