/*
 * Finds trades at a local price high that meet a large resting volume in the book, follows each
 * one to the first trade clearly above that price, and appends six measures per such episode.
 * analyze_retreat_advance drives the rest: it checks the column lengths, takes one volume
 * threshold from the whole book, then walks the highs in trade order. The helpers outside the
 * anonymous namespace keep no state and also serve the second version, so changing one alters both
 * results.
 */
#include "tick_events/retreat_advance.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::tick_events {

namespace {

constexpr double kNearTime = 1.0 / 60.0;
constexpr double kHorizon = 1.0 / 15.0;

// The nearest price after (or before) row i that differs from its price
// by more than EPS (a NaN difference is passed over); false when none does.
bool distinct_neighbour(std::span<const double> p, size_t i, bool forward, double& found) {
    const double x = p[i];
    if (forward) {
        for (size_t k = i + 1; k < p.size(); ++k)
            if (std::fabs(p[k] - x) > kEps) return found = p[k], true;
    } else {
        for (size_t k = i; k-- > 0;)
            if (std::fabs(p[k] - x) > kEps) return found = p[k], true;
    }
    return false;
}

}  // namespace

int64_t price_key(double price) { return saturating_cast<int64_t>(std::round(price * 1000.0)); }

std::vector<size_t> local_extremes(std::span<const double> p, bool lows) {
    std::vector<size_t> out;
    if (p.size() < 3) return out;
    for (size_t i = 1; i + 1 < p.size(); ++i) {
        double before, after;
        // Each row of a flat top passes on its own: in 1, 2, 2, 1 both middle rows are highs,
        // because equal neighbours are skipped in either direction. A NaN price has no distinct
        // neighbour and is dropped.
        if (!distinct_neighbour(p, i, false, before) || !distinct_neighbour(p, i, true, after)) continue;
        const double x = p[i];
        if (lows ? (x < before && x < after) : (x > before && x > after)) out.push_back(i);
    }
    return out;
}

double volume_threshold(std::span<const double> volumes, double percentile) {
    std::vector<double> sorted(volumes.begin(), volumes.end());
    // Ranking non-finite values as equal to each other and after the finite ones gives a valid
    // ordering; plain < would not with NaN present.
    std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) {
        const bool fa = std::isfinite(a), fb = std::isfinite(b);
        return fa && fb ? a < b : fa && !fb;
    });
    const double m = static_cast<double>(sorted.size());
    // With percentile 99 and 200 rows the index is 198, the second largest volume; percentile 100
    // gives 200, which the clamp below turns into 199.
    const uint64_t k = saturating_cast<uint64_t>((percentile * m) / 100.0);
    return sorted[std::min<uint64_t>(k, sorted.size() - 1)];
}

void check_episode_lengths(const Trades& tr, const Book& book) {
    require_equal_lengths({named("trade_times", tr.times), named("trade_prices", tr.prices),
                           named("trade_volumes", tr.volumes), named("trade_flags", tr.flags)},
                          "逐笔成交数据各列长度不一致");
    require_equal_lengths({named("orderbook_times", book.times), named("orderbook_prices", book.prices),
                           named("orderbook_volumes", book.volumes)},
                          "盘口快照数据各列长度不一致");
}

size_t distinct_price_keys(std::span<const double> prices, size_t s, size_t e) {
    std::vector<int64_t> keys;
    keys.reserve(e - s + 1);
    for (size_t k = s; k <= e; ++k) keys.push_back(price_key(prices[k]));
    std::sort(keys.begin(), keys.end());
    return static_cast<size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

double volume_within(const Trades& tr, size_t s, double limit) {
    double sum = 0.0;
    for (size_t k = s; k < tr.times.size() && tr.times[k] - tr.times[s] <= limit; ++k) sum += tr.volumes[k];
    return sum;
}

EpisodeColumns6 analyze_retreat_advance(const Trades& tr, const Book& book, double volume_percentile) {
    check_episode_lengths(tr, book);
    EpisodeColumns6 out;
    const size_t n = tr.times.size(), m = book.times.size();
    if (m == 0) return out;  // no resting volumes: no threshold and no episode
    const double threshold = volume_threshold(book.volumes, volume_percentile);
    // The band is relative and strict: around a price of 50 a book price must be less than 0.05
    // away.
    auto at_price = [&](size_t j, double x) { return std::fabs(book.prices[j] - x) < 0.001 * x; };

    for (size_t s : local_extremes(tr.prices, false)) {
        const double x = tr.prices[s], t0 = tr.times[s];
        size_t row = m;
        for (size_t j = 0; j < m; ++j)
            if (std::fabs(book.times[j] - t0) <= kNearTime && at_price(j, x) && book.volumes[j] >= threshold) {
                row = j;
                break;
            }
        if (row == m) continue;
        size_t e = n;
        for (size_t k = s + 1; k < n; ++k) {
            // Price is tested before time, so the first trade past the horizon can still complete
            // the episode.
            if (tr.prices[k] > 1.001 * x) {
                e = k;
                break;
            }
            if (tr.times[k] - t0 > kHorizon) break;
        }
        if (e == n) continue;
        const double tb = tr.times[e];

        const ProcessSums sums = process_sums(tr, s, e, x, true, [](double flag) { return flag > 0; });
        // Takes the first book row at the price between the extreme and the breakthrough, both
        // ends included. It need not be the row that met the threshold, which may lie before t0,
        // and it stays 0 when no row falls in that span.
        double resting = 0.0;
        for (size_t j = 0; j < m; ++j)
            if (t0 <= book.times[j] && book.times[j] <= tb && at_price(j, x)) {
                resting = book.volumes[j];
                break;
            }
        const double measures[6] = {sums.volume, resting, volume_within(tr, s, kNearTime), sums.buy_ratio(),
                                    static_cast<double>(distinct_price_keys(tr.prices, s, e)), sums.change};
        for (size_t c = 0; c < 6; ++c) out[c].push_back(measures[c]);
    }
    return out;
}

}  // namespace korvanta::tick_events
