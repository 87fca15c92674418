// Effective memory length and information gain of a series cut into two
// states at a quantile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvanta::effective_memory_length {

// 1 where the value is strictly above the quantile's value, else 0. A NaN
// among two or more values is an internal failure.
std::vector<uint8_t> discretize_binary(std::span<const double> values, double quantile);

// Entropy in bits of the outcome given the previous min(k, 32) states,
// over one window (0 when k >= the window length).
double conditional_entropy(std::span<const uint8_t> window, uint64_t k);

struct Options {
    uint64_t window_size = 0;
    uint64_t max_lag = 0;
    double threshold_ratio = 0.9;
    double quantile = 0.5;
    uint64_t step = 1;
};

double calculate_effective_memory_length(std::span<const double> data, const Options& options);
std::vector<double> rolling_effective_memory_length(std::span<const double> data, const Options& options);

// Rows of max_lag gains, row-major. `fast` keeps the one corner of the fast
// variant: with window_size 0 every gain of a row equals the entropy.
std::vector<double> rolling_information_gain(std::span<const double> data, const Options& options, bool fast);

}  // namespace korvanta::effective_memory_length
