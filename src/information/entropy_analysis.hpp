// Shannon entropies (natural logarithm) of continuous, discrete and binned
// data, for one array or for each row or column of a matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvanta::entropy_analysis {

enum class BinMethod { EqualWidth, EqualFrequency };

// A strided view of one array, row or column.
struct Strided {
    const char* data = nullptr;
    size_t size = 0;
    ptrdiff_t stride = 0;  // in bytes
    template <class T>
    T at(size_t i) const {
        return *reinterpret_cast<const T*>(data + static_cast<ptrdiff_t>(i) * stride);
    }
};

// A 2-D array by its strides.
struct Matrix {
    const char* data = nullptr;
    size_t rows = 0, cols = 0;
    ptrdiff_t row_stride = 0, col_stride = 0;
    Strided row(size_t i) const { return {data + static_cast<ptrdiff_t>(i) * row_stride, cols, col_stride}; }
    Strided column(size_t j) const { return {data + static_cast<ptrdiff_t>(j) * col_stride, rows, row_stride}; }
};

// The symbol of a float: its fixed-point text with ten fractional digits,
// correctly rounded, the sign kept; "NaN" for every NaN.
std::string continuous_symbol(double value);

double entropy_continuous(Strided values);
double entropy_discrete(Strided values);
// n_bins > 0 and the method already checked.
double entropy_binned(Strided values, uint64_t n_bins, BinMethod method);

std::vector<uint64_t> equal_width_binning(std::span<const double> values, uint64_t n_bins);
std::vector<uint64_t> equal_frequency_binning(std::span<const double> values, uint64_t n_bins);

// The checks and reductions of the entry points, in their fixed order.
// Axis None reduces the whole array to one value (returned alone).
void check_axis(std::optional<int32_t> axis);
void check_n_bins(uint64_t n_bins);
BinMethod parse_bin_method(const std::optional<std::string>& text);

enum class Kind { Continuous, Discrete };
std::vector<double> entropy_2d(const Matrix& m, std::optional<int32_t> axis, Kind kind);
std::vector<double> binned_entropy_2d(const Matrix& m, std::optional<int32_t> axis, uint64_t n_bins,
                                      const std::optional<std::string>& bin_method);

}  // namespace korvanta::entropy_analysis
