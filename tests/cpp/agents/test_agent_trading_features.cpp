#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "agents/agent_trading_features/agent_trading_features.hpp"
#include "error.hpp"

namespace af = korvanta::agents::features;
using korvanta::agents::AgentTrade;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

std::vector<af::MarketTrade> tape_at(const std::vector<int64_t>& stamps, double price = 10.0) {
    std::vector<af::MarketTrade> tape;
    for (int64_t t : stamps) tape.push_back({t, price, 100.0, price * 100.0, 1, 2, 66});
    return tape;
}

std::vector<AgentTrade> trades_on(const std::vector<af::MarketTrade>& tape, const std::vector<uint64_t>& rows) {
    std::vector<AgentTrade> trades;
    for (uint64_t r : rows) trades.push_back({tape[r].timestamp_ns, r, 100.0, tape[r].price, 66});
    return trades;
}

TEST(AgentTradingFeatureWindows, RowBeyondTheTapeAndEdgesAreEmpty) {
    const auto tape = tape_at({0, kSecond, 2 * kSecond});
    EXPECT_EQ(af::compute_window_stats_by_index(tape, 3, kSecond, true).count, 0u);
    EXPECT_EQ(af::compute_window_stats_by_index(tape, 0, kSecond, true).count, 0u);
    EXPECT_EQ(af::compute_window_stats_by_index(tape, 2, kSecond, false).count, 0u);
    EXPECT_EQ(af::compute_window_stats_by_index(tape, 1, kSecond, false).count, 1u);
}

TEST(AgentTradingFeatureWindows, DecreasingStampsGiveEmptyWindows) {
    const auto tape = tape_at({5 * kSecond, 4 * kSecond, 3 * kSecond, 2 * kSecond});
    for (size_t i = 0; i < tape.size(); ++i) {
        EXPECT_LE(af::compute_window_stats_by_index(tape, i, kSecond, true).count, i);
        EXPECT_LE(af::compute_window_stats_by_index(tape, i, kSecond, false).count, tape.size() - 1 - i);
    }
}

TEST(AgentTradingFeatureGrid, OriginIsTheMultipleAtOrBelowANegativeStamp) {
    const auto tape = tape_at({-2'500'000'000, -1'000, 1'200'000'000});
    const auto trades = trades_on(tape, {0, 1, 2});
    const auto rows = af::compute_agent_features(tape, trades, kSecond, nullptr);
    const auto events = af::build_event_feature_array(rows, trades, tape);
    const auto grid = af::build_time_grid_feature_array(trades, rows, events, kSecond);
    ASSERT_EQ(grid.rows, 5u);  // bins from -3 s to 1 s
    EXPECT_EQ(grid.values[0], -3e9);
    EXPECT_EQ(grid.values[1], 1.0);   // -2.5 s
    EXPECT_EQ(grid.values[2 * af::kGridColumns + 1], 1.0);  // -1 us lies in [-1 s, 0)
    EXPECT_EQ(grid.values[4 * af::kGridColumns + 1], 1.0);
}

TEST(AgentTradingFeatureGrid, RefusesMoreBinsThanTheLimit) {
    const auto tape = tape_at({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()});
    const auto trades = trades_on(tape, {0, 1});
    const auto rows = af::compute_agent_features(tape, trades, kSecond, nullptr);
    const auto events = af::build_event_feature_array(rows, trades, tape);
    EXPECT_THROW(af::build_time_grid_feature_array(trades, rows, events, 1), korvanta::Error);
    EXPECT_EQ(af::build_time_grid_feature_array(trades, rows, events, std::numeric_limits<int64_t>::max()).rows, 4u);  // from -2 grids on
}

TEST(AgentTradingFeatureParamAxis, NoTargetTradesOrAgentsGiveNoRows) {
    const auto tape = tape_at({0, kSecond});
    const std::vector<std::vector<AgentTrade>> agents{trades_on(tape, {0})};
    EXPECT_EQ(af::build_param_axis_feature_array({}, 0, agents, kSecond, std::nullopt).rows, 0u);
    EXPECT_EQ(af::build_param_axis_feature_array(agents[0], 0, {}, kSecond, std::nullopt).rows, 0u);
    const std::vector<double> nan_only{std::nan("")};
    const auto axis = af::build_param_axis_feature_array(agents[0], 0, agents, kSecond, nan_only);
    EXPECT_EQ(axis.rows, 1u);
    EXPECT_EQ(axis.values[12], 1.0);  // the target's own flow ranks it first
}

}  // namespace
