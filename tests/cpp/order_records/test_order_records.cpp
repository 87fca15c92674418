/*
 * Checks the helpers for order records: volume buckets, runs of equal values, walks to the nearest
 * trades in time, indicator rows, large-order thresholds, neighborhood windows and the long-order
 * filter. Expected values are small enough to work out by hand. Many cases use infinities, NaN or
 * the limits of 64-bit integers, where plain arithmetic would overflow or comparisons would fail.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"

#include "order_records/long_order_analysis.hpp"
#include "order_records/order_contamination.hpp"
#include "order_records/order_neighborhood.hpp"
#include "order_records/order_records_ultra_sorted.hpp"
#include "order_records/peer_groups.hpp"

namespace ors = korvanta::order_records;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(VolumeBuckets, EqualWidthMidpointsWithTheTopVolumeInTheLastBucket) {
    std::vector<double> v;
    for (int i = 1; i <= 100; ++i) v.push_back(i);
    // The width is (100 - 1) / 4. Volume 25 gives 24 / 24.75, below 1, while 26 gives 25 / 24.75
    // and moves on. 100 gives exactly 4, one past the last index, and so has to be lowered.
    const std::vector<double> b = ors::create_volume_buckets(v, 4);  // width 24.75
    EXPECT_DOUBLE_EQ(b[0], 13.375);
    EXPECT_EQ(b[24], b[0]);    // 25 is still bucket 0
    EXPECT_NE(b[25], b[0]);    // 26 opens bucket 1
    EXPECT_EQ(b[99], b[75]);   // 100 = hi is lowered into bucket 3
    EXPECT_DOUBLE_EQ(b[99], 3.5 * 24.75 + 1);
}

TEST(VolumeBuckets, PassThroughAndDegenerateCounts) {
    // Three volumes for twenty buckets come back unchanged and in their input order, not sorted.
    EXPECT_EQ(ors::create_volume_buckets(std::vector<double>{300, 100, 200}, 20),
              (std::vector<double>{300, 100, 200}));
    EXPECT_EQ(ors::create_volume_buckets(std::vector<double>{5, 5, 5}, 1), (std::vector<double>{5, 5, 5}));
    // A count of 0 is not refused: every volume maps to infinity, a value that the bucket runs
    // below must also accept.
    EXPECT_EQ(ors::create_volume_buckets(std::vector<double>{1, 2, 3}, 0), (std::vector<double>{kInf, kInf, kInf}));
    EXPECT_EQ(ors::create_volume_buckets(std::vector<double>{1, 3}, 1), (std::vector<double>{2, 2}));
    EXPECT_TRUE(ors::create_volume_buckets(std::vector<double>{}, 3).empty());
    EXPECT_THROW(ors::create_volume_buckets(std::vector<double>{1, kNaN}, 3), korvanta::Error);
}

TEST(Runs, ExactAndBucketRuns) {
    // Runs are half-open ranges, here [0,2), [2,3), [3,4) and [4,5).
    const auto exact = ors::exact_runs(std::vector<double>{1, 1, kNaN, kNaN, 2});
    ASSERT_EQ(exact.size(), 4u);
    EXPECT_EQ(exact[0].end, 2u);
    EXPECT_EQ(exact[1].end, 3u);  // every NaN is a run of its own
    const double eps = std::numeric_limits<double>::epsilon();
    // A step of one epsilon stays within the run, while 1 + 4 eps opens a new one, so rounding
    // noise in midpoints does not split a bucket.
    const auto buckets = ors::bucket_runs(std::vector<double>{1.0, 1.0 + eps, 1.0 + 4 * eps, kInf, kInf});
    ASSERT_EQ(buckets.size(), 3u);
    EXPECT_EQ(buckets[0].end, 2u);
    EXPECT_EQ(buckets[2].start, 3u);  // inf - inf is NaN: no new run
}

// Collects the distances in the order visited. `self` is the member's place within the chosen
// list, not its index in the input, and kNone leaves nothing out.
std::vector<double> walk(const ors::GroupLists& lists, size_t which, double t, size_t self, size_t count) {
    std::vector<double> d;
    ors::walk_nearest<true>(lists.of(which), t, self, count, [&](double, double distance) { d.push_back(distance); });
    return d;
}

TEST(NearestWalk, DistancesAscendAndLeaveOutTheMember) {
    const std::vector<double> times{5, 1, 9, 4, 6};
    const std::vector<double> prices{50, 10, 90, 40, 60};
    const std::vector<ors::Side> sides{ors::kBuy, ors::kBuy, ors::kSell, ors::kBuy, ors::kNeither};
    const ors::GroupLists lists = ors::build_group_lists(times, prices, sides);
    EXPECT_EQ(lists.of(ors::kBuy).size(), 3u);
    // The full list is sorted to 1, 4, 5, 6, 9. Starting from 5 and leaving out that entry, the
    // neighbours lie at distances 1, 1, 4 and 4.
    EXPECT_EQ(walk(lists, ors::kAllList, 5, lists.place[ors::kAllList][0], 4), (std::vector<double>{1, 1, 4, 4}));
    // a member not on the list (the neither-side trade against the sells)
    EXPECT_EQ(walk(lists, ors::kSell, 6, lists.place[ors::kSell][4], 1), (std::vector<double>{3}));
    EXPECT_EQ(walk(lists, ors::kBuy, 6, ors::kNone, 3), (std::vector<double>{1, 2, 5}));
}

TEST(NearestWalk, InfiniteTimesStayInsideTheList) {
    const std::vector<double> times{-kInf, 0, kInf, kInf};
    const std::vector<double> prices{1, 2, 3, 4};
    const std::vector<ors::Side> sides(4, ors::kBuy);
    const ors::GroupLists lists = ors::build_group_lists(times, prices, sides);
    // Two members share an infinite time, so their distance is inf - inf, which is NaN and cannot
    // be ordered. The walk must still deliver three entries without its own member; the distinct
    // prices show which ones were visited.
    for (size_t m = 0; m < 4; ++m) {
        std::vector<double> seen;
        ors::walk_nearest<true>(lists.of(ors::kBuy), times[m], lists.place[ors::kBuy][m], 3,
                                [&](double price, double) { seen.push_back(price); });
        ASSERT_EQ(seen.size(), 3u);
        for (double p : seen) EXPECT_NE(p, prices[m]);
    }
}

TEST(IndicatorKernel, GapAndPriceColumns) {
    std::vector<double> row(22, kNaN);
    // gaps 1..4; peer prices 10..13 around an own price of 12: two below, three at or below
    ors::fill_indicators(row.data(), std::vector<double>{1, 2, 3, 4}, 2, 3, ors::kGapLevels);
    EXPECT_EQ(row[0], 1);
    EXPECT_EQ(row[7], 1);
    EXPECT_EQ(row[8], 1.5);
    EXPECT_EQ(row[11], 2.5);
    EXPECT_EQ(row[12], 1.0);
    EXPECT_DOUBLE_EQ(row[17], 2.0 / 3.0);
    EXPECT_EQ(row[21], 0.5);
    // With no peers the row is not written at all, so a caller has to fill it with NaN beforehand.
    std::vector<double> untouched(22, kNaN);
    ors::fill_indicators(untouched.data(), std::vector<double>{}, 0, 0, ors::kGapLevels);
    EXPECT_TRUE(std::isnan(untouched[0]));
}

TEST(PeerLevels, CountsAtTheLevelThresholds) {
    // The product is rounded up: 9.5 gives 10 and 9.01 gives 10, while an exact 9 stays 9. Zero
    // peers stay zero and are not raised to one.
    EXPECT_EQ(ors::peers_at_level(0.5, 19), 10u);
    EXPECT_EQ(ors::peers_at_level(0.5, 18), 9u);
    EXPECT_EQ(ors::peers_at_level(0.01, 901), 10u);
    EXPECT_EQ(ors::peers_at_level(0.01, 900), 9u);
    EXPECT_EQ(ors::peers_at_level(0.3, 0), 0u);
}

TEST(Contamination, LargeOrderCount) {
    // 2.5 orders round up to 3. The result is held between one and the number of orders, so 0
    // percent still gives 1 and infinity gives all 7.
    EXPECT_EQ(ors::large_order_count(25, 10.0), 3u);
    EXPECT_EQ(ors::large_order_count(200, 7.0), 15u);  // 200 x 0.07 lies just above 14
    EXPECT_EQ(ors::large_order_count(7, 0.0), 1u);
    EXPECT_EQ(ors::large_order_count(7, kNaN), 7u);
    EXPECT_EQ(ors::large_order_count(7, kInf), 7u);
    // Half of four orders is two, and the second largest volume is 300.
    EXPECT_EQ(ors::large_order_threshold({500, 300, 300, 100}, 50.0), 300);
    EXPECT_EQ(ors::large_order_threshold({}, 50.0), 0);
}

TEST(Contamination, WindowHalfWidthSaturates) {
    // The argument is scaled by a billion and truncated, so 5e-10 becomes 0. Out-of-range values
    // clamp to the integer limits, since casting them directly would be undefined.
    EXPECT_EQ(ors::window_half_width(1.0), 1'000'000'000);
    EXPECT_EQ(ors::window_half_width(kInf), kMax);
    EXPECT_EQ(ors::window_half_width(-kInf), kMin);
    EXPECT_EQ(ors::window_half_width(kNaN), 0);
    EXPECT_EQ(ors::window_half_width(5e-10), 0);
}

TEST(Contamination, NearestLargeTradeWithSaturatedBounds) {
    // The times are in ascending order. Adding or subtracting a half width of kMax overflows for
    // the outer queries unless the bounds are clamped.
    const std::vector<int64_t> large{kMin + 5, -10, 10, kMax - 1};
    EXPECT_EQ(ors::nearest_large_trade(large, 0, kMax), 1u);       // -10 and 10 tie: the earlier
    EXPECT_EQ(ors::nearest_large_trade(large, kMax, kMax), 3u);
    EXPECT_EQ(ors::nearest_large_trade(large, kMin, kMax), 0u);
    // Both candidates are 10 away and the half width is 9, so the not-found value is returned. The
    // bounds are inclusive: a half width of 0 still finds an exact match.
    EXPECT_EQ(ors::nearest_large_trade(large, 0, 9), static_cast<size_t>(-1));
    EXPECT_EQ(ors::nearest_large_trade(large, 0, -1), static_cast<size_t>(-1));
    EXPECT_EQ(ors::nearest_large_trade(large, 10, 0), 2u);
}

TEST(Neighborhood, WindowsSaturate) {
    ors::NeighborhoodOptions o{"fixed", kMax, 10.0, 1, std::nullopt};
    // -5 - kMax lies four below the smallest 64-bit value, so the low end has to clamp.
    EXPECT_EQ(ors::neighborhood_window(-5, o).low, kMin);
    EXPECT_EQ(ors::neighborhood_window(5, o).high, kMax);
    o.neighborhood_type = "percentage";
    o.percentage_range = kInf;
    EXPECT_EQ(ors::neighborhood_window(-3, o).low, kMin);
    o.percentage_range = 10.0;
    EXPECT_EQ(ors::neighborhood_window(5, o).low, 4);  // 0.5 truncates to 0 and is raised to 1
    EXPECT_EQ(ors::neighborhood_window(1000, o).high, 1100);
    // The type name is matched with its case; an unknown name is flagged as invalid and does not
    // throw.
    o.neighborhood_type = "Fixed";
    EXPECT_FALSE(ors::neighborhood_window(5, o).valid);
}

TEST(LongOrders, FilterKeepsTheLongestStably) {
    std::vector<ors::LongOrder> entries;
    // Spans run 0, 1, 2, 0, 1, 2, 0 and counts fall from 7 to 1, so the two criteria pick
    // different orders.
    for (int i = 0; i < 7; ++i) entries.push_back({i, 0, 0, 1.0, i % 3, static_cast<size_t>(7 - i), 0.0, 0.0});
    // Half of seven is 3.5, rounded up to 4. A share of 0.01 still keeps one entry, but a share of
    // 0 keeps none.
    const auto by_span = ors::filter_long_orders(entries, ors::kTimeLong, 0.5);
    ASSERT_EQ(by_span.size(), 4u);  // spans 2, 2, 1, 1 (stable among ties)
    EXPECT_EQ(by_span[0].number, 2);
    EXPECT_EQ(by_span[1].number, 5);
    EXPECT_EQ(by_span[2].number, 1);
    const auto by_count = ors::filter_long_orders(entries, ors::kCountLong, 0.01);
    ASSERT_EQ(by_count.size(), 1u);
    EXPECT_EQ(by_count[0].number, 0);
    EXPECT_EQ(ors::filter_long_orders(entries, ors::kBothLong, 1.0).size(), 7u);
    EXPECT_TRUE(ors::filter_long_orders(entries, ors::kBothLong, 0.0).empty());
}

}  // namespace
