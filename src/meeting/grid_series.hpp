// Small series helpers of the 239-slot minute grid, shared by the universe
// and the selection loader.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace korvanta::meeting {

// Every NaN takes the nearest value before it, then every NaN still left the
// nearest value after it; a series without any value stays NaN.
inline void fill_forward_backward(std::span<double> s) {
    for (size_t m = 1; m < s.size(); ++m) {
        if (std::isnan(s[m]) && !std::isnan(s[m - 1])) s[m] = s[m - 1];
    }
    for (size_t m = s.size(); m-- > 1;) {
        if (std::isnan(s[m - 1]) && !std::isnan(s[m])) s[m - 1] = s[m];
    }
}

// Mean of the last `w` values up to each slot (fewer at the start), from a
// running sum.
inline std::vector<double> trailing_mean(std::span<const double> values, size_t w) {
    std::vector<double> mean(values.size());
    double sum = 0.0;
    for (size_t m = 0; m < values.size(); ++m) {
        sum += values[m];
        if (m >= w) sum -= values[m - w];
        mean[m] = sum / static_cast<double>(std::min(m + 1, w));
    }
    return mean;
}

}  // namespace korvanta::meeting
