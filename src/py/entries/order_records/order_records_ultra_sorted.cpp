// Python entries of the time-gap and price-percentile indicators: trades in
// input runs; active-side orders; orders of both order numbers (all peers,
// or the v3 walk); each of the order kinds also over volume buckets.

#include <string>
#include <utility>

#include "order_records/order_records_ultra_sorted.hpp"
#include "py/entries/order_records/peer_args.hpp"

namespace korvanta::entries {

namespace {

namespace ors = order_records;
using Arrays = peer_args::TradeArrayArgs<double>;

// Computes time-gap and price-percentile indicators and returns them as a matrix with matching
// column names. The enum picks, at compile time, what a row stands for and which computation runs;
// a second flag adds volume buckets for the order kinds. Every entry follows one path: read the
// arrays and then the peer options, fill an IndicatorTable, trim the names to the table's width,
// and move both into a tuple.
enum class Unit { Trades, ActiveOrders, BothSideOrders, BothSideOrdersV3 };

// Bucketed defaults to false, so the plain entries name just their unit.
template <Unit U, bool Bucketed = false>
py::Object indicators_impl(const py::Args& args) {
    // Order numbers are required for every unit except Trades, whose Python signature has no such
    // arguments.
    const Arrays arrays = Arrays::read(args, U != Unit::Trades);
    // The defaults here are 100 peers and "ignore", unlike the 10 and "same" of the price
    // statistics that share this reader.
    const auto o = peer_args::read_options(args, 100, "ignore", Bucketed);
    const auto trades = arrays.spans<ors::IndicatorArrays>();
    // Declared ahead of the branches because each if constexpr arm has its own scope, and the
    // packing below needs the table whichever arm ran.
    ors::IndicatorTable table;
    // Bucketed and num_buckets reach only the last call. Trades and BothSideOrdersV3 have no
    // bucketed computation, so the bucketed entries below use the other two units.
    if constexpr (U == Unit::Trades) table = ors::trade_indicators(trades, o.min_count, o.use_flag);
    else if constexpr (U == Unit::BothSideOrdersV3) table = ors::order_indicators_v3(trades, o.min_count, o.use_flag);
    else
        table = ors::order_indicators(
            trades, o.min_count, o.use_flag,
            U == Unit::ActiveOrders ? ors::IndicatorOrders::ActiveSide : ors::IndicatorOrders::BothSides, Bucketed,
            o.num_buckets);
    // The v3 walk has its own column layout and so its own name list; trades borrow the list of
    // the other order kinds.
    std::vector<std::string> names = U == Unit::BothSideOrdersV3 ? ors::order_column_names_v3()
                                                                 : ors::order_column_names();
    // Keeps one name for each column. A table narrower than the list drops names from the end, so
    // its columns must be a leading part of the full layout: a list a, b, c with two columns
    // becomes a, b. A wider table would gain empty names.
    names.resize(table.cols);
    // Only the value buffer is moved from the table; rows and cols are plain counts and remain
    // readable for the shape.
    return py::tuple(py::array(std::move(table.values), {table.rows, table.cols}), std::move(names));
}

constexpr char kTradeDoc[] =
    "calculate_trade_time_gap_and_price_percentile_ultra_sorted(volume, exchtime, price, flag, min_count=..., "
    "use_flag=...)\n--\n\n";
constexpr char kBaseDoc[] =
    "calculate_order_time_gap_and_price_percentile_ultra_sorted(volume, exchtime, price, flag, ask_order, "
    "bid_order, min_count=..., use_flag=...)\n--\n\n";
constexpr char kV6Doc[] =
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v6(volume, exchtime, price, flag, ask_order, "
    "bid_order, min_count=..., use_flag=...)\n--\n\n"
    "订单时间间隔与价格分位数计算的第 6 版大数据优化：\n"
    "1. 在预先排序的时间索引中二分查找；\n"
    "2. 价格分位数用线性查找代替排序；\n"
    "3. 预先分配内存；\n"
    "4. 复杂度从 O(n² log n) 降到 O(n log n)。";
constexpr char kV3Doc[] =
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v3(volume, exchtime, price, flag, ask_order, "
    "bid_order, min_count=..., use_flag=...)\n--\n\n"
    "订单时间间隔与价格分位数的超高性能版本 V3。\n\n"
    "参数：volume 成交量；exchtime 成交时间（纳秒）；price 成交价格；flag 买卖标志（V3 中忽略）；"
    "ask_order 卖单编号；bid_order 买单编号；min_count 最少同量订单数，默认 100；"
    "use_flag 同伴选择策略：\"same\"、\"diff\" 或 \"ignore\"，默认 \"ignore\"。\n\n"
    "返回：元组 (形状为 (n, 27) 的数组, 列名列表)。";
constexpr char kBucketedDoc[] =
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed(volume, exchtime, price, flag, "
    "ask_order, bid_order, min_count=..., use_flag=..., num_buckets=...)\n--\n\n";
constexpr char kV2BucketedDoc[] =
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed(volume, exchtime, price, flag, "
    "ask_order, bid_order, min_count=..., use_flag=..., num_buckets=...)\n--\n\n";
constexpr char kV2Doc[] =
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2(volume, exchtime, price, flag, ask_order, "
    "bid_order, min_count=..., use_flag=...)\n--\n\n";

}  // namespace

const py::Function& calculate_trade_time_gap_and_price_percentile_ultra_sorted =
    py::fastcall<indicators_impl<Unit::Trades>, kTradeDoc>();
// Rows are orders of the active side only, whereas v2, v3 and v6 build orders from both order
// numbers.
const py::Function& calculate_order_time_gap_and_price_percentile_ultra_sorted =
    py::fastcall<indicators_impl<Unit::ActiveOrders>, kBaseDoc>();
// v6 and v2 are one computation: every same-volume peer of an order of both sides.
const py::Function& calculate_order_time_gap_and_price_percentile_ultra_sorted_v6 =
    py::fastcall<indicators_impl<Unit::BothSideOrders>, kV6Doc>();
const py::Function& calculate_order_time_gap_and_price_percentile_ultra_sorted_v3 =
    py::fastcall<indicators_impl<Unit::BothSideOrdersV3>, kV3Doc>();
// Same orders as the base function, with peers drawn from volume buckets; num_buckets defaults to
// 20.
const py::Function& calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed =
    py::fastcall<indicators_impl<Unit::ActiveOrders, true>, kBucketedDoc>();
// The bucketed counterpart of v2, not of the base function: orders come from both sides.
const py::Function& calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed =
    py::fastcall<indicators_impl<Unit::BothSideOrders, true>, kV2BucketedDoc>();
const py::Function& calculate_order_time_gap_and_price_percentile_ultra_sorted_v2 =
    py::fastcall<indicators_impl<Unit::BothSideOrders>, kV2Doc>();

}  // namespace korvanta::entries
