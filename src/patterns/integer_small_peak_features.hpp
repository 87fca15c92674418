// Round-number small-peak features: one row of 91 features per order-book
// snapshot, describing small local peaks and troughs of the last price, the
// book around it, the trades between snapshots, and how close the price is
// to the lines of six round-number grids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::patterns {

constexpr size_t kSmallPeakColumns = 91;
constexpr size_t kBookLevels = 10;

// A row-major matrix of snapshots x levels.
struct BookMatrix {
    std::span<const double> values;
    size_t rows = 0, cols = 0;
    double at(size_t i, size_t j) const { return values[i * cols + j]; }
};

struct SmallPeakInput {
    std::span<const int64_t> trade_times;
    std::span<const double> trade_prices, trade_volumes, trade_turnovers;
    std::span<const int32_t> trade_flags;
    std::span<const int64_t> market_times;
    std::span<const double> last_prices;
    BookMatrix ask_prices, ask_volumes, bid_prices, bid_volumes;
};

struct SmallPeakTable {
    size_t rows = 0;
    std::vector<double> values;  // rows x 91, every cell finite
};

std::vector<std::string> integer_small_peak_feature_names();

SmallPeakTable compute_integer_small_peak_features(const SmallPeakInput& input);

// The finest gap between distinct finite trade prices.
double infer_tick_size(std::span<const double> prices);

// Exponentially weighted mean, factor 0.2, no bias adjustment; non-finite
// values are missing and keep their place in time.
std::vector<double> ewm_mean_adjust_false(std::span<const double> values);

// Minimum (or maximum) of the finite values among the next h elements.
std::vector<double> future_extreme(std::span<const double> values, size_t h, bool minimum);
// Extreme of the centred five-element window when all five are finite.
std::vector<double> centered_rolling_extreme(std::span<const double> values, bool minimum);

}  // namespace korvanta::patterns
