// The pairing tables over the level-2 reader's trade records, for the factor
// pipeline: no Python, callable from any thread. The records are widened to
// 64-bit fields and run through the same core as the matrix calculators, so
// the tables equal theirs on matrices holding the same values.
#pragma once

#include <span>
#include <vector>

#include "core/numeric.hpp"
#include "level2/fast_csv_reader.hpp"
#include "pairing/order_pair_metrics.hpp"

namespace korvanta::order_pair {

// Exact widening, in slice order.
std::vector<WideTradeRecord> widen(std::span<const level2::TradeRecord> trades);

// Side-aware 44-column table (buys paired with buys, sells with sells).
// Each slice needs at least one trade: ValueError otherwise, today first.
PairTable calculate_order_pair_metrics_more_inner(std::span<const level2::TradeRecord> today,
                                                  std::span<const level2::TradeRecord> yesterday,
                                                  double tolerance);
// Direction-agnostic 44-column table (orders of both sides, paired regardless of side).
PairTable calculate_order_pair_metrics_more_v2_inner(std::span<const level2::TradeRecord> today,
                                                     std::span<const level2::TradeRecord> yesterday,
                                                     double tolerance);

// Trade-matrix rows narrowed to the reader's record fields: prices, volumes
// and turnovers rounded to 32-bit floats, flags and order numbers truncated
// with saturation (NaN -> 0). A matrix with rows needs at least 7 columns.
template <class At>
std::vector<level2::TradeRecord> array_to_fast_records(size_t rows, size_t cols, At&& at) {
    std::vector<level2::TradeRecord> out;
    if (rows == 0) return out;
    if (cols < kTradeColumns) throw_too_few_columns(cols);
    out.resize(rows);
    for (size_t i = 0; i < rows; ++i) {
        level2::TradeRecord& r = out[i];
        r.time_sec = at(i, 0);
        r.price = static_cast<float>(at(i, 1));
        r.volume = static_cast<float>(at(i, 2));
        r.turnover = static_cast<float>(at(i, 3));
        r.flag = saturating_cast<int32_t>(static_cast<double>(at(i, 4)));
        r.bid_order = saturating_cast<int64_t>(static_cast<double>(at(i, 5)));
        r.ask_order = saturating_cast<int64_t>(static_cast<double>(at(i, 6)));
    }
    return out;
}

}  // namespace korvanta::order_pair
