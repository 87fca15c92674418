/*
 * Checks the regression statistics computed across stocks, from the fits up to the table built
 * from them. Designs are built from lagged values, a guarded least squares fit or a set of
 * precomputed sums gives the errors, and a matrix of transfer values with each stock's own fit
 * becomes a table of statistics. The cases sit at the edges: no stocks, missing own fits, unusable
 * weights, too few rows, identical columns and constant targets. Whether such an edge gives 0 or
 * NaN is part of the contract and differs between statistics.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "regression/cross_stock_regression.hpp"
#include "regression/cross_stock_stats.hpp"

using namespace korvanta::regression;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The table is stored row by row, one row for each statistic and one column for each stock, so a
// statistic's n values lie side by side.
double cell(const std::vector<double>& t, size_t n, size_t row, size_t i) { return t[row * n + i]; }

TEST(CrossStockStats, NoStocks) {
    EXPECT_TRUE(extract_38_stats({}, {}, 0).empty());
    EXPECT_TRUE(extract_38_stats_weighted({}, {}, {}, 0).empty());
}

TEST(CrossStockStats, EqualEntriesAndMissingOwnFit) {
    // Three stocks whose transfer values are all 0.5; stock 0 has no own fit.
    const size_t n = 3;
    const std::vector<double> m(n * n, 0.5), own{kNaN, 0.2, 0.2};
    const auto t = extract_38_stats(m, own, n);
    EXPECT_TRUE(std::isnan(cell(t, n, 0, 0)));  // constant pairs
    EXPECT_EQ(cell(t, n, 1, 0), 0.0);            // own NaN: comparisons false
    EXPECT_EQ(cell(t, n, 2, 0), 0.0);
    EXPECT_EQ(cell(t, n, 1, 1), 1.0);
    // Rows 4, 9, 14 and 19 describe the same list of values, five rows apart. With all entries at
    // 0.5 the mean and the zero deviation exist, but the two higher moments would divide by that
    // zero.
    EXPECT_EQ(cell(t, n, 4, 1), 0.5);            // mean of R
    EXPECT_EQ(cell(t, n, 9, 1), 0.0);            // equal entries: deviation 0 ...
    EXPECT_TRUE(std::isnan(cell(t, n, 14, 1)));  // ... skewness and kurtosis NaN
    EXPECT_TRUE(std::isnan(cell(t, n, 19, 1)));
    for (size_t row : {6u, 11u, 16u, 21u, 26u, 30u, 35u}) EXPECT_TRUE(std::isnan(cell(t, n, row, 0))) << row;
    // Stock 0's NaN own value spoils the CE moments of the others, not their CE median.
    EXPECT_TRUE(std::isnan(cell(t, n, 7, 1)));
    // The median leaves out the NaN of stock 0 and sees only 0.5 - 0.2 = 0.3.
    EXPECT_DOUBLE_EQ(cell(t, n, 27, 1), 0.3);
}

TEST(CrossStockStats, WeightedFormWithUnusableWeights) {
    const size_t n = 3;
    const std::vector<double> m{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}, own{0.0, 0.0, 0.0};
    const std::vector<double> none{0.0, -1.0, kNaN};
    // Without one positive finite weight the whole table is 0, not NaN.
    for (double v : extract_38_stats_weighted(m, own, none, n)) EXPECT_EQ(v, 0.0);
    // One usable weight: every weighted list has one entry.
    const std::vector<double> one{0.0, 2.0, std::numeric_limits<double>::infinity()};
    const auto t = extract_38_stats_weighted(m, own, one, n);
    // Only stock 1 carries a usable weight, so the list of stock 0 shrinks to its entry for stock
    // 1, which is 0.2.
    EXPECT_DOUBLE_EQ(cell(t, n, 24, 0), 0.2);    // weighted median of one entry: its value
    EXPECT_TRUE(std::isnan(cell(t, n, 4, 0)));   // fewer than three entries
    EXPECT_EQ(cell(t, n, 1, 0), 3.0);            // all three row values above own, divided by |R_w| = 1
}

TEST(CrossStockStats, MedianAndMoments) {
    // One finite value is too few for a median, while two are enough, and NaN is dropped before
    // the middle is taken.
    EXPECT_TRUE(std::isnan(median(std::vector<double>{1.0, kNaN})));
    EXPECT_EQ(median(std::vector<double>{3.0, 1.0}), 2.0);
    EXPECT_EQ(median(std::vector<double>{3.0, kNaN, 1.0, 2.0}), 2.0);
    const auto two = moments(std::vector<double>{1.0, 2.0});
    for (double v : two) EXPECT_TRUE(std::isnan(v));
    // The weights total 4, and the running sum 1, 2, 4 reaches the half exactly at value 2, which
    // is returned without averaging it with the next. Below, the pairs must first be sorted by
    // value: 0.5 misses the half of 0.75, so 3 is the answer.
    EXPECT_EQ(weighted_median({{1.0, 1.0}, {2.0, 1.0}, {3.0, 2.0}}), 2.0);
    EXPECT_EQ(weighted_median({{3.0, 1.0}, {1.0, 0.5}}), 3.0);
}

TEST(SafeFit, RowCountsCollinearityAndConstants) {
    // p = 1: needs 4 complete rows.
    std::vector<double> x{1.0, kNaN, 3.0, kNaN, 5.0}, y{1.0, 3.0, 2.0, 4.0, 7.0};
    // Rows with a NaN are skipped, which leaves three of the five; filling x[1] gives the fourth
    // and makes the fit possible.
    auto fit = ols_with_intercept_safe(x, 1, y);
    EXPECT_TRUE(std::isnan(fit.r2) && std::isnan(fit.beta[0]));  // p + 2 complete rows
    x[1] = 2.0;  // p + 3
    fit = ols_with_intercept_safe(x, 1, y);
    EXPECT_TRUE(std::isfinite(fit.r2));
    // Two identical columns: finite coefficients.
    std::vector<double> twin, ty;
    // Identical columns make the normal equations singular, so finite coefficients depend on the
    // small damping of the diagonal. The fit may split the slope of 2 between the columns, and
    // only the quality of the fit is checked.
    for (int r = 0; r < 8; ++r) twin.insert(twin.end(), {double(r), double(r)}), ty.push_back(2.0 * r + 1.0);
    fit = ols_with_intercept_safe(twin, 2, ty);
    for (double b : fit.beta) EXPECT_TRUE(std::isfinite(b));
    EXPECT_NEAR(fit.r2, 1.0, 1e-6);
    // A constant target: NaN R²; p = 0: the damped mean.
    fit = ols_with_intercept_safe({}, 0, std::vector<double>{2.0, 2.0, 2.0});
    EXPECT_TRUE(std::isnan(fit.r2));
    // The sum 6 is divided by 3 times the damping factor, so the result lies just below 2.
    EXPECT_DOUBLE_EQ(fit.beta[0], 6.0 / (3.0 * (1.0 + 1e-8)));
}

TEST(SafeFit, RecordsReproduceExplicitResiduals) {
    std::vector<double> design, y;
    for (int r = 0; r < 12; ++r) {
        design.insert(design.end(), {std::sin(r * 1.0), std::cos(r * 0.7), 0.1 * r});
        y.push_back(std::sin(r * 0.3) + 0.5);
    }
    StockPrecomputed rec(3);
    rec.compute_from(design, 12, y);
    const std::vector<double> beta{0.3, -0.5, 0.25, 1.5};
    double ss = 0.0;
    for (int r = 0; r < 12; ++r) {
        double pred = beta[0];
        for (int j = 0; j < 3; ++j) pred += beta[1 + j] * design[r * 3 + j];
        ss += (y[r] - pred) * (y[r] - pred);
    }
    // The record has to give the residual sum from its stored sums alone, without the rows. The
    // loop above computes it row by row, with the intercept in beta[0]; the tolerance covers the
    // different order of additions.
    EXPECT_NEAR(rec.compute_ss_res(beta, 12.0), ss, 1e-10);
    const std::vector<double> bad{0.3, kNaN, 0.0, 0.0};
    EXPECT_TRUE(std::isnan(rec.compute_ss_res(bad, 12.0)));
    StockPrecomputed short_rec(3);
    // Two rows are too few for three predictors, so the total stays 0 even though y is longer than
    // the row count.
    short_rec.compute_from(std::span<const double>(design.data(), 6), 2, y);
    EXPECT_EQ(short_rec.ss_tot, 0.0);
}

TEST(Designs, ShapesAtTheirLimits) {
    const std::vector<double> s{1.0, 2.0, 3.0, 4.0};
    auto [d, t] = build_lagged_design(s, 4);
    EXPECT_TRUE(d.empty() && t.empty());
    auto [d0, t0] = build_lagged_design(s, 0);
    EXPECT_TRUE(d0.empty());
    EXPECT_EQ(t0.size(), 4u);
    auto [d2, t2] = build_lagged_design(s, 2);
    // Each row lists the nearest lag first: target 3 has {2, 1} and target 4 has {3, 2}. With as
    // many lags as values no target is left, and with no lags every value is a target.
    EXPECT_EQ(d2, (std::vector<double>{2.0, 1.0, 3.0, 2.0}));
    EXPECT_EQ(t2, (std::vector<double>{3.0, 4.0}));
    auto [w, wt] = build_lagged_window(s, 1, 3, 1);
    EXPECT_EQ(w, (std::vector<double>{2.0, 3.0}));
    EXPECT_EQ(wt, (std::vector<double>{3.0, 4.0}));
    // The panel has a null pointer and one extent of zero, so the builder must return before it
    // reads any data.
    const Panel none{nullptr, 5, 0};
    auto [sd, st] = build_stacked_design(none, 2);
    EXPECT_TRUE(sd.empty() && st.empty());
}

}  // namespace
