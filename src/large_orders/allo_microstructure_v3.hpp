// The price-anchored events with the vertical means answered by a per-side
// cache of running volume sums (two halving searches and one subtraction per
// query), and the features found by binary search over the time stamps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "large_orders/allo_microstructure_v2.hpp"

namespace korvanta::large_orders {

class PriceMovingAvgCache final : public VerticalMeans {
public:
    PriceMovingAvgCache(std::span<const AlloSnapshot> snapshots, bool bid, uint64_t window_size);

    // Mean volume under `key` at the snapshots window_size before `current`
    // up to it (of entries at `current` itself all but the last); 0.0 when
    // there is nothing to average.
    double get_avg(int64_t key, uint64_t current) const;
    double mean(int64_t key, uint64_t current) const override { return get_avg(key, current); }

private:
    struct Entry {
        std::vector<uint64_t> snapshots;  // non-decreasing, one per level occurrence
        std::vector<double> cumulative;   // running sums of the volumes
    };
    boost::unordered_flat_map<int64_t, Entry> map_;
    uint64_t window_size_;
};

std::vector<LabeledALAEventV2> detect_ala_events_v3(std::span<const AlloSnapshot> snapshots,
                                                    std::span<const std::string> detection_modes,
                                                    std::span<const std::string> side_filters,
                                                    const DetectionParams& params);

std::array<FeatureTable, kCombinations> compute_allo_microstructure_features_tris_expanded_v3(
    const DayColumns& day, const DetectionParams& params);

}  // namespace korvanta::large_orders
