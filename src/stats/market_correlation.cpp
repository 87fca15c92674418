/*
 * Cuts the trade stream into time segments and, for each one, correlates volume with book volume
 * across the price levels that trades, asks and bids share. The entry point checks the streams,
 * scales their times to seconds, derives the segments from the trades alone and then hands each
 * segment to a worker. The segment modes build on two extremum finders whose ascending indices are
 * turned into time pairs. Workers only read the shared streams and write their own result row, so
 * they need no locking.
 */
#include "stats/market_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"

namespace korvanta::stats {

namespace {

using LevelMap = boost::unordered_flat_map<int64_t, double>;

// Integer keys let equal prices from different streams meet in a hash map; a price of 12.5 becomes
// 12500.
int64_t price_key(double price) { return saturating_cast<int64_t>(price * 1000.0); }

// Both ends are inclusive, so an event on the boundary of two adjoining segments counts in both. A
// NaN time falls in none.
bool in_segment(double t, double start, double end) { return start <= t && t <= end; }

// Mean volume per price key of the stream's events inside the segment.
LevelMap aggregate_by_price_avg(const EventStream& s, double start, double end) {
    boost::unordered_flat_map<int64_t, std::pair<double, double>> sums;
    for (size_t j = 0; j < s.time.size(); ++j) {
        if (!in_segment(s.time[j], start, end)) continue;
        // A new key starts at sum 0 and count 0, and every stored key has a count of at least 1,
        // so the division below never meets zero.
        auto& [sum, count] = sums[price_key(s.price[j])];
        sum += s.volume[j];
        count += 1;
    }
    LevelMap out;
    for (const auto& [k, sc] : sums) out[k] = sc.first / sc.second;
    return out;
}

// Pearson coefficient in two passes, means first and then deviations. The factors 1/n cancel, so
// raw sums suffice.
double correlation(const std::vector<double>& v, const std::vector<double>& x) {
    const double n = static_cast<double>(v.size());
    double sv = -0.0, sx = -0.0;
    for (size_t i = 0; i < v.size(); ++i) {
        sv += v[i];
        sx += x[i];
    }
    const double mv = sv / n, mx = sx / n;
    double sxy = 0.0, svv = 0.0, sxx = 0.0;
    for (size_t i = 0; i < v.size(); ++i) {
        sxy += (v[i] - mv) * (x[i] - mx);
        svv += (v[i] - mv) * (v[i] - mv);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    const double p = svv * sxx;
    // A constant series has no spread and yields 0.0 instead of a division by zero. A NaN product
    // is not equal to 0, so NaN passes through to the result.
    return p == 0 ? 0.0 : sxy / std::sqrt(p);
}

// New lows (or highs): strictly beyond every earlier price, and the next
// differing later price lies on the other side (or none differs).
std::vector<size_t> new_extremes(std::span<const double> p, bool highs) {
    std::vector<size_t> out;
    const size_t n = p.size();
    double extreme = 0.0;       // of the earlier prices
    bool earlier_nan = false;   // no price is beyond a NaN
    // The last price is never reported because nothing follows it. For lows, 10, 9, 9, 11, 8, 7
    // gives only index 1: 10 is followed by a lower price, the second 9 is not strictly below the
    // first, and 8 is followed by 7.
    for (size_t q = 0; q + 1 < n; ++q) {
        const bool beyond = q == 0 || (!earlier_nan && (highs ? p[q] > extreme : p[q] < extreme));
        if (beyond) {
            size_t r = q + 1;
            while (r < n && p[r] == p[q]) ++r;
            if (r == n || (highs ? p[r] < p[q] : p[r] > p[q])) out.push_back(q);
        }
        if (std::isnan(p[q])) earlier_nan = true;
        else if (q == 0 || (highs ? p[q] > extreme : p[q] < extreme) || std::isnan(extreme)) extreme = p[q];
    }
    return out;
}

// Joins each event to the next, so m events give m - 1 segments and fewer than two give none.
std::vector<std::pair<double, double>> consecutive(const std::vector<size_t>& events, const std::vector<double>& t) {
    std::vector<std::pair<double, double>> out;
    for (size_t i = 1; i < events.size(); ++i) out.emplace_back(t[events[i - 1]], t[events[i]]);
    return out;
}

// Pairs each start with the first strictly later end; a start without one is dropped. The binary
// search needs `to` ascending. Several starts may share an end: from {2, 5} and to {7} give two
// segments, both ending at t[7].
std::vector<std::pair<double, double>> paired(const std::vector<size_t>& from, const std::vector<size_t>& to,
                                              const std::vector<double>& t) {
    std::vector<std::pair<double, double>> out;
    for (size_t a : from) {
        auto b = std::upper_bound(to.begin(), to.end(), a);
        if (b != to.end()) out.emplace_back(t[a], t[*b]);
    }
    return out;
}

void require_parallel(const EventStream& s, const char* name) {
    if (s.price.size() != s.time.size() || s.volume.size() != s.time.size())
        throw_value(std::string("the ") + name + " stream's time, price and volume lists must have the same length");
}

}  // namespace

const std::vector<std::string>& price_volume_names() {
    static const std::vector<std::string> names = {"成交量与卖出挂单量相关性", "成交量与买入挂单量相关性",
                                                   "成交量与买卖挂单量差相关性", "成交量与买卖挂单量差绝对值相关性"};
    return names;
}

std::vector<size_t> find_local_extrema(std::span<const double> p, bool maxima) {
    std::vector<size_t> out;
    const size_t n = p.size();
    if (n <= 2) return out;
    // The first and last positions lack a neighbour and are never extrema. A plateau counts once,
    // at its first index, because the left comparison is strict: for maxima, 1, 3, 3, 2 gives
    // index 1.
    for (size_t i = 1; i + 1 < n; ++i) {
        size_t r = i + 1;
        while (r < n && p[r] == p[i]) ++r;  // a NaN later price counts as differing
        // A plateau that runs to the end has no later differing price to confirm it.
        if (r == n) continue;
        if (maxima ? (p[i] > p[i - 1] && p[i] > p[r]) : (p[i] < p[i - 1] && p[i] < p[r])) out.push_back(i);
    }
    return out;
}

std::vector<std::pair<double, double>> price_volume_segments(const EventStream& tr, std::string_view mode,
                                                             uint64_t percentile_count) {
    const auto& t = tr.time;
    const auto& p = tr.price;
    const size_t n = t.size();
    std::vector<std::pair<double, double>> seg;
    if (mode == "full_day") {
        if (n) seg.emplace_back(t[0], t[n - 1]);
    } else if (mode == "per_minute") {
        if (n) {
            // Minutes count from the first trade's whole second, not from clock minutes. Trades
            // from 30.5 to 100.2 give [30, 90] and [90, 150], so the last segment may run past the
            // final trade.
            double s = std::floor(t[0]);
            const double e = std::ceil(t[n - 1]);
            for (; s < e; s += 60) seg.emplace_back(s, s + 60);
        }
    } else if (mode == "new_lows" || mode == "new_highs") {
        seg = consecutive(new_extremes(p, mode == "new_highs"), t);
    } else if (mode == "local_lows" || mode == "local_highs") {
        seg = consecutive(find_local_extrema(p, mode == "local_highs"), t);
    } else if (mode == "high_to_low") {
        seg = paired(find_local_extrema(p, true), find_local_extrema(p, false), t);
    } else if (mode == "low_to_high") {
        seg = paired(find_local_extrema(p, false), find_local_extrema(p, true), t);
    } else if (mode == "high_low_range") {
        if (n) {
            // Strict comparisons keep the earliest index among equal prices. The low may come
            // before or after the high, hence the min and max below to keep the start first.
            size_t lo = 0, hi = 0;
            for (size_t i = 1; i < n; ++i) {
                if (p[i] < p[lo]) lo = i;
                if (p[i] > p[hi]) hi = i;
            }
            seg.emplace_back(t[std::min(lo, hi)], t[std::max(lo, hi)]);
        }
    } else if (mode == "volume_percentile") {
        if (n) {
            double total = 0.0;
            for (double v : tr.volume) total += v;
            // Each segment closes at the trade that brings its volume to the threshold, and the
            // excess is not carried over. Volumes 5, 5, 10, 3 with a count of 2 give a threshold
            // of 11.5, one segment over the first three trades and a remainder holding the last.
            const double threshold = total / static_cast<double>(percentile_count);
            double run = 0.0;
            size_t first = 0;
            for (size_t i = 0; i < n; ++i) {
                run += tr.volume[i];
                if (run >= threshold) {
                    seg.emplace_back(t[first], t[i]);
                    first = i + 1;
                    run = 0.0;
                }
            }
            if (first < n) seg.emplace_back(t[first], t[n - 1]);
        }
    } else {
        throw_value("Invalid mode");
    }
    return seg;
}

// Traded volume is summed per level while book volume is averaged over its events.
std::array<double, 4> price_volume_segment_worker(const EventStream& tr, const EventStream& asks,
                                                  const EventStream& bids, double start, double end) {
    LevelMap traded;
    for (size_t j = 0; j < tr.time.size(); ++j)
        if (in_segment(tr.time[j], start, end)) traded[price_key(tr.price[j])] += tr.volume[j];
    const LevelMap ask = aggregate_by_price_avg(asks, start, end);
    const LevelMap bid = aggregate_by_price_avg(bids, start, end);
    std::vector<int64_t> keys;
    for (const auto& [k, v] : traded)
        if (ask.contains(k) && bid.contains(k)) keys.push_back(k);
    // A correlation needs at least two points, so segments with fewer shared levels report zeros.
    if (keys.size() < 2) return {0.0, 0.0, 0.0, 0.0};
    // Hash map order is unspecified and floating-point sums depend on order; sorting makes the
    // result reproducible.
    std::sort(keys.begin(), keys.end());
    std::vector<double> v, a, b, d, e;
    for (int64_t k : keys) {
        v.push_back(traded.at(k));
        a.push_back(ask.at(k));
        b.push_back(bid.at(k));
        d.push_back(a.back() - b.back());
        e.push_back(std::fabs(d.back()));
    }
    return {correlation(v, a), correlation(v, b), correlation(v, d), correlation(v, e)};
}

// Streams are taken by value because their times are rescaled in place.
std::vector<std::array<double, 4>> price_volume_orderbook_correlation(EventStream trades, EventStream asks,
                                                                      EventStream bids, std::string_view mode,
                                                                      uint64_t percentile_count) {
    require_parallel(trades, "trade");
    require_parallel(asks, "ask");
    require_parallel(bids, "bid");
    for (EventStream* s : {&trades, &asks, &bids})
        for (double& t : s->time) t /= 1e9;
    const auto segments = price_volume_segments(trades, mode, percentile_count);
    std::vector<std::array<double, 4>> rows(segments.size());
    pool::parallel_for_global(segments.size(), 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
            rows[i] = price_volume_segment_worker(trades, asks, bids, segments[i].first, segments[i].second);
    });
    return rows;
}

}  // namespace korvanta::stats
