// Detection of large resting-order events: per level the horizontal and
// vertical tests, then each level followed by its price while it lasts.
#include "large_orders/allo_microstructure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/numeric.hpp"
#include "error.hpp"
#include "large_orders/allo_detail.hpp"

namespace korvanta::large_orders {

using namespace detail;

// A word other than these two, misspelt ones included, is not refused but means Either.
Trigger trigger_of(std::string_view mode) {
    if (mode == "horizontal") return Trigger::Horizontal;
    if (mode == "vertical") return Trigger::Vertical;
    return Trigger::Either;
}

const std::vector<std::string>& all_detection_modes() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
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

// The tests from position window_size on: the other nine levels of the
// side against k1, the level's mean over the window before against k2.
LevelTestTable level_tests(std::span<const AlloSnapshot> snapshots, const DetectionParams& p) {
    // Positions before window_size are never set here, and scan_levels starts at the same
    // position, so it does not ask for them.
    LevelTestTable tests(snapshots.size());
    const size_t w = p.window_size;
    for (size_t e = w; e < snapshots.size(); ++e)
        for (int side = 0; side < 2; ++side) {
            const auto& levels = side_levels(snapshots[e], side == 0);
            for (size_t k = 0; k < kLevels; ++k) {
                const double v = levels[k].volume;
                // The volume is held against the sum of the other levels, not their mean: with k1
                // = 2 and the others adding up to 20, a level must exceed 40.
                double others = 0.0;
                for (size_t j = 0; j < kLevels; ++j)
                    if (j != k) others += levels[j].volume;
                bool vertical = false;  // without history the vertical test never passes
                if (w > 0) {
                    // A fresh sum per snapshot, in snapshot order (a running sum would round differently).
                    double sum = 0.0;
                    // The window ends just before e, so a sudden large volume cannot raise its own
                    // baseline. With w = 3 and e = 5 it reads snapshots 2, 3 and 4.
                    for (size_t i = e - w; i < e; ++i) sum += side_levels(snapshots[i], side == 0)[k].volume;
                    const double mean = sum / static_cast<double>(w);
                    // With a mean of 10 and k2 = 3 the volume must exceed 30. The guard on the
                    // mean keeps a level that was empty before from passing on any volume at all.
                    vertical = mean > kGuard && v > p.k2_vertical * mean;
                }
                // Both outcomes are stored apart, so one table serves all triggers and sides.
                tests.set(e, side, k, others > kGuard && v > p.k1_horizontal * others, vertical);
            }
        }
    return tests;
}

// One tracking slot per (side, level position).
struct LevelSlot {
    bool open = false;
    uint64_t start = 0;
    // The price at opening; the event lasts only while some level of its side still shows it.
    double price = 0.0;
    // The fixed reference for the decay test, while peak keeps rising.
    double opening_volume = 0.0;
    double peak = 0.0;
};

std::vector<ALAEvent> scan_levels(std::span<const AlloSnapshot> snapshots, const LevelTestTable& tests, Trigger trigger,
                                  SideSelection sides, const DetectionParams& p) {
    std::vector<ALAEvent> events;
    std::array<LevelSlot, 2 * kLevels> slots{};
    const size_t n = snapshots.size();
    auto emit = [&](LevelSlot& slot, size_t end, size_t k, bool bid) {
        // The end snapshot is part of the event. Clearing open is enough, as the next opening
        // overwrites the other fields.
        events.push_back({slot.start, end, snapshots[slot.start].exchtime, snapshots[end].exchtime, k, slot.price,
                          slot.peak, bid});
        slot.open = false;
    };
    for (size_t e = p.window_size; e < n; ++e)
        for (size_t k = 0; k < kLevels; ++k)
            for (int side = 0; side < 2; ++side) {
                const bool bid = side == 0;
                if (bid ? !sides.bid : !sides.ask) continue;
                // Two slots per level, bid first: the ask at level 3 uses slot 7.
                LevelSlot& slot = slots[k * 2 + static_cast<size_t>(side)];
                const auto& levels = side_levels(snapshots[e], bid);
                const double v = levels[k].volume;
                if (!slot.open) {
                    // The closing tests first run on the next snapshot, so an event cannot open
                    // and close on the same snapshot unless the series ends there.
                    if (tests.fires(trigger, e, side, k))
                        slot = {true, e, levels[k].price, v, v};
                    continue;
                }
                // Taken before the closing tests, so the closing snapshot can still set the peak.
                // The volume is read at position k even if the price has moved to another level.
                if (v > slot.peak) slot.peak = v;
                const bool absent = std::all_of(levels.begin(), levels.end(), [&](const BookLevel& l) {
                    return std::fabs(l.price - slot.price) > kGuard;
                });
                // Opened at 1000 with a threshold of 0.3, the event ends on the first volume below
                // 300, however high the peak was.
                if (absent || v < slot.opening_volume * p.decay_threshold) emit(slot, e, k, bid);
            }
    // Events still open when the data ends are closed on the last snapshot, so they come last in
    // the output whatever their start.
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
    // No snapshot has a full window before it, so there is nothing to test.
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
    // The tests depend only on the snapshots and parameters, so they are computed once and each
    // combination costs one scan.
    const LevelTestTable tests = level_tests(snapshots, params);
    // Events come grouped by mode, then side. The stored m and s index the caller's lists, so a
    // word listed twice gives its events twice.
    for (size_t m = 0; m < detection_modes.size(); ++m)
        for (size_t s = 0; s < side_filters.size(); ++s)
            for (const ALAEvent& e :
                 scan_levels(snapshots, tests, trigger_of(detection_modes[m]), sides_of(side_filters[s]), params))
                out.push_back({m, s, e});
    return out;
}

}  // namespace korvanta::large_orders
