/*
 * Checks the minute grid and the per-minute tables that precompute_universe derives from symbol
 * data. The builders make one minute's aggregates, the tests store them under minute-of-day keys,
 * and results are read back as [member][slot]. Snapshots decide which minutes exist, while trades
 * supply prices and turnover only in those minutes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "error.hpp"
#include "meeting/universe.hpp"

namespace mt = korvanta::meeting;

namespace {

// Depth sums grow with `count`, so the mean per snapshot stays at the given size: book(10.0, 4, 1,
// 2) stores a bid sum of 8, which reads back as 4.
mt::RoleMarketAgg book(double price, double bid1, double ask1, uint64_t count = 1) {
    mt::RoleMarketAgg a;
    a.open = a.high = a.low = a.last = price;
    a.bid_vol1_sum = bid1 * static_cast<double>(count);
    a.ask_vol1_sum = ask1 * static_cast<double>(count);
    a.bid_vol10_sum = 2 * bid1 * static_cast<double>(count);
    a.ask_vol10_sum = 2 * ask1 * static_cast<double>(count);
    a.snapshot_count = count;
    a.seen = true;
    return a;
}

// The fixed shares give the ratios expected below: three quarters of the turnover is bought, and
// ticks of 3 up and 1 down give a bias of (3 - 1) / (3 + 1 + 1).
mt::RoleTradeAgg trades(double open, double high, double low, double close, double turnover) {
    mt::RoleTradeAgg t;
    t.open = open, t.high = high, t.low = low, t.close = close;
    t.turnover = turnover, t.volume = turnover / 10, t.trade_count = 2;
    t.buy_turnover = turnover * 0.75, t.sell_turnover = turnover * 0.25;
    t.up_ticks = 3, t.down_ticks = 1;
    t.seen = true;
    return t;
}

TEST(Grid, SlotsAndMinutesAgree) {
    for (int s = 0; s < mt::kGridSlots; ++s) EXPECT_EQ(mt::grid_slot(mt::slot_minute(s)), s);
    // These minutes lie just outside the two sessions. 570 to 690 gives 121 slots and 780 to 897
    // gives 118, together the 239 slots of the grid.
    for (int64_t minute : {565, 569, 691, 779, 898, 900}) EXPECT_FALSE(mt::grid_slot(minute)) << minute;
    EXPECT_EQ(mt::minute_of_day(113000000), 690);
    EXPECT_EQ(mt::minute_of_day(145700000), 897);
}

TEST(Universe, SnapshotMapDecidesWhichMinutesExist) {
    mt::SymbolData d;
    d.symbol = "A";
    d.market_minutes[600] = book(10.0, 4, 1, 2);                     // 10:00, slot 30, no trades
    d.market_minutes[601] = book(10.5, 1, 1);                        // slot 31 with trades
    d.trade_minutes[601] = trades(10.2, 10.6, 10.1, 10.4, 1000);
    d.trade_minutes[602] = trades(11, 11, 11, 11, 500);              // trades but no snapshot: missing
    d.market_minutes[565] = book(99, 1, 1);                          // call auction: outside the grid
    const mt::PrecomputedUniverse u = mt::precompute_universe({d}, "A");
    const mt::FilledRoleData& f = u.members[0];
    for (int m = 0; m < 30; ++m) {  // backward filled, returns 0
        EXPECT_EQ(f.close[m], 10.0);
        EXPECT_EQ(f.open[m], 10.0);
        EXPECT_EQ(f.bid_vol1[m], 4.0);
        EXPECT_EQ(u.minute_return[0][m], 0.0);
    }
    EXPECT_EQ(f.turnover[30], 0.0);
    // Where trades exist their prices win over the snapshot's 10.5.
    EXPECT_EQ(f.close[31], 10.4);
    EXPECT_EQ(f.open[31], 10.2);
    EXPECT_EQ(f.turnover[31], 1000.0);
    EXPECT_EQ(f.turnover[32], 0.0);     // trades without a snapshot do not count
    EXPECT_EQ(f.close[32], 10.4);       // forward filled
    EXPECT_EQ(f.close[238], 10.4);
    // The return runs from open to close within the minute, not from the previous close of 10.0.
    EXPECT_DOUBLE_EQ(u.minute_return[0][31], 10.4 / 10.2 - 1.0);
    // The range comes from the trades' high and low, but it is divided by 10.0, the close of slot
    // 30.
    EXPECT_EQ(u.minute_amplitude[0][31], (10.6 - 10.1) / (10.0 + 1e-6));
    EXPECT_DOUBLE_EQ(u.active_buy_share[0][31], 750.0 / (1000.0 + 1e-6));
    EXPECT_DOUBLE_EQ(u.tick_bias[0][31], 2.0 / 5.0);
    EXPECT_DOUBLE_EQ(u.level1_imbalance[0][30], 3.0 / (5.0 + 1e-6));
    EXPECT_DOUBLE_EQ(u.level10_imbalance[0][30], 6.0 / (10.0 + 1e-6));
    // Trailing mean at slot 31 over window 3: (0 + 0 + 1000) / 3.
    EXPECT_DOUBLE_EQ(u.turnover_burst.at(3)[0][31], 1000.0 / (1000.0 / 3 + 1e-6));
    EXPECT_DOUBLE_EQ(u.turnover_burst.at(8)[0][31], 1000.0 / (1000.0 / 8 + 1e-6));
    EXPECT_DOUBLE_EQ(u.trade_burst.at(5)[0][31], 2.0 / (2.0 / 5 + 1e-6));
    EXPECT_EQ(u.turnover_burst.at(3)[0][0], 0.0);
}

// Without a snapshot there is no price to fill from, so prices and the values derived from them
// stay NaN, while turnover and buy share are 0. Two members are named "A", and index 1 wins over
// index 2.
TEST(Universe, MemberWithoutSnapshotsIsNaNAndAnchorIsFirstMatch) {
    mt::SymbolData a, b, c;
    a.symbol = "B";
    a.trade_minutes[570] = trades(1, 1, 1, 1, 10);
    b.symbol = "A";
    b.market_minutes[570] = book(5, 1, 1);
    c.symbol = "A";
    const mt::PrecomputedUniverse u = mt::precompute_universe({a, b, c}, "A");
    EXPECT_EQ(u.anchor_index, 1u);
    EXPECT_EQ(u.member_count, 3u);
    EXPECT_EQ(u.minute_count, 239u);
    for (int m = 0; m < mt::kGridSlots; ++m) {
        EXPECT_TRUE(std::isnan(u.members[0].close[m]));
        EXPECT_EQ(u.members[0].turnover[m], 0.0);
        EXPECT_TRUE(std::isnan(u.minute_return[0][m]));
        EXPECT_TRUE(std::isnan(u.level10_imbalance[0][m]));
        EXPECT_EQ(u.active_buy_share[0][m], 0.0);
    }
    try {
        mt::precompute_universe({a}, "Z");
        FAIL();
    } catch (const korvanta::Error& e) {
        EXPECT_EQ(e.kind(), korvanta::ErrorKind::Value);
        EXPECT_STREQ(e.what(), "未找到锚点股票: Z");
    }
    EXPECT_THROW(mt::precompute_universe({}, "A"), korvanta::Error);
}

}  // namespace
