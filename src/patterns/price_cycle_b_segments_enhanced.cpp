/*
 * For each price of a grid, finds the trades that jump away from it, treats the stretch between
 * consecutive jumps on the same side as a segment, and condenses measurements of those segments
 * into a feature row. compute_price_cycle_features drives this: it checks lengths, picks the grid,
 * merges book rows into snapshots, then runs scan_events, build_segments_for_side, segment_metrics
 * and enhanced_aggregate_metrics per level. Drops feed the buy table with bid depth, rises the
 * sell table with ask depth. Trades and book rows must be sorted by time, since scans and binary
 * searches rely on that order. Names and values are joined by position.
 */
#include "patterns/price_cycle_b_segments_enhanced.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::patterns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kBuy = 66, kSell = 83;

enum class EventKind { drop, rise };
struct Event {
    size_t index;
    int64_t time;
};
// Both ends are inclusive, as times and as trade indices.
struct Segment {
    int64_t start_time, end_time;
    size_t start_index, end_index;
};

// Drop and rise events of one level: only the first trade of a run on one
// side of the level can record one, and only if it reaches the threshold.
void scan_events(const CycleTrades& trades, double level, double eps, const CycleOptions& o,
                 std::vector<Event>& drops, std::vector<Event>& rises) {
    // Starting as `at` lets the very first trade record an event if it already lies beyond the
    // threshold. A NaN price fails both comparisons below and also resets the state to `at`.
    enum class State { at, above, below } state = State::at;
    for (size_t i = 0; i < trades.prices.size(); ++i) {
        const double x = trades.prices[i];
        if (x > level + eps) {
            // With level 10, threshold 0.05 and eps 0.001, prices 10, 10.06, 10.09 record one rise
            // at 10.06. Prices 10, 10.02, 10.06 record none, because the run was already above the
            // level when it got far enough.
            if (state != State::above && x >= level + o.rise_threshold - eps) rises.push_back({i, trades.times[i]});
            state = State::above;
        } else if (x < level - eps) {
            if (state != State::below && x <= level - o.drop_threshold + eps) drops.push_back({i, trades.times[i]});
            state = State::below;
        } else {
            state = State::at;
        }
    }
}

std::vector<Segment> build_segments_for_side(const std::vector<Event>& events) {
    std::vector<Segment> out;
    // Neighbouring segments share their boundary trade: three events give two segments. Writing j
    // + 1 < size rather than j < size - 1 keeps an empty list from wrapping the unsigned size.
    for (size_t j = 0; j + 1 < events.size(); ++j)
        out.push_back({events[j].time, events[j + 1].time, events[j].index, events[j + 1].index});
    return out;
}

// Goes by the level number 1, not by comparing prices. The pointer refers into the given vector
// and lasts no longer than its elements.
const BookLevel* best_level(const std::vector<BookLevel>& side) {
    auto it = std::find_if(side.begin(), side.end(), [](const BookLevel& l) { return l.level == 1; });
    return it == side.end() ? nullptr : &*it;
}

// The last snapshot at or before u, or null.
const Snapshot* as_of(const std::vector<Snapshot>& snaps, int64_t u) {
    // upper_bound finds the first snapshot later than u, so the one before it is wanted. With
    // snapshots at 10 and 20, u = 20 gives the second, u = 15 the first and u = 5 null.
    auto it = std::upper_bound(snaps.begin(), snaps.end(), u, [](int64_t t, const Snapshot& s) { return t < s.time; });
    return it == snaps.begin() ? nullptr : &*(it - 1);
}

struct Quote {
    double spread = kNaN, mid = kNaN;
};
Quote quote_at(const std::vector<Snapshot>& snaps, int64_t u) {
    const Snapshot* s = as_of(snaps, u);
    if (!s) return {};
    const BookLevel* bid = best_level(s->bids);
    const BookLevel* ask = best_level(s->asks);
    // Spread and mid need both sides. The NaN defaults returned otherwise carry through the
    // metrics and are dropped during aggregation.
    if (!bid || !ask) return {};
    return {ask->price - bid->price, (bid->price + ask->price) * 0.5};
}

std::vector<double> segment_metrics(const CycleTrades& trades, const std::vector<Snapshot>& snaps,
                                    const Segment& seg, double level, double eps, bool bid_depth) {
    const size_t n = trades.prices.size();
    double volume = 0.0, notional = 0.0, buy = 0.0, sell = 0.0, lo = kInf, hi = -kInf, at_volume = 0.0;
    size_t count = 0, at_count = 0;
    // seg.end_index is itself part of the segment, so the loop runs up to and including it; the
    // clamp keeps it within the arrays.
    const size_t last = std::min(seg.end_index, n - 1);
    for (size_t i = seg.start_index; i <= last; ++i) {
        const int64_t t = trades.times[i];
        if (t < seg.start_time || t > seg.end_time) continue;
        const double p = trades.prices[i], v = trades.volumes[i];
        volume += v;
        notional += p * v;
        ++count;
        if (!std::isnan(p)) lo = std::min(lo, p), hi = std::max(hi, p);
        if (trades.flags[i] == kBuy) buy += v;
        if (trades.flags[i] == kSell) sell += v;
        if (std::abs(p - level) <= eps) {
            at_volume += v;
            ++at_count;
        }
    }
    const Quote start = quote_at(snaps, seg.start_time), end = quote_at(snaps, seg.end_time);

    double depth_sum = 0.0, depth_max = 0.0, depth_min = kInf;
    size_t depths = 0;
    // Depth uses only snapshots taken within the segment, both ends included, unlike the quotes
    // above, which may come from a snapshot before its start.
    auto it = std::lower_bound(snaps.begin(), snaps.end(), seg.start_time,
                               [](const Snapshot& s, int64_t t) { return s.time < t; });
    for (; it != snaps.end() && it->time <= seg.end_time; ++it) {
        const auto& side = bid_depth ? it->bids : it->asks;
        auto found = std::find_if(side.begin(), side.end(),
                                  [&](const BookLevel& l) { return std::abs(l.price - level) <= eps; });
        // A snapshot that does not list the level is left out rather than counted as zero: volumes
        // 100, none, 300 average to 200.
        if (found == side.end()) continue;
        const double d = found->volume;
        depth_sum += d;
        if (d > depth_max) depth_max = d;
        if (d < depth_min) depth_min = d;
        ++depths;
    }
    const double duration = difference_as_double(seg.end_time, seg.start_time) / 1e6;
    const double start_price = trades.prices[std::min(seg.start_index, n - 1)];
    const double end_price = trades.prices[last];
    // The order must follow kMeasureNames. The duration fills two columns, duration_ms and
    // time_between_ms. trades_between is an index difference, so a segment from trade 4 to trade 9
    // gives 5 there although it spans 6 trades. Returns are in basis points: 10 to 10.05 gives 50.
    return {duration,
            volume,
            static_cast<double>(count),
            volume > 0.0 ? notional / volume : kNaN,
            lo,
            hi,
            volume > 0.0 ? buy / volume : kNaN,
            volume > 0.0 ? sell / volume : kNaN,
            start.spread,
            end.spread - start.spread,
            (end.mid - start.mid) / level * 10000.0,
            std::abs(start.mid - level),
            std::abs(end.mid - level),
            depths ? depth_sum / static_cast<double>(depths) : 0.0,
            depths ? depth_max : 0.0,
            depths ? depth_min : 0.0,
            at_volume,
            static_cast<double>(at_count),
            duration,
            static_cast<double>(seg.end_index - seg.start_index),
            start_price,
            end_price,
            (end_price - start_price) / start_price * 10000.0};
}

// One-pass Pearson correlation of (a_k, b_k); NaN when the spread product is not positive.
double one_pass_correlation(std::span<const double> a, std::span<const double> b) {
    const double n = static_cast<double>(a.size());
    double sa = 0.0, sb = 0.0, sab = 0.0, saa = 0.0, sbb = 0.0;
    for (size_t k = 0; k < a.size(); ++k) {
        sa += a[k];
        sb += b[k];
        sab += a[k] * b[k];
        saa += a[k] * a[k];
        sbb += b[k] * b[k];
    }
    // Each factor is n squared times a variance, and the numerator below is scaled alike, so the
    // scale cancels. {1, 2, 3} with {2, 4, 6} gives 6 * 24 = 144 here and 12 / 12 = 1 as the
    // result.
    const double product = (n * saa - sa * sa) * (n * sbb - sb * sb);
    // The negated test also catches NaN, and a product that rounding pushed below zero, before the
    // square root.
    if (!(product > 0.0)) return kNaN;
    return (n * sab - sa * sb) / std::sqrt(product);
}

const char* const kMeasureNames[kSegmentMeasures] = {
    "duration_ms", "total_volume", "trade_count", "vwap", "min_price", "max_price", "buy_ratio", "sell_ratio",
    "start_spread", "spread_change", "mid_return_bp", "start_distance_to_level", "end_distance_to_level",
    "avg_{}_depth", "max_{}_depth", "min_{}_depth", "vol_at_level", "count_at_level", "time_between_ms",
    "trades_between", "start_price", "end_price", "total_return_bp"};
// Same order as the six values enhanced_aggregate_metrics appends per measure.
const char* const kAggregateSuffixes[6] = {"_mean", "_cv", "_max", "_corr_seq", "_abs_corr_seq", "_autocorr"};

}  // namespace

void require_cycle_lengths(const CycleTrades& t, const BookRows& bid, const BookRows& ask) {
    require_equal_lengths({named("exchtime_trade", t.times), named("price_trade", t.prices),
                           named("volume_trade", t.volumes), named("flag_trade", t.flags)},
                          "trade arrays length mismatch");
    for (const auto& [r, side] : {std::pair{&ask, "ask"}, {&bid, "bid"}}) {
        const std::string s(side);
        const std::string times = s + "_exchtime", prices = s + "_price", volumes = s + "_volume",
                          numbers = s + "_number";
        require_equal_lengths({named(times, r->times), named(prices, r->prices), named(volumes, r->volumes),
                               named(numbers, r->levels)},
                              "snapshot arrays length mismatch");
    }
}

std::vector<double> build_price_grid(std::span<const double> prices, double tick) {
    std::vector<double> grid(prices.begin(), prices.end());
    if (tick > 0.0)
        for (double& p : grid) p = std::round(p / tick) * tick;
    // Plain < is not a valid sort order once NaN occurs, so the comparator has to give NaN a fixed
    // place.
    std::stable_sort(grid.begin(), grid.end(), NanLast{});
    std::vector<double> out;
    // Compares with the last price kept, which suffices because the list is sorted. Tick 0.01
    // turns 10.012, 10.00, 10.01 into 10.00, 10.01; with tick 0 nothing is rounded and only equal
    // prices merge.
    for (double p : grid)
        if (out.empty() || !(std::abs(p - out.back()) <= tick / 10.0)) out.push_back(p);
    return out;
}

std::vector<double> build_stepped_grid(std::span<const double> prices, double tick) {
    double lo = kInf, hi = -kInf;
    for (double p : prices)
        if (!std::isnan(p)) lo = std::min(lo, p), hi = std::max(hi, p);
    std::vector<double> out;
    if (!(tick > 0.0)) return out;  // zero, negative or NaN tick: no grid
    // Starts on the multiple of tick at or below the lowest price: prices from 10.03 to 10.17 with
    // tick 0.05 give levels 10.00, 10.05, 10.10 and 10.15.
    const double start = std::floor(lo / tick) * tick;
    // Without a usable price lo is still +inf and hi -inf, so this ends with an empty grid.
    if (!(hi >= start)) return out;
    // Tested before the loop so that a tiny tick fails at once instead of filling memory. The
    // negated form also rejects an infinite or NaN quotient.
    if (!((hi - start) / tick < kMaxGridLevels))
        throw_value("tick is too small for the price range: the grid would exceed 10000000 levels");
    for (double level = start; level <= hi;) {
        out.push_back(level);
        const double next = level + tick;
        // A tick smaller than the spacing of doubles near level is rounded away in the addition,
        // and the loop would not end.
        if (!(next > level)) throw_value("tick does not advance the price grid");
        level = next;
    }
    return out;
}

// Merges two time-sorted lists into one snapshot per distinct time. Bid times 1, 1, 3 and ask
// times 1, 2 give snapshots at 1, 2 and 3, where the one at 2 has no bids and the one at 3 no
// asks.
std::vector<Snapshot> build_snapshots(const BookRows& bid, const BookRows& ask) {
    std::vector<Snapshot> out;
    size_t b = 0, a = 0;
    const size_t nb = bid.times.size(), na = ask.times.size();
    auto take = [](const BookRows& rows, size_t& cursor, int64_t t, std::vector<BookLevel>& levels) {
        while (cursor < rows.times.size() && rows.times[cursor] == t) {
            levels.push_back({rows.prices[cursor], rows.volumes[cursor], rows.levels[cursor]});
            ++cursor;
        }
        std::stable_sort(levels.begin(), levels.end(),
                         [](const BookLevel& x, const BookLevel& y) { return x.level < y.level; });
    };
    while (b < nb || a < na) {
        int64_t t;
        // Taking the smaller pending time ensures that at least one cursor advances in this round,
        // so the loop ends.
        if (b < nb && a < na) t = std::min(bid.times[b], ask.times[a]);
        else t = b < nb ? bid.times[b] : ask.times[a];
        Snapshot s{{}, {}, t};
        take(bid, b, t, s.bids);
        take(ask, a, t, s.asks);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::string> segment_feature_names(bool buy_side) {
    std::vector<std::string> names;
    for (const char* measure : kMeasureNames) {
        std::string m = measure;
        if (auto at = m.find("{}"); at != std::string::npos) m.replace(at, 2, buy_side ? "bid" : "ask");
        for (const char* suffix : kAggregateSuffixes) names.push_back(m + suffix);
    }
    return names;
}

std::vector<double> enhanced_aggregate_metrics(const std::vector<std::vector<double>>& segments) {
    std::vector<double> out;
    // The empty result makes the caller's copy a no-op, and a level without segments keeps its NaN
    // row.
    if (segments.empty()) return out;
    const size_t measures = segments.front().size();
    out.reserve(measures * 6);
    std::vector<double> v, positions;
    for (size_t m = 0; m < measures; ++m) {
        v.clear();
        // NaN is dropped separately for each measure, so the sequence positions used below number
        // the remaining values, not the original segments.
        for (const auto& s : segments)
            if (!std::isnan(s[m])) v.push_back(s[m]);
        const size_t n = v.size();
        if (n == 0) {
            out.insert(out.end(), 6, kNaN);
            continue;
        }
        if (n == 1) {
            out.insert(out.end(), {v[0], kNaN, v[0], kNaN, kNaN, kNaN});
            continue;
        }
        const double nd = static_cast<double>(n);
        double sum = 0.0, hi = -kInf;
        for (double x : v) sum += x, hi = std::max(hi, x);
        const double mean = sum / nd;
        double ss = 0.0;
        for (double x : v) ss += (x - mean) * (x - mean);
        // The deviation divides by n - 1: values 1, 2, 3 have mean 2 and deviation 1, giving 0.5.
        // A mean close to zero would make the quotient meaningless, and a negative mean gives a
        // negative result.
        const double cv = std::abs(mean) > 1e-10 ? std::sqrt(ss / (nd - 1.0)) / mean : kNaN;
        positions.resize(n);
        for (size_t k = 0; k < n; ++k) positions[k] = static_cast<double>(k + 1);
        const double corr = one_pass_correlation(positions, v);
        // Correlates each value with its successor. n values form n - 1 pairs, and a correlation
        // needs at least two, hence the minimum of three.
        const double autocorr =
            n >= 3 ? one_pass_correlation(std::span<const double>(v).first(n - 1), std::span<const double>(v).subspan(1))
                   : kNaN;
        out.insert(out.end(), {mean, cv, hi, corr, std::abs(corr), autocorr});
    }
    return out;
}

CycleResult compute_price_cycle_features(const CycleTrades& trades, const BookRows& bid, const BookRows& ask,
                                         const CycleOptions& o) {
    require_cycle_lengths(trades, bid, ask);
    CycleResult out;
    // A grid from the caller takes precedence and is used as given, without rounding, sorting or
    // merging.
    if (o.price_grid) out.prices.assign(o.price_grid->begin(), o.price_grid->end());
    else if (o.use_trade_prices_as_grid) out.prices = build_price_grid(trades.prices, o.tick);
    else out.prices = build_stepped_grid(trades.prices, o.tick);

    const std::vector<Snapshot> snaps = build_snapshots(bid, ask);
    out.buy_names = segment_feature_names(true);
    out.sell_names = segment_feature_names(false);
    // A tenth of a tick absorbs rounding error without reaching the next level: tick 0.01 gives
    // 0.001. NaN needs its own branch because std::max would return it; a zero or negative tick
    // ends at the same 1e-7.
    const double eps = std::isnan(o.tick) ? 1e-7 : std::max(o.tick, 0.000001) / 10.0;
    const bool want_buy = o.sides != CycleSides::sell, want_sell = o.sides != CycleSides::buy;

    const size_t levels = out.prices.size();
    // Both tables get their full size whichever sides are wanted, so a side not asked for is
    // returned as all NaN. Its segment counts are still filled in the loop.
    out.buy_features.assign(levels * kSegmentAggregates, kNaN);
    out.sell_features.assign(levels * kSegmentAggregates, kNaN);
    std::vector<Event> drops, rises;
    for (size_t li = 0; li < levels; ++li) {
        const double level = out.prices[li];
        drops.clear();
        rises.clear();
        scan_events(trades, level, eps, o, drops, rises);
        const auto buy_segments = build_segments_for_side(drops);
        const auto sell_segments = build_segments_for_side(rises);
        out.buy_counts.push_back(static_cast<double>(buy_segments.size()));
        out.sell_counts.push_back(static_cast<double>(sell_segments.size()));
        auto measure = [&](const std::vector<Segment>& segs, bool bid_depth, std::vector<double>& table) {
            std::vector<std::vector<double>> metrics;
            for (const Segment& s : segs) metrics.push_back(segment_metrics(trades, snaps, s, level, eps, bid_depth));
            const auto row = enhanced_aggregate_metrics(metrics);
            // Row li starts at li * kSegmentAggregates, so the table is stored level by level in
            // the order of out.prices.
            std::copy(row.begin(), row.end(), table.begin() + static_cast<std::ptrdiff_t>(li * kSegmentAggregates));
        };
        if (want_buy) measure(buy_segments, true, out.buy_features);
        if (want_sell) measure(sell_segments, false, out.sell_features);
    }
    return out;
}

}  // namespace korvanta::patterns
