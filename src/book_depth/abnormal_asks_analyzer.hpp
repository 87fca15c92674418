// Abnormal resting-volume segments of the ask book: a level carrying an
// unusually large resting volume is followed by its price from snapshot to
// snapshot, and every finished segment becomes one row of features.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanta::book_depth {

constexpr size_t kSegmentFeatures = 24;
constexpr size_t kSegmentRatioFeatures = 14;

struct SegmentSnapshot {
    std::array<double, 10> volumes{};  // element l - 1 for level l
    std::array<double, 10> prices{};
    double time = 0.0;
};

struct AbnormalSegment {
    uint64_t start_index = 0;
    uint64_t end_index = 0;
    double price = 0.0;
    double start_time = 0.0;
    double end_time = 0.0;
    uint64_t duration_rows = 0;
    int32_t level = 0;
};

struct AskRows {
    std::span<const double> exchtime;
    std::span<const int32_t> number;
    std::span<const double> price;
    std::span<const double> volume;
};

std::vector<std::string> get_feature_names();
std::vector<std::string> get_ratio_feature_names();

std::vector<double> compute_abnormal_segment_features(int32_t level, uint64_t duration_rows, double start_time,
                                                      double end_time, std::span<const SegmentSnapshot> series);
std::vector<double> compute_abnormal_segment_ratio_features(int32_t level, std::span<const SegmentSnapshot> series);

// The snapshots whose rows fall inside [start_time, end_time], by time.
std::vector<SegmentSnapshot> collect_segment_data(const AskRows& rows, double start_time, double end_time);

// The kept segments in closing order (segments closed together by ascending start_index).
std::vector<AbnormalSegment> track_abnormal_segments(const AskRows& rows, double volume_percentile,
                                                     uint64_t min_duration);

struct SegmentTable {
    size_t rows = 0;
    size_t columns = 0;
    std::vector<double> values;
};

SegmentTable analyze_asks(const AskRows& rows, double volume_percentile, uint64_t min_duration, bool ratio_mode);

}  // namespace korvanta::book_depth
