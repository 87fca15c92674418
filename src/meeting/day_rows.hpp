// The one reader core of both peer meeting loaders: opens a stock's trade or
// snapshot file, looks its columns up by name and hands every row whose
// needed fields all parse to the caller, in file order. The loaders differ
// only in the columns they ask for and in what they keep of a row.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "error.hpp"
#include "meeting/header_csv.hpp"

namespace korvanta::meeting {

struct TradeRow {
    int64_t time = 0;
    int64_t flag = 0;
    double price = 0.0;  // 0.0 when the price column was not asked for
    double volume = 0.0;
    double turnover = 0.0;
};

struct SnapshotRow {
    int64_t time = 0;
    double last_prc = 0.0;
    double bid_vol1 = 0.0;  // level-1 volumes: 0.0 when not asked for
    double ask_vol1 = 0.0;
    double bid_vol10 = 0.0;
    double ask_vol10 = 0.0;
};

inline constexpr int64_t kCancellationFlag = 32;
inline constexpr int64_t kBuyerInitiatedFlag = 66;
inline constexpr int64_t kSellerInitiatedFlag = 83;

namespace detail {

inline std::optional<size_t> optional_column(const ColumnMap& map, bool wanted, const char* name,
                                             const std::string& path) {
    if (!wanted) return std::nullopt;
    return column_index(map, name, path);
}

// A wanted column's value into `out`; false when the field gives nothing.
inline bool read_f64(const Record& row, const std::optional<size_t>& column, double& out) {
    if (!column) return true;
    const auto value = parse_row_f64(row, *column);
    if (!value) return false;
    out = *value;
    return true;
}

// Runs the read of one file; a record too large for memory (a file that is
// no table, without line ends) is MemoryError naming the file.
template <class Read>
void naming_memory_refusal(const std::string& path, Read&& read) {
    try {
        read();
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::Memory, "内存不足: 读取CSV失败, file=" + path);
    }
}

}  // namespace detail

// Columns looked up in the order time, [price], volume, turnover, flag; the
// first one missing ends the read.
template <class OnRow>
void read_trade_rows_of(const std::string& path, bool with_price, OnRow&& on_row) {
    const auto csv = open_csv(FileKind::Trade, path);
    const ColumnMap map = csv_column_map(csv->header, path);
    const size_t time_col = column_index(map, "time", path);
    const auto price_col = detail::optional_column(map, with_price, "price", path);
    const size_t volume_col = column_index(map, "volume", path);
    const size_t turnover_col = column_index(map, "turnover", path);
    const size_t flag_col = column_index(map, "flag", path);
    Record record;
    while (csv->reader.next(record)) {
        TradeRow row;
        const auto flag = parse_row_i64(record, flag_col);
        if (!flag) continue;
        row.flag = *flag;
        const auto time = parse_row_i64(record, time_col);
        if (!time) continue;
        row.time = *time;
        if (!detail::read_f64(record, price_col, row.price)) continue;
        if (!detail::read_f64(record, volume_col, row.volume)) continue;
        if (!detail::read_f64(record, turnover_col, row.turnover)) continue;
        on_row(row);
    }
}

// Columns looked up in the order time, last_prc, [bid_vol1, ask_vol1],
// bid_vol10, ask_vol10.
template <class OnRow>
void read_snapshot_rows_of(const std::string& path, bool with_level1, OnRow&& on_row) {
    const auto csv = open_csv(FileKind::Snapshot, path);
    const ColumnMap map = csv_column_map(csv->header, path);
    const size_t time_col = column_index(map, "time", path);
    const size_t last_col = column_index(map, "last_prc", path);
    const auto bid1_col = detail::optional_column(map, with_level1, "bid_vol1", path);
    const auto ask1_col = detail::optional_column(map, with_level1, "ask_vol1", path);
    const auto bid10_col = std::optional<size_t>(column_index(map, "bid_vol10", path));
    const auto ask10_col = std::optional<size_t>(column_index(map, "ask_vol10", path));
    Record record;
    while (csv->reader.next(record)) {
        SnapshotRow row;
        if (!detail::read_f64(record, last_col, row.last_prc)) continue;
        const auto time = parse_row_i64(record, time_col);
        if (!time) continue;
        row.time = *time;
        if (!detail::read_f64(record, bid1_col, row.bid_vol1) || !detail::read_f64(record, ask1_col, row.ask_vol1) ||
            !detail::read_f64(record, bid10_col, row.bid_vol10) || !detail::read_f64(record, ask10_col, row.ask_vol10)) {
            continue;
        }
        on_row(row);
    }
}

// The rows of a trade or snapshot file, as the readers above give them; a
// record too large for memory ends the read as MemoryError naming the file.
template <class OnRow>
void read_trade_rows(const std::string& path, bool with_price, OnRow&& on_row) {
    detail::naming_memory_refusal(path, [&] { read_trade_rows_of(path, with_price, on_row); });
}

template <class OnRow>
void read_snapshot_rows(const std::string& path, bool with_level1, OnRow&& on_row) {
    detail::naming_memory_refusal(path, [&] { read_snapshot_rows_of(path, with_level1, on_row); });
}

}  // namespace korvanta::meeting
