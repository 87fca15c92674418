// The extra interaction-validation factors of agent trades: six blocks per
// agent (horizon windows, excursion path shape, one-second outcome sequence,
// state-conditioned outcomes, return tails, cross-agent agreement) and the
// agent-pair factors, built on the shared pieces of factor_pieces.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "agents/agent_validation/factor_pieces.hpp"

namespace korvanta::agents::validation {

// What the extra factors read of one call: the tape, the level-1 series
// prepared by the main computation, the agents' positions and signs, and the
// forward tables with their horizons.
struct ExtraInputs {
    std::span<const int64_t> market_timestamps;
    std::span<const double> market_prices;
    std::span<const double> market_volumes;
    std::span<const int32_t> market_flags;
    size_t snapshot_count = 0;                  // usable level-1 rows
    std::span<const double> l1_imbalance;
    std::span<const size_t> trade_snapshot_row;  // per trade
    std::span<const double> ob_bid_vol1;
    std::span<const double> ob_ask_vol1;
    std::span<const double> ob_bid_prc1;
    std::span<const double> ob_ask_prc1;
    std::span<const int64_t> bid_order_ids;
    std::span<const int64_t> ask_order_ids;
    std::span<const std::vector<int64_t>> per_agent_market_indices;
    std::span<const std::vector<double>> direction_signs;  // +1, -1, 0 per agent trade
    const ForwardTables* forward = nullptr;
    std::span<const double> fwd_horizons_sec;
};

// Ten market features per trade: sigma_300s, trend_z_300s, vwap_gap_300s,
// day_range_position, volume_rate_to_sigma, buy_share_1s, relative_spread,
// book_imbalance, volume_to_depth_1s, order_id_gap.
inline constexpr size_t kMarketFeatures = 10;
using MarketState = std::array<std::vector<double>, kMarketFeatures>;
MarketState market_state(const ExtraInputs& in);

// 238 values per agent, then 7 per pair of agents (a < b, pairs in the
// order (0,1), (0,2), ..., (1,2), ...). Agent block offsets: 0-29 horizon
// windows, 30-59 excursion path shape, 60-68 one-second outcome sequence,
// 69-228 state-conditioned outcomes, 229-232 one-second return tails,
// 233-237 cross-agent agreement. Expects at least 10 trades, positions below
// the tape length and a sign for every agent trade.
inline constexpr size_t kExtraPerAgent = 238;
inline constexpr size_t kExtraPerPair = 7;
std::vector<double> compute_extra_factors(const ExtraInputs& in);

}  // namespace korvanta::agents::validation
