// Core and minor feature of every window of a series: the position whose
// removal changes the window's correlation profile against all other windows
// least (core) and most (minor). One core; the variants differ in which
// windows take part, in the correlation rule and in the importance measure.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvanta::stats {

enum class CoreFeatureVariant {
    Base,       // comparison windows need two values and a two-pass spread above epsilon
    Simd,       // every window takes part; baseline sums in blocks of four
    Ultra,      // every window takes part; constant windows correlate 1 or 0; mixed importance
    Optimized,  // current and comparison windows need a one-pass variance above epsilon
};

// (core_features, minor_features), each of length n. ValueError
// "窗口大小必须至少为2" for window < 2, then "窗口大小不能超过序列长度".
std::pair<std::vector<double>, std::vector<double>> rolling_window_core_feature(std::span<const double> values,
                                                                              uint64_t window,
                                                                              CoreFeatureVariant variant);

}  // namespace korvanta::stats
