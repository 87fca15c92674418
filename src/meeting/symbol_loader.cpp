#include "meeting/symbol_loader.hpp"

#include <array>

#include "meeting/header_csv.hpp"

namespace korvanta::meeting {

namespace {

template <size_t N>
std::array<size_t, N> required_columns(const OpenedCsv& csv, const std::array<std::string_view, N>& names) {
    const ColumnMap map = csv_column_map(csv.header, csv.path);
    std::array<size_t, N> columns{};
    for (size_t i = 0; i < N; ++i) columns[i] = column_index(map, names[i], csv.path);
    return columns;
}

constexpr int32_t kCancellation = 32;
constexpr int32_t kBuyerInitiated = 66;
constexpr int32_t kSellerInitiated = 83;

// First price of the minute opens it; high and low follow with the NaN rule.
template <class Agg>
void add_price(Agg& agg, double price) {
    if (!agg.seen) {
        agg.open = agg.high = agg.low = price;
        agg.seen = true;
    }
    agg.high = max_nan_other(agg.high, price);
    agg.low = min_nan_other(agg.low, price);
}

void load_trades(const std::string& path, std::map<int64_t, RoleTradeAgg>& minutes) {
    const auto csv = open_csv(FileKind::Trade, path);
    const auto col = required_columns<5>(*csv, {"time", "price", "volume", "turnover", "flag"});
    std::optional<double> previous_price;
    Record row;
    while (csv->reader.next(row)) {
        const auto flag_value = parse_row_i64(row, col[4]);
        if (!flag_value) continue;
        const auto flag = static_cast<int32_t>(static_cast<uint32_t>(*flag_value));
        if (flag == kCancellation) continue;
        const auto time = parse_row_i64(row, col[0]);
        if (!time) continue;
        const auto price = parse_row_f64(row, col[1]);
        const auto volume = parse_row_f64(row, col[2]);
        const auto turnover = parse_row_f64(row, col[3]);
        if (!price || !volume || !turnover) continue;

        RoleTradeAgg& agg = minutes[minute_of_day(*time)];
        const double p = *price;
        add_price(agg, p);
        agg.close = p;
        agg.turnover += *turnover;
        agg.volume += *volume;
        agg.trade_count += 1.0;
        if (flag == kSellerInitiated) agg.sell_turnover += *turnover;
        if (flag == kBuyerInitiated) agg.buy_turnover += *turnover;
        if (previous_price) {
            if (p > *previous_price) agg.up_ticks += 1.0;
            if (p < *previous_price) agg.down_ticks += 1.0;
        }
        previous_price = p;
    }
}

void load_snapshots(const std::string& path, std::map<int64_t, RoleMarketAgg>& minutes) {
    const auto csv = open_csv(FileKind::Snapshot, path);
    const auto col = required_columns<6>(
        *csv, {"time", "last_prc", "bid_vol1", "ask_vol1", "bid_vol10", "ask_vol10"});
    Record row;
    while (csv->reader.next(row)) {
        const auto last = parse_row_f64(row, col[1]);
        if (!last || *last <= 0.0) continue;
        const auto time = parse_row_i64(row, col[0]);
        if (!time) continue;
        const auto bid1 = parse_row_f64(row, col[2]);
        const auto ask1 = parse_row_f64(row, col[3]);
        const auto bid10 = parse_row_f64(row, col[4]);
        const auto ask10 = parse_row_f64(row, col[5]);
        if (!bid1 || !ask1 || !bid10 || !ask10) continue;

        RoleMarketAgg& agg = minutes[minute_of_day(*time)];
        const double p = *last;
        add_price(agg, p);
        agg.last = p;
        agg.bid_vol1_sum += *bid1;
        agg.ask_vol1_sum += *ask1;
        agg.bid_vol10_sum += *bid10;
        agg.ask_vol10_sum += *ask10;
        agg.snapshot_count += 1;
    }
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
