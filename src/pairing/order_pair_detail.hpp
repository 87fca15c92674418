// Pieces the pairing core's files share: the time windows over a day's
// sorted trades, the per-order window values, the shadow-list builder and
// the trailing market measures. Internal to src/pairing/.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "pairing/order_pair_metrics.hpp"

namespace korvanta::order_pair::detail {

constexpr double kWindowSec = 10.0;
constexpr size_t kTrailingTrades = 100;
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- time windows over the sorted times ---------------------------------------
//
// Trades without a time sort last and never fall into a window: every search
// runs over the timed prefix only, where the times ascend.

inline std::span<const double> timed_prefix(const SortedTrades& trades) {
    return std::span<const double>(trades.times).first(
        static_cast<size_t>(std::partition_point(trades.times.begin(), trades.times.end(),
                                                 [](double t) { return !std::isnan(t); }) -
                            trades.times.begin()));
}

inline size_t count_before(std::span<const double> times, double x) {  // trades with t < x
    return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), x) - times.begin());
}
inline size_t count_up_to(std::span<const double> times, double x) {  // trades with t <= x
    return static_cast<size_t>(std::upper_bound(times.begin(), times.end(), x) - times.begin());
}

struct Window {
    size_t begin = 0, end = 0;
    size_t size() const { return end > begin ? end - begin : 0; }
    bool empty() const { return size() == 0; }
};

// (x, x + 10]
inline Window window_after(std::span<const double> times, double x) {
    return {count_up_to(times, x), count_up_to(times, x + kWindowSec)};
}
// [x - 10, x)
inline Window window_before(std::span<const double> times, double x) {
    return {count_before(times, x - kWindowSec), count_before(times, x)};
}
// At most the 100 trades before position b (the first trade at or after x).
inline Window trailing_of(size_t b) { return {b > kTrailingTrades ? b - kTrailingTrades : 0, b}; }
inline Window window_trailing(std::span<const double> times, double x) { return trailing_of(count_before(times, x)); }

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
TurnoverSums turnover_sums(const SortedTrades& trades, Window w);

// ---- per-order windows ---------------------------------------------------------------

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
    // Empties `tables` and fills them as windows are asked for.
    WindowMemo(const SortedTrades& trades, std::span<const double> times, WindowTables& tables);
    const AfterWindow& after(double x);
    double buy_ratio_before(double x);

private:
    const SortedTrades& trades_;
    std::span<const double> times_;
    boost::unordered_flat_map<uint64_t, AfterWindow>& after_;
    boost::unordered_flat_map<uint64_t, double>& before_;
};

OrderWindows order_windows(const OrderInfo& o, const SortedTrades& trades, std::span<const double> times,
                           double price_range, WindowMemo& memo);

// ---- shadow orders ----------------------------------------------------------------------

constexpr uint32_t kNotChosen = std::numeric_limits<uint32_t>::max();

struct Span {
    double first, last;
    int64_t id;
    uint32_t chosen;  // index among the chosen orders, or kNotChosen
};

// `chosen[i]`: the index of orders[i] among the chosen orders, or kNotChosen.
// `spans` is scratch.
void fill_shadow_lists(std::span<const OrderInfo> orders, std::span<const uint32_t> chosen, size_t chosen_count,
                       ShadowLists& out, std::vector<Span>& spans);

// |S_T n S_Y| / |S_T u S_Y| of two ascending lists; 0 when both are empty.
double overlap_ratio(std::span<const int64_t> a, std::span<const int64_t> b);

// ---- market measures ----------------------------------------------------------------------

// Log return of prices i and i + 1.
inline double log_return(std::span<const double> prices, size_t i) { return std::log(prices[i + 1] / prices[i]); }

// Rescaled-range estimate over the log returns of prices p0 .. pN (N >= 1).
double hurst_of_returns(std::span<const double> returns);

// The trailing-window measures: lz_complexity, fractal_dim, predation_pressure, interval_cv.
using TrailingMeasures = std::array<double, 4>;
TrailingMeasures trailing_measures(const SortedTrades& trades, Window w);
inline MarketMeasures combine(const TrailingMeasures& t, double hurst) { return {t[0], t[1], hurst, t[2], t[3]}; }

}  // namespace korvanta::order_pair::detail
