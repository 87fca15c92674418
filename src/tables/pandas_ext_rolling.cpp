/*
 * Computes one statistic per point over a time window that reaches forward or backward from it.
 * rolling_window_stat parses the name, has window_ranges turn the times into position ranges, and
 * hands those to the evaluator that suits the statistic: running sums, a monotone queue, a sorted
 * buffer or a fresh pass over each range. The sliding evaluators rely on both range ends never
 * moving back. The output starts out as NaN, so an evaluator may leave a point alone where its
 * statistic is undefined.
 */
#include "tables/pandas_ext_rolling.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::tables {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Stat { Sum, Mean, Count, Std, Skew, Max, Min, Median, Rank, Last, First, TrendTime, TrendOneton };

Stat parse_stat(const std::string& name, WindowDirection direction) {
    static const std::pair<const char*, Stat> kNames[] = {
        {"sum", Stat::Sum},       {"mean", Stat::Mean},     {"count", Stat::Count},
        {"std", Stat::Std},       {"skew", Stat::Skew},     {"max", Stat::Max},
        {"min", Stat::Min},       {"median", Stat::Median}, {"rank", Stat::Rank},
        {"last", Stat::Last},     {"first", Stat::First},   {"trend_time", Stat::TrendTime},
        {"trend_oneton", Stat::TrendOneton},
    };
    for (const auto& [text, stat] : kNames) {
        if (name != text) continue;
        // Leaves the loop for the error below, so a forward "first" is refused like an unknown
        // name.
        if (stat == Stat::First && direction == WindowDirection::Forward) break;
        return stat;
    }
    throw_value("不支持的统计类型: " + name);
}

// Half-open position ranges [begin, end) of every point's window. Both ends
// only move forward, whatever the input, so the sliding structures below
// stay consistent even for unsorted times.
struct Windows {
    std::vector<size_t> begin, end;
};

Windows window_ranges(std::span<const double> t, double window, bool with_current, WindowDirection direction,
                      bool skew_test) {
    const size_t n = t.size();
    Windows w;
    w.begin.resize(n);
    w.end.resize(n);
    // Carried from point to point, so all the ranges together cost one pass over the times.
    // Looking back with times 1, 2, 4, window 2 and the current point included, the ranges are [0,
    // 1), [0, 2) and [1, 3): the last one drops time 1, which is below 4 - 2.
    size_t edge = 0;
    for (size_t i = 0; i < n; ++i) {
        if (direction == WindowDirection::Forward) {
            // Keeps the scan from lagging behind the point when the test fails at the point
            // itself, as for a NaN time or a negative window. The skew form of the test adds where
            // the other subtracts; the two can round differently right at the closed edge.
            edge = std::max(edge, i);
            while (edge < n && (skew_test ? t[edge] <= t[i] + window : t[edge] - t[i] <= window)) ++edge;
            w.begin[i] = with_current ? i : i + 1;
            // Keeps begin <= end, which slide() and the range lengths depend on. Without the
            // current point, the last point gets the empty range [n, n).
            w.end[i] = std::max(edge, w.begin[i]);
        } else {
            while (edge < i && t[edge] < t[i] - window) ++edge;
            w.begin[i] = edge;
            // Without the current point the range stops before i, so the first point has an empty
            // window.
            w.end[i] = with_current ? i + 1 : i;
            w.begin[i] = std::min(w.begin[i], w.end[i]);
        }
    }
    return w;
}

// Slides [begin, end) over the points: `add` for each entering position,
// then `remove` for each leaving one, then `write(i)`.
template <class Add, class Remove, class Write>
void slide(const Windows& w, Add add, Remove remove, Write write) {
    // Each position is added at most once and removed at most once over the whole run. Adding
    // comes first because a window may jump past positions that were not in it yet; they must
    // enter before they can leave.
    size_t lo = 0, hi = 0;
    for (size_t i = 0; i < w.begin.size(); ++i) {
        for (; hi < w.end[i]; ++hi) add(hi);
        for (; lo < w.begin[i]; ++lo) remove(lo);
        write(i);
    }
}

// Power sums of a window. Non-finite values are counted apart so that the
// finite sums stay exact after they leave; a window that holds one is summed
// afresh, which gives what the formula gives on its values.
struct Sums {
    // k is the count, x to x3 the sums of the values' powers, t and t2 those of the times, and tx
    // the sum of time times value. A sign of -1 takes out the terms that the same call with +1 put
    // in.
    double k = 0, x = 0, x2 = 0, x3 = 0, t = 0, t2 = 0, tx = 0;

    void add(double ti, double xi, double sign) {
        k += sign;
        x += sign * xi;
        x2 += sign * xi * xi;
        x3 += sign * xi * xi * xi;
        t += sign * ti;
        t2 += sign * ti * ti;
        tx += sign * ti * xi;
    }
};

double sum_of(const Sums& s, WindowDirection direction) {
    // Emptiness is judged by the count, since values may cancel to a sum of 0. Only the backward
    // direction treats an empty window as undefined.
    if (s.k == 0 && direction == WindowDirection::Backward) return kNaN;
    return s.x;
}

double mean_of(const Sums& s) { return s.k == 0 ? kNaN : s.x / s.k; }

double std_of(const Sums& s) {
    if (s.k < 2) return kNaN;
    // Sample variance with divisor k - 1: the values 1, 2, 3 have x = 6 and x2 = 14, so it is (14
    // - 12) / 2 = 1. Subtracting nearly equal sums can round to zero or below, and the next line
    // turns that into NaN.
    const double var = (s.x2 - s.x * s.x / s.k) / (s.k - 1);
    return var > 0 ? std::sqrt(var) : kNaN;
}

double raw_skew_of(const Sums& s) {
    if (s.k < 3) return kNaN;
    const double mean = s.x / s.k;
    const double m2 = s.x2 / s.k - mean * mean;
    // The third central moment written out in raw power sums. For 0, 0, 3 the mean is 1, m2 = 3 -
    // 1 = 2 and m3 = 9 - 9 + 2 = 2, giving 2 / 2^1.5, about 0.707.
    const double m3 = s.x3 / s.k - 3 * mean * s.x2 / s.k + 2 * mean * mean * mean;
    return m2 > 0 ? m3 / std::pow(m2, 1.5) : kNaN;
}

double trend_time_of(const Sums& s) {
    if (s.k < 2) return kNaN;
    const double vt = s.t2 - s.t * s.t / s.k;
    const double vx = s.x2 - s.x * s.x / s.k;
    // The negated comparisons also catch NaN. With either side constant the correlation of times
    // and values has no meaning.
    if (!(vt > 0) || !(vx > 0)) return kNaN;
    // The roots are taken one by one, so the product of the two sums of squares cannot overflow
    // before its root is taken.
    return (s.tx - s.t * s.x / s.k) / (std::sqrt(vx) * std::sqrt(vt));
}

void sums_stat(Stat stat, std::span<const double> t, std::span<const double> v, const Windows& w,
               WindowDirection direction, std::vector<double>& out) {
    Sums running;
    size_t non_finite = 0;
    auto evaluate = [&](const Sums& s) {
        switch (stat) {
            case Stat::Sum: return sum_of(s, direction);
            case Stat::Mean: return mean_of(s);
            case Stat::Std: return std_of(s);
            case Stat::Skew: return raw_skew_of(s);
            // Stands for TrendTime, the one remaining statistic sent here; another one added to
            // this group needs its own case, or it would be computed as a trend.
            default: return trend_time_of(s);
        }
    };
    slide(
        w,
        [&](size_t j) {
            if (std::isfinite(v[j])) running.add(t[j], v[j], 1.0);
            else ++non_finite;
        },
        [&](size_t j) {
            if (std::isfinite(v[j])) running.add(t[j], v[j], -1.0);
            else --non_finite;
        },
        [&](size_t i) {
            if (non_finite == 0) {
                Sums s = running;
                s.k = static_cast<double>(w.end[i] - w.begin[i]);
                out[i] = evaluate(s);
                return;
            }
            // Costs a pass over the window for each such point. The running sums stay as they are,
            // so they serve again once the last non-finite value has left.
            Sums fresh;
            for (size_t j = w.begin[i]; j < w.end[i]; ++j) fresh.add(t[j], v[j], 1.0);
            out[i] = evaluate(fresh);
        });
}

// Population skewness from central moments of the window's values.
double central_skew(std::span<const double> x) {
    const double k = static_cast<double>(x.size());
    if (x.size() < 3) return kNaN;
    double sum = 0;
    for (double a : x) sum += a;
    // A first pass finds the mean and a second sums powers of the deviations, which loses fewer
    // digits than subtracting large raw sums. For 0, 0, 3 the deviations are -1, -1, 2, so m2 = 6
    // / 3 = 2 and m3 = 6 / 3 = 2.
    const double mean = sum / k;
    double m2 = 0, m3 = 0;
    for (double a : x) {
        const double d = a - mean;
        m2 += d * d;
        m3 += d * d * d;
    }
    m2 /= k;
    m3 /= k;
    if (!(m2 > 0)) return kNaN;
    const double r = std::sqrt(m2);
    return m3 / (r * r * r);
}

// Trend of the values against the positions 1 .. k.
double trend_oneton(std::span<const double> y) {
    const size_t k = y.size();
    if (k < 2) return kNaN;
    double s1 = 0, s2 = 0, wsum = 0;
    for (size_t p = 0; p < k; ++p) {
        s1 += y[p];
        s2 += y[p] * y[p];
        // The weight is the place within the window, 1 for its first value, so the spacing of the
        // times has no influence.
        wsum += static_cast<double>(p + 1) * y[p];
    }
    const double kd = static_cast<double>(k);
    const double mean = s1 / kd;
    const double e = (kd * kd - 1) / 12;
    const double d = s2 - mean * kd * mean;
    // Written as negations so that NaN fails too; a NaN or infinite value in the window makes d
    // NaN.
    if (!(e > 0) || !(d > 0)) return kNaN;
    return (wsum + (kd + 1) * -0.5 * kd * mean) / (std::sqrt(d) * std::sqrt(e));
}

// Largest (smallest) value skipping NaN; -inf (+inf) when all are NaN.
double fold_extreme(std::span<const double> x, bool largest) {
    double best = largest ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    for (double a : x) {
        if (std::isnan(a)) continue;
        best = largest ? std::max(best, a) : std::min(best, a);
    }
    return best;
}

// Forward max/min: a monotone queue of positions. A comparison with NaN is
// false, so a NaN neither removes earlier entries nor is removed by later ones.
void queue_extreme(std::span<const double> v, const Windows& w, bool largest, std::vector<double>& out) {
    std::deque<size_t> queue;
    size_t hi = 0;
    for (size_t i = 0; i < w.begin.size(); ++i) {
        for (; hi < w.end[i]; ++hi) {
            // For a maximum, the values 3, 1, 2 leave 3 and 2 queued: the 1 can no longer win, as
            // the 2 is larger and stays in the window longer. An equal later value replaces the
            // earlier one for the same reason.
            while (!queue.empty() && (largest ? v[hi] >= v[queue.back()] : v[queue.back()] >= v[hi]))
                queue.pop_back();
            queue.push_back(hi);
        }
        while (!queue.empty() && queue.front() < w.begin[i]) queue.pop_front();
        // The newest position of a window is still queued, so an empty queue means an empty window
        // and the point keeps its NaN.
        if (!queue.empty()) out[i] = v[queue.front()];
    }
}

// Median and rank over a buffer of the window's values kept sorted in the
// NaN-last total order.
void sorted_stat(Stat stat, std::span<const double> v, const Windows& w, WindowDirection direction,
                 std::vector<double>& out) {
    std::vector<double> sorted;
    const NanLast order{};
    slide(
        w, [&](size_t j) { sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), v[j], order), v[j]); },
        [&](size_t j) { sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), v[j], order)); },
        [&](size_t i) {
            const size_t k = sorted.size();
            if (stat == Stat::Median) {
                // NaN values count towards k and sit at the end: 1, 2, NaN has the median 2, while
                // 1, NaN gives NaN.
                if (k == 0) return;
                out[i] = k % 2 == 1 ? sorted[k / 2] : (sorted[k / 2 - 1] + sorted[k / 2]) * 0.5;
                return;
            }
            const double x = v[i];
            // A rank divides by k - 1, so a single value has none.
            if (k < 2 || std::isnan(x)) return;
            if (direction == WindowDirection::Backward) {
                // Ties take the highest of their places: 2 within 1, 2, 2, 5 has three values at
                // most 2, hence (3 - 1) / 3, about 0.667.
                const auto at_most = std::upper_bound(sorted.begin(), sorted.end(), x, order) - sorted.begin();
                out[i] = static_cast<double>(at_most - 1) / static_cast<double>(k - 1);
                return;
            }
            // Values within 1e-10 of the current one share the mean of their places;
            // such a run is contiguous around the current value.
            size_t lo = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), x, order) - sorted.begin());
            size_t hi = lo;
            while (lo > 0 && std::abs(sorted[lo - 1] - x) < 1e-10) --lo;
            while (hi + 1 < k && std::abs(sorted[hi + 1] - x) < 1e-10) ++hi;
            // In the same window 1, 2, 2, 5 the value 2 fills places 1 and 2, counted from 0, and
            // ranks 1.5 / 3 = 0.5.
            out[i] = (static_cast<double>(lo + hi) * 0.5) / static_cast<double>(k - 1);
        });
}

}  // namespace

std::vector<double> rolling_window_stat(std::span<const double> times, std::span<const double> values,
                                        double window, const std::string& stat_type, bool include_current,
                                        WindowDirection direction) {
    const size_t n = times.size();
    if (values.size() < n)
        throw_value("values的长度(" + std::to_string(values.size()) + ")小于times的长度(" + std::to_string(n) + ")");
    const Stat stat = parse_stat(stat_type, direction);  // refused whatever the data
    if (n == 0) return {};
    // Values beyond the last time take no part in any window.
    values = values.first(n);
    std::vector<double> out(n, kNaN);
    const bool forward = direction == WindowDirection::Forward;
    // The current point always belongs to its window for "rank", and for the
    // forward "trend_oneton".
    const bool with_current =
        include_current || stat == Stat::Rank || (forward && stat == Stat::TrendOneton);
    const Windows w = window_ranges(times, window, with_current, direction, forward && stat == Stat::Skew);
    auto range = [&](size_t i) { return values.subspan(w.begin[i], w.end[i] - w.begin[i]); };

    switch (stat) {
        case Stat::Sum:
        case Stat::Mean:
        case Stat::Std:
        case Stat::TrendTime: sums_stat(stat, times, values, w, direction, out); break;
        case Stat::Skew:
            // Both directions give population skewness, but from different arithmetic: running
            // sums forward, a fresh two-pass evaluation backward. Their last digits may differ on
            // the same values.
            if (forward) sums_stat(stat, times, values, w, direction, out);
            else
                for (size_t i = 0; i < n; ++i) out[i] = central_skew(range(i));
            break;
        case Stat::Count:
            // Counts positions, NaN values included; an empty window gives 0, not NaN.
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(w.end[i] - w.begin[i]);
            break;
        case Stat::Last:
        case Stat::First:
            // Goes by position, not by time or value, so a NaN at that end of the window is
            // returned as it is.
            for (size_t i = 0; i < n; ++i)
                if (w.end[i] > w.begin[i]) out[i] = stat == Stat::Last ? values[w.end[i] - 1] : values[w.begin[i]];
            break;
        case Stat::Max:
        case Stat::Min:
            if (forward) {
                queue_extreme(values, w, stat == Stat::Max, out);
            } else {
                // Backward extremes skip NaN values, unlike the forward queue, and rescan the
                // window for every point. The emptiness test keeps fold_extreme's starting
                // infinity out of the result.
                for (size_t i = 0; i < n; ++i)
                    if (w.end[i] > w.begin[i]) out[i] = fold_extreme(range(i), stat == Stat::Max);
            }
            break;
        case Stat::Median:
        case Stat::Rank: sorted_stat(stat, values, w, direction, out); break;
        case Stat::TrendOneton:
            for (size_t i = 0; i < n; ++i) out[i] = trend_oneton(range(i));
            break;
    }
    return out;
}

}  // namespace korvanta::tables
