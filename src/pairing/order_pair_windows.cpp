// The window values of an order: the windows before and after it over its
// day's sorted trades, and the public per-window calculators.
#include <algorithm>
#include <bit>
#include <cmath>
#include <tuple>

#include "pairing/order_pair_detail.hpp"

namespace korvanta::order_pair {

using namespace detail;

namespace detail {

TurnoverSums turnover_sums(const SortedTrades& trades, Window w) {
    TurnoverSums s;
    for (size_t i = w.begin; i < w.end; ++i) {
        const double t = trades.turnovers[i];
        s.total += t;
        s.buy += trades.flags[i] == kBuyFlag ? t : 0.0;
    }
    return s;
}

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
// side, from the side's count and sum of numbers in the window. Each trade
// updates both sides, the other side by +0.0: the sums start at +0.0 and so
// never are -0.0, which leaves them as they are (see TurnoverSums).
struct TrendSums {
    size_t n = 0;
    double sum = 0;
    // Second pass.
    double mean_position = 0, mean_value = 0, cov = 0, sxx = 0, syy = 0;
    size_t position = 0;

    void count(bool take, int64_t number) {
        n += take;
        sum += take ? static_cast<double>(number) : 0.0;
    }
    bool wanted() const { return n >= 2; }
    void start() {
        const double nd = static_cast<double>(n);
        mean_position = (nd + 1.0) / 2.0;
        mean_value = sum / nd;
    }
    void add(bool take, int64_t number) {
        position += take;
        const double dx = static_cast<double>(position) - mean_position;
        const double dy = static_cast<double>(number) - mean_value;
        cov += take ? dx * dy : 0.0;
        sxx += take ? dx * dx : 0.0;
        syy += take ? dy * dy : 0.0;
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
        buy.count(trades.flags[i] == kBuyFlag, trades.bid_orders[i]);
        sell.count(trades.flags[i] == kSellFlag, trades.ask_orders[i]);
    }
    if (buy.wanted() || sell.wanted()) {
        buy.start();
        sell.start();
        const bool buys = buy.wanted(), sells = sell.wanted();
        for (size_t i = w.begin; i < w.end; ++i) {
            buy.add(buys && trades.flags[i] == kBuyFlag, trades.bid_orders[i]);
            sell.add(sells && trades.flags[i] == kSellFlag, trades.ask_orders[i]);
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

}  // namespace

WindowMemo::WindowMemo(const SortedTrades& trades, std::span<const double> times, WindowTables& tables)
    : trades_(trades), times_(times), after_(tables.after), before_(tables.before) {
    tables.clear();
}

const AfterWindow& WindowMemo::after(double x) {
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

double WindowMemo::buy_ratio_before(double x) {
    auto [it, fresh] = before_.try_emplace(std::bit_cast<uint64_t>(x), 0.0);
    if (fresh) it->second = buy_ratio_in(trades_, window_before(times_, x));
    return it->second;
}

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

}  // namespace detail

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

}  // namespace korvanta::order_pair
