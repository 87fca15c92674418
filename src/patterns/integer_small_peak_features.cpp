/*
 * Turns trades and ten-level book snapshots into one row of features per snapshot. The input is
 * checked, a tick size is inferred from the trade prices, and three intermediate groups are built
 * on the snapshot index: trade sums, sums for each book side, and the shape of the last-price
 * path. Columns are then appended from these groups, raw or through an exponential mean, and
 * copied into a row-major table. NaN marks an undefined value in the intermediate series, and the
 * final copy writes zero for whatever is still not finite. The order of appending must follow the
 * name list, because only the number of columns is compared.
 */
#include "patterns/integer_small_peak_features.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::patterns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kAttributionNs = 3'000'000'000;
constexpr int32_t kBuy = 66, kSell = 83;

using Series = std::vector<double>;

bool finite(double x) { return std::isfinite(x); }

// a / b for finite a and finite, non-zero b; NaN otherwise.
double guarded(double a, double b) { return finite(a) && finite(b) && b != 0.0 ? a / b : kNaN; }
// NaN passes through, so an unknown move stays missing instead of becoming a move of zero.
double pos(double x) { return std::isnan(x) ? x : std::max(x, 0.0); }
// (a - b) / t, NaN when the difference is not finite.
double in_ticks(double a, double b, double t) {
    const double d = a - b;
    return finite(d) ? d / t : kNaN;
}

// Calls f once per index in ascending order and stores the results before returning, so lambdas
// passed here may safely capture locals by reference.
template <class F>
Series map_series(size_t n, F&& f) {
    Series out(n);
    for (size_t i = 0; i < n; ++i) out[i] = f(i);
    return out;
}

// Sums per snapshot. The totals also include trades whose flag is neither kBuy nor kSell, so buy
// plus sell can be less than volume.
struct TradeAggregates {
    Series volume, turnover, buy_volume, buy_turnover, sell_volume, sell_turnover;
    explicit TradeAggregates(size_t n)
        : volume(n, 0.0), turnover(n, 0.0), buy_volume(n, 0.0), buy_turnover(n, 0.0), sell_volume(n, 0.0),
          sell_turnover(n, 0.0) {}
};

// Each trade goes to the latest snapshot at or before it, if that snapshot
// is at most three seconds older; the cursor only moves forward.
TradeAggregates attribute_trades(const SmallPeakInput& in) {
    const size_t n = in.market_times.size();
    TradeAggregates agg(n);
    size_t p = 0;
    for (size_t k = 0; k < in.trade_times.size(); ++k) {
        const int64_t t = in.trade_times[k];
        while (p + 1 < n && in.market_times[p + 1] <= t) ++p;
        // The subtraction is done in 128 bits because the difference of two int64 values can
        // overflow 64 bits.
        const __int128 age = static_cast<__int128>(t) - in.market_times[p];
        // A negative age means the trade precedes the first snapshot, or comes out of order behind
        // the cursor. With snapshots at 0 s and 10 s, a trade at 3 s joins the first, one at 4 s
        // is skipped, and one at 10 s joins the second.
        if (age < 0 || age > kAttributionNs) continue;
        agg.volume[p] += in.trade_volumes[k];
        agg.turnover[p] += in.trade_turnovers[k];
        if (in.trade_flags[k] == kBuy) {
            agg.buy_volume[p] += in.trade_volumes[k];
            agg.buy_turnover[p] += in.trade_turnovers[k];
        } else if (in.trade_flags[k] == kSell) {
            agg.sell_volume[p] += in.trade_volumes[k];
            agg.sell_turnover[p] += in.trade_turnovers[k];
        }
    }
    return agg;
}

// One side of the book, per snapshot.
struct BookSide {
    // The near, mid and deep sums split total without overlap: levels 1 to 3, 4 to 6 and 7 to 10.
    // max_level is a 1-based level number and stays 1 when the side has no volume.
    Series total, near, mid, deep, max_level, max_ratio, exact_ratio, touch_ratio, weighted_distance;
    Series level1, level2;  // clean prices of levels 1 and 2 (0 becomes NaN)
    explicit BookSide(size_t n)
        : total(n, 0.0), near(n, 0.0), mid(n, 0.0), deep(n, 0.0), max_level(n, 1.0), max_ratio(n),
          exact_ratio(n), touch_ratio(n), weighted_distance(n), level1(n), level2(n) {}
};

// `above`: ask side (distance = price - last), else bid side (last - price).
BookSide aggregate_side(const BookMatrix& prices, const BookMatrix& volumes, std::span<const double> last, double tick,
                        bool above) {
    const size_t n = last.size();
    BookSide s(n);
    for (size_t i = 0; i < n; ++i) {
        double running_max = 0.0, weighted = 0.0, exact = 0.0, touch = 0.0;
        for (size_t j = 0; j < kBookLevels; ++j) {
            const double raw_volume = volumes.at(i, j);
            // Non-finite volume counts as zero, so one bad cell cannot turn the sums of the whole
            // side into NaN.
            const double v = finite(raw_volume) && raw_volume != 0.0 ? raw_volume : 0.0;
            const double price = prices.at(i, j) == 0.0 ? kNaN : prices.at(i, j);
            if (j == 0) s.level1[i] = price;
            if (j == 1) s.level2[i] = price;
            s.total[i] += v;
            (j < 3 ? s.near : j < 6 ? s.mid : s.deep)[i] += v;
            // The strict comparison keeps the level nearest the touch when several share the
            // largest volume.
            if (v > running_max) {
                running_max = v;
                s.max_level[i] = static_cast<double>(j + 1);
            }
            // A level without a usable price still counts in total, and so in the denominators
            // below, but adds nothing to the weighted, exact and touch sums.
            if (finite(last[i]) && finite(price)) {
                // Positive d points away from the last price on either side. With tick 0.5, last
                // 10 and asks of 300 at 10.5 and 100 at 12, d is 1 and 4: the weighted distance is
                // 700 / 400 = 1.75, the touch ratio 300 / 400 = 0.75 and the exact ratio 0.
                const double d = (above ? price - last[i] : last[i] - price) / tick;
                weighted += d * v;
                if (std::abs(d) <= 0.5) exact += v;
                if (d >= 0.0 && d <= 2.0) touch += v;
            }
        }
        // A side with zero total volume gives NaN in all four ratios, not zero.
        s.weighted_distance[i] = guarded(weighted, s.total[i]);
        s.max_ratio[i] = guarded(running_max, s.total[i]);
        s.exact_ratio[i] = guarded(exact, s.total[i]);
        s.touch_ratio[i] = guarded(touch, s.total[i]);
    }
    return s;
}

// Peak and trough series of the last-price path.
struct PricePath {
    // Moves in ticks to the extreme of the next 10 or 20 snapshots: d is the fall to the coming
    // minimum, r the rise to the coming maximum. Either is negative when the price goes only the
    // other way.
    Series d10, d20, r10, r20;
    Series peak_event, trough_event, peak_context, trough_context;
    Series peak_short, peak_long, trough_short, trough_long;
};

// The results look ahead by up to 20 snapshots, so a row near the end can change when more
// snapshots are added. The context and move series must be filled before the event and strength
// series that read them.
PricePath price_path(std::span<const double> last, double tick) {
    const size_t n = last.size();
    PricePath p;
    const Series fmin10 = future_extreme(last, 10, true), fmin20 = future_extreme(last, 20, true);
    const Series fmax10 = future_extreme(last, 10, false), fmax20 = future_extreme(last, 20, false);
    const Series cmax = centered_rolling_extreme(last, false), cmin = centered_rolling_extreme(last, true);
    p.d10 = map_series(n, [&](size_t i) { return in_ticks(last[i], fmin10[i], tick); });
    p.d20 = map_series(n, [&](size_t i) { return in_ticks(last[i], fmin20[i], tick); });
    p.r10 = map_series(n, [&](size_t i) { return in_ticks(fmax10[i], last[i], tick); });
    p.r20 = map_series(n, [&](size_t i) { return in_ticks(fmax20[i], last[i], tick); });
    // Marks 1 when the price is the extreme of its five-element window, beats the previous price,
    // is at least level with the next, and is followed by a move of two ticks or more. In 10, 10,
    // 12, 12, 10, 10 with tick 1, only the first 12 is a peak: the strict test against prev marks
    // a plateau once.
    auto event = [&](size_t i, const Series& extreme, const Series& move, bool peak) {
        const double x = last[i];
        const double prev = i == 0 ? kNaN : last[i - 1];
        const double next = i + 1 == n ? kNaN : last[i + 1];
        if (!finite(x) || !finite(prev) || !finite(next) || !finite(extreme[i])) return 0.0;
        const bool shape = peak ? (x >= next && x > prev) : (x <= next && x < prev);
        return shape && x == extreme[i] && finite(move[i]) && move[i] >= 2.0 ? 1.0 : 0.0;
    };
    p.peak_event = map_series(n, [&](size_t i) { return event(i, cmax, p.d10, true); });
    p.trough_event = map_series(n, [&](size_t i) { return event(i, cmin, p.r10, false); });
    // Closeness to the local maximum: 1 at the maximum itself, about 0.37 two ticks below it.
    // Where the centred window is undefined, as for the first two and last two snapshots, the
    // result is 0 rather than NaN.
    p.peak_context = map_series(n, [&](size_t i) {
        return finite(last[i]) && finite(cmax[i]) ? std::exp(-0.5 * std::max((cmax[i] - last[i]) / tick, 0.0)) : 0.0;
    });
    p.trough_context = map_series(n, [&](size_t i) {
        return finite(last[i]) && finite(cmin[i]) ? std::exp(-0.5 * std::max((last[i] - cmin[i]) / tick, 0.0)) : 0.0;
    });
    // The expected fall weighted by closeness to the peak. It stays NaN where no later finite
    // price exists, even if the context is 0, because NaN times 0 is NaN.
    p.peak_short = map_series(n, [&](size_t i) { return pos(p.d10[i]) * p.peak_context[i]; });
    p.peak_long = map_series(n, [&](size_t i) { return p.peak_context[i] * pos(p.d20[i]); });
    p.trough_short = map_series(n, [&](size_t i) { return pos(p.r10[i]) * p.trough_context[i]; });
    p.trough_long = map_series(n, [&](size_t i) { return p.trough_context[i] * pos(p.r20[i]); });
    return p;
}

// Equality within a relative and a small absolute tolerance, about 0.001 at a price of 100. A
// missing price counts as no touch.
double touches(double last, double x) {
    return finite(last) && finite(x) && std::abs(x - last) <= std::abs(last) * 0.00001 + 0.00000001 ? 1.0 : 0.0;
}

// Distance of the last price to the nearest line of a grid of step s.
double grid_distance(double last, double step) {
    if (!finite(last)) return kNaN;
    // The result is at most half a step, give or take rounding. For last 10.3 and step 0.5, the
    // ratio 20.6 rounds to 21, the line is 10.5 and the distance 0.2.
    return std::abs(last - std::nearbyint(last / step) * step);
}

// Rounds range / parts to whole ticks, with a floor of two ticks so the step is never zero. For
// range 10, six parts and tick 0.5, 3.33 ticks round to 3 and the step is 1.5; a flat price gives
// 1.0. NaN needs its own test because comparing it with the floor is false.
double range_step(double range, double parts, double tick) {
    const double step = std::nearbyint(range / parts / tick) * tick;
    return std::isnan(step) || step < 2.0 * tick ? 2.0 * tick : step;
}

double price_range(std::span<const double> last) {
    double lo = kInf, hi = -kInf;
    for (double x : last)
        if (finite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    // With no finite price, lo stays above hi and the range is 0, which leads range_step to its
    // floor.
    return lo <= hi ? hi - lo : 0.0;
}

struct Grid {
    std::string label;
    double step;
};

// Labels depend only on the fixed multiples and part counts, never on tick or range. The name
// function relies on this when it passes dummy arguments. Two grids may end up with the same step.
std::vector<Grid> round_number_grids(double tick, double range) {
    std::vector<Grid> grids;
    for (int k = 2; k <= 5; ++k) grids.push_back({"tick_" + std::to_string(k), k * tick});
    for (int parts : {8, 6}) grids.push_back({"range_" + std::to_string(parts), range_step(range, parts, tick)});
    return grids;
}

// The order must match the eight columns appended per grid in compute_integer_small_peak_features.
constexpr const char* kGridSuffixes[] = {"_roundness",
                                         "_peak_round_signal_smooth",
                                         "_peak_round_wall_smooth",
                                         "_peak_nonround_wall_smooth",
                                         "_trough_round_signal_smooth",
                                         "_trough_round_support_smooth",
                                         "_trough_nonround_support_smooth",
                                         "_round_near_event_bias_smooth"};

// The order must match the columns appended before the grid loop. These 43 names plus 6 grids of 8
// suffixes make the 91 columns.
constexpr const char* kBaseNames[] = {
    "peak_context_smooth", "trough_context_smooth", "peak_event_smooth", "peak_strength_short_smooth",
    "peak_strength_long_smooth", "trough_event_smooth", "trough_strength_short_smooth",
    "trough_strength_long_smooth", "peak_ask1_touch_smooth", "peak_ask2_touch_smooth", "trough_bid1_touch_smooth",
    "trough_bid2_touch_smooth", "ask_near_ratio", "ask_mid_ratio", "ask_deep_ratio", "bid_near_ratio",
    "bid_mid_ratio", "bid_deep_ratio", "ask_max_level_smooth", "bid_max_level_smooth", "ask_max_ratio",
    "bid_max_ratio", "ask_weighted_tick_distance", "bid_weighted_tick_distance", "book_imbalance_near",
    "book_imbalance_all", "ask_exact_ratio_smooth", "ask_touch_ratio", "bid_exact_ratio_smooth",
    "bid_touch_ratio", "trade_buy_ratio_smooth", "trade_sell_ratio_smooth", "trade_signed_volume_ratio_smooth",
    "trade_signed_turnover_ratio_smooth", "trade_vwap_gap_tick_smooth", "peak_trade_sell_pressure_smooth",
    "trough_trade_buy_support_smooth", "peak_deep_wall_smooth", "trough_deep_support_smooth", "near_vs_deep_ask",
    "near_vs_deep_bid", "peak_depth_gap_smooth", "trough_depth_gap_smooth"};

void validate(const SmallPeakInput& in) {
    require_equal_lengths({named("trade_exchtime", in.trade_times), named("trade_price", in.trade_prices),
                           named("trade_volume", in.trade_volumes), named("trade_turnover", in.trade_turnovers),
                           named("trade_flag", in.trade_flags)},
                          "trade 输入数组长度不一致");
    constexpr char kShape[] = "盘口矩阵形状必须是 (n_snapshots, 10)";
    // The book matrices' rows count with the market arrays, so that the one at
    // odds is named, whichever it is.
    if (const auto m = find_length_mismatch(
            {named("market_exchtime", in.market_times), named("market_last_prc", in.last_prices),
             {"ask_prc", in.ask_prices.rows}, {"ask_vol", in.ask_volumes.rows}, {"bid_prc", in.bid_prices.rows},
             {"bid_vol", in.bid_volumes.rows}})) {
        // The book matrices are the entries named with ask_ or bid_, so the prefix decides between
        // the shape message and the market length message.
        const bool matrix = m->odd.name.starts_with("ask_") || m->odd.name.starts_with("bid_");
        throw_value(with_rule(matrix ? kShape : "market 输入数组长度不一致",
                              length_mismatch_text(m->odd, m->reference, matrix ? "rows" : "values")));
    }
    // aggregate_side reads kBookLevels cells per row, and the row-major index uses cols, so any
    // other width has to be rejected first.
    for (const BookMatrix* m : {&in.ask_prices, &in.ask_volumes, &in.bid_prices, &in.bid_volumes})
        if (m->cols != kBookLevels) throw_value(kShape);
}

}  // namespace

std::vector<std::string> integer_small_peak_feature_names() {
    std::vector<std::string> names(std::begin(kBaseNames), std::end(kBaseNames));
    for (const Grid& g : round_number_grids(1.0, 0.0))
        for (const char* suffix : kGridSuffixes) names.push_back(g.label + suffix);
    return names;
}

double infer_tick_size(std::span<const double> prices) {
    std::vector<double> finite_prices;
    for (double p : prices)
        if (finite(p)) finite_prices.push_back(p);
    std::sort(finite_prices.begin(), finite_prices.end());
    finite_prices.erase(std::unique(finite_prices.begin(), finite_prices.end()), finite_prices.end());
    double tick = kInf;
    // Prices 10, 10.5 and 12 have gaps 0.5 and 1.5, so the tick is 0.5.
    for (size_t i = 1; i < finite_prices.size(); ++i) {
        const double d = finite_prices[i] - finite_prices[i - 1];
        if (d > 0.0) tick = std::min(tick, d);
    }
    // At least two distinct finite prices are required. Past this point tick is finite and
    // positive, which the divisions by tick elsewhere depend on.
    if (finite_prices.size() < 2 || !finite(tick)) throw_value("无法从 trade_price 中推断有效 tick_size");
    return tick;
}

std::vector<double> ewm_mean_adjust_false(std::span<const double> values) {
    Series out(values.size(), kNaN);
    bool started = false;
    double prev = kNaN, old_weight = 0.8;  // 0.8^(missing + 1)
    for (size_t i = 0; i < values.size(); ++i) {
        const double x = values[i];
        if (!finite(x)) {
            // Each missing value lets the old mean decay once more, so the next finite value
            // weighs more. For 1, NaN, 2 the old weight is 0.64 and the result is 1 + 0.2 / 0.84,
            // about 1.238, instead of 1.2 without the gap.
            if (started) old_weight *= 0.8;
            // A gap repeats the last mean; before the first finite value the output is NaN.
            out[i] = prev;
            continue;
        }
        prev = started ? prev + (x - prev) * 0.2 / (old_weight + 0.2) : x;
        started = true;
        old_weight = 0.8;
        out[i] = prev;
    }
    return out;
}

std::vector<double> future_extreme(std::span<const double> values, size_t h, bool minimum) {
    const size_t n = values.size();
    Series out(n, kNaN);
    for (size_t i = 0; i < n; ++i) {
        // The window excludes element i and shrinks near the end, so the last element has none and
        // stays NaN. For 3, 1, 2 with h = 1 the minima are 1, 2, NaN. An empty input never reaches
        // n - 1, which would wrap around.
        const size_t end = std::min(n - 1, i + h);
        for (size_t k = i + 1; k <= end; ++k) {
            const double x = values[k];
            if (!finite(x)) continue;
            if (std::isnan(out[i]) || (minimum ? x < out[i] : x > out[i])) out[i] = x;
        }
    }
    return out;
}

std::vector<double> centered_rolling_extreme(std::span<const double> values, bool minimum) {
    const size_t n = values.size();
    Series out(n, kNaN);
    // Written as i + 2 < n because n - 2 would wrap around for fewer than two elements. The first
    // and last two positions stay NaN.
    for (size_t i = 2; i + 2 < n; ++i) {
        const auto w = values.subspan(i - 2, 5);
        if (!std::all_of(w.begin(), w.end(), finite)) continue;
        out[i] = minimum ? *std::min_element(w.begin(), w.end()) : *std::max_element(w.begin(), w.end());
    }
    return out;
}

SmallPeakTable compute_integer_small_peak_features(const SmallPeakInput& in) {
    if (in.trade_times.empty()) throw_value("trade 数据不能为空");
    SmallPeakTable out;
    // This must come before attribute_trades, which reads the first snapshot without a check. The
    // result is a table of zero rows, and validate is not run.
    if (in.market_times.empty()) return out;
    validate(in);
    const double tick = infer_tick_size(in.trade_prices);
    const auto last = in.last_prices;
    const size_t n = last.size();

    const TradeAggregates trades = attribute_trades(in);
    const BookSide ask = aggregate_side(in.ask_prices, in.ask_volumes, last, tick, true);
    const BookSide bid = aggregate_side(in.bid_prices, in.bid_volumes, last, tick, false);
    const PricePath path = price_path(last, tick);

    // The added 1000 and 2000 pull the ratio towards one half when little was traded. No trades
    // give 0.5; 3000 bought out of 4000 gives 4000 / 6000, about 0.67.
    const Series buy_ratio = map_series(n, [&](size_t i) { return (trades.buy_volume[i] + 1000.0) / (trades.volume[i] + 2000.0); });
    const Series sell_ratio = map_series(n, [&](size_t i) { return (trades.sell_volume[i] + 1000.0) / (trades.volume[i] + 2000.0); });
    auto share = [&](const Series& part, const Series& total) {
        return map_series(n, [&](size_t i) { return guarded(part[i], total[i]); });
    };
    const Series ask_near = share(ask.near, ask.total), ask_mid = share(ask.mid, ask.total),
                 ask_deep = share(ask.deep, ask.total);
    const Series bid_near = share(bid.near, bid.total), bid_mid = share(bid.mid, bid.total),
                 bid_deep = share(bid.deep, bid.total);
    const Series& pc = path.peak_context;
    const Series& tc = path.trough_context;

    std::vector<Series> columns;
    columns.reserve(kSmallPeakColumns);
    // An undefined value in a smoothed column repeats the last mean, while in a raw column it
    // becomes 0 in the final table. Each call appends one column, so moving a call shifts values
    // under the wrong names.
    auto smooth = [&](auto f) { columns.push_back(ewm_mean_adjust_false(map_series(n, f))); };
    auto raw = [&](auto f) { columns.push_back(map_series(n, f)); };
    auto of = [](const Series& s) { return [&s](size_t i) { return s[i]; }; };

    smooth(of(pc));
    smooth(of(tc));
    smooth(of(path.peak_event));
    smooth(of(path.peak_short));
    smooth(of(path.peak_long));
    smooth(of(path.trough_event));
    smooth(of(path.trough_short));
    smooth(of(path.trough_long));
    smooth([&](size_t i) { return touches(last[i], ask.level1[i]) * pc[i]; });
    smooth([&](size_t i) { return touches(last[i], ask.level2[i]) * pc[i]; });
    smooth([&](size_t i) { return touches(last[i], bid.level1[i]) * tc[i]; });
    smooth([&](size_t i) { return tc[i] * touches(last[i], bid.level2[i]); });
    for (const Series* s : {&ask_near, &ask_mid, &ask_deep, &bid_near, &bid_mid, &bid_deep}) raw(of(*s));
    // Scales the level number to 0.1 to 1.0.
    smooth([&](size_t i) { return ask.max_level[i] / 10.0; });
    smooth([&](size_t i) { return bid.max_level[i] / 10.0; });
    raw(of(ask.max_ratio));
    raw(of(bid.max_ratio));
    raw(of(ask.weighted_distance));
    raw(of(bid.weighted_distance));
    // Bid minus ask over their sum: 300 against 100 gives 0.5. When both are empty the result is
    // NaN.
    raw([&](size_t i) { return guarded(bid.near[i] - ask.near[i], bid.near[i] + ask.near[i]); });
    raw([&](size_t i) { return guarded(bid.total[i] - ask.total[i], bid.total[i] + ask.total[i]); });
    smooth(of(ask.exact_ratio));
    raw(of(ask.touch_ratio));
    smooth(of(bid.exact_ratio));
    raw(of(bid.touch_ratio));
    smooth(of(buy_ratio));
    smooth(of(sell_ratio));
    smooth([&](size_t i) { return buy_ratio[i] - sell_ratio[i]; });
    // The 1000 * l terms cancel in the numerator, so only the 2000 * l in the denominator damps
    // the ratio. With last 10, bought 30000, sold 10000 and turnover 40000, it is 20000 / 60000,
    // about 0.33.
    smooth([&](size_t i) {
        const double l = last[i];
        return (trades.buy_turnover[i] + 1000.0 * l - trades.sell_turnover[i] - 1000.0 * l) /
               (2000.0 * l + trades.turnover[i]);
    });
    smooth([&](size_t i) {
        // Without trades the last price stands in for the average, so the gap is 0 and pulls the
        // mean towards 0 instead of being skipped as missing.
        const double vwap = trades.volume[i] > 0.0 ? trades.turnover[i] / trades.volume[i] : last[i];
        return in_ticks(vwap, last[i], tick);
    });
    smooth([&](size_t i) { return pc[i] * sell_ratio[i]; });
    smooth([&](size_t i) { return tc[i] * buy_ratio[i]; });
    smooth([&](size_t i) { return ask_deep[i] * pc[i] * ask.max_ratio[i]; });
    smooth([&](size_t i) { return bid_deep[i] * tc[i] * bid.max_ratio[i]; });
    raw([&](size_t i) { return guarded(ask.near[i], ask.deep[i]); });
    raw([&](size_t i) { return guarded(bid.near[i], bid.deep[i]); });
    // An empty side on either book makes the difference NaN, so the smoothed column holds its last
    // mean there.
    smooth([&](size_t i) { return (ask.weighted_distance[i] - bid.weighted_distance[i]) * pc[i]; });
    smooth([&](size_t i) { return (bid.weighted_distance[i] - ask.weighted_distance[i]) * tc[i]; });

    // Round-number grids.
    for (const Grid& g : round_number_grids(tick, price_range(last))) {
        const double s = g.step;
        const Series distance = map_series(n, [&](size_t i) { return grid_distance(last[i], s); });
        // 1 on a grid line, falling to exp(-1), about 0.37, halfway between two lines; it does not
        // reach 0.
        const Series round = map_series(n, [&](size_t i) { return std::exp(-distance[i] / (0.5 * s)); });
        raw(of(round));
        smooth([&](size_t i) { return round[i] * path.peak_short[i]; });
        // The mean of three ask volume shares scales the peak strength: shares 0.6, 0.3 and 0.6
        // give a factor of 0.5.
        smooth([&](size_t i) {
            return (ask_near[i] + (ask.exact_ratio[i] + ask.touch_ratio[i])) * (path.peak_short[i] * round[i]) / 3.0;
        });
        // The same peak strength weighted by distance from the grid; 1 - round reaches about 0.63
        // at most.
        smooth([&](size_t i) { return pc[i] * (1.0 - round[i]) * pos(path.d10[i]) * ask_deep[i]; });
        smooth([&](size_t i) { return round[i] * path.trough_short[i]; });
        smooth([&](size_t i) {
            return (bid_near[i] + (bid.exact_ratio[i] + bid.touch_ratio[i])) * (path.trough_short[i] * round[i]) / 3.0;
        });
        smooth([&](size_t i) { return tc[i] * (1.0 - round[i]) * pos(path.r10[i]) * bid_deep[i]; });
        smooth([&](size_t i) {
            // Near means within 8 percent of a step, for example 0.04 for step 0.5. The column is
            // positive close to local highs and negative close to local lows.
            const double near = finite(distance[i]) && distance[i] <= 0.08 * s ? 1.0 : 0.0;
            return (pc[i] - tc[i]) * near;
        });
    }

    const auto names = integer_small_peak_feature_names();
    // Guards the copy below, which indexes a fixed number of columns. A wrong order with the right
    // count passes unnoticed.
    if (columns.size() != names.size())
        throw_runtime("特征列数量不匹配: names=" + std::to_string(names.size()) +
                      ", values=" + std::to_string(columns.size()));
    out.rows = n;
    out.values.resize(n * kSmallPeakColumns);
    for (size_t j = 0; j < kSmallPeakColumns; ++j)
        for (size_t i = 0; i < n; ++i) {
            const double x = columns[j][i];
            // A zero in the table can therefore be a real zero or an undefined value.
            out.values[i * kSmallPeakColumns + j] = finite(x) ? x : 0.0;
        }
    return out;
}

}  // namespace korvanta::patterns
