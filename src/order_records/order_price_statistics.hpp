// Same-volume peer price statistics: for every trade or order, the mean and
// the population deviation of the prices of its peers nearest in time, at
// ten percent levels.
//
// One implementation serves every variant. A variant is a row of parameters:
// the unit (trades, or orders rebuilt from both order numbers), the grouping
// (runs in input order, exact runs after sorting, volume buckets), what the
// `use_flag` texts select, and the statistics method:
// - two-pass: every peer of the rule counts, a member needs at least
//   `min_count` peers, and the deviation is taken around the mean in a second
//   pass;
// - running sums: only "same" and "diff" compute, the chosen side list must
//   hold more than `min_count` entries, and the deviation comes from the sums
//   of prices and squared prices (never negative).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "order_records/peer_groups.hpp"

namespace korvanta::order_records {

inline constexpr size_t kPriceLevels = 10;
// The percent levels: the nearest 1 %, 2 %, ..., 50 % of the peers.
inline constexpr std::array<double, kPriceLevels> kPercentLevels{0.01, 0.02, 0.03, 0.04, 0.05,
                                                                 0.1,  0.2,  0.3,  0.4,  0.5};

// "价格均值_1%" ... "价格均值_50%", then "价格标准差_1%" ... "价格标准差_50%".
std::vector<std::string> price_statistics_column_names();

enum class StatsMethod { TwoPass, RunningSums };
enum class TimeScale { DivideBy1e9, MultiplyBy1e9Inverse };

// Means and deviations, rows x kPriceLevels each, NaN where not computed.
struct PriceStatsTable {
    size_t rows = 0;
    std::vector<double> means, stds;
    explicit PriceStatsTable(size_t n = 0);
    double* mean_row(size_t r) { return means.data() + r * kPriceLevels; }
    double* std_row(size_t r) { return stds.data() + r * kPriceLevels; }
};

struct TradeArrays {
    std::span<const double> volume;
    std::span<const int64_t> exchtime;
    std::span<const double> price;
    std::span<const int32_t> flag;
    std::span<const int64_t> ask_order, bid_order;
};

struct TradeStatsVariant {
    PeerTexts texts;
    StatsMethod method;
    TimeScale scale;
    bool bucketed;  // bucket runs after sorting, else runs of equal volume in input order
};

// The trade variants; rows are the trades in input order.
inline constexpr TradeStatsVariant kTradeStatsBase{{PeerChoice::All, PeerChoice::All}, StatsMethod::TwoPass,
                                                   TimeScale::DivideBy1e9, false};
inline constexpr TradeStatsVariant kTradeStatsOptimized{{PeerChoice::All, PeerChoice::Nothing},
                                                        StatsMethod::TwoPass, TimeScale::DivideBy1e9, false};
inline constexpr TradeStatsVariant kTradeStatsV3{{PeerChoice::Nothing, PeerChoice::Nothing},
                                                 StatsMethod::RunningSums, TimeScale::MultiplyBy1e9Inverse, false};
inline constexpr TradeStatsVariant kTradeStatsBucketed{{PeerChoice::All, PeerChoice::All}, StatsMethod::TwoPass,
                                                       TimeScale::DivideBy1e9, true};
inline constexpr TradeStatsVariant kTradeStatsBucketedV3{{PeerChoice::Nothing, PeerChoice::Nothing},
                                                         StatsMethod::RunningSums,
                                                         TimeScale::MultiplyBy1e9Inverse, true};

PriceStatsTable trade_price_statistics(const TradeArrays& trades, uint64_t min_count, std::string_view use_flag,
                                       uint64_t num_buckets, const TradeStatsVariant& variant);

struct OrderStatsVariant {
    PeerTexts texts;
    StatsMethod method;
    bool bucketed;  // bucket runs of the order totals, else exact runs
};

// Orders from both order numbers, sorted by (total volume, last time) with
// rows in that order (v2, order level), or bucketed with rows per trade.
inline constexpr OrderStatsVariant kOrderStatsV2{{PeerChoice::Nothing, PeerChoice::Nothing},
                                                 StatsMethod::RunningSums, false};
inline constexpr OrderStatsVariant kOrderStatsV2Bucketed{{PeerChoice::All, PeerChoice::All}, StatsMethod::TwoPass,
                                                         true};

struct OrderPriceStatistics {
    PriceStatsTable table;            // one row per order in sorted order
    std::vector<Side> sides;          // side of each sorted order
    std::vector<size_t> ask_row, bid_row;  // per trade: the row of its ask / bid order, or kNone
};

OrderPriceStatistics order_price_statistics(const TradeArrays& trades, uint64_t min_count,
                                            std::string_view use_flag, uint64_t num_buckets,
                                            const OrderStatsVariant& variant);

// The rows of buy orders and of sell orders, each in sorted order.
struct SideTables {
    PriceStatsTable buy, sell;
};
SideTables split_by_side(const OrderPriceStatistics& stats);

// One row per trade: its bid order's row, else its ask order's row, else NaN.
PriceStatsTable rows_per_trade(const OrderPriceStatistics& stats, size_t trades);

}  // namespace korvanta::order_records
