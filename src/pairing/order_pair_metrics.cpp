/*
 * Matches orders of two days whose numbers lie close together and builds a table with one row of
 * comparisons per pair. compute_pair_table drives the path: load_day sorts the trades and groups
 * them into orders, pair_orders matches the numbers, prepare_members evaluates the paired orders,
 * and pair_metrics compares the two sides. The steps must run in this order, since each reads what
 * earlier ones left in the two Day structs, which live in a thread-local workspace and are
 * refilled on each call. The aggregation and the matching can also be called on their own, without
 * that workspace.
 */
#include "pairing/order_pair_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pairing/order_pair_detail.hpp"

namespace korvanta::order_pair {

using namespace detail;

namespace {

// fmin / fmax without the library call: a NaN operand loses to the other.
inline double min_skip_nan(double a, double b) { return std::isnan(a) ? b : (b < a ? b : a); }
// Testing a alone is enough: with b NaN the comparison is false and a is returned. The result is
// NaN only when both are.
inline double max_skip_nan(double a, double b) { return std::isnan(a) ? b : (b > a ? b : a); }

double signed_turnover(const OrderInfo& o) { return o.is_buy ? o.total_turnover : -o.total_turnover; }

// Averages the order numbers on the other side of the trades. The count is at least 1 for an order
// from a book, because the fill functions follow each order_entry with add_trade.
double mean_counterparty(const OrderInfo& o) {
    return static_cast<double>(o.counterparty_sum) / static_cast<double>(o.trade_count);
}

// The orders of one day in order of first appearance, found by number.
struct OrderBook {
    // Maps an order number to its position in orders. Positions stay valid when the vector grows,
    // which pointers would not.
    boost::unordered_flat_map<int64_t, uint32_t> index;
    std::vector<OrderInfo> orders;
};

// For a known number, time and is_buy are ignored. The reference holds only until the next call
// that adds an order, since emplace_back may move the vector.
OrderInfo& order_entry(OrderBook& book, int64_t key, double time, bool is_buy) {
    auto [it, inserted] = book.index.try_emplace(key, static_cast<uint32_t>(book.orders.size()));
    if (inserted) {
        OrderInfo& o = book.orders.emplace_back();
        o.order_id = key;
        // Both times start from a real trade, so the minimum and maximum in add_trade do not
        // compete with a default of 0.
        o.first_time = o.last_time = time;
        o.is_buy = is_buy;
    }
    return book.orders[it->second];
}

// Times are merged by minimum and maximum, so records may arrive in any order. A NaN time is
// replaced as soon as a trade with a real time joins.
void add_trade(OrderInfo& o, const WideTradeRecord& r, int64_t counterparty) {
    o.total_turnover += r.turnover;
    o.total_volume += r.volume;
    o.last_time = max_skip_nan(o.last_time, r.time_sec);
    o.first_time = min_skip_nan(o.first_time, r.time_sec);
    o.counterparty_sum += counterparty;
    o.trade_count += 1;
    // A trade with neither flag counts in the totals but in neither amount, so the two amounts
    // need not add up to the turnover.
    if (r.flag == kBuyFlag) o.buy_amount += r.volume * r.price;
    else if (r.flag == kSellFlag) o.sell_amount += r.volume * r.price;
}

// Must run after the last trade, because both values depend on final sums and times. A turnover of
// 3000 on a volume of 200 gives a vwap of 15. The middle time lies halfway between first and last
// trade, whatever was traded in between.
void finish_orders(std::vector<OrderInfo>& orders) {
    for (OrderInfo& o : orders) {
        o.vwap = o.total_turnover / o.total_volume;
        o.mid_time = (o.first_time + o.last_time) * 0.5;
    }
}

// Each trade joins its active order (bid when flagged 66, else ask); the
// side is that of the order's first trade.
void clear_book(OrderBook& book) {
    // Index and orders are emptied together; a leftover index entry would point past the emptied
    // vector.
    book.index.clear();
    book.orders.clear();
}

void fill_active_side_orders(std::span<const WideTradeRecord> records, OrderBook& book) {
    clear_book(book);
    // Half the record count is only a size hint; a day with more orders makes the containers grow.
    book.index.reserve(records.size() / 2);
    book.orders.reserve(records.size() / 2);
    for (const WideTradeRecord& r : records) {
        const bool buy = r.flag == kBuyFlag;
        const int64_t key = buy ? r.bid_order : r.ask_order;
        const int64_t counterparty = buy ? r.ask_order : r.bid_order;
        add_trade(order_entry(book, key, r.time_sec, buy), r, counterparty);
    }
    finish_orders(book.orders);
}

OrderBook active_side_orders(std::span<const WideTradeRecord> records) {
    OrderBook book;
    fill_active_side_orders(records, book);
    return book;
}

// Each trade joins its bid order and its ask order; an order is a buy when
// its buyer-initiated amount is at least its seller-initiated amount.
void fill_both_side_orders(std::span<const WideTradeRecord> records, OrderBook& book) {
    clear_book(book);
    book.index.reserve(records.size());
    book.orders.reserve(records.size());
    for (const WideTradeRecord& r : records) {
        // The sides passed here are provisional, since the final loop overwrites them. Adding the
        // bid before the ask fixes the order of first appearance within one trade.
        add_trade(order_entry(book, r.bid_order, r.time_sec, true), r, r.ask_order);
        add_trade(order_entry(book, r.ask_order, r.time_sec, false), r, r.bid_order);
    }
    finish_orders(book.orders);
    // This needs the complete amounts, so it follows the record loop. Equal amounts, including two
    // zeros, make a buy.
    for (OrderInfo& o : book.orders) o.is_buy = o.buy_amount >= o.sell_amount;
}

OrderBook both_side_orders(std::span<const WideTradeRecord> records) {
    OrderBook book;
    fill_both_side_orders(records, book);
    return book;
}

// Consumes the book. Order numbers are unique within it, so no emplace meets an existing key.
OrderMap order_map(OrderBook&& book) {
    OrderMap out;
    out.reserve(book.orders.size());
    for (OrderInfo& o : book.orders) out.emplace(o.order_id, std::move(o));
    return out;
}

}  // namespace

void throw_too_few_columns(size_t columns) {
    throw_value("trade matrix needs at least 7 columns (time, price, volume, turnover, flag, bid_order, "
                "ask_order), got " +
                std::to_string(columns));
}

namespace {

// `sorted` is scratch for input out of time order.
void fill_sorted_trades(std::span<const WideTradeRecord> input, SortedTrades& s,
                        std::vector<WideTradeRecord>& sorted) {
    // NaN compares false with everything, which breaks the ordering that sorting requires; NanLast
    // gives such times a defined place.
    auto by_time = [](const WideTradeRecord& a, const WideTradeRecord& b) {
        return NanLast{}(a.time_sec, b.time_sec);
    };
    // Trades usually come in time order: then no copy and no sort.
    std::span<const WideTradeRecord> records = input;
    if (!std::is_sorted(input.begin(), input.end(), by_time)) {
        sorted.assign(input.begin(), input.end());
        // Stability keeps trades of the same second in input order, on which steps between
        // consecutive prices and volumes depend.
        std::stable_sort(sorted.begin(), sorted.end(), by_time);
        records = sorted;
    }
    const size_t n = records.size();
    // All columns share one length and one index per trade. Resizing reuses their storage when the
    // same struct is filled again.
    s.times.resize(n);
    s.prices.resize(n);
    s.volumes.resize(n);
    s.turnovers.resize(n);
    s.flags.resize(n);
    s.bid_orders.resize(n);
    s.ask_orders.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const WideTradeRecord& r = records[i];
        s.times[i] = r.time_sec;
        s.prices[i] = r.price;
        s.volumes[i] = r.volume;
        s.turnovers[i] = r.turnover;
        s.flags[i] = r.flag;
        s.bid_orders[i] = r.bid_order;
        s.ask_orders[i] = r.ask_order;
    }
}

}  // namespace

SortedTrades SortedTrades::from_records(std::span<const WideTradeRecord> input) {
    SortedTrades s;
    std::vector<WideTradeRecord> sorted;
    fill_sorted_trades(input, s, sorted);
    return s;
}

OrderMap aggregate_orders(std::span<const WideTradeRecord> records) { return order_map(active_side_orders(records)); }

OrderMap aggregate_orders_v2(std::span<const WideTradeRecord> records) { return order_map(both_side_orders(records)); }

namespace {

// find_pairs over yesterday's keys in ascending order, appending to `pairs`.
void append_pairs(std::span<const int64_t> today, std::span<const int64_t> keys, double tolerance,
                  std::vector<OrderPair>& pairs) {
    if (keys.empty()) return;
    // Each of today's orders adds at most one pair.
    pairs.reserve(pairs.size() + today.size());
    for (int64_t x : today) {
        const double xd = static_cast<double>(x);
        // The bounds are relative to x: x = 1000 with tolerance 0.5 admits keys from 500 to 1500.
        // Of the keys 400, 990 and 1020, the last two qualify and 990 wins with distance 10
        // against 20.
        const int64_t upper = saturating_cast<int64_t>(xd * (tolerance + 1.0));
        const int64_t lower = saturating_cast<int64_t>((1.0 - tolerance) * xd);
        auto first = std::lower_bound(keys.begin(), keys.end(), lower);
        auto last = std::upper_bound(keys.begin(), keys.end(), upper);
        // Besides an empty range this covers a lower bound above the upper one, as a negative x
        // with a positive tolerance gives. The searches below need first < last.
        if (first >= last) continue;
        // The distance falls towards x and rises after it, so the nearest
        // candidate is the first key at or above x or the one before it; the
        // smaller key wins a tie. Unsigned distances stay exact where x - key
        // would overflow 64 bits.
        auto distance = [x](int64_t key) {
            return x >= key ? static_cast<uint64_t>(x) - static_cast<uint64_t>(key)
                            : static_cast<uint64_t>(key) - static_cast<uint64_t>(x);
        };
        auto best = std::lower_bound(first, last, x);
        // If best == last, all candidates lie below x and the nearest is the last of them;
        // stepping back is valid because the range is not empty. For x = 1000 the keys 990 and
        // 1010 tie, and <= selects 990.
        if (best == last || (best != first && distance(*(best - 1)) <= distance(*best))) --best;
        pairs.emplace_back(x, *best);
    }
}

}  // namespace

// yesterday may be unsorted, as a sorted copy is searched. The result follows the order of today,
// skips orders without a match, and may use one of yesterday's orders several times.
std::vector<OrderPair> find_pairs(std::span<const int64_t> today, std::span<const int64_t> yesterday,
                                  double tolerance) {
    std::vector<int64_t> keys(yesterday.begin(), yesterday.end());
    std::sort(keys.begin(), keys.end());
    std::vector<OrderPair> pairs;
    append_pairs(today, keys, tolerance, pairs);
    return pairs;
}

// ---- the tables ------------------------------------------------------------------------------

std::vector<std::string> column_names(size_t column_count) {
    // The sequence must match the indices that pair_metrics fills: a name moved here without its
    // index would label the wrong column.
    static const std::array<const char*, kPairMetricCount> kMetrics = {
        "obs_displacement",      "turnover_diff",           "signed_turnover_diff",
        "price_ratio_diff",      "impact1_diff",            "impact2_diff",
        "buy_ratio_stability",   "avg_trade_amount_diff",   "trade_duration_diff",
        "shadow_overlap",        "price_radiation_diff",    "counterparty_order_diff",
        "same_direction_trend_diff", "opposite_direction_trend_diff", "buy_order_trend_diff",
        "sell_order_trend_diff"};
    static const std::array<const char*, kMarketMeasureCount> kMarket = {
        "market_lz_complexity_diff", "market_fractal_dim_diff", "market_hurst_exp_diff",
        "market_predation_pressure_diff", "market_interval_cv_diff"};
    std::vector<std::string> names{"today_order_id"};
    for (const char* m : kMetrics) names.emplace_back(m);
    for (const char* m : kMetrics) names.push_back(std::string("abs_") + m);
    // Any count other than kFullColumnCount yields the short list. The caller takes its column
    // count from the size of this list, so names and row width agree.
    if (column_count == kFullColumnCount) {
        for (const char* m : kMarket) names.emplace_back(m);
        for (const char* m : kMarket) names.push_back(std::string("abs_") + m);
        names.emplace_back("trade_count");
    }
    return names;
}

namespace {

// Distinct memo keys of the market windows: trades carry whole seconds, so
// many orders share their windows.
struct MarketMemo {
    boost::unordered_flat_map<size_t, TrailingMeasures> trailing;  // by the trailing window's end
    boost::unordered_flat_map<uint64_t, double> hurst;             // by the window after the order
    std::vector<double> log_returns;                               // of the day's consecutive prices
};

// One day's working data. The orders that stand in a pair ("members", in
// the order of their first pair) get their window values, shadow lists and
// market measures once each; only those are ever read. Every buffer is
// refilled by each call and keeps its storage for the next one.
struct Day {
    SortedTrades trades;
    // A view into trades, so it has to be renewed whenever trades is refilled, as load_day does.
    std::span<const double> times;  // the timed prefix of trades.times
    DayValues values;
    OrderBook book;
    // Pointers into book.orders, valid until the book is filled again.
    std::vector<const OrderInfo*> members;
    // Entry r belongs to entry r of the pair list, so one member can appear under several pairs.
    std::vector<uint32_t> member_of_pair;  // per pair: the index of this day's order
    std::vector<OrderWindows> windows;     // per member
    ShadowLists shadows;                   // per member
    std::vector<MarketMeasures> market;    // per member, with market columns
    // Scratch.
    std::vector<WideTradeRecord> unsorted;
    std::vector<uint32_t> member_of_order;  // per order of the book
    std::vector<Span> spans;
    std::vector<int64_t> keys;
    WindowTables window_tables;
    MarketMemo market_memo;
};

// The buffers of one thread's calls, reused from call to call so that a
// call on a day of the size of the last one allocates (and faults in)
// nothing but its table.
struct Workspace {
    Day today, yday;
    std::vector<OrderPair> pairs;
};

void load_day(Day& day, const std::vector<WideTradeRecord>& records, const char* name, OrderSides sides) {
    // Thrown before any buffer of this day is touched. Later steps can thus rely on at least one
    // trade and one order.
    if (records.empty()) throw_value(std::string(name) + " holds no trades: each day needs at least one trade");
    fill_sorted_trades(records, day.trades, day.unsorted);
    day.times = timed_prefix(day.trades);
    day.values = day_values(day.trades);
    // The book is built from the records as passed in, not from the sorted columns, so the first
    // trade of an order means the first in input order.
    if (sides == OrderSides::Both) fill_both_side_orders(records, day.book);
    else fill_active_side_orders(records, day.book);
}

void fill_sorted_keys(const OrderBook& book, int side, std::vector<int64_t>& keys) {  // side: -1 all, 1 buys, 0 sells
    keys.clear();
    keys.reserve(book.orders.size());
    for (const OrderInfo& o : book.orders)
        if (side < 0 || o.is_buy == (side == 1)) keys.push_back(o.order_id);
    std::sort(keys.begin(), keys.end());
}

// With OrderSides::Both all orders compete in one group, whatever their side. Otherwise buys are
// matched with buys and sells with sells, and the rows of the buys come first.
void pair_orders(Day& today, Day& yday, double tolerance, OrderSides sides, std::vector<OrderPair>& pairs) {
    pairs.clear();
    static constexpr std::array<int, 1> kBoth = {-1};
    static constexpr std::array<int, 2> kBuysThenSells = {1, 0};
    const std::span<const int> groups = sides == OrderSides::Both ? std::span<const int>(kBoth)
                                                                  : std::span<const int>(kBuysThenSells);
    for (int side : groups) {
        // Sorted keys serve two ends: append_pairs needs yesterday's in ascending order for its
        // binary searches, and today's make the rows of each group ascend by order number.
        fill_sorted_keys(today.book, side, today.keys);
        fill_sorted_keys(yday.book, side, yday.keys);
        append_pairs(today.keys, yday.keys, tolerance, pairs);
    }
}

// Reads memo.log_returns, which measure_members must have filled for this day. Short windows
// return early and take no entry in the memo.
double memo_hurst(const Day& day, MarketMemo& memo, double x) {
    const Window w = window_after(day.times, x);
    if (w.size() < 10) return 0.5;
    // Packs both window bounds into one number. It is unique because w.end is at most the trade
    // count: with 100 trades the window from 3 to 50 has the key 3 * 101 + 50 = 353.
    const uint64_t key = static_cast<uint64_t>(w.begin) * (day.trades.size() + 1) + w.end;
    auto [it, fresh] = memo.hurst.try_emplace(key, 0.0);
    // Return i spans the prices i and i + 1, so a window of ten prices starting at w.begin owns
    // the nine returns starting there.
    if (fresh) it->second = hurst_of_returns(std::span<const double>(memo.log_returns).subspan(w.begin, w.size() - 1));
    return it->second;
}

void measure_members(Day& day) {
    MarketMemo& memo = day.market_memo;
    // The keys are positions within one day's trades and mean nothing for another day, so results
    // of an earlier call must go.
    memo.trailing.clear();
    memo.hurst.clear();
    const auto& prices = day.trades.prices;
    // Without the check, size() - 1 would wrap around on a day without timed trades.
    memo.log_returns.resize(day.times.empty() ? 0 : day.times.size() - 1);
    for (size_t i = 0; i < memo.log_returns.size(); ++i) memo.log_returns[i] = log_return(prices, i);
    memo.trailing.reserve(day.members.size());
    day.market.reserve(day.members.size());
    for (const OrderInfo* o : day.members) {
        // The trailing window depends on b alone, so orders with the same b share one evaluation.
        const size_t b = count_before(day.times, o->first_time);
        auto [it, fresh] = memo.trailing.try_emplace(b);
        if (fresh) it->second = trailing_measures(day.trades, trailing_of(b));
        // Pushed once per member, also on a memo hit, so market[k] belongs to members[k].
        day.market.push_back(combine(it->second, memo_hurst(day, memo, o->last_time)));
    }
}

// Members of one side of the pairs, their windows and shadow lists.
void prepare_members(Day& day, const std::vector<OrderPair>& pairs, bool today_side, bool with_market) {
    day.members.clear();
    day.member_of_pair.clear();
    day.windows.clear();
    day.market.clear();
    // Maps positions in the book to member indices; kNotChosen marks orders that stand in no pair.
    day.member_of_order.assign(day.book.orders.size(), kNotChosen);
    day.member_of_pair.reserve(pairs.size());
    for (const auto& [t, y] : pairs) {
        // The result of find is used without a check because the numbers in pairs were taken from
        // the keys of these same books.
        const uint32_t order = day.book.index.find(today_side ? t : y)->second;
        uint32_t& member = day.member_of_order[order];
        // An order becomes a member at its first pair and is reused afterwards. For the pairs (10,
        // 7) and (12, 7) yesterday has one member, and member_of_pair holds 0 and 0.
        if (member == kNotChosen) {
            member = static_cast<uint32_t>(day.members.size());
            day.members.push_back(&day.book.orders[order]);
        }
        day.member_of_pair.push_back(member);
    }
    day.windows.reserve(day.members.size());
    WindowMemo memo(day.trades, day.times, day.window_tables);
    constexpr size_t kAhead = 8;  // members lie scattered in the book: fetch ahead
    for (size_t k = 0; k < day.members.size(); ++k) {
        if (k + kAhead < day.members.size()) __builtin_prefetch(day.members[k + kAhead]);
        day.windows.push_back(order_windows(*day.members[k], day.trades, day.times, day.values.price_range, memo));
    }
    fill_shadow_lists(day.book.orders, day.member_of_order, day.members.size(), day.shadows, day.spans);
    // Comes last because it walks the finished member list.
    if (with_market) measure_members(day);
}

// Differences are yesterday minus today, so a positive value means that yesterday's order had
// more. Two entries deviate: m[6] is an absolute difference and m[9] an overlap ratio. tk and yk
// are member indices, not positions in the book.
PairMetrics pair_metrics(const Day& today, size_t tk, const Day& yday, size_t yk) {
    const OrderInfo& t = *today.members[tk];
    const OrderInfo& y = *yday.members[yk];
    const DayValues& tv = today.values;
    const DayValues& yv = yday.values;
    const OrderWindows& tw = today.windows[tk];
    const OrderWindows& yw = yday.windows[yk];
    PairMetrics m{};
    // Places each order within its own day as a fraction, so sessions of different length compare.
    // A middle time of 200 in a day from 100 to 300 gives 0.5; against 0.25 today the result is
    // 0.25.
    m[0] = (y.mid_time - yv.start) / (yv.end - yv.start) - (t.mid_time - tv.start) / (tv.end - tv.start);
    m[1] = y.total_turnover - t.total_turnover;
    m[2] = signed_turnover(y) - signed_turnover(t);
    // Dividing by the day's mean price removes a change in price level between the days.
    m[3] = y.vwap / yv.mean_price - t.vwap / tv.mean_price;
    m[4] = yw.impact1 - tw.impact1;
    m[5] = yw.impact2 - tw.impact2;
    m[6] = std::fabs(yw.buy_ratio - tw.buy_ratio);
    m[7] = y.total_turnover / static_cast<double>(y.trade_count) -
           t.total_turnover / static_cast<double>(t.trade_count);
    m[8] = (y.last_time - y.first_time) - (t.last_time - t.first_time);
    m[9] = overlap_ratio(today.shadows.list(tk), yday.shadows.list(yk));
    m[10] = yw.radiation - tw.radiation;
    m[11] = mean_counterparty(y) - mean_counterparty(t);
    m[12] = yw.trend(y.is_buy) - tw.trend(t.is_buy);
    // Each trend is chosen by the order's own side, then by the opposite one. With
    // OrderSides::Both a pair can join a buy and a sell, and then m[12] compares different
    // directions, while m[14] and m[15] compare fixed ones.
    m[13] = yw.trend(!y.is_buy) - tw.trend(!t.is_buy);
    m[14] = yw.trend_buy - tw.trend_buy;
    m[15] = yw.trend_sell - tw.trend_sell;
    return m;
}

}  // namespace

PairTable compute_pair_table(std::vector<WideTradeRecord> today_records,
                             std::vector<WideTradeRecord> yesterday_records, double tolerance,
                             PairingVariant variant) {
    // One workspace per thread lets threads run at the same time without locks. Nothing in the
    // returned table refers to it.
    static thread_local Workspace workspace;
    Day& today = workspace.today;
    Day& yday = workspace.yday;
    load_day(today, today_records, "today_trades", variant.sides);
    load_day(yday, yesterday_records, "yesterday_trades", variant.sides);
    today_records = {};
    yesterday_records = {};

    std::vector<OrderPair>& pairs = workspace.pairs;
    pair_orders(today, yday, tolerance, variant.sides, pairs);
    const bool with_market = variant.market != MarketColumns::None;
    // Both calls need the same finished pair list, because row r looks up its two orders through
    // member_of_pair[r] on each side.
    prepare_members(today, pairs, true, with_market);
    prepare_members(yday, pairs, false, with_market);

    PairTable table;
    table.names = column_names(with_market ? kFullColumnCount : kShortColumnCount);
    const size_t cols = table.names.size();
    table.rows = pairs.size();
    // Values are stored row by row, with cell (r, c) at r * cols + c. The checked product guards
    // against an overflowing table size.
    table.values.resize(checked_mul(table.rows, cols));
    for (size_t r = 0; r < pairs.size(); ++r) {
        const size_t tk = today.member_of_pair[r], yk = yday.member_of_pair[r];
        double* row = table.values.data() + r * cols;
        // A double represents integers exactly up to 2^53; larger order numbers are rounded.
        row[0] = static_cast<double>(today.members[tk]->order_id);
        const PairMetrics m = pair_metrics(today, tk, yday, yk);
        // Signed values fill one block and their absolute values the next, as in column_names. For
        // m[6] both columns are equal, since it is never negative.
        for (size_t k = 0; k < kPairMetricCount; ++k) {
            row[1 + k] = m[k];
            row[1 + kPairMetricCount + k] = std::fabs(m[k]);
        }
        if (!with_market) continue;
        const MarketMeasures& ym = yday.market[yk];
        const MarketMeasures& tm = today.market[tk];
        // The market block follows the order number and the two metric blocks; with 16 metrics it
        // starts at column 33.
        constexpr size_t kMarketFirst = 1 + 2 * kPairMetricCount;
        for (size_t k = 0; k < kMarketMeasureCount; ++k) {
            const double d = ym[k] - tm[k];
            row[kMarketFirst + k] = d;
            row[kMarketFirst + kMarketMeasureCount + k] = std::fabs(d);
        }
        // The last column holds the trade count of today's order only, without a counterpart for
        // yesterday.
        row[cols - 1] = static_cast<double>(today.members[tk]->trade_count);
    }
    return table;
}

}  // namespace korvanta::order_pair
