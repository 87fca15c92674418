/*
 * Both entry points differ only in the order sides they pass to one helper, which widens each
 * day's slice and hands the two vectors to the shared core.
 */
#include "pairing/order_pair_metrics_pipeline.hpp"

namespace korvanta::order_pair {

std::vector<WideTradeRecord> widen(std::span<const level2::TradeRecord> trades) {
    std::vector<WideTradeRecord> out(trades.size());
    for (size_t i = 0; i < trades.size(); ++i) {
        const level2::TradeRecord& r = trades[i];
        // The values follow the declaration order of WideTradeRecord, where flag comes last;
        // swapping the two order numbers would still compile.
        out[i] = {r.time_sec,  static_cast<double>(r.price), static_cast<double>(r.volume),
                  static_cast<double>(r.turnover), r.bid_order, r.ask_order, r.flag};
    }
    return out;
}

namespace {

PairTable table_of_records(std::span<const level2::TradeRecord> today, std::span<const level2::TradeRecord> yesterday,
                           double tolerance, OrderSides sides) {
    // The widened vectors are temporaries, so the core's by-value parameters take them without
    // another copy; an empty slice reaches it as an empty vector and is rejected there.
    return compute_pair_table(widen(today), widen(yesterday), tolerance, {sides, MarketColumns::PerPair});
}

}  // namespace

PairTable calculate_order_pair_metrics_more_inner(std::span<const level2::TradeRecord> today,
                                                  std::span<const level2::TradeRecord> yesterday,
                                                  double tolerance) {
    return table_of_records(today, yesterday, tolerance, OrderSides::Active);
}

PairTable calculate_order_pair_metrics_more_v2_inner(std::span<const level2::TradeRecord> today,
                                                     std::span<const level2::TradeRecord> yesterday,
                                                     double tolerance) {
    // Here a buy of today may pair with a sell of yesterday.
    return table_of_records(today, yesterday, tolerance, OrderSides::Both);
}

}  // namespace korvanta::order_pair
