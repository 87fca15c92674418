/*
 * Fixes the behaviour of the k-means code from the random generator up to chains of days. The
 * lower tests pin the draws and the two settings objects; the middle ones run kmeans on tiny
 * inputs whose centres can be worked out by hand; the last ones go through the daily entry points,
 * which drop invalid stocks before clustering. Many comparisons are exact, so a change in the
 * order of draws, tie-breaking or summation can fail them even where the clusters look equally
 * good.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "themes/kmeans.hpp"

namespace th = korvanta::themes;

TEST(ThemeRng, FirstDrawsFromSeed42) {
    // state <- state * 6364136223846793005 + 1442695040888963407 (mod 2^64),
    // draw = (state >> 33) / 2^31, worked out by hand in exact integers.
    th::ThemeRng rng(42);
    // Each state is the one after the step, and its draw is taken from that same state.
    const struct {
        unsigned long long state;
        double draw;
    } expected[] = {{10481999410520546993ULL, 0.5682303262874484},
                    {4159066171780167020ULL, 0.22546342853456736},
                    {7615522811268512075ULL, 0.4128383183851838},
                    {11628791489956661374ULL, 0.6303980494849384}};
    // next() has to run before state() is read, since it is the call that advances the generator.
    // A 31-bit integer divided by 2^31 is exact in a double, so the draws are compared for
    // equality.
    for (const auto& e : expected) {
        EXPECT_EQ(rng.next(), e.draw);
        EXPECT_EQ(rng.state(), e.state);
    }
}

TEST(ThemeKMeans, SettingsOfTheTwoClusterings) {
    const auto daily = th::daily_kmeans_settings();
    // Ten runs, with seeds 1000 apart starting from 42.
    EXPECT_EQ(daily.seeds, (std::vector<uint64_t>{42, 1042, 2042, 3042, 4042, 5042, 6042, 7042, 8042, 9042}));
    EXPECT_EQ(daily.max_iterations, 300u);
    EXPECT_FALSE(daily.empty_centre_keeps_position);
    EXPECT_FALSE(daily.floor_inclusive);
    EXPECT_EQ(daily.seeding_floor, 1e-15);
    const auto segment = th::segment_kmeans_settings();
    // Eight runs, with seeds 997 apart, so beyond the first seed the two clusterings share no
    // starting point.
    EXPECT_EQ(segment.seeds, (std::vector<uint64_t>{42, 1039, 2036, 3033, 4030, 5027, 6024, 7021}));
    EXPECT_EQ(segment.max_iterations, 80u);
    EXPECT_TRUE(segment.empty_centre_keeps_position);
    EXPECT_TRUE(segment.floor_inclusive);
    EXPECT_EQ(segment.seeding_floor, 1e-12);
}

TEST(ThemeKMeans, SeparatedGroupsAndCounts) {
    // Two tight groups on a line: every run finds them.
    const std::vector<double> z = {-1.0, -1.1, -0.9, 1.0, 1.1, 0.9};
    const auto r = th::kmeans(z, 6, 1, 2, th::daily_kmeans_settings());
    ASSERT_EQ(r.k_used, 2u);
    // Only equality between labels is checked, because which group gets number 0 depends on the
    // seeding.
    EXPECT_EQ(r.labels[0], r.labels[1]);
    EXPECT_EQ(r.labels[1], r.labels[2]);
    EXPECT_EQ(r.labels[3], r.labels[4]);
    EXPECT_NE(r.labels[0], r.labels[3]);
    // k = 0 gives one centre, k above the row count one centre per row.
    EXPECT_EQ(th::kmeans(z, 6, 1, 0, th::daily_kmeans_settings()).k_used, 1u);
    EXPECT_EQ(th::kmeans(z, 6, 1, 9, th::daily_kmeans_settings()).k_used, 6u);
}

TEST(ThemeKMeans, IdenticalRowsLeaveLaterCentresEmpty) {
    const std::vector<double> z(8, 0.0);  // 4 rows x 2 columns, all equal
    // Ties go to the lowest centre index, so the four rows join centre 0 and centres 1 and 2 stay
    // empty. Keeping an empty centre or resetting it gives 0 here alike, so both settings must
    // agree.
    for (const auto& settings : {th::daily_kmeans_settings(), th::segment_kmeans_settings()}) {
        const auto r = th::kmeans(z, 4, 2, 3, settings);
        ASSERT_EQ(r.k_used, 3u);
        for (size_t l : r.labels) EXPECT_EQ(l, 0u);
        for (double c : r.centers) EXPECT_EQ(c, 0.0);
    }
}

TEST(ThemeKMeans, EmptyCentreRule) {
    // Rows at 0, 0, 10 with the warm start (0, 10, 100): the centre at 100
    // never gets a member; it resets to 0 or stays at 100.
    const std::vector<double> z = {0.0, 0.0, 10.0};
    const std::vector<double> warm = {0.0, 10.0, 100.0};
    auto settings = th::daily_kmeans_settings();
    // Without seeds there is no random start, so the result comes from the warm start alone and
    // can be predicted exactly.
    settings.seeds.clear();
    auto reset = th::kmeans(z, 3, 1, 3, settings, std::span<const double>(warm));
    // After the reset, centres 0 and 2 both lie at 0; the tie goes to centre 0, so centre 2
    // remains without members.
    EXPECT_EQ(reset.centers, (std::vector<double>{0.0, 10.0, 0.0}));
    settings.empty_centre_keeps_position = true;
    auto kept = th::kmeans(z, 3, 1, 3, settings, std::span<const double>(warm));
    EXPECT_EQ(kept.centers, (std::vector<double>{0.0, 10.0, 100.0}));
}

TEST(ThemeKMeans, WarmStartOfWrongLengthIsIgnored) {
    const std::vector<double> z = {0.1, 0.5, 0.2, 0.9, 0.4, 0.3, 0.8, 0.7, 0.6, 0.0};
    const auto cold = th::kmeans(z, 5, 2, 2, th::daily_kmeans_settings());
    // Two centres in two columns need four values; three cannot be a start, and the result must
    // equal the cold one bit for bit.
    const std::vector<double> wrong = {1.0, 2.0, 3.0};
    const auto warm = th::kmeans(z, 5, 2, 2, th::daily_kmeans_settings(), std::span<const double>(wrong));
    EXPECT_EQ(cold.labels, warm.labels);
    EXPECT_EQ(cold.centers, warm.centers);
}

TEST(ThemeDailyClustering, InvalidStocksAndEmptyDay) {
    // 3 stocks x 4 features; stock 1 has a NaN.
    const double nan = std::nan("");
    std::vector<double> day = {0.01, 0.2, 10.0, 0.5, nan, 0.1, 11.0, 0.4, -0.02, 0.3, 12.0, 0.6};
    const auto r = th::cluster_single_day_cached_warmstart(day, 3, 4, 5, std::nullopt);
    // Labels keep one entry per input stock, with -1 for the dropped one, while features holds
    // just the two valid rows of four values. The five clusters asked for shrink to the two valid
    // stocks.
    EXPECT_EQ(r.valid_indices, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(r.labels[1], -1);
    EXPECT_EQ(r.k, 2u);
    EXPECT_EQ(r.features.size(), 8u);
    EXPECT_EQ(r.stats.sizes.size(), 2u);
    EXPECT_EQ(r.stats.sizes[0] + r.stats.sizes[1], 2.0);

    std::vector<double> none(12, nan);
    const auto empty = th::cluster_single_day_cached_warmstart(none, 3, 4, 5, std::nullopt);
    EXPECT_EQ(empty.k, 0u);
    EXPECT_EQ(empty.labels, (std::vector<int64_t>{-1, -1, -1}));
    // A day without valid stocks still returns one row of four zero centres, although k is 0, so k
    // and not the size of centers tells that nothing was clustered.
    EXPECT_EQ(empty.centers, (std::vector<double>(4, 0.0)));
    EXPECT_TRUE(empty.features.empty());
    EXPECT_TRUE(empty.stats.sizes.empty());
}

TEST(ThemeDailyClustering, ChainStartsColdAfterAShortDay) {
    // Day 1 has one valid stock (k used 1 < 2), so day 2 starts cold and
    // equals day 2 clustered alone.
    const double nan = std::nan("");
    std::vector<double> full = {0.01, 0.2, 1.0, 0.5, 0.03, 0.1, 2.0, 0.4, -0.02, 0.3, 3.0, 0.6, 0.05, 0.2, 4.0, 0.1};
    std::vector<double> thin = full;
    // Values 4 to 15 are stocks 1 to 3, so stock 0 alone stays valid.
    for (size_t i = 4; i < 16; ++i) thin[i] = nan;
    std::vector<double> other = {0.02, 0.1, 1.5, 0.2, -0.01, 0.4, 2.5, 0.3, 0.04, 0.2, 0.5, 0.7, 0.0, 0.3, 3.5, 0.2};
    const auto chain = th::cluster_day_chain({full, thin, other}, 4, 4, 2);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[1].k, 1u);
    const auto alone = th::cluster_single_day_cached_warmstart(other, 4, 4, 2, std::nullopt);
    EXPECT_EQ(chain[2].labels, alone.labels);
    EXPECT_EQ(chain[2].centers, alone.centers);
}
