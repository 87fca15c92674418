/*
 * Checks the features that extract_segment_day computes for each stock from one day of minute
 * data. The Day helper starts with NaN everywhere, so a test sets the fields it needs and what it
 * leaves out acts as missing data. The tests then cover the segment as a whole, its split into
 * buckets, and the summary rows of 3, 7 or 17 values. They also fix the difference between NaN for
 * an undefined ratio and 0 for a sum over nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <limits>
#include <vector>

#include "themes/segment_features.hpp"

namespace th = korvanta::themes;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kFields = 34;

// One day block of n_minutes x n_stocks; every field NaN until set.
struct Day {
    size_t minutes, stocks;
    std::vector<double> v;
    Day(size_t m, size_t s) : minutes(m), stocks(s), v(m * s * kFields, kNaN) {}
    // Values are laid out minute by minute, then stock, then field: minute 1 of stock 0 on a
    // two-stock day starts at 2 * 34 = 68.
    double& at(size_t t, size_t s, size_t f) { return v[(t * stocks + s) * kFields + f]; }
    // A plain minute: open/close prices, amount, buy and sell amounts.
    void minute(size_t t, size_t s, double open, double close, double amount, double buy, double sell) {
        at(t, s, 0) = open;
        at(t, s, 1) = close;
        at(t, s, 4) = amount;
        at(t, s, 6) = buy;
        at(t, s, 7) = sell;
    }
    th::SegmentDayFeatures extract(size_t start, size_t end, size_t buckets, size_t dim = 3) const {
        return th::extract_segment_day(v, minutes, stocks, kFields, start, end, buckets, dim);
    }
};

}  // namespace

TEST(SegmentDay, EmptySegmentIsNaNExceptTheUnguardedSums) {
    Day day(4, 2);
    for (size_t t = 0; t < 4; ++t) day.minute(t, 0, 10, 10, 5, 3, 2);
    // Starting at minute 4 of a 4-minute day is accepted and leaves no minute to read, even for
    // stock 0, which has data throughout the day.
    const auto f = day.extract(4, 9, 3, 17);
    for (size_t s = 0; s < 2; ++s) {
        EXPECT_TRUE(std::isnan(f.ret[s]));
        EXPECT_TRUE(std::isnan(f.log_amt[s]));
        EXPECT_TRUE(std::isnan(f.amt_concentration[s]));
        EXPECT_TRUE(std::isnan(f.book_pressure[s]));
        EXPECT_EQ(f.total_amt[s], 0.0);
        EXPECT_EQ(f.imbalance_12_13[s], 0.0);
        for (size_t b = 0; b < 3; ++b) {
            EXPECT_EQ(f.imbalance_12_13_path[s * 3 + b], 0.0);
            // A bucket's amount is a share of the segment total, and with a total of 0 that share
            // is undefined.
            EXPECT_TRUE(std::isnan(f.amt_path[s * 3 + b]));
        }
    }
    for (size_t s = 0; s < 2; ++s) {
        const auto row = std::span<const double>(f.summary).subspan(s * 17, 17);
        // At least one value of each summary row is not finite, so a stock without minutes cannot
        // pass for one with complete data.
        EXPECT_FALSE(std::all_of(row.begin(), row.end(), [](double x) { return std::isfinite(x); }));
    }
}

TEST(SegmentDay, MinuteReturnsVolatilityAndOpen) {
    Day day(5, 3);
    // Stock 0: two positive closes -> one log return, deviation 0.
    day.minute(1, 0, 10, 10, 1, 1, 0);
    // Minute 2 has no close and is skipped, so the single return runs from minute 1 to minute 3.
    day.minute(3, 0, 10, 11, 1, 1, 0);
    // Stock 1: one positive close -> no return.
    day.minute(2, 1, 10, 12, 1, 1, 0);
    // Stock 2: closes valid, open never positive.
    for (size_t t = 0; t < 5; ++t) day.minute(t, 2, 0, 10 + t, 1, 1, 0);
    const auto f = day.extract(0, 5, 2);
    EXPECT_EQ(f.intraday_vol[0], 0.0);
    // Last valid close over first valid open: minute 3 over minute 1.
    EXPECT_EQ(f.ret[0], 11.0 / 10.0 - 1.0);
    EXPECT_TRUE(std::isnan(f.intraday_vol[1]));
    EXPECT_TRUE(std::isnan(f.ret[2]));
    // Bucket paths are stored stock by stock, so stock 2 with two buckets starts at index 4.
    // Without a positive open there is no base for the cumulative return, while volatility below
    // still works from the closes.
    EXPECT_TRUE(std::isnan(f.cum_ret_path[2 * 2]) && std::isnan(f.cum_ret_path[2 * 2 + 1]));
    EXPECT_TRUE(std::isnan(f.range[2]));
    // Population deviation of the four returns ln(11/10), ln(12/11), ...
    std::vector<double> r;
    for (int t = 1; t < 5; ++t) r.push_back(std::log((10.0 + t) / (9.0 + t)));
    double mu = 0, ss = 0;
    for (double x : r) mu += x / 4;
    for (double x : r) ss += (x - mu) * (x - mu);
    EXPECT_NEAR(f.intraday_vol[2], std::sqrt(ss / 4), 1e-15);
}

TEST(SegmentDay, ZeroAmountsAndNegativeValues) {
    Day day(3, 2);
    for (size_t t = 0; t < 3; ++t) {
        day.minute(t, 0, 10, 10, 0.0, 0.0, 0.0);
        day.minute(t, 1, 10, 10, t == 1 ? -5.0 : 4.0, -1.0, 1.0);  // negatives count as 0
    }
    const auto f = day.extract(0, 3, 1);
    EXPECT_EQ(f.total_amt[0], 0.0);
    // With a total of 0 the logarithm and the ratios are undefined and give NaN, while the total
    // itself stays a true 0.
    for (double x : {f.log_amt[0], f.buy_ratio[0], f.net_flow[0], f.flow_efficiency[0], f.amt_concentration[0]})
        EXPECT_TRUE(std::isnan(x));
    EXPECT_EQ(f.total_amt[1], 8.0);
    EXPECT_EQ(f.buy_ratio[1], 0.0);
    // The buys of -1 count as 0, the sells add up to 3 and the amounts to 4 + 0 + 4 = 8, hence (0
    // - 3) / 8.
    EXPECT_DOUBLE_EQ(f.net_flow[1], -3.0 / 8.0);
    // Amounts 4, 0, 4: pivot 4, nothing strictly above -> a zero with negative sign.
    EXPECT_EQ(f.amt_concentration[1], 0.0);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(f.amt_concentration[1]));
}

TEST(SegmentDay, AmountConcentrationTakesTheUpperMedian) {
    Day day(4, 1);
    const double amounts[] = {1, 4, 2, 3};
    for (size_t t = 0; t < 4; ++t) day.minute(t, 0, 10, 10, amounts[t], 1, 0);
    const auto f = day.extract(0, 4, 1);
    EXPECT_DOUBLE_EQ(f.amt_concentration[0], 4.0 / 10.0);  // pivot 3 (upper middle), only 4 above
}

TEST(SegmentDay, FewerMinutesThanBuckets) {
    Day day(3, 1);
    for (size_t t = 0; t < 3; ++t) day.minute(t, 0, 10, 10 + t, 2, 1, 1);
    const auto f = day.extract(0, 3, 8);
    size_t empty = 0;
    for (size_t b = 0; b < 8; ++b) {
        // Bucket b covers minutes b*3/8 up to (b+1)*3/8 in integer division. Bucket 2 runs from 0
        // to 1 and holds minute 0; buckets 5 and 7 hold minutes 1 and 2, and the other five are
        // empty.
        const bool has_minute = (b * 3) / 8 < ((b + 1) * 3) / 8;
        if (!has_minute) {
            ++empty;
            EXPECT_TRUE(std::isnan(f.ret_path[b]) && std::isnan(f.flow_path[b]) && std::isnan(f.vol_path[b]));
            // The segment total is positive here, so an empty bucket has a true share of 0, unlike
            // in a segment without any amount.
            EXPECT_EQ(f.amt_path[b], 0.0);
            EXPECT_EQ(f.imbalance_12_13_path[b], 0.0);
        } else {
            // Each minute trades 2 of the total of 6.
            EXPECT_NEAR(f.amt_path[b], 1.0 / 3.0, 1e-15);
        }
    }
    EXPECT_EQ(empty, 5u);
}

TEST(SegmentDay, BucketsSpanTheUnclippedSegmentLength) {
    // The segment 2..10 of a 6-minute day: L = 8, buckets of two minutes,
    // the last two buckets lie past the day and stay empty.
    Day day(6, 1);
    // Prices rise by 1 a minute, so a ratio shows which minutes it was built from.
    for (size_t t = 0; t < 6; ++t) day.minute(t, 0, 10 + t, 10 + t, 1, 1, 0);
    const auto f = day.extract(2, 10, 4);
    // Bucket 0 holds minutes 2 and 3: the close of 13 over the open of 12. Splitting the clipped
    // length of 4 would give one minute per bucket and a return of 0.
    EXPECT_DOUBLE_EQ(f.ret_path[0], 13.0 / 12.0 - 1.0);
    EXPECT_DOUBLE_EQ(f.ret_path[1], 15.0 / 14.0 - 1.0);
    EXPECT_TRUE(std::isnan(f.ret_path[2]) && std::isnan(f.ret_path[3]));
    // The cumulative return keeps the segment's first open, 12, as its base, where the bucket's
    // own return uses 14.
    EXPECT_DOUBLE_EQ(f.cum_ret_path[1], 15.0 / 12.0 - 1.0);
}

TEST(SegmentDay, PairImbalancesMeansAndSummaries) {
    Day day(2, 1);
    for (size_t t = 0; t < 2; ++t) day.minute(t, 0, 10, 10, 2, 1, 1);
    day.at(0, 0, 14) = 3, day.at(0, 0, 15) = 1;    // imbalance 0.5
    // One missing side drops the minute from the mean, so the imbalance stays (3 - 1) / (3 + 1) =
    // 0.5 from minute 0 alone.
    day.at(1, 0, 14) = kNaN, day.at(1, 0, 15) = 1;  // skipped
    day.at(0, 0, 25) = 5, day.at(0, 0, 22) = 1;    // triple gap of minute 0: mean of 4 and 2
    day.at(0, 0, 26) = 3, day.at(0, 0, 23) = 1;
    day.at(0, 0, 2) = 12, day.at(1, 0, 2) = 11, day.at(0, 0, 3) = 8;  // high 12, low 8
    const auto f = day.extract(0, 2, 1, 7);
    EXPECT_NEAR(f.depth_imbalance_1[0], 0.5, 1e-12);
    EXPECT_TRUE(std::isnan(f.depth_imbalance_2[0]));
    EXPECT_DOUBLE_EQ(f.triple_gap_mean[0], 3.0);
    EXPECT_NEAR(f.book_pressure[0], 0.5, 1e-12);  // the only finite imbalance feature
    // The highest high less the lowest low, over the open: (12 - 8) / 10. The missing low of
    // minute 1 is ignored.
    EXPECT_DOUBLE_EQ(f.range[0], 0.4);
    // The close of 10 lies halfway between the low of 8 and the high of 12.
    EXPECT_NEAR(f.close_location[0], 0.5, 1e-12);
    const std::vector<double> summary(f.summary.begin(), f.summary.end());
    ASSERT_EQ(summary.size(), 7u);
    EXPECT_EQ(summary[0], f.ret[0]);
    EXPECT_EQ(summary[4], f.range[0]);
    EXPECT_EQ(summary[6], f.depth_imbalance_1[0]);
}

TEST(SegmentDay, InconsistentCallsAreRefused) {
    Day day(2, 1);
    // A summary of 5 values is refused, unlike the sizes 3, 7 and 17 used in this suite.
    EXPECT_ANY_THROW(th::extract_segment_day(day.v, 2, 1, kFields, 0, 2, 1, 5));
    EXPECT_ANY_THROW(th::extract_segment_day(day.v, 2, 1, kFields, 0, 2, 0, 3));
    // The block holds two minutes, so claiming three would read past its end.
    EXPECT_ANY_THROW(th::extract_segment_day(day.v, 3, 1, kFields, 0, 2, 1, 3));
    // The start lies after the end. An empty range past the day is accepted elsewhere, but a
    // reversed one is not.
    EXPECT_ANY_THROW(th::extract_segment_day(day.v, 2, 1, kFields, 2, 1, 1, 3));
    // A day without stocks is a valid call even with an empty block, and gives empty lists instead
    // of an error.
    const auto none = th::extract_segment_day({}, 5, 0, kFields, 0, 5, 8, 17);
    EXPECT_TRUE(none.ret.empty() && none.summary.empty() && none.ret_path.empty());
}
