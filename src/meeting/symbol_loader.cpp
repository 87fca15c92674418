/*
 * Reduces one stock's trade rows and snapshot rows of a day to per-minute records in two ordered
 * maps. A row that passes its reader's filter picks its record by minute of day and updates it in
 * file order, so open, close and last follow the order of the rows. Both readers share add_price,
 * which tracks open, high and low through the record's seen flag.
 */
#include "meeting/symbol_loader.hpp"

#include "meeting/day_rows.hpp"

namespace korvanta::meeting {

namespace {

// First price of the minute opens it; high and low follow with the NaN rule.
template <class Agg>
void add_price(Agg& agg, double price) {
    // A NaN first price stays as the open, while high and low move to the next real price.
    if (!agg.seen) {
        agg.open = agg.high = agg.low = price;
        agg.seen = true;
    }
    agg.high = max_nan_other(agg.high, price);
    agg.low = min_nan_other(agg.low, price);
}

void load_trades(const std::string& path, std::map<int64_t, RoleTradeAgg>& minutes) {
    // The previous-price memory belongs to the file, not to a minute.
    std::optional<double> previous_price;
    read_trade_rows(path, /*with_price=*/true, [&](const TradeRow& row) {
        const auto flag = static_cast<int32_t>(static_cast<uint32_t>(row.flag));  // its low 32 bits
        // Returns before the map lookup, whose operator[] would otherwise create an entry for a
        // minute with cancellations only.
        if (flag == kCancellationFlag) return;
        RoleTradeAgg& agg = minutes[minute_of_day(row.time)];
        const double p = row.price;
        add_price(agg, p);
        agg.close = p;
        agg.turnover += row.turnover;
        agg.volume += row.volume;
        agg.trade_count += 1.0;
        if (flag == kSellerInitiatedFlag) agg.sell_turnover += row.turnover;
        if (flag == kBuyerInitiatedFlag) agg.buy_turnover += row.turnover;
        // Ticks carry across minutes: 10.00 as the last price of 09:30 and 10.02 as the first of
        // 09:31 give 09:31 one up tick. An equal or NaN price counts as neither.
        if (previous_price) {
            if (p > *previous_price) agg.up_ticks += 1.0;
            if (p < *previous_price) agg.down_ticks += 1.0;
        }
        previous_price = p;
    });
}

void load_snapshots(const std::string& path, std::map<int64_t, RoleMarketAgg>& minutes) {
    read_snapshot_rows(path, /*with_level1=*/true, [&](const SnapshotRow& row) {
        if (row.last_prc <= 0.0) return;  // a NaN price is kept
        RoleMarketAgg& agg = minutes[minute_of_day(row.time)];
        add_price(agg, row.last_prc);
        agg.last = row.last_prc;
        agg.bid_vol1_sum += row.bid_vol1;
        agg.ask_vol1_sum += row.ask_vol1;
        agg.bid_vol10_sum += row.bid_vol10;
        agg.ask_vol10_sum += row.ask_vol10;
        agg.snapshot_count += 1;
    });
}

}  // namespace

SymbolData load_symbol_data(int32_t date, std::string_view code) {
    SymbolData data;
    data.symbol = std::string(code);
    const std::string trade_path = file_path(FileKind::Trade, date, code);
    const std::string snapshot_path = file_path(FileKind::Snapshot, date, code);
    load_trades(trade_path, data.trade_minutes);
    load_snapshots(snapshot_path, data.market_minutes);
    return data;
}

}  // namespace korvanta::meeting
