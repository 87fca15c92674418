/*
 * Answers trailing-window mean volumes at a price and feeds them to event detection. One cache is
 * built per book side, holding for each price the snapshot numbers where it had volume and running
 * sums of those volumes. The detection entry point hands both caches to the shared price-anchored
 * detector, and the table builder runs that detector through the shared expansion code.
 */
#include "large_orders/allo_microstructure_v3.hpp"

#include "core/halving_search.hpp"

namespace korvanta::large_orders {

PriceMovingAvgCache::PriceMovingAvgCache(std::span<const AlloSnapshot> snapshots, bool bid, uint64_t window_size)
    : window_size_(window_size) {
    // Snapshots are visited in ascending order, which keeps each price's index list sorted for the
    // searches in `get_avg`.
    for (size_t i = 0; i < snapshots.size(); ++i)
        for (const BookLevel& l : bid ? snapshots[i].bids : snapshots[i].asks)
            if (l.volume > kGuard) {
                Entry& e = map_[price_key(l.price)];
                e.snapshots.push_back(i);
                e.cumulative.push_back(l.volume);
            }
    for (auto& [key, e] : map_)
        for (size_t k = 1; k < e.cumulative.size(); ++k) e.cumulative[k] = e.cumulative[k - 1] + e.cumulative[k];
}

double PriceMovingAvgCache::get_avg(int64_t key, uint64_t current) const {
    const auto it = map_.find(key);
    if (it == map_.end()) return 0.0;
    const std::span<const uint64_t> index = it->second.snapshots;
    const std::vector<double>& cumulative = it->second.cumulative;
    const size_t end = halving::lower_position(index, current);
    if (end == 0) return 0.0;
    // Clamped because the subtraction is unsigned: with `current` 3 and a window of 5 it would
    // wrap to a huge index instead of 0.
    const uint64_t lo = current >= window_size_ ? current - window_size_ : 0;
    const size_t start = halving::lower_position(index, lo);
    if (end <= start) return 0.0;
    // Volumes 10, 20, 30 are stored as 10, 30, 60; `start` 1 and `end` 3 give 60 - 10 = 50, a mean
    // of 25.
    const double sum = start == 0 ? cumulative[end - 1] : cumulative[end - 1] - cumulative[start - 1];
    return sum / static_cast<double>(end - start);
}

std::vector<LabeledALAEventV2> detect_ala_events_v3(std::span<const AlloSnapshot> snapshots,
                                                    std::span<const std::string> detection_modes,
                                                    std::span<const std::string> side_filters,
                                                    const DetectionParams& params) {
    if (snapshots.size() <= params.window_size) return {};
    const PriceMovingAvgCache bid(snapshots, true, params.window_size);
    const PriceMovingAvgCache ask(snapshots, false, params.window_size);
    return detect_price_anchored_events(snapshots, detection_modes, side_filters, params, {bid, ask, true});
}

std::array<FeatureTable, kCombinations> compute_allo_microstructure_features_tris_expanded_v3(
    const DayColumns& day, const DetectionParams& params) {
    return compute_expanded_tables(day, params, &detect_all_combinations<detect_ala_events_v3>, kIndexedPriceFeatures);
}

}  // namespace korvanta::large_orders
