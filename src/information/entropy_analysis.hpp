// Shannon entropies (natural logarithm) of continuous, discrete and binned
// data, for one array or for each row or column of a matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/view.hpp"

namespace korvanta::entropy_analysis {

enum class BinMethod { EqualWidth, EqualFrequency };

// The symbol of a float: its fixed-point text with ten fractional digits,
// correctly rounded, the sign kept; "NaN" for every NaN.
std::string continuous_symbol(double value);

double entropy_continuous(View1<double> values);
double entropy_discrete(View1<int64_t> values);
// n_bins > 0 and the method already checked.
double entropy_binned(View1<double> values, uint64_t n_bins, BinMethod method);

std::vector<uint64_t> equal_width_binning(std::span<const double> values, uint64_t n_bins);
std::vector<uint64_t> equal_frequency_binning(std::span<const double> values, uint64_t n_bins);

// The checks and reductions of the entry points, in their fixed order.
// Axis None reduces the whole array to one value (returned alone).
void check_axis(std::optional<int32_t> axis);
void check_n_bins(uint64_t n_bins);
BinMethod parse_bin_method(const std::optional<std::string>& text);

// Continuous entropies of float64 data, discrete ones of int64 data.
std::vector<double> entropy_2d(const View2<double>& m, std::optional<int32_t> axis);
std::vector<double> entropy_2d(const View2<int64_t>& m, std::optional<int32_t> axis);
std::vector<double> binned_entropy_2d(const View2<double>& m, std::optional<int32_t> axis, uint64_t n_bins,
                                      const std::optional<std::string>& bin_method);

}  // namespace korvanta::entropy_analysis
