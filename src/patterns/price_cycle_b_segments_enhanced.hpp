// Price-grid segment features: for every level of a price grid, the trades at
// which the price first falls clearly below it (drops) and first rises
// clearly above it (rises) cut the day into segments between consecutive
// events of one kind; each segment is measured (23 measures, with the order
// book rebuilt from long-form level rows) and the segments of one level are
// reduced to six statistics per measure. Drops make the buy side (bid depth),
// rises the sell side (ask depth).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvanta::patterns {

constexpr size_t kSegmentMeasures = 23;
constexpr size_t kSegmentAggregates = kSegmentMeasures * 6;
// The stepped grid refuses to grow beyond this many levels.
constexpr double kMaxGridLevels = 10'000'000;

struct CycleTrades {
    std::span<const int64_t> times;
    std::span<const double> prices, volumes;
    std::span<const int32_t> flags;
};

// Long-form book rows of one side: one row per (snapshot time, level).
struct BookRows {
    std::span<const int64_t> times;
    std::span<const double> prices, volumes;
    std::span<const int32_t> levels;
};

struct BookLevel {
    double price, volume;
    int32_t level;
};
struct Snapshot {
    std::vector<BookLevel> bids, asks;  // ascending level number
    int64_t time;
};

enum class CycleSides { both, buy, sell };

struct CycleOptions {
    double tick = 0.01;
    double drop_threshold = 0.0;
    double rise_threshold = 0.0;
    bool use_trade_prices_as_grid = false;
    std::optional<std::span<const double>> price_grid;
    CycleSides sides = CycleSides::both;
};

struct CycleResult {
    std::vector<double> prices;
    std::vector<std::string> buy_names, sell_names;
    std::vector<double> buy_features, sell_features;  // levels x 138, NaN rows where no aggregate
    std::vector<double> buy_counts, sell_counts;
};

// ValueError texts of mismatched trade and book-row lengths.
void require_cycle_lengths(const CycleTrades& trades, const BookRows& bid, const BookRows& ask);

CycleResult compute_price_cycle_features(const CycleTrades& trades, const BookRows& bid, const BookRows& ask,
                                         const CycleOptions& options);

// ---- building blocks --------------------------------------------------------

std::vector<double> build_price_grid(std::span<const double> prices, double tick);
// Levels from floor(min / tick) * tick up to the largest price, one tick apart.
std::vector<double> build_stepped_grid(std::span<const double> prices, double tick);
std::vector<Snapshot> build_snapshots(const BookRows& bid, const BookRows& ask);
std::vector<std::string> segment_feature_names(bool buy_side);
// Six statistics per measure over the segments' values of that measure.
std::vector<double> enhanced_aggregate_metrics(const std::vector<std::vector<double>>& segments);

}  // namespace korvanta::patterns
