// The exponential-kernel Hawkes process fitted to one series of event times
// by a bounded EM-style iteration, and the cluster indicators derived from
// the fit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvanta::dynamics {

struct HawkesParams {
    double mu = 0.0, alpha = 0.0, beta = 0.0;
};

struct ClusterSettings {
    double merge_threshold = 0.8;
    uint64_t max_parent_search_window = 200;
    double parent_time_threshold_factor = 10.0;
    uint64_t merge_search_window = 500;
    double merge_time_threshold_factor = 20.0;
    double relax_factor_multiplier = 3.0;
};

struct ClusterIndicators {
    std::vector<double> root_probabilities;
    std::vector<double> expected_children;
    std::vector<int32_t> assignments;
    std::vector<int32_t> sizes;
    std::vector<double> durations;
    std::vector<double> volumes;
};

// Intensity just after each event, including its own jump.
std::vector<double> hawkes_intensities(std::span<const double> t, const HawkesParams& p);
// The fitted parameters with the log-likelihood and intensities at them.
struct EmResult {
    HawkesParams params;
    double log_likelihood;
    std::vector<double> intensities;
};
EmResult estimate_parameters_em(std::span<const double> t, uint64_t max_iterations, const HawkesParams& start,
                                double tolerance);
ClusterIndicators calculate_cluster_indicators(std::span<const double> t, std::span<const double> volumes,
                                               std::span<const double> intensities, const HawkesParams& p,
                                               const ClusterSettings& s);

struct HawkesFit {
    HawkesParams params;
    double log_likelihood = 0.0;
    std::vector<double> intensities;
    ClusterIndicators clusters;
    // Events in time order (stable for equal times).
    std::vector<double> times, volumes, prices;
    // Filled for the event-indicator variant only.
    std::vector<double> cluster_price_changes, time_intervals;
};

struct HawkesOptions {
    std::optional<HawkesParams> initial_guess;
    uint64_t max_iterations = 1000;
    double tolerance = 1e-6;
    ClusterSettings clusters;
};

// fit_hawkes_process: equal lengths and at least 10 events required;
// heuristic start without an initial guess. Throws ValueError texts.
HawkesFit fit_hawkes_process(std::span<const double> times, std::span<const double> volumes,
                             const HawkesOptions& options);
// hawkes_event_indicators: the arrays are paired up to the shortest length;
// fixed start (0.5, 0.2, 1.0); adds the cluster price changes and gaps.
HawkesFit hawkes_event_indicators(std::span<const double> times, std::span<const double> volumes,
                                  std::span<const double> prices, const HawkesOptions& options);

}  // namespace korvanta::dynamics
