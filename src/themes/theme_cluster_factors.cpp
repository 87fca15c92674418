/*
 * Computes the factors of one parameter combination: each day is clustered without a start from
 * another day, and compute_single_factor_set then combines the clusterings with views of the
 * feature and micro matrices.
 */
#include "themes/theme_cluster_factors.hpp"

#include <optional>

namespace korvanta::themes {

std::vector<double> single_combination_factors(const DaySeries& days, uint64_t k, std::string_view align_method,
                                               std::string_view distance_metric, double distance_threshold,
                                               uint64_t lookback) {
    const size_t n_days = days.features.size();
    // at(0) throws on a series without days, so the unchecked [0] after it is reached only when a
    // day exists.
    const size_t n_stocks = days.features.at(0).rows, n_features = days.features[0].cols;
    std::vector<CachedDayResult> clustered;
    std::vector<MatrixView> features, micro;
    for (const auto& m : days.features) {
        clustered.push_back(cluster_single_day_cached_warmstart(m.values, n_stocks, n_features, k, std::nullopt));
        features.push_back(m.view());
    }
    for (const auto& m : days.micro) micro.push_back(m.view());
    return compute_single_factor_set(clustered, features, micro, distance_threshold, n_stocks, n_days, align_method,
                                     distance_metric, lookback, kSingleArithmetic);
}

}  // namespace korvanta::themes
