/*
 * Checks how a day's snapshots and trades become order-flow feature rows. Synthetic days place
 * runs of low bid depth share at known snapshots, and a quantile is computed so that the threshold
 * falls between the low and the normal shares. Episode tests compare the produced rows with a row
 * computed directly for the window they expect, so they test which window was chosen. Later tests
 * check single feature columns and the statistics beneath them against numbers worked out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "error.hpp"
#include "level2/observable_order_metrics.hpp"

namespace l2 = korvanta::level2;

namespace {

constexpr size_t kCols = l2::kSegmentFeatureCount;
constexpr double kTen = 1'704'448'800.0;  // 10:00:00 on the China clock (2024-01-05)

// Deterministic, non-degenerate level volumes.
float noise(size_t i, size_t k, uint32_t salt) {
    uint32_t h = static_cast<uint32_t>(i * 2654435761u) ^ static_cast<uint32_t>(k * 40503u) ^ salt;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // Values lie in [1, 5), so level volumes are positive and their sums cannot be 0.
    return 1.f + static_cast<float>(h % 1000) / 250.f;
}

// Snapshots every 3 s from 10:00:00 - 3 * first_offset; `bid_low` marks the
// snapshots whose bid depth share is 0.1 instead of about 1.
std::vector<l2::MarketRecord> day(size_t n, const std::vector<bool>& bid_low, size_t first_offset = 0) {
    std::vector<l2::MarketRecord> out(n);
    for (size_t i = 0; i < n; ++i) {
        auto& r = out[i];
        r.time_sec = kTen + 3.0 * (static_cast<double>(i) - static_cast<double>(first_offset));
        float bid_sum = 0.f, ask_sum = 0.f;
        for (size_t k = 0; k < 10; ++k) {
            r.ask_prcs[k] = 10.f + 0.01f * static_cast<float>(k + 1);
            r.bid_prcs[k] = 10.f - 0.01f * static_cast<float>(k);
            r.ask_vols[k] = noise(i, k, 1);
            // Only the visible volume shrinks; bid_sum below adds the unscaled noise, so the share
            // falls to 0.1 while the reference volume stays. The size test lets callers pass an
            // empty list for a day without low runs.
            r.bid_vols[k] = noise(i, k, 2) * (i < bid_low.size() && bid_low[i] ? 0.1f : 1.f);
            bid_sum += noise(i, k, 2);
            ask_sum += r.ask_vols[k];
        }
        r.bid_ref_vol = bid_sum;  // share = 1 (or 0.1 when low), up to rounding
        r.ask_ref_vol = ask_sum;
        r.last_prc = 10.f + 0.01f * static_cast<float>(i % 7);
        // Volume is a running day total: snapshot i adds 100 * i, so snapshots 2 and 3 stand at
        // 300 and 600.
        r.volume = 100.f * static_cast<float>(i * (i + 1) / 2);
        r.turnover = 10.f * r.volume;
    }
    return out;
}

std::vector<bool> low_at(size_t n, std::initializer_list<std::pair<size_t, size_t>> runs) {
    std::vector<bool> low(n, false);
    for (auto [from, to] : runs)
        for (size_t i = from; i < to; ++i) low[i] = true;
    return low;
}

// A q whose interpolated threshold falls strictly between the low and the
// normal shares: position L - 0.5 of the k sorted shares.
float q_between(const std::vector<bool>& low) {
    // With 19 low snapshots of 60, q is 18.5 / 59, which interpolation turns back into position
    // 18.5, halfway between the last low share at 18 and the first normal one at 19. Without a low
    // entry q would be negative, which is refused.
    size_t count = 0;
    for (bool b : low) count += b;
    return (static_cast<float>(count) - 0.5f) / static_cast<float>(low.size() - 1);
}

l2::TradeRecord trade(double t, int flag, int64_t bid, int64_t ask, float volume = 100.f) {
    return {t, 10.f, volume, 10.f * volume, flag, bid, ask};
}

std::vector<float> window_row(const l2::Window& w, l2::Side side, std::span<const l2::MarketRecord> snaps,
                              std::span<const l2::TradeRecord> trades, size_t rolling_n = 20, size_t lag = 1) {
    // Expected rows come from the same feature code, given a window chosen by hand. A match
    // therefore confirms the episode bounds, not the feature values.
    const auto series = l2::precompute_day_series(snaps, rolling_n);
    std::vector<float> row(kCols);
    l2::compute_segment_features(w, side, series, trades, snaps, lag, std::span<float, kCols>(row.data(), kCols));
    return row;
}

void expect_same_floats(std::span<const float> a, std::span<const float> b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(b[i])) EXPECT_TRUE(std::isnan(a[i])) << "column " << i % kCols;
        else EXPECT_EQ(a[i], b[i]) << "column " << i % kCols;
    }
}

std::vector<l2::TradeRecord> some_trades(size_t n_snapshots) {
    std::vector<l2::TradeRecord> trades;
    for (size_t i = 0; i < n_snapshots * 3; ++i)
        trades.push_back(trade(kTen + static_cast<double>(i), i % 3 == 0 ? 83 : 66, 1000 + int64_t(i), 5000 + int64_t(i * 7 % 13),
                               100.f * static_cast<float>(1 + i % 4)));
    return trades;
}

TEST(KindAEpisodes, RunMustLastDropMinSnapshots) {
    const size_t n = 60;
    const auto low = low_at(n, {{5, 14}, {30, 40}});  // 9 and 10 snapshots
    const auto snaps = day(n, low);
    const auto trades = some_trades(n);
    l2::ObservableOrderParams p;
    p.q = q_between(low);
    const auto result = l2::compute_observable_order_metrics(trades, snaps, p);
    const auto& bid_a = result[0];
    ASSERT_EQ(bid_a.segment_rows, 1u);
    // Snapshot indices are half-open, so 30 to 40 is ten snapshots, just enough, while the run of
    // nine gives no row. The end time is that of snapshot 40, the first one back above the
    // threshold.
    expect_same_floats(bid_a.segments, window_row({30, 40, snaps[30].time_sec, snaps[40].time_sec}, l2::Side::Bid, snaps, trades));
    // The ask side never falls: its groups are empty but present.
    EXPECT_EQ(result[2].segment_rows, 0u);
    EXPECT_TRUE(result[2].segments.empty() && result[3].pre_windows.empty());
}

TEST(KindAEpisodes, RunToTheLastSnapshotEndsThere) {
    const size_t n = 40;
    const auto low = low_at(n, {{25, 40}});
    const auto snaps = day(n, low);
    const auto trades = some_trades(n + 10);  // trades go on after the last snapshot
    l2::ObservableOrderParams p;
    p.q = q_between(low);
    const auto result = l2::compute_observable_order_metrics(trades, snaps, p);
    ASSERT_EQ(result[0].segment_rows, 1u);
    // No snapshot 40 exists to close the run, so the end time falls back to the last one, 39. The
    // trades that go on after it stay outside.
    expect_same_floats(result[0].segments,
                       window_row({25, 40, snaps[25].time_sec, snaps[39].time_sec}, l2::Side::Bid, snaps, trades));
}

TEST(KindBEpisodes, FollowForwardSecondsInclusive) {
    const size_t n = 80;
    const size_t fall = 20;  // 10:00:00
    // Runs of three are too short for the first kind of episode, but each fall starts one of the
    // second kind. The later one begins at snapshot 60 and its 60 s reach past the last snapshot,
    // yet it still counts.
    const auto low = low_at(n, {{fall, fall + 3}, {60, 63}});
    const auto snaps = day(n, low, fall);
    ASSERT_EQ(snaps[fall].time_sec, kTen);
    std::vector<l2::TradeRecord> trades = {
        trade(kTen - 1, 66, 0, 100), trade(kTen, 66, 0, 1), trade(kTen + 30, 83, 0, 2),
        trade(kTen + 60, 66, 0, 3), trade(kTen + 61, 83, 0, 100)};
    l2::ObservableOrderParams p;
    p.q = q_between(low);
    const auto result = l2::compute_observable_order_metrics(trades, snaps, p);
    const auto& bid_b = result[1];
    ASSERT_EQ(bid_b.segment_rows, 2u);
    // 10:01:00 is snapshot fall + 20; the episode includes it.
    const std::vector<float> first(bid_b.segments.begin(), bid_b.segments.begin() + kCols);
    expect_same_floats(first, window_row({fall, fall + 21, kTen, kTen + 60}, l2::Side::Bid, snaps, trades));
    // Trades at 10:00:00 and 10:01:00 count, the ones just outside do not.
    EXPECT_FLOAT_EQ(first[73], 2.f);  // mean of ask - bid over 1, 2, 3
    // Buy volume over total volume: 200 of 300, as two of the three counted trades are buys.
    EXPECT_FLOAT_EQ(first[146], 2.f / 3.f);
}

TEST(PreWindows, OneRowPerEpisodeAndNaNWithoutSnapshots) {
    const size_t n = 60;
    const auto low = low_at(n, {{30, 42}});
    const auto snaps = day(n, low);
    const auto trades = some_trades(n);
    l2::ObservableOrderParams p;
    p.q = q_between(low);
    p.pre_minutes = 0.5f;
    auto result = l2::compute_observable_order_metrics(trades, snaps, p);
    ASSERT_EQ(result[0].pre_window_rows, 1u);
    // 30 s before snapshot 30 (at +90 s) is +60 s: snapshots 20..30.
    expect_same_floats(result[0].pre_windows,
                       window_row({20, 31, snaps[30].time_sec - 30.0, snaps[30].time_sec}, l2::Side::Bid, snaps, trades));

    // A window that ends before it starts holds no snapshot.
    p.pre_minutes = -1.f;
    result = l2::compute_observable_order_metrics(trades, snaps, p);
    // The start now lies 60 s after the episode's own start. The row is still written, filled with
    // NaN, so that pre-window rows and episodes stay paired by index.
    ASSERT_EQ(result[0].pre_window_rows, 1u);
    for (float v : result[0].pre_windows) EXPECT_TRUE(std::isnan(v));
}

TEST(Episodes, EmptyDayAndSideWithoutReferenceVolume) {
    l2::ObservableOrderParams p;
    const std::vector<l2::TradeRecord> no_trades;
    for (const auto& g : l2::compute_observable_order_metrics(no_trades, std::vector<l2::MarketRecord>{}, p)) {
        EXPECT_EQ(g.segment_rows, 0u);
        EXPECT_EQ(g.pre_window_rows, 0u);
    }
    const size_t n = 40;
    const auto low = low_at(n, {{10, 25}});
    auto snaps = day(n, low);
    for (auto& s : snaps) s.ask_ref_vol = 0.f;  // every ask share NaN: no threshold
    p.q = q_between(low);
    const auto result = l2::compute_observable_order_metrics(no_trades, snaps, p);
    EXPECT_EQ(result[0].segment_rows, 1u);
    EXPECT_EQ(result[2].segment_rows + result[3].segment_rows, 0u);
}

TEST(Episodes, QuantileOutsideUnitIntervalIsRefused) {
    l2::ObservableOrderParams p;
    // NaN needs its own case because both q < 0 and q > 1 are false for it.
    for (float q : {-0.1f, 1.01f, std::nanf("")}) {
        p.q = q;
        try {
            l2::compute_observable_order_metrics(std::vector<l2::TradeRecord>{}, day(5, {}), p);
            ADD_FAILURE() << q;
        } catch (const korvanta::Error& e) {
            EXPECT_EQ(e.kind(), korvanta::ErrorKind::Value);
        }
    }
}

bool all_nan(const std::vector<float>& row, size_t from, size_t to) {
    for (size_t c = from; c < to; ++c)
        if (!std::isnan(row[c])) return false;
    return true;
}
bool none_nan(const std::vector<float>& row, std::initializer_list<size_t> cols) {
    for (size_t c : cols)
        if (std::isnan(row[c])) return false;
    return true;
}

TEST(WindowFeatures, DeterminantsNeedEnoughRows) {
    const auto snaps = day(80, {});
    const auto trades = some_trades(80);
    auto row = [&](size_t start, size_t end, size_t rolling_n = 20) {
        return window_row({start, end, snaps[start].time_sec, snaps[end - 1].time_sec}, l2::Side::Ask, snaps, trades,
                          rolling_n);
    };
    // Nine snapshots leave columns 63 to 70 NaN and ten give values; columns 71 and 72 need
    // twenty. The rolling length has the same two limits for columns 40 to 59: 9 blanks the first
    // ten, and 19 still blanks the second ten.
    EXPECT_TRUE(all_nan(row(40, 49), 63, 71));
    EXPECT_TRUE(none_nan(row(40, 50), {63, 65, 67}));
    EXPECT_TRUE(all_nan(row(40, 59), 71, 73));
    EXPECT_TRUE(none_nan(row(40, 60), {71, 72}));
    EXPECT_TRUE(all_nan(row(40, 60, 9), 40, 50));
    EXPECT_TRUE(all_nan(row(40, 60, 19), 50, 60));
    EXPECT_TRUE(none_nan(row(40, 60, 19), {40, 41, 43, 44}));
    // A rolling window longer than the day leaves every determinant NaN.
    EXPECT_TRUE(all_nan(row(40, 60, 81), 40, 60));
}

TEST(WindowFeatures, WindowWithoutTradesIsNaNFromOrderDifferencesOn) {
    const auto snaps = day(40, {});
    const auto trades = some_trades(40);
    // Snapshot indices and trade times of a window are independent: here 25 snapshots meet a span
    // of 0.4 s long after the last trade. Columns 0 and 63 draw on snapshots and keep their
    // values.
    const auto row = window_row({5, 30, kTen + 1000.5, kTen + 1000.9}, l2::Side::Bid, snaps, trades);
    EXPECT_TRUE(all_nan(row, 73, kCols));
    EXPECT_FALSE(std::isnan(row[0]));
    EXPECT_FALSE(std::isnan(row[63]));
}

TEST(WindowFeatures, PerSecondBucketsAndTradeDeterminants) {
    const auto snaps = day(20, {});
    // Two buys and a sell in second 0, one sell in second 1, a buy in second 3.
    std::vector<l2::TradeRecord> trades = {trade(kTen, 66, 10, 20, 100), trade(kTen, 66, 11, 20, 300),
                                           trade(kTen, 83, 12, 21, 100), trade(kTen + 1, 83, 13, 22, 200),
                                           trade(kTen + 3, 66, 14, 22, 400)};
    const auto row = window_row({0, 20, kTen, kTen + 10}, l2::Side::Bid, snaps, trades);
    // Second 2 has no trade and is left out, not counted as 0, so the means run over three
    // buckets. Second 0 has 400 bought of 500, giving 0.8; second 1 has only a sell, giving 0;
    // second 3 only a buy, giving 1.
    EXPECT_FLOAT_EQ(row[83], (0.8f + 0.f + 1.f) / 3.f);      // br mean
    EXPECT_FLOAT_EQ(row[88], (2.f + 0.f + 1.f) / 3.f);       // ct_b mean
    EXPECT_FLOAT_EQ(row[98], (1.f - 1.f + 1.f) / 3.f);       // ct_d mean
    EXPECT_FLOAT_EQ(row[108], 5.f / 3.f);                    // ct_a mean
    EXPECT_FLOAT_EQ(row[133], (5000.f / 3.f + 2000.f + 4000.f) / 3.f);  // am_a mean
    EXPECT_TRUE(std::isnan(row[113]));                       // am_b: second 1 has no buy
    EXPECT_FLOAT_EQ(row[146], 800.f / 1100.f);               // btr
    EXPECT_FALSE(std::isnan(row[138]));
    EXPECT_FALSE(std::isnan(row[140]));
    EXPECT_TRUE(std::isnan(row[142]));  // two sells only
    EXPECT_TRUE(std::isnan(row[144]));
}

TEST(Aggregate5, KnownValues) {
    const std::vector<float> x = {1, 2, 3, 4};
    const auto a = l2::aggregate5(x, 1);
    EXPECT_FLOAT_EQ(a[0], 2.5f);
    // Sample deviation, divided by N - 1: the squares sum to 5, over 3. Element 3 correlates the
    // series with itself shifted by the lag, and the pairs (1,2), (2,3), (3,4) lie on a line,
    // hence 1.
    EXPECT_FLOAT_EQ(a[1], std::sqrt(5.f / 3.f));
    EXPECT_FLOAT_EQ(a[2], 0.f);
    EXPECT_FLOAT_EQ(a[3], 1.f);
    EXPECT_FLOAT_EQ(a[4], 1.f);
    const std::vector<float> skewed = {0, 0, 0, 4};
    // (N-1)^1.5 * ((m3/N) / (m2/N)^1.5) / (sqrt(N) (N-2)) with m2 = 12, m3 = 24
    EXPECT_NEAR(l2::aggregate5(skewed, 1)[2], 1.5, 1e-6);

    for (size_t lag : {size_t{0}, size_t{4}, size_t{9}}) EXPECT_TRUE(std::isnan(l2::aggregate5(x, lag)[3]));
    const auto one = l2::aggregate5(std::vector<float>{7}, 1);
    EXPECT_EQ(one[0], 7.f);
    for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(std::isnan(one[i]));
    for (float v : l2::aggregate5({}, 1)) EXPECT_TRUE(std::isnan(v));
    // Zero spread is a valid deviation, but skewness and correlation divide by it and become NaN.
    const auto constant = l2::aggregate5(std::vector<float>{2, 2, 2}, 1);
    EXPECT_EQ(constant[1], 0.f);
    EXPECT_TRUE(std::isnan(constant[2]) && std::isnan(constant[3]) && std::isnan(constant[4]));
}

TEST(CovDet, KnownMatricesAndDegenerateCases) {
    // Population covariance diag(0.5, 0.5).
    const std::vector<float> cross = {1, 0, 0, 1, -1, 0, 0, -1};
    // The four points are stored row by row. In each column the squares sum to 2, and 2 / 4 = 0.5,
    // where dividing by N - 1 would give 2/3.
    EXPECT_FLOAT_EQ(l2::cov_det(cross, 4, 2), 0.25f);
    // Columns (1,2,3) and (2,1,3): cov [[2/3, 1/3], [1/3, 2/3]] -> det 1/3.
    const std::vector<float> m = {1, 2, 2, 1, 3, 3};
    EXPECT_NEAR(l2::cov_det(m, 3, 2), 1.0 / 3.0, 1e-6);
    // Fewer rows than columns gives NaN, whereas a constant column or a NaN in the data gives 0,
    // so a result of 0 does not mean the input was complete.
    EXPECT_TRUE(std::isnan(l2::cov_det(m, 2, 3)));
    const std::vector<float> constant_column = {1, 5, 2, 5, 3, 5};
    EXPECT_EQ(l2::cov_det(constant_column, 3, 2), 0.f);
    const std::vector<float> with_nan = {1, 2, std::nanf(""), 1, 3, 3};
    EXPECT_EQ(l2::cov_det(with_nan, 3, 2), 0.f);
}

TEST(KeptColumns, SeventyOneAscendingPositions) {
    const auto cols = l2::keep_cols();
    ASSERT_EQ(cols.size(), l2::kKeptFeatureCount);
    EXPECT_EQ(std::vector<size_t>(cols.begin(), cols.begin() + 3), (std::vector<size_t>{0, 1, 3}));
    EXPECT_EQ(std::vector<size_t>(cols.end() - 3, cols.end()), (std::vector<size_t>{144, 145, 146}));
    EXPECT_TRUE(std::is_sorted(cols.begin(), cols.end()));

    std::vector<float> table(2 * kCols);
    // Cells hold their own flat index, so a kept value shows where it came from. Column 2 is
    // skipped, so slot 2 holds 3, and the second row starts at 147.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
    const auto kept = l2::filter_cols(table, 2, cols);
    ASSERT_EQ(kept.size(), 2 * cols.size());
    EXPECT_EQ(kept[2], 3.f);
    EXPECT_EQ(kept[cols.size()], static_cast<float>(kCols));
    EXPECT_EQ(kept.back(), static_cast<float>(2 * kCols - 1));
    EXPECT_TRUE(l2::filter_cols({}, 0, cols).empty());
}

}  // namespace
