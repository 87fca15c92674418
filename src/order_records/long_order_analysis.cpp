/*
 * Groups trades by order number and measures how much volume other orders traded between an
 * order's first and last trade. orders_of collects the trade indices, from which
 * analyze_long_orders derives time span, own volume and foreign volume in one step per order. An
 * order can enter the time, count and both lists at once. Each list is then cut down by
 * filter_long_orders, except in the reference form, and reduced to single ratios and one pooled
 * ratio.
 */
#include "order_records/long_order_analysis.hpp"

#include <algorithm>
#include <cmath>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "order_records/input_checks.hpp"

namespace korvanta::order_records {

namespace {

// `trades` ascends and holds at least one index, since orders_of adds the index right after
// creating the entry; front and back are therefore the ends of the order's span.
struct OrderTrades {
    int64_t number;
    std::vector<size_t> trades;  // trade indices in trade order
};

// Orders in order of first appearance (any order is allowed; this one is
// reproducible).
std::vector<OrderTrades> orders_of(std::span<const int64_t> order) {
    // Maps a number to its position in `orders`; a position stays valid when the vector grows, a
    // pointer would not.
    boost::unordered_flat_map<int64_t, size_t> index;
    std::vector<OrderTrades> orders;
    for (size_t i = 0; i < order.size(); ++i) {
        auto [it, fresh] = index.try_emplace(order[i], orders.size());
        if (fresh) orders.push_back({order[i], {}});
        orders[it->second].trades.push_back(i);
    }
    return orders;
}

}  // namespace

std::vector<LongOrder> filter_long_orders(const std::vector<LongOrder>& entries, LongKind kind, double top_ratio) {
    if (entries.empty() || top_ratio >= 1.0) return entries;
    if (top_ratio <= 0.0) return {};
    std::vector<LongOrder> sorted = entries;
    // Only the count list ranks by number of trades; the time list and the both list rank by time
    // span.
    if (kind == kCountLong)
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const LongOrder& a, const LongOrder& b) { return a.trade_count > b.trade_count; });
    else
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const LongOrder& a, const LongOrder& b) { return a.time_span > b.time_span; });
    // With ratio 0.25 and 5 entries, ceil(1.25) keeps 2, so a positive ratio keeps at least one
    // entry.
    const auto keep = static_cast<size_t>(std::ceil(top_ratio * static_cast<double>(sorted.size())));
    sorted.resize(std::min(keep, sorted.size()));
    return sorted;
}

LongOrderResult analyze_long_orders(std::span<const int64_t> exchtime, std::span<const int64_t> order,
                                    std::span<const double> volume, double top_ratio, bool reference_sums) {
    require_length(exchtime, order.size(), "exchtime", "order");
    require_length(volume, order.size(), "volume", "order");
    // Adding to -0.0 leaves each value unchanged, even -0.0, so the two forms can differ only in
    // the sign of a zero sum.
    const double zero = reference_sums ? -0.0 : 0.0;
    std::array<std::vector<LongOrder>, 3> lists;
    for (const OrderTrades& o : orders_of(order)) {
        const size_t n = o.trades.size();
        if (n < 2) continue;
        const size_t first = o.trades.front(), last = o.trades.back();
        int64_t lo = exchtime[first], hi = exchtime[first];
        double total = reference_sums ? zero : volume[first];
        for (size_t t = reference_sums ? 0 : 1; t < n; ++t) total += volume[o.trades[t]];
        // Trades need not be in time order, so the extremes are searched instead of read from the
        // ends.
        for (size_t t : o.trades) {
            lo = std::min(lo, exchtime[t]);
            hi = std::max(hi, exchtime[t]);
        }
        const bool time_long = lo != hi;
        // Trades at 3, 4 and 6 give 6 - 3 = 3 > 2, so a foreign trade lies between them; an
        // unbroken run gives equality.
        const bool count_long = last - first > n - 1;
        if (!time_long && !count_long) continue;
        double interleaved = zero;
        for (size_t i = first; i <= last; ++i)
            if (order[i] != o.number) interleaved += volume[i];
        const double ratio = total > 0.0 ? interleaved / total : 0.0;
        const LongOrder entry{o.number, first, last, total, saturating_sub(hi, lo), n, interleaved, ratio};
        if (time_long) lists[kTimeLong].push_back(entry);
        if (count_long) lists[kCountLong].push_back(entry);
        if (time_long && count_long) lists[kBothLong].push_back(entry);
    }
    LongOrderResult result;
    for (size_t kind = 0; kind < 3; ++kind) {
        const std::vector<LongOrder> selected =
            reference_sums ? lists[kind] : filter_long_orders(lists[kind], static_cast<LongKind>(kind), top_ratio);
        // The pooled ratio divides sums and so weights by volume: 10/100 and 30/20 give 40/120 =
        // 0.33, not the mean of 0.1 and 1.5.
        double interleaved = zero, total = zero;
        for (const LongOrder& e : selected) {
            result.ratios[kind].push_back(e.ratio);
            interleaved += e.interleaved_volume;
            total += e.total_volume;
        }
        result.total_ratio[kind] = total > 0.0 ? interleaved / total : 0.0;
    }
    return result;
}

}  // namespace korvanta::order_records
