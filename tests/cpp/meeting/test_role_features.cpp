/*
 * Checks the quantile and percentile-rank helpers on small hand-worked inputs, then runs
 * compute_role_features over synthetic universes whose answers are known beforehand. The
 * universe() builder fills its matrices from one value(stock, minute) function, so a test chooses
 * only the shape: a lone anchor, too few stocks to fill the peer count, or one burst dimension
 * overwritten with NaN. Features are read by position, so reordering the scalar or vector list
 * breaks these tests even when the values are right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "meeting/role_features.hpp"

namespace mt = korvanta::meeting;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(MeetingQuantileLinear, Examples) {
    const std::vector<double> v{4, 1, 3, 2};
    // Sorted, the values are 1, 2, 3, 4. Position 0.9 * 3 = 2.7 lies 0.7 of the way from 3 to 4,
    // which gives 3.7; the tolerance absorbs rounding in the interpolation.
    EXPECT_NEAR(mt::quantile_linear(v, 0.9), 3.7, 1e-15);
    // A q outside 0..1 is clamped: 1.5 returns the maximum and -1.0 the minimum.
    EXPECT_EQ(mt::quantile_linear(v, 1.5), 4.0);
    EXPECT_EQ(mt::quantile_linear(v, -1.0), 1.0);
    // Non-finite values are dropped, so this input counts as empty and yields 0 like the next one.
    EXPECT_EQ(mt::quantile_linear(std::vector<double>{kNaN, kInf}, 0.5), 0.0);
    EXPECT_EQ(mt::quantile_linear(std::vector<double>{}, 0.5), 0.0);
    // Dropping -inf leaves one value, which must come back for any q.
    for (const double q : {0.0, 0.3, 1.0}) EXPECT_EQ(mt::quantile_linear(std::vector<double>{5.0, -kInf}, q), 5.0);
    // Signed zeros sort -0.0 first.
    EXPECT_TRUE(std::signbit(mt::quantile_linear(std::vector<double>{0.0, -0.0}, 0.0)));
}

TEST(MeetingRankPctAverage, TiesWithinTolerance) {
    // The two 3s hold ranks 2 and 3, average 2.5, so each gets 2.5 / 3 = 5/6.
    EXPECT_EQ(mt::rank_pct_average(std::vector<double>{3, 1, 3}), (std::vector<double>{5.0 / 6, 1.0 / 3, 5.0 / 6}));
    EXPECT_EQ(mt::rank_pct_average(std::vector<double>{1.0, 1.0 + 1e-13}), (std::vector<double>{0.75, 0.75}));
    // A gap of 2e-12 separates the values, while 1e-13 above still ties them at (1 + 2) / 2 / 2 =
    // 0.75. The next case narrows the limit: 0.6e-12 ties, 1.2e-12 does not.
    EXPECT_EQ(mt::rank_pct_average(std::vector<double>{1.0, 1.0 + 2e-12}), (std::vector<double>{0.5, 1.0}));
    // The group is measured against its first value, not the neighbour.
    EXPECT_EQ(mt::rank_pct_average(std::vector<double>{0.0, 0.6e-12, 1.2e-12}),
              (std::vector<double>{0.5, 0.5, 1.0}));
    EXPECT_TRUE(mt::rank_pct_average(std::vector<double>{}).empty());
    // Each NaN is ranked alone, above every number.
    EXPECT_EQ(mt::rank_pct_average(std::vector<double>{kNaN, 1.0, kNaN}), (std::vector<double>{2.0 / 3, 1.0 / 3, 1.0}));
}

// A universe of `stocks` members whose matrices take value(stock, minute).
template <class F>
mt::PrecomputedUniverse universe(size_t stocks, size_t anchor, F value) {
    mt::PrecomputedUniverse u;
    u.member_count = stocks;
    u.anchor_index = anchor;
    // One row per stock, one column per grid slot; the scale keeps the dimensions apart in size
    // while they share the same shape.
    auto matrix = [&](double scale) {
        mt::Matrix m(stocks, mt::Series(mt::kGridSlots));
        for (size_t s = 0; s < stocks; ++s)
            for (int t = 0; t < mt::kGridSlots; ++t) m[s][t] = scale * value(s, t);
        return m;
    };
    u.minute_return = matrix(0.001);
    u.minute_amplitude = matrix(0.002);
    u.active_buy_share = matrix(0.1);
    // The negative scale reverses the order of the stocks in this dimension.
    u.tick_bias = matrix(-0.1);
    u.level1_imbalance = matrix(0.05);
    u.level10_imbalance = matrix(0.07);
    for (const size_t w : mt::kBurstWindows) {
        u.turnover_burst[w] = matrix(1.0);
        u.trade_burst[w] = matrix(0.5);
    }
    u.members.resize(stocks);
    // Volume is constant over time but differs by stock: 100 for stock 0, 200 for stock 1.
    for (size_t s = 0; s < stocks; ++s) u.members[s].volume.assign(mt::kGridSlots, 100.0 * (s + 1));
    return u;
}

TEST(MeetingRoleFeatures, AnchorAloneHasNoPeers) {
    const auto u = universe(1, 0, [](size_t, int t) { return std::sin(t); });
    for (const mt::MeetingProfile& p : mt::kMeetingProfiles) {
        const mt::RoleFeatures f = mt::compute_role_features(u, p);
        // Fatal size checks come first because the reads below index by position.
        ASSERT_EQ(f.scalars.size(), mt::kScalarCount);
        ASSERT_EQ(f.vectors.size(), mt::kVectorCount);
        EXPECT_EQ(f.scalars[0], 0.0);
        EXPECT_EQ(f.scalars[3], 1.0);
        EXPECT_EQ(f.scalars[8], 1.0);
        EXPECT_EQ(f.scalars[17], 239.0);
        // A lone anchor is hot at every minute, and every start is false.
        EXPECT_EQ(f.scalars[6], 1.0);
        EXPECT_EQ(f.scalars[4], 0.0);
        EXPECT_EQ(f.scalars[7], 0.0);
        for (int t = 0; t < mt::kGridSlots; ++t) {
            EXPECT_EQ(f.vectors[0][t], 0.0);
            EXPECT_EQ(f.vectors[3][t], 1.0);
            EXPECT_EQ(f.vectors[6][t], u.minute_return[0][t]);
            // Stock 0 trades 100 per minute and there is no peer volume, so the denominator falls
            // to its 1e-6 floor.
            EXPECT_EQ(f.vectors[7][t], 100.0 / 1e-6);
            // The first minute has no predecessor and counts as 1; later minutes compare two empty
            // peer sets and give 0.
            EXPECT_EQ(f.vectors[8][t], t == 0 ? 1.0 : 0.0);
            EXPECT_EQ(f.vectors[11][t], u.minute_amplitude[0][t] / 1e-6);
            EXPECT_EQ(f.vectors[15][t], 0.0);
            EXPECT_EQ(f.vectors[17][t], 0.0);
            EXPECT_EQ(f.vectors[19][t], 0.0);
        }
    }
}

TEST(MeetingRoleFeatures, FewerStocksThanPeerCountMakesAllOthersPeers) {
    // The phase shift per stock changes the values from minute to minute, yet with only three
    // others the peer set cannot change.
    const auto u = universe(4, 2, [](size_t s, int t) { return std::cos(0.3 * t + static_cast<double>(s)); });
    const mt::RoleFeatures f = mt::compute_role_features(u, mt::kMeetingProfiles[0]);
    for (int t = 0; t < mt::kGridSlots; ++t) {
        EXPECT_EQ(f.vectors[15][t], 3.0);
        EXPECT_EQ(f.vectors[8][t], 1.0);  // the same three peers every minute
    }
    EXPECT_EQ(f.scalars[0], 1.0);
    EXPECT_EQ(f.scalars[8], 0.0);
    EXPECT_EQ(f.scalars[9], 1.0);
}

TEST(MeetingRoleFeatures, AllNanDimensionSharesOneRank) {
    // The offsets 0, 7 and 14 are 0, 2 and 4 modulo 5, so the three stocks never tie in the
    // dimensions left intact.
    auto u = universe(3, 1, [](size_t s, int t) { return static_cast<double>((s * 7 + t) % 5); });
    for (auto& row : u.turnover_burst[5]) row.assign(mt::kGridSlots, kNaN);
    const mt::RoleFeatures f = mt::compute_role_features(u, mt::kMeetingProfiles[0]);
    // Ranks 1 to 3 average to 2, giving 2/3. This differs from rank_pct_average, where every NaN
    // takes its own rank.
    for (int t = 0; t < mt::kGridSlots; ++t) EXPECT_EQ(f.vectors[12][t], (1.0 + 3.0) / 2.0 / 3.0);
}

TEST(MeetingRoleFeatures, NamesAreProfileMajor) {
    const auto scalars = mt::scalar_feature_names();
    const auto vectors = mt::vector_feature_names();
    // The sizes would also hold if profiles varied fastest, so the two names below are what pin
    // the order.
    ASSERT_EQ(scalars.size(), 120u);
    ASSERT_EQ(vectors.size(), 80u);
    EXPECT_EQ(scalars[31], "cwalk_peer_cohesion_sensitive");
    EXPECT_EQ(vectors[79], "cwalk_volume_weighted_peer_strength_vector_crowded");
}

}  // namespace
