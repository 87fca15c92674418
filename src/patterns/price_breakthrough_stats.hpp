// Per-minute statistics of the trades whose price did not break out of the
// set of prices traded in the previous minute that had trades.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::patterns {

constexpr size_t kBreakthroughColumns = 25;

struct MinuteTable {
    size_t rows = 0;
    std::vector<double> values;  // rows x 25
};

std::vector<std::string> non_breakthrough_feature_names();

// ValueError "输入数组长度不一致或为空" for an empty day or unequal lengths.
void require_breakthrough_lengths(size_t n, size_t volumes, size_t prices, size_t flags);

MinuteTable compute_non_breakthrough_stats(std::span<const int64_t> times, std::span<const double> volumes,
                                           std::span<const double> prices, std::span<const int64_t> flags);

}  // namespace korvanta::patterns
