/*
 * Checks the clustering of one segment day, from the stocks' features to labels, distances, ranks
 * and theme statistics. The features helper builds a minimal input with three summary columns, and
 * tests then overwrite single lists where they need more. A stock with a non-finite summary value
 * joins no theme: it gets label -1, infinite distances and NaN ranks, yet its amount still counts
 * in the day's total. Expected values are recomputed by hand beside the calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "themes/segment_clustering.hpp"

namespace th = korvanta::themes;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Features of n stocks with summary dimension 3 ([ret, log_amt, net_flow])
// and one bucket; every other list NaN.
th::SegmentDayFeatures features(const std::vector<std::array<double, 3>>& rows) {
    th::SegmentDayFeatures f;
    const size_t n = rows.size();
    f.n_stocks = n, f.n_buckets = 1, f.summary_dim = 3;
    // Lists that a test does not set hold NaN for each stock, with the full length, so the
    // clustering can index them by stock.
    for (auto* v : {&f.ret, &f.intraday_vol, &f.total_amt, &f.log_amt, &f.buy_ratio, &f.net_flow, &f.range,
                    &f.close_location, &f.flow_efficiency, &f.book_pressure, &f.ret_path, &f.flow_path,
                    &f.amt_path, &f.depth_path})
        v->assign(n, kNaN);
    for (size_t s = 0; s < n; ++s) {
        f.ret[s] = rows[s][0], f.log_amt[s] = rows[s][1], f.net_flow[s] = rows[s][2];
        // The amount is made to agree with its logarithm; a stock without a finite logarithm gets
        // 0.
        f.total_amt[s] = std::isfinite(rows[s][1]) ? std::exp(rows[s][1]) : 0.0;
        f.summary.insert(f.summary.end(), rows[s].begin(), rows[s].end());
    }
    return f;
}

}  // namespace

TEST(RankPercentile, GroupsTiesAndSingles) {
    const std::vector<double> v{0.3, 0.1, kNaN, 0.1, 0.7, 0.2};
    const std::vector<int64_t> labels{0, 0, 0, 0, 1, -1};
    // The three finite values of theme 0 take positions 0, 1 and 2 divided by 2, giving 0, 0.5 and
    // 1. The NaN at index 2 takes no position, and label -1 gets no rank.
    const auto r = th::rank_percentile(v, labels, 2);
    EXPECT_DOUBLE_EQ(r[0], 1.0);
    EXPECT_DOUBLE_EQ(r[1], 0.0);  // equal values: the lower index ranks lower
    EXPECT_DOUBLE_EQ(r[3], 0.5);
    EXPECT_TRUE(std::isnan(r[2]));
    EXPECT_DOUBLE_EQ(r[4], 0.5);  // alone in its theme
    EXPECT_TRUE(std::isnan(r[5]));
    // Six values against a single label are refused rather than read past the end.
    EXPECT_ANY_THROW(th::rank_percentile(v, std::vector<int64_t>{0}, 1));
}

TEST(ClusterSegmentDay, NoValidStockGivesTheEmptyResult) {
    // One missing value is enough to rule a stock out: the first lacks its return, the second its
    // log amount.
    const auto r = th::cluster_segment_day(features({{kNaN, 1, 0}, {0.1, kNaN, 0}}), 3);
    EXPECT_EQ(r.n_clusters, 0u);
    EXPECT_EQ(r.labels, (std::vector<int64_t>{-1, -1}));
    EXPECT_TRUE(std::isnan(r.ret_rank[0]) && std::isnan(r.flow_rank[1]));
    EXPECT_TRUE(r.centers.empty() && r.dists.empty() && r.theme_ret.empty());
}

TEST(ClusterSegmentDay, ThemeCountFollowsValidStocks) {
    const auto f = features({{0.01, 10, 0.1}, {0.02, 11, -0.2}, {kNaN, 9, 0.0}, {-0.03, 12, 0.3}});
    // The theme count is held between 1 and the number of valid stocks: 0 becomes 1 here, and 10
    // becomes 3 below.
    EXPECT_EQ(th::cluster_segment_day(f, 0).n_clusters, 1u);
    const auto many = th::cluster_segment_day(f, 10);
    EXPECT_EQ(many.n_clusters, 3u);
    EXPECT_EQ(many.labels[2], -1);
    // Distances are stored stock by stock with one column per theme, so stock 2 owns entries 6 to
    // 8. Infinity keeps an invalid stock from looking close to a theme.
    for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(std::isinf(many.dists[2 * 3 + c]));
    // Every valid stock is its own theme, at distance 0 from its centre.
    for (size_t s : {0u, 1u, 3u}) EXPECT_EQ(many.dists[s * 3 + static_cast<size_t>(many.labels[s])], 0.0);
}

TEST(ClusterSegmentDay, SingleStockAndIdenticalRows) {
    const auto one = th::cluster_segment_day(features({{0.05, 10, 0.1}}), 4);
    EXPECT_EQ(one.n_clusters, 1u);
    // Centres are in standardised units, where a column with a single value becomes 0.
    EXPECT_EQ(one.centers, (std::vector<double>{0, 0, 0}));
    EXPECT_DOUBLE_EQ(one.ret_rank[0], 0.5);
    EXPECT_EQ(one.theme_ret_std[0], 0.0);

    const auto same = th::cluster_segment_day(features({{0.1, 5, 0.2}, {0.1, 5, 0.2}, {0.1, 5, 0.2}}), 3);
    EXPECT_EQ(same.n_clusters, 3u);
    EXPECT_EQ(same.labels, (std::vector<int64_t>{0, 0, 0}));
    // Identical rows all fall to theme 0. The empty themes 1 and 2 report 0 for return and amount
    // but NaN for deviation and skewness, so their zero return is not a measured one.
    for (size_t c = 1; c < 3; ++c) {
        EXPECT_EQ(same.theme_ret[c], 0.0);
        EXPECT_EQ(same.theme_amount[c], 0.0);
        EXPECT_TRUE(std::isnan(same.theme_ret_std[c]) && std::isnan(same.theme_skewness[c]));
    }
}

TEST(ClusterSegmentDay, ThemeStatisticsCountMembersWithMissingValues) {
    // k = 1: every valid stock in one theme.
    auto f = features({{0.02, 10, 0.1}, {-0.01, 11, 0.3}, {0.05, 12, -0.2}, {0.01, kNaN, 0.0}});
    f.intraday_vol = {0.5, kNaN, 0.1, 9.0};
    f.buy_ratio = {0.4, 0.6, 0.5, 0.9};
    f.ret_path = {0.1, kNaN, 0.3, 0.5};
    f.total_amt[3] = 100.0;  // amount of a stock outside every theme
    const auto r = th::cluster_segment_day(f, 1);
    ASSERT_EQ(r.n_clusters, 1u);
    EXPECT_DOUBLE_EQ(r.theme_ret[0], (0.02 - 0.01 + 0.05) / 3);
    EXPECT_DOUBLE_EQ(r.theme_intraday_vol[0], 0.6 / 3);  // the NaN counts as a member
    EXPECT_DOUBLE_EQ(r.theme_ret_path[0], 0.4 / 3);
    // Two of the three members have a positive return.
    EXPECT_DOUBLE_EQ(r.theme_breadth[0], 2.0 / 3);
    // The leader's 0.05 less 0.02, which is here both the theme mean and the second highest
    // return.
    EXPECT_DOUBLE_EQ(r.theme_leader_gap[0], 0.03);
    const double total = std::exp(10) + std::exp(11) + std::exp(12);
    EXPECT_DOUBLE_EQ(r.theme_amount[0], total);
    // The share is taken of the whole day's amount, including the 100 of the stock without a
    // theme.
    EXPECT_DOUBLE_EQ(r.theme_amt_share[0], total / (total + 100.0));
    const double mu = (0.02 - 0.01 + 0.05) / 3;
    double ss = 0, cubes = 0;
    for (double x : {0.02, -0.01, 0.05}) ss += (x - mu) * (x - mu);
    // Population deviation, dividing by 3 and not by 2; the skewness is then the plain mean of the
    // cubed standardised returns.
    const double sigma = std::sqrt(ss / 3);
    for (double x : {0.02, -0.01, 0.05}) cubes += std::pow((x - mu) / sigma, 3);
    EXPECT_NEAR(r.theme_ret_std[0], sigma, 1e-15);
    EXPECT_NEAR(r.theme_skewness[0], cubes / 3, 1e-12);
    // Ranks are taken among members: 0.6 is the highest of 0.4, 0.6 and 0.5, and the 0.9 of stock
    // 3 does not compete.
    EXPECT_DOUBLE_EQ(r.buy_ratio_rank[1], 1.0);
    EXPECT_TRUE(std::isnan(r.buy_ratio_rank[3]));
}

TEST(ClusterSegmentDay, SameInputSameResult) {
    std::vector<std::array<double, 3>> rows;
    // Sines give varied rows without a random source, so both calls see the same input; the
    // results are compared exactly, not within a tolerance.
    for (int s = 0; s < 40; ++s) rows.push_back({std::sin(s * 1.3) * 0.02, 10 + std::cos(s * 0.7), std::sin(s * 2.1)});
    const auto f = features(rows);
    const auto a = th::cluster_segment_day(f, 6), b = th::cluster_segment_day(f, 6);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.centers, b.centers);
    EXPECT_EQ(a.dists, b.dists);
}
