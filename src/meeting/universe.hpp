// One call's loaded stocks laid on the 239-slot trading-minute grid, with the
// stock-by-minute matrices the role features read.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/symbol_loader.hpp"

namespace korvanta::meeting {

using Series = std::vector<double>;   // kGridSlots values
using Matrix = std::vector<Series>;   // one row per member

struct FilledRoleData {
    std::string symbol;
    Series open, high, low, close;
    Series turnover, volume, trade_count, buy_turnover, sell_turnover, up_ticks, down_ticks;
    Series bid_vol1, ask_vol1, bid_vol10, ask_vol10;
};

inline constexpr std::array<size_t, 3> kBurstWindows{3, 5, 8};

struct PrecomputedUniverse {
    std::vector<FilledRoleData> members;
    Matrix minute_return, minute_amplitude, active_buy_share, tick_bias;
    Matrix level1_imbalance, level10_imbalance;
    std::map<size_t, Matrix> turnover_burst, trade_burst;
    size_t anchor_index = 0;
    size_t member_count = 0;
    size_t minute_count = kGridSlots;
};

// Minute of day of grid slot 0..238.
constexpr int64_t slot_minute(int slot) { return slot <= 120 ? 570 + slot : 780 + (slot - 121); }

// One member's series on the grid: the snapshot map decides which minutes
// exist; close and book means filled forward then backward.
FilledRoleData fill_role_data(const SymbolData& data);

// ValueError "未找到锚点股票: {}" when no member carries the anchor code.
PrecomputedUniverse precompute_universe(const std::vector<SymbolData>& loaded, std::string_view anchor);

}  // namespace korvanta::meeting
