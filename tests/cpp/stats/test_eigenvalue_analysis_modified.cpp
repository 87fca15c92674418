/*
 * Tests the eigenvalue path from its pieces up to the whole computation for one column. The pieces
 * are reading eigenvalues off a quasi-triangular matrix, reducing a complex value to one reported
 * number, sorting, and the dense solver. The whole computation returns either a vector of values
 * or an error text, and counts the outcome in the FilterStats passed in.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <variant>
#include <vector>

#include "stats/statistics/dense_eigenvalues.hpp"
#include "stats/statistics/eigenvalue_analysis_modified.hpp"

using namespace korvanta::stats;

TEST(QuasiTriangular, BlocksGiveComplexPairsAndReals) {
    // A 2 x 2 rotation block has eigenvalues i and -i; the one with positive imaginary part comes
    // first.
    auto rot = extract_eigenvalues_from_quasi_triangular({0, 1, -1, 0}, 2);
    ASSERT_EQ(rot.size(), 2u);
    EXPECT_EQ(rot[0], std::make_pair(0.0, 1.0));
    EXPECT_EQ(rot[1], std::make_pair(0.0, -1.0));
    // With zeros off the diagonal each entry is its own real eigenvalue, listed in diagonal order,
    // not sorted.
    auto diag = extract_eigenvalues_from_quasi_triangular({3, 0, 0, 2}, 2);
    EXPECT_EQ(diag[0], std::make_pair(3.0, 0.0));
    EXPECT_EQ(diag[1], std::make_pair(2.0, 0.0));
}

TEST(ReportedValue, SignModulusAndLimits) {
    // An imaginary part of 1e-11 counts as zero, so the sign survives; 3 + 4i is reported as its
    // modulus 5. Both 1e15 and NaN are reported as 0.
    EXPECT_EQ(reported_eigenvalue({-3.5, 1e-11}), -3.5);
    EXPECT_EQ(reported_eigenvalue({3.0, 4.0}), 5.0);
    EXPECT_EQ(reported_eigenvalue({1e15, 0.0}), 0.0);
    EXPECT_EQ(reported_eigenvalue({NAN, 0.0}), 0.0);
    // -3.5 and 3.5 tie in magnitude and come out in input order.
    std::vector<double> v = {1.0, -3.5, 2.0, 3.5};
    sort_by_magnitude_descending(v);
    EXPECT_EQ(v, (std::vector<double>{-3.5, 3.5, 2.0, 1.0}));
}

TEST(DenseSolver, BoundedOnNonFiniteAndZeroMatrices) {
    // Non-finite input yields an empty optional, not an endless iteration.
    EXPECT_FALSE(general_eigenvalues({NAN, 1, 1, 0}, 2).has_value());
    EXPECT_FALSE(general_eigenvalues({INFINITY, 1, 1, 0}, 2).has_value());
    auto zero = general_eigenvalues(std::vector<double>(9, 0.0), 3);
    ASSERT_TRUE(zero.has_value());
    for (auto z : *zero) EXPECT_EQ(z, std::complex<double>(0.0, 0.0));
}

TEST(ExactPath, AComputationPastItsBudgetCountsAsTimeOut) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    std::vector<double> x(100);
    for (double& v : x) v = normal(rng);
    FilterStats stats;
    // A zero budget has the flag raised long before 500 QR steps on 100 x 100 end.
    const ColumnOutcome out = compute_modified_eigenvalues_with_stats(x, stats, std::chrono::nanoseconds(0));
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    EXPECT_EQ(std::get<std::string>(out), "特征值计算被中断（超时）");
    EXPECT_EQ(stats.timeout_count, 1u);
    // A timeout is counted once, under no other heading.
    EXPECT_EQ(stats.success_count + stats.nan_inf_count + stats.other_error_count, 0u);
}

TEST(ExactPath, AFinishedComputationDoesNotSitOutItsBudget) {
    FilterStats stats;
    const auto start = std::chrono::steady_clock::now();
    // The hour is only an upper limit: the call must return once the result is ready, well within
    // 30 seconds.
    const ColumnOutcome out = compute_modified_eigenvalues_with_stats({1.0, 3.0, -2.0, 5.0}, stats, std::chrono::hours(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_TRUE(std::holds_alternative<std::vector<double>>(out));
    EXPECT_EQ(stats.success_count, 1u);
}

TEST(ExactPath, ShortColumnsAndRunsGiveZeros) {
    FilterStats stats;
    // One value, two values, and four values forming two runs of equal neighbours. The first
    // element spells out its type because the list's element type cannot be deduced from bare
    // braces.
    for (const std::vector<double>& x : {std::vector<double>{4.0}, {1.0, 9.0}, {0.0, 0.0, 5.0, 5.0}}) {
        const ColumnOutcome out = compute_modified_eigenvalues_with_stats(x, stats, std::chrono::milliseconds(500));
        ASSERT_TRUE(std::holds_alternative<std::vector<double>>(out));
        for (double v : std::get<std::vector<double>>(out)) EXPECT_EQ(v, 0.0);
    }
    EXPECT_EQ(stats.success_count, 3u);
}
