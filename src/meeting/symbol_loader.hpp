// One stock's level-2 trade and snapshot files of a date turned into
// per-minute aggregates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::meeting {

inline constexpr int kGridSlots = 239;

// Minute of day of a HHMMSSmmm clock time, computed in 64 bits so that a
// garbage time can never wrap into a trading minute.
constexpr int64_t minute_of_day(int64_t time) {
    return (time / 10'000'000) * 60 + (time / 100'000) % 100;
}

// Slot 0..238 of the trading-minute grid (09:30-11:30, 13:00-14:57), or
// nothing for any other minute.
constexpr std::optional<int> grid_slot(int64_t minute) {
    if (minute >= 570 && minute <= 690) return static_cast<int>(minute - 570);
    if (minute >= 780 && minute <= 897) return static_cast<int>(minute - 780 + 121);
    return std::nullopt;
}

struct RoleTradeAgg {
    double open = 0.0, high = 0.0, low = 0.0, close = 0.0;
    double turnover = 0.0, volume = 0.0, trade_count = 0.0;
    double buy_turnover = 0.0, sell_turnover = 0.0;
    double up_ticks = 0.0, down_ticks = 0.0;
    bool seen = false;
};

struct RoleMarketAgg {
    double open = 0.0, high = 0.0, low = 0.0, last = 0.0;
    double bid_vol1_sum = 0.0, ask_vol1_sum = 0.0;
    double bid_vol10_sum = 0.0, ask_vol10_sum = 0.0;
    uint64_t snapshot_count = 0;
    bool seen = false;
};

// Every minute that occurs in the files has its entry, also minutes outside
// the grid; the grid picks its own.
struct SymbolData {
    std::string symbol;
    std::map<int64_t, RoleTradeAgg> trade_minutes;
    std::map<int64_t, RoleMarketAgg> market_minutes;
};

// Reads the trade file whole, closes it, then the snapshot file. Errors of
// opening, header and columns end the load.
SymbolData load_symbol_data(int32_t date, std::string_view code);

// High/low update where a NaN on either side yields the other value.
inline double max_nan_other(double a, double b) {
    if (a != a) return b;
    if (b != b) return a;
    return a > b ? a : b;
}
inline double min_nan_other(double a, double b) {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? a : b;
}

}  // namespace korvanta::meeting
