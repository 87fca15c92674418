#include "large_orders/allo_microstructure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/numeric.hpp"
#include "error.hpp"
#include "core/halving_search.hpp"

namespace korvanta::large_orders {

namespace {

// Time bounds are formed one width up, so a window that reaches past the
// 64-bit range simply ends at it instead of wrapping around.
using WideTime = __int128;
constexpr WideTime kFiveMinutes = 300'000'000'000;
constexpr WideTime kNoUpperBound = static_cast<WideTime>(std::numeric_limits<int64_t>::max()) + 1;

double nanos_between(int64_t from, int64_t to) {
    int64_t d;
    if (!__builtin_sub_overflow(to, from, &d)) return static_cast<double>(d);
    return static_cast<double>(WideTime(to) - WideTime(from));
}
double seconds_between(int64_t from, int64_t to) { return nanos_between(from, to) / 1e9; }

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

// ---- records ------------------------------------------------------------------------

void check_column_lengths(const DayColumns& day) {
    const TradeColumns& t = day.trades;
    const size_t trades = t.exchtime.size();
    if (t.price.size() != trades || t.volume.size() != trades || t.turnover.size() != trades ||
        t.flag.size() != trades)
        throw_value("逐笔成交数据各列长度不一致");
    const SnapshotColumns& s = day.snapshots;
    const size_t snapshots = s.exchtime.size();
    for (const auto* book : {&s.bid_prc, &s.bid_vol, &s.ask_prc, &s.ask_vol})
        for (const auto& column : *book)
            if (column.size() != snapshots) throw_value("盘口快照数据各列长度不一致");
}

std::vector<AlloTrade> parse_trades(const TradeColumns& c) {
    std::vector<AlloTrade> out;
    out.reserve(c.exchtime.size());
    for (size_t i = 0; i < c.exchtime.size(); ++i)
        out.push_back({c.exchtime[i], c.price[i], c.volume[i], c.turnover[i], c.flag[i]});
    return out;
}

std::vector<AlloSnapshot> parse_snapshots(const SnapshotColumns& c) {
    std::vector<AlloSnapshot> out(c.exchtime.size());
    for (size_t i = 0; i < out.size(); ++i) {
        AlloSnapshot& s = out[i];
        s.exchtime = c.exchtime[i];
        for (size_t k = 0; k < kLevels; ++k) {
            s.bids[k] = {c.bid_prc[k][i], c.bid_vol[k][i]};
            s.asks[k] = {c.ask_prc[k][i], c.ask_vol[k][i]};
        }
    }
    return out;
}

std::vector<double> ALAFeatures::to_vec() const {
    return {m1_relative_prominence,
            m3_flicker_frequency,
            m7_queue_loitering_duration,
            m8_frontrun_passive,
            m9_frontrun_active,
            m10_ally_retreat_rate,
            m11a_attack_skewness_opponent,
            m12a_peak_latency_ratio_opponent,
            m13a_courage_acceleration_opponent,
            m14a_rhythm_entropy_opponent,
            m11b_attack_skewness_ally,
            m12b_peak_latency_ratio_ally,
            m13b_courage_acceleration_ally,
            m14b_rhythm_entropy_ally,
            m15_fox_tiger_index,
            m16_shadow_projection_ratio,
            m17_gravitational_redshift,
            m19_shielding_thickness_ratio,
            m20_oxygen_saturation,
            m21_suffocation_integral,
            m22_local_survivor_bias};
}

std::vector<std::string> get_feature_names() {
    return {"M1_relative_prominence",
            "M3_flicker_frequency",
            "M7_queue_loitering_duration",
            "M8_frontrun_passive",
            "M9_frontrun_active",
            "M10_ally_retreat_rate",
            "M11a_attack_skewness_opponent",
            "M12a_peak_latency_ratio_opponent",
            "M13a_courage_acceleration_opponent",
            "M14a_rhythm_entropy_opponent",
            "M11b_attack_skewness_ally",
            "M12b_peak_latency_ratio_ally",
            "M13b_courage_acceleration_ally",
            "M14b_rhythm_entropy_ally",
            "M15_fox_tiger_index",
            "M16_shadow_projection_ratio",
            "M17_gravitational_redshift",
            "M19_shielding_thickness_ratio",
            "M20_oxygen_saturation",
            "M21_suffocation_integral",
            "M22_local_survivor_bias"};
}

// ---- level-following detection ---------------------------------------------------------

Trigger trigger_of(std::string_view mode) {
    if (mode == "horizontal") return Trigger::Horizontal;
    if (mode == "vertical") return Trigger::Vertical;
    return Trigger::Either;
}

const std::vector<std::string>& all_detection_modes() {
    static const std::vector<std::string> modes(kModeWords.begin(), kModeWords.end());
    return modes;
}

const std::vector<std::string>& all_side_filters() {
    static const std::vector<std::string> sides(kSideWords.begin(), kSideWords.end());
    return sides;
}

SideSelection sides_of(std::string_view side_filter) {
    if (side_filter == "bid") return {true, false};
    if (side_filter == "ask") return {false, true};
    if (side_filter == "both") return {true, true};
    return {};
}

namespace {

const std::array<BookLevel, kLevels>& side_levels(const AlloSnapshot& s, bool bid) { return bid ? s.bids : s.asks; }

// The tests from position window_size on: the other nine levels of the
// side against k1, the level's mean over the window before against k2.
LevelTestTable level_tests(std::span<const AlloSnapshot> snapshots, const DetectionParams& p) {
    LevelTestTable tests(snapshots.size());
    const size_t w = p.window_size;
    for (size_t e = w; e < snapshots.size(); ++e)
        for (int side = 0; side < 2; ++side) {
            const auto& levels = side_levels(snapshots[e], side == 0);
            for (size_t k = 0; k < kLevels; ++k) {
                const double v = levels[k].volume;
                double others = 0.0;
                for (size_t j = 0; j < kLevels; ++j)
                    if (j != k) others += levels[j].volume;
                bool vertical = false;  // without history the vertical test never passes
                if (w > 0) {
                    // A fresh sum per snapshot, in snapshot order (a running sum would round differently).
                    double sum = 0.0;
                    for (size_t i = e - w; i < e; ++i) sum += side_levels(snapshots[i], side == 0)[k].volume;
                    const double mean = sum / static_cast<double>(w);
                    vertical = mean > kGuard && v > p.k2_vertical * mean;
                }
                tests.set(e, side, k, others > kGuard && v > p.k1_horizontal * others, vertical);
            }
        }
    return tests;
}

// One tracking slot per (side, level position).
struct LevelSlot {
    bool open = false;
    uint64_t start = 0;
    double price = 0.0;
    double opening_volume = 0.0;
    double peak = 0.0;
};

std::vector<ALAEvent> scan_levels(std::span<const AlloSnapshot> snapshots, const LevelTestTable& tests, Trigger trigger,
                                  SideSelection sides, const DetectionParams& p) {
    std::vector<ALAEvent> events;
    std::array<LevelSlot, 2 * kLevels> slots{};
    const size_t n = snapshots.size();
    auto emit = [&](LevelSlot& slot, size_t end, size_t k, bool bid) {
        events.push_back({slot.start, end, snapshots[slot.start].exchtime, snapshots[end].exchtime, k, slot.price,
                          slot.peak, bid});
        slot.open = false;
    };
    for (size_t e = p.window_size; e < n; ++e)
        for (size_t k = 0; k < kLevels; ++k)
            for (int side = 0; side < 2; ++side) {
                const bool bid = side == 0;
                if (bid ? !sides.bid : !sides.ask) continue;
                LevelSlot& slot = slots[k * 2 + static_cast<size_t>(side)];
                const auto& levels = side_levels(snapshots[e], bid);
                const double v = levels[k].volume;
                if (!slot.open) {
                    if (tests.fires(trigger, e, side, k))
                        slot = {true, e, levels[k].price, v, v};
                    continue;
                }
                if (v > slot.peak) slot.peak = v;
                const bool absent = std::all_of(levels.begin(), levels.end(), [&](const BookLevel& l) {
                    return std::fabs(l.price - slot.price) > kGuard;
                });
                if (absent || v < slot.opening_volume * p.decay_threshold) emit(slot, e, k, bid);
            }
    if (n > p.window_size)
        for (size_t k = 0; k < kLevels; ++k)
            for (int side = 0; side < 2; ++side) {
                LevelSlot& slot = slots[k * 2 + static_cast<size_t>(side)];
                if (slot.open) emit(slot, n - 1, k, side == 0);
            }
    return events;
}

}  // namespace

std::vector<ALAEvent> detect_ala_events(std::span<const AlloSnapshot> snapshots, std::string_view detection_mode,
                                        std::string_view side_filter, const DetectionParams& params) {
    if (snapshots.size() <= params.window_size) return {};
    const LevelTestTable tests = level_tests(snapshots, params);
    return scan_levels(snapshots, tests, trigger_of(detection_mode), sides_of(side_filter), params);
}

std::vector<LabeledALAEvent> detect_labeled_ala_events(std::span<const AlloSnapshot> snapshots,
                                                       std::span<const std::string> detection_modes,
                                                       std::span<const std::string> side_filters,
                                                       const DetectionParams& params) {
    std::vector<LabeledALAEvent> out;
    if (snapshots.size() <= params.window_size) return out;
    const LevelTestTable tests = level_tests(snapshots, params);
    for (size_t m = 0; m < detection_modes.size(); ++m)
        for (size_t s = 0; s < side_filters.size(); ++s)
            for (const ALAEvent& e :
                 scan_levels(snapshots, tests, trigger_of(detection_modes[m]), sides_of(side_filters[s]), params))
                out.push_back({m, s, e});
    return out;
}

// ---- trade ranges and morphology ----------------------------------------------------------

namespace {

double attack_skewness(std::span<const AlloTrade> trades, std::span<const size_t> pos, int64_t start) {
    const size_t n = pos.size();
    if (n < 3) return 0.0;
    const double count = static_cast<double>(n);
    double sum = 0.0;
    for (size_t p : pos) sum += nanos_between(start, trades[p].exchtime);
    const double mu = sum / count;
    double m2 = 0.0, m3 = 0.0;
    for (size_t p : pos) {
        const double d = nanos_between(start, trades[p].exchtime) - mu;
        m2 += d * d;
        m3 += d * d * d;
    }
    const double var = m2 / count;
    if (var < kGuard) return 0.0;
    return (m3 / count) / std::pow(var, 1.5);
}

double peak_latency_ratio(std::span<const AlloTrade> trades, std::span<const size_t> pos, int64_t start,
                          double duration) {
    double best = 0.0;
    int64_t at = start;
    for (size_t p : pos)
        if (trades[p].volume > best) {
            best = trades[p].volume;
            at = trades[p].exchtime;
        }
    return nanos_between(start, at) / duration;
}

double courage_acceleration(std::span<const AlloTrade> trades, std::span<const size_t> pos) {
    const size_t n = pos.size();
    if (n == 1) return 0.0;
    const double count = static_cast<double>(n);
    double sx = 0.0, sy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sx += static_cast<double>(i);
        sy += trades[pos[i]].volume;
    }
    const double mx = sx / count, my = sy / count;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i) - mx;
        const double dy = trades[pos[i]].volume - my;
        sxy += dy * dx;
        sxx += dx * dx;
        syy += dy * dy;
    }
    if (sxx < kGuard || syy < kGuard) return 0.0;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

double rhythm_entropy(std::span<const AlloTrade> trades, std::span<const size_t> pos) {
    const size_t n = pos.size();
    if (n < 2) return 0.0;
    std::vector<double> gaps(n - 1);
    for (size_t j = 0; j + 1 < n; ++j) gaps[j] = nanos_between(trades[pos[j]].exchtime, trades[pos[j + 1]].exchtime);
    const auto [lo_it, hi_it] = std::minmax_element(gaps.begin(), gaps.end());
    const double lo = *lo_it, hi = *hi_it;
    if (std::fabs(hi - lo) < kGuard) return 0.0;
    const double width = (hi - lo) / 10.0;
    std::array<size_t, 10> bins{};
    for (double g : gaps) {
        const uint64_t b = saturating_cast<uint64_t>(std::floor((g - lo) / width));
        ++bins[std::min<uint64_t>(b, 9)];
    }
    const double m = static_cast<double>(gaps.size());
    double h = 0.0;
    for (size_t c : bins)
        if (c > 0) {
            const double p = static_cast<double>(c) / m;
            h -= p * std::log(p);
        }
    return h;
}

}  // namespace

Morphology compute_temporal_morphology(std::span<const AlloTrade> trades, std::span<const size_t> positions,
                                       int64_t start_time, int64_t end_time) {
    for (size_t p : positions)
        if (p >= trades.size()) throw_internal("trade position outside the day's trades");
    if (positions.empty() || WideTime(end_time) - WideTime(start_time) <= 0) return {};
    const double duration = nanos_between(start_time, end_time);
    return {attack_skewness(trades, positions, start_time),
            peak_latency_ratio(trades, positions, start_time, duration), courage_acceleration(trades, positions),
            rhythm_entropy(trades, positions)};
}

// ---- features ----------------------------------------------------------------------------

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

DayRecords::DayRecords(std::span<const AlloSnapshot> snaps, std::span<const AlloTrade> trs)
    : snapshots(snaps), trades(trs), snapshot_times(large_orders::snapshot_times(snaps)),
      trade_times(large_orders::trade_times(trs)) {
    const size_t n = snaps.size();
    mid_prices.resize(n);
    step_nanos.resize(n);
    step_seconds.resize(n);
    for (size_t j = 0; j < n; ++j) {
        mid_prices[j] = (snaps[j].bids[0].price + snaps[j].asks[0].price) * 0.5;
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
    EventView(const ALAEvent& e, const DayRecords& day, const FeatureVariant& v)
        : e_(e), day_(day), v_(v), above_(e.price + kGuard), below_(e.price - kGuard) {}

    const std::array<BookLevel, kLevels>& own(size_t i) const { return side_levels(day_.snapshots[i], e_.is_bid); }
    const std::array<BookLevel, kLevels>& opposite(size_t i) const {
        return side_levels(day_.snapshots[i], !e_.is_bid);
    }

    // The own volume that stands in front of the event on snapshot i.
    double volume_ahead(size_t i) const {
        const auto& levels = own(i);
        double sum = -0.0;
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
    double depth_of(double ahead) const {
        return v_.price_anchored ? ahead : ahead / static_cast<double>(e_.level);
    }

    // The event's own volume on snapshot i, if it shows there.
    bool own_volume(size_t i, double* out) const {
        const auto& levels = own(i);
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
        spread = std::sqrt(squares / (count - 1.0));
        for (size_t i = 1; i < m; ++i)
            if (std::fabs(series[i] - series[i - 1]) > 0.1 * mean) ++jumps;
    }
    const double rate = duration > kGuard ? static_cast<double>(jumps) / duration : 0.0;
    return spread < 0.2 * mean ? rate : 0.5 * rate;
}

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
    const double vs = total(e.start_idx), ve = total(e.end_idx);
    return vs > kGuard ? std::fmax(vs - ve, 0.0) / vs : 0.0;
}

// D_event against the same depth over up to 100 snapshots before the start.
double fox_tiger_index(const ALAEvent& e, const EventView& view, const FeatureVariant& v, double depth_event) {
    const uint64_t first = e.start_idx >= 100 ? e.start_idx - 100 : 0;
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
    for_each_in(day.trade_times, WideTime(e.start_time) - kFiveMinutes, e.start_time, v.binary_search, [&](size_t t) {
        if (view.beyond(day.trades[t])) ++before;
    });
    const double rate_event = duration > kGuard ? static_cast<double>(during) / duration : 0.0;
    const double rate_before = static_cast<double>(before) / 300.0;
    return rate_before > kGuard ? rate_event / rate_before : 1.0;
}

double gravitational_redshift(const EventView& view, const DayRecords& day, const FeatureVariant& v,
                              std::span<const size_t> snaps) {
    double sum = -0.0;
    size_t pairs = 0;
    for (size_t i = 0; i + 1 < snaps.size(); ++i) {
        const double dt = seconds_between(day.snapshot_times[snaps[i]], day.snapshot_times[snaps[i + 1]]);
        if (dt > kGuard) sum += (view.gap(snaps[i]) - view.gap(snaps[i + 1])) / dt;
        else if (v.skip_simultaneous_pairs) continue;
        ++pairs;  // a pair too close in time adds nothing but stays in the divisor
    }
    return pairs > 0 ? sum / static_cast<double>(pairs) : 0.0;
}

// M20 and M21: how the ally trades fared on the snapshots after them.
std::pair<double, double> ally_aftermath(const ALAEvent& e, const DayRecords& day, const FeatureVariant& v,
                                         std::span<const size_t> ally) {
    double favourable = 0.0, weight = 0.0, suffocation = 0.0;
    const std::span<const int64_t> times = day.snapshot_times;
    for (size_t a : ally) {
        const AlloTrade& t = day.trades[a];
        // A zero adverse gap adds a zero term, except through a price that
        // is zero or not finite (NaN), which must reach the sum.
        const bool plain_price = t.price != 0.0 && std::isfinite(t.price);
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
        if (have_previous) take(previous, 1e9, 0.0);
    }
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
    for_each_in_either(day.trade_times, WideTime(e.start_time) - kFiveMinutes, WideTime(e.start_time) - 1,
                       WideTime(e.end_time) + 1, WideTime(e.end_time) + kFiveMinutes, v.binary_search,
                       [&](size_t t) {
                           around_turnover += day.trades[t].turnover;
                           around_volume += day.trades[t].volume;
                           ++around;
                       });
    double vwap_around = vwap_event;
    if (around_volume > kGuard) vwap_around = around_turnover / around_volume;
    else if (around > 0 && !v.vwap_falls_back_to_event) vwap_around = 0.0;
    return vwap_event - vwap_around;
}

}  // namespace

ALAFeatures compute_event_features(const ALAEvent& e, const DayRecords& day, const FeatureVariant& v) {
    if (e.start_idx >= day.snapshots.size() || e.end_idx >= day.snapshots.size() || e.level >= kLevels)
        throw_internal("event outside the day's snapshots");

    std::vector<size_t> snaps;
    for_each_in(day.snapshot_times, e.start_time, e.end_time, v.binary_search, [&](size_t i) { snaps.push_back(i); });
    if (snaps.empty()) return {};
    std::vector<size_t> event_trades, ally, opponent;
    for_each_in(day.trade_times, e.start_time, e.end_time, v.binary_search, [&](size_t i) {
        event_trades.push_back(i);
        const int32_t flag = day.trades[i].flag;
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
        if (view.own_volume(i, &own)) series.push_back(own);
        const double in_front = view.volume_ahead(i);
        ahead += in_front;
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

// ---- drivers ------------------------------------------------------------------------------

namespace {

std::vector<std::string> prefixed_names(std::string_view mode, std::string_view side,
                                        const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        std::string s;
        s.reserve(mode.size() + side.size() + name.size() + 2);
        s.append(mode).append("_").append(side).append("_").append(name);
        out.push_back(std::move(s));
    }
    return out;
}

void append_finite(std::vector<double>& values, const ALAFeatures& f) {
    for (double x : f.to_vec()) values.push_back(finite_or_zero(x));
}

struct Day {
    std::vector<AlloSnapshot> snapshots;
    std::vector<AlloTrade> trades;

    explicit Day(const DayColumns& columns) {
        check_column_lengths(columns);
        snapshots = parse_snapshots(columns.snapshots);
        trades = parse_trades(columns.trades);
    }
};

std::vector<std::string> combination_list(std::string_view text, const std::array<std::string_view, 3>& words) {
    if (text == "tris") return {words.begin(), words.end()};
    return {std::string(text)};
}

}  // namespace

FeatureTable compute_allo_microstructure_features(const DayColumns& columns, std::string_view detection_mode,
                                                  std::string_view side_filter, const DetectionParams& params) {
    Day day(columns);
    FeatureTable table;
    if (detection_mode != "tris" && side_filter != "tris") {
        const std::vector<ALAEvent> events = detect_ala_events(day.snapshots, detection_mode, side_filter, params);
        const DayRecords records(day.snapshots, day.trades);
        table.values.reserve(events.size() * kFeatureCount);
        for (const ALAEvent& e : events) append_finite(table.values, compute_ala_features(e, records));
        table.rows = events.size();
        table.names = get_feature_names();
        return table;
    }

    // Mean path: one row of per-combination means of the raw values.
    const std::vector<std::string> modes = combination_list(detection_mode, kModeWords);
    const std::vector<std::string> sides = combination_list(side_filter, kSideWords);
    const size_t combinations = modes.size() * sides.size();
    const std::vector<LabeledALAEvent> events = detect_labeled_ala_events(day.snapshots, modes, sides, params);
    const DayRecords records(day.snapshots, day.trades);
    std::vector<double> sums(combinations * kFeatureCount, -0.0);
    std::vector<size_t> counts(combinations, 0);
    for (const LabeledALAEvent& le : events) {
        const size_t c = le.mode_idx * sides.size() + le.side_idx;
        const std::vector<double> row = compute_ala_features(le.event, records).to_vec();
        for (size_t k = 0; k < kFeatureCount; ++k) sums[c * kFeatureCount + k] += row[k];
        ++counts[c];
    }
    const std::vector<std::string> names = get_feature_names();
    table.values.assign(combinations * kFeatureCount, 0.0);
    for (size_t c = 0; c < combinations; ++c) {
        for (std::string& name : prefixed_names(modes[c / sides.size()], sides[c % sides.size()], names))
            table.names.push_back(std::move(name));
        if (counts[c] == 0) continue;
        for (size_t k = 0; k < kFeatureCount; ++k)
            table.values[c * kFeatureCount + k] =
                finite_or_zero(sums[c * kFeatureCount + k] / static_cast<double>(counts[c]));
    }
    table.rows = 1;
    return table;
}

std::array<FeatureTable, kCombinations> compute_expanded_tables(const DayColumns& columns,
                                                                const DetectionParams& params,
                                                                LabeledDetector detector,
                                                                const FeatureVariant& variant) {
    Day day(columns);
    const std::vector<LabeledALAEvent> events = detector(day.snapshots, params);
    const DayRecords records(day.snapshots, day.trades);
    std::array<FeatureTable, kCombinations> tables;
    for (const LabeledALAEvent& le : events) {
        const size_t c = le.mode_idx * kSideWords.size() + le.side_idx;
        if (le.mode_idx >= kModeWords.size() || le.side_idx >= kSideWords.size())
            throw_internal("event of an unknown combination");
        append_finite(tables[c].values, compute_event_features(le.event, records, variant));
        ++tables[c].rows;
    }
    const std::vector<std::string> names = get_feature_names();
    for (size_t c = 0; c < kCombinations; ++c)
        tables[c].names = prefixed_names(kModeWords[c / 3], kSideWords[c % 3], names);
    return tables;
}

namespace {

std::vector<LabeledALAEvent> detect_all_level_combinations(std::span<const AlloSnapshot> snapshots,
                                                           const DetectionParams& params) {
    return detect_labeled_ala_events(snapshots, all_detection_modes(), all_side_filters(), params);
}

}  // namespace

std::array<FeatureTable, kCombinations> compute_allo_microstructure_features_tris_expanded(
    const DayColumns& day, const DetectionParams& params) {
    return compute_expanded_tables(day, params, &detect_all_level_combinations, kLevelFeatures);
}

}  // namespace korvanta::large_orders
