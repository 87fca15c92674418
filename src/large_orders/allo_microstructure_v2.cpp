/*
 * Finds large resting orders by the price they rest at, comparing each level with the rest of its
 * side and with the earlier volumes at the same price. Book prices become integer keys, and those
 * keys link the per-side history, the reference means and the map of open events. The test table
 * is filled first, once per call, and then each pair of mode and side filter replays the day
 * against it with its own open events. Events are appended as they close, so a final sort puts
 * them in start order before they are reduced to the form the feature tables take.
 */
#include "large_orders/allo_microstructure_v2.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"

namespace korvanta::large_orders {

// Prices that round to the same ten-thousandth share one key: 12.34 and 12.34004 both give 123400.
// Integer keys let maps match prices exactly, which raw doubles would not do reliably.
int64_t price_key(double price) { return saturating_cast<int64_t>(std::round(price * 10000.0)); }

double key_price(int64_t key) { return static_cast<double>(key) / 10000.0; }

// Snapshots are visited in ascending index, which leaves each price's list sorted by index; the
// binary search in HistoryWalkMeans::mean depends on that. Levels at or below the guard leave no
// entry, so they don't pull a mean down.
PriceHistoryMap build_price_history_map(std::span<const AlloSnapshot> snapshots, bool bid) {
    PriceHistoryMap map;
    for (size_t i = 0; i < snapshots.size(); ++i)
        for (const BookLevel& l : bid ? snapshots[i].bids : snapshots[i].asks)
            if (l.volume > kGuard) map[price_key(l.price)].emplace_back(i, l.volume);
    return map;
}

// Averages over the entries found, not over the window length. With a window of 100 and current
// 250, snapshots 150 to 249 count; if the price stood there only twice, with 200 and 400, the mean
// is 300. The 0.0 for an unknown key or an empty window keeps the vertical test from firing,
// because that test requires a mean above the guard.
double HistoryWalkMeans::mean(int64_t key, uint64_t current) const {
    const auto it = history_.find(key);
    if (it == history_.end()) return 0.0;
    const uint64_t lo = current - window_size_;  // the scan starts at window_size, so no wrap
    // The list is in snapshot order: skip what lies before the window, then
    // add up to the current snapshot (which is never its own history).
    const auto& list = it->second;
    auto entry = std::partition_point(list.begin(), list.end(), [&](const auto& e) { return e.first < lo; });
    double sum = 0.0;
    size_t count = 0;
    for (; entry != list.end() && entry->first < current; ++entry) {
        sum += entry->second;
        ++count;
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

namespace {

struct OpenEvent {
    uint64_t start = 0;
    double initial = 0.0;
    double peak = 0.0;
};
using ActiveEvents = boost::unordered_flat_map<int64_t, OpenEvent>;

// The tests from position window_size on. They depend on the book alone,
// so all nine combinations share them.
LevelTestTable price_tests(std::span<const AlloSnapshot> snapshots, const DetectionParams& p,
                           const PriceAnchoredSides& sides) {
    // Rows before window_size stay zero; the scan starts at the same position and never reads
    // them.
    LevelTestTable tests(snapshots.size());
    for (size_t w = p.window_size; w < snapshots.size(); ++w)
        for (int side = 0; side < 2; ++side) {
            const bool bid = side == 0;
            const auto& levels = bid ? snapshots[w].bids : snapshots[w].asks;
            const VerticalMeans& means = bid ? sides.bid : sides.ask;
            double total = 0.0;
            for (const BookLevel& l : levels) total += l.volume;
            for (size_t j = 0; j < kLevels; ++j) {
                const double v = levels[j].volume;
                double others = 0.0;
                // Both branches give the volume of the nine other levels, but floating-point
                // rounding can make them differ in the last digits, enough to flip a test that
                // sits right on its threshold.
                if (sides.others_from_total) {
                    others = total - v;
                } else {
                    for (size_t k = 0; k < kLevels; ++k)
                        if (k != j) others += levels[k].volume;
                }
                const double mean = means.mean(price_key(levels[j].price), w);
                // With the default factors, a level whose others sum to 900 needs more than 1800
                // to pass the horizontal test, and one with a mean of 300 needs more than 1500 to
                // pass the vertical. The guards stop a lone level, or a price without history,
                // from passing against a reference of zero.
                tests.set(w, side, j, others > kGuard && v > others * p.k1_horizontal,
                          mean > kGuard && v > mean * p.k2_vertical);
            }
        }
    return tests;
}

// One combination over the day: level passes, vanish steps and the closing
// of what is still open, each event appended as it closes.
class CombinationScan {
public:
    // Snapshots, tests, parameters and the output vector are held by reference or view, so they
    // must outlive the scan.
    CombinationScan(std::span<const AlloSnapshot> snapshots, const LevelTestTable& tests, const DetectionParams& p,
                    uint64_t mode_idx, uint64_t side_idx, std::vector<LabeledALAEventV2>& out)
        : snapshots_(snapshots), tests_(tests), p_(p), mode_idx_(mode_idx), side_idx_(side_idx), out_(out) {}

    void run(Trigger trigger, SideSelection sides) {
        const size_t n = snapshots_.size();
        for (size_t w = p_.window_size; w < n; ++w) {
            if (sides.bid) side_step(w, trigger, 0);
            if (sides.ask) side_step(w, trigger, 1);
        }
        // Events still open after the last snapshot end there, at index n - 1. They carry the key
        // price and level 0, since no closing level was observed.
        for (int side = 0; side < 2; ++side) {
            ActiveEvents& active = active_[side];
            for (int64_t key : sorted_keys(active))
                emit(active.at(key), n - 1, key_price(key), active.at(key).peak, 0, side == 0);
            active.clear();
        }
    }

private:
    const std::array<BookLevel, kLevels>& levels(size_t w, int side) const {
        return side == 0 ? snapshots_[w].bids : snapshots_[w].asks;
    }

    // Keys in ascending order, so that the closings of one step come out the
    // same on every run whatever the map's iteration order.
    static std::vector<int64_t> sorted_keys(const ActiveEvents& active) {
        std::vector<int64_t> keys;
        keys.reserve(active.size());
        for (const auto& [key, open] : active) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // Only appends the record; removing the event from the map is left to the caller, which must
    // do so afterwards because `e` refers into that map.
    void emit(const OpenEvent& e, size_t end, double price, double peak, uint64_t level, bool bid) {
        out_.push_back({mode_idx_, side_idx_,
                        {e.start, end, snapshots_[e.start].exchtime, snapshots_[end].exchtime, price, peak,
                         e.initial, level, bid}});
    }

    void side_step(size_t w, Trigger trigger, int side) {
        ActiveEvents& active = active_[side];
        const auto& book = levels(w, side);
        for (size_t j = 0; j < kLevels; ++j) {
            const double p = book[j].price, v = book[j].volume;
            const int64_t key = price_key(p);
            if (auto it = active.find(key); it != active.end()) {
                OpenEvent& e = it->second;
                // The peak is raised before the decay check, so it covers the closing snapshot
                // too; fmax keeps the old peak if the volume is NaN.
                e.peak = std::fmax(e.peak, v);
                // Decay is measured against the opening volume, not the peak. Opened at 1000 with
                // a threshold of 0.5, an event survives a volume of 500 and closes at 499, even if
                // it had reached 3000 in between.
                if (v < e.initial * p_.decay_threshold) {
                    emit(e, w, p, e.peak, j, side == 0);
                    active.erase(it);
                }
                continue;  // a level with an open event is never tested
            }
            if (tests_.fires(trigger, w, side, j)) active[key] = {w, v, v};
        }
        // Vanish: the key price no longer stands at any level of the side.
        for (int64_t key : sorted_keys(active)) {
            const double q = key_price(key);
            const bool present =
                std::any_of(book.begin(), book.end(), [&](const BookLevel& l) { return std::fabs(l.price - q) < kGuard; });
            if (present) continue;
            const OpenEvent& e = active.at(key);
            emit(e, w, q, e.peak, 0, side == 0);
            active.erase(key);
        }
    }

    std::span<const AlloSnapshot> snapshots_;
    const LevelTestTable& tests_;
    const DetectionParams& p_;
    uint64_t mode_idx_, side_idx_;
    std::vector<LabeledALAEventV2>& out_;
    std::array<ActiveEvents, 2> active_;
};

// Closing order differs from start order: an event running from 120 to 300 is appended after one
// running from 150 to 160, yet must come first. Stability keeps events that tie on every key, such
// as a bid and an ask with the same start and price, in the order they were appended.
void sort_events(std::vector<LabeledALAEventV2>& events) {
    std::stable_sort(events.begin(), events.end(), [](const LabeledALAEventV2& a, const LabeledALAEventV2& b) {
        if (a.mode_idx != b.mode_idx) return a.mode_idx < b.mode_idx;
        if (a.side_idx != b.side_idx) return a.side_idx < b.side_idx;
        if (a.event.start_idx != b.event.start_idx) return a.event.start_idx < b.event.start_idx;
        // NaN after every price keeps this a valid ordering.
        return NanLast{}(std::round(a.event.price * 10000.0), std::round(b.event.price * 10000.0));
    });
}

}  // namespace

std::vector<LabeledALAEventV2> detect_price_anchored_events(std::span<const AlloSnapshot> snapshots,
                                                            std::span<const std::string> detection_modes,
                                                            std::span<const std::string> side_filters,
                                                            const DetectionParams& params,
                                                            const PriceAnchoredSides& sides) {
    std::vector<LabeledALAEventV2> events;
    // Also covers an empty day with window_size 0, so the scan never computes n - 1 from zero.
    if (snapshots.size() <= params.window_size) return events;
    const LevelTestTable tests = price_tests(snapshots, params, sides);
    for (size_t m = 0; m < detection_modes.size(); ++m)
        for (size_t s = 0; s < side_filters.size(); ++s)
            CombinationScan(snapshots, tests, params, m, s, events)
                .run(trigger_of(detection_modes[m]), sides_of(side_filters[s]));
    sort_events(events);
    return events;
}

std::vector<LabeledALAEventV2> detect_ala_events_v2(std::span<const AlloSnapshot> snapshots,
                                                    std::span<const std::string> detection_modes,
                                                    std::span<const std::string> side_filters,
                                                    const DetectionParams& params) {
    if (snapshots.size() <= params.window_size) return {};
    // Both histories live on this frame and are passed on by reference, which suffices because
    // detection finishes before the return.
    const HistoryWalkMeans bid(snapshots, true, params.window_size);
    const HistoryWalkMeans ask(snapshots, false, params.window_size);
    return detect_price_anchored_events(snapshots, detection_modes, side_filters, params, {bid, ask, false});
}

std::vector<LabeledALAEvent> as_labeled_events(const std::vector<LabeledALAEventV2>& events) {
    std::vector<LabeledALAEvent> out;
    out.reserve(events.size());
    for (const LabeledALAEventV2& e : events) out.push_back({e.mode_idx, e.side_idx, e.event.as_event()});
    return out;
}

std::array<FeatureTable, kCombinations> compute_allo_microstructure_features_tris_expanded_v2(
    const DayColumns& day, const DetectionParams& params) {
    // The price-anchored variant matches this detector: events closed by vanishing or by the end
    // of the day carry level 0 whatever their real position, so book measurements have to go by
    // price.
    return compute_expanded_tables(day, params, &detect_all_combinations<detect_ala_events_v2>, kPriceFeatures);
}

}  // namespace korvanta::large_orders
