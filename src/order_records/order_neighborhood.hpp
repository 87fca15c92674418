// Order-number neighbourhoods: every order described by the orders whose
// numbers lie within a window around its own, split into neighbours of the
// same side (both first met as ask numbers, or both as bid numbers) and of
// the opposite side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::order_records {

inline constexpr size_t kNeighborhoodColumns = 18;

std::vector<std::string> neighborhood_column_names();

struct alignas(32) AggregatedOrder {
    int64_t order_id;
    float total_volume;  // 32-bit running sum of the trade volumes
    int64_t last_time;
    uint8_t side;        // 1: first met as an ask number, 0: as a bid number
};

// Orders of both order numbers, ascending by number.
std::vector<AggregatedOrder> aggregate_neighborhood_orders(std::span<const int64_t> ask_order,
                                                           std::span<const int64_t> bid_order,
                                                           std::span<const double> volume,
                                                           std::span<const int64_t> exchtime);

struct NeighborhoodOptions {
    std::string_view neighborhood_type;  // "fixed" or "percentage"
    int64_t fixed_range;
    double percentage_range;
    size_t num_threads;                  // 2 or more: a pool of this size; else the calling thread
    std::optional<uint64_t> timeout_ms;  // none: no limit
};

// The window [k - r, k + r] of order number k, bounds saturated; empty for an
// unknown neighbourhood type.
struct NumberWindow {
    bool valid;
    int64_t low, high;
};
NumberWindow neighborhood_window(int64_t k, const NeighborhoodOptions& options);

struct NeighborhoodTable {
    size_t rows = 0;
    std::vector<double> values;  // rows x 18, row-major
};

// The table of one row per order, or nothing when the time budget is spent.
std::optional<NeighborhoodTable> order_neighborhood_analysis(std::span<const int64_t> ask_order,
                                                             std::span<const int64_t> bid_order,
                                                             std::span<const double> volume,
                                                             std::span<const int64_t> exchtime,
                                                             const NeighborhoodOptions& options);

}  // namespace korvanta::order_records
