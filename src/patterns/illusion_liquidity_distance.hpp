// Illusion-liquidity distance factors: how unusual each trade is against the
// trades just before it, as a Mahalanobis distance in the space (deviation
// from a VWAP, log size, log waiting time), and the part of it that the
// correlations add to the per-component distance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::patterns {

constexpr size_t kIllusionColumns = 32;

using Row3 = std::array<double, 3>;

// Eight sequences: factor m2, full m2, factor m3, full m3, then the four logarithms.
struct ComboResult {
    std::array<std::vector<double>, 8> sequences;
};

struct IllusionTable {
    size_t rows = 0;
    std::vector<double> values;  // rows x 32
};

std::vector<std::string> illusion_liquidity_feature_names();

ComboResult compute_combo(std::span<const Row3> rows, size_t window, bool standardise);

// Mahalanobis distance of v under G and its excess over the diagonal distance.
struct Distance {
    double full, factor;
};
Distance mahalanobis(const Row3& v, const std::array<double, 9>& g);

// n = price.size(); the other arrays must hold at least n entries.
IllusionTable illusion_liquidity_distance_factors(std::span<const double> price, std::span<const double> volume,
                                                  std::span<const double> turnover,
                                                  std::span<const int64_t> timestamps_ns, size_t window);

}  // namespace korvanta::patterns
