/*
 * Describes the theme of every stock on the last day by one row of factors, using the whole day
 * sequence as history. `compute_single_factor_set` checks the inputs, gives every day aligned
 * theme ids with statistics indexed by those ids, and then fills the rows in passes: window, theme
 * and switch factors stock by stock, then ranks, centre distances and micro metrics. The passes
 * share one row-major output that starts as NaN, and a helper leaves a cell alone when its factor
 * does not apply. The days must be built in full before the passes, since these look back from the
 * last day.
 */
#include "themes/factor_set.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/line_sums.hpp"
#include "error.hpp"
#include "themes/alignment.hpp"

namespace korvanta::themes {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Positions of the base factors in an output row. The order is the output layout, and the count
// must match kBaseFactorCount, because the micro columns start right after it.
enum Column : size_t {
    kThemeReturnMean,
    kYesterdayThemeReturn,
    kThemeReturnTrend,
    kThemeSize,
    kThemeAmount,
    kThemeReturn,
    kThemeActBuyRatio,
    kReturnRankInTheme,
    kDistanceToCenter,
    kSwitchDirection,
    kSwitchStrength,
    kThemeEntropy,
    kThemeHeat,
    kThemeMomentumPersistence,
    kThemeDiffusion,
    kLeaderStability,
};

// One day's aligned ids with the statistics of its themes.
struct ThemeDay {
    std::vector<uint64_t> ids;
    ClusterStats stats;
    size_t n_themes = 1;
    bool valid(uint64_t id) const { return id < n_themes; }
};

// Sizes the statistics by the largest id, so that an id can index them directly: ids 0 and 4 give
// n_themes = 5. kNoTheme is left out of the maximum, and a day without themes still gets a count
// of 1.
ThemeDay theme_day(const CachedDayResult& day, std::vector<uint64_t> ids) {
    ThemeDay out;
    uint64_t largest = kNoTheme;
    for (uint64_t id : ids)
        if (id != kNoTheme && (largest == kNoTheme || id > largest)) largest = id;
    out.n_themes = largest == kNoTheme ? 1 : static_cast<size_t>(largest) + 1;
    const size_t n_valid = day.valid_indices.size();
    const size_t stride = n_valid ? day.features.size() / n_valid : 4;
    std::vector<uint64_t> labels(n_valid);
    // Feature rows exist for the valid stocks alone, so row p takes the id of stock
    // valid_indices[p].
    for (size_t p = 0; p < n_valid; ++p) {
        const size_t s = day.valid_indices[p];
        labels[p] = s < ids.size() ? ids[s] : kNoTheme;
    }
    out.stats = compute_cluster_stats_flat(day.features, labels, n_valid, stride, out.n_themes);
    out.ids = std::move(ids);
    return out;
}

// Members of each theme t < n_themes in ascending stock order.
std::vector<std::vector<size_t>> theme_members(const std::vector<uint64_t>& ids, size_t n_stocks, size_t n_themes) {
    std::vector<std::vector<size_t>> members(n_themes);
    for (size_t s = 0; s < n_stocks && s < ids.size(); ++s)
        if (ids[s] < n_themes) members[ids[s]].push_back(s);
    return members;
}

double mean_of(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

void window_factors(const std::vector<ThemeDay>& days, size_t s, size_t start, size_t last, size_t n_days,
                    double* row) {
    std::vector<double> x, y;
    for (size_t d = start; d <= last && d < n_days; ++d) {
        const uint64_t id = days[d].ids[s];
        if (days[d].valid(id)) {
            y.push_back(days[d].stats.mean_returns[id]);
            // x is the day's offset in the window, not the number of points so far: valid days 0
            // and 2 give 0 and 2, so a gap keeps its width in the fit.
            x.push_back(static_cast<double>(d - start));
        }
    }
    if (!y.empty()) row[kThemeReturnMean] = mean_of(y);
    // Yesterday must lie inside the window: with a lookback of 1, start equals last and the cell
    // stays NaN. The test of n_days comes first so that last - 1 cannot wrap.
    if (n_days >= 2 && last - 1 >= start && last >= 1) {
        const ThemeDay& yesterday = days[last - 1];
        const uint64_t id = yesterday.ids[s];
        if (yesterday.valid(id)) row[kYesterdayThemeReturn] = yesterday.stats.mean_returns[id];
    }
    if (y.size() >= 2) {
        const LineSums line = line_sums(x, y);
        const double den = line.denominator();
        if (std::fabs(den) >= 1e-15) row[kThemeReturnTrend] = line.slope_numerator() / den;
    }
    // Entropy of the ids over the window (the addition order is free).
    std::vector<uint64_t> seen;
    for (size_t d = start; d <= last && d < n_days; ++d)
        if (days[d].ids[s] != kNoTheme) seen.push_back(days[d].ids[s]);
    if (!seen.empty()) {
        // Sorting brings equal ids together, so the length of a run is the count of its id. Ids 2,
        // 2, 5 give p = 2/3 and 1/3 and an entropy of about 0.637; a single id gives about 0.
        std::sort(seen.begin(), seen.end());
        const double n = static_cast<double>(seen.size());
        double entropy = 0.0;
        for (size_t i = 0; i < seen.size();) {
            size_t j = i;
            while (j < seen.size() && seen[j] == seen[i]) ++j;
            const double p = static_cast<double>(j - i) / n;
            entropy -= p * std::log(p + 1e-10);
            i = j;
        }
        row[kThemeEntropy] = entropy;
    }
}

void rank_in_theme(const std::vector<std::vector<size_t>>& members, const MatrixView& features, size_t cols,
                   std::vector<double>& out) {
    for (const auto& group : members) {
        if (group.size() == 1) {
            out[group[0] * cols + kReturnRankInTheme] = 0.5;
            continue;
        }
        std::vector<std::pair<double, size_t>> finite;
        for (size_t s : group) {
            const double r = features.at(s, 0);
            if (std::isfinite(r)) finite.emplace_back(r, s);
        }
        std::stable_sort(finite.begin(), finite.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // The floor of 2 avoids a division by zero when just one member of a larger theme has a
        // finite value; that member gets 0.
        const double scale = static_cast<double>(std::max<size_t>(finite.size(), 2) - 1);
        for (size_t i = 0; i < finite.size(); ++i)
            out[finite[i].second * cols + kReturnRankInTheme] = static_cast<double>(i) / scale;
    }
}

void distance_to_center(const ThemeDay& last, const CachedDayResult& day, const MatrixView& features,
                        size_t n_stocks, size_t cols, std::vector<double>& out) {
    const size_t f = features.cols;
    const std::vector<double> z = zscore_standardize_flat(features.values, n_stocks, f);
    for (size_t s = 0; s < n_stocks; ++s) {
        const uint64_t id = last.ids[s];
        // Skips a stock whose id has no full row of centres, so the read below stays in bounds and
        // the cell stays NaN.
        if (id >= last.n_themes || (id * f + f) > day.centers.size()) continue;
        const double* center = day.centers.data() + id * f;
        double sum = 0.0;
        bool finite = true;
        for (size_t j = 0; j < f && finite; ++j) {
            const double v = z[s * f + j];
            // One non-finite value ends the loop and leaves the cell NaN, rather than giving a
            // distance over fewer columns.
            finite = std::isfinite(v);
            sum += (v - center[j]) * (v - center[j]);
        }
        if (finite) out[s * cols + kDistanceToCenter] = std::sqrt(sum);
    }
}

// Reads the statistics stored under the same id on up to `lookback` days before today. Today is
// not part of this history: with 10 days and a lookback of 5 it covers days 4 to 8, whereas the
// window factors cover days 5 to 9.
void history_factors(const std::vector<ThemeDay>& days, uint64_t theme, size_t last, size_t lookback, double* row) {
    const ThemeDay& today = days[last];
    const size_t span = std::min(lookback, last);
    std::vector<double> h;
    // A day with too few themes has no entry for this id and is left out instead of being counted
    // as zero.
    for (size_t d = last - span; d < last; ++d)
        if (theme < days[d].n_themes) h.push_back(days[d].stats.amount_sums[theme]);
    row[kThemeHeat] = h.empty() ? 1.0 : today.stats.amount_sums[theme] / (mean_of(h) + 1e-10);
    row[kThemeMomentumPersistence] = 0.0;
    // Lag-1 autocorrelation of the amounts. For 1, 2, 3, 4 the mean is 2.5, num is 1.25 and den is
    // 5, which gives 0.25. Fewer than three days or a constant series leave it at 0.
    if (h.size() >= 3) {
        const double m = mean_of(h);
        double num = 0.0, den = 0.0;
        for (size_t i = 1; i < h.size(); ++i) num += (h[i] - m) * (h[i - 1] - m);
        for (double v : h) den += (v - m) * (v - m);
        if (std::fabs(den) >= 1e-15) row[kThemeMomentumPersistence] = num / den;
    }
    row[kThemeDiffusion] = 0.0;
    if (last > 0 && theme < days[last - 1].n_themes) {
        const double before = days[last - 1].stats.sizes[theme];
        // Relative change in size: 40 to 50 members give 0.25. The small term prevents a division
        // by zero when the theme was empty yesterday, but the result is then very large.
        row[kThemeDiffusion] = (today.stats.sizes[theme] - before) / (before + 1e-10);
    }
    row[kLeaderStability] = today.stats.sizes[theme] / 4000.0;
}

// Mean of the finite metric values over each group; NaN for a group without one.
std::vector<double> group_means(const std::vector<std::vector<size_t>>& groups, const MatrixView& micro, size_t m) {
    std::vector<double> means(groups.size(), kNaN);
    for (size_t t = 0; t < groups.size(); ++t) {
        double sum = 0.0;
        size_t count = 0;
        for (size_t s : groups[t]) {
            const double v = micro.at(s, m);
            if (std::isfinite(v)) {
                sum += v;
                ++count;
            }
        }
        if (count) means[t] = sum / static_cast<double>(count);
    }
    return means;
}

void micro_factors(const std::vector<ThemeDay>& days, std::span<const MatrixView> micro, size_t n_micro,
                   size_t n_stocks, size_t n_days, size_t cols, std::vector<double>& out) {
    const size_t last = n_days - 1;
    const ThemeDay& today = days[last];
    const bool prev_available = n_days >= 2 && micro.size() > last - 1;
    const auto members = theme_members(today.ids, n_stocks, today.n_themes);
    std::vector<std::vector<size_t>> previous_members;
    // Yesterday's groups use today's theme count, so pm has that length; the test of `before`
    // below skips ids beyond it.
    if (prev_available) previous_members = theme_members(days[last - 1].ids, n_stocks, today.n_themes);
    for (size_t m = 0; m < n_micro; ++m) {
        const std::vector<double> tm = group_means(members, micro[last], m);
        std::vector<double> pm;
        if (prev_available) pm = group_means(previous_members, micro[last - 1], m);
        for (size_t s = 0; s < n_stocks; ++s) {
            const uint64_t id = today.ids[s];
            if (id >= today.n_themes) continue;
            const double v = micro[last].at(s, m);
            if (!std::isfinite(v) || !std::isfinite(tm[id])) continue;
            const double deviation = v - tm[id];
            out[s * cols + kBaseFactorCount + 2 * m] = deviation;
            if (!prev_available) continue;
            const uint64_t before = days[last - 1].ids[s];
            if (before >= today.n_themes) continue;
            const double w = micro[last - 1].at(s, m);
            if (std::isfinite(w) && std::isfinite(pm[before]))
                out[s * cols + kBaseFactorCount + 2 * m + 1] = deviation - (w - pm[before]);
        }
    }
}

// Must run before the passes, whose indexing relies on these sizes. Of the features just the last
// matrix is measured, since the factors read no other; of the micro metrics it is the last two.
void require_limits(std::span<const CachedDayResult> day_results, std::span<const MatrixView> features,
                    std::span<const MatrixView> micro, size_t n_stocks, size_t n_days, size_t n_micro) {
    if (n_days == 0 || day_results.size() < n_days || features.size() < n_days)
        throw_value("theme factors need a clustering and a feature matrix for every day");
    for (size_t d = 0; d < n_days; ++d)
        if (day_results[d].labels.size() < n_stocks)
            throw_value("theme factors need one label per stock on every day");
    const MatrixView& last = features[n_days - 1];
    if (last.rows < n_stocks || last.values.size() < last.rows * last.cols)
        throw_value("the last feature matrix holds fewer rows than stocks");
    if (micro.empty() || n_micro == 0) return;
    if (micro.size() < n_days) throw_value("the micro-metric list holds fewer matrices than days");
    for (size_t d = (n_days >= 2 ? n_days - 2 : 0); d < n_days; ++d)
        if (micro[d].rows < n_stocks || micro[d].cols < n_micro || micro[d].values.size() < micro[d].rows * micro[d].cols)
            throw_value("a micro-metric matrix holds fewer rows or columns than needed");
}

}  // namespace

size_t micro_column_count(std::span<const MatrixView> micro) { return micro.empty() ? 0 : micro[0].cols; }

std::vector<double> compute_single_factor_set(std::span<const CachedDayResult> day_results,
                                              std::span<const MatrixView> features_list,
                                              std::span<const MatrixView> micro_metrics_list,
                                              double distance_threshold, size_t n_stocks, size_t n_days,
                                              std::string_view align_method, std::string_view distance_metric,
                                              size_t lookback, KernelArithmetic arithmetic) {
    const size_t n_micro = micro_column_count(micro_metrics_list);
    require_limits(day_results, features_list, micro_metrics_list, n_stocks, n_days, n_micro);
    const size_t cols = kBaseFactorCount + 2 * n_micro;
    std::vector<double> out(n_stocks * cols, kNaN);

    // Aligned ids and theme statistics of every day.
    std::vector<ThemeDay> days;
    days.reserve(n_days);
    std::vector<uint64_t> first(n_stocks);
    // The first day has no predecessor, so its labels serve as ids unchanged; the cast maps -1 to
    // kNoTheme.
    for (size_t s = 0; s < n_stocks; ++s) first[s] = static_cast<uint64_t>(day_results[0].labels[s]);
    days.push_back(theme_day(day_results[0], std::move(first)));
    for (size_t d = 1; d < n_days; ++d)
        days.push_back(theme_day(day_results[d], align_day(day_results[d], day_results[d - 1], n_stocks, align_method,
                                                           distance_metric, distance_threshold, arithmetic)));

    const size_t last = n_days - 1;
    // The test keeps the subtraction from wrapping. Ten days with a lookback of 5 start at day 5;
    // a lookback of 0 would start past the last day, so the window factors are skipped below.
    const size_t start = lookback >= n_days ? 0 : n_days - lookback;
    const ThemeDay& today = days[last];
    for (size_t s = 0; s < n_stocks; ++s) {
        double* row = out.data() + s * cols;
        if (lookback > 0) window_factors(days, s, start, last, n_days, row);
        const uint64_t theme = today.ids[s];
        if (today.valid(theme)) {
            row[kThemeSize] = today.stats.sizes[theme];
            row[kThemeAmount] = today.stats.amount_sums[theme];
            row[kThemeReturn] = today.stats.mean_returns[theme];
            row[kThemeActBuyRatio] = today.stats.mean_act_buy_ratios[theme];
            history_factors(days, theme, last, lookback, row);
        }
        if (n_days >= 2) {
            const ThemeDay& yesterday = days[last - 1];
            const uint64_t before = yesterday.ids[s];
            // Needs a theme on both days. An unchanged id gives exact zeros, a changed one the
            // difference between the statistics of the two themes.
            if (theme != kNoTheme && before != kNoTheme) {
                if (theme == before) {
                    row[kSwitchDirection] = 0.0;
                    row[kSwitchStrength] = 0.0;
                } else if (today.valid(theme) && yesterday.valid(before)) {
                    row[kSwitchDirection] = today.stats.mean_returns[theme] - yesterday.stats.mean_returns[before];
                    row[kSwitchStrength] = today.stats.amount_sums[theme] - yesterday.stats.amount_sums[before];
                }
            }
        }
    }
    const MatrixView& last_features = features_list[last];
    rank_in_theme(theme_members(today.ids, n_stocks, today.n_themes), last_features, cols, out);
    distance_to_center(today, day_results[last], MatrixView{last_features.values, n_stocks, last_features.cols},
                       n_stocks, cols, out);
    if (!micro_metrics_list.empty() && n_micro > 0)
        micro_factors(days, micro_metrics_list, n_micro, n_stocks, n_days, cols, out);
    return out;
}

}  // namespace korvanta::themes
