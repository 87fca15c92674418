// Per-segment day features (12 columns) and micro metrics (8 columns) of the
// from-minute theme factors, read from one day block of minute data laid out
// (minute, stock, field) with at least 20 fields.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::themes {

inline constexpr size_t kSegmentFeatureColumns = 12;
inline constexpr size_t kSegmentMicroColumns = 8;
inline constexpr size_t kMinuteFieldsRead = 20;

struct SegmentDayMatrices {
    std::vector<double> features;  // n_stocks x 12
    std::vector<double> micro;     // n_stocks x 8
};

// Minutes [start, end) of one day block; needs start < end <= n_minutes and
// n_fields >= 20.
SegmentDayMatrices segment_day_matrices(std::span<const double> day_block, size_t n_minutes, size_t n_stocks,
                                        size_t n_fields, size_t start, size_t end);

// ValueError naming the segment when its bounds leave 0 <= start < end <= n_minutes.
void check_segment_bounds(const std::string& name, size_t start, size_t end, size_t n_minutes);

}  // namespace korvanta::themes
