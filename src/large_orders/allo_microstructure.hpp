// Asymmetric large resting-order (ALA) events of one stock-day: the shared
// records, the level-following detector, the temporal morphology of a group
// of trades, the one feature routine of all versions and the drivers that
// turn a day of columns into feature tables.
//
// The price-anchored detectors live in allo_microstructure_v2 (history walk)
// and allo_microstructure_v3 (moving-average cache); everything else is here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::large_orders {

inline constexpr size_t kLevels = 10;
inline constexpr size_t kFeatureCount = 21;
inline constexpr size_t kCombinations = 9;
inline constexpr int32_t kBuyFlag = 66;
inline constexpr int32_t kSellFlag = 83;
inline constexpr double kGuard = 1e-9;

// ---- records -----------------------------------------------------------------

struct AlloTrade {
    int64_t exchtime = 0;
    double price = 0.0;
    double volume = 0.0;
    double turnover = 0.0;
    int32_t flag = 0;
};

struct BookLevel {
    double price = 0.0;
    double volume = 0.0;
};

struct AlloSnapshot {
    int64_t exchtime = 0;
    std::array<BookLevel, kLevels> bids{};  // level 1 (best bid) first
    std::array<BookLevel, kLevels> asks{};  // level 1 (best ask) first
};

// The five trade columns; every column must have the length of `exchtime`.
struct TradeColumns {
    std::span<const int64_t> exchtime;
    std::span<const double> price, volume, turnover;
    std::span<const int32_t> flag;
};

// The snapshot columns: times and levels 1..10 of each book column.
struct SnapshotColumns {
    std::span<const int64_t> exchtime;
    std::array<std::span<const double>, kLevels> bid_prc, bid_vol, ask_prc, ask_vol;
};

struct DayColumns {
    TradeColumns trades;
    SnapshotColumns snapshots;
};

// ValueError "逐笔成交数据各列长度不一致" when the trade columns differ in
// length, then "盘口快照数据各列长度不一致" when a book column differs from
// the snapshot times. The two counts are independent of each other.
void check_column_lengths(const DayColumns& day);

// One record per row, in row order; nothing is sorted, filtered or converted.
// The columns must have passed check_column_lengths.
std::vector<AlloTrade> parse_trades(const TradeColumns& columns);
std::vector<AlloSnapshot> parse_snapshots(const SnapshotColumns& columns);

// The 21 features of one event, in column order.
struct ALAFeatures {
    double m1_relative_prominence = 0.0;
    double m3_flicker_frequency = 0.0;
    double m7_queue_loitering_duration = 0.0;
    double m8_frontrun_passive = 0.0;
    double m9_frontrun_active = 0.0;
    double m10_ally_retreat_rate = 0.0;
    double m11a_attack_skewness_opponent = 0.0;
    double m12a_peak_latency_ratio_opponent = 0.0;
    double m13a_courage_acceleration_opponent = 0.0;
    double m14a_rhythm_entropy_opponent = 0.0;
    double m11b_attack_skewness_ally = 0.0;
    double m12b_peak_latency_ratio_ally = 0.0;
    double m13b_courage_acceleration_ally = 0.0;
    double m14b_rhythm_entropy_ally = 0.0;
    double m15_fox_tiger_index = 0.0;
    double m16_shadow_projection_ratio = 0.0;
    double m17_gravitational_redshift = 0.0;
    double m19_shielding_thickness_ratio = 0.0;
    double m20_oxygen_saturation = 0.0;
    double m21_suffocation_integral = 0.0;
    double m22_local_survivor_bias = 0.0;

    std::vector<double> to_vec() const;
};

std::vector<std::string> get_feature_names();

// ---- events --------------------------------------------------------------------

// One detected event. The feature routine reads these fields only.
struct ALAEvent {
    uint64_t start_idx = 0;
    uint64_t end_idx = 0;
    int64_t start_time = 0;
    int64_t end_time = 0;
    uint64_t level = 0;  // 0 = best level
    double price = 0.0;
    double peak_volume = 0.0;
    bool is_bid = true;
};

template <class Event>
struct Labeled {
    uint64_t mode_idx = 0;
    uint64_t side_idx = 0;
    Event event;
};
using LabeledALAEvent = Labeled<ALAEvent>;

// The words of the nine combinations, modes outer and sides inner.
inline constexpr std::array<std::string_view, 3> kModeWords{"horizontal", "vertical", "both"};
inline constexpr std::array<std::string_view, 3> kSideWords{"bid", "ask", "both"};
// The same words as the lists the detectors take.
const std::vector<std::string>& all_detection_modes();
const std::vector<std::string>& all_side_filters();

// Which test opens an event: the exact words "horizontal" and "vertical",
// anything else reads as either test.
enum class Trigger { Horizontal, Vertical, Either };
Trigger trigger_of(std::string_view mode);

// Which sides a side filter examines: "bid", "ask", "both"; any other text none.
struct SideSelection {
    bool bid = false;
    bool ask = false;
};
SideSelection sides_of(std::string_view side_filter);

// The horizontal and the vertical test of every (snapshot, side, level),
// computed once per call and shared by every (mode, side) pair; side 0 is
// the bid side.
class LevelTestTable {
public:
    explicit LevelTestTable(size_t snapshots)
        : horizontal_(snapshots * 2 * kLevels, 0), vertical_(snapshots * 2 * kLevels, 0) {}

    void set(size_t e, int side, size_t k, bool horizontal, bool vertical) {
        horizontal_[at(e, side, k)] = horizontal;
        vertical_[at(e, side, k)] = vertical;
    }

    bool fires(Trigger trigger, size_t e, int side, size_t k) const {
        const size_t i = at(e, side, k);
        switch (trigger) {
            case Trigger::Horizontal: return horizontal_[i];
            case Trigger::Vertical: return vertical_[i];
            case Trigger::Either: return horizontal_[i] || vertical_[i];
        }
        return false;
    }

private:
    static size_t at(size_t e, int side, size_t k) { return (e * 2 + static_cast<size_t>(side)) * kLevels + k; }
    std::vector<uint8_t> horizontal_, vertical_;
};

struct DetectionParams {
    double k1_horizontal = 2.0;
    double k2_vertical = 5.0;
    uint64_t window_size = 100;
    double decay_threshold = 0.5;
};

// Level-following detection of one (mode, side filter) pair.
std::vector<ALAEvent> detect_ala_events(std::span<const AlloSnapshot> snapshots, std::string_view detection_mode,
                                        std::string_view side_filter, const DetectionParams& params);

// Every (mode, side) pair, modes outer; the level means and the tests are
// computed once for all pairs. The lists must not be empty.
std::vector<LabeledALAEvent> detect_labeled_ala_events(std::span<const AlloSnapshot> snapshots,
                                                       std::span<const std::string> detection_modes,
                                                       std::span<const std::string> side_filters,
                                                       const DetectionParams& params);

// ---- trade ranges and morphology ---------------------------------------------------


struct Morphology {
    double attack_skewness = 0.0;
    double peak_latency_ratio = 0.0;
    double courage_acceleration = 0.0;
    double rhythm_entropy = 0.0;
};

// The trades at `positions` (in that order) over the span start..end.
Morphology compute_temporal_morphology(std::span<const AlloTrade> trades, std::span<const size_t> positions,
                                       int64_t start_time, int64_t end_time);

// ---- features ----------------------------------------------------------------------

// Where the versions of the feature routine part.
struct FeatureVariant {
    // Book measurements at the event's price (matched volume series, levels
    // better than the price) instead of at its level position; M15 and M16
    // are then computed at the best level too.
    bool price_anchored = false;
    // Ranges by binary search over the time vectors (a range starts at the
    // last element equal to its lower bound) instead of scans over the day.
    bool binary_search = false;
    // M17 leaves out snapshot pairs at most 1e-9 s apart instead of counting
    // them with 0.0.
    bool skip_simultaneous_pairs = false;
    // M22 compares with the event's own VWAP whenever the surrounding volume
    // fails the guard (instead of only when there is no surrounding trade).
    bool vwap_falls_back_to_event = false;
    // Start of the sums of M9, of the volume ahead, of the M15 window and of
    // the surrounding trades.
    double sum_start = -0.0;
};

inline constexpr FeatureVariant kLevelFeatures{};
inline constexpr FeatureVariant kPriceFeatures{.price_anchored = true};
inline constexpr FeatureVariant kIndexedPriceFeatures{.price_anchored = true,
                                                      .binary_search = true,
                                                      .skip_simultaneous_pairs = true,
                                                      .vwap_falls_back_to_event = true,
                                                      .sum_start = 0.0};

// The day as the feature routine reads it: the records (which must outlive
// it), their time stamps, and the per-snapshot values every event reuses.
struct DayRecords {
    DayRecords(std::span<const AlloSnapshot> snapshots, std::span<const AlloTrade> trades);

    std::span<const AlloSnapshot> snapshots;
    std::span<const AlloTrade> trades;
    std::vector<int64_t> snapshot_times, trade_times;
    std::vector<double> mid_prices;
    // From each snapshot to the next one, in nanoseconds and in seconds; the
    // last snapshot weighs one second (1e9) and zero seconds.
    std::vector<double> step_nanos, step_seconds;
};

std::vector<int64_t> snapshot_times(std::span<const AlloSnapshot> snapshots);
std::vector<int64_t> trade_times(std::span<const AlloTrade> trades);

// The 21 features of one event. The event's indices must lie inside the
// snapshot sequence (the internal-failure error otherwise).
ALAFeatures compute_event_features(const ALAEvent& event, const DayRecords& day, const FeatureVariant& variant);

inline ALAFeatures compute_ala_features(const ALAEvent& event, const DayRecords& day) {
    return compute_event_features(event, day, kLevelFeatures);
}

// ---- drivers ----------------------------------------------------------------------

// A row-major table of 21-value rows and its column names.
struct FeatureTable {
    std::vector<double> values;
    size_t rows = 0;
    std::vector<std::string> names;
};

// One combination's events with their features, or the mean row when
// either text is exactly "tris".
FeatureTable compute_allo_microstructure_features(const DayColumns& day, std::string_view detection_mode,
                                                  std::string_view side_filter, const DetectionParams& params);

using LabeledDetector = std::vector<LabeledALAEvent> (*)(std::span<const AlloSnapshot>, const DetectionParams&);

// The nine tables of one call: a detector for all nine combinations and the
// feature variant of its version.
std::array<FeatureTable, kCombinations> compute_expanded_tables(const DayColumns& day, const DetectionParams& params,
                                                                LabeledDetector detector,
                                                                const FeatureVariant& variant);

std::array<FeatureTable, kCombinations> compute_allo_microstructure_features_tris_expanded(
    const DayColumns& day, const DetectionParams& params);

}  // namespace korvanta::large_orders
