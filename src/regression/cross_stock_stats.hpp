// The 38 statistics per stock of a cross-stock transfer matrix.
//
// M[t][s] (N x N, row-major) is the R² that stock s's model reaches on stock
// t's evaluation data, own[s] the R² of stock s's model on its fitting data.
// Row r of the (38, N) result is statistic r, column i stock i.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace korvanta::regression {

constexpr size_t kCrossStockStats = 38;

std::vector<double> extract_38_stats(std::span<const double> m, std::span<const double> own, size_t n);
// `weights` holds at least n values; a weight is usable when positive and
// finite. With no usable weight (or n = 0) every cell is 0.0.
std::vector<double> extract_38_stats_weighted(std::span<const double> m, std::span<const double> own,
                                              std::span<const double> weights, size_t n);

// Median of the finite entries (NaN with fewer than two).
double median(std::span<const double> values);
// Weighted median of (value, weight) pairs: the first value, in ascending
// order, at which the running weight reaches half the total.
double weighted_median(std::vector<std::pair<double, double>> pairs);
// (mean, standard deviation, skewness, excess kurtosis) of weighted values.
std::array<double, 4> weighted_moments(std::span<const std::pair<double, double>> pairs);
// The same four moments of plain values (NaN entries count and spoil them).
std::array<double, 4> moments(std::span<const double> values);

}  // namespace korvanta::regression
