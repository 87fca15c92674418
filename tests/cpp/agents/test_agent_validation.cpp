/*
 * Checks the numeric helpers of agent validation against hand-worked values and slow, obvious
 * reimplementations. The reducers and the seconds conversion are pinned first; the stamp searches,
 * event synchronisation, transfer entropy and forward tables follow, then horizon lookup and
 * phrase counts. Stamps are int64_t nanoseconds while horizons are double seconds, so the forward
 * test goes through seconds_to_ns to build its own targets. The random tests use fixed seeds and
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "agents/agent_validation/factors_extra.hpp"

namespace av = korvanta::agents::validation;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kSecond = 1'000'000'000;

// Dividing by the finite count rather than count minus one is what gives 2/3 here: 1, 2, 3 have
// mean 2 and squared deviations 1, 0, 1. Infinities are dropped like NaN, so the last case reduces
// to 2 and 4 with deviation 1. Fewer than two finite values give exactly 0.
TEST(AgentValidationReducers, SafeStdIsPopulationDeviationOfFiniteValues) {
    EXPECT_NEAR(av::safe_std(std::vector<double>{1, 2, kNaN, 3}), std::sqrt(2.0 / 3.0), 1e-15);
    EXPECT_EQ(av::safe_std(std::vector<double>{1, kNaN}), 0.0);
    EXPECT_EQ(av::safe_std(std::vector<double>{4}), 0.0);
    EXPECT_EQ(av::safe_std(std::vector<double>{}), 0.0);
    EXPECT_NEAR(av::safe_std(std::vector<double>{kInf, 2, 4, -kInf}), 1.0, 1e-15);
}

TEST(AgentValidationReducers, MeanFiniteDropsNonFinite) {
    // The divisor is the number of finite values, not the list's length: (1 + 2 + 6) / 3 = 3.
    EXPECT_DOUBLE_EQ(av::mean_finite(std::vector<double>{1, kNaN, 2, kInf, 6}), 3.0);
    EXPECT_EQ(av::mean_finite(std::vector<double>{kNaN, -kInf}), 0.0);
    EXPECT_EQ(av::mean_finite(std::vector<double>{}), 0.0);
}

// The ratio is clamped to ±100 (5 / 0.01 = 500 becomes 100), but a tiny or non-finite denominator,
// or a non-finite numerator, gives 0 instead of the bound. clamp100 likewise sends -kInf to 0, not
// to -100.
TEST(AgentValidationReducers, GuardedRatioAndClamp) {
    struct Case { double num, den, expected; };
    const Case cases[] = {
        {5, 0.01, 100.0}, {-5, 0.01, -100.0}, {5, 1e-16, 0.0}, {5, kInf, 0.0},
        {5, kNaN, 0.0},   {kNaN, 2, 0.0},     {3, 2, 1.5},     {kInf, 2, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(av::guarded_ratio(c.num, c.den), c.expected) << c.num << " / " << c.den;
    }
    EXPECT_EQ(av::clamp100(250.0), 100.0);
    EXPECT_EQ(av::clamp100(-250.0), -100.0);
    EXPECT_EQ(av::clamp100(kNaN), 0.0);
    EXPECT_EQ(av::clamp100(-kInf), 0.0);
    EXPECT_EQ(av::clamp100(42.5), 42.5);
}

// Converting an out-of-range double to int64_t is undefined in C++, so huge inputs must land on
// the type's limits. NaN becomes 0, which the forward table test relies on for its NaN horizon.
TEST(AgentValidationReducers, SecondsToNanosecondsSaturates) {
    EXPECT_EQ(av::seconds_to_ns(1.5), 1'500'000'000);
    EXPECT_EQ(av::seconds_to_ns(-0.25), -250'000'000);
    EXPECT_EQ(av::seconds_to_ns(kNaN), 0);
    EXPECT_EQ(av::seconds_to_ns(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(av::seconds_to_ns(-1e300), std::numeric_limits<int64_t>::min());
}

// Brute-force forms of the two stamp searches.
size_t lower_reference(const std::vector<int64_t>& s, int64_t x) {
    // Scanning from the back finds the last of equal stamps; the decrement inside the condition
    // lets the unsigned index stop at 0 and skips an empty list.
    for (size_t i = s.size(); i-- > 0;) {
        if (s[i] == x) return i;
    }
    // With no equal stamp the answer is the insertion point, the count of smaller stamps, which
    // equals the size when x lies past the end.
    size_t below = 0;
    for (int64_t v : s) below += v < x;
    return below;
}

size_t upper_reference(const std::vector<int64_t>& s, int64_t x) {
    size_t at_most = 0;
    for (int64_t v : s) at_most += v <= x;
    return at_most;
}

TEST(AgentValidationSearch, MatchesBruteForceOnTiedStamps) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 1 to 30, so the empty list is checked separately after the loop.
        std::vector<int64_t> s(1 + rng() % 30);
        int64_t t = static_cast<int64_t>(rng() % 5);
        for (auto& v : s) {
            t += static_cast<int64_t>(rng() % 3);  // many ties
            v = t;
        }
        // Stamps never decrease and end at t, so this range covers values before the first stamp,
        // on each stamp, in the gaps and past the last.
        for (int64_t x = -1; x <= t + 1; ++x) {
            EXPECT_EQ(av::lower_position(s, x), lower_reference(s, x));
            EXPECT_EQ(av::upper_position(s, x), upper_reference(s, x));
        }
    }
    EXPECT_EQ(av::lower_position({}, 5), 0u);
    EXPECT_EQ(av::upper_position({}, 5), 0u);
}

// On a tie the two searches differ by one: for 20, lower gives index 3, the last equal stamp, and
// upper gives 4, the count of stamps at or below it. For a value not in the list, lower gives the
// first larger stamp.
TEST(AgentValidationSearch, LowerPositionTakesLastOfEqualStamps) {
    const std::vector<int64_t> s{10, 20, 20, 20, 30};
    EXPECT_EQ(av::lower_position(s, 20), 3u);
    EXPECT_EQ(av::lower_position(s, 21), 4u);
    EXPECT_EQ(av::lower_position(s, 5), 0u);
    EXPECT_EQ(av::lower_position(s, 31), 5u);
    EXPECT_EQ(av::upper_position(s, 20), 4u);
    EXPECT_EQ(av::upper_position(s, 9), 0u);
}

std::vector<int64_t> evenly(size_t count, int64_t start, int64_t step) {
    std::vector<int64_t> out(count);
    for (size_t k = 0; k < count; ++k) out[k] = start + static_cast<int64_t>(k) * step;
    return out;
}

TEST(AgentValidationEventSync, IdenticalListsOneSecondApart) {
    const auto events = evenly(100, 5 * kSecond, kSecond);
    // B's rate per nanosecond times the total window around A's events, 2 * tau each with tau =
    // 0.5 s, then scaled by 1e9: about 101.01 / 1e9.
    const double expected = (100.0 / (99.0 * 1e9)) * (100.0 * 2.0 * 5e8) / 1e9;
    EXPECT_NEAR(expected, 1.0101e-7, 1e-11);
    const double q = av::event_sync_q(events, events);
    EXPECT_LT(q, 100.0);
    // The score is the plain count less the expectation here. Dividing by the root of so small an
    // expectation would give roughly 3e5, which the bound above rules out.
    EXPECT_NEAR(q, 100.0 - expected, 1e-12);
}

TEST(AgentValidationEventSync, TauFollowsTheSmallestGapOfTheFirstList) {
    // A one minute apart: tau = 30 s, so a B event 30 s away coincides, one just beyond does not.
    const auto a = evenly(5, 0, 60 * kSecond);
    std::vector<int64_t> near;
    for (int64_t t : a) near.push_back(t + 30 * kSecond);
    // The first stamp misses the last A event's window by a single nanosecond, which pins the
    // window's edge as inclusive together with the list before.
    const std::vector<int64_t> far{a.back() + 30 * kSecond + 1, a.back() + 100 * kSecond};
    EXPECT_NEAR(av::event_sync_q(a, near), 5.0, 1e-6);
    EXPECT_NEAR(av::event_sync_q(a, far), 0.0, 1e-6);

    // Two events of A at one instant, or out of order: tau = 1 ms.
    std::vector<int64_t> tied{0, 0, 10 * kSecond, 20 * kSecond, 30 * kSecond};
    std::vector<int64_t> shifted;
    for (int64_t t : tied) shifted.push_back(t + 2'000'000);
    // The shift of 2 ms lies outside the 1 ms window; taking 1 ms off puts each event exactly on
    // the edge, and both tied events of A count.
    EXPECT_NEAR(av::event_sync_q(tied, shifted), 0.0, 1e-6);
    for (auto& t : shifted) t -= 1'000'000;
    EXPECT_NEAR(av::event_sync_q(tied, shifted), 5.0, 1e-6);
    std::vector<int64_t> unordered{30 * kSecond, 0, 10 * kSecond, 20 * kSecond, 40 * kSecond};
    // Only the event at 20 s matches. If tau came from the sorted gaps of 10 s it would be 5 s,
    // and the event at 1.5 ms would match as well, giving 2.
    std::vector<int64_t> b{0 + 1'500'000, 20 * kSecond};
    EXPECT_NEAR(av::event_sync_q(unordered, b), 1.0, 1e-6);
}

TEST(AgentValidationEventSync, SpanOfOneInstantAndExtremeStamps) {
    // B all at one instant: span 1, so the expectation is large and the score negative.
    const auto a = evenly(5, 0, kSecond);
    const std::vector<int64_t> b(3, 2 * kSecond);
    // x = 3 * 5 = 15, so the score is (1 - 15) / sqrt(15), about -3.61. Three B events fall on one
    // A event, yet the count is 1: matched A events are counted, not pairs. At this size the
    // difference is divided by the root of the expectation.
    const double x = (3.0 / 1.0) * (5.0 * 2.0 * 5e8) / 1e9;
    EXPECT_NEAR(av::event_sync_q(a, b), (1.0 - x) / std::sqrt(x), 1e-9);

    // Stamps at the ends of the range neither overflow nor crash.
    const int64_t lo = std::numeric_limits<int64_t>::min();
    const int64_t hi = std::numeric_limits<int64_t>::max();
    // The span hi - lo is 2^64 - 1, more than int64_t holds, and a window around either end would
    // pass the type's limits. Each event still matches itself, hence 5.
    const std::vector<int64_t> wide{lo, lo + 1, 0, hi - 1, hi};
    const double q = av::event_sync_q(wide, wide);
    EXPECT_TRUE(std::isfinite(q));
    EXPECT_NEAR(q, 5.0, 1e-6);
    EXPECT_EQ(av::event_sync_q({}, wide), 0.0);
    EXPECT_EQ(av::event_sync_q(wide, {}), 0.0);
}

// Brute-force transfer entropy over explicit level triples.
double transfer_entropy_reference(const std::vector<double>& x, const std::vector<double>& y) {
    // Only the common prefix is used; the longer series' tail is ignored.
    const size_t n = std::min(x.size(), y.size());
    if (n < 20) return 0.0;
    // Both comparisons are strict, so exactly ±0.3 is level 0, and NaN fails both and lands there
    // too.
    auto q = [](double v) { return v > 0.3 ? 1 : (v < -0.3 ? -1 : 0); };
    double te = 0.0;
    const double obs = static_cast<double>(n - 1);
    for (int y1 = -1; y1 <= 1; ++y1)
        for (int y0 = -1; y0 <= 1; ++y0)
            for (int x0 = -1; x0 <= 1; ++x0) {
                // Over the transitions, c3 / c_yx estimates the chance of y1 given y0 and x0, and
                // c_yy / c_y the chance given y0 alone. Their log ratio is what knowing x adds, in
                // nats.
                double c3 = 0, c_yx = 0, c_yy = 0, c_y = 0;
                for (size_t t = 1; t < n; ++t) {
                    const bool m0 = q(y[t - 1]) == y0;
                    const bool mx = q(x[t - 1]) == x0;
                    const bool m1 = q(y[t]) == y1;
                    c3 += m0 && mx && m1;
                    c_yx += m0 && mx;
                    c_yy += m0 && m1;
                    c_y += m0;
                }
                // An unseen triple adds nothing. A seen one is also counted in the other three
                // totals, so neither ratio below divides by zero.
                if (c3 == 0) continue;
                const double r1 = c3 / c_yx;
                const double r2 = c_yy / c_y;
                if (r1 > 0 && r2 > 0) te += c3 / obs * std::log(r1 / r2);
            }
    // Rounding can leave a sum that should be zero slightly negative.
    return te > 0 ? te : 0.0;
}

TEST(AgentValidationTransferEntropy, ShiftedCopyConstantAndShortSeries) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> source(200);
    for (auto& v : source) v = u(rng);
    std::vector<double> target(200, 0.0);
    // The source's last level fully determines the target's next one, so r1 is 1 for each seen
    // triple and the result is far above zero.
    for (size_t t = 1; t < target.size(); ++t) target[t] = source[t - 1];

    const double shifted = av::transfer_entropy_dir(source, target);
    EXPECT_GT(shifted, 0.5);
    EXPECT_NEAR(shifted, transfer_entropy_reference(source, target), 1e-12);
    // With a constant target both conditional chances are 1 and each logarithm is 0.
    EXPECT_EQ(av::transfer_entropy_dir(source, std::vector<double>(200, 0.7)), 0.0);

    // One value short of the minimum of 20, tried on either side because the shorter series
    // decides.
    std::vector<double> short_source(source.begin(), source.begin() + 19);
    EXPECT_EQ(av::transfer_entropy_dir(short_source, target), 0.0);
    EXPECT_EQ(av::transfer_entropy_dir(source, short_source), 0.0);
}

TEST(AgentValidationTransferEntropy, MatchesReferenceWithThresholdsAndNaN) {
    std::mt19937_64 rng(3);
    // Values on and just beyond both thresholds, plus NaN, make a wrong comparison show up as a
    // different level.
    const double values[] = {-0.3, 0.3, -0.31, 0.31, 0.0, kNaN, 2.0, -2.0};
    for (int round = 0; round < 50; ++round) {
        std::vector<double> x(20 + rng() % 60);
        std::vector<double> y(20 + rng() % 60);
        for (auto& v : x) v = values[rng() % 8];
        for (auto& v : y) v = values[rng() % 8];
        const double te = av::transfer_entropy_dir(x, y);
        EXPECT_GE(te, 0.0);
        EXPECT_NEAR(te, transfer_entropy_reference(x, y), 1e-12);
    }
}

}  // namespace

namespace {

TEST(AgentValidationForward, TablesMatchBruteForceWithTiesAndExtremeHorizons) {
    const std::vector<int64_t> stamps{0, 0, kSecond, kSecond, 3 * kSecond, 7 * kSecond, 7 * kSecond, 8 * kSecond};
    std::vector<double> prices(stamps.size());
    // Distinct prices reveal which of several tied stamps was chosen.
    for (size_t i = 0; i < prices.size(); ++i) prices[i] = 10.0 + static_cast<double>(i);
    const std::vector<double> horizons{1.0, 2.0, 0.0, 100.0, 1e300, kNaN};
    const auto tables = av::build_forward_tables(stamps, prices, horizons);
    ASSERT_EQ(tables.prices.size(), horizons.size());
    for (size_t h = 0; h < horizons.size(); ++h) {
        ASSERT_EQ(tables.prices[h].size(), stamps.size());
        const int64_t h_ns = av::seconds_to_ns(horizons[h]);
        for (size_t i = 0; i < stamps.size(); ++i) {
            // Compares before adding so that the sum cannot overflow; the subtraction itself is
            // fine because these stamps are not negative.
            const int64_t target = h_ns > std::numeric_limits<int64_t>::max() - stamps[i]
                                       ? std::numeric_limits<int64_t>::max()
                                       : stamps[i] + h_ns;
            // The first stamp at or after the target wins. For stamp 0 and a 1 s horizon that is
            // index 2 with price 12, and a zero horizon from index 1 goes back to its tied
            // neighbour at index 0.
            size_t j = 0;
            while (j < stamps.size() && stamps[j] < target) ++j;
            if (j == stamps.size()) {
                EXPECT_TRUE(std::isnan(tables.prices[h][i]));
                EXPECT_EQ(tables.positions[h][i], av::kNoTrade);
            } else {
                EXPECT_EQ(tables.prices[h][i], prices[j]) << h << " " << i;
                EXPECT_EQ(tables.positions[h][i], j) << h << " " << i;
            }
        }
    }
    // A horizon past the end of the day leaves the whole row empty.
    EXPECT_EQ(tables.positions[3][0], av::kNoTrade);
    EXPECT_EQ(tables.positions[4][0], av::kNoTrade);
    EXPECT_TRUE(av::build_forward_tables(stamps, prices, {}).prices.empty());
}

// A difference of 5e-10 still matches and 1e-8 does not. The first of duplicate horizons is
// returned, and NaN matches nothing, not even a stored NaN.
TEST(AgentValidationForward, HorizonLookupTolerance) {
    const std::vector<double> near{2.0, 10.0000000005};
    const std::vector<double> off{2.0, 10.00000001};
    EXPECT_EQ(av::find_horizon(near, 10.0), std::optional<size_t>(1));
    EXPECT_EQ(av::find_horizon(off, 10.0), std::nullopt);
    const std::vector<double> twice{10.0, 10.0, kNaN};
    EXPECT_EQ(av::find_horizon(twice, 10.0), std::optional<size_t>(0));
    EXPECT_EQ(av::find_horizon(twice, kNaN), std::nullopt);
}

// The counts fit the splits 1|111, 0|1|01 and 0|1|10|1: a phrase grows while it has already
// occurred earlier, overlap with itself allowed, and an unfinished last phrase still counts.
TEST(AgentValidationOutcomes, LempelZivPhraseCounts) {
    struct Case { std::vector<uint8_t> outcomes; size_t phrases; };
    const Case cases[] = {
        {{1, 1, 1, 1}, 2}, {{0, 1, 0, 1}, 3}, {{0, 1, 1, 0, 1}, 4}, {{}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(av::lz_phrase_count(c.outcomes), c.phrases);
}

}  // namespace
