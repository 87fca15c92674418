// The theme factor set of one parameter combination: every stock's theme on
// the last day of a clustered day sequence, described by 16 base factors and
// a (deviation, deviation change) pair per micro metric.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "themes/kernels.hpp"
#include "themes/kmeans.hpp"

namespace korvanta::themes {

inline constexpr size_t kBaseFactorCount = 16;

// A row-major matrix borrowed from its owner.
struct MatrixView {
    std::span<const double> values;
    size_t rows = 0;
    size_t cols = 0;
    double at(size_t r, size_t c) const { return values[r * cols + c]; }
};

// n_micro: the column count of the first micro matrix (0 without one).
size_t micro_column_count(std::span<const MatrixView> micro);

// Row-major n_stocks x (16 + 2 n_micro) values, NaN where nothing applies.
// Needs n_days >= 1 day results and feature matrices, and micro matrices
// (when given) for every day with n_stocks rows and n_micro columns.
std::vector<double> compute_single_factor_set(std::span<const CachedDayResult> day_results,
                                              std::span<const MatrixView> features_list,
                                              std::span<const MatrixView> micro_metrics_list,
                                              double distance_threshold, size_t n_stocks, size_t n_days,
                                              std::string_view align_method, std::string_view distance_metric,
                                              size_t lookback, KernelArithmetic arithmetic = kBatchArithmetic);

}  // namespace korvanta::themes
