// Cross-day order pairing: rebuilds the orders of two trading days from their
// trades, pairs each of today's orders with yesterday's order of the nearest
// order number within a relative tolerance, and tabulates per pair the
// differences of the two orders and of the market around each of them.
//
// Every difference column holds yesterday's value minus today's value; an
// "abs_" column holds the absolute value of the column named by the rest.
//
// One core (`compute_pair_table`) serves every calculator: the side-aware
// ones (orders of the active side only, buys paired with buys), the
// direction-agnostic ones (orders of both sides, paired regardless of side),
// with or without the five market measures, evaluated per pair or cached per
// order (the two give equal tables).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::order_pair {

constexpr int32_t kBuyFlag = 66;
constexpr int32_t kSellFlag = 83;
// Columns of a trade matrix: time, price, volume, turnover, flag, bid, ask.
constexpr size_t kTradeColumns = 7;

// One trade with 64-bit fields.
struct WideTradeRecord {
    double time_sec = 0;
    double price = 0;
    double volume = 0;
    double turnover = 0;
    int64_t bid_order = 0;
    int64_t ask_order = 0;
    int32_t flag = 0;
};

// One day's trades in ascending time order, as parallel columns.
struct SortedTrades {
    std::vector<double> times, prices, volumes, turnovers;
    std::vector<int32_t> flags;
    std::vector<int64_t> bid_orders, ask_orders;

    // Stable by time; trades without a time (NaN) go last, in input order.
    static SortedTrades from_records(std::span<const WideTradeRecord> records);
    size_t size() const { return times.size(); }
};

// One order rebuilt from the trades in which its number occurs. Only sums
// are kept, each added up in input order.
struct OrderInfo {
    __int128 counterparty_sum = 0;  // exact where a 64-bit sum would overflow
    double buy_amount = 0;          // volume x price of its buyer-initiated trades (flag 66)
    double sell_amount = 0;         // ... and of its seller-initiated ones (flag 83)
    int64_t order_id = 0;
    double total_turnover = 0;
    double total_volume = 0;
    double vwap = 0;
    double first_time = 0;
    double last_time = 0;
    double mid_time = 0;
    uint64_t trade_count = 0;
    bool is_buy = false;
};

using OrderMap = boost::unordered_flat_map<int64_t, OrderInfo>;
// Per order number: the ascending numbers of the orders active at the same time.
using ShadowMap = boost::unordered_flat_map<int64_t, std::vector<int64_t>>;

// The shadow lists of chosen orders in one buffer: list k is
// ids[first[k], last[k]).
struct ShadowLists {
    std::vector<uint64_t> first, last;
    std::vector<int64_t> ids;
    std::span<const int64_t> list(size_t k) const {
        return std::span<const int64_t>(ids).subspan(first[k], last[k] - first[k]);
    }
};

// ---- records ---------------------------------------------------------------

[[noreturn]] void throw_too_few_columns(size_t columns);

// One record per matrix row; `at(i, j)` reads element (i, j) of a float64
// trade matrix of any layout. A matrix with rows needs at least 7 columns.
template <class At>
std::vector<WideTradeRecord> parse_trades(size_t rows, size_t cols, At&& at) {
    std::vector<WideTradeRecord> out;
    if (rows == 0) return out;
    if (cols < kTradeColumns) throw_too_few_columns(cols);
    out.resize(rows);
    for (size_t i = 0; i < rows; ++i) {
        WideTradeRecord& r = out[i];
        r.time_sec = at(i, 0);
        r.price = at(i, 1);
        r.volume = at(i, 2);
        r.turnover = at(i, 3);
        r.flag = saturating_cast<int32_t>(static_cast<double>(at(i, 4)));
        r.bid_order = saturating_cast<int64_t>(static_cast<double>(at(i, 5)));
        r.ask_order = saturating_cast<int64_t>(static_cast<double>(at(i, 6)));
    }
    return out;
}

// Each trade joins its active order (bid when flagged 66, else ask); the
// side is that of the order's first trade.
OrderMap aggregate_orders(std::span<const WideTradeRecord> records);
// Each trade joins its bid order and its ask order; an order is a buy when
// its buyer-initiated amount is at least its seller-initiated amount.
OrderMap aggregate_orders_v2(std::span<const WideTradeRecord> records);

// ---- pairing -----------------------------------------------------------------

using OrderPair = std::pair<int64_t, int64_t>;  // (today, yesterday)

// For each of today's keys in order, yesterday's key nearest to it within
// [(1 - tolerance) x, x (1 + tolerance)] (bounds truncated to integers,
// both included); the smaller key wins a tie; keys without one are skipped.
std::vector<OrderPair> find_pairs(std::span<const int64_t> today, std::span<const int64_t> yesterday,
                                  double tolerance);

// ---- per-pair metrics ------------------------------------------------------------

double calculate_impact1(const SortedTrades& trades, double x, double reference_price);
double calculate_impact2(const SortedTrades& trades, double x, double vwap);
double calculate_buy_ratio_before(const SortedTrades& trades, double x);
double calculate_price_radiation(const SortedTrades& trades, double x, double price_range);
double calculate_order_trend(const SortedTrades& trades, bool buy_side, double x);

ShadowMap compute_shadow_orders(const OrderMap& orders);

// Whole-day values of one day's sorted trades (at least one trade).
struct DayValues {
    double start = 0;
    double end = 0;
    double mean_price = 0;
    double price_range = 0;
};
DayValues day_values(const SortedTrades& trades);

constexpr size_t kPairMetricCount = 16;
using PairMetrics = std::array<double, kPairMetricCount>;

// ---- market measures around an order ---------------------------------------------

double calculate_interval_cv_market(std::span<const double> times, double x);
double calculate_lz_complexity_market(const SortedTrades& trades, double x);
double calculate_hurst_exponent_market(const SortedTrades& trades, double x);
double calculate_fractal_dimension_market(const SortedTrades& trades, double x);
double calculate_predation_pressure_market(const SortedTrades& trades, double x);

constexpr size_t kMarketMeasureCount = 5;
// lz_complexity, fractal_dim, hurst_exp, predation_pressure, interval_cv.
using MarketMeasures = std::array<double, kMarketMeasureCount>;

// Single-scale rescaled-range Hurst estimate over all prices (0.5 below 11).
double hurst_exponent_rs(std::span<const double> prices);

struct BoxCount {
    double dimension = 0;
    std::vector<double> coverage;  // N(k) / k^2 per level
};
// Box-counting dimension of the path (time, price) over the given grid sizes.
BoxCount fractal_dimension_boxcount(std::span<const double> prices, std::span<const double> times,
                                    std::span<const uint64_t> levels);

// ---- the tables -----------------------------------------------------------------

enum class OrderSides {
    Active,  // side-aware: active order of each trade, buys paired with buys
    Both,    // direction-agnostic: both orders of each trade, paired regardless of side
};
// The measures depend on an order's windows only: both 44-column variants
// evaluate them once per distinct window and give equal tables.
enum class MarketColumns {
    None,      // the 33-column table
    PerPair,   // 44 columns, the measures of both orders of every pair
    PerOrder,  // 44 columns, the measures cached per order of each day
};
struct PairingVariant {
    OrderSides sides = OrderSides::Active;
    MarketColumns market = MarketColumns::PerPair;
};

constexpr size_t kShortColumnCount = 33;
constexpr size_t kFullColumnCount = 44;

struct PairTable {
    std::vector<double> values;  // row-major, rows x names.size()
    size_t rows = 0;
    std::vector<std::string> names;
};

std::vector<std::string> column_names(size_t column_count);

// The pairing table of two days' records in input order. Each day needs at
// least one trade (ValueError otherwise, today checked first).
PairTable compute_pair_table(std::vector<WideTradeRecord> today, std::vector<WideTradeRecord> yesterday,
                             double tolerance, PairingVariant variant);

}  // namespace korvanta::order_pair
