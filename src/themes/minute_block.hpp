// The four-dimensional minute data block of the theme functions.
//
// A block holds one vector of field values for every (day, minute, stock):
// value (d, t, s, f) lies at ((d * n_minutes + t) * n_stocks + s) * n_fields + f
// of one contiguous buffer in logical row-major order, whatever the strides
// of the caller's array were. A day block is the contiguous run of
// n_minutes * n_stocks * n_fields values of one day.
//
// Two field layouts exist: the segment-day features of the expansion and the
// scatter (at least 34 fields) and the from-minute segment features of the
// factor grid (at least 20 fields). The checks below are those the entry
// points run before they copy the block or do any work.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::themes {

// Fields read by the segment-day features (expansion and scatter).
inline constexpr size_t kSegmentDayFields = 34;
// Fields read by the from-minute segment features of the factor grid.
inline constexpr size_t kFromMinuteFields = 20;

struct MinuteShape {
    size_t n_days = 0;
    size_t n_minutes = 0;
    size_t n_stocks = 0;
    size_t n_fields = 0;

    // Values of one day block; throws ValueError when the product overflows.
    size_t day_size() const;
    // Values of the whole block.
    size_t size() const;
    size_t index(size_t day, size_t minute, size_t stock, size_t field) const {
        return ((day * n_minutes + minute) * n_stocks + stock) * n_fields + field;
    }
};

// What an entry point requires of the block beyond four dimensions.
struct MinuteChecks {
    size_t min_fields = 0;     // 0: the field count is not checked here
    bool require_day = false;  // refuse n_days = 0
};
inline constexpr MinuteChecks kSegmentDayChecks{kSegmentDayFields, true};
inline constexpr MinuteChecks kFromMinuteChecks{0, false};

// Checks the extents of the caller's array, in this order: four dimensions,
// the field count, at least one day; each failure is a ValueError with the
// system's message. Returns the shape.
MinuteShape check_minute_shape(std::span<const size_t> dims, MinuteChecks checks);

// A half-open minute range [start, end) of every day.
struct SegmentBounds {
    size_t start = 0;
    size_t end = 0;
};

// Checks the segments of the from-minute factor grid before any work:
// names and bounds of equal length ("segments和segment_bounds长度不一致");
// when there is a segment, 0 <= start < end <= n_minutes for each one and at
// least kFromMinuteFields fields; when there is a segment and a parameter
// combination, at least one day. Each failure is a ValueError that names
// the offending segment.
void check_segments(const MinuteShape& shape, std::span<const std::string> names,
                    std::span<const SegmentBounds> bounds, bool has_combination);

// A block's values in logical order: an owned copy, or a borrowed view of a
// contiguous buffer that outlives the block (the caller's array while the
// call holds it).
class MinuteBlock {
public:
    MinuteBlock() = default;
    // Takes the values in logical order; throws ValueError when their count
    // is not the shape's.
    MinuteBlock(MinuteShape shape, std::vector<double> values);
    // Reads `values` in place; the same count check.
    static MinuteBlock borrowed(MinuteShape shape, std::span<const double> values);

    MinuteBlock(MinuteBlock&&) = default;
    MinuteBlock& operator=(MinuteBlock&&) = default;
    MinuteBlock(const MinuteBlock&) = delete;
    MinuteBlock& operator=(const MinuteBlock&) = delete;

    const MinuteShape& shape() const { return shape_; }
    std::span<const double> values() const { return values_; }
    // The contiguous block of one day (day < n_days).
    std::span<const double> day(size_t d) const;
    double at(size_t day, size_t minute, size_t stock, size_t field) const {
        return values_[shape_.index(day, minute, stock, field)];
    }

private:
    MinuteShape shape_;
    std::vector<double> owned_;
    std::span<const double> values_;  // owned_ or the borrowed buffer
};

}  // namespace korvanta::themes
