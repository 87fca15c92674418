// Feature matrices of agent trades on one stock-day's trade tape.
//
// The caller gives the tape as parallel arrays and each agent's trades as
// indices into it (with a direction and a volume per trade). From them come
// the per-trade rows (market context, first-in-first-out profit and loss,
// running performance ratios, synchronisation with other agents), the event
// matrix (those rows plus the trade-sequence columns), the time grid and,
// for a target agent among several, the parameter-axis matrix.
//
// Windows are binary searches bounded by the row they start from, so a tape
// whose stamps decrease gives empty windows, never a read outside the tape.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_simulator/agent_simulator.hpp"

namespace korvanta::agents::features {

// One tape entry; `turnover` is the caller's, not price * volume.
struct MarketTrade {
    int64_t timestamp_ns;
    double price;
    double volume;
    double turnover;
    int64_t bid_order_id;
    int64_t ask_order_id;
    int32_t flag;  // carried along, read by no feature
};

using Tape = std::span<const MarketTrade>;
using Trades = std::span<const AgentTrade>;

// The caller's arrays, of one length (checked by the caller); stamps are
// read as milliseconds or nanoseconds by the simulator's unit rule.
struct MarketArrays {
    std::span<const int64_t> timestamps;
    std::span<const double> prices;
    std::span<const double> volumes;
    std::span<const double> turnovers;
    std::span<const int32_t> flags;
    std::span<const int64_t> bid_order_ids;
    std::span<const int64_t> ask_order_ids;
};

std::vector<MarketTrade> build_market_trades(const MarketArrays& arrays);

// One agent's trades; ValueError (messages carry `label`) for an empty list,
// mismatched lengths, an index beyond the tape or a decreasing index.
std::vector<AgentTrade> build_agent_trades(std::span<const uint64_t> market_indices,
                                           std::span<const int32_t> directions, std::span<const double> volumes,
                                           Tape tape, std::string_view label);

// The tape in the window before row i (rows at or after stamp(i) - window,
// row i excluded) or after it (rows after i up to stamp(i) + window).
struct WindowStats {
    uint64_t count = 0;
    double volatility = 0.0;   // population deviation of the log returns
    double price_trend = 0.0;  // (last - first) / first
};

WindowStats compute_window_stats_by_index(Tape tape, size_t i, int64_t window_ns, bool backward);

// The per-trade row: market context, profit and loss, running ratios.
struct BaseFeatures {
    int64_t timestamp;
    double post_trade_price_trend;
    double order_id_diff;  // |bid - ask| of the tape row, exact beyond 63 bits
    uint64_t pre_trade_count;
    uint64_t post_trade_count;
    double price_deviation;
    double pre_trade_volatility;
    double post_trade_volatility;
    double sync_rate_same_direction;
    double max_drawdown;
    int64_t max_drawdown_duration;
    double profit_concentration;
    double gain_loss_ratio;
    double avg_holding_duration;
    double exposure_utilization;
    double trading_density;
    double sharpe_ratio;
    double sortino_ratio;
    double calmar_ratio;
    double cumulative_return;
    double excess_return;
    double current_position;
    double cumulative_volume;
};

constexpr size_t kBaseColumns = 23;
constexpr size_t kEventColumns = 32;
constexpr size_t kGridColumns = 11;
constexpr size_t kParamAxisColumns = 13;
// More bins than this are refused: the grid would not fit in memory.
constexpr uint64_t kMaxGridBins = 100'000'000;

// One row per agent trade. Without `other_agents` the synchronisation rate
// is 1.0; with them (possibly none) it is the share of the agents trading
// the same direction that trade it within half a window of the trade.
std::vector<BaseFeatures> compute_agent_features(Tape tape, Trades agent_trades, int64_t window_ns,
                                                 const std::vector<std::vector<AgentTrade>>* other_agents);

// Price move after each trade in the trade's direction, `horizon_ns` later.
std::vector<double> compute_forward_signed_impact(Trades agent_trades, Tape tape, int64_t horizon_ns);

// A row-major matrix with its column names.
struct FeatureMatrix {
    std::vector<double> values;
    size_t rows = 0;
    std::vector<std::string> names;
};

// The event matrix and the per-trade series the time grid aggregates.
struct EventFeatures {
    FeatureMatrix matrix;
    std::vector<double> signed_volumes;
    std::vector<double> direction_flips;
    std::vector<double> impact_1s;
    std::vector<double> impact_5s;
};

std::vector<std::string> get_base_feature_names();
std::vector<std::string> get_event_feature_names();
std::vector<std::string> get_time_grid_feature_names();
std::vector<std::string> get_param_axis_feature_names();

EventFeatures build_event_feature_array(std::span<const BaseFeatures> rows, Trades agent_trades, Tape tape);

// Bins of `grid_ns` from the bin of the earliest trade to that of the latest;
// ValueError naming grid_ms when there would be more than kMaxGridBins or
// the grid would not fit in physical memory.
FeatureMatrix build_time_grid_feature_array(Trades agent_trades, std::span<const BaseFeatures> rows,
                                            const EventFeatures& events, int64_t grid_ns);

// Around each target trade, the agents' signed flow along the parameter
// axis; ValueError when `params` does not hold one value per agent.
FeatureMatrix build_param_axis_feature_array(Trades target_trades, size_t target_index,
                                             const std::vector<std::vector<AgentTrade>>& all_trades,
                                             int64_t param_window_ns,
                                             const std::optional<std::vector<double>>& params);

}  // namespace korvanta::agents::features
