// Second version of the episode search: nanosecond times, a configurable
// book-match window and breakthrough, merging of repeated extremes at one
// price key, local lows, three interval modes and nine measures.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/numeric.hpp"
#include "tick_events/retreat_advance.hpp"

namespace korvanta::tick_events {

namespace {

constexpr double kHorizonNanos = 1.44e13;  // four hours

// Extremes at one price key whose times follow each other within `gap`
// nanoseconds collapse to the earliest; the survivors in index order.
std::vector<size_t> deduplicate(const std::vector<size_t>& extremes, std::span<const double> prices,
                                std::span<const double> times, double gap) {
    std::unordered_map<int64_t, std::vector<size_t>> groups;
    // Grouping by rounded key instead of the raw double lets prices that differ only by
    // floating-point noise share a group.
    for (size_t i : extremes) groups[price_key(prices[i])].push_back(i);
    std::vector<size_t> kept;
    for (auto& [key, members] : groups) {
        // The gap test below compares neighbours in time, so members are ordered by time first,
        // with non-finite times at the end.
        std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
            const bool fa = std::isfinite(times[a]), fb = std::isfinite(times[b]);
            return fa && fb ? times[a] < times[b] : fa && !fb;
        });
        kept.push_back(members[0]);
        // Each member is compared with the one before it, not with the last one kept, so a chain
        // collapses as a whole: with a 30 second gap, times of 0, 20 and 40 seconds leave only the
        // first. The negated test keeps a member whose time difference is NaN.
        for (size_t k = 1; k < members.size(); ++k)
            if (!(times[members[k]] - times[members[k - 1]] <= gap)) kept.push_back(members[k]);
    }
    // The map is walked in unspecified order; sorting restores trade order and makes the output
    // deterministic.
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace

EpisodeColumns9 analyze_retreat_advance_v2(const Trades& tr, const Book& book, const RetreatAdvanceV2Options& o) {
    check_episode_lengths(tr, book);
    EpisodeColumns9 out;
    const size_t n = tr.times.size(), m = book.times.size();
    const bool lows = o.find_local_lows;
    const double window = o.time_window_minutes * 60.0 * 1e9;
    const double gap = o.dedup_time_seconds * 1e9;
    // The threshold is in percent and its sign follows the side: 0.5 gives a multiplier of 1.005
    // for highs and 0.995 for lows. At 0 the multiplier is 1, and the strict comparison accepts
    // the first trade beyond the extreme.
    const double b = lows ? -(o.breakthrough_threshold / 100.0) : o.breakthrough_threshold / 100.0;
    const double multiplier = 1.0 + b;
    const double tolerance = lows ? 0.0015 : 0.001;

    const std::vector<size_t> extremes = deduplicate(local_extremes(tr.prices, lows), tr.prices, tr.times, gap);
    if (m == 0) return out;  // no resting volumes: no threshold and no episode
    const double threshold = volume_threshold(book.volumes, o.volume_percentile);

    for (size_t s : extremes) {
        const double v = tr.prices[s], t0 = tr.times[s];
        bool booked = false;
        // One book row must satisfy all three conditions at once. The price tolerance here is an
        // absolute distance, and the time window reaches both before and after the extreme.
        for (size_t j = 0; j < m && !booked; ++j)
            booked = std::fabs(book.times[j] - t0) <= window && std::fabs(book.prices[j] - v) < tolerance &&
                     book.volumes[j] >= threshold;
        if (!booked) continue;

        size_t e = n;
        // Full mode ends at the breakthrough. Otherwise only Retreat from highs and Advance from
        // lows find an end; the other two pairings leave e at n, so they produce no episodes.
        if (o.interval_mode == IntervalMode::Full) {
            for (size_t k = s + 1; k < n; ++k) {
                if (lows ? tr.prices[k] < multiplier * v : tr.prices[k] > multiplier * v) {
                    e = k;
                    break;
                }
                if (tr.times[k] - t0 > kHorizonNanos) break;
            }
        } else if ((o.interval_mode == IntervalMode::Retreat) == !lows) {
            // Retreat from a high to its lowest trade (advance from a low to its
            // highest) before the price returns to the extreme.
            const bool retreat = !lows;
            size_t y = s + 1;
            double z = v;
            for (; y < n; ++y) {
                if (tr.times[y] - t0 > kHorizonNanos) break;
                if (retreat ? tr.prices[y] >= v : tr.prices[y] <= v) break;
                if (retreat ? tr.prices[y] < z : tr.prices[y] > z) z = tr.prices[y];
            }
            // The first trade at the turning price becomes the end. For a high at 10 followed by
            // 9.8, 9.5, 9.5, 10, the scan stops at the last trade with z at 9.5, and e is the
            // first 9.5. If no trade moved away from v, no end is set.
            if (retreat ? z < v : z > v)
                for (size_t k = s + 1; k < y; ++k)
                    if (std::fabs(tr.prices[k] - z) < kEps) {
                        e = k;
                        break;
                    }
        }
        if (e == n) continue;
        const double te = tr.times[e];

        // Measures of the episode.
        const bool rising_change =
            o.interval_mode == IntervalMode::Advance || (o.interval_mode == IntervalMode::Full && lows);
        const ProcessSums sums = process_sums(tr, s, e, v, !rising_change,
                                              [](double flag) { return saturating_cast<int32_t>(flag) == 66; });
        double resting = 0.0, nearest = std::numeric_limits<double>::infinity();
        bool found = false;
        for (size_t j = 0; j < m; ++j) {
            if (!(std::fabs(book.prices[j] - v) < 0.001 * v)) continue;
            const double dt = std::fabs(book.times[j] - t0);
            // The first row with a usable time distance is taken, then only strictly nearer ones
            // replace it, so ties keep the earlier row. The search covers the whole book and
            // ignores the threshold.
            if (!found ? !std::isnan(dt) : dt < nearest) {
                found = true;
                nearest = dt;
                resting = book.volumes[j];
            }
        }
        const double measures[9] = {sums.volume, resting, volume_within(tr, s, window), sums.buy_ratio(),
                                    static_cast<double>(distinct_price_keys(tr.prices, s, e)), sums.change,
                                    (te - t0) / 1e9, t0, v};
        for (size_t c = 0; c < 9; ++c) out[c].push_back(measures[c]);
    }
    return out;
}

}  // namespace korvanta::tick_events
