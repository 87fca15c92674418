// Second-generation pattern features: eight per-trade sequences (trading
// intensity, rhythm, order-number digits, buy share, order reuse and
// order-number order), each turned into difference series that compare what
// precedes a trade with what follows it; 43 columns with the family summary
// of microstructure_pattern_features.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "patterns/microstructure_pattern_features.hpp"

namespace korvanta::patterns {

PatternResult microstructure_pattern_features_v2(const PatternTrades& trades, size_t window, size_t marginal);
std::vector<std::string> pattern_v2_feature_names();

// ---- sequences ------------------------------------------------------------------

std::vector<double> trade_density(std::span<const int64_t> times);
std::vector<double> trade_rhythm(std::span<const int64_t> times);
std::vector<double> ten_buy_ratio(std::span<const int32_t> flags);
std::vector<double> order_fragmentation(std::span<const int64_t> bid, std::span<const int64_t> ask);
std::vector<double> order_concentration(std::span<const int64_t> bid, size_t window);

// ---- constructions (each returns a NaN-filled series with its defined cells) ---

std::vector<double> construct_cumulative_vs_immediate(std::span<const double> x, size_t marginal);
std::vector<double> construct_symmetric_expansion(std::span<const double> x, size_t window);
std::vector<double> construct_exponential_weighted(std::span<const double> x);
// Back-forward difference of window w: mean of the w values before j minus
// the mean of up to w values from j on (0 where undefined by length, NaN for w = 0).
std::vector<double> back_forward_difference(std::span<const double> x, size_t window);
std::vector<double> construct_curvature_peak(std::span<const double> x, size_t window);
std::vector<double> construct_ar_residual(std::span<const double> x, size_t window);
std::vector<double> construct_diff_of_diff(std::span<const double> x, size_t window);

}  // namespace korvanta::patterns
