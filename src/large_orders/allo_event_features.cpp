// The features of one event: the day's records with their running values,
// the event's view of the book, and the 21 values of ALAFeatures.
#include "large_orders/allo_microstructure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/halving_search.hpp"
#include "core/numeric.hpp"
#include "error.hpp"
#include "large_orders/allo_detail.hpp"

namespace korvanta::large_orders {

using namespace detail;

std::vector<int64_t> snapshot_times(std::span<const AlloSnapshot> snapshots) {
    std::vector<int64_t> out;
    out.reserve(snapshots.size());
    for (const AlloSnapshot& s : snapshots) out.push_back(s.exchtime);
    return out;
}

std::vector<int64_t> trade_times(std::span<const AlloTrade> trades) {
    std::vector<int64_t> out;
    out.reserve(trades.size());
    for (const AlloTrade& t : trades) out.push_back(t.exchtime);
    return out;
}

// The free functions are called with their namespace because the members of the same name hide
// them inside the class.
DayRecords::DayRecords(std::span<const AlloSnapshot> snaps, std::span<const AlloTrade> trs)
    : snapshots(snaps), trades(trs), snapshot_times(large_orders::snapshot_times(snaps)),
      trade_times(large_orders::trade_times(trs)) {
    const size_t n = snaps.size();
    mid_prices.resize(n);
    step_nanos.resize(n);
    step_seconds.resize(n);
    for (size_t j = 0; j < n; ++j) {
        mid_prices[j] = (snaps[j].bids[0].price + snaps[j].asks[0].price) * 0.5;
        // A step is the time until the next snapshot, the span over which mid price j stands. The
        // last snapshot has no next one: it gets a weight of one second in nanoseconds but 0.0 in
        // seconds, so it counts in the time share of ally_aftermath and adds no length to its
        // integral.
        step_nanos[j] = j + 1 < n ? nanos_between(snapshot_times[j], snapshot_times[j + 1]) : 1e9;
        step_seconds[j] = j + 1 < n ? step_nanos[j] / 1e9 : 0.0;
    }
}

namespace {

// Calls f(position) for every element of `times` within lo..hi (both
// included): a scan in input order, or the positions from the lower position
// of lo up to the upper position of hi.
template <class F>
void for_each_in(std::span<const int64_t> times, WideTime lo, WideTime hi, bool binary_search, F&& f) {
    // The search matches the scan only when times ascend; the scan takes them in any order but
    // reads every element for each call.
    if (binary_search) {
        const size_t first = halving::lower_position(times, lo);
        const size_t last = halving::upper_position(times, hi);
        for (size_t i = first; i < last; ++i) f(i);
        return;
    }
    for (size_t i = 0; i < times.size(); ++i)
        if (lo <= times[i] && times[i] <= hi) f(i);
}

// Two ranges: one scan testing both, or the two searched ranges in turn.
template <class F>
void for_each_in_either(std::span<const int64_t> times, WideTime lo1, WideTime hi1, WideTime lo2, WideTime hi2,
                        bool binary_search, F&& f) {
    // An element lying in both ranges would be visited twice here and once by the scan below. The
    // ranges passed by local_survivor_bias do not overlap as long as the event does not end before
    // it starts.
    if (binary_search) {
        for_each_in(times, lo1, hi1, true, f);
        for_each_in(times, lo2, hi2, true, f);
        return;
    }
    for (size_t i = 0; i < times.size(); ++i) {
        const WideTime t = times[i];
        if ((lo1 <= t && t <= hi1) || (lo2 <= t && t <= hi2)) f(i);
    }
}

// The event as its feature routine sees it, with the book measurements of
// the variant (at the level position or at the price).
class EventView {
public:
    // Keeps references to all three arguments, so the view must not outlive them. The two bounds
    // leave a margin of kGuard around the event's price, so its own level does not count as
    // standing in front through rounding.
    EventView(const ALAEvent& e, const DayRecords& day, const FeatureVariant& v)
        : e_(e), day_(day), v_(v), above_(e.price + kGuard), below_(e.price - kGuard) {}

    const std::array<BookLevel, kLevels>& own(size_t i) const { return side_levels(day_.snapshots[i], e_.is_bid); }
    const std::array<BookLevel, kLevels>& opposite(size_t i) const {
        return side_levels(day_.snapshots[i], !e_.is_bid);
    }

    // The own volume that stands in front of the event on snapshot i.
    double volume_ahead(size_t i) const {
        const auto& levels = own(i);
        // Adding to -0.0 returns the other operand unchanged, its sign included, so an empty sum
        // stays -0.0; the other sums starting at -0.0 behave the same way.
        double sum = -0.0;
        // Anchored at a price, a bid event counts the bids priced above it, wherever they stand.
        // Otherwise the levels before the event's position count, and level 0 has none.
        if (v_.price_anchored) {
            for (const BookLevel& l : levels)
                if (e_.is_bid ? l.price > above_ : l.price < below_) sum += l.volume;
        } else {
            for (size_t j = 0; j < e_.level; ++j) sum += levels[j].volume;
        }
        return sum;
    }

    // The per-snapshot depth ahead compared by M15: per level in front when
    // following a level, the whole volume ahead when anchored at a price.
    double depth_ahead(size_t i) const { return depth_of(volume_ahead(i)); }
    // Level 0 would divide by zero when following a level, so callers ask measures_depth_ahead
    // first.
    double depth_of(double ahead) const {
        return v_.price_anchored ? ahead : ahead / static_cast<double>(e_.level);
    }

    // The event's own volume on snapshot i, if it shows there.
    bool own_volume(size_t i, double* out) const {
        const auto& levels = own(i);
        // Following a level always succeeds and takes whatever stands there, at any price. The
        // search by price can fail, and then *out is left as it was.
        if (!v_.price_anchored) {
            *out = levels[e_.level].volume;
            return true;
        }
        for (const BookLevel& l : levels)
            if (std::fabs(l.price - e_.price) < kGuard) {
                *out = l.volume;
                return true;
            }
        return false;
    }

    // Opposite best price to the event's price.
    double gap(size_t i) const {
        const AlloSnapshot& s = day_.snapshots[i];
        // Positive while the opposite side has not reached the event's price: a bid event at 10.00
        // under a best ask of 10.03 has a gap of 0.03.
        return e_.is_bid ? s.asks[0].price - e_.price : e_.price - s.bids[0].price;
    }

    // A trade printed beyond the event's price (any flag).
    bool beyond(const AlloTrade& t) const { return e_.is_bid ? t.price > e_.price : t.price < e_.price; }

    // M15 and M16 are fixed at 1.0 for a level-following event at the best level.
    bool measures_depth_ahead() const { return v_.price_anchored || e_.level > 0; }

private:
    const ALAEvent& e_;
    const DayRecords& day_;
    const FeatureVariant& v_;
    const double above_, below_;
};

// The series can be empty when an event anchored at a price never shows on its snapshots; jumps,
// mean and spread then stay 0 and so does the result.
double flicker_frequency(std::span<const double> series, double duration) {
    const size_t m = series.size();
    size_t jumps = 0;
    double spread = 0.0;
    double mean = m == 1 ? series[0] : 0.0;
    if (m >= 2) {
        const double count = static_cast<double>(m);
        double sum = -0.0;
        for (double v : series) sum += v;
        mean = sum / count;
        double squares = -0.0;
        for (double v : series) squares += (v - mean) * (v - mean);
        // The sample deviation divides by m - 1, so it needs the two values ensured above.
        spread = std::sqrt(squares / (count - 1.0));
        for (size_t i = 1; i < m; ++i)
            if (std::fabs(series[i] - series[i - 1]) > 0.1 * mean) ++jumps;
    }
    const double rate = duration > kGuard ? static_cast<double>(jumps) / duration : 0.0;
    // Volumes 100, 100, 150, 100 over 4 seconds have mean 112.5 and two jumps above 11.25, a rate
    // of 0.5. Their spread of 25 is not below 22.5, so the rate is halved to 0.25.
    return spread < 0.2 * mean ? rate : 0.5 * rate;
}

// Divides by the number of snapshots, so snaps must not be empty; compute_event_features returns
// before this call when it is. A peak of 500 against a mean opposite depth of 100 per level gives
// 5.
double relative_prominence(const ALAEvent& e, const EventView& view, std::span<const size_t> snaps) {
    double depth = -0.0;
    for (size_t i : snaps) {
        const auto& levels = view.opposite(i);
        double five = -0.0;
        for (size_t j = 0; j < 5; ++j) five += levels[j].volume;
        depth += five / 5.0;
    }
    const double mean_depth = depth / static_cast<double>(snaps.size());
    return mean_depth > kGuard ? e.peak_volume / mean_depth : 0.0;
}

double queue_loitering_duration(const ALAEvent& e, const EventView& view, const DayRecords& day,
                                std::span<const size_t> snaps, double duration) {
    // The first snapshot on which the event's price is the best of its own side ends the wait; if
    // none does, the whole duration counts.
    for (size_t i : snaps)
        if (std::fabs(view.own(i)[0].price - e.price) < kGuard)
            return seconds_between(e.start_time, day.snapshot_times[i]);
    return duration;
}

double ally_retreat_rate(const ALAEvent& e, const EventView& view) {
    auto total = [&](size_t i) {
        double sum = -0.0;
        for (const BookLevel& l : view.own(i)) sum += l.volume;
        return sum;
    };
    // Compares only the first and last snapshots. A side shrinking from 1000 to 750 gives 0.25,
    // and one that grew gives 0.
    const double vs = total(e.start_idx), ve = total(e.end_idx);
    return vs > kGuard ? std::fmax(vs - ve, 0.0) / vs : 0.0;
}

// D_event against the same depth over up to 100 snapshots before the start.
double fox_tiger_index(const ALAEvent& e, const EventView& view, const FeatureVariant& v, double depth_event) {
    // Clamped because the index is unsigned and would wrap: a start at 30 reads snapshots 0 to 29,
    // a start at 250 reads 150 to 249.
    const uint64_t first = e.start_idx >= 100 ? e.start_idx - 100 : 0;
    // With no snapshot before the start the event is compared with itself, which gives 1 for a
    // finite depth.
    double depth_before = depth_event;
    if (first < e.start_idx) {
        double sum = v.sum_start;
        for (uint64_t i = first; i < e.start_idx; ++i) sum += view.depth_ahead(i);
        depth_before = sum / static_cast<double>(e.start_idx - first);
    }
    return depth_before > kGuard ? depth_event / depth_before : 1.0;
}

double shadow_projection_ratio(const ALAEvent& e, const EventView& view, const DayRecords& day,
                               const FeatureVariant& v, std::span<const size_t> event_trades, double duration) {
    size_t during = 0;
    for (size_t t : event_trades)
        if (view.beyond(day.trades[t])) ++during;
    size_t before = 0;
    // Both ends are included, so a trade stamped exactly at start_time counts here and in the
    // event. The bound is formed in WideTime because the subtraction could overflow 64 bits.
    for_each_in(day.trade_times, WideTime(e.start_time) - kFiveMinutes, e.start_time, v.binary_search, [&](size_t t) {
        if (view.beyond(day.trades[t])) ++before;
    });
    const double rate_event = duration > kGuard ? static_cast<double>(during) / duration : 0.0;
    // The divisor is kFiveMinutes in seconds, even when the day's trades begin later than that.
    const double rate_before = static_cast<double>(before) / 300.0;
    // Six trades in 2 seconds against 30 before are 3 per second over 0.1, which gives 30. With no
    // such trade before the event the result is 1.0, whatever happened during it.
    return rate_before > kGuard ? rate_event / rate_before : 1.0;
}

double gravitational_redshift(const EventView& view, const DayRecords& day, const FeatureVariant& v,
                              std::span<const size_t> snaps) {
    double sum = -0.0;
    size_t pairs = 0;
    // Written as i + 1 < size because size - 1 would wrap for an empty list.
    for (size_t i = 0; i + 1 < snaps.size(); ++i) {
        const double dt = seconds_between(day.snapshot_times[snaps[i]], day.snapshot_times[snaps[i + 1]]);
        // A gap narrowing from 0.05 to 0.03 in 2 seconds adds 0.01 per second; a widening gap adds
        // a negative value.
        if (dt > kGuard) sum += (view.gap(snaps[i]) - view.gap(snaps[i + 1])) / dt;
        else if (v.skip_simultaneous_pairs) continue;
        ++pairs;  // a pair too close in time adds nothing but stays in the divisor
    }
    return pairs > 0 ? sum / static_cast<double>(pairs) : 0.0;
}

// M20 and M21: how the ally trades fared on the snapshots after them.
std::pair<double, double> ally_aftermath(const ALAEvent& e, const DayRecords& day, const FeatureVariant& v,
                                         std::span<const size_t> ally) {
    // Each ally trade is held against every mid price after it until the day ends, not just until
    // the event ends. The sums run over all ally trades together, so one with more of the day left
    // weighs more.
    double favourable = 0.0, weight = 0.0, suffocation = 0.0;
    const std::span<const int64_t> times = day.snapshot_times;
    for (size_t a : ally) {
        const AlloTrade& t = day.trades[a];
        // A zero adverse gap adds a zero term, except through a price that
        // is zero or not finite (NaN), which must reach the sum.
        const bool plain_price = t.price != 0.0 && std::isfinite(t.price);
        // Books one mid price for the time it stood. For a bid event with a trade at 10 and a mid
        // of 9.9 standing 2 seconds, weight grows by 2e9, favourable by nothing and suffocation by
        // 2 * 0.1 / 10 = 0.02.
        auto take = [&](size_t j, double nanos, double seconds) {
            const double mid = day.mid_prices[j];
            weight += nanos;
            if (e.is_bid ? mid > t.price : mid < t.price) favourable += nanos;
            const double gap = e.is_bid ? t.price - mid : mid - t.price;
            const double adverse = gap > 0.0 ? gap : 0.0;  // a NaN gap counts as 0.0
            if (adverse != 0.0 || !plain_price) suffocation += seconds * adverse / t.price;
        };
        if (v.binary_search) {
            // The later snapshots are the day's tail from one position on.
            for (size_t j = halving::lower_position(times, WideTime(t.exchtime) + 1); j < times.size(); ++j)
                take(j, day.step_nanos[j], day.step_seconds[j]);
            continue;
        }
        // The stored steps join neighbours in the array, and in unordered input a neighbour may
        // not be later than the trade. So each accepted snapshot is held back until the next
        // accepted one gives its duration.
        bool have_previous = false;
        size_t previous = 0;
        for_each_in(times, WideTime(t.exchtime) + 1, kNoUpperBound, false, [&](size_t j) {
            if (have_previous) {
                const double nanos = nanos_between(times[previous], times[j]);
                take(previous, nanos, nanos / 1e9);
            }
            previous = j;
            have_previous = true;
        });
        // The last snapshot held back gets the same two values the constructor gives the day's
        // last step, so both branches agree on ordered times.
        if (have_previous) take(previous, 1e9, 0.0);
    }
    // With no snapshot after any ally trade, or no ally trade at all, the share is a neutral 0.5
    // and the integral 0.0.
    return {weight > kGuard ? favourable / weight : 0.5, suffocation};
}

double local_survivor_bias(const ALAEvent& e, const DayRecords& day, const FeatureVariant& v,
                           std::span<const size_t> event_trades) {
    double turnover = -0.0, volume = -0.0;
    for (size_t t : event_trades) {
        turnover += day.trades[t].turnover;
        volume += day.trades[t].volume;
    }
    const double vwap_event = volume > kGuard ? turnover / volume : 0.0;
    double around_turnover = v.sum_start, around_volume = v.sum_start;
    size_t around = 0;
    // The ranges stop one nanosecond short of the event on either side, so its own trades stay out
    // of the comparison price.
    for_each_in_either(day.trade_times, WideTime(e.start_time) - kFiveMinutes, WideTime(e.start_time) - 1,
                       WideTime(e.end_time) + 1, WideTime(e.end_time) + kFiveMinutes, v.binary_search,
                       [&](size_t t) {
                           around_turnover += day.trades[t].turnover;
                           around_volume += day.trades[t].volume;
                           ++around;
                       });
    double vwap_around = vwap_event;
    // Without volume around the event, its own price normally stands in and the difference is 0.
    // If trades were there but carried no volume, a variant without the fallback uses 0.0, and the
    // result is the event's full price.
    if (around_volume > kGuard) vwap_around = around_turnover / around_volume;
    else if (around > 0 && !v.vwap_falls_back_to_event) vwap_around = 0.0;
    return vwap_event - vwap_around;
}

}  // namespace

ALAFeatures compute_event_features(const ALAEvent& e, const DayRecords& day, const FeatureVariant& v) {
    // Checked once here because the helpers below index snapshots and levels without any check of
    // their own.
    if (e.start_idx >= day.snapshots.size() || e.end_idx >= day.snapshots.size() || e.level >= kLevels)
        throw_internal("event outside the day's snapshots");

    std::vector<size_t> snaps;
    // Chosen by time, not by index, so every snapshot stamped like the first or last one belongs
    // to the event too.
    for_each_in(day.snapshot_times, e.start_time, e.end_time, v.binary_search, [&](size_t i) { snaps.push_back(i); });
    // Returning here also keeps the divisions by n below from dividing by zero.
    if (snaps.empty()) return {};
    std::vector<size_t> event_trades, ally, opponent;
    for_each_in(day.trade_times, e.start_time, e.end_time, v.binary_search, [&](size_t i) {
        event_trades.push_back(i);
        const int32_t flag = day.trades[i].flag;
        // Allies trade on the event's own side: buys for a bid, sells for an ask. A trade with any
        // other flag stays in event_trades but joins neither group.
        if (flag == (e.is_bid ? kBuyFlag : kSellFlag)) ally.push_back(i);
        else if (flag == (e.is_bid ? kSellFlag : kBuyFlag)) opponent.push_back(i);
    });

    const EventView view(e, day, v);
    const double n = static_cast<double>(snaps.size());
    const double duration = seconds_between(e.start_time, e.end_time);

    std::vector<double> series;
    series.reserve(snaps.size());
    double ahead = v.sum_start, depth = v.sum_start;
    for (size_t i : snaps) {
        double own = 0.0;
        // A snapshot without the event's price adds nothing to the series, so jumps are measured
        // between the snapshots that show it.
        if (view.own_volume(i, &own)) series.push_back(own);
        const double in_front = view.volume_ahead(i);
        ahead += in_front;
        // Reuses the volume just summed; depth_ahead(i) would walk the levels again for the same
        // number.
        if (view.measures_depth_ahead()) depth += view.depth_of(in_front);
    }
    const double depth_event = depth / n;

    ALAFeatures f;
    f.m1_relative_prominence = relative_prominence(e, view, snaps);
    f.m3_flicker_frequency = flicker_frequency(series, duration);
    f.m7_queue_loitering_duration = queue_loitering_duration(e, view, day, snaps, duration);
    f.m8_frontrun_passive = e.peak_volume > kGuard ? (ahead / n) / e.peak_volume : 0.0;
    f.m19_shielding_thickness_ratio = f.m8_frontrun_passive;
    double ally_volume = v.sum_start;
    for (size_t t : ally) ally_volume += day.trades[t].volume;
    f.m9_frontrun_active = ally_volume;
    f.m10_ally_retreat_rate = ally_retreat_rate(e, view);

    // The index lists refer to day.trades and keep the visiting order. The opponent's values go to
    // the fields ending in "a", the ally's to those ending in "b".
    const Morphology opp = compute_temporal_morphology(day.trades, opponent, e.start_time, e.end_time);
    const Morphology own = compute_temporal_morphology(day.trades, ally, e.start_time, e.end_time);
    f.m11a_attack_skewness_opponent = opp.attack_skewness;
    f.m12a_peak_latency_ratio_opponent = opp.peak_latency_ratio;
    f.m13a_courage_acceleration_opponent = opp.courage_acceleration;
    f.m14a_rhythm_entropy_opponent = opp.rhythm_entropy;
    f.m11b_attack_skewness_ally = own.attack_skewness;
    f.m12b_peak_latency_ratio_ally = own.peak_latency_ratio;
    f.m13b_courage_acceleration_ally = own.courage_acceleration;
    f.m14b_rhythm_entropy_ally = own.rhythm_entropy;

    if (view.measures_depth_ahead()) {
        f.m15_fox_tiger_index = fox_tiger_index(e, view, v, depth_event);
        f.m16_shadow_projection_ratio = shadow_projection_ratio(e, view, day, v, event_trades, duration);
    } else {
        f.m15_fox_tiger_index = 1.0;
        f.m16_shadow_projection_ratio = 1.0;
    }
    f.m17_gravitational_redshift = gravitational_redshift(view, day, v, snaps);
    const auto [saturation, suffocation] = ally_aftermath(e, day, v, ally);
    f.m20_oxygen_saturation = saturation;
    f.m21_suffocation_integral = suffocation;
    f.m22_local_survivor_bias = local_survivor_bias(e, day, v, event_trades);
    return f;
}

}  // namespace korvanta::large_orders
