#include "pairing/order_pair_metrics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <boost/unordered/unordered_flat_set.hpp>

namespace korvanta::order_pair {

namespace {

constexpr double kWindowSec = 10.0;
constexpr size_t kTrailingTrades = 100;
constexpr double kInf = std::numeric_limits<double>::infinity();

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
// At most the 100 trades immediately before x.
Window window_trailing(std::span<const double> times, double x) {
    const size_t b = count_before(times, x);
    return {b > kTrailingTrades ? b - kTrailingTrades : 0, b};
}

// Largest and smallest value, NaN skipped (-inf / +inf when nothing is left).
struct Extent {
    double lo = kInf, hi = -kInf;
    void add(double v) {
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
    }
    double range() const { return hi - lo; }
};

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

// Points of a path normalised into the unit square.
struct UnitPath {
    std::vector<double> x, y;
};

UnitPath normalise(std::span<const double> times, std::span<const double> prices) {
    Extent t, p;
    for (double v : times) t.add(v);
    for (double v : prices) p.add(v);
    const double tr = std::fmax(t.range(), 1e-9), pr = std::fmax(p.range(), 1e-9);
    UnitPath out;
    out.x.resize(times.size());
    out.y.resize(prices.size());
    for (size_t i = 0; i < times.size(); ++i) out.x[i] = (times[i] - t.lo) / tr;
    for (size_t i = 0; i < prices.size(); ++i) out.y[i] = (prices[i] - p.lo) / pr;
    return out;
}

// Number of distinct cells of a k x k grid that the points occupy.
uint64_t occupied_cells(const UnitPath& path, uint64_t k) {
    const double kd = static_cast<double>(k);
    const double eps = 1.0 / kd;
    const size_t n = path.x.size();
    if (k == 0) return n > 0 ? 1 : 0;  // eps is infinite: every point in cell (0, 0)
    if (k <= 8) {  // k^2 <= 64 cells: one bit each
        // cell_index without branches, in blocks the compiler can vectorise.
        constexpr size_t kBlock = 128;
        const double last = kd - 1.0;
        auto index = [&](double v) {
            const double q = v / eps;
            return static_cast<uint32_t>(std::min(q >= 0.0 ? q : 0.0, last));
        };
        uint64_t bits = 0;
        std::array<uint32_t, kBlock> cx, cy;
        for (size_t from = 0; from < n; from += kBlock) {
            const size_t m = std::min(kBlock, n - from);
            for (size_t i = 0; i < m; ++i) cx[i] = index(path.x[from + i]);
            for (size_t i = 0; i < m; ++i) cy[i] = index(path.y[from + i]);
            for (size_t i = 0; i < m; ++i) bits |= uint64_t{1} << (cx[i] * k + cy[i]);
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

// Rescaled-range estimate over prices p0 .. pN (N >= 1).
double rescaled_range_hurst(std::span<const double> prices) {
    const size_t m = prices.size() - 1;
    std::vector<double> returns(m);
    double sum = 0;
    for (size_t i = 0; i < m; ++i) {
        returns[i] = std::log(prices[i + 1] / prices[i]);
        sum += returns[i];
    }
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

double mean_order_number(const std::vector<int64_t>& orders) {
    __int128 sum = 0;  // exact where a 64-bit sum would overflow
    for (int64_t o : orders) sum += o;
    return static_cast<double>(sum) / static_cast<double>(orders.size());
}

// |S_T n S_Y| / |S_T u S_Y| of two ascending lists; 0 when both are empty.
double overlap_ratio(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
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

const std::vector<int64_t>& shadow_of(const ShadowMap& shadows, int64_t order_id) {
    static const std::vector<int64_t> kNone;
    auto it = shadows.find(order_id);
    return it == shadows.end() ? kNone : it->second;
}

double signed_turnover(const OrderInfo& o) { return o.is_buy ? o.total_turnover : -o.total_turnover; }

// ---- order aggregation -----------------------------------------------------------

OrderInfo& order_entry(OrderMap& orders, int64_t key, double time, bool is_buy) {
    auto [it, inserted] = orders.try_emplace(key);
    if (inserted) {
        OrderInfo& o = it->second;
        o.order_id = key;
        o.first_time = o.last_time = time;
        o.is_buy = is_buy;
    }
    return it->second;
}

void add_trade(OrderInfo& o, const WideTradeRecord& r, int64_t counterparty) {
    o.total_turnover += r.turnover;
    o.total_volume += r.volume;
    o.last_time = std::fmax(o.last_time, r.time_sec);
    o.first_time = std::fmin(o.first_time, r.time_sec);
    o.counterparty_orders.push_back(counterparty);
    o.trade_count += 1;
    o.trade_times.push_back(r.time_sec);
    o.trade_prices.push_back(r.price);
    o.trade_volumes.push_back(r.volume);
    o.trade_flags.push_back(r.flag);
}

void finish_orders(OrderMap& orders) {
    for (auto& [key, o] : orders) {
        o.vwap = o.total_turnover / o.total_volume;
        o.mid_time = (o.first_time + o.last_time) * 0.5;
    }
}

// Buyer-initiated amount at least the seller-initiated amount.
bool buys_by_amount(const OrderInfo& o) {
    const size_t m = std::min({o.trade_flags.size(), o.trade_volumes.size(), o.trade_prices.size()});
    double buy = 0, sell = 0;
    for (size_t i = 0; i < m; ++i) {
        if (o.trade_flags[i] == kBuyFlag) buy += o.trade_volumes[i] * o.trade_prices[i];
        else if (o.trade_flags[i] == kSellFlag) sell += o.trade_volumes[i] * o.trade_prices[i];
    }
    return buy >= sell;
}

}  // namespace

void throw_too_few_columns(size_t columns) {
    throw_value("trade matrix needs at least 7 columns (time, price, volume, turnover, flag, bid_order, "
                "ask_order), got " +
                std::to_string(columns));
}

SortedTrades SortedTrades::from_records(std::vector<WideTradeRecord> records) {
    std::stable_sort(records.begin(), records.end(), [](const WideTradeRecord& a, const WideTradeRecord& b) {
        return NanLast{}(a.time_sec, b.time_sec);
    });
    SortedTrades s;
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
    return s;
}

OrderMap aggregate_orders(std::span<const WideTradeRecord> records) {
    OrderMap orders;
    orders.reserve(records.size() / 2);
    for (const WideTradeRecord& r : records) {
        const bool buy = r.flag == kBuyFlag;
        const int64_t key = buy ? r.bid_order : r.ask_order;
        const int64_t counterparty = buy ? r.ask_order : r.bid_order;
        add_trade(order_entry(orders, key, r.time_sec, buy), r, counterparty);
    }
    finish_orders(orders);
    return orders;
}

OrderMap aggregate_orders_v2(std::span<const WideTradeRecord> records) {
    OrderMap orders;
    orders.reserve(records.size());
    for (const WideTradeRecord& r : records) {
        add_trade(order_entry(orders, r.bid_order, r.time_sec, true), r, r.ask_order);
        add_trade(order_entry(orders, r.ask_order, r.time_sec, false), r, r.bid_order);
    }
    finish_orders(orders);
    for (auto& [key, o] : orders) o.is_buy = buys_by_amount(o);
    return orders;
}

std::vector<OrderPair> find_pairs(std::span<const int64_t> today, std::span<const int64_t> yesterday,
                                  double tolerance) {
    std::vector<int64_t> keys(yesterday.begin(), yesterday.end());
    std::sort(keys.begin(), keys.end());
    std::vector<OrderPair> pairs;
    if (keys.empty()) return pairs;
    pairs.reserve(today.size());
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
    return pairs;
}

// ---- per-pair window functions -----------------------------------------------------

namespace {

// The rules below on a window (x, x + 10] found once per order.

double impact1_in(const SortedTrades& trades, Window w, double reference_price) {
    if (w.empty()) return 0.0;
    double m = 0.0;
    for (size_t i = w.begin; i < w.end; ++i) {
        const double term = std::fabs((trades.prices[i] - reference_price) / reference_price);
        if (term > m) m = term;
    }
    return reference_price < trades.prices[w.end - 1] ? m : -m;
}

// `start`: the first trade after x.
double impact2_from(const SortedTrades& trades, std::span<const double> times, size_t start, double x,
                    double vwap) {
    if (start >= times.size()) return 0.0;
    const double target = x + kWindowSec, stop_after = x + 2 * kWindowSec;
    size_t best = start;
    double best_distance = std::fabs(times[start] - target);
    for (size_t i = start; i < times.size(); ++i) {
        const double d = std::fabs(times[i] - target);
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
        if (times[i] > stop_after) break;
    }
    return (trades.prices[best] - vwap) / vwap;
}

double price_radiation_in(const SortedTrades& trades, Window w, double price_range) {
    if (price_range == 0.0 || w.empty()) return 0.0;
    Extent e;
    for (size_t i = w.begin; i < w.end; ++i) e.add(trades.prices[i]);
    return e.range() / price_range;
}

// Pearson correlation of positions 1..n with the active order numbers of one side.
double order_trend_in(const SortedTrades& trades, Window w, bool buy_side) {
    const int32_t flag = buy_side ? kBuyFlag : kSellFlag;
    const std::vector<int64_t>& numbers = buy_side ? trades.bid_orders : trades.ask_orders;
    size_t n = 0;
    double sum = 0;
    for (size_t i = w.begin; i < w.end; ++i)
        if (trades.flags[i] == flag) {
            ++n;
            sum += static_cast<double>(numbers[i]);
        }
    if (n < 2) return 0.0;
    const double nd = static_cast<double>(n);
    const double mean_position = (nd + 1.0) / 2.0;
    const double mean_value = sum / nd;
    double cov = 0, sxx = 0, syy = 0;
    size_t position = 0;
    for (size_t i = w.begin; i < w.end; ++i) {
        if (trades.flags[i] != flag) continue;
        const double dx = static_cast<double>(++position) - mean_position;
        const double dy = static_cast<double>(numbers[i]) - mean_value;
        cov += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    if (sxx == 0.0 || syy == 0.0) return 0.0;
    return cov / (std::sqrt(sxx) * std::sqrt(syy));
}

// The window values of one order in its own day.
struct OrderWindows {
    double impact1, impact2, buy_ratio, radiation, trend_buy, trend_sell;

    double trend(bool buy_side) const { return buy_side ? trend_buy : trend_sell; }
};

OrderWindows order_windows(const OrderInfo& o, const SortedTrades& trades, double price_range) {
    const auto times = timed_prefix(trades);
    const Window after = window_after(times, o.last_time);
    return {impact1_in(trades, after, o.vwap),
            impact2_from(trades, times, after.begin, o.last_time, o.vwap),
            calculate_buy_ratio_before(trades, o.first_time),
            price_radiation_in(trades, after, price_range),
            order_trend_in(trades, after, true),
            order_trend_in(trades, after, false)};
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
    const Window w = window_before(timed_prefix(trades), x);
    if (w.empty()) return 0.5;
    double total = 0, buy = 0;
    for (size_t i = w.begin; i < w.end; ++i) {
        total += trades.turnovers[i];
        if (trades.flags[i] == kBuyFlag) buy += trades.turnovers[i];
    }
    return total > 0.0 ? buy / total : 0.5;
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

struct Span {
    double first, last;
    int64_t id;
};

// Shadow lists of the orders `wanted` accepts (every order when it is null).
ShadowMap shadow_lists(const OrderMap& orders, const boost::unordered_flat_set<int64_t>* wanted) {
    std::vector<Span> spans;
    spans.reserve(orders.size());
    for (const auto& [key, o] : orders) spans.push_back({o.first_time, o.last_time, o.order_id});
    // By first time (NaN last), then by order number.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        if (NanLast{}(a.first, b.first)) return true;
        if (NanLast{}(b.first, a.first)) return false;
        return a.id < b.id;
    });
    ShadowMap shadows;
    shadows.reserve(wanted ? wanted->size() : spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        const Span& u = spans[i];
        if (wanted && !wanted->contains(u.id)) continue;
        std::vector<int64_t> list;
        for (size_t j = i; j-- > 0;) {
            if (spans[j].last < u.first) break;
            list.push_back(spans[j].id);
        }
        for (size_t j = i + 1; j < spans.size(); ++j) {
            if (spans[j].first > u.last) break;
            list.push_back(spans[j].id);
        }
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        shadows.insert_or_assign(u.id, std::move(list));
    }
    return shadows;
}

}  // namespace

ShadowMap compute_shadow_orders(const OrderMap& orders) { return shadow_lists(orders, nullptr); }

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

PairMetrics compute_metrics(const OrderInfo& t, const OrderInfo& y, const DayView& today, const DayView& yday) {
    const DayValues& tv = today.values;
    const DayValues& yv = yday.values;
    const OrderWindows tw = order_windows(t, today.trades, tv.price_range);
    const OrderWindows yw = order_windows(y, yday.trades, yv.price_range);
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
    m[9] = overlap_ratio(shadow_of(today.shadows, t.order_id), shadow_of(yday.shadows, y.order_id));
    m[10] = yw.radiation - tw.radiation;
    m[11] = mean_order_number(y.counterparty_orders) - mean_order_number(t.counterparty_orders);
    m[12] = yw.trend(y.is_buy) - tw.trend(t.is_buy);
    m[13] = yw.trend(!y.is_buy) - tw.trend(!t.is_buy);
    m[14] = yw.trend_buy - tw.trend_buy;
    m[15] = yw.trend_sell - tw.trend_sell;
    return m;
}

// ---- market measures ----------------------------------------------------------------------

double calculate_interval_cv_market(std::span<const double> times, double x) {
    const Window w = window_trailing(times, x);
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

double calculate_lz_complexity_market(const SortedTrades& trades, double x) {
    const Window w = window_trailing(timed_prefix(trades), x);
    if (w.size() < 3) return 0.0;
    const size_t n = w.size() - 1;
    // Lempel-Ziv 1978 parse over the symbols 0..3 with a dictionary trie.
    std::vector<std::array<uint32_t, 4>> trie(1, {0, 0, 0, 0});
    trie.reserve(n + 1);
    uint32_t node = 0;
    size_t phrases = 0;
    for (size_t i = w.begin; i + 1 < w.end; ++i) {
        const unsigned symbol = (trades.prices[i + 1] >= trades.prices[i] ? 2u : 0u) +
                                (trades.volumes[i + 1] >= trades.volumes[i] ? 1u : 0u);
        if (trie[node][symbol] != 0) {
            node = trie[node][symbol];
        } else {
            trie[node][symbol] = static_cast<uint32_t>(trie.size());
            trie.push_back({0, 0, 0, 0});
            ++phrases;
            node = 0;
        }
    }
    if (node != 0) ++phrases;
    const double nd = static_cast<double>(n);
    return static_cast<double>(phrases) / (nd / std::fmax(std::log2(nd), 1.0));
}

double calculate_hurst_exponent_market(const SortedTrades& trades, double x) {
    const Window w = window_after(timed_prefix(trades), x);
    if (w.size() < 10) return 0.5;
    return rescaled_range_hurst(std::span<const double>(trades.prices).subspan(w.begin, w.size()));
}

double calculate_fractal_dimension_market(const SortedTrades& trades, double x) {
    const Window w = window_trailing(timed_prefix(trades), x);
    if (w.size() < 5) return 0.0;
    const UnitPath path = normalise(std::span<const double>(trades.times).subspan(w.begin, w.size()),
                                    std::span<const double>(trades.prices).subspan(w.begin, w.size()));
    return market_box_count_dimension(path);
}

double calculate_predation_pressure_market(const SortedTrades& trades, double x) {
    const Window w = window_trailing(timed_prefix(trades), x);
    if (w.end == 0 || w.size() < 3) return 0.5;
    double total = 0, buy = 0;
    for (size_t i = w.begin; i < w.end; ++i) {
        total += trades.turnovers[i];
        if (trades.flags[i] == kBuyFlag) buy += trades.turnovers[i];
    }
    return total < 1e-9 ? 0.5 : buy / total;
}

MarketMeasures market_measures(const SortedTrades& trades, const OrderInfo& order) {
    return {calculate_lz_complexity_market(trades, order.first_time),
            calculate_fractal_dimension_market(trades, order.first_time),
            calculate_hurst_exponent_market(trades, order.last_time),
            calculate_predation_pressure_market(trades, order.first_time),
            calculate_interval_cv_market(trades.times, order.first_time)};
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
    out.dimension = box_count_dimension(normalise(times, prices), levels, &out.coverage);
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

// One day's working data.
struct Day {
    SortedTrades trades;
    DayValues values;
    OrderMap orders;
    ShadowMap shadows;
    boost::unordered_flat_map<int64_t, MarketMeasures> market;  // per-order cache

    DayView view() const { return {trades, shadows, values}; }
    const OrderInfo& order(int64_t id) const { return orders.find(id)->second; }
};

SortedTrades sorted_day(const std::vector<WideTradeRecord>& records, const char* name) {
    if (records.empty()) throw_value(std::string(name) + " holds no trades: each day needs at least one trade");
    return SortedTrades::from_records(records);
}

std::vector<int64_t> sorted_keys(const OrderMap& orders, int side) {  // side: -1 all, 1 buys, 0 sells
    std::vector<int64_t> keys;
    keys.reserve(orders.size());
    for (const auto& [key, o] : orders)
        if (side < 0 || o.is_buy == (side == 1)) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<OrderPair> pair_orders(const OrderMap& today, const OrderMap& yesterday, double tolerance,
                                   OrderSides sides) {
    if (sides == OrderSides::Both) return find_pairs(sorted_keys(today, -1), sorted_keys(yesterday, -1), tolerance);
    std::vector<OrderPair> pairs = find_pairs(sorted_keys(today, 1), sorted_keys(yesterday, 1), tolerance);
    const std::vector<OrderPair> sells = find_pairs(sorted_keys(today, 0), sorted_keys(yesterday, 0), tolerance);
    pairs.insert(pairs.end(), sells.begin(), sells.end());
    return pairs;
}

// The orders of one day that stand in a pair: only their shadow lists and
// market measures are ever read.
boost::unordered_flat_set<int64_t> paired_orders(const std::vector<OrderPair>& pairs, bool today_side) {
    boost::unordered_flat_set<int64_t> ids;
    ids.reserve(pairs.size());
    for (const auto& [t, y] : pairs) ids.insert(today_side ? t : y);
    return ids;
}

// Market measures once per paired order (a partner shared by several of
// today's orders is evaluated once), in pair order: order numbers rise with
// time, so the windows are read front to back.
void build_market_cache(Day& day, const std::vector<OrderPair>& pairs, bool today_side, size_t orders) {
    day.market.reserve(orders);
    for (const auto& [t, y] : pairs) {
        const int64_t id = today_side ? t : y;
        if (!day.market.contains(id)) day.market.emplace(id, market_measures(day.trades, day.order(id)));
    }
}

}  // namespace

PairTable compute_pair_table(std::vector<WideTradeRecord> today_records,
                             std::vector<WideTradeRecord> yesterday_records, double tolerance,
                             PairingVariant variant) {
    Day today, yday;
    today.trades = sorted_day(today_records, "today_trades");
    yday.trades = sorted_day(yesterday_records, "yesterday_trades");
    today.values = day_values(today.trades);
    yday.values = day_values(yday.trades);
    const bool both = variant.sides == OrderSides::Both;
    today.orders = both ? aggregate_orders_v2(today_records) : aggregate_orders(today_records);
    yday.orders = both ? aggregate_orders_v2(yesterday_records) : aggregate_orders(yesterday_records);
    today_records = {};
    yesterday_records = {};

    const std::vector<OrderPair> pairs = pair_orders(today.orders, yday.orders, tolerance, variant.sides);
    const auto today_ids = paired_orders(pairs, true), yday_ids = paired_orders(pairs, false);
    today.shadows = shadow_lists(today.orders, &today_ids);
    yday.shadows = shadow_lists(yday.orders, &yday_ids);
    if (variant.market == MarketColumns::PerOrder) {
        build_market_cache(today, pairs, true, today_ids.size());
        build_market_cache(yday, pairs, false, yday_ids.size());
    }

    PairTable table;
    table.names = column_names(variant.market == MarketColumns::None ? kShortColumnCount : kFullColumnCount);
    const size_t cols = table.names.size();
    table.rows = pairs.size();
    table.values.assign(checked_mul(table.rows, cols), 0.0);
    const DayView today_view = today.view(), yday_view = yday.view();
    for (size_t r = 0; r < pairs.size(); ++r) {
        const OrderInfo& t = today.order(pairs[r].first);
        const OrderInfo& y = yday.order(pairs[r].second);
        double* row = table.values.data() + r * cols;
        row[0] = static_cast<double>(t.order_id);
        const PairMetrics m = compute_metrics(t, y, today_view, yday_view);
        for (size_t k = 0; k < kPairMetricCount; ++k) {
            row[1 + k] = m[k];
            row[1 + kPairMetricCount + k] = std::fabs(m[k]);
        }
        if (variant.market == MarketColumns::None) continue;
        const MarketMeasures ym = variant.market == MarketColumns::PerOrder ? yday.market.find(y.order_id)->second
                                                                             : market_measures(yday.trades, y);
        const MarketMeasures tm = variant.market == MarketColumns::PerOrder ? today.market.find(t.order_id)->second
                                                                             : market_measures(today.trades, t);
        constexpr size_t kMarketFirst = 1 + 2 * kPairMetricCount;
        for (size_t k = 0; k < kMarketMeasureCount; ++k) {
            const double d = ym[k] - tm[k];
            row[kMarketFirst + k] = d;
            row[kMarketFirst + kMarketMeasureCount + k] = std::fabs(d);
        }
        row[cols - 1] = static_cast<double>(t.trade_count);
    }
    return table;
}

}  // namespace korvanta::order_pair
