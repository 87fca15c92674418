// The pattern features of one stock-day: the column names, the assembly of
// the column blocks and the family summary. The blocks themselves are in
// microstructure_pattern_scalars.cpp, _histograms.cpp and _motifs.cpp.
#include "patterns/microstructure_pattern_features.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "error.hpp"
#include "patterns/microstructure_pattern_detail.hpp"

namespace korvanta::patterns {

using namespace detail;

namespace {

// The text becomes the middle part of a column name, so changing it renames output columns. The
// empty string after the switch is reached only by a value outside the enumerators.
const char* method_name(Method m) {
    switch (m) {
        case Method::mean_diff: return "mean_diff";
        case Method::variance_ratio: return "variance_ratio";
        case Method::dtw: return "dtw";
        case Method::wasserstein: return "wasserstein";
        case Method::js_divergence: return "js_divergence";
        case Method::ks_stat: return "ks_stat";
        case Method::edit_dist: return "edit_dist";
        case Method::jaccard: return "jaccard";
    }
    return "";
}

// The sequences of each kind, in column order.
struct SequenceNames {
    std::vector<const char*> scalars, histograms, motifs;
};
// Names and columns are paired by position alone, so this order must match the order in which
// microstructure_pattern_features fills its blocks. Base gives 5 x 3 x 3 scalar, 2 x 3 x 3
// histogram and 3 x 2 x 3 motif columns, 81 in all; optimized gives 24 + 18 + 12 and the extra
// last column, 55.
SequenceNames sequence_names(PatternVariant v) {
    if (v == PatternVariant::base)
        return {{"order_id_gap", "volume", "turnover", "price_change", "is_buy_flag"},
                {"volume_hist", "order_id_gap_hist"},
                {"volume_rank", "order_id_gap_rank", "price_direction"}};
    return {{"order_id_gap", "volume", "turnover", "is_buy_flag"},
            {"volume_hist", "order_id_gap_hist"},
            {"volume_rank", "order_id_gap_rank"}};
}

constexpr const char* kOptimizedLastColumn = "price_change_variance_ratio_cumul_vs_marginal";
// Running volume sums of the summary, built once per call.
struct SummaryContext {
    // Held by reference: the trades must outlive the context.
    const PatternTrades& trades;
    SummarySums sums;
    // Entry i is the sum over the first i trades, so there is one entry more than trades and entry
    // 0 is 0.
    std::vector<double> cum_volume, cum_buy;  // prefix sums (prefix mode only)
    double total_volume = 0.0;

    SummaryContext(const PatternTrades& t, SummarySums s) : trades(t), sums(s) {
        const auto v = t.volumes;
        if (s == SummarySums::prefix) {
            cum_volume.assign(v.size() + 1, 0.0);
            cum_buy.assign(v.size() + 1, 0.0);
            for (size_t i = 0; i < v.size(); ++i) {
                cum_volume[i + 1] = cum_volume[i] + v[i];
                cum_buy[i + 1] = cum_buy[i] + (t.flags[i] == kBuyFlag ? v[i] : 0.0);
            }
            total_volume = cum_volume.back();
        } else {
            for (double x : v) total_volume += x;
        }
    }

    // An empty or zero-volume side has a share of 0 instead of 0/0; the part after the last trade
    // is such a side.
    static double share(double part, double whole) { return whole > 0.0 ? part / whole : 0.0; }

    // Time, volume-share and buy-share differences around position i.
    std::array<double, 3> at(size_t i) const {
        const auto times = trades.times;
        const size_t n = times.size();
        // Seconds since the first trade minus seconds until the last one. With trades at 0, 2 and
        // 10 s, position 1 gives 2 - 8 = -6; negative values lie in the earlier half of the time
        // span.
        const double time_diff =
            difference_as_double(times[i], times[0]) / 1e9 - difference_as_double(times[n - 1], times[i]) / 1e9;
        double vol_before, vol_after, buy_before, buy_after;
        if (sums == SummarySums::prefix) {
            // Trade i itself counts as "before", so the after part starts at i + 1 and is empty at
            // the last position.
            vol_before = cum_volume[i + 1] - cum_volume[0];
            vol_after = cum_volume.back() - cum_volume[i + 1];
            buy_before = cum_buy[i + 1] - cum_buy[0];
            buy_after = cum_buy.back() - cum_buy[i + 1];
        } else {
            // Direct mode walks over the whole day at each call, which finish_pattern_result
            // causes up to twice per column.
            vol_before = vol_after = buy_before = buy_after = 0.0;
            const auto v = trades.volumes;
            for (size_t k = 0; k <= i; ++k) {
                vol_before += v[k];
                if (trades.flags[k] == kBuyFlag) buy_before += v[k];
            }
            for (size_t k = i + 1; k < v.size(); ++k) {
                vol_after += v[k];
                if (trades.flags[k] == kBuyFlag) buy_after += v[k];
            }
        }
        // Volumes 1, 3, 4 with only the first and last flagged as buys give, at position 1, a
        // volume entry of 4/8 - 4/8 = 0 and a buy entry of 1/4 - 4/4 = -0.75.
        return {time_diff, vol_before / total_volume - vol_after / total_volume,
                share(buy_before, vol_before) - share(buy_after, vol_after)};
    }
};

// Appends the six summary values and names of one feature whose smallest
// and largest values first occur at i_min and i_max (`none` when absent).
void append_summary(const std::string& name, size_t i_min, size_t i_max, size_t none, const SummaryContext& ctx,
                    PatternResult& out) {
    // The order follows the values pushed below: the three of the minimum, then the three of the
    // maximum. empty_pattern_result has its own copy of this list, and the two must stay equal.
    static constexpr std::array<const char*, 6> kSuffixes = {"_min_time_diff", "_min_vol_ratio_diff",
                                                             "_min_buy_ratio_diff", "_max_time_diff",
                                                             "_max_vol_ratio_diff", "_max_buy_ratio_diff"};
    for (size_t pos : {i_min, i_max}) {
        if (pos != none) {
            for (double value : ctx.at(pos)) out.summary_values.push_back(value);
        } else {
            // A column without an extreme still gets its three entries, so summary_values keeps
            // six per column and lines up with summary_names.
            out.summary_values.insert(out.summary_values.end(), 3, kNaN);
        }
    }
    for (const char* suffix : kSuffixes) out.summary_names.push_back(name + suffix);
}

}  // namespace

// ---- sequences ---------------------------------------------------------------

std::vector<double> price_changes(std::span<const double> prices) {
    // One entry per trade keeps the changes aligned with the other sequences; the first trade has
    // no predecessor and keeps 0.
    std::vector<double> out(std::max<size_t>(1, prices.size()), 0.0);
    for (size_t i = 1; i < prices.size(); ++i) out[i] = prices[i] - prices[i - 1];
    return out;
}

std::vector<double> order_id_gaps(std::span<const int64_t> bid, std::span<const int64_t> ask) {
    std::vector<double> out(std::min(bid.size(), ask.size()));
    // The subtraction works on the integers and the result is converted afterwards, so ids above
    // 2^53 are not rounded before they are compared.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(abs_difference(bid[i], ask[i]));
    return out;
}

// ---- assembly ----------------------------------------------------------------

void require_equal_lengths(const PatternTrades& t) {
    // The qualification is needed: inside this namespace the plain name finds the one-argument
    // function being defined here, not the shared helper.
    korvanta::require_equal_lengths(
        {named("trade_times", t.times), named("trade_prices", t.prices), named("trade_volumes", t.volumes),
         named("trade_flags", t.flags), named("trade_bid_orders", t.bid_orders), named("trade_ask_orders", t.ask_orders)},
        "输入数组长度不一致");
}

namespace {

// Moves the filled matrix into the result and appends every column's
// summary. The extremes of all columns come from one pass over the rows: a
// value replaces a column's extreme only when strictly beyond it, so the
// first position of each extreme is kept (NaN never compares).
void finish_pattern_result(FeatureMatrix& matrix, const PatternTrades& trades, SummarySums sums,
                           PatternResult& out) {
    // k also serves as the row stride below, which holds only when every column of the matrix has
    // been handed out. A block that extends by too few columns would shift all rows after the
    // first.
    const size_t k = matrix.size(), n = matrix.rows();
    // Positions are kept as doubles (exact below 2^53) so that the selects
    // of one row vectorise; -1 marks a column without an extreme yet.
    std::vector<double> lo(k, kInf), hi(k, -kInf), i_lo(k, -1.0), i_hi(k, -1.0);
    // This empties the matrix, so its cells must not be touched through it afterwards.
    std::vector<double> cells = matrix.take();
    for (size_t i = 0; i < n; ++i) {
        const double* row = cells.data() + i * k;
        const double position = static_cast<double>(i);
        for (size_t j = 0; j < k; ++j) {
            // For a column NaN, 3, 1, 1, 5 the minimum moves to row 1, then row 2, and the tie in
            // row 3 leaves it there; the maximum ends at row 4.
            const bool below = row[j] < lo[j], above = row[j] > hi[j];
            lo[j] = below ? row[j] : lo[j];
            i_lo[j] = below ? position : i_lo[j];
            hi[j] = above ? row[j] : hi[j];
            i_hi[j] = above ? position : i_hi[j];
        }
    }
    // The marker -1 becomes n, which is no valid row and is passed to append_summary as `none`.
    auto index = [n](double p) { return p < 0.0 ? n : static_cast<size_t>(p); };
    const SummaryContext ctx(trades, sums);
    out.summary_values.reserve(k * 6);
    out.summary_names.reserve(k * 6);
    // Reads out.names[j], so the caller must have filled in at least k names, in column order,
    // before this function runs.
    for (size_t j = 0; j < k; ++j) append_summary(out.names[j], index(i_lo[j]), index(i_hi[j]), n, ctx, out);
    out.rows = n;
    out.matrix = std::move(cells);
}

}  // namespace

void assemble_pattern_result(const std::vector<std::vector<double>>& columns, const PatternTrades& trades,
                             SummarySums sums, PatternResult& out) {
    const size_t n = trades.times.size();
    FeatureMatrix matrix(n, columns.size());
    // All columns are claimed at once, so size() equals the width that finish_pattern_result
    // relies on.
    matrix.extend(columns.size());
    for (size_t j = 0; j < columns.size(); ++j) {
        auto cell = matrix[j];
        // A short column keeps NaN in its remaining rows, and values past row n - 1 are dropped.
        for (size_t i = 0; i < std::min(n, columns[j].size()); ++i) cell[i] = columns[j][i];
    }
    finish_pattern_result(matrix, trades, sums, out);
}

// Rows stays 0 and the matrix empty, yet names and summaries have their full length, so callers
// see the same columns on a day without trades.
PatternResult empty_pattern_result(std::vector<std::string> names) {
    PatternResult out;
    out.names = std::move(names);
    out.summary_values.assign(out.names.size() * 6, kNaN);
    static constexpr std::array<const char*, 6> kSuffixes = {"_min_time_diff", "_min_vol_ratio_diff",
                                                             "_min_buy_ratio_diff", "_max_time_diff",
                                                             "_max_vol_ratio_diff", "_max_buy_ratio_diff"};
    for (const auto& name : out.names)
        for (const char* suffix : kSuffixes) out.summary_names.push_back(name + suffix);
    return out;
}

// Sequence varies slowest, then method, then split, as in the column blocks. Base therefore starts
// with order_id_gap_mean_diff_moving_split, followed by the same prefix with adjacent_roll and
// cumul_vs_marginal, before variance_ratio begins.
std::vector<std::string> pattern_feature_names(PatternVariant v) {
    const SequenceNames seq = sequence_names(v);
    std::vector<std::string> names;
    // The generic parameter lets one helper take both the vector from scalar_methods and the fixed
    // arrays of different sizes.
    auto add = [&](const char* sequence, auto methods) {
        for (Method m : methods)
            for (const char* split : kSplitNames)
                names.push_back(std::string(sequence) + "_" + method_name(m) + "_" + split);
    };
    for (const char* s : seq.scalars) add(s, scalar_methods(v));
    for (const char* s : seq.histograms) add(s, kHistogramMethods);
    for (const char* s : seq.motifs) add(s, kMotifMethods);
    if (v == PatternVariant::optimized) names.push_back(kOptimizedLastColumn);
    return names;
}

PatternResult microstructure_pattern_features(const PatternTrades& trades, size_t w, size_t bins, size_t m,
                                              PatternVariant v) {
    // Must come first: the code below sizes everything by the times and indexes the other arrays
    // with the same positions.
    require_equal_lengths(trades);
    // Checked before the empty-day return, so zero bins are rejected even without trades.
    if (bins == 0) throw_value("histogram_bins must be at least 1");
    if (trades.times.empty()) return empty_pattern_result(pattern_feature_names(v));
    // Histograms are read only from the first split position on; before it
    // their columns stay NaN and no table of bins is built.
    const bool histograms_read = std::min({split_start(Split::moving, w, m), split_start(Split::adjacent, w, m),
                                           split_start(Split::cumulative, w, m)}) < trades.times.size();
    // One row of bins per trade (and one more for the running sums) must be
    // addressable and must fit in the machine.
    if (histograms_read)
        (void)table_cells_in_memory(trades.times.size() + 1, bins, sizeof(double),
                                    "histogram_bins is too large for this many trades", ErrorKind::Value);

    const bool base = v == PatternVariant::base;
    const auto gaps = order_id_gaps(trades.bid_orders, trades.ask_orders);
    const auto changes = price_changes(trades.prices);
    std::vector<double> buys(trades.flags.size());
    for (size_t i = 0; i < buys.size(); ++i) buys[i] = trades.flags[i] == kBuyFlag ? 1.0 : 0.0;

    const size_t n = trades.times.size();
    PatternResult out;
    out.names = pattern_feature_names(v);
    // The width comes from the names, so a block that asks for more columns than there are names
    // ends in the error of extend().
    FeatureMatrix columns(n, out.names.size());
    const auto volumes = trades.volumes;
    // The spans refer to the local vectors and the caller's arrays without copying. The order is
    // that of sequence_names, with volumes entered twice to fill the "turnover" columns.
    std::vector<std::span<const double>> scalars = {gaps, volumes, volumes};
    if (base) scalars.push_back(changes);
    scalars.push_back(buys);
    for (size_t i = 0; i < scalars.size(); ++i) {
        // Sameness is judged by address, not by value, and only against the series just before,
        // because the copy takes the block filled last.
        if (i > 0 && scalars[i].data() == scalars[i - 1].data()) {
            // The same series again ("turnover" repeats the volumes): the same columns.
            const size_t block = scalar_methods(v).size() * kSplits.size();
            // Read before extend() moves the size. In base a block is 3 x 3 = 9 columns: after
            // gaps and volumes 18 are used, so columns 9 to 17 are copied to 18 to 26.
            const size_t from = columns.size() - block;
            columns.extend(block);
            columns.copy_columns(from, from + block, block);
            continue;
        }
        add_scalar_features(scalars[i], v, w, m, columns);
    }

    // Volumes come before gaps here and in the rank motifs, the reverse of the scalar order,
    // because the names list them that way.
    for (const std::span<const double> values : {volumes, std::span<const double>(gaps)}) {
        // When no position reads a histogram, the 3 x 3 columns are still claimed and left NaN;
        // skipping them would shift the later blocks against their names.
        if (histograms_read) add_histogram_features(trailing_histograms(values, w, bins), v, w, m, columns);
        else columns.extend(kHistogramMethods.size() * kSplits.size());
    }

    add_rank_features(volumes, w, m, !base, columns);
    add_rank_features(gaps, w, m, !base, columns);
    if (base)
        add_direction_features(changes, w, m, columns);
    else {
        const auto last = capped_cumulative_variance_ratio(changes, m);
        // The column has to be claimed before size() - 1 points at it; it is the last one, as its
        // name is the last name.
        columns.extend(1);
        auto cell = columns[columns.size() - 1];
        for (size_t t = 0; t < std::min(n, last.size()); ++t) cell[t] = last[t];
    }
    // The two modes can round differently, so the choice of sums can affect the last digits of the
    // summaries.
    finish_pattern_result(columns, trades, base ? SummarySums::direct : SummarySums::prefix, out);
    return out;
}

}  // namespace korvanta::patterns
