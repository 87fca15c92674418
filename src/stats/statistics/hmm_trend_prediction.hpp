// Three-state hidden-Markov trend tracking of a price series: a model built
// from least-squares labels of the training part, then one forward step and
// a small adaptation per later price.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvanta::stats {

using Probabilities = std::array<double, 3>;
using Matrix3 = std::array<std::array<double, 3>, 3>;

struct HmmPrediction {
    std::vector<Probabilities> state_predictions;
    std::vector<Probabilities> updated_state_probs;
    std::vector<Matrix3> emission_probs;
    std::vector<Matrix3> transition_probs;
};

// (slope, r^2) of the least-squares line through the points.
std::pair<double, double> linear_regression(std::span<const double> x, std::span<const double> y);

// ValueError for window 0 and for a series too short for the model.
HmmPrediction hmm_trend_prediction(std::span<const double> prices, uint64_t window, double slope_threshold,
                                   double r2_threshold, double learning_rate);

}  // namespace korvanta::stats
