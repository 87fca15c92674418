#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "themes/kernels.hpp"

namespace th = korvanta::themes;

TEST(ThemeKernels, ZScoreColumnRules) {
    const double nan = std::nan("");
    // Columns: one finite value; identical values; no finite value; mixed.
    const std::vector<double> m = {5.0, 2.0, nan, 1.0,  //
                                   nan, 2.0, INFINITY, 3.0,  //
                                   nan, 2.0, nan, nan};
    const auto z = th::zscore_standardize_flat(m, 3, 4);
    EXPECT_EQ(z[0], 0.0);
    EXPECT_TRUE(std::isnan(z[4]) && std::isnan(z[8]));
    for (size_t r = 0; r < 3; ++r) EXPECT_EQ(z[r * 4 + 1], 0.0);
    for (size_t r = 0; r < 3; ++r) EXPECT_TRUE(std::isnan(z[r * 4 + 2]));
    EXPECT_EQ(z[3], -1.0);
    EXPECT_EQ(z[7], 1.0);
    EXPECT_TRUE(std::isnan(z[11]));
}

TEST(ThemeKernels, ZScoreDeviationFloorAndSignOfZero) {
    // A deviation of 1e-13 is kept by the daily floor and raised by the segment one.
    const std::vector<double> m = {1.0, -0.0, 1.0 + 2e-13, -0.0};
    const auto daily = th::zscore_standardize_flat(m, 2, 2);
    const auto segment = th::zscore_standardize_flat(m, 2, 2, 1e-12);
    EXPECT_NEAR(daily[0], -1.0, 1e-2);
    EXPECT_NEAR(segment[0], -0.1, 1e-3);
    EXPECT_NEAR(segment[2], 0.1, 1e-3);
    // A column of -0.0 has mean -0.0, so each value becomes +0.0 in both forms.
    EXPECT_FALSE(std::signbit(daily[1]));
    EXPECT_FALSE(std::signbit(segment[3]));
}

TEST(ThemeKernels, EuclideanBlockOrder) {
    // One square of 1e16, then 100 squares of 1 in blocks of four: a block
    // adds 4 (exact at this magnitude), while one at a time each 1 is lost.
    std::vector<double> a(104, 1.0), b(104, 0.0);
    a[0] = 1e8, a[1] = a[2] = a[3] = 0.0;
    EXPECT_EQ(th::cdist_euclidean_simd(a, b, 1, 1, 104)[0], std::sqrt(1e16 + 100.0));
    EXPECT_EQ(th::cdist_euclidean_simd(a, b, 1, 1, 104, th::kSingleArithmetic)[0], 1e8);
    // The one to three coordinates after the last block are added one at a time.
    const std::vector<double> c = {0.0, 0.0, 0.0, 0.0, 3.0, 4.0}, zero(6, 0.0);
    EXPECT_EQ(th::cdist_euclidean_simd(c, zero, 1, 1, 6)[0], 5.0);
    EXPECT_EQ(th::cdist_euclidean_simd(a, b, 1, 1, 0)[0], 0.0);
    EXPECT_THROW(th::cdist_euclidean_simd(a, b, 2, 1, 104), korvanta::Error);
}

struct MetricCase {
    std::vector<double> a, b;
    size_t dim;
    const char* metric;
    double expected;
};
class ThemeMetric : public ::testing::TestWithParam<MetricCase> {};
TEST_P(ThemeMetric, OnePair) {
    const auto c = GetParam();
    EXPECT_NEAR(th::compute_distance_matrix_flat(c.a, c.b, 1, 1, c.dim, c.metric)[0], c.expected, 1e-9);
}
INSTANTIATE_TEST_SUITE_P(
    ThemeKernels, ThemeMetric,
    ::testing::Values(MetricCase{{0, 0}, {1, 2}, 2, "cosine", 1.0}, MetricCase{{1, 2}, {2, 4}, 2, "cosine", 0.0},
                      MetricCase{{1, 2}, {-1, -2}, 2, "cosine", 2.0}, MetricCase{{3, 4}, {0, 0}, 2, "Cosine", 5.0},
                      MetricCase{{3, 4}, {0, 0}, 2, "euclidean", 5.0}, MetricCase{{3, 4}, {0, 0}, 2, "MAHALANOBIS", 5.0},
                      MetricCase{{0, 0, 0}, {3, 4, 0}, 3, "mahalanobis", 1.414213505804556}),
    [](const auto& info) { return std::string(info.param.metric) + std::to_string(info.index); });

TEST(ThemeKernels, CosineBound) {
    // Norm product exactly 1e-15: defined only with the inclusive bound.
    const std::vector<double> a = {1e-15}, b = {1.0};
    EXPECT_EQ(th::compute_distance_matrix_flat(a, b, 1, 1, 1, "cosine")[0], 1.0);
    th::KernelArithmetic inclusive{true, true};
    EXPECT_EQ(th::compute_distance_matrix_flat(a, b, 1, 1, 1, "cosine", inclusive)[0], 0.0);
}

TEST(ThemeKernels, MahalanobisAgainstPooledCovariance) {
    // Two points per set in two dimensions: compare with the explicit 2x2 inverse.
    const std::vector<double> a = {0.0, 1.0, 2.0, 0.5}, b = {1.0, 3.0, -1.0, 2.0};
    const auto d = th::compute_distance_matrix_flat(a, b, 2, 2, 2, "mahalanobis");
    const std::vector<double> all = {0.0, 1.0, 2.0, 0.5, 1.0, 3.0, -1.0, 2.0};
    double mx = 0, my = 0;
    for (int i = 0; i < 4; ++i) mx += all[2 * i] / 4, my += all[2 * i + 1] / 4;
    double sxx = 0, syy = 0, sxy = 0;
    for (int i = 0; i < 4; ++i) {
        sxx += (all[2 * i] - mx) * (all[2 * i] - mx) / 3;
        syy += (all[2 * i + 1] - my) * (all[2 * i + 1] - my) / 3;
        sxy += (all[2 * i] - mx) * (all[2 * i + 1] - my) / 3;
    }
    sxx += 1e-6, syy += 1e-6;
    const double det = sxx * syy - sxy * sxy;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const double dx = a[2 * i] - b[2 * j], dy = a[2 * i + 1] - b[2 * j + 1];
            const double q = (syy * dx * dx - 2 * sxy * dx * dy + sxx * dy * dy) / det;
            EXPECT_NEAR(d[i * 2 + j], std::sqrt(q), 1e-9);
        }
}

TEST(ThemeKernels, MahalanobisConstantCoordinateIsNotSingular) {
    // Coordinate 1 constant: its variance is the 1e-6 regulariser, so the
    // distance along coordinate 0 stays a Mahalanobis distance.
    const std::vector<double> a = {0.0, 7.0}, b = {3.0, 7.0};
    EXPECT_NEAR(th::compute_distance_matrix_flat(a, b, 1, 1, 2, "mahalanobis")[0],
                std::sqrt(9.0 / (4.5 + 1e-6)), 1e-12);
}

TEST(ThemeKernels, ClusterStatistics) {
    const double nan = std::nan("");
    // Rows: (return, vol, amount, buy ratio); cluster 2 has no member, the
    // row labelled 3 (= n_clusters) counts nowhere.
    const std::vector<double> m = {0.01, 0.1, 10.0, 0.5,  //
                                   nan, 0.3, 20.0, nan,   //
                                   0.02, nan, nan, 0.7,   //
                                   0.04, 0.2, 5.0, 0.1,   //
                                   9.0, 9.0, 9.0, 9.0};
    const std::vector<uint64_t> labels = {0, 0, 1, 1, 3};
    const auto st = th::compute_cluster_stats_flat(m, labels, 5, 4, 3);
    EXPECT_EQ(st.sizes, (std::vector<double>{2, 2, 0}));
    EXPECT_DOUBLE_EQ(st.mean_returns[0], 0.005);
    EXPECT_EQ(st.return_stds[0], 0.0);
    EXPECT_DOUBLE_EQ(st.mean_returns[1], 0.03);
    EXPECT_DOUBLE_EQ(st.return_stds[1], std::sqrt(2 * 0.01 * 0.01));
    EXPECT_EQ(st.amount_sums, (std::vector<double>{30.0, 5.0, 0.0}));
    EXPECT_DOUBLE_EQ(st.mean_act_buy_ratios[0], 0.25);
    EXPECT_DOUBLE_EQ(st.mean_intraday_vols[1], 0.1);
    for (const auto* v : {&st.mean_returns, &st.return_stds, &st.mean_act_buy_ratios, &st.mean_intraday_vols})
        EXPECT_EQ((*v)[2], 0.0);
    EXPECT_THROW(th::compute_cluster_stats_flat(m, labels, 5, 3, 3), korvanta::Error);
}
