#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "themes/alignment.hpp"

namespace th = korvanta::themes;

namespace {

th::CachedDayResult day(std::vector<int64_t> labels, size_t k, std::vector<double> centers) {
    th::CachedDayResult d;
    d.labels = std::move(labels);
    d.k = k;
    d.centers = std::move(centers);
    return d;
}

constexpr uint64_t kNone = th::kNoTheme;

}  // namespace

TEST(ThemeAlignment, IdenticalDaysMapToThemselves) {
    // Three clusters in 2-D, the centres pairwise distinct.
    const auto d = day({0, 1, 2, 2, 1, 0, -1}, 3, {0, 0, 5, 1, -3, 4});
    for (const char* method : {"overlap", "hungarian"})
        EXPECT_EQ(th::align_day(d, d, 7, method, "euclidean", -1.0),
                  (std::vector<uint64_t>{0, 1, 2, 2, 1, 0, kNone}));
}

TEST(ThemeAlignment, HungarianFindsTheCheapestPairing) {
    // Today's clusters are yesterday's in reverse order.
    const auto previous = day({0, 1, 2}, 3, {0, 0, 10, 0, 20, 0});
    const auto today = day({0, 1, 2}, 3, {20.5, 0, 10.5, 0, 0.5, 0});
    EXPECT_EQ(th::align_day(today, previous, 3, "hungarian", "euclidean", -1.0), (std::vector<uint64_t>{2, 1, 0}));
    // Any other text than "overlap" selects the Hungarian method.
    EXPECT_EQ(th::align_day(today, previous, 3, "Overlap", "euclidean", -1.0), (std::vector<uint64_t>{2, 1, 0}));
}

TEST(ThemeAlignment, SurplusClustersShareIdZero) {
    const auto previous = day({0, 1, 1}, 2, {0, 0, 10, 0});
    const auto today = day({0, 1, 2, 3}, 4, {10, 0, 50, 50, 0, 0, -50, 50});
    EXPECT_EQ(th::align_day(today, previous, 3, "hungarian", "euclidean", -1.0), (std::vector<uint64_t>{1, 0, 0}));
}

TEST(ThemeAlignment, EmptyDays) {
    const auto empty = day({-1, -1, -1}, 0, {0, 0});
    const auto full = day({0, 1, 2}, 3, {1, 1, 2, 2, 3, 3});
    EXPECT_EQ(th::align_day(full, empty, 3, "hungarian", "euclidean", -1.0), (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(th::align_day(full, empty, 3, "overlap", "euclidean", -1.0), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(th::align_day(empty, full, 3, "hungarian", "euclidean", 0.5),
              (std::vector<uint64_t>{kNone, kNone, kNone}));
}

TEST(ThemeAlignment, OverlapPrefersTheLargestShare) {
    // Today's cluster 0 is mostly yesterday's 1; cluster 1 then takes the free 0.
    const auto previous = day({1, 1, 1, 0, 0}, 2, {0, 0, 0, 0});
    const auto today = day({0, 0, 1, 1, 1}, 2, {0, 0, 0, 0});
    EXPECT_EQ(th::align_day(today, previous, 5, "overlap", "euclidean", -1.0),
              (std::vector<uint64_t>{1, 1, 0, 0, 0}));
}

TEST(ThemeAlignment, FarClustersBecomeNewThemes) {
    // Today's centres (1-D): -2, 2, 6; the column deviation is sqrt(32/3).
    // With threshold t the limit is t * sqrt(32/3); yesterday's centres sit
    // at distance 0.1 from -2 and 2, and 6 is 3.9 away from the nearest.
    const auto previous = day({0, 1, 1}, 2, {-1.9, 2.1});
    const auto today = day({0, 1, 2}, 3, {-2, 2, 6});
    const double spread = std::sqrt(32.0 / 3.0);
    // The third cluster's filler pairing maps it to 0; as a new theme (limit
    // 3 < 3.9) it takes max + 1 = 2, while limit 4 keeps it at 0.
    EXPECT_EQ(th::align_day(today, previous, 3, "hungarian", "euclidean", 3.0 / spread),
              (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(th::align_day(today, previous, 3, "hungarian", "euclidean", 4.0 / spread),
              (std::vector<uint64_t>{0, 1, 0}));
    // A limit below every nearest distance: each cluster gets the next new id.
    EXPECT_EQ(th::align_day(today, previous, 3, "hungarian", "euclidean", 0.05 / spread),
              (std::vector<uint64_t>{2, 3, 4}));
    for (double off : {0.0, -1.0, std::nan("")})
        EXPECT_EQ(th::align_day(today, previous, 3, "hungarian", "euclidean", off), (std::vector<uint64_t>{0, 1, 0}));
    EXPECT_EQ(th::align_day(today, previous, 3, "overlap", "euclidean", 0.05 / spread),
              (std::vector<uint64_t>{0, 1, 2}));
}

TEST(ThemeAlignment, HungarianEndsOnNaNCosts) {
    const double nan = std::nan("");
    const std::vector<double> cost = {nan, nan, nan, nan, 1.0, nan, nan, nan, nan};
    const auto owner = th::hungarian_column_owners(cost, 3);
    ASSERT_EQ(owner.size(), 4u);
    std::vector<bool> seen(4, false);
    for (size_t j = 1; j <= 3; ++j) {
        ASSERT_GE(owner[j], 1u);
        ASSERT_LE(owner[j], 3u);
        EXPECT_FALSE(seen[owner[j]]);
        seen[owner[j]] = true;
    }
}
