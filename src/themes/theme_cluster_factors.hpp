// Theme factors of one parameter combination, every day clustered cold.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "themes/theme_cluster_factors_batch.hpp"

namespace korvanta::themes {

// n_stocks x (16 + 2 n_micro) values of the last day; `days` has been
// checked with check_day_series.
std::vector<double> single_combination_factors(const DaySeries& days, uint64_t k, std::string_view align_method,
                                               std::string_view distance_metric, double distance_threshold,
                                               uint64_t lookback);

}  // namespace korvanta::themes
