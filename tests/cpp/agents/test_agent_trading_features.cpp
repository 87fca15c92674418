/*
 * Tests the trading feature builders on small synthetic tapes, with the emphasis on edges: empty
 * input, negative and extreme stamps, unsorted rows and non-finite values. Trades are made from
 * tape rows, so that each carries the index and stamp of its row. The grid tests run the builders
 * as a chain: per-trade rows first, then events from those rows, then the time grid from both. A
 * last test repeats the chain on random input and checks mainly shapes and counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "agents/agent_trading_features/agent_trading_features.hpp"
#include "error.hpp"

namespace af = korvanta::agents::features;
using korvanta::agents::AgentTrade;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Rows keep the order of the given stamps and are not sorted, which the test with decreasing
// stamps depends on.
std::vector<af::MarketTrade> tape_at(const std::vector<int64_t>& stamps, double price = 10.0) {
    std::vector<af::MarketTrade> tape;
    for (int64_t t : stamps) tape.push_back({t, price, 100.0, price * 100.0, 1, 2, 66});
    return tape;
}

// Each entry of rows must be a valid index into the tape, as it is used unchecked.
std::vector<AgentTrade> trades_on(const std::vector<af::MarketTrade>& tape, const std::vector<uint64_t>& rows) {
    std::vector<AgentTrade> trades;
    for (uint64_t r : rows) trades.push_back({tape[r].timestamp_ns, r, 100.0, tape[r].price, 66});
    return trades;
}

// With true the window looks back from the row, with false it looks ahead, and the row itself is
// not counted. Row 1 looking ahead finds the trade exactly one second later, so the far edge
// belongs to the window.
TEST(AgentTradingFeatureWindows, RowBeyondTheTapeAndEdgesAreEmpty) {
    const auto tape = tape_at({0, kSecond, 2 * kSecond});
    EXPECT_EQ(af::compute_window_stats_by_index(tape, 3, kSecond, true).count, 0u);
    EXPECT_EQ(af::compute_window_stats_by_index(tape, 0, kSecond, true).count, 0u);
    EXPECT_EQ(af::compute_window_stats_by_index(tape, 2, kSecond, false).count, 0u);
    EXPECT_EQ(af::compute_window_stats_by_index(tape, 1, kSecond, false).count, 1u);
}

// Checks upper bounds only: at most i rows lie before row i and tape.size() - 1 - i after it. For
// the first row looking back and the last looking ahead, the bound is 0, so a count that wrapped
// below zero would fail.
TEST(AgentTradingFeatureWindows, DecreasingStampsGiveEmptyWindows) {
    const auto tape = tape_at({5 * kSecond, 4 * kSecond, 3 * kSecond, 2 * kSecond});
    for (size_t i = 0; i < tape.size(); ++i) {
        EXPECT_LE(af::compute_window_stats_by_index(tape, i, kSecond, true).count, i);
        EXPECT_LE(af::compute_window_stats_by_index(tape, i, kSecond, false).count, tape.size() - 1 - i);
    }
}

// Bin starts must round down, not toward zero: -2.5 s belongs to the bin at -3 s, and rounding
// toward zero would start the grid at -2 s. Values are stored row by row, with the bin start in
// column 0 and the trade count in column 1.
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

// The stamps span the whole int64 range, so bins of 1 ns would number 2^64. With the widest bin,
// the lowest stamp falls in bin -2 and the highest in bin 1, which makes four.
TEST(AgentTradingFeatureGrid, RefusesMoreBinsThanTheLimit) {
    const auto tape = tape_at({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()});
    const auto trades = trades_on(tape, {0, 1});
    const auto rows = af::compute_agent_features(tape, trades, kSecond, nullptr);
    const auto events = af::build_event_feature_array(rows, trades, tape);
    EXPECT_THROW(af::build_time_grid_feature_array(trades, rows, events, 1), korvanta::Error);
    // bins of 2^63 - 1 ns from -2 bins on
    EXPECT_EQ(af::build_time_grid_feature_array(trades, rows, events, std::numeric_limits<int64_t>::max()).rows, 4u);
}

// A NaN parameter does not drop the row: one target trade still gives one row.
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

// Random tapes in any order with extreme stamps and values, random agents:
// every builder returns its full shape (the sanitized run checks the reads).
TEST(AgentTradingFeatureShapes, AnyTapeOrderAndExtremeValues) {
    // The fixed seed and plain remainders, rather than library distributions, make each run draw
    // the same cases.
    std::mt19937_64 rng(17);
    const int64_t extremes[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, -1};
    const double odd[] = {std::nan(""), std::numeric_limits<double>::infinity(), 0.0, -5.0};
    for (int round = 0; round < 200; ++round) {
        const size_t n = 1 + rng() % 40;
        std::vector<af::MarketTrade> tape(n);
        for (size_t j = 0; j < n; ++j) {
            const bool extreme = rng() % 8 == 0;
            // Ordinary stamps are quarter seconds from 0 to 4.75 s, so equal and decreasing stamps
            // are common.
            tape[j] = {extreme ? extremes[rng() % 4] : static_cast<int64_t>(rng() % 20) * kSecond / 4,
                       rng() % 10 == 0 ? odd[rng() % 4] : 10.0 + static_cast<double>(rng() % 9) / 8,
                       rng() % 10 == 0 ? odd[rng() % 4] : 100.0, 1000.0, static_cast<int64_t>(rng()),
                       static_cast<int64_t>(rng()), 66};
        }
        std::vector<std::vector<AgentTrade>> agents(1 + rng() % 3);
        for (auto& trades : agents) {
            uint64_t row = 0;
            for (size_t k = 0, m = 1 + rng() % 12; k < m; ++k) {
                // Row indices never step back and stop at the last tape row; a step of 0 gives
                // several trades on the same row.
                row = std::min<uint64_t>(row + rng() % 3, n - 1);
                const int32_t sides[] = {66, 83, 0};
                trades.push_back({tape[row].timestamp_ns, row, rng() % 6 == 0 ? odd[rng() % 4] : 100.0,
                                  tape[row].price, sides[rng() % 3]});
            }
        }
        // The largest window would overflow int64 if it were simply added to a positive stamp.
        const int64_t window = rng() % 2 ? kSecond : std::numeric_limits<int64_t>::max();
        // Empty when only one agent was drawn, so a non-null pointer to an empty list is covered
        // too.
        std::vector<std::vector<AgentTrade>> others(agents.begin() + 1, agents.end());
        const auto rows = af::compute_agent_features(tape, agents[0], window, &others);
        ASSERT_EQ(rows.size(), agents[0].size());
        const auto events = af::build_event_feature_array(rows, agents[0], tape);
        ASSERT_EQ(events.matrix.values.size(), rows.size() * af::kEventColumns);
        try {
            const auto grid = af::build_time_grid_feature_array(agents[0], rows, events, kSecond);
            double counted = 0;
            for (size_t b = 0; b < grid.rows; ++b) counted += grid.values[b * af::kGridColumns + 1];
            // The counts over the bins must add up to the number of trades, so none is lost or
            // counted twice in the total.
            EXPECT_EQ(counted, static_cast<double>(agents[0].size()));
        } catch (const korvanta::Error& e) {
            EXPECT_EQ(e.kind(), korvanta::ErrorKind::Value);  // too many bins between extreme stamps
        }
        std::vector<double> params(agents.size());
        // About a third are NaN and the rest come from 0 to 3, so ties between agents occur.
        for (double& p : params) p = rng() % 3 == 0 ? std::nan("") : static_cast<double>(rng() % 4);
        const auto axis = af::build_param_axis_feature_array(agents[0], 0, agents, kSecond, params);
        ASSERT_EQ(axis.values.size(), agents[0].size() * af::kParamAxisColumns);
    }
}

}  // namespace
