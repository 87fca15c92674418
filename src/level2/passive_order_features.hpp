// Passive-order features: per window between consecutive snapshot times,
// statistics of the resting orders that the window's aggressive trades hit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::passive_order_features {

// One stock-day of trades (parallel sequences; `times` sets the number of
// trades, the others must reach as far as a window reads) and the snapshot
// times that bound the windows.
struct PassiveOrderInput {
    std::span<const int64_t> trade_times;
    std::span<const int32_t> trade_flags;
    std::span<const int64_t> trade_bid_orders;
    std::span<const int64_t> trade_ask_orders;
    std::span<const int64_t> trade_volumes;
    std::span<const int64_t> market_times;
};

struct PassiveOrderOptions {
    bool compute_direction_ratio = true;
    bool compute_flag_ratio = true;
};

// Row-major table: one row per window, one column per name.
struct FeatureTable {
    std::vector<double> values;
    size_t rows = 0;
    std::vector<std::string> names;
};

// Column names in column order: series prefix, "_", statistic suffix.
std::vector<std::string> get_column_names(const PassiveOrderOptions& options);

// The feature table. Throws the internal-failure error when a window reaches
// a trade index beyond one of the trade sequences.
FeatureTable calculate_passive_order_features(const PassiveOrderInput& input,
                                              const PassiveOrderOptions& options);

}  // namespace korvanta::passive_order_features
