/*
 * Validates the shape and segments of the minute data and gives access to its values one day at a
 * time. The extents become a MinuteShape whose total size is known to fit, and a MinuteBlock then
 * ties that shape to an owned or borrowed buffer of exactly that many values. Day slices and index
 * arithmetic rely on this match.
 */
#include "themes/minute_block.hpp"

#include <initializer_list>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::themes {

namespace {

// Checks each partial product, not just the last: {240, 5000, 34} goes through 1200000 to
// 40800000.
size_t checked_product(std::initializer_list<size_t> factors) {
    size_t out = 1;
    for (size_t f : factors) out = checked_mul(out, f, "minute_data is too large");
    return out;
}

std::string segment_label(std::span<const std::string> names, size_t i) {
    return "segment " + std::to_string(i) + " ('" + names[i] + "')";
}

}  // namespace

size_t MinuteShape::day_size() const { return checked_product({n_minutes, n_stocks, n_fields}); }

size_t MinuteShape::size() const { return checked_product({n_days, day_size()}); }

MinuteShape check_minute_shape(std::span<const size_t> dims, MinuteChecks checks) {
    if (dims.size() != 4) throw_value("minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)");
    const MinuteShape shape{dims[0], dims[1], dims[2], dims[3]};
    if (shape.n_fields < checks.min_fields) throw_value("minute_data字段数不足，至少需要34列");
    if (checks.require_day && shape.n_days == 0) throw_value("minute_data至少需要1天数据");
    (void)shape.size();
    // The size above is computed only for its overflow check, so a shape returned from here has a
    // product that fits size_t.
    return shape;
}

void check_segments(const MinuteShape& shape, std::span<const std::string> names,
                    std::span<const SegmentBounds> bounds, bool has_combination) {
    require_equal_lengths({named("segments", names), named("segment_bounds", bounds)}, "segments和segment_bounds长度不一致");
    // The field and day checks sit inside the loop so that an empty segment list passes without
    // them.
    for (size_t i = 0; i < bounds.size(); ++i) {
        const SegmentBounds& b = bounds[i];
        if (!(b.start < b.end && b.end <= shape.n_minutes))
            throw_value(segment_label(names, i) + ": bounds (" + std::to_string(b.start) + ", " +
                        std::to_string(b.end) + ") must satisfy 0 <= start < end <= n_minutes (" +
                        std::to_string(shape.n_minutes) + ")");
        if (shape.n_fields < kFromMinuteFields)
            throw_value(segment_label(names, i) + ": minute_data has " + std::to_string(shape.n_fields) +
                        " fields, at least " + std::to_string(kFromMinuteFields) + " are needed");
        if (has_combination && shape.n_days == 0)
            throw_value(segment_label(names, i) + ": minute_data has no day to compute factors from");
    }
}

// values_ must be initialized after owned_, as the member order ensures, because it views the
// moved-in vector. Moving a block keeps that buffer in place, whereas a copied view would still
// point into the source.
MinuteBlock::MinuteBlock(MinuteShape shape, std::vector<double> values)
    : shape_(shape), owned_(std::move(values)), values_(owned_) {
    if (values_.size() != shape_.size()) throw_value("minute_data: value count does not match its shape");
}

MinuteBlock MinuteBlock::borrowed(MinuteShape shape, std::span<const double> values) {
    if (values.size() != shape.size()) throw_value("minute_data: value count does not match its shape");
    MinuteBlock block;
    block.shape_ = shape;
    block.values_ = values;
    return block;
}

std::span<const double> MinuteBlock::day(size_t d) const {
    if (d >= shape_.n_days)
        throw_internal("day " + std::to_string(d) + " outside a block of " + std::to_string(shape_.n_days));
    // With d below n_days the slice ends at (d + 1) * n at most, which is within the checked size.
    const size_t n = shape_.day_size();
    return values_.subspan(d * n, n);
}

}  // namespace korvanta::themes
