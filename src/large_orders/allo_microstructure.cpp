// The day's records read from its columns, the feature names, and the
// drivers that run detection and features over the mode and side
// combinations (detection, morphology and event features have files of
// their own).
#include "large_orders/allo_microstructure.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::large_orders {

namespace {

// Drivers apply this to what they put in a table; the features themselves may be NaN or infinite.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

// ---- records ------------------------------------------------------------------------

void check_column_lengths(const DayColumns& day) {
    // Must run before parsing, because the parse functions take their row count from exchtime and
    // index the other columns with it unchecked.
    const TradeColumns& t = day.trades;
    require_equal_lengths({named("trade_exchtime", t.exchtime), named("trade_price", t.price),
                           named("trade_volume", t.volume), named("trade_turnover", t.turnover),
                           named("trade_flag", t.flag)},
                          "逐笔成交数据各列长度不一致");
    // The 41 snapshot columns by their parameter names: snap_exchtime, then
    // bid_prc1 … bid_prc10, bid_vol1 …, ask_prc1 …, ask_vol1 … ask_vol10.
    const SnapshotColumns& s = day.snapshots;
    std::vector<std::string> names{"snap_exchtime"};
    std::vector<size_t> lengths{s.exchtime.size()};
    for (const auto& [book, label] : {std::pair{&s.bid_prc, "bid_prc"}, {&s.bid_vol, "bid_vol"},
                                      {&s.ask_prc, "ask_prc"}, {&s.ask_vol, "ask_vol"}})
        for (size_t level = 0; level < book->size(); ++level) {
            // Levels are counted from 0 in the code and from 1 in the column names.
            names.push_back(label + std::to_string(level + 1));
            lengths.push_back((*book)[level].size());
        }
    std::vector<NamedLength> columns;
    // A growing vector moves its strings, so the list is built in a second pass, once names is
    // complete.
    for (size_t i = 0; i < names.size(); ++i) columns.push_back({names[i], lengths[i]});
    require_equal_lengths(columns, "盘口快照数据各列长度不一致");
}

std::vector<AlloTrade> parse_trades(const TradeColumns& c) {
    std::vector<AlloTrade> out;
    out.reserve(c.exchtime.size());
    for (size_t i = 0; i < c.exchtime.size(); ++i)
        out.push_back({c.exchtime[i], c.price[i], c.volume[i], c.turnover[i], c.flag[i]});
    return out;
}

// Turns columns into rows: bid_prc[k] holds level k over the whole day, while a snapshot holds all
// levels at one moment.
std::vector<AlloSnapshot> parse_snapshots(const SnapshotColumns& c) {
    std::vector<AlloSnapshot> out(c.exchtime.size());
    for (size_t i = 0; i < out.size(); ++i) {
        AlloSnapshot& s = out[i];
        s.exchtime = c.exchtime[i];
        for (size_t k = 0; k < kLevels; ++k) {
            s.bids[k] = {c.bid_prc[k][i], c.bid_vol[k][i]};
            s.asks[k] = {c.ask_prc[k][i], c.ask_vol[k][i]};
        }
    }
    return out;
}

// Values and names are matched by position alone, so a change here needs the same change at the
// same place in get_feature_names. The drivers also count on exactly kFeatureCount values per
// event.
std::vector<double> ALAFeatures::to_vec() const {
    return {m1_relative_prominence,
            m3_flicker_frequency,
            m7_queue_loitering_duration,
            m8_frontrun_passive,
            m9_frontrun_active,
            m10_ally_retreat_rate,
            m11a_attack_skewness_opponent,
            m12a_peak_latency_ratio_opponent,
            m13a_courage_acceleration_opponent,
            m14a_rhythm_entropy_opponent,
            m11b_attack_skewness_ally,
            m12b_peak_latency_ratio_ally,
            m13b_courage_acceleration_ally,
            m14b_rhythm_entropy_ally,
            m15_fox_tiger_index,
            m16_shadow_projection_ratio,
            m17_gravitational_redshift,
            m19_shielding_thickness_ratio,
            m20_oxygen_saturation,
            m21_suffocation_integral,
            m22_local_survivor_bias};
}

// The M numbers are labels, not positions: M2, M4 to M6 and M18 do not occur, so M7 sits at index
// 2.
std::vector<std::string> get_feature_names() {
    return {"M1_relative_prominence",
            "M3_flicker_frequency",
            "M7_queue_loitering_duration",
            "M8_frontrun_passive",
            "M9_frontrun_active",
            "M10_ally_retreat_rate",
            "M11a_attack_skewness_opponent",
            "M12a_peak_latency_ratio_opponent",
            "M13a_courage_acceleration_opponent",
            "M14a_rhythm_entropy_opponent",
            "M11b_attack_skewness_ally",
            "M12b_peak_latency_ratio_ally",
            "M13b_courage_acceleration_ally",
            "M14b_rhythm_entropy_ally",
            "M15_fox_tiger_index",
            "M16_shadow_projection_ratio",
            "M17_gravitational_redshift",
            "M19_shielding_thickness_ratio",
            "M20_oxygen_saturation",
            "M21_suffocation_integral",
            "M22_local_survivor_bias"};
}
// ---- drivers ------------------------------------------------------------------------------

namespace {

// Joins the parts as in horizontal_bid_M1_relative_prominence; the 2 added to the reserved size is
// for the underscores.
std::vector<std::string> prefixed_names(std::string_view mode, std::string_view side,
                                        const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        std::string s;
        s.reserve(mode.size() + side.size() + name.size() + 2);
        s.append(mode).append("_").append(side).append("_").append(name);
        out.push_back(std::move(s));
    }
    return out;
}

// Adds one row to a flat table stored row after row, so the caller has to keep its row count in
// step.
void append_finite(std::vector<double>& values, const ALAFeatures& f) {
    for (double x : f.to_vec()) values.push_back(finite_or_zero(x));
}

// Owns the parsed rows. Detection and DayRecords receive spans over these vectors, so a Day has to
// stay alive and unchanged while they are in use.
struct Day {
    std::vector<AlloSnapshot> snapshots;
    std::vector<AlloTrade> trades;

    explicit Day(const DayColumns& columns) {
        check_column_lengths(columns);
        snapshots = parse_snapshots(columns.snapshots);
        trades = parse_trades(columns.trades);
    }
};

// Only "tris" expands to the three words; any other text becomes a list of one without being
// checked, and the detection decides what an unknown word means.
std::vector<std::string> combination_list(std::string_view text, const std::array<std::string_view, 3>& words) {
    if (text == "tris") return {words.begin(), words.end()};
    return {std::string(text)};
}

}  // namespace

FeatureTable compute_allo_microstructure_features(const DayColumns& columns, std::string_view detection_mode,
                                                  std::string_view side_filter, const DetectionParams& params) {
    Day day(columns);
    FeatureTable table;
    // Two plain words give one row per event, possibly none. As soon as either is "tris", the
    // result is a single row of means instead.
    if (detection_mode != "tris" && side_filter != "tris") {
        const std::vector<ALAEvent> events = detect_ala_events(day.snapshots, detection_mode, side_filter, params);
        const DayRecords records(day.snapshots, day.trades);
        table.values.reserve(events.size() * kFeatureCount);
        for (const ALAEvent& e : events) append_finite(table.values, compute_ala_features(e, records));
        table.rows = events.size();
        table.names = get_feature_names();
        return table;
    }

    // Mean path: one row of per-combination means of the raw values.
    const std::vector<std::string> modes = combination_list(detection_mode, kModeWords);
    const std::vector<std::string> sides = combination_list(side_filter, kSideWords);
    // "tris" with "bid" makes 3 combinations, so the row has three blocks of kFeatureCount values.
    const size_t combinations = modes.size() * sides.size();
    const std::vector<LabeledALAEvent> events = detect_labeled_ala_events(day.snapshots, modes, sides, params);
    const DayRecords records(day.snapshots, day.trades);
    std::vector<double> sums(combinations * kFeatureCount, -0.0);
    std::vector<size_t> counts(combinations, 0);
    for (const LabeledALAEvent& le : events) {
        // With three sides, mode 1 and side 2 give block 5; the naming loop below undoes this by
        // dividing by the number of sides and taking the remainder.
        const size_t c = le.mode_idx * sides.size() + le.side_idx;
        const std::vector<double> row = compute_ala_features(le.event, records).to_vec();
        // Raw values are added unfiltered, so one NaN makes the mean of that feature NaN, and the
        // table then shows 0.0 for it. Filtering each event first would give a different mean.
        for (size_t k = 0; k < kFeatureCount; ++k) sums[c * kFeatureCount + k] += row[k];
        ++counts[c];
    }
    const std::vector<std::string> names = get_feature_names();
    table.values.assign(combinations * kFeatureCount, 0.0);
    for (size_t c = 0; c < combinations; ++c) {
        for (std::string& name : prefixed_names(modes[c / sides.size()], sides[c % sides.size()], names))
            table.names.push_back(std::move(name));
        // A combination without events keeps its names and the zeros assigned above, so the
        // columns do not depend on the data and nothing is divided by zero.
        if (counts[c] == 0) continue;
        for (size_t k = 0; k < kFeatureCount; ++k)
            table.values[c * kFeatureCount + k] =
                finite_or_zero(sums[c * kFeatureCount + k] / static_cast<double>(counts[c]));
    }
    // Set even when no event was found at all.
    table.rows = 1;
    return table;
}

std::array<FeatureTable, kCombinations> compute_expanded_tables(const DayColumns& columns,
                                                                const DetectionParams& params,
                                                                LabeledDetector detector,
                                                                const FeatureVariant& variant) {
    Day day(columns);
    // The detector decides how events are found and the variant how they are measured; the rest is
    // shared by all callers.
    const std::vector<LabeledALAEvent> events = detector(day.snapshots, params);
    const DayRecords records(day.snapshots, day.trades);
    std::array<FeatureTable, kCombinations> tables;
    for (const LabeledALAEvent& le : events) {
        const size_t c = le.mode_idx * kSideWords.size() + le.side_idx;
        // The detector comes from the caller, so its indexes are checked before c is used to pick
        // a table.
        if (le.mode_idx >= kModeWords.size() || le.side_idx >= kSideWords.size())
            throw_internal("event of an unknown combination");
        // Events are sorted into tables by combination and keep the detector's order within each.
        append_finite(tables[c].values, compute_event_features(le.event, records, variant));
        ++tables[c].rows;
    }
    const std::vector<std::string> names = get_feature_names();
    for (size_t c = 0; c < kCombinations; ++c)
        tables[c].names = prefixed_names(kModeWords[c / 3], kSideWords[c % 3], names);
    return tables;
}

namespace {

// Gives the level detection the signature of LabeledDetector. The lists are copies of kModeWords
// and kSideWords in the same order, so the indexes it returns pass the check in
// compute_expanded_tables and match the names given there.
std::vector<LabeledALAEvent> detect_all_level_combinations(std::span<const AlloSnapshot> snapshots,
                                                           const DetectionParams& params) {
    return detect_labeled_ala_events(snapshots, all_detection_modes(), all_side_filters(), params);
}

}  // namespace

std::array<FeatureTable, kCombinations> compute_allo_microstructure_features_tris_expanded(
    const DayColumns& day, const DetectionParams& params) {
    return compute_expanded_tables(day, params, &detect_all_level_combinations, kLevelFeatures);
}

}  // namespace korvanta::large_orders
