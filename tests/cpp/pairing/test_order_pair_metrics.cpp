/*
 * Checks how order numbers of two days are paired, how trades are aggregated into orders, and the
 * metrics computed around a point in time. Records are built in any order and sorted by time
 * before a metric sees them; aggregation takes them as they stand. Window metrics then look at
 * trades before or after the given time and fall back to a neutral value when too few remain. The
 * last part runs the whole pipeline on level-2 records.
 */
#include "pairing/order_pair_metrics.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace op = korvanta::order_pair;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the pairing table. `name` becomes part of the test name, so it must be unique and
// hold only letters, digits and underscores.
struct PairCase {
    const char* name;
    std::vector<int64_t> today, yesterday;
    double tolerance;
    std::vector<op::OrderPair> want;
};

class FindPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(FindPairs, MatchesNearestWithinWindow) {
    const PairCase& c = GetParam();
    // The comparison includes the order of the pairs, which follows today's keys.
    EXPECT_EQ(op::find_pairs(c.today, c.yesterday, c.tolerance), c.want);
}

// A key k searches the inclusive range from k * (1 - tolerance) to k * (1 + tolerance), both ends
// truncated to integers. For 999 and 0.001 the low end 998.001 becomes 998, so 998 pairs; for 1000
// the high end falls just short of 1001, so 1001 does not. With -1000 or a negative tolerance the
// low end lies above the high end and nothing matches. Yesterday's keys may be unsorted and may
// serve several of today's keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindPairs,
    ::testing::Values(
        // 1,000,000 x 1.001 is 1,000,999.999... in doubles: 1,001,000 lies outside.
        PairCase{"upper_bound_truncates", {1'000'000}, {1'001'000}, 0.001, {}},
        PairCase{"upper_bound_included", {1'000'000}, {1'000'999}, 0.001, {{1'000'000, 1'000'999}}},
        PairCase{"lower_bound_included", {1'000'000}, {999'000}, 0.001, {{1'000'000, 999'000}}},
        PairCase{"below_lower_bound", {1'000'000}, {998'999}, 0.001, {}},
        PairCase{"small_key_window", {1000, 999}, {998, 1001}, 0.001, {{999, 998}}},
        PairCase{"tie_takes_smaller_key", {1000}, {1005, 995}, 0.01, {{1000, 995}}},
        PairCase{"nearest_wins", {1000}, {992, 1003, 1009}, 0.01, {{1000, 1003}}},
        PairCase{"zero_tolerance_equal_only", {100, 101}, {101, 102}, 0.0, {{101, 101}}},
        PairCase{"negative_key_never_pairs", {-1000}, {-1000, -999, -1001}, 0.001, {}},
        PairCase{"zero_pairs_only_zero", {0}, {0, 1}, 0.5, {{0, 0}}},
        PairCase{"negative_tolerance", {1000}, {1000}, -0.001, {}},
        PairCase{"empty_yesterday", {1, 2}, {}, 0.1, {}},
        PairCase{"empty_today", {}, {1, 2}, 0.1, {}},
        PairCase{"today_order_kept", {300, 100, 200}, {100, 200, 300}, 0.0, {{300, 300}, {100, 100}, {200, 200}}},
        PairCase{"partner_shared", {1000, 1002}, {1001}, 0.01, {{1000, 1001}, {1002, 1001}}},
        PairCase{"repeated_today_key", {50, 50}, {50}, 0.0, {{50, 50}, {50, 50}}},
        PairCase{"wide_tolerance_reaches_zero", {10}, {0, 30}, 1.0, {{10, 0}}},
        // Extreme keys: the distance overflows signed 64 bits but still orders.
        PairCase{"extreme_keys", {std::numeric_limits<int64_t>::max()},
                 {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max() - 5}, 3.0,
                 {{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 5}}},
        PairCase{"nan_tolerance_window_is_zero_for_every_key", {0, 5}, {0, 5}, kNaN, {{0, 0}, {5, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The argument order differs from the record: the flag comes before the two order numbers here but
// last in the record, and the turnover is derived from price and volume.
op::WideTradeRecord trade(double t, double price, double volume, int32_t flag, int64_t bid, int64_t ask) {
    return {t, price, volume, price * volume, bid, ask, flag};
}

op::SortedTrades sorted(std::vector<op::WideTradeRecord> r) { return op::SortedTrades::from_records(std::move(r)); }

// Trades at the given times and prices, volume 1, flag 66, bid order = index + 1.
op::SortedTrades tape(const std::vector<double>& times, const std::vector<double>& prices) {
    // Empty `prices` puts each trade at 10. The bid numbers rise from 1, so each trade can be told
    // apart.
    std::vector<op::WideTradeRecord> r;
    for (size_t i = 0; i < times.size(); ++i)
        r.push_back(trade(times[i], prices.empty() ? 10.0 : prices[i], 1.0, 66, int64_t(i + 1), 0));
    return sorted(std::move(r));
}

TEST(SortedTrades, StableByTimeAndNaNLast) {
    auto s = sorted({trade(2, 1, 1, 66, 1, 0), trade(kNaN, 2, 1, 66, 2, 0), trade(1, 3, 1, 66, 3, 0),
                     trade(2, 4, 1, 66, 4, 0)});
    // The two trades at time 2 keep their input order, 1 before 4. NaN needs an explicit place in
    // the ordering, because a plain less-than on it would break the sort's requirements.
    EXPECT_EQ(s.bid_orders, (std::vector<int64_t>{3, 1, 4, 2}));
    EXPECT_TRUE(std::isnan(s.times.back()));
}

TEST(AggregateOrders, ActiveSideKeysAndFirstTradeSide) {
    const std::vector<op::WideTradeRecord> r = {
        trade(5, 10, 100, 66, 7, 8),  // buy order 7
        trade(3, 11, 200, 83, 9, 7),  // ask 7 joins order 7, which stays a buy
        trade(4, 12, 100, 32, 1, 2),  // other flags select the ask order: sell 2
    };
    // Flag 66 files a trade under its bid order and other flags under its ask order, so each trade
    // counts once. The side comes from the first record in input order, not the earliest in time:
    // the trade at 5 decides it although another happened at 3.
    const op::OrderMap m = op::aggregate_orders(r);
    ASSERT_EQ(m.size(), 2u);
    const op::OrderInfo& o = m.at(7);
    EXPECT_TRUE(o.is_buy);
    EXPECT_EQ(o.trade_count, 2u);
    // First and last are the minimum and maximum of the times, here 3 and 5, and the middle is
    // their mean. Input need not be sorted.
    EXPECT_EQ(o.first_time, 3);
    EXPECT_EQ(o.last_time, 5);
    EXPECT_EQ(o.mid_time, 4);
    EXPECT_EQ(o.counterparty_sum, 8 + 9);
    EXPECT_EQ(o.buy_amount, 1000.0);
    EXPECT_EQ(o.sell_amount, 2200.0);
    // The average price divides the combined turnover of both sides by the combined volume, 3200 /
    // 300.
    EXPECT_DOUBLE_EQ(o.vwap, (1000.0 + 2200.0) / 300.0);
    EXPECT_FALSE(m.at(2).is_buy);
}

TEST(AggregateOrders, BothSidesDecideSideByAmount) {
    const std::vector<op::WideTradeRecord> r = {
        trade(1, 10, 100, 83, 5, 6),  // 5 first seen as bid, seller-initiated 1000
        trade(2, 10, 300, 66, 6, 5),  // 5 as ask, buyer-initiated 3000 -> buy
        trade(3, 10, 100, 32, 9, 9),  // same number on both sides: added twice
        trade(4, 10, 100, 83, 3, 4),  // 3 first seen as bid, only seller-initiated -> sell
    };
    // In this variant each trade counts for both its bid and its ask order. Order 5 collects 1000
    // seller-initiated and 3000 buyer-initiated, so the larger amount makes it a buy, whichever
    // side it was first seen on.
    const op::OrderMap m = op::aggregate_orders_v2(r);
    EXPECT_TRUE(m.at(5).is_buy);
    EXPECT_TRUE(m.at(6).is_buy);  // first seen as ask, mostly buyer-initiated amount
    EXPECT_FALSE(m.at(3).is_buy);
    EXPECT_EQ(m.at(5).trade_count, 2u);
    EXPECT_EQ(m.at(9).trade_count, 2u);
    EXPECT_TRUE(m.at(9).is_buy);  // no 66/83 trades
    EXPECT_DOUBLE_EQ(m.at(9).total_volume, 200);
}

TEST(AggregateOrders, ZeroVolumeGivesNonFiniteVwap) {
    // The price is turnover over volume without a check for zero: 0 / 0 gives NaN and 5 / 0 gives
    // infinity. Code that reads it has to expect both.
    const std::vector<op::WideTradeRecord> r = {{1, 10, 0, 0, 1, 2, 66}, {1, 10, 0, 5, 3, 4, 66}};
    const op::OrderMap m = op::aggregate_orders(r);
    EXPECT_TRUE(std::isnan(m.at(1).vwap));
    EXPECT_TRUE(std::isinf(m.at(3).vwap));
}

TEST(WindowFunctions, WindowBoundsAndFallbacks) {
    // Trades at exactly x belong to neither window side; x + 10 belongs after,
    // x - 10 belongs before.
    const auto s = tape({0, 10, 20}, {10, 11, 12});
    // The last argument is the reference price: 12 / 10 - 1 = 0.2. The trade at 10 itself is left
    // out, otherwise its 11 would be in the window too.
    EXPECT_DOUBLE_EQ(op::calculate_impact1(s, 10, 10.0), 0.2);  // only the trade at 20
    EXPECT_DOUBLE_EQ(op::calculate_impact1(s, 20, 10.0), 0.0);  // last trade: empty window
    EXPECT_DOUBLE_EQ(op::calculate_impact2(s, 20, 10.0), 0.0);
    EXPECT_DOUBLE_EQ(op::calculate_price_radiation(s, 20, 2.0), 0.0);
    EXPECT_DOUBLE_EQ(op::calculate_order_trend(s, true, 20), 0.0);
    EXPECT_DOUBLE_EQ(op::calculate_price_radiation(s, 0, 0.0), 0.0);
    // The price range 11 - 10 is divided by the last argument, 4. With 0 there, the function
    // returns 0 instead of dividing.
    EXPECT_DOUBLE_EQ(op::calculate_price_radiation(tape({1, 2, 3}, {10, 11, 10.5}), 0, 4.0), 0.25);
    // [x - 10, x): for x = 10 the trade at 0 counts, the one at 10 does not.
    EXPECT_DOUBLE_EQ(op::calculate_buy_ratio_before(s, 10), 1.0);
    // No trade lies before 0, so the ratio falls back to an even 0.5 rather than 0.
    EXPECT_DOUBLE_EQ(op::calculate_buy_ratio_before(s, 0), 0.5);
}

TEST(WindowFunctions, ImpactSignAndNearestLaterTrade) {
    // The size is the largest deviation from the reference, here 9.7 against 10. The sign comes
    // from the last trade in the window: 10.05 ends above 10 and gives +0.03, while 9.95 gives
    // -0.03.
    const auto up = tape({1, 2, 3}, {10.1, 9.7, 10.05});
    EXPECT_NEAR(op::calculate_impact1(up, 0, 10.0), 0.03, 1e-12);
    const auto down = tape({1, 2, 3}, {10.1, 9.7, 9.95});
    EXPECT_NEAR(op::calculate_impact1(down, 0, 10.0), -0.03, 1e-12);
    // x + 4 and x + 16 are both 6 s from x + 10: the earlier one is taken.
    EXPECT_DOUBLE_EQ(op::calculate_impact2(tape({4, 16}, {11, 12}), 0, 10.0), 0.1);
    // A trade 25 seconds past the target still counts, because the search for the nearest later
    // trade is not limited to the window.
    EXPECT_DOUBLE_EQ(op::calculate_impact2(tape({35}, {12}), 0, 10.0), 0.2);
    EXPECT_DOUBLE_EQ(op::calculate_impact2(tape({5, 9, 30}, {11, 12, 13}), 0, 10.0), 0.2);
}

TEST(WindowFunctions, OrderTrendIsPearsonOfActiveNumbers) {
    std::vector<op::WideTradeRecord> r = {trade(1, 10, 1, 66, 5, 0), trade(2, 10, 1, 83, 0, 100),
                                          trade(3, 10, 1, 66, 7, 0), trade(4, 10, 1, 66, 9, 0)};
    const auto s = sorted(r);
    // The buy numbers 5, 7, 9 occur at uneven times 1, 3, 4, so a correlation of exactly 1 shows
    // that they are set against their position in the sequence, not the time.
    EXPECT_DOUBLE_EQ(op::calculate_order_trend(s, true, 0), 1.0);
    EXPECT_DOUBLE_EQ(op::calculate_order_trend(s, false, 0), 0.0);  // one sell trade
    const auto flat = sorted({trade(1, 10, 1, 66, 5, 0), trade(2, 10, 1, 66, 5, 0)});
    // Equal numbers have no variance, so the correlation is undefined and 0 is returned.
    EXPECT_DOUBLE_EQ(op::calculate_order_trend(flat, true, 0), 0.0);
}

op::OrderInfo span(int64_t id, double first, double last) {
    op::OrderInfo o;
    o.order_id = id;
    o.first_time = first;
    o.last_time = last;
    return o;
}

TEST(ShadowOrders, BackwardScanStopsAtFirstEndedOrder) {
    op::OrderMap m;
    m.emplace(1, span(1, 0, 10));  // A
    m.emplace(2, span(2, 5, 6));   // B
    m.emplace(3, span(3, 8, 20));  // C
    // Orders are scanned by start time. From C, which starts at 8, the backward scan meets B
    // first; B ended at 6, so the scan stops before it reaches A. The relation is therefore not
    // symmetric: A lists C, but C does not list A.
    const op::ShadowMap s = op::compute_shadow_orders(m);
    EXPECT_EQ(s.at(1), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(s.at(2), (std::vector<int64_t>{1}));
    EXPECT_TRUE(s.at(3).empty());  // A overlaps C but lies behind B
}

TEST(MarketMeasures, IntervalCv) {
    EXPECT_DOUBLE_EQ(op::calculate_interval_cv_market(std::vector<double>{0, 1, 2, 3}, 5), 0.0);
    // The gaps are 1 and 2, with mean 1.5 and population deviation 0.5, which gives 1/3. Equal
    // times make the mean gap 0, and that case returns 0 instead of dividing.
    EXPECT_NEAR(op::calculate_interval_cv_market(std::vector<double>{0, 1, 3}, 5), 1.0 / 3.0, 1e-15);
    EXPECT_DOUBLE_EQ(op::calculate_interval_cv_market(std::vector<double>{2, 2, 2, 2}, 5), 0.0);
    EXPECT_DOUBLE_EQ(op::calculate_interval_cv_market(std::vector<double>{0, 1, 3}, 0), 0.0);
}

TEST(MarketMeasures, LempelZivPhrases) {
    std::vector<op::WideTradeRecord> r;
    const double prices[] = {10, 11, 12, 13, 12};
    for (int i = 0; i < 5; ++i) r.push_back(trade(i, prices[i], i + 1, 66, 1, 2));
    // Five prices give four moves: up, up, up, down. They split into the phrases up, up-up and
    // down, so the result is 3 * log2(4) / 4 = 1.5. Four flat trades give three equal moves and
    // two phrases.
    EXPECT_DOUBLE_EQ(op::calculate_lz_complexity_market(sorted(r), 100), 1.5);
    std::vector<op::WideTradeRecord> flat(4, trade(0, 10, 1, 66, 1, 2));
    for (int i = 0; i < 4; ++i) flat[i].time_sec = i;
    EXPECT_NEAR(op::calculate_lz_complexity_market(sorted(flat), 100), 2 * std::log2(3.0) / 3, 1e-15);
}

TEST(MarketMeasures, TrailingWindowKeepsLast100Trades) {
    // 150 trades: the first 50 (seller-initiated) fall out of the window.
    std::vector<op::WideTradeRecord> r;
    for (int i = 0; i < 150; ++i) r.push_back(trade(i, 10, 1, i < 50 ? 83 : 66, 1, 2));
    const auto s = sorted(r);
    EXPECT_DOUBLE_EQ(op::calculate_predation_pressure_market(s, 1000), 1.0);
    EXPECT_DOUBLE_EQ(op::calculate_predation_pressure_market(s, 0), 0.5);    // nothing before
    EXPECT_DOUBLE_EQ(op::calculate_fractal_dimension_market(s, 0), 0.0);
    EXPECT_DOUBLE_EQ(op::calculate_lz_complexity_market(s, 0), 0.0);
    // The trades at 0 to 99 count, 50 of each kind. Including the trade at exactly 100 would shift
    // the window by one and give 0.51.
    EXPECT_DOUBLE_EQ(op::calculate_predation_pressure_market(s, 100), 50.0 / 100.0);
}

TEST(MarketMeasures, HurstNeedsTenTradesAfter) {
    std::vector<double> times, prices;
    // Nine trades are one short of the minimum, so the neutral 0.5 is returned.
    for (int i = 0; i < 9; ++i) times.push_back(1 + i), prices.push_back(10 + (i % 3));
    EXPECT_DOUBLE_EQ(op::calculate_hurst_exponent_market(tape(times, prices), 0), 0.5);
    times.clear(), prices.clear();
    // Twelve trades pass the count check, but steady growth leaves no variation in the returns to
    // measure.
    for (int i = 0; i < 12; ++i) times.push_back(0.5 + 0.5 * i), prices.push_back(10 * std::pow(1.01, i));
    EXPECT_DOUBLE_EQ(op::calculate_hurst_exponent_market(tape(times, prices), 0), 0.5);  // constant ratio
}

}  // namespace

#include "pairing/order_pair_metrics_pipeline.hpp"

namespace {

TEST(RecordSlices, WidenExactlyAndRefuseEmptyDays) {
    // Here the flag stands before the order numbers, while the wide record has it last, so
    // widening must map fields by meaning and not by position.
    const std::vector<korvanta::level2::TradeRecord> day = {{34200.0, 10.01f, 300.0f, 3003.0f, 66, 11, 12},
                                                            {34201.0, 10.02f, 100.0f, 1002.0f, 83, 13, 11}};
    const auto wide = op::widen(day);
    ASSERT_EQ(wide.size(), 2u);
    // 10.01f is not the double 10.01; widening keeps the float's exact value and does not round it
    // back to two decimals.
    EXPECT_EQ(wide[0].price, static_cast<double>(10.01f));
    EXPECT_EQ(wide[1].ask_order, 11);
    EXPECT_EQ(wide[1].flag, 83);

    // Pairing a day with itself at zero tolerance matches each order with itself, so the row count
    // equals the number of orders found.
    const op::PairTable side = op::calculate_order_pair_metrics_more_inner(day, day, 0.0);
    EXPECT_EQ(side.names.size(), op::kFullColumnCount);
    EXPECT_EQ(side.rows, 1u);  // both trades are active for order 11, a buy by its first trade
    const op::PairTable agnostic = op::calculate_order_pair_metrics_more_v2_inner(day, day, 0.0);
    EXPECT_EQ(agnostic.rows, 3u);  // 11, 12, 13
    // The first value of the table is the order number, stored as a double like the other columns.
    EXPECT_EQ(agnostic.values[0], 11.0);

    const std::vector<korvanta::level2::TradeRecord> none;
    try {
        // Both days are empty, and the message names today's trades. The later call shows that an
        // empty yesterday alone is refused as well.
        op::calculate_order_pair_metrics_more_v2_inner(none, none, 0.001);
        FAIL() << "an empty day must be refused";
    } catch (const korvanta::Error& e) {
        EXPECT_EQ(e.kind(), korvanta::ErrorKind::Value);
        EXPECT_NE(std::string(e.what()).find("today_trades"), std::string::npos);
    }
    EXPECT_THROW(op::calculate_order_pair_metrics_more_inner(day, none, 0.001), korvanta::Error);
}

}  // namespace
