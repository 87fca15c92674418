// The two factor rows: observable order metric tables and cross-day pairing
// tables, reduced by the per-series statistic features.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "error.hpp"
#include "factors/factor_pipeline.hpp"
#include "factors/features.hpp"
#include "level2/fast_csv_reader.hpp"
#include "level2/observable_order_metrics.hpp"
#include "pairing/order_pair_metrics_pipeline.hpp"

namespace korvanta::factors {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void append_nan(std::vector<float>& row, size_t n) { row.insert(row.end(), n, kNaN); }

// Appends the features of one table to the row. A table without rows adds empty_size NaN values
// instead; that number must equal what a filled table adds, or all later blocks shift to other
// columns.
void append_block(std::vector<float>& row, const std::vector<float>& table, size_t rows, size_t cols,
                  bool tail_means, size_t empty_size) {
    if (rows == 0) {
        append_nan(row, empty_size);
        return;
    }
    append_feature_values(MatrixView::row_major(table.data(), rows, cols), tail_means, row);
}

// The row of a task whose data cannot be read: NaN values, and why.
TaskRow failed_row(const RowConfig& config, std::string failure) {
    // The row has the full expected length, so it can be stored like a computed one. The non-empty
    // failure text tells them apart, since the success paths return an empty one.
    return {std::vector<float>(config.expected_result_length, kNaN), std::move(failure)};
}

// Builds the row group by group, each giving four blocks in a fixed order: segments, pre-windows,
// their difference and its absolute value. An exception from the metric computation turns the
// whole row into NaN values with the reason.
TaskRow observable_order_row(int64_t date, const std::string& code, const RowConfig& config) {
    const PipelineParams& p = config.params;
    const level2::ObservableOrderParams op{
        .drop_min = p.drop_min,
        .rolling_n = p.rolling_n,
        .autocorr_lag = p.autocorr_lag,
        .q = static_cast<float>(p.q),
        .forward_sec = static_cast<float>(p.forward_sec),
        .pre_minutes = static_cast<float>(p.pre_minutes),
    };
    level2::ObservableOrderResult groups;
    try {
        groups = level2::compute_observable_order_metrics(code, date, op);
    } catch (const std::exception& e) {
        return failed_row(config, e.what());
    }
    const std::vector<size_t> keep = level2::keep_cols();
    const size_t m = keep.size();
    std::vector<float> row;
    row.reserve(kObservableRowSize);
    for (const level2::GroupResult& g : groups) {
        const std::vector<float> seg = filter_array2(g.segments, g.segment_rows, keep);
        const std::vector<float> pre = filter_array2(g.pre_windows, g.pre_window_rows, keep);
        // Row i of the segments is compared with row i of the pre-windows, which needs equal
        // counts. With 12 segments and 11 windows the two difference blocks become NaN, while the
        // segment and window blocks are still computed.
        const bool paired = g.segment_rows > 0 && g.pre_window_rows > 0 && g.segment_rows == g.pre_window_rows;
        std::vector<float> diff, absdiff;
        if (paired) {
            diff.resize(seg.size());
            absdiff.resize(seg.size());
            // Both tables were filtered with the same keep list and have equal row counts, so one
            // flat index addresses the same cell in each.
            for (size_t i = 0; i < seg.size(); ++i) {
                diff[i] = seg[i] - pre[i];
                absdiff[i] = std::fabs(diff[i]);
            }
        }
        // Zero rows makes append_block write the NaN filler for both difference blocks.
        const size_t diff_rows = paired ? g.segment_rows : 0;
        append_block(row, seg, g.segment_rows, m, false, kObservableBlockSize);
        append_block(row, pre, g.pre_window_rows, m, false, kObservableBlockSize);
        append_block(row, diff, diff_rows, m, false, kObservableBlockSize);
        append_block(row, absdiff, diff_rows, m, false, kObservableBlockSize);
    }
    // Forces the length the caller expects: a shorter row is padded with NaN, a longer one is cut.
    row.resize(config.expected_result_length, kNaN);
    return {std::move(row), {}};
}

std::vector<float> narrow(const order_pair::PairTable& t) {
    std::vector<float> out(t.values.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(t.values[i]);
    return out;
}

// Runs one pairing method and appends its half of the row. The calculation comes in as a callable
// so that its exception is caught here: a failing method costs only its own half, and the other
// half is still computed.
template <class Calc>
void append_pair_block(std::vector<float>& row, Calc&& calc, size_t half) {
    order_pair::PairTable table;
    try {
        table = calc();
    } catch (const std::exception&) {
        table = {};  // a day without trades pairs nothing
    }
    append_block(row, narrow(table), table.rows, table.names.size(), true, half);
}

// Pairs the trades of a date with those of the trading day before it. Failing to read either day
// fails the whole row, unlike a failing pairing method, which blanks one half.
TaskRow order_pair_row(int64_t date, const std::string& code, const RowConfig& config) {
    std::vector<level2::TradeRecord> today, yesterday;
    try {
        today = level2::read_trade_fast_inner(code, date, false, true, level2::kNeverMap);
    } catch (const std::exception& e) {
        return failed_row(config, e.what());
    }
    const auto& days = config.trading_days;
    // trading_days must be sorted ascending. p is the index of the first day not before date, so
    // days[p - 1] is the last day strictly before it, even if date itself is not listed. With days
    // 3, 4 and 8, the dates 6 and 8 both give p = 2 and so day 4.
    const size_t p = static_cast<size_t>(std::lower_bound(days.begin(), days.end(), date) - days.begin());
    // Covers an empty list and a date at or before the first day; without it, p - 1 would wrap
    // around.
    if (p == 0) return failed_row(config, "trading_days holds no date before " + std::to_string(date));
    try {
        yesterday = level2::read_trade_fast_inner(code, days[p - 1], false, true, level2::kNeverMap);
    } catch (const std::exception& e) {
        // Names the earlier day, so the reason is not mistaken for a failure to read date itself.
        return failed_row(config, "the previous trading day " + std::to_string(days[p - 1]) + ": " + e.what());
    }
    // Each method owns one half of the row. If 200 values are expected and the first method fails,
    // it leaves 100 NaN values and the second half still starts at index 100.
    const size_t half = config.expected_result_length / 2;
    const PipelineParams& params = config.params;
    std::vector<float> row;
    // The lambda captures by reference, which holds because append_pair_block calls it before
    // returning. The order of the two calls fixes which half belongs to which tolerance.
    append_pair_block(row, [&] {
        return order_pair::calculate_order_pair_metrics_more_inner(today, yesterday, params.tolerance_v1);
    }, half);
    append_pair_block(row, [&] {
        return order_pair::calculate_order_pair_metrics_more_v2_inner(today, yesterday, params.tolerance_v2);
    }, half);
    return {std::move(row), {}};
}

}  // namespace

// The match is exact, and an unknown name gives nullopt, leaving the reaction to the caller.
std::optional<Pipeline> parse_pipeline(std::string_view name) {
    if (name == kObservableOrder) return Pipeline::ObservableOrder;
    if (name == kOrderPairHm90) return Pipeline::OrderPairHm90;
    return std::nullopt;
}

const char* pipeline_name(Pipeline p) { return p == Pipeline::ObservableOrder ? kObservableOrder : kOrderPairHm90; }

// Builds the names in column order: 12 bases times 5 words make 60, then 13 singles, 13 bases
// times 5 make 65, and 9 at the end, 147 in total. Counting from 0, the singles start at 60, the
// second bases at 73 and the tail at 138. Reordering a list renames columns without tripping the
// size check.
std::vector<std::string> build_col_names() {
    static constexpr std::array<const char*, 5> kWords = {"mean", "std", "skew", "ac1", "trend"};
    static constexpr std::array<const char*, 12> kFirst = {"imb1", "imb1_5", "imb1_10", "imb6_10", "vt_same",
                                                           "vt_opp", "vs_same", "vs_opp", "r10_det", "r10_abs",
                                                           "r20_det", "r20_abs"};
    static constexpr std::array<const char*, 13> kSingles = {"pvol", "ivstd", "ivtrend", "s10sd", "s10sad",
                                                             "s10od", "s10sad2", "s10dd", "s10dda", "s10addd",
                                                             "s10adda", "s20d", "s20ad"};
    static constexpr std::array<const char*, 13> kSecond = {"od_raw", "od_abs", "br", "ct_b", "ct_s", "ct_d", "ct_da",
                                                            "ct_a", "am_b", "am_s", "am_d", "am_da", "am_a"};
    static constexpr std::array<const char*, 9> kTail = {"tr_d", "tr_ad", "bu_d", "bu_ad", "se_d",
                                                         "se_ad", "bs_dd", "bs_dda", "btr"};
    std::vector<std::string> names;
    const auto add_bases = [&](const auto& bases) {
        // All five words of one base come before the next base: imb1_mean, imb1_std and so on to
        // imb1_trend, then imb1_5_mean.
        for (const char* b : bases)
            for (const char* w : kWords) names.push_back(std::string(b) + "_" + w);
    };
    add_bases(kFirst);
    names.insert(names.end(), kSingles.begin(), kSingles.end());
    add_bases(kSecond);
    names.insert(names.end(), kTail.begin(), kTail.end());
    if (names.size() != level2::kSegmentFeatureCount) throw_internal("column name list must hold 147 names");
    return names;
}

std::vector<float> filter_array2(std::span<const float> data, size_t rows, std::span<const size_t> cols) {
    return level2::filter_cols(data, rows, cols);  // bounds-checked
}

// Every value other than ObservableOrder takes the pairing branch, so a further pipeline needs its
// own case here and in pipeline_name.
TaskRow compute_row(int64_t date, const std::string& code, const RowConfig& config) {
    return config.pipeline == Pipeline::ObservableOrder ? observable_order_row(date, code, config)
                                                        : order_pair_row(date, code, config);
}

// Makes a storable record with timestamp 0 and a full-length NaN row. It carries no reason, so a
// caller that needs one must keep it separately.
backup::TaskResult failure_record(int64_t date, const std::string& code, uint64_t expected_result_length) {
    return {date, code, 0, std::vector<float>(expected_result_length, kNaN)};
}

}  // namespace korvanta::factors
