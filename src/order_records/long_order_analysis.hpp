// Long orders: orders whose trades carry more than one time stamp
// (time-long) or are interleaved with trades of other orders (count-long),
// with the volume of other orders traded inside their span relative to their
// own volume.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvanta::order_records {

enum LongKind : size_t { kTimeLong = 0, kCountLong = 1, kBothLong = 2 };

struct LongOrder {
    int64_t number;
    size_t first_index, last_index;
    double total_volume;
    int64_t time_span;
    size_t trade_count;
    double interleaved_volume;
    double ratio;
};

struct LongOrderResult {
    std::array<std::vector<double>, 3> ratios;  // per kind, over the selected orders
    std::array<double, 3> total_ratio;
};

// The selected entries of one category: all for top_ratio >= 1, none for
// <= 0, else the ceil(top_ratio * n) longest (stable order on ties).
std::vector<LongOrder> filter_long_orders(const std::vector<LongOrder>& entries, LongKind kind, double top_ratio);

// The analysis over trades in array order. `reference_sums` is the comparison
// form: sums start from negative zero and no selection takes place.
LongOrderResult analyze_long_orders(std::span<const int64_t> exchtime, std::span<const int64_t> order,
                                    std::span<const double> volume, double top_ratio, bool reference_sums);

}  // namespace korvanta::order_records
