/*
 * Tests the three versions of the large-order features, from detecting events in a book to the
 * tables computed from them. Small hand-built days feed the event features, the morphology of
 * trade groups, the price keys and moving averages, and the detectors, with expected values that
 * can be worked out on paper. Where versions follow a price instead of a level, the tests pin both
 * where they agree and where they part. Random days with NaN, infinite values and extreme stamps
 * then go through the whole path, where the shape and finiteness of the tables are checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "large_orders/allo_microstructure.hpp"
#include "large_orders/allo_microstructure_v2.hpp"
#include "large_orders/allo_microstructure_v3.hpp"

namespace lo = korvanta::large_orders;

namespace {

// Stamps count nanoseconds, so whole seconds are written as multiples of this.
constexpr int64_t kSecond = 1'000'000'000;

// Six snapshots 3 s apart; 9.99 holds a large bid at level position 1 from
// 6 s to 12 s. With `drop_best_at_12s` the 12 s snapshot has lost its 10.00
// level and 9.99 is the best bid there.
struct WorkedDay {
    std::vector<lo::AlloSnapshot> snapshots;
    std::vector<lo::AlloTrade> trades;

    explicit WorkedDay(bool drop_best_at_12s = false) {
        // Volumes at 10.00 and 9.99 by snapshot. Index 2 is 6 s and index 4 is 12 s, so the
        // event's 9.99 bid goes 50000, 30000, 50000.
        const double best[] = {20000, 20000, 20000, 10000, 6000, 6000};
        const double second[] = {8000, 9000, 50000, 30000, 50000, 40000};
        const double ask_best[] = {10.03, 10.03, 10.03, 10.02, 10.01, 10.05};
        for (int i = 0; i < 6; ++i) {
            lo::AlloSnapshot s;
            s.exchtime = 3 * i * kSecond;
            std::vector<lo::BookLevel> bids = {{10.00, best[i]}, {9.99, second[i]}};
            // Eight filler levels from 9.98 down to 9.91. Rounding to the cent gives the same
            // double as the written price, which comparisons by price need.
            for (int j = 0; j < 8; ++j) bids.push_back({std::round((9.98 - 0.01 * j) * 100) / 100, 10000});
            // Removing 10.00 moves each bid up one level. The added 9.90 brings the side back to
            // ten entries, which the copy loop below reads without a check.
            if (drop_best_at_12s && i == 4) {
                bids.erase(bids.begin());
                bids.push_back({9.90, 10000});
            }
            for (int j = 0; j < 10; ++j) {
                s.bids[j] = bids[j];
                s.asks[j] = {std::round((ask_best[i] + 0.01 * j) * 100) / 100, 10000};
            }
            snapshots.push_back(s);
        }
        struct Row {
            int sec;
            double price;
            int32_t flag;
            double volume, turnover;
        };
        // Four trades fall inside the event's 6 s to 12 s (at 7, 8, 10 and 11 s), two before it
        // and two after, counting the one at 4 s among the first.
        for (const Row& r : {Row{1, 10.00, 83, 100, 1000}, Row{2, 10.03, 66, 200, 2006}, Row{4, 10.00, 66, 100, 1000},
                             Row{7, 10.00, 83, 300, 3000}, Row{8, 10.02, 66, 500, 5010}, Row{10, 9.99, 83, 1000, 9990},
                             Row{11, 10.01, 66, 200, 2002}, Row{13, 10.01, 66, 100, 1001}})
            trades.push_back({r.sec * kSecond, r.price, r.volume, r.turnover, r.flag});
    }
    lo::DayRecords records() const { return lo::DayRecords(snapshots, trades); }
};

// Snapshots 2 to 4, both ends included, with times that must match those indices. The volume 50000
// is what 9.99 shows at 6 s and again at 12 s.
const lo::ALAEvent kWorkedEvent{2, 4, 6 * kSecond, 12 * kSecond, 1, 9.99, 50000, true};

class WorkedExample : public testing::TestWithParam<lo::FeatureVariant> {};

TEST_P(WorkedExample, GivesTheDocumentedValues) {
    const WorkedDay day;
    const lo::ALAFeatures f = lo::compute_event_features(kWorkedEvent, day.records(), GetParam());
    EXPECT_DOUBLE_EQ(f.m1_relative_prominence, 5.0);
    // One dip to 30000 and back within six seconds.
    EXPECT_NEAR(f.m3_flicker_frequency, 1.0 / 6.0, 1e-12);
    EXPECT_DOUBLE_EQ(f.m7_queue_loitering_duration, 6.0);
    // The volumes ahead at 10.00 are 20000, 10000 and 6000, a mean of 12000; over the event's
    // 50000 that is 0.24.
    EXPECT_NEAR(f.m8_frontrun_passive, 0.24, 1e-12);
    // Exact equality on purpose: the two features must be the same double, not just close.
    EXPECT_EQ(f.m19_shielding_thickness_ratio, f.m8_frontrun_passive);
    // The flag-66 trades inside the event: 500 at 8 s and 200 at 11 s.
    EXPECT_DOUBLE_EQ(f.m9_frontrun_active, 700.0);
    // 14000 is the fall of the 10.00 bid from 20000 to 6000, and 150000 the sum of the ten bid
    // volumes at 6 s.
    EXPECT_NEAR(f.m10_ally_retreat_rate, 14000.0 / 150000.0, 1e-12);
    // The same mean of 12000, here over the 20000 that 10.00 shows up to the start of the event.
    EXPECT_NEAR(f.m15_fox_tiger_index, 0.6, 1e-12);
    // 50000 over the 1000 traded at 9.99 during the event.
    EXPECT_NEAR(f.m16_shadow_projection_ratio, 50.0, 1e-9);
    EXPECT_NEAR(f.m17_gravitational_redshift, 0.01 / 3.0, 1e-9);
    EXPECT_NEAR(f.m20_oxygen_saturation, 2.0 / 11.0, 1e-12);
    EXPECT_NEAR(f.m21_suffocation_integral, 0.0089835, 1e-7);
    // Average price inside the event less that outside it: 20002 / 2000 = 10.001 against 5007 /
    // 500 = 10.014.
    EXPECT_NEAR(f.m22_local_survivor_bias, 10.001 - 10.014, 1e-9);
}

// Looked up by position, so the names must keep the order and number of the variants listed in the
// instantiation below.
std::string variant_name(const testing::TestParamInfo<lo::FeatureVariant>& info) {
    const char* names[] = {"LevelScan", "PriceScan", "PriceIndexed"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(AllVersions, WorkedExample,
                         testing::Values(lo::kLevelFeatures, lo::kPriceFeatures, lo::kIndexedPriceFeatures),
                         variant_name);

TEST(WorkedExample, WithoutTheBestLevelAt12sThePriceAnchoredVersionsPart) {
    const WorkedDay day(true);
    const auto v1 = lo::compute_event_features(kWorkedEvent, day.records(), lo::kLevelFeatures);
    const auto v2 = lo::compute_event_features(kWorkedEvent, day.records(), lo::kPriceFeatures);
    // By price, 10.00 counts as zero at 12 s: (20000 + 10000 + 0) / 3 = 10000, and 10000 / 50000 =
    // 0.2.
    EXPECT_NEAR(v2.m8_frontrun_passive, 0.2, 1e-12);
    EXPECT_NEAR(v2.m19_shielding_thickness_ratio, 0.2, 1e-12);
    EXPECT_NEAR(v2.m15_fox_tiger_index, 0.5, 1e-12);
    // By level, the top slot at 12 s holds the event's own 50000: (20000 + 10000 + 50000) / 3 =
    // 26666.7, which over 50000 gives 0.5333 and over 20000 gives 1.3333.
    EXPECT_NEAR(v1.m8_frontrun_passive, 0.533333, 1e-6);
    EXPECT_NEAR(v1.m15_fox_tiger_index, 1.333333, 1e-6);
}

TEST(EventFeatures, SpanWithoutSnapshotsGivesPositiveZeros) {
    const WorkedDay day;
    lo::ALAEvent e = kWorkedEvent;
    // Snapshots stand at 6 s and 9 s, so none falls in this span, though the indices still name
    // valid ones.
    e.start_time = e.end_time = 7 * kSecond;
    for (const auto& v : {lo::kLevelFeatures, lo::kIndexedPriceFeatures})
        for (double x : lo::compute_event_features(e, day.records(), v).to_vec()) {
            EXPECT_EQ(x, 0.0);
            // Needed beside the equality above, because -0.0 == 0.0 is true.
            EXPECT_FALSE(std::signbit(x));
        }
}

TEST(EventFeatures, BestLevelKeepsTheSignOfEmptySums) {
    const WorkedDay day;
    lo::ALAEvent e = kWorkedEvent;
    e.level = 0;
    e.price = 10.00;
    const auto v1 = lo::compute_event_features(e, day.records(), lo::kLevelFeatures);
    // At level 0 nothing stands ahead, so the sum is empty. The level version yields minus zero
    // there and the indexed one, checked below, plus zero; a plain comparison would miss the
    // difference.
    EXPECT_TRUE(std::signbit(v1.m8_frontrun_passive) && v1.m8_frontrun_passive == 0.0);
    EXPECT_EQ(v1.m15_fox_tiger_index, 1.0);
    EXPECT_EQ(v1.m16_shadow_projection_ratio, 1.0);
    const auto v3 = lo::compute_event_features(e, day.records(), lo::kIndexedPriceFeatures);
    EXPECT_FALSE(std::signbit(v3.m8_frontrun_passive));
}

TEST(EventFeatures, EventOutsideTheDayIsAnInternalError) {
    const WorkedDay day;
    lo::ALAEvent e = kWorkedEvent;
    // The day has six snapshots, so 5 is the last valid index and 6 is just past the end.
    e.end_idx = 6;
    EXPECT_THROW(lo::compute_event_features(e, day.records(), lo::kLevelFeatures), korvanta::Error);
}

// ---- morphology ------------------------------------------------------------------------------

std::vector<lo::AlloTrade> trades_at(std::initializer_list<std::pair<int64_t, double>> rows) {
    std::vector<lo::AlloTrade> out;
    // Price and flag are fixed, so only times and volumes vary between the morphology cases.
    for (auto [t, v] : rows) out.push_back({t, 10.0, v, 10.0 * v, 66});
    return out;
}

// The kernel takes the trades of a group as positions; this list selects all of them in order.
std::vector<size_t> all_positions(size_t n) {
    std::vector<size_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = i;
    return p;
}

TEST(Morphology, WorkedExample) {
    const auto trades = trades_at({{0, 100}, {kSecond, 300}, {3 * kSecond, 200}, {6 * kSecond, 400}});
    const auto m = lo::compute_temporal_morphology(trades, all_positions(4), 0, 10 * kSecond);
    // Skewness of the arrival times, not weighted by volume: 0, 1, 3 and 6 s have mean 2.5, second
    // moment 5.25 and third moment 6, and 6 / 5.25^1.5 = 0.4988.
    EXPECT_NEAR(m.attack_skewness, 0.498784, 1e-6);
    // The largest volume, 400, comes at 6 s of a 10 s span.
    EXPECT_DOUBLE_EQ(m.peak_latency_ratio, 0.6);
    // Correlation of volume with order of arrival: 100, 300, 200, 400 against 1 to 4 gives 400 /
    // 500 = 0.8.
    EXPECT_NEAR(m.courage_acceleration, 0.8, 1e-12);
    // The gaps of 1, 2 and 3 s all differ, so three equally likely groups give ln 3.
    EXPECT_NEAR(m.rhythm_entropy, std::log(3.0), 1e-12);
}

TEST(Morphology, DegenerateSpansAndSmallGroups) {
    const auto one = trades_at({{5 * kSecond, 100}});
    const auto m1 = lo::compute_temporal_morphology(one, all_positions(1), 0, 10 * kSecond);
    EXPECT_EQ(m1.peak_latency_ratio, 0.5);
    EXPECT_EQ(m1.attack_skewness + m1.courage_acceleration + m1.rhythm_entropy, 0.0);
    // A span of zero length gives a latency of 0 instead of dividing by zero.
    const auto m0 = lo::compute_temporal_morphology(one, all_positions(1), 10 * kSecond, 10 * kSecond);
    EXPECT_EQ(m0.peak_latency_ratio, 0.0);
    const auto two = trades_at({{kSecond, 100}, {2 * kSecond, 300}});
    const auto m2 = lo::compute_temporal_morphology(two, all_positions(2), 0, 10 * kSecond);
    // Two rising volumes correlate perfectly, yet the computed value lies a rounding step below 1;
    // this pair of checks pins that.
    EXPECT_LT(m2.courage_acceleration, 1.0);
    EXPECT_NEAR(m2.courage_acceleration, 1.0, 1e-15);
    EXPECT_EQ(m2.rhythm_entropy, 0.0);
    // The gaps are 1, 2, 1, 2: two values, each seen twice, hence ln 2.
    const auto halves = trades_at({{0, 1}, {1, 1}, {3, 1}, {4, 1}, {6, 1}});
    EXPECT_NEAR(lo::compute_temporal_morphology(halves, all_positions(5), 0, 10).rhythm_entropy, std::log(2.0), 1e-12);
}

TEST(Morphology, ExtremeStampsDoNotOverflow) {
    const int64_t lo_t = std::numeric_limits<int64_t>::min(), hi_t = std::numeric_limits<int64_t>::max();
    const auto trades = trades_at({{lo_t, 100}, {hi_t, 300}, {0, 200}});
    // The span hi_t - lo_t doesn't fit in int64_t, so a plain subtraction would overflow. The peak
    // volume of 300 sits at the far end, so the latency must come out as 1.
    const auto m = lo::compute_temporal_morphology(trades, all_positions(3), lo_t, hi_t);
    EXPECT_TRUE(std::isfinite(m.attack_skewness) && std::isfinite(m.rhythm_entropy));
    EXPECT_DOUBLE_EQ(m.peak_latency_ratio, 1.0);
}

// ---- price keys and the cache ----------------------------------------------------------------

TEST(PriceKey, RoundsHalfAwayAndSaturates) {
    // Keys count ten-thousandths: 10.0 becomes 100000, and 10.00004 becomes 100000.4, which rounds
    // to the same key.
    EXPECT_EQ(lo::price_key(10.0), 100000);
    EXPECT_EQ(lo::price_key(10.00004), 100000);
    EXPECT_EQ(lo::price_key(0.00025), 3);  // 2.5 exactly
    EXPECT_EQ(lo::price_key(-0.00025), -3);
    EXPECT_EQ(lo::price_key(std::nan("")), 0);
    // Values beyond the range stop at its ends; converting such a double to an integer directly
    // would be undefined.
    EXPECT_EQ(lo::price_key(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(lo::price_key(-INFINITY), std::numeric_limits<int64_t>::min());
}

// 200 snapshots; the bid side shows 10.00 only where given.
std::vector<lo::AlloSnapshot> book_with(std::initializer_list<std::pair<size_t, double>> at, size_t twice = SIZE_MAX) {
    std::vector<lo::AlloSnapshot> snaps(200);
    for (size_t i = 0; i < snaps.size(); ++i) {
        snaps[i].exchtime = static_cast<int64_t>(i);
        // Ten bids of volume 1 from 9.50 down, so in an untouched book no level stands out. The
        // stamp equals the index, which lets a test read one as the other.
        for (size_t k = 0; k < 10; ++k) snaps[i].bids[k] = {9.5 - 0.01 * k, 1.0};
    }
    for (auto [i, v] : at) snaps[i].bids[0] = {10.0, v};
    // Puts a second 10.00 in the same snapshot; the default SIZE_MAX is past the end and so turns
    // this off.
    if (twice < snaps.size()) snaps[twice].bids[1] = {10.0, 100.0};
    return snaps;
}

TEST(PriceMovingAvgCache, AveragesTheEntriesInTheWindow) {
    const auto snaps = book_with({{60, 10}, {90, 20}, {120, 30}, {40, 1000}});
    const lo::PriceMovingAvgCache cache(snaps, true, 100);
    // The window covers 50 to 149, so 10, 20 and 30 are averaged and the 1000 at 40 is too old.
    EXPECT_EQ(cache.get_avg(lo::price_key(10.0), 150), 20.0);
    // The current snapshot doesn't count: at 60 only the entry at 40 is seen, and at 40 there is
    // nothing yet, which gives 0.
    EXPECT_EQ(cache.get_avg(lo::price_key(10.0), 60), 1000.0);
    EXPECT_EQ(cache.get_avg(lo::price_key(10.0), 40), 0.0);
    EXPECT_EQ(cache.get_avg(lo::price_key(12.0), 150), 0.0);
    const lo::PriceMovingAvgCache none(snaps, true, 0);
    EXPECT_EQ(none.get_avg(lo::price_key(10.0), 150), 0.0);
}

TEST(PriceMovingAvgCache, RepeatedIndicesAtTheWindowBounds) {
    // 10.00 at levels 1 and 2 of snapshot 50 (volumes 7 and 100).
    const auto snaps = book_with({{50, 7}}, 50);
    const lo::PriceMovingAvgCache cache(snaps, true, 10);
    EXPECT_EQ(cache.get_avg(lo::price_key(10.0), 50), 7.0);    // the first of the two counts at t = s
    EXPECT_EQ(cache.get_avg(lo::price_key(10.0), 60), 100.0);  // only the second when the window starts at s
    // The walk leaves out the whole current snapshot and takes in the whole one at the window's
    // start: nothing at 50, and (7 + 100) / 2 = 53.5 at 60. The cache cuts between the two equal
    // entries instead, so the two classes differ at the bounds.
    const lo::HistoryWalkMeans walk(snaps, true, 10);
    EXPECT_EQ(walk.mean(lo::price_key(10.0), 50), 0.0);
    EXPECT_EQ(walk.mean(lo::price_key(10.0), 60), 53.5);
}

// ---- detection edges --------------------------------------------------------------------------

TEST(LevelDetection, ExaminesOnlySnapshotsFromTheWindowOn) {
    auto snaps = book_with({});
    snaps.resize(101);
    snaps[100].bids[3].volume = 50.0;  // 50 > 2 × 9
    lo::DetectionParams p;
    const auto events = lo::detect_ala_events(snaps, "horizontal", "bid", p);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].start_idx, 100u);
    EXPECT_EQ(events[0].end_idx, 100u);
    EXPECT_EQ(events[0].level, 3u);
    // An unknown side gives no events and no error.
    EXPECT_TRUE(lo::detect_ala_events(snaps, "horizontal", "xyz", p).empty());
    EXPECT_EQ(lo::detect_ala_events(snaps, "TRIS", "bid", p).size(), 1u);
    // Without index 100 no snapshot is left to examine under the default window.
    snaps.resize(100);
    EXPECT_TRUE(lo::detect_ala_events(snaps, "both", "both", p).empty());
}

TEST(LevelDetection, ExactThresholdDoesNotOpen) {
    auto snaps = book_with({});
    snaps.resize(5);
    snaps[2].bids[0].volume = 18.0;  // exactly 2 × the other nine
    snaps[3].bids[0].volume = 18.5;
    // The third parameter, the window, is 0 here, so the early snapshots are examined too. The
    // first is the factor that opens an event and the last the share of volume below which it
    // closes.
    const auto events = lo::detect_ala_events(snaps, "horizontal", "bid", {2.0, 5.0, 0, 0.5});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].start_idx, 3u);
    EXPECT_EQ(events[0].end_idx, 4u);  // decayed to 1 < 18.5 × 0.5
}

TEST(PriceAnchoredDetection, OffGridPriceClosesInItsOpeningSnapshot) {
    auto snaps = book_with({});
    snaps.resize(4);
    // The price rounds to key 100000 and is anchored at 10.0, but no level equals 10.0 exactly, so
    // the event ends where it began and level 0 is reported, not the slot 2 it was placed in.
    snaps[2].bids[2] = {10.00004, 50.0};  // key price 10.0 stands nowhere
    const auto events = lo::detect_ala_events_v2(snaps, lo::all_detection_modes(), lo::all_side_filters(),
                                                 {2.0, 5.0, 0, 0.5});
    ASSERT_FALSE(events.empty());
    const lo::ALAEventV2& e = events[0].event;
    // Both indices must be 0 for this sum to be 0, so the first event belongs to the first mode
    // and side.
    EXPECT_EQ(events[0].mode_idx * 3 + events[0].side_idx, 0u);
    EXPECT_EQ(e.start_idx, 2u);
    EXPECT_EQ(e.end_idx, 2u);
    EXPECT_EQ(e.price, 10.0);
    EXPECT_EQ(e.level, 0u);
}

TEST(PriceAnchoredDetection, DecayRecordsItsLevelAndPrice) {
    auto snaps = book_with({});
    snaps.resize(6);
    snaps[1].bids[3].volume = 50.0;  // 9.47 opens at level 3
    // The event closes below 50 × 0.5 = 25: the 40 at snapshots 2 and 3 keeps it open and the 20
    // at snapshot 4 ends it.
    for (size_t i = 2; i < 6; ++i) snaps[i].bids[3].volume = i < 4 ? 40.0 : 20.0;
    // Both price-anchored detectors must give the same event.
    for (bool cached : {false, true}) {
        const auto events = cached ? lo::detect_ala_events_v3(snaps, lo::all_detection_modes(),
                                                              lo::all_side_filters(), {2.0, 5.0, 0, 0.5})
                                   : lo::detect_ala_events_v2(snaps, lo::all_detection_modes(),
                                                              lo::all_side_filters(), {2.0, 5.0, 0, 0.5});
        ASSERT_FALSE(events.empty());
        const lo::ALAEventV2& e = events[0].event;
        EXPECT_EQ(e.start_idx, 1u);
        EXPECT_EQ(e.end_idx, 4u);
        EXPECT_EQ(e.level, 3u);
        EXPECT_DOUBLE_EQ(e.price, 9.47);
        EXPECT_EQ(e.peak_volume, 50.0);
        EXPECT_EQ(e.initial_volume, 50.0);
    }
}

// ---- hostile days ---------------------------------------------------------------------------

// Columns of a small random day; stamps from `base` (stepping by `step`,
// which may be negative) or shuffled, with NaN and infinite values mixed in.
struct RandomDay {
    std::vector<int64_t> trade_time, snap_time;
    std::vector<double> trade_price, trade_volume, trade_turnover;
    std::vector<int32_t> trade_flag;
    // Four groups of ten levels: bid prices from 0, bid volumes from 10, ask prices from 20 and
    // ask volumes from 30.
    std::array<std::vector<double>, 40> book;

    RandomDay(unsigned seed, int64_t base, int64_t step, size_t snaps, size_t trades) {
        std::mt19937_64 rng(seed);
        auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
        // Replaces about 3% of the values with NaN, 2% with infinity and 1% with -1.
        auto odd = [&](double v) {
            const double r = uniform(0, 1);
            return r < 0.03 ? std::nan("") : r < 0.05 ? INFINITY : r < 0.06 ? -1.0 : v;
        };
        for (size_t i = 0; i < snaps; ++i) snap_time.push_back(base + static_cast<int64_t>(i) * step);
        for (size_t k = 0; k < 10; ++k)
            for (size_t i = 0; i < snaps; ++i) {
                // Drawn anew for each level, so neighbouring prices can repeat or stand out of
                // order, such as 9.98 at the top above 9.99.
                const double drift = std::floor(uniform(0, 3));
                book[k].push_back(odd((1000 - drift - k) / 100.0));
                // About one volume in twenty is multiplied by 50, so that some levels stand out
                // enough to open events.
                book[10 + k].push_back(odd(std::floor(uniform(1, 40)) * 100 * (uniform(0, 1) < 0.05 ? 50 : 1)));
                book[20 + k].push_back(odd((1001 + drift + k) / 100.0));
                book[30 + k].push_back(odd(std::floor(uniform(1, 40)) * 100 * (uniform(0, 1) < 0.05 ? 50 : 1)));
            }
        for (size_t i = 0; i < trades; ++i) {
            // Truncation puts each trade on a whole step, the same grid as the snapshots, and in
            // no time order.
            trade_time.push_back(base + static_cast<int64_t>(uniform(0, 1) * static_cast<double>(snaps)) * step);
            trade_price.push_back(odd(uniform(9.9, 10.1)));
            trade_volume.push_back(odd(std::floor(uniform(0, 30)) * 100));
            // Uses the values already damaged, so NaN spreads to the turnover, and an infinite
            // price with zero volume makes a new one.
            trade_turnover.push_back(trade_price.back() * trade_volume.back());
            const int32_t flags[] = {66, 83, 32};
            trade_flag.push_back(flags[rng() % 3]);
        }
        if (step == 0) std::shuffle(snap_time.begin(), snap_time.end(), rng);
    }

    lo::DayColumns columns() const {
        lo::DayColumns d;
        d.trades = {trade_time, trade_price, trade_volume, trade_turnover, trade_flag};
        d.snapshots.exchtime = snap_time;
        for (size_t k = 0; k < 10; ++k) {
            d.snapshots.bid_prc[k] = book[k];
            d.snapshots.bid_vol[k] = book[10 + k];
            d.snapshots.ask_prc[k] = book[20 + k];
            d.snapshots.ask_vol[k] = book[30 + k];
        }
        return d;
    }
};

TEST(HostileDays, EveryVersionReturnsFiniteTablesAtTheEndsOfTheTimeRange) {
    constexpr int64_t lo_t = std::numeric_limits<int64_t>::min(), hi_t = std::numeric_limits<int64_t>::max();
    // The steps lead away from whichever limit base is at, and 60 snapshots a second apart fit in
    // the 80 s left by the third range, so making the stamps can't overflow. The last two ranges
    // give every row the same stamp.
    const struct {
        int64_t base, step;
    } ranges[] = {{lo_t, kSecond}, {hi_t, -kSecond}, {hi_t - 80 * kSecond, kSecond}, {0, 0}, {lo_t, 0}};
    using Kernel = std::array<lo::FeatureTable, lo::kCombinations> (*)(const lo::DayColumns&,
                                                                      const lo::DetectionParams&);
    const Kernel kernels[] = {&lo::compute_allo_microstructure_features_tris_expanded,
                              &lo::compute_allo_microstructure_features_tris_expanded_v2,
                              &lo::compute_allo_microstructure_features_tris_expanded_v3};
    size_t rows = 0;
    for (unsigned seed = 0; seed < 3; ++seed)
        for (const auto& r : ranges) {
            const RandomDay day(seed, r.base, r.step, 60, 300);
            for (Kernel kernel : kernels)
                for (uint64_t window : {0, 3})
                    for (const lo::FeatureTable& t : kernel(day.columns(), {2.0, 5.0, window, 0.5})) {
                        // Checked before the values, as the finiteness loop would pass on a table
                        // that is too short.
                        ASSERT_EQ(t.values.size(), t.rows * lo::kFeatureCount);
                        for (double x : t.values) ASSERT_TRUE(std::isfinite(x));
                        rows += t.rows;
                    }
            const auto mean = lo::compute_allo_microstructure_features(day.columns(), "tris", "tris", {});
            ASSERT_EQ(mean.values.size(), 189u);
        }
    // If no event were ever found, the checks above would have looped over nothing and still
    // passed.
    EXPECT_GT(rows, 0u);
}

}  // namespace
