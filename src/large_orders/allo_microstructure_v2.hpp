// Price-anchored ALA events: an event belongs to the price at which the
// large order rests, its vertical test compares against the history of that
// price, and it lives while the price stays in the ten levels of its side.
//
// One detector serves both price-anchored versions; the reference volume of
// its vertical test comes either from a walk over the price's history
// (`detect_ala_events_v2`) or from the moving-average cache of
// allo_microstructure_v3.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "large_orders/allo_microstructure.hpp"

namespace korvanta::large_orders {

// A price to its key: price × 10000 rounded half away from zero, saturated
// to the signed 64-bit range, NaN giving 0.
int64_t price_key(double price);
double key_price(int64_t key);

struct ALAEventV2 {
    uint64_t start_idx = 0;
    uint64_t end_idx = 0;
    int64_t start_time = 0;
    int64_t end_time = 0;
    double price = 0.0;  // the decaying level's price, else the key price
    double peak_volume = 0.0;
    double initial_volume = 0.0;
    uint64_t level = 0;  // the decaying level, else 0
    bool is_bid = true;

    ALAEvent as_event() const {
        return {start_idx, end_idx, start_time, end_time, level, price, peak_volume, is_bid};
    }
};
using LabeledALAEventV2 = Labeled<ALAEventV2>;

// Every (snapshot, volume) at which a price stood on one side with a volume
// above 1e-9, in snapshot order and within a snapshot in level order.
using PriceHistoryMap = boost::unordered_flat_map<int64_t, std::vector<std::pair<uint64_t, double>>>;
PriceHistoryMap build_price_history_map(std::span<const AlloSnapshot> snapshots, bool bid);

// The reference volume of the vertical test of one side: the mean volume of
// a price key over the window before snapshot `current`, 0.0 when there is
// nothing to average.
class VerticalMeans {
public:
    virtual ~VerticalMeans() = default;
    virtual double mean(int64_t key, uint64_t current) const = 0;
};

// The version-2 reference: a walk over the price's history.
class HistoryWalkMeans final : public VerticalMeans {
public:
    HistoryWalkMeans(std::span<const AlloSnapshot> snapshots, bool bid, uint64_t window_size)
        : history_(build_price_history_map(snapshots, bid)), window_size_(window_size) {}
    double mean(int64_t key, uint64_t current) const override;

private:
    PriceHistoryMap history_;
    uint64_t window_size_;
};

struct PriceAnchoredSides {
    const VerticalMeans& bid;
    const VerticalMeans& ask;
    // The horizontal test's other-level sum as the side's total minus the
    // level (instead of the nine others added in level order).
    bool others_from_total = false;
};

// All (mode, side) pairs, modes outer; the result is sorted stably by mode,
// side, start snapshot and rounded price. The caller has returned early for
// snapshots.size() <= window_size.
std::vector<LabeledALAEventV2> detect_price_anchored_events(std::span<const AlloSnapshot> snapshots,
                                                            std::span<const std::string> detection_modes,
                                                            std::span<const std::string> side_filters,
                                                            const DetectionParams& params,
                                                            const PriceAnchoredSides& sides);

std::vector<LabeledALAEventV2> detect_ala_events_v2(std::span<const AlloSnapshot> snapshots,
                                                    std::span<const std::string> detection_modes,
                                                    std::span<const std::string> side_filters,
                                                    const DetectionParams& params);

// The events as the feature routine reads them (the initial volume dropped).
std::vector<LabeledALAEvent> as_labeled_events(const std::vector<LabeledALAEventV2>& events);

// A price-anchored detector run on all nine combinations, in the form the
// table driver takes.
template <auto Detect>
std::vector<LabeledALAEvent> detect_all_combinations(std::span<const AlloSnapshot> snapshots,
                                                     const DetectionParams& params) {
    return as_labeled_events(Detect(snapshots, all_detection_modes(), all_side_filters(), params));
}

std::array<FeatureTable, kCombinations> compute_allo_microstructure_features_tris_expanded_v2(
    const DayColumns& day, const DetectionParams& params);

}  // namespace korvanta::large_orders
