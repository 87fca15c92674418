// A rule-based reading of fitted Hawkes indicators: levels, interpretations,
// an overall market state and trading suggestions as fixed texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::dynamics {

struct HawkesReading {
    double branching_ratio = 0.0;
    std::string branching_level;
    std::string branching_interpretation;
    double cluster_size_score = 0.0;
    std::string cluster_interpretation;
    double market_memory_score = 0.0;
    std::string memory_interpretation;
    std::string overall_market_state;
    std::vector<std::string> trading_suggestions;
    int64_t total_clusters = 0;
    int64_t large_clusters_10 = 0;
    int64_t max_cluster_size = 0;
};

HawkesReading analyze_hawkes_indicators(double mu, double beta, double branching_ratio, double expected_cluster_size,
                                        double half_life, std::span<const int32_t> cluster_sizes);

// Fixed notation with `decimals` digits of the exact decimal value, ties to
// even; "NaN", "inf" and "-inf" for the special values.
std::string format_fixed(double value, int decimals);

}  // namespace korvanta::dynamics
