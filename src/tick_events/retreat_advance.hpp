// Retreat-then-advance episodes: a local price extreme, an abnormally large
// resting volume at that price in the order book, and a later trade that
// breaks through. The first version and the second share the local-extreme
// rule, the volume threshold and the price key below.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvanta::tick_events {

inline constexpr double kEps = 2.220446049250313e-16;

// price x 1000 rounded half away from zero, saturated into int64 (NaN: 0).
int64_t price_key(double price);

// Trade indices 1 .. n-2 strictly above (below, with `lows`) both the
// previous and the next price that differs from theirs by more than EPS.
std::vector<size_t> local_extremes(std::span<const double> prices, bool lows);

// The volume at index min(trunc(percentile x m / 100), m - 1) of the volumes
// sorted ascending with every non-finite value after the finite ones
// (stable). `volumes` must not be empty.
double volume_threshold(std::span<const double> volumes, double percentile);

struct Trades {
    std::span<const double> times, prices, volumes, flags;
};
struct Book {
    std::span<const double> times, prices, volumes;
};

// Six measures per episode: process, resting, window volume, buy ratio,
// price count, maximum decline.
using EpisodeColumns6 = std::array<std::vector<double>, 6>;
EpisodeColumns6 analyze_retreat_advance(const Trades& trades, const Book& book, double volume_percentile);

enum class IntervalMode { Full, Retreat, Advance };

struct RetreatAdvanceV2Options {
    double volume_percentile = 99.0;
    double time_window_minutes = 1.0;
    double breakthrough_threshold = 0.0;
    double dedup_time_seconds = 30.0;
    bool find_local_lows = false;
    IntervalMode interval_mode = IntervalMode::Full;
};

// Nine measures per episode: the six above (with the maximum change), the
// duration in seconds, the start time and the extreme's price.
using EpisodeColumns9 = std::array<std::vector<double>, 9>;
EpisodeColumns9 analyze_retreat_advance_v2(const Trades& trades, const Book& book,
                                           const RetreatAdvanceV2Options& o);

// Checks shared by both versions: the trade and the book columns each of one length.
void check_episode_lengths(const Trades& trades, const Book& book);

// Distinct price keys of prices[s..=e].
size_t distinct_price_keys(std::span<const double> prices, size_t s, size_t e);

// Sums over the trades s..=e of an episode with extreme price v: volume,
// buyer-initiated volume, and the largest relative move away from v
// (v - p when `below`, else p - v; at least 0, NaN terms passed over).
struct ProcessSums {
    double volume = 0.0, buy = 0.0, change = 0.0;
    double buy_ratio() const { return volume > 0 ? buy / volume : 0.0; }
};
template <class IsBuy>
ProcessSums process_sums(const Trades& tr, size_t s, size_t e, double v, bool below, IsBuy&& is_buy) {
    ProcessSums sums;
    for (size_t k = s; k <= e; ++k) {
        sums.volume += tr.volumes[k];
        if (is_buy(tr.flags[k])) sums.buy += tr.volumes[k];
        const double c = below ? (v - tr.prices[k]) / v : (tr.prices[k] - v) / v;
        if (c > sums.change) sums.change = c;
    }
    return sums;
}

// Volume of the trades from s on while their time stays within `limit` of
// trade s (stops at the first beyond, at a NaN difference or at the end).
double volume_within(const Trades& tr, size_t s, double limit);

}  // namespace korvanta::tick_events
