// Time-gap and price-percentile indicators over same-volume peers.
//
// For every trade or order with enough peers: the gap to the nearest peer,
// the mean gaps to the nearest share of peers at ten levels and to all of
// them, and the position of the unit's own price among the lowest peer prices
// at ten levels. One core serves every variant, which is a row of parameters:
// the unit (trades; orders of the active side keyed by number and flag;
// orders of both order numbers with the side first met), the grouping (runs
// in input order, exact runs after sorting, volume buckets) and the rows
// (per trade, through its active order or its bid-over-ask order). The v3
// variant keeps integer nanoseconds and takes at most 50 walked peers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::order_records {

inline constexpr size_t kIndicatorColumns = 22;
inline constexpr size_t kOrderColumns = 27;
using LevelTable = std::array<double, 10>;

inline constexpr LevelTable kGapLevels{0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5};
inline constexpr LevelTable kGapLevelsV3{0.01, 0.02, 0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.40, 0.50};
inline constexpr LevelTable kPricePositionLevels{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};

std::vector<std::string> order_column_names();     // 27 names; the first 22 name the trade indicators
std::vector<std::string> order_column_names_v3();  // 27 names of the v3 indicators

// The indicator kernel. `gaps` are the n peer gaps in ascending order; of the
// n peer prices, `below` lie under the unit's own price and `at_or_below` do
// not exceed it. Fills columns 0 to 21 of `row`; writes nothing when n = 0.
void fill_indicators(double* row, std::span<const double> gaps, size_t below, size_t at_or_below,
                     const LevelTable& gap_levels);

struct IndicatorArrays {
    std::span<const double> volume, exchtime, price;  // exchtime: float64 nanoseconds
    std::span<const int32_t> flag;
    std::span<const int64_t> ask_order, bid_order;
};

// A row-major table of one row per trade.
struct IndicatorTable {
    size_t rows = 0, cols = 0;
    std::vector<double> values;
};

// Trades against the trades of their run of equal volume in input order: (N, 22).
IndicatorTable trade_indicators(const IndicatorArrays& trades, uint64_t min_count, std::string_view use_flag);

enum class IndicatorOrders {
    ActiveSide,  // keyed by (active order number, flag); the row shows the trade's active order
    BothSides,   // keyed by number, side first met; the row shows the bid order over the ask order
};

// Orders against the orders of equal total volume, or of the same bucket
// when `bucketed`: (N, 27).
IndicatorTable order_indicators(const IndicatorArrays& trades, uint64_t min_count, std::string_view use_flag,
                                IndicatorOrders orders, bool bucketed, uint64_t num_buckets);

// The v3 variant: orders of both sides in integer nanoseconds, at most 50
// peers reached by alternating steps outward in member order: (N, 27).
IndicatorTable order_indicators_v3(const IndicatorArrays& trades, uint64_t min_count, std::string_view use_flag);

}  // namespace korvanta::order_records
