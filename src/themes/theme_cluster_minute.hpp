// Per-segment day features (12 columns) and micro metrics (8 columns) of the
// from-minute theme factors, read from one day block of minute data laid out
// (minute, stock, field) with at least 20 fields.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "themes/minute_block.hpp"
#include "themes/theme_cluster_factors_batch.hpp"

namespace korvanta::themes {

inline constexpr size_t kSegmentFeatureColumns = 12;
inline constexpr size_t kSegmentMicroColumns = 8;

struct SegmentDayMatrices {
    std::vector<double> features;  // n_stocks x 12
    std::vector<double> micro;     // n_stocks x 8
};

// Minutes [start, end) of one day block; needs start < end <= n_minutes and
// n_fields >= kFromMinuteFields.
SegmentDayMatrices segment_day_matrices(std::span<const double> day_block, size_t n_minutes, size_t n_stocks,
                                        size_t n_fields, size_t start, size_t end);

// The day matrices of every segment (checked with check_segments), each
// segment in the caller's order with every day of the block.
std::vector<DaySeries> minute_segment_series(const MinuteBlock& block, std::span<const std::string> names,
                                             std::span<const SegmentBounds> bounds);

}  // namespace korvanta::themes
