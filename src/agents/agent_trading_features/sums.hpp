// Plain sums of the trading features, added front to back so that a value
// does not depend on how it is computed elsewhere.
#pragma once

#include <cmath>
#include <span>

namespace korvanta::agents::features {

inline double mean_of(std::span<const double> xs) {
    double sum = 0.0;
    for (double x : xs) sum += x;
    return sum / static_cast<double>(xs.size());
}

// sqrt(sum((x - mean)^2) / n).
inline double population_deviation(std::span<const double> xs, double mean) {
    double squares = 0.0;
    for (double x : xs) squares += (x - mean) * (x - mean);
    return std::sqrt(squares / static_cast<double>(xs.size()));
}

}  // namespace korvanta::agents::features
