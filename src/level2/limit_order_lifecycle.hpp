// Limit-order lifecycle: follows the orders resting at each snapshot price
// level into the trades after the snapshot, with the order number as the
// tracker (an order not above the side's highest number seen so far was
// resting before the snapshot), and summarises each (snapshot, side, level)
// in one row of fifteen numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/numeric.hpp"

namespace korvanta::limit_order_lifecycle {

// Columns of the trade matrix and of the snapshot matrix that are read.
inline constexpr size_t kTickColumns = 7;
inline constexpr size_t kSnapshotColumns = 41;
inline constexpr size_t kLevels = 10;
inline constexpr size_t kRowsPerSnapshot = 2 * kLevels;
inline constexpr size_t kFeatureColumns = 15;

// The one rule in which the entry points differ: the text for a trade
// matrix that is too narrow.
struct LifecycleVariant {
    const char* ticks_columns_message;
};
extern const LifecycleVariant kLifecycleVariant;

// ValueError for a trade matrix of fewer than 7 columns (tested first), then
// for a snapshot matrix of fewer than 41.
void check_column_counts(size_t tick_columns, size_t snapshot_columns, const LifecycleVariant& variant);

// Owned copies of the trade columns the lifecycle reads; flags and order
// numbers converted with the saturating cast (NaN to 0).
struct Ticks {
    std::vector<double> time, price, volume;
    std::vector<int32_t> flag;
    std::vector<int64_t> ask_order, bid_order;

    void reserve(size_t n);
    // Appends one trade; `row(j)` is column j (at least the seven trade columns).
    template <class Row>
    void push_back(const Row& row);
    size_t size() const { return time.size(); }
};

// Owned copies of the snapshot times and the twenty level prices.
struct Snapshots {
    std::vector<double> time;
    std::vector<double> bid_price;  // kLevels per snapshot, best first
    std::vector<double> ask_price;

    void reserve(size_t n);
    // Appends one snapshot; `row(j)` is column j (at least 41 columns).
    template <class Row>
    void push_back(const Row& row);
    size_t size() const { return time.size(); }
};

// Per snapshot: the first trade not earlier than it, and the highest bid and
// ask order numbers among the trades up to and including its time.
struct SnapshotStart {
    size_t first_trade;
    int64_t max_bid_order;
    int64_t max_ask_order;
};

std::vector<SnapshotStart> prepare_snapshot_starts(const Ticks& ticks, std::span<const double> snapshot_times);

// Fills `out` (20 rows of 15 per snapshot, every cell NaN beforehand).
void fill_lifecycle(const Ticks& ticks, const Snapshots& snaps, std::span<const SnapshotStart> starts,
                    std::span<double> out);

// Pearson correlation of the values with the positions 1..n; NaN when n < 2
// or either sum of squared deviations is exactly 0.
double trend_corr(std::span<const double> values);

// ---- template members --------------------------------------------------

template <class Row>
void Ticks::push_back(const Row& row) {
    time.push_back(row(0));
    price.push_back(row(1));
    volume.push_back(row(2));
    flag.push_back(saturating_cast<int32_t>(row(4)));
    ask_order.push_back(saturating_cast<int64_t>(row(5)));
    bid_order.push_back(saturating_cast<int64_t>(row(6)));
}

template <class Row>
void Snapshots::push_back(const Row& row) {
    time.push_back(row(0));
    for (size_t level = 1; level <= kLevels; ++level) {
        bid_price.push_back(row(level));
        ask_price.push_back(row(2 * kLevels + level));
    }
}

}  // namespace korvanta::limit_order_lifecycle
