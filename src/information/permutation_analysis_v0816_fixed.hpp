// Permutation-window analysis: every window of a series described by nine
// indicators of all rearrangements of its values (their correlations and a
// fixed-seed k-means clustering).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::permutation_analysis {

inline constexpr size_t kColumns = 9;

// The column names, in output order.
const std::vector<std::string>& column_names();

struct Table {
    std::vector<double> values;  // rows x 9, row-major
    size_t rows = 0;
};

// One row per window; the first four rows and windows with fewer than three
// distinct values are NaN.
Table analyze_sequence_permutations(std::span<const double> sequence, uint64_t window_size, uint64_t n_clusters);

// The nine indicators of one window (at least three distinct values).
std::vector<double> analyze_window(std::span<const double> window, uint64_t n_clusters);

}  // namespace korvanta::permutation_analysis
