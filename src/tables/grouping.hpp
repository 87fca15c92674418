// Per-date factor groups and rank correlations over data in long form (one
// row per observation, aligned date, factor and return arrays).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvanta::tables {

// Group 1 .. groups_num of every row within its date, by ascending factor in
// runs of round(c / groups_num) rows (at least 1; the last group takes the
// rest); 0 for a NaN factor or groups_num 0. Dates run on the process pool.
std::vector<int32_t> factor_grouping(std::span<const int64_t> dates, std::span<const double> factors,
                                     uint64_t groups_num);

// 1-based average ranks; ties are exact equality.
std::vector<double> get_ranks(std::span<const double> values);

// Pearson correlation of the average ranks of x and of y; NaN for fewer than
// two pairs or a constant side.
double calculate_rank_correlation(std::span<const double> x, std::span<const double> y);

struct DateCorrelations {
    std::vector<int64_t> dates;  // ascending
    std::vector<double> full, low, high;
};

// Rank correlation of ret and fac per date, over all usable rows and over the
// rows whose fac lies strictly below / above the date's median.
DateCorrelations factor_correlation_by_date(std::span<const int64_t> dates, std::span<const double> ret,
                                            std::span<const double> fac);

}  // namespace korvanta::tables
