#include "pairing/order_pair_metrics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>

#include <boost/unordered/unordered_flat_set.hpp>

namespace korvanta::order_pair {

namespace {

constexpr double kWindowSec = 10.0;
constexpr size_t kTrailingTrades = 100;
constexpr double kInf = std::numeric_limits<double>::infinity();

// fmin / fmax without the library call: a NaN operand loses to the other.
inline double min_skip_nan(double a, double b) { return std::isnan(a) ? b : (b < a ? b : a); }
inline double max_skip_nan(double a, double b) { return std::isnan(a) ? b : (b > a ? b : a); }

// ---- time windows over the sorted times ---------------------------------------
//
// Trades without a time sort last and never fall into a window: every search
// runs over the timed prefix only, where the times ascend.

std::span<const double> timed_prefix(const SortedTrades& trades) {
    return std::span<const double>(trades.times).first(
        static_cast<size_t>(std::partition_point(trades.times.begin(), trades.times.end(),
                                                 [](double t) { return !std::isnan(t); }) -
                            trades.times.begin()));
}

size_t count_before(std::span<const double> times, double x) {  // trades with t < x
    return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), x) - times.begin());
}
size_t count_up_to(std::span<const double> times, double x) {  // trades with t <= x
    return static_cast<size_t>(std::upper_bound(times.begin(), times.end(), x) - times.begin());
}

struct Window {
    size_t begin = 0, end = 0;
    size_t size() const { return end > begin ? end - begin : 0; }
    bool empty() const { return size() == 0; }
};

// (x, x + 10]
Window window_after(std::span<const double> times, double x) {
    return {count_up_to(times, x), count_up_to(times, x + kWindowSec)};
}
// [x - 10, x)
Window window_before(std::span<const double> times, double x) {
    return {count_before(times, x - kWindowSec), count_before(times, x)};
}
// At most the 100 trades before position b (the first trade at or after x).
Window trailing_of(size_t b) { return {b > kTrailingTrades ? b - kTrailingTrades : 0, b}; }
Window window_trailing(std::span<const double> times, double x) { return trailing_of(count_before(times, x)); }

// Largest and smallest value, NaN skipped (-inf / +inf when nothing is left).
struct Extent {
    double lo = kInf, hi = -kInf;
    void add(double v) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    void merge(const Extent& o) {
        if (o.lo < lo) lo = o.lo;
        if (o.hi > hi) hi = o.hi;
    }
    double range() const { return hi - lo; }
};

// The turnover of a window's trades and of its buyer-initiated ones, each
// summed in trade order. The buy sum starts at +0.0 and so never is -0.0:
// adding +0.0 for a trade of the other side leaves it as it is, and spares
// a branch on flags that follow no pattern.
struct TurnoverSums {
    double total = 0, buy = 0;
};
TurnoverSums turnover_sums(const SortedTrades& trades, Window w) {
    TurnoverSums s;
    for (size_t i = w.begin; i < w.end; ++i) {
        const double t = trades.turnovers[i];
        s.total += t;
        s.buy += trades.flags[i] == kBuyFlag ? t : 0.0;
    }
    return s;
}

// Least-squares slope of y on x; 0 with fewer than two points or a
// degenerate denominator.
double least_squares_slope(std::span<const std::pair<double, double>> points) {
    if (points.size() < 2) return 0.0;
    const double n = static_cast<double>(points.size());
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (const auto& [x, y] : points) {
        sx += x;
        sy += y;
        sxy += x * y;
        sxx += x * x;
    }
    const double denominator = n * sxx - sx * sx;
    if (std::fabs(denominator) < 1e-12) return 0.0;
    return (n * sxy - sx * sy) / denominator;
}

// Grid index of a normalised coordinate: floor(v / eps) clamped to 0 .. k - 1.
uint64_t cell_index(double scaled, uint64_t k) {
    if (k == 0 || !(scaled >= 0.0)) return 0;
    const double f = std::floor(scaled);
    const double last = static_cast<double>(k - 1);
    if (f >= last) return k - 1;
    return static_cast<uint64_t>(f);
}

// Points of a path normalised into the unit square, in storage of the caller.
struct UnitPath {
    const double* x;
    const double* y;
    size_t n;
};

UnitPath normalise(std::span<const double> times, std::span<const double> prices, double* x, double* y) {
    Extent t, p;
    for (double v : times) t.add(v);
    for (double v : prices) p.add(v);
    const double tr = std::fmax(t.range(), 1e-9), pr = std::fmax(p.range(), 1e-9);
    for (size_t i = 0; i < times.size(); ++i) x[i] = (times[i] - t.lo) / tr;
    for (size_t i = 0; i < prices.size(); ++i) y[i] = (prices[i] - p.lo) / pr;
    return {x, y, times.size()};
}

// Number of distinct cells of a k x k grid that the points occupy.
uint64_t occupied_cells(const UnitPath& path, uint64_t k) {
    const double kd = static_cast<double>(k);
    const double eps = 1.0 / kd;
    const size_t n = path.n;
    if (k == 0) return n > 0 ? 1 : 0;  // eps is infinite: every point in cell (0, 0)
    if (k <= 8) {  // k^2 <= 64 cells: one bit each
        // cell_index without branches, in blocks the compiler can vectorise.
        // For k = 2, 4, 8 the step 1 / k is exact and v / eps equals v * k.
        constexpr size_t kBlock = 128;
        const double last = kd - 1.0;
        const bool exact_step = (k & (k - 1)) == 0;
        auto clamp = [last](double q) { return static_cast<int32_t>(std::min(q >= 0.0 ? q : 0.0, last)); };
        auto indices = [&](const double* v, size_t m, int32_t* out) {
            if (exact_step)
                for (size_t i = 0; i < m; ++i) out[i] = clamp(v[i] * kd);
            else
                for (size_t i = 0; i < m; ++i) out[i] = clamp(v[i] / eps);
        };
        uint64_t bits = 0;
        std::array<int32_t, kBlock> cx, cy;
        for (size_t from = 0; from < n; from += kBlock) {
            const size_t m = std::min(kBlock, n - from);
            indices(path.x + from, m, cx.data());
            indices(path.y + from, m, cy.data());
            for (size_t i = 0; i < m; ++i) bits |= uint64_t{1} << (static_cast<uint32_t>(cx[i]) * k + static_cast<uint32_t>(cy[i]));
        }
        return static_cast<uint64_t>(std::popcount(bits));
    }
    boost::unordered_flat_set<std::pair<uint64_t, uint64_t>> cells;
    cells.reserve(n);
    for (size_t i = 0; i < n; ++i)
        cells.emplace(cell_index(path.x[i] / eps, k), cell_index(path.y[i] / eps, k));
    return cells.size();
}

// Box-counting estimate; `coverage` (when given) receives N(k) / k^2 per level.
double box_count_dimension(const UnitPath& path, std::span<const uint64_t> levels,
                           std::vector<double>* coverage) {
    std::vector<std::pair<double, double>> fit;
    fit.reserve(levels.size());
    for (uint64_t k : levels) {
        const double kd = static_cast<double>(k);
        const double eps = 1.0 / kd;
        const uint64_t cells = occupied_cells(path, k);
        if (coverage) coverage->push_back(k == 0 ? 0.0 : static_cast<double>(cells) / (kd * kd));
        if (cells > 0) fit.emplace_back(std::log(1.0 / eps), std::log(static_cast<double>(cells)));
    }
    return least_squares_slope(fit);
}

constexpr std::array<uint64_t, 7> kMarketLevels = {2, 3, 4, 5, 6, 7, 8};

// The market grid evaluated for every order: the logarithms of the fit are
// taken from tables (the same values std::log gives).
double market_box_count_dimension(const UnitPath& path) {
    static const auto tables = [] {
        struct {
            std::array<double, kMarketLevels.size()> log_inverse_eps;
            std::array<double, 65> log_count;
        } t{};
        for (size_t i = 0; i < kMarketLevels.size(); ++i)
            t.log_inverse_eps[i] = std::log(1.0 / (1.0 / static_cast<double>(kMarketLevels[i])));
        for (size_t c = 1; c < t.log_count.size(); ++c) t.log_count[c] = std::log(static_cast<double>(c));
        return t;
    }();
    std::array<std::pair<double, double>, kMarketLevels.size()> fit;
    size_t n = 0;
    for (size_t i = 0; i < kMarketLevels.size(); ++i) {
        const uint64_t cells = occupied_cells(path, kMarketLevels[i]);
        if (cells > 0) fit[n++] = {tables.log_inverse_eps[i], tables.log_count[cells]};
    }
    return least_squares_slope(std::span(fit).first(n));
}

// Log return of prices i and i + 1.
double log_return(std::span<const double> prices, size_t i) { return std::log(prices[i + 1] / prices[i]); }

// Rescaled-range estimate over the log returns of prices p0 .. pN (N >= 1).
double hurst_of_returns(std::span<const double> returns) {
    const size_t m = returns.size();
    double sum = 0;
    for (double r : returns) sum += r;
    const double md = static_cast<double>(m);
    const double mean = sum / md;
    Extent cumulative;
    double running = 0, squares = 0;
    for (double r : returns) {
        const double d = r - mean;
        running += d;
        cumulative.add(running);
        squares += d * d;
    }
    const double s = std::sqrt(squares / md);
    if (s < 1e-12) return 0.5;
    double h = std::log(cumulative.range() / s) / std::fmax(std::log(md * 0.5), 1e-9);
    if (h < 0.0) h = 0.0;
    else if (h > 1.0) h = 1.0;
    return h;
}

double rescaled_range_hurst(std::span<const double> prices) {
    std::vector<double> returns(prices.size() - 1);
    for (size_t i = 0; i < returns.size(); ++i) returns[i] = log_return(prices, i);
    return hurst_of_returns(returns);
}

// |S_T n S_Y| / |S_T u S_Y| of two ascending lists; 0 when both are empty.
double overlap_ratio(std::span<const int64_t> a, std::span<const int64_t> b) {
    size_t i = 0, j = 0, common = 0, steps = 0;
    while (i < a.size() && j < b.size()) {
        ++steps;
        if (a[i] == b[j]) {
            ++common;
            ++i;
            ++j;
        } else if (a[i] < b[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    const size_t united = steps + (a.size() - i) + (b.size() - j);
    return united == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(united);
}

double signed_turnover(const OrderInfo& o) { return o.is_buy ? o.total_turnover : -o.total_turnover; }

double mean_counterparty(const OrderInfo& o) {
    return static_cast<double>(o.counterparty_sum) / static_cast<double>(o.trade_count);
}

// ---- order aggregation -----------------------------------------------------------

// The orders of one day in order of first appearance, found by number.
struct OrderBook {
    boost::unordered_flat_map<int64_t, uint32_t> index;
    std::vector<OrderInfo> orders;
};

OrderInfo& order_entry(OrderBook& book, int64_t key, double time, bool is_buy) {
    auto [it, inserted] = book.index.try_emplace(key, static_cast<uint32_t>(book.orders.size()));
    if (inserted) {
        OrderInfo& o = book.orders.emplace_back();
        o.order_id = key;
        o.first_time = o.last_time = time;
        o.is_buy = is_buy;
    }
    return book.orders[it->second];
}

void add_trade(OrderInfo& o, const WideTradeRecord& r, int64_t counterparty) {
    o.total_turnover += r.turnover;
    o.total_volume += r.volume;
    o.last_time = max_skip_nan(o.last_time, r.time_sec);
    o.first_time = min_skip_nan(o.first_time, r.time_sec);
    o.counterparty_sum += counterparty;
    o.trade_count += 1;
    if (r.flag == kBuyFlag) o.buy_amount += r.volume * r.price;
    else if (r.flag == kSellFlag) o.sell_amount += r.volume * r.price;
}

void finish_orders(std::vector<OrderInfo>& orders) {
    for (OrderInfo& o : orders) {
        o.vwap = o.total_turnover / o.total_volume;
        o.mid_time = (o.first_time + o.last_time) * 0.5;
    }
}

// Each trade joins its active order (bid when flagged 66, else ask); the
// side is that of the order's first trade.
void clear_book(OrderBook& book) {
    book.index.clear();
    book.orders.clear();
}

void fill_active_side_orders(std::span<const WideTradeRecord> records, OrderBook& book) {
    clear_book(book);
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
        add_trade(order_entry(book, r.bid_order, r.time_sec, true), r, r.ask_order);
        add_trade(order_entry(book, r.ask_order, r.time_sec, false), r, r.bid_order);
    }
    finish_orders(book.orders);
    for (OrderInfo& o : book.orders) o.is_buy = o.buy_amount >= o.sell_amount;
}

OrderBook both_side_orders(std::span<const WideTradeRecord> records) {
    OrderBook book;
    fill_both_side_orders(records, book);
    return book;
}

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
    auto by_time = [](const WideTradeRecord& a, const WideTradeRecord& b) {
        return NanLast{}(a.time_sec, b.time_sec);
    };
    // Trades usually come in time order: then no copy and no sort.
    std::span<const WideTradeRecord> records = input;
    if (!std::is_sorted(input.begin(), input.end(), by_time)) {
        sorted.assign(input.begin(), input.end());
        std::stable_sort(sorted.begin(), sorted.end(), by_time);
        records = sorted;
    }
    const size_t n = records.size();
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
    pairs.reserve(pairs.size() + today.size());
    for (int64_t x : today) {
        const double xd = static_cast<double>(x);
        const int64_t upper = saturating_cast<int64_t>(xd * (tolerance + 1.0));
        const int64_t lower = saturating_cast<int64_t>((1.0 - tolerance) * xd);
        auto first = std::lower_bound(keys.begin(), keys.end(), lower);
        auto last = std::upper_bound(keys.begin(), keys.end(), upper);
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
        if (best == last || (best != first && distance(*(best - 1)) <= distance(*best))) --best;
        pairs.emplace_back(x, *best);
    }
}

}  // namespace

std::vector<OrderPair> find_pairs(std::span<const int64_t> today, std::span<const int64_t> yesterday,
                                  double tolerance) {
    std::vector<int64_t> keys(yesterday.begin(), yesterday.end());
    std::sort(keys.begin(), keys.end());
    std::vector<OrderPair> pairs;
    append_pairs(today, keys, tolerance, pairs);
    return pairs;
}

// ---- per-pair window functions -----------------------------------------------------

namespace {

// The rules below on a window (x, x + 10] found once per order.

// Four running extents side by side: the largest and smallest values do
// not depend on the order in which they are met.
Extent price_extent(const SortedTrades& trades, Window w) {
    std::array<Extent, 4> lanes;
    size_t i = w.begin;
    for (; i + 4 <= w.end; i += 4)
        for (size_t k = 0; k < 4; ++k) lanes[k].add(trades.prices[i + k]);
    for (; i < w.end; ++i) lanes[0].add(trades.prices[i]);
    for (size_t k = 1; k < 4; ++k) lanes[0].merge(lanes[k]);
    return lanes[0];
}

// The largest |p - reference| / reference of the window's prices, signed by
// whether the last price lies above the reference. The term rises with
// |p - reference| under rounding too, so the largest one belongs to the
// highest or the lowest price; NaN terms never count.
double impact1_of(const SortedTrades& trades, Window w, const Extent& prices, double reference_price) {
    if (w.empty()) return 0.0;
    double m = 0.0;
    if (prices.lo <= prices.hi) {  // some price is not NaN
        for (double p : {prices.hi, prices.lo}) {
            const double term = std::fabs((p - reference_price) / reference_price);
            if (term > m) m = term;
        }
    }
    return reference_price < trades.prices[w.end - 1] ? m : -m;
}

double impact1_in(const SortedTrades& trades, Window w, double reference_price) {
    return impact1_of(trades, w, price_extent(trades, w), reference_price);
}

// The trade nearest to x + 10 from `start` (the first trade after x) until
// the first trade after x + 20; the earlier one wins a tie. The times
// ascend, so past the first trade at or after x + 10 the distance never
// falls again (rounding is monotonic too): the search may stop there.
size_t nearest_to_window_end(std::span<const double> times, size_t start, double x) {
    const double target = x + kWindowSec, stop_after = x + 2 * kWindowSec;
    size_t best = start;
    double best_distance = std::fabs(times[start] - target);
    for (size_t i = start; i < times.size(); ++i) {
        const double d = std::fabs(times[i] - target);
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
        if (times[i] > stop_after || times[i] >= target) break;
    }
    return best;
}

double impact2_from(const SortedTrades& trades, std::span<const double> times, size_t start, double x,
                    double vwap) {
    if (start >= times.size()) return 0.0;
    return (trades.prices[nearest_to_window_end(times, start, x)] - vwap) / vwap;
}

double price_radiation_of(Window w, const Extent& prices, double price_range) {
    if (price_range == 0.0 || w.empty()) return 0.0;
    return prices.range() / price_range;
}

double price_radiation_in(const SortedTrades& trades, Window w, double price_range) {
    return price_radiation_of(w, price_extent(trades, w), price_range);
}

// Pearson correlation of positions 1..n with the active order numbers of one
// side, from the side's count and sum of numbers in the window.
struct TrendSums {
    size_t n = 0;
    double sum = 0;
    // Second pass.
    double mean_position = 0, mean_value = 0, cov = 0, sxx = 0, syy = 0;
    size_t position = 0;

    void count(int64_t number) {
        ++n;
        sum += static_cast<double>(number);
    }
    bool wanted() const { return n >= 2; }
    void start() {
        const double nd = static_cast<double>(n);
        mean_position = (nd + 1.0) / 2.0;
        mean_value = sum / nd;
    }
    void add(int64_t number) {
        const double dx = static_cast<double>(++position) - mean_position;
        const double dy = static_cast<double>(number) - mean_value;
        cov += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    double correlation() const {
        if (!wanted() || sxx == 0.0 || syy == 0.0) return 0.0;
        return cov / (std::sqrt(sxx) * std::sqrt(syy));
    }
};

// Both sides' trends over one window, in two passes.
std::pair<double, double> order_trends_in(const SortedTrades& trades, Window w) {
    TrendSums buy, sell;
    for (size_t i = w.begin; i < w.end; ++i) {
        if (trades.flags[i] == kBuyFlag) buy.count(trades.bid_orders[i]);
        else if (trades.flags[i] == kSellFlag) sell.count(trades.ask_orders[i]);
    }
    if (buy.wanted() || sell.wanted()) {
        buy.start();
        sell.start();
        for (size_t i = w.begin; i < w.end; ++i) {
            if (trades.flags[i] == kBuyFlag) {
                if (buy.wanted()) buy.add(trades.bid_orders[i]);
            } else if (trades.flags[i] == kSellFlag) {
                if (sell.wanted()) sell.add(trades.ask_orders[i]);
            }
        }
    }
    return {buy.correlation(), sell.correlation()};
}

double order_trend_in(const SortedTrades& trades, Window w, bool buy_side) {
    const auto [buy, sell] = order_trends_in(trades, w);
    return buy_side ? buy : sell;
}

double buy_ratio_in(const SortedTrades& trades, Window w) {
    if (w.empty()) return 0.5;
    const TurnoverSums s = turnover_sums(trades, w);
    return s.total > 0.0 ? s.buy / s.total : 0.5;
}

// The window values of one order in its own day.
struct OrderWindows {
    double impact1, impact2, buy_ratio, radiation, trend_buy, trend_sell;

    double trend(bool buy_side) const { return buy_side ? trend_buy : trend_sell; }
};

// What the window after an order's last trade gives, whatever the order.
struct AfterWindow {
    Window w;
    Extent prices;
    double trend_buy = 0, trend_sell = 0;
    size_t nearest = 0;  // for the second impact; meaningless when w.begin is past the end
};

// The memo tables of one day's windows, kept between calls.
struct WindowTables {
    boost::unordered_flat_map<uint64_t, AfterWindow> after;
    boost::unordered_flat_map<uint64_t, double> before;
    void clear() {
        after.clear();
        before.clear();
    }
};

// The window values of one day, computed once per distinct time: trades
// carry whole seconds, so many orders end (or start) in the same second.
class WindowMemo {
public:
    WindowMemo(const SortedTrades& trades, std::span<const double> times, WindowTables& tables)
        : trades_(trades), times_(times), after_(tables.after), before_(tables.before) {
        tables.clear();
    }

    const AfterWindow& after(double x) {
        auto [it, fresh] = after_.try_emplace(std::bit_cast<uint64_t>(x));
        if (fresh) {
            AfterWindow& a = it->second;
            a.w = window_after(times_, x);
            a.prices = price_extent(trades_, a.w);
            std::tie(a.trend_buy, a.trend_sell) = order_trends_in(trades_, a.w);
            if (a.w.begin < times_.size()) a.nearest = nearest_to_window_end(times_, a.w.begin, x);
        }
        return it->second;
    }
    double buy_ratio_before(double x) {
        auto [it, fresh] = before_.try_emplace(std::bit_cast<uint64_t>(x), 0.0);
        if (fresh) it->second = buy_ratio_in(trades_, window_before(times_, x));
        return it->second;
    }

private:
    const SortedTrades& trades_;
    std::span<const double> times_;
    boost::unordered_flat_map<uint64_t, AfterWindow>& after_;
    boost::unordered_flat_map<uint64_t, double>& before_;
};

OrderWindows order_windows(const OrderInfo& o, const SortedTrades& trades, std::span<const double> times,
                           double price_range, WindowMemo& memo) {
    const AfterWindow& a = memo.after(o.last_time);
    const double impact2 =
        a.w.begin < times.size() ? (trades.prices[a.nearest] - o.vwap) / o.vwap : 0.0;
    return {impact1_of(trades, a.w, a.prices, o.vwap),
            impact2,
            memo.buy_ratio_before(o.first_time),
            price_radiation_of(a.w, a.prices, price_range),
            a.trend_buy,
            a.trend_sell};
}

}  // namespace

double calculate_impact1(const SortedTrades& trades, double x, double reference_price) {
    return impact1_in(trades, window_after(timed_prefix(trades), x), reference_price);
}

double calculate_impact2(const SortedTrades& trades, double x, double vwap) {
    const auto times = timed_prefix(trades);
    return impact2_from(trades, times, count_up_to(times, x), x, vwap);
}

double calculate_buy_ratio_before(const SortedTrades& trades, double x) {
    return buy_ratio_in(trades, window_before(timed_prefix(trades), x));
}

double calculate_price_radiation(const SortedTrades& trades, double x, double price_range) {
    if (price_range == 0.0) return 0.0;
    return price_radiation_in(trades, window_after(timed_prefix(trades), x), price_range);
}

double calculate_order_trend(const SortedTrades& trades, bool buy_side, double x) {
    return order_trend_in(trades, window_after(timed_prefix(trades), x), buy_side);
}

// ---- shadow orders ----------------------------------------------------------------------

namespace {

constexpr uint32_t kNotChosen = std::numeric_limits<uint32_t>::max();

struct Span {
    double first, last;
    int64_t id;
    uint32_t chosen;  // index among the chosen orders, or kNotChosen
};

// Shadow lists of the chosen orders: `chosen_index(id)` gives an order's
// index among them (kNotChosen for the others).
// Insertion sort for a list that is nearly ascending; past a budget of moves
// it hands over to std::sort, so a list in any order stays O(n log n).
void sort_nearly_ascending(int64_t* first, int64_t* last) {
    size_t budget = 8 * static_cast<size_t>(last - first) + 64;
    for (int64_t* i = first + 1; i < last; ++i) {
        const int64_t v = *i;
        int64_t* j = i;
        for (; j > first && *(j - 1) > v; --j) {
            *j = *(j - 1);
            if (--budget == 0) {
                *(j - 1) = v;  // still a permutation of the list
                std::sort(first, last);
                return;
            }
        }
        *j = v;
    }
}

// `chosen[i]`: the index of orders[i] among the chosen orders, or kNotChosen.
// `spans` is scratch.
void fill_shadow_lists(std::span<const OrderInfo> orders, std::span<const uint32_t> chosen, size_t chosen_count,
                       ShadowLists& out, std::vector<Span>& spans) {
    spans.clear();
    spans.reserve(orders.size());
    for (size_t i = 0; i < orders.size(); ++i)
        spans.push_back({orders[i].first_time, orders[i].last_time, orders[i].order_id, chosen[i]});
    // By first time (NaN last), then by order number.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        if (NanLast{}(a.first, b.first)) return true;
        if (NanLast{}(b.first, a.first)) return false;
        return a.id < b.id;
    });
    out.first.assign(chosen_count, 0);
    out.last.assign(chosen_count, 0);
    out.ids.clear();
    out.ids.reserve(chosen_count * 16);
    for (size_t i = 0; i < spans.size(); ++i) {
        const Span& u = spans[i];
        if (u.chosen == kNotChosen) continue;
        const size_t from = out.ids.size();
        for (size_t j = i; j-- > 0;) {
            if (spans[j].last < u.first) break;
            out.ids.push_back(spans[j].id);
        }
        // Order numbers mostly rise with the first time: the earlier orders
        // reversed, then the later ones, are nearly ascending already.
        std::reverse(out.ids.begin() + static_cast<ptrdiff_t>(from), out.ids.end());
        for (size_t j = i + 1; j < spans.size(); ++j) {
            if (spans[j].first > u.last) break;
            out.ids.push_back(spans[j].id);
        }
        // Every order number occurs once in `spans`: the list needs no
        // de-duplication, only ascending order.
        sort_nearly_ascending(out.ids.data() + from, out.ids.data() + out.ids.size());
        out.first[u.chosen] = from;
        out.last[u.chosen] = out.ids.size();
    }
}

ShadowLists shadow_lists(std::span<const OrderInfo> orders, std::span<const uint32_t> chosen, size_t chosen_count) {
    ShadowLists out;
    std::vector<Span> spans;
    fill_shadow_lists(orders, chosen, chosen_count, out, spans);
    return out;
}

}  // namespace

ShadowMap compute_shadow_orders(const OrderMap& orders) {
    std::vector<OrderInfo> all;
    all.reserve(orders.size());
    for (const auto& [key, o] : orders) all.push_back(o);
    std::vector<uint32_t> chosen(all.size());
    for (size_t i = 0; i < chosen.size(); ++i) chosen[i] = static_cast<uint32_t>(i);
    const ShadowLists lists = shadow_lists(all, chosen, all.size());
    ShadowMap out;
    for (size_t k = 0; k < all.size(); ++k) {
        const auto list = lists.list(k);
        out.emplace(all[k].order_id, std::vector<int64_t>(list.begin(), list.end()));
    }
    return out;
}

DayValues day_values(const SortedTrades& trades) {
    DayValues d;
    // The earliest and the latest trade time; trades without a time (sorted
    // last) count only when no trade has one.
    const auto timed = timed_prefix(trades);
    d.start = timed.empty() ? trades.times.front() : timed.front();
    d.end = timed.empty() ? trades.times.back() : timed.back();
    double sum = 0;
    Extent e;
    for (double p : trades.prices) {
        sum += p;
        e.add(p);
    }
    d.mean_price = sum / static_cast<double>(trades.size());
    d.price_range = e.range();
    return d;
}

// ---- market measures ----------------------------------------------------------------------

namespace {

double interval_cv_in(std::span<const double> times, Window w) {
    if (w.size() < 3) return 0.0;
    const size_t count = w.size() - 1;
    const double cd = static_cast<double>(count);
    double sum = 0;
    for (size_t i = w.begin; i + 1 < w.end; ++i) sum += times[i + 1] - times[i];
    const double mean = sum / cd;
    if (mean < 1e-9) return 0.0;
    double squares = 0;
    for (size_t i = w.begin; i + 1 < w.end; ++i) {
        const double d = (times[i + 1] - times[i]) - mean;
        squares += d * d;
    }
    return std::sqrt(squares / cd) / mean;
}

// Lempel-Ziv 1978 parse of a trailing window (at most 100 trades) over the
// symbols 0..3, with a dictionary trie of at most one node per symbol.
double lz_complexity_in(const SortedTrades& trades, Window w) {
    if (w.size() < 3) return 0.0;
    const size_t n = w.size() - 1;
    std::array<std::array<uint8_t, 4>, kTrailingTrades + 1> trie;
    trie[0] = {0, 0, 0, 0};
    size_t nodes = 1;
    uint8_t node = 0;
    size_t phrases = 0;
    for (size_t i = w.begin; i + 1 < w.end; ++i) {
        const unsigned symbol = (trades.prices[i + 1] >= trades.prices[i] ? 2u : 0u) +
                                (trades.volumes[i + 1] >= trades.volumes[i] ? 1u : 0u);
        if (trie[node][symbol] != 0) {
            node = trie[node][symbol];
        } else {
            trie[node][symbol] = static_cast<uint8_t>(nodes);
            trie[nodes++] = {0, 0, 0, 0};
            ++phrases;
            node = 0;
        }
    }
    if (node != 0) ++phrases;
    const double nd = static_cast<double>(n);
    return static_cast<double>(phrases) / (nd / std::fmax(std::log2(nd), 1.0));
}

double fractal_dimension_in(const SortedTrades& trades, Window w) {
    if (w.size() < 5) return 0.0;
    std::array<double, kTrailingTrades> x, y;
    const UnitPath path = normalise(std::span<const double>(trades.times).subspan(w.begin, w.size()),
                                    std::span<const double>(trades.prices).subspan(w.begin, w.size()), x.data(),
                                    y.data());
    return market_box_count_dimension(path);
}

double predation_pressure_in(const SortedTrades& trades, Window w) {
    if (w.end == 0 || w.size() < 3) return 0.5;
    const TurnoverSums s = turnover_sums(trades, w);
    return s.total < 1e-9 ? 0.5 : s.buy / s.total;
}

// The trailing-window measures: lz_complexity, fractal_dim, predation_pressure, interval_cv.
using TrailingMeasures = std::array<double, 4>;

TrailingMeasures trailing_measures(const SortedTrades& trades, Window w) {
    return {lz_complexity_in(trades, w), fractal_dimension_in(trades, w), predation_pressure_in(trades, w),
            interval_cv_in(trades.times, w)};
}

MarketMeasures combine(const TrailingMeasures& t, double hurst) { return {t[0], t[1], hurst, t[2], t[3]}; }

}  // namespace

double calculate_interval_cv_market(std::span<const double> times, double x) {
    return interval_cv_in(times, window_trailing(times, x));
}

double calculate_lz_complexity_market(const SortedTrades& trades, double x) {
    return lz_complexity_in(trades, window_trailing(timed_prefix(trades), x));
}

double calculate_hurst_exponent_market(const SortedTrades& trades, double x) {
    const Window w = window_after(timed_prefix(trades), x);
    if (w.size() < 10) return 0.5;
    return rescaled_range_hurst(std::span<const double>(trades.prices).subspan(w.begin, w.size()));
}

double calculate_fractal_dimension_market(const SortedTrades& trades, double x) {
    return fractal_dimension_in(trades, window_trailing(timed_prefix(trades), x));
}

double calculate_predation_pressure_market(const SortedTrades& trades, double x) {
    return predation_pressure_in(trades, window_trailing(timed_prefix(trades), x));
}

double hurst_exponent_rs(std::span<const double> prices) {
    if (prices.size() < 11) return 0.5;
    return rescaled_range_hurst(prices);
}

BoxCount fractal_dimension_boxcount(std::span<const double> prices, std::span<const double> times,
                                    std::span<const uint64_t> levels) {
    if (prices.size() != times.size()) throw_value("prices和times长度必须相同");
    BoxCount out;
    if (prices.size() < 5) {
        out.coverage.assign(levels.size(), 0.0);
        return out;
    }
    out.coverage.reserve(levels.size());
    std::vector<double> x(times.size()), y(prices.size());
    out.dimension = box_count_dimension(normalise(times, prices, x.data(), y.data()), levels, &out.coverage);
    return out;
}

// ---- the tables ------------------------------------------------------------------------------

std::vector<std::string> column_names(size_t column_count) {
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
    std::span<const double> times;  // the timed prefix of trades.times
    DayValues values;
    OrderBook book;
    std::vector<const OrderInfo*> members;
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
    if (records.empty()) throw_value(std::string(name) + " holds no trades: each day needs at least one trade");
    fill_sorted_trades(records, day.trades, day.unsorted);
    day.times = timed_prefix(day.trades);
    day.values = day_values(day.trades);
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

void pair_orders(Day& today, Day& yday, double tolerance, OrderSides sides, std::vector<OrderPair>& pairs) {
    pairs.clear();
    static constexpr std::array<int, 1> kBoth = {-1};
    static constexpr std::array<int, 2> kBuysThenSells = {1, 0};
    const std::span<const int> groups = sides == OrderSides::Both ? std::span<const int>(kBoth)
                                                                  : std::span<const int>(kBuysThenSells);
    for (int side : groups) {
        fill_sorted_keys(today.book, side, today.keys);
        fill_sorted_keys(yday.book, side, yday.keys);
        append_pairs(today.keys, yday.keys, tolerance, pairs);
    }
}

double memo_hurst(const Day& day, MarketMemo& memo, double x) {
    const Window w = window_after(day.times, x);
    if (w.size() < 10) return 0.5;
    const uint64_t key = static_cast<uint64_t>(w.begin) * (day.trades.size() + 1) + w.end;
    auto [it, fresh] = memo.hurst.try_emplace(key, 0.0);
    if (fresh) it->second = hurst_of_returns(std::span<const double>(memo.log_returns).subspan(w.begin, w.size() - 1));
    return it->second;
}

void measure_members(Day& day) {
    MarketMemo& memo = day.market_memo;
    memo.trailing.clear();
    memo.hurst.clear();
    const auto& prices = day.trades.prices;
    memo.log_returns.resize(day.times.empty() ? 0 : day.times.size() - 1);
    for (size_t i = 0; i < memo.log_returns.size(); ++i) memo.log_returns[i] = log_return(prices, i);
    memo.trailing.reserve(day.members.size());
    day.market.reserve(day.members.size());
    for (const OrderInfo* o : day.members) {
        const size_t b = count_before(day.times, o->first_time);
        auto [it, fresh] = memo.trailing.try_emplace(b);
        if (fresh) it->second = trailing_measures(day.trades, trailing_of(b));
        day.market.push_back(combine(it->second, memo_hurst(day, memo, o->last_time)));
    }
}

// Members of one side of the pairs, their windows and shadow lists.
void prepare_members(Day& day, const std::vector<OrderPair>& pairs, bool today_side, bool with_market) {
    day.members.clear();
    day.member_of_pair.clear();
    day.windows.clear();
    day.market.clear();
    day.member_of_order.assign(day.book.orders.size(), kNotChosen);
    day.member_of_pair.reserve(pairs.size());
    for (const auto& [t, y] : pairs) {
        const uint32_t order = day.book.index.find(today_side ? t : y)->second;
        uint32_t& member = day.member_of_order[order];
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
    if (with_market) measure_members(day);
}

PairMetrics pair_metrics(const Day& today, size_t tk, const Day& yday, size_t yk) {
    const OrderInfo& t = *today.members[tk];
    const OrderInfo& y = *yday.members[yk];
    const DayValues& tv = today.values;
    const DayValues& yv = yday.values;
    const OrderWindows& tw = today.windows[tk];
    const OrderWindows& yw = yday.windows[yk];
    PairMetrics m{};
    m[0] = (y.mid_time - yv.start) / (yv.end - yv.start) - (t.mid_time - tv.start) / (tv.end - tv.start);
    m[1] = y.total_turnover - t.total_turnover;
    m[2] = signed_turnover(y) - signed_turnover(t);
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
    m[13] = yw.trend(!y.is_buy) - tw.trend(!t.is_buy);
    m[14] = yw.trend_buy - tw.trend_buy;
    m[15] = yw.trend_sell - tw.trend_sell;
    return m;
}

}  // namespace

PairTable compute_pair_table(std::vector<WideTradeRecord> today_records,
                             std::vector<WideTradeRecord> yesterday_records, double tolerance,
                             PairingVariant variant) {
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
    prepare_members(today, pairs, true, with_market);
    prepare_members(yday, pairs, false, with_market);

    PairTable table;
    table.names = column_names(with_market ? kFullColumnCount : kShortColumnCount);
    const size_t cols = table.names.size();
    table.rows = pairs.size();
    table.values.resize(checked_mul(table.rows, cols));
    for (size_t r = 0; r < pairs.size(); ++r) {
        const size_t tk = today.member_of_pair[r], yk = yday.member_of_pair[r];
        double* row = table.values.data() + r * cols;
        row[0] = static_cast<double>(today.members[tk]->order_id);
        const PairMetrics m = pair_metrics(today, tk, yday, yk);
        for (size_t k = 0; k < kPairMetricCount; ++k) {
            row[1 + k] = m[k];
            row[1 + kPairMetricCount + k] = std::fabs(m[k]);
        }
        if (!with_market) continue;
        const MarketMeasures& ym = yday.market[yk];
        const MarketMeasures& tm = today.market[tk];
        constexpr size_t kMarketFirst = 1 + 2 * kPairMetricCount;
        for (size_t k = 0; k < kMarketMeasureCount; ++k) {
            const double d = ym[k] - tm[k];
            row[kMarketFirst + k] = d;
            row[kMarketFirst + kMarketMeasureCount + k] = std::fabs(d);
        }
        row[cols - 1] = static_cast<double>(today.members[tk]->trade_count);
    }
    return table;
}

}  // namespace korvanta::order_pair
