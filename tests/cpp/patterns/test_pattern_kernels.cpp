/*
 * Checks numeric kernels in two ways. Sliding ranks, rolling histograms and edit distance run on
 * seeded random input and must match a slow reference computed here from scratch; the other
 * kernels are held to small cases whose answers can be worked out by hand. The helpers serve the
 * rank and histogram checks: one makes series full of ties and NaN, the other ranks a window by
 * sorting it. Rules for windows that do not fit, missing values and unusable steps are pinned
 * beside the ordinary results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "core/numeric.hpp"
#include "error.hpp"
#include "patterns/illusion_liquidity_distance.hpp"
#include "patterns/integer_small_peak_features.hpp"
#include "patterns/microstructure_pattern_features.hpp"
#include "patterns/microstructure_pattern_features_v2.hpp"
#include "patterns/price_cycle_b_segments_enhanced.hpp"

using namespace korvanta;
using namespace korvanta::patterns;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ranks 1..len of a window by a stable sort with NaN last.
std::vector<int32_t> sorted_ranks(std::span<const double> w) {
    // The order lists element positions by size, so writing place + 1 at each listed position
    // inverts it into ranks. For {200, NaN, 100} the order is {2, 0, 1} and the ranks are {2, 3,
    // 1}. Equal values keep their input order and so get different ranks.
    const auto order = argsort_stable_nan_last<double>(w);
    std::vector<int32_t> r(w.size());
    for (size_t place = 0; place < order.size(); ++place) r[order[place]] = static_cast<int32_t>(place + 1);
    return r;
}

// Seven outcomes only, 0 to 500 in steps of 100 or NaN, make repeated and missing values frequent
// even in short windows. Expected results are recomputed from the drawn values, so a standard
// library that draws differently changes the series but not the validity of the checks.
std::vector<double> noisy_series(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 6);
    std::vector<double> v(n);
    for (auto& x : v) {
        const int k = pick(rng);
        x = k == 6 ? kNaN : 100.0 * k;  // ties, NaN and plateaus
    }
    return v;
}

}  // namespace

TEST(RankMotifs, SlidingRanksEqualAStableSortOfEveryWindow) {
    const auto values = noisy_series(300, 1);
    // The series has 300 values, so the window of 400 never fills and the comparison runs over
    // whole prefixes, while a window of 1 must give rank 1 everywhere.
    for (size_t w : {1u, 2u, 7u, 50u, 400u}) {
        const Motifs motifs = trailing_rank_motifs(values, w, false);
        ASSERT_EQ(motifs.size(), values.size());
        for (size_t t = 0; t < values.size(); ++t) {
            const size_t len = std::min(w, t + 1);
            const auto want = sorted_ranks(std::span<const double>(values).subspan(t + 1 - len, len));
            const auto got = motifs.at(t);
            ASSERT_EQ(std::vector<int32_t>(got.begin(), got.end()), want) << "w=" << w << " t=" << t;
        }
    }
    // Window 0: empty motifs, or the whole prefix when asked.
    EXPECT_EQ(trailing_rank_motifs(values, 0, false).at(10).size(), 0u);
    const Motifs prefix = trailing_rank_motifs(values, 0, true);
    EXPECT_EQ(prefix.at(10).size(), 11u);
}

TEST(Histograms, IncrementalCountsEqualRecountingEveryWindow) {
    auto values = noisy_series(400, 2);
    // An infinite maximum makes the bin width infinite, so in windows holding this element the
    // finite values divide to 0 and land in the first bin.
    values[100] = INFINITY;
    for (size_t w : {2u, 5u, 30u}) {
        for (size_t bins : {1u, 3u, 10u}) {
            const Histograms h = trailing_histograms(values, w, bins);
            for (size_t i = 0; i < values.size(); ++i) {
                const size_t len = std::min(w, i + 1);
                std::vector<double> want(bins, 0.0);
                if (len > 1) {
                    // NaN is left out of the range but still counted, in the last bin and in the
                    // divisor. If a window holds nothing but NaN, lo and hi keep these start
                    // values, their difference is infinite rather than small, and the whole share
                    // goes to the last bin.
                    double lo = INFINITY, hi = -INFINITY;
                    for (size_t j = i + 1 - len; j <= i; ++j)
                        if (!std::isnan(values[j])) lo = std::min(lo, values[j]), hi = std::max(hi, values[j]);
                    // A window without spread has no usable bin width, so its share is split
                    // evenly, 1/3 for each of three bins. A window of one element never gets here
                    // and keeps its zeros.
                    if (std::abs(hi - lo) < 1e-10) {
                        std::fill(want.begin(), want.end(), 1.0 / static_cast<double>(bins));
                    } else {
                        for (size_t j = i + 1 - len; j <= i; ++j) {
                            const double v = values[j];
                            // The largest value sits on the upper edge and needs the clamp: with
                            // lo 0, hi 300 and three bins the width is 100, so 300 gives index 3,
                            // which becomes 2.
                            const size_t k = std::isnan(v) ? bins - 1
                                                           : std::min(bins - 1, saturating_cast<size_t>(std::floor(
                                                                                    (v - lo) / ((hi - lo) / bins))));
                            want[k] += 1.0;
                        }
                        for (auto& x : want) x /= static_cast<double>(len);
                    }
                }
                // Rows are compared without a tolerance. Whole counts divided once at the end can
                // meet that, while a running sum of fractions would pick up rounding error.
                const auto row = h.row(i);
                for (size_t k = 0; k < bins; ++k)
                    ASSERT_TRUE(row[k] == want[k] || (std::isnan(row[k]) && std::isnan(want[k])))
                        << "w=" << w << " bins=" << bins << " i=" << i;
            }
        }
    }
}

TEST(Distances, WorkedExamples) {
    const std::vector<double> a = {1, 2, 3}, b = {1, 3};
    // The 1 and the 3 match for nothing, and the 2 costs 1 against either of them.
    EXPECT_DOUBLE_EQ(dtw_distance(a, b), 1.0);
    const std::vector<int32_t> x = {1, 2, 3}, y = {1, 3}, z = {3, 2, 1}, p = {1, 2}, q = {2, 1, 3}, r = {2, 3};
    EXPECT_DOUBLE_EQ(levenshtein_distance(x, y), 1.0);
    EXPECT_DOUBLE_EQ(rank_edit_distance(x, z), 4.0 / 9.0);
    EXPECT_DOUBLE_EQ(rank_edit_distance(p, q), 2.0);
    EXPECT_DOUBLE_EQ(jaccard_distance(p, r), 1.0 - 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(jaccard_distance({}, {}), 1.0);
    // Rankings of length 3 and 5 share three of five values, so both sides are 1 - 3/5 = 0.4, and
    // the order of the elements plays no part.
    EXPECT_DOUBLE_EQ(ranking_jaccard_distance(3, 5), jaccard_distance(std::vector<int32_t>{3, 1, 2},
                                                                      std::vector<int32_t>{5, 4, 1, 2, 3}));
    // Values far apart take the sorting path.
    EXPECT_DOUBLE_EQ(jaccard_distance(std::vector<int32_t>{-2000000000, 5}, std::vector<int32_t>{5, 2000000000}),
                     1.0 - 1.0 / 3.0);
    // The second series is constant, and its zero variance leaves the ratio undefined.
    EXPECT_TRUE(std::isnan(variance_ratio(std::vector<double>{1, 2, 3}, std::vector<double>{4, 4, 4})));
}

TEST(SecondGeneration, RhythmDensityAndFlow) {
    const int64_t ms = 1'000'000;
    // gaps 10, 10, 4, 9, 0.5, 0.2 (ms): the ratio to the previous gap decides the category.
    const std::vector<int64_t> t = {0, 10 * ms, 20 * ms, 24 * ms, 33 * ms, 33 * ms + ms / 2, 33 * ms + ms / 2 + ms / 5};
    // The first two entries have no earlier gap to compare with and get 1. Then 10/10 gives 1,
    // 4/10 gives 0, 9/4 gives 2 and 0.5/9 gives 0. The last ratio, 0.2/0.5, equals 4/10 but must
    // give 1, so the ratio alone does not settle gaps this short.
    EXPECT_EQ(trade_rhythm(t), (std::vector<double>{1, 1, 1, 0, 2, 0, 1}));
    EXPECT_EQ(trade_rhythm(std::vector<int64_t>{5}), (std::vector<double>{1}));
    const int64_t s = 1'000'000'000;
    // Each entry counts the trades of the last second including its own. A trade exactly one
    // second old still counts (3 at s), and one nanosecond later it has dropped out, which keeps
    // the count at 3.
    EXPECT_EQ(trade_density(std::vector<int64_t>{0, s / 2, s, s + 1, 3 * s}), (std::vector<double>{1, 2, 3, 3, 1}));
    const std::vector<int64_t> bid = {7, 7, 8, 9, 7, 10};
    // Distinct numbers divided by the window's current length: {7, 7} gives 1/2, {7, 7, 8} gives
    // 2/3, and {8, 9, 7} gives 1 because the earlier sevens have left.
    EXPECT_EQ(order_concentration(bid, 3), (std::vector<double>{1, 0.5, 2.0 / 3, 1, 1, 1}));
    // Extreme order numbers never overflow the digit arithmetic or the counts.
    const std::vector<int64_t> extreme = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    EXPECT_EQ(order_fragmentation(extreme, extreme), (std::vector<double>{0, 0}));
}

TEST(SecondGeneration, ConstructionsOnAShortSeries) {
    std::vector<double> x(30);
    std::iota(x.begin(), x.end(), 0.0);
    // The cumulative mean starts at element M - 1.
    const auto cvi = construct_cumulative_vs_immediate(x, 3);
    EXPECT_TRUE(std::isnan(cvi[2]));
    // Both means stop before the current element. At 3 the cumulative one holds only element 2
    // (mean 2) and the other holds elements 0 to 2 (mean 1); at 4 they are 2.5 and 2.
    EXPECT_DOUBLE_EQ(cvi[3], 2.0 - 1.0);
    EXPECT_DOUBLE_EQ(cvi[4], 2.5 - 2.0);
    const auto no_window = construct_cumulative_vs_immediate(x, 0);
    EXPECT_TRUE(std::all_of(no_window.begin(), no_window.end(), [](double v) { return std::isnan(v); }));
    const auto sym = construct_symmetric_expansion(x, 10);
    EXPECT_TRUE(std::isnan(sym[4]) && std::isnan(sym[25]));
    // The mean of elements 0 to 4 minus the mean of 5 to 9, so the current element belongs to the
    // later half. Position 25 above must be NaN although five elements start there.
    EXPECT_DOUBLE_EQ(sym[5], 2.0 - 7.0);
    EXPECT_TRUE(std::isnan(construct_symmetric_expansion(x, 9)[15]));
    // Back-forward difference: zeros when the window does not fit, NaN for w = 0.
    EXPECT_EQ(back_forward_difference(x, 40), std::vector<double>(30, 0.0));
    EXPECT_TRUE(std::isnan(back_forward_difference(x, 0)[3]));
}

TEST(SmallPeak, TickAndSmoothing) {
    // The smallest difference above zero wins: the repeated 10.00 is ignored, and 0.02 beats 0.03.
    // Without two different finite prices there is no tick to infer, hence the error below.
    EXPECT_NEAR(infer_tick_size(std::vector<double>{10.00, 10.00, 10.02, 10.05}), 0.02, 1e-12);
    EXPECT_THROW(infer_tick_size(std::vector<double>{10.0, 10.0, kNaN}), Error);
    const auto s = ewm_mean_adjust_false(std::vector<double>{kNaN, 1.0, kNaN, kNaN, 2.0, INFINITY});
    EXPECT_TRUE(std::isnan(s[0]));
    EXPECT_EQ(s[1], 1.0);
    EXPECT_EQ(s[3], 1.0);
    // The old mean loses weight at missing places too: three steps after the 1.0 it weighs 0.8³ =
    // 0.512 against 0.2 for the new 2.0, which gives about 1.281. NaN and infinity repeat the last
    // mean, and a leading NaN stays NaN.
    EXPECT_DOUBLE_EQ(s[4], 1.0 + 1.0 * 0.2 / (0.8 * 0.8 * 0.8 + 0.2));
    EXPECT_EQ(s[5], s[4]);
    // The window spans two elements on each side and must fit completely, so only positions 2 and
    // 3 have a value here; passing false asks for the maximum.
    const auto c = centered_rolling_extreme(std::vector<double>{1, 5, 2, 3, 4, 0}, false);
    EXPECT_TRUE(std::isnan(c[1]) && std::isnan(c[4]));
    EXPECT_EQ(c[2], 5.0);
    EXPECT_EQ(c[3], 5.0);
}

TEST(PriceGrid, SteppedGridIsBounded) {
    const std::vector<double> prices = {10.003, 10.021};
    EXPECT_EQ(build_stepped_grid(prices, 0.01).size(), 3u);
    EXPECT_TRUE(build_stepped_grid(prices, -0.01).empty());
    EXPECT_TRUE(build_stepped_grid(prices, 0.0).empty());
    EXPECT_TRUE(build_stepped_grid(prices, kNaN).empty());
    // A step this small would need about 10^18 points for a span of 0.018, so it must be refused
    // instead of being allocated. Steps that are zero, negative or NaN give an empty grid without
    // an error.
    EXPECT_THROW(build_stepped_grid(prices, 1e-20), Error);
    EXPECT_THROW(build_stepped_grid(std::vector<double>{1.0, INFINITY}, 0.01), Error);
    // 10.004 rounds to 10.00 and merges with the price already there; the result is sorted
    // although the input is not.
    const auto grid = build_price_grid(std::vector<double>{10.004, 10.0, 10.01}, 0.01);
    ASSERT_EQ(grid.size(), 2u);
    EXPECT_NEAR(grid[0], 10.0, 1e-12);
    EXPECT_NEAR(grid[1], 10.01, 1e-12);
}

TEST(Illusion, SingularMatricesFallBackToTheDiagonal) {
    const Row3 v = {1.0, 2.0, 3.0};
    // The determinant is only 1e-24, although the matrix is diagonal and could be inverted on
    // paper.
    const std::array<double, 9> tiny = {1e-8, 0, 0, 0, 1e-8, 0, 0, 0, 1e-8};
    const Distance d = mahalanobis(v, tiny);
    EXPECT_EQ(d.factor, 0.0);
    const std::array<double, 9> unit = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_DOUBLE_EQ(mahalanobis(v, unit).full, std::sqrt(14.0));
    // Sequence lengths of one combination.
    std::vector<Row3> rows(20);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = {std::sin(i * 1.0), std::cos(i * 0.7), i * 0.1};
    // Twenty rows with a window of 4 leave 16 entries in the first sequence and 12 in the third;
    // passing true costs each of them 4 more. Three rows cannot fill the window and give empty
    // sequences.
    const ComboResult raw = compute_combo(rows, 4, false), standard = compute_combo(rows, 4, true);
    EXPECT_EQ(raw.sequences[0].size(), 16u);
    EXPECT_EQ(raw.sequences[2].size(), 12u);
    EXPECT_EQ(standard.sequences[0].size(), 12u);
    EXPECT_EQ(standard.sequences[2].size(), 8u);
    EXPECT_TRUE(compute_combo(std::span<const Row3>(rows).first(3), 4, false).sequences[0].empty());
}

TEST(Distances, LevenshteinAgreesWithTheFullTable) {
    // The full dynamic programme, for reference.
    auto table = [](const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
        // Cell (i, j) holds the cost of turning the first i elements of a into the first j of b,
        // so the first column and row are pure deletions and insertions.
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j)
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
        return static_cast<double>(d[a.size()][b.size()]);
    };
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        const size_t la = rng() % 90, lb = rng() % 90;
        // The three ranges make matches frequent, occasional and rare, and they include negative
        // values. Lengths run from 0 to 89, so empty inputs and lengths on both sides of 64 can
        // occur.
        const int range = round % 3 == 0 ? 3 : (round % 3 == 1 ? 100 : 1000);
        std::vector<int32_t> a(la), b(lb);
        for (auto& x : a) x = static_cast<int32_t>(rng() % range) - range / 2;
        for (auto& x : b) x = static_cast<int32_t>(rng() % range) - range / 2;
        ASSERT_EQ(levenshtein_distance(a, b), table(a, b)) << "round " << round;
    }
    // Without a common value the cheapest edit is 64 substitutions and 6 insertions, 70 in all.
    const std::vector<int32_t> full(64, 1), other(70, 2);
    EXPECT_EQ(levenshtein_distance(full, other), 70.0);
}
