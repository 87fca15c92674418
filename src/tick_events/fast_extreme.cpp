/*
 * Times how long after a row the price takes to reach a target move drawn from the extremes of its
 * time window. window_end bounds the window, a linear scan takes the largest relative rise and
 * drop, and choose_half_search turns these into either an answer or a crossing test. A bisection
 * then looks for a row that passes the test. It assumes that later rows stay crossed, so on a path
 * that turns back it may settle on a later crossing than the first.
 */
#include "tick_events/fast_extreme.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tick_events/budget.hpp"

namespace korvanta::tick_events {

size_t window_end(const std::vector<double>& t, size_t i, size_t from, double window) {
    const size_t n = t.size();
    // The negated comparison makes a NaN time difference end the window too.
    for (size_t k = from; k < n; ++k)
        if (!(t[k] - t[i] <= window)) return k;
    return n;
}

double half_extreme_bisect_row(const std::vector<double>& t, std::span<const double> p, size_t i, size_t end,
                               double keep, Direction direction, BisectRules rules) {
    const double pi = p[i];
    // With a zero price at row i, finite prices all give a relative move of 0 instead of a
    // division by zero.
    const double inv = pi == 0.0 ? 0.0 : 1.0 / pi;
    auto rel = [&](size_t k) { return (p[k] - pi) * inv; };
    double rise = 0.0, drop = 0.0;
    for (size_t k = i + 1; k < end; ++k) {
        if (!std::isfinite(p[k])) continue;
        const double r = rel(k);
        // From 100, prices of 102 and 99 give rise 0.02 and drop 0.01; both stay at 0 or above.
        rise = std::max(rise, r);
        drop = std::max(drop, -r);
    }
    // magnitude x 0.5 x sign is the same double as the plain form's target
    const HalfSearch search = choose_half_search(rise, drop, direction, keep);
    if (search.answer) return *search.answer;
    const bool rising = search.rising;
    auto crosses = [&](size_t k) { return search.crosses(rel(k)); };

    // lo starts at i + 1 >= 1, so hi = mid - 1 never wraps below lo's floor.
    size_t lo = i + 1, hi = end - 1, found = end;
    while (lo <= hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (!std::isfinite(p[mid])) {
            if (rules.nonfinite_mid_narrows_falling && !rising) {
                hi = mid - 1;
            } else {
                lo = mid + 1;
            }
        } else if (crosses(mid)) {
            found = mid;
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    if (found == end && rules.linear_fallback) {
        for (size_t k = i + 1; k < end; ++k)
            if (std::isfinite(p[k]) && crosses(k)) {
                found = k;
                break;
            }
    }
    return found == end ? keep : t[found] - t[i];
}

std::vector<double> fast_find_half_extreme_time(const HalfMoveArgs& a) {
    return half_move_rows(a, 20, [&](const std::vector<double>& t, size_t i) {
        const size_t end = window_end(t, i, i + 1, a.time_window);
        // The bisection needs at least one row after i, so an empty window is answered here.
        if (end <= i + 1) return a.time_window;
        return half_extreme_bisect_row(t, a.prices, i, end, a.time_window, a.direction, kFastRules);
    });
}

}  // namespace korvanta::tick_events
