// Python entries of the same-volume peer price statistics: trades in input
// runs or buckets, and orders rebuilt from both order numbers (split by
// side, one row per order, or one row per trade).

#include <utility>
#include <vector>

#include "order_records/order_price_statistics.hpp"
#include "py/entries/order_records/peer_args.hpp"

namespace korvanta::entries {

namespace {

namespace ors = order_records;
using Arrays = peer_args::TradeArrayArgs<int64_t>;

// A rows x 10 matrix; with `empty_is_0x0` a table without rows has shape (0, 0).
py::Object level_matrix(std::vector<double>&& cells, size_t rows, bool empty_is_0x0) {
    // The || binds tighter than the ?:, so the width is 0 only when there are no rows and
    // empty_is_0x0 is set. Three rows give shape (3, 10); no rows give (0, 10), or (0, 0) with the
    // flag.
    return py::array(std::move(cells), {rows, rows || !empty_is_0x0 ? ors::kPriceLevels : 0});
}

// Consumes the table: both buffers are moved out, while rows is a plain count that stays valid for
// the second matrix. Means and stds share one row order, so row i of each describes the same item.
py::Object means_stds_names(ors::PriceStatsTable&& t, bool empty_is_0x0 = false) {
    return py::tuple(level_matrix(std::move(t.means), t.rows, empty_is_0x0),
                     level_matrix(std::move(t.stds), t.rows, empty_is_0x0), ors::price_statistics_column_names());
}

// The variant is a template argument because fastcall takes the entry itself as one, which leaves
// no room for a run-time setting. It decides whether num_buckets is read, and it is passed on to
// the computation.
template <const ors::TradeStatsVariant& Variant>
py::Object trades_impl(const py::Args& args) {
    // Without order numbers, the ask_order and bid_order spans stay empty.
    const Arrays arrays = Arrays::read(args, false);
    // For a variant without buckets num_buckets is not read and stays 0; a bucketed one defaults
    // to 20.
    const auto o = peer_args::read_options(args, 10, "same", Variant.bucketed);
    return means_stds_names(ors::trade_price_statistics(arrays.spans<ors::TradeArrays>(), o.min_count, o.use_flag,
                                                        o.num_buckets, Variant));
}

// Selects the shape of the result for orders rebuilt from trades. SplitBySide returns separate buy
// and sell matrices, PerOrder one row for each order, and PerTrade one row for each input trade.
enum class OrderRows { SplitBySide, PerOrder, PerTrade };

// All three forms read the same arrays and run the same order computation; they part ways only in
// the variant used and in how the finished statistics are laid out.
template <OrderRows Rows>
py::Object orders_impl(const py::Args& args) {
    // Bucketing is tied to the row form: the per-trade output is the one that reads num_buckets
    // and uses the bucketed variant.
    constexpr bool bucketed = Rows == OrderRows::PerTrade;
    const Arrays arrays = Arrays::read(args, true);
    const auto o = peer_args::read_options(args, 10, "same", bucketed);
    // Kept in a variable because the per-trade form needs the trade count again after the
    // computation. The spans view memory owned by arrays.
    const auto trades = arrays.spans<ors::TradeArrays>();
    ors::OrderPriceStatistics stats = ors::order_price_statistics(
        trades, o.min_count, o.use_flag, o.num_buckets, bucketed ? ors::kOrderStatsV2Bucketed : ors::kOrderStatsV2);
    // There is no else, so the split at the end compiles in every form but runs only for
    // SplitBySide. The true makes a result without orders come out as (0, 0).
    if constexpr (Rows == OrderRows::PerOrder) return means_stds_names(std::move(stats.table), true);
    // Statistics are held by order, so the trade count has to be supplied to lay them out by
    // trade. Five trades forming three orders give five rows here, against three in the per-order
    // form. Without trades the shape is (0, 10), as the flag is left at false.
    if constexpr (Rows == OrderRows::PerTrade) return means_stds_names(ors::rows_per_trade(stats, trades.volume.size()));
    ors::SideTables sides = ors::split_by_side(stats);
    // Each side has its own row count, which applies to its means and its stds alike.
    const size_t buys = sides.buy.rows, sells = sides.sell.rows;
    // The tuple has five items, grouped by statistic and then by side. A side without orders gives
    // (0, 0) matrices even when the other side has rows.
    return py::tuple(level_matrix(std::move(sides.buy.means), buys, true),
                     level_matrix(std::move(sides.sell.means), sells, true),
                     level_matrix(std::move(sides.buy.stds), buys, true),
                     level_matrix(std::move(sides.sell.stds), sells, true), ors::price_statistics_column_names());
}

constexpr char kBaseDoc[] =
    "calculate_trade_price_statistics_by_volume(volume, exchtime, price, flag, min_count=..., use_flag=...)\n--\n\n";
constexpr char kV2Doc[] =
    "calculate_trade_price_statistics_by_volume_v2(volume, exchtime, price, flag, ask_order, bid_order, "
    "min_count=..., use_flag=...)\n--\n\n";
constexpr char kOptimizedDoc[] =
    "calculate_trade_price_statistics_by_volume_optimized(volume, exchtime, price, flag, min_count=..., "
    "use_flag=...)\n--\n\n"
    "calculate_trade_price_statistics_by_volume 的高性能版本：预先排序时间索引，"
    "用二分查找定位最近的记录，批量计算各百分比档位的统计量，适用于高频和大规模数据。";
constexpr char kUltraFastDoc[] =
    "calculate_trade_price_statistics_by_volume_ultra_fast(volume, exchtime, price, flag, min_count=..., "
    "use_flag=...)\n--\n\n"
    "终极优化版本：目标是在 1 秒内处理 13 万条记录。";
constexpr char kV3Doc[] =
    "calculate_trade_price_statistics_by_volume_v3(volume, exchtime, price, flag, min_count=..., "
    "use_flag=...)\n--\n\n"
    "终极优化版本（V3）：目标是在 1 秒内处理 13 万条记录。每个成交量组内预先按时间排序，"
    "通过查找定位邻近记录，所有百分比档位一次批量计算。";
constexpr char kBucketedDoc[] =
    "calculate_trade_price_statistics_by_volume_bucketed(volume, exchtime, price, flag, min_count=..., "
    "use_flag=..., num_buckets=...)\n--\n\n";
constexpr char kBucketedV3Doc[] =
    "calculate_trade_price_statistics_by_volume_bucketed_v3(volume, exchtime, price, flag, min_count=..., "
    "use_flag=..., num_buckets=...)\n--\n\n"
    "分桶价格统计的快速版本，面向约 13 万条成交：每个成交量组内预先按时间排序，"
    "二分查找邻近记录，所有百分比档位一次批量计算，只对需要的元素做部分排序。";
constexpr char kV2BucketedDoc[] =
    "calculate_trade_price_statistics_by_volume_v2_bucketed(volume, exchtime, price, flag, ask_order, "
    "bid_order, min_count=..., use_flag=..., num_buckets=...)\n--\n\n";
// In the docstring's example the totals are 200 for bid 2001, 400 for ask 1001 and 100 for bid
// 2002, so ascending volume puts the rows in the order 2002, 2001, 1001.
constexpr char kOrderLevelDoc[] =
    "calculate_trade_price_statistics_by_volume_order_level(volume, exchtime, price, flag, ask_order, "
    "bid_order, min_count=..., use_flag=...)\n--\n\n"
    "calculate_trade_price_statistics_by_volume_v2 的订单级输出版本：每个订单一行，"
    "同一订单的多笔成交不会产生重复行。\n\n"
    "订单聚合：按 ask_order 与 bid_order 的编号把成交聚合成订单（编号 0 表示无订单），"
    "订单的成交量为其各笔成交量之和，价格为成交量加权均价，时间为最后一笔成交的时间，"
    "方向为该编号首次出现的一侧。\n\n"
    "参数：volume、exchtime（纳秒）、price、flag（不使用）、ask_order、bid_order；"
    "min_count 为最少同侧订单数，默认 10；use_flag 为 \"same\"（同方向）或 \"diff\"（反方向）。\n\n"
    "返回 (means, stds, names)：means 与 stds 的形状为 (订单数, 10)，"
    "行按订单总量升序、再按最后成交时间升序排列；names 为 20 个列名。\n\n"
    "示例：volume=[100, 100, 200, 200, 100]，ask_order=[0, 0, 1001, 1001, 0]，"
    "bid_order=[2001, 2001, 0, 0, 2002]，min_count=2 时得到 3 个订单，结果形状为 (3, 10)。";

}  // namespace

const py::Function& calculate_trade_price_statistics_by_volume =
    py::fastcall<trades_impl<ors::kTradeStatsBase>, kBaseDoc>();
// Callers unpack five items from this function, but three from the order-level and per-trade
// functions.
const py::Function& calculate_trade_price_statistics_by_volume_v2 =
    py::fastcall<orders_impl<OrderRows::SplitBySide>, kV2Doc>();
const py::Function& calculate_trade_price_statistics_by_volume_order_level =
    py::fastcall<orders_impl<OrderRows::PerOrder>, kOrderLevelDoc>();
const py::Function& calculate_trade_price_statistics_by_volume_optimized =
    py::fastcall<trades_impl<ors::kTradeStatsOptimized>, kOptimizedDoc>();
// Uses the same instantiation as the optimized function, so the two differ only in name and
// docstring, and a change to that variant affects both.
const py::Function& calculate_trade_price_statistics_by_volume_ultra_fast =
    py::fastcall<trades_impl<ors::kTradeStatsOptimized>, kUltraFastDoc>();
const py::Function& calculate_trade_price_statistics_by_volume_v3 =
    py::fastcall<trades_impl<ors::kTradeStatsV3>, kV3Doc>();
const py::Function& calculate_trade_price_statistics_by_volume_bucketed =
    py::fastcall<trades_impl<ors::kTradeStatsBucketed>, kBucketedDoc>();
// Besides adding buckets, this returns rows by trade instead of the side split that v2 returns.
const py::Function& calculate_trade_price_statistics_by_volume_v2_bucketed =
    py::fastcall<orders_impl<OrderRows::PerTrade>, kV2BucketedDoc>();
const py::Function& calculate_trade_price_statistics_by_volume_bucketed_v3 =
    py::fastcall<trades_impl<ors::kTradeStatsBucketedV3>, kBucketedV3Doc>();

}  // namespace korvanta::entries
