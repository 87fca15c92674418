/*
 * Finds unusually large resting volumes in ask rows and summarises each as one row of numbers.
 * analyze_asks validates the input and has track_abnormal_segments scan the rows in time order.
 * For each kept segment it then gathers the snapshots of its time span with collect_segment_data
 * and passes them to one of the two feature functions, which share the Series view and the small
 * statistics. The tracker yields only levels 3 to 9, and the feature functions rely on that, since
 * they index the neighbours x - 1 and x + 1 without a check.
 */
#include "book_depth/abnormal_asks_analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::book_depth {

namespace {

constexpr double kEps = 2.220446049250313e-16;
// With x in 3..9 the ranges 1..x and x..10 hold at least two levels, which
// coefficient_of_variation needs for its n - 1 divisor.
constexpr int32_t kLowestLevel = 3, kHighestLevel = 9;

// Tracking and snapshot collection both group rows by this integer key, so they must keep sharing
// it to agree on what one snapshot is.
int64_t time_key(double exchtime) { return saturating_cast<int64_t>(exchtime); }

std::string price_key(double price) {
    // The largest double has 309 digits before the point, so 512 bytes hold the sign, the point
    // and six decimals as well.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.6f", price);
    return buf;
}

// Picks the element at the truncated index n * percentile of the sorted volumes, without
// interpolation: 8 volumes at 0.75 give index 6, the seventh smallest. A percentile of 1.0 would
// give index 8 and is clamped to 7. The input must not be empty, because n - 1 would wrap around;
// the tracker returns before this call when there are no rows.
double threshold_of(std::span<const double> volume, double percentile) {
    std::vector<double> sorted(volume.begin(), volume.end());
    std::stable_sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    size_t index = saturating_cast<uint64_t>(static_cast<double>(n) * percentile);
    if (index >= n) index = n - 1;
    return sorted[index];
}

// ---- small statistics ---------------------------------------------------------------------

double mean_of(const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Both vectors must have the same length, as only a's size bounds the loop. If either side is
// constant the correlation is undefined and 0.0 is returned.
double pearson(const std::vector<double>& a, const std::vector<double>& b) {
    const double ma = mean_of(a), mb = mean_of(b);
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    const double d = std::sqrt(saa * sbb);
    return d < kEps ? 0.0 : sab / d;
}

// Sample standard deviation over the mean. A mean near zero gives 0.0, which also covers an empty
// vector; a single value would divide by zero, so callers pass at least two.
double coefficient_of_variation(const std::vector<double>& v) {
    const double m = mean_of(v);
    if (std::fabs(m) <= kEps) return 0.0;
    double ss = 0.0;
    for (double x : v) ss += (x - m) * (x - m);
    return std::sqrt(ss / static_cast<double>(v.size() - 1)) / m;
}

// Levels lo..hi (1-based, inclusive) of a snapshot, and their numbers.
std::vector<double> levels_of(const SegmentSnapshot& s, int lo, int hi) {
    // Level lo sits at element lo - 1 and the end is exclusive, so levels 3..10 copy elements
    // 2..9.
    return std::vector<double>(s.volumes.begin() + (lo - 1), s.volumes.begin() + hi);
}
std::vector<double> level_numbers(int lo, int hi) {
    std::vector<double> v;
    for (int l = lo; l <= hi; ++l) v.push_back(l);
    return v;
}

// Per-snapshot and per-step views of one segment's series.
struct Series {
    std::span<const SegmentSnapshot> s;
    size_t m() const { return s.size(); }
    double v(size_t t, int level) const { return s[t].volumes[level - 1]; }
    // Needs t >= 1, since it looks back one snapshot; step_mean and the rate loops start at 1 for
    // this reason.
    double delta(size_t t, int level) const { return v(t, level) - v(t - 1, level); }
    double sum(size_t t, int lo, int hi) const {
        double a = 0.0;
        for (int l = lo; l <= hi; ++l) a += v(t, l);
        return a;
    }
    double delta_sum(size_t t, int lo, int hi) const {
        double a = 0.0;
        for (int l = lo; l <= hi; ++l) a += delta(t, l);
        return a;
    }
    // Needs two snapshots or more because of the m - 1 divisor; both feature functions return
    // early for shorter series.
    template <class F>
    double step_mean(F f) const {  // mean over t = 1 .. m - 1
        double a = 0.0;
        for (size_t t = 1; t < m(); ++t) a += f(t);
        return a / static_cast<double>(m() - 1);
    }
    template <class F>
    double snapshot_mean(F f) const {  // mean over t = 0 .. m - 1
        double a = 0.0;
        for (size_t t = 0; t < m(); ++t) a += f(t);
        return a / static_cast<double>(m());
    }
    // The steps telescope, so apart from rounding this is (last - first) / (m - 1): volumes 100,
    // 140, 120 give (40 - 20) / 2 = 10.
    double delta_mean(int level) const {
        return step_mean([&](size_t t) { return delta(t, level); });
    }
    double mean_of_level_delta_means(int lo, int hi) const {
        double a = 0.0;
        for (int l = lo; l <= hi; ++l) a += delta_mean(l);
        return a / static_cast<double>(hi - lo + 1);
    }
    // Mean of the defined rates delta / previous volume of one level; 0.0 when none.
    double rate_mean(int level) const {
        double a = 0.0;
        size_t k = 0;
        for (size_t t = 1; t < m(); ++t)
            if (std::fabs(v(t - 1, level)) > kEps) {
                a += delta(t, level) / v(t - 1, level);
                ++k;
            }
        // Divides by the steps that counted, not by m - 1: volumes 0, 50, 100 skip the first step
        // and give 50 / 50 = 1.0.
        return k == 0 ? 0.0 : a / static_cast<double>(k);
    }
    double mean_of_rate_means(int lo, int hi) const {
        double a = 0.0;
        for (int l = lo; l <= hi; ++l) a += rate_mean(l);
        return a / static_cast<double>(hi - lo + 1);
    }
    // Rate of the summed volume, so large levels weigh more than in mean_of_rate_means. If one
    // level goes from 10 to 20 and another stays at 90, this gives 10 / 100 = 0.1, while the mean
    // of the two rates is 0.5.
    double range_rate_mean(int lo, int hi) const {
        double a = 0.0;
        size_t k = 0;
        for (size_t t = 1; t < m(); ++t) {
            const double before = sum(t - 1, lo, hi);
            if (std::fabs(before) > kEps) {
                a += delta_sum(t, lo, hi) / before;
                ++k;
            }
        }
        return k == 0 ? 0.0 : a / static_cast<double>(k);
    }
    std::vector<double> over_time(int level) const {
        std::vector<double> out;
        for (size_t t = 0; t < m(); ++t) out.push_back(v(t, level));
        return out;
    }
};

// Moments of the ten volumes of one snapshot.
struct Shape {
    double std_dev, skew, kurtosis, level_corr;
};

Shape shape_of(const SegmentSnapshot& snap) {
    double total = 0.0;
    for (double x : snap.volumes) total += x;
    const double mu = total / 10.0;
    double ss = 0.0, weighted = 0.0;
    for (int l = 1; l <= 10; ++l) {
        const double d = snap.volumes[l - 1] - mu;
        ss += d * d;
        weighted += (l - 5.5) * d;
    }
    Shape out{};
    // 82.5 is the sum of (l - 5.5)^2 over levels 1..10, so dd is the Pearson denominator for
    // volume against level number.
    const double dd = std::sqrt(82.5 * ss);
    out.level_corr = dd < kEps ? 0.0 : weighted / dd;
    out.std_dev = std::sqrt(ss / 9.0);
    // Equal volumes leave no spread to divide by, so skew and kurtosis then keep the 0.0 from the
    // value initialisation.
    if (out.std_dev >= kEps) {
        double z3 = 0.0, z4 = 0.0;
        for (double x : snap.volumes) {
            const double z = (x - mu) / out.std_dev;
            z3 += z * z * z;
            z4 += z * z * z * z;
        }
        out.skew = (z3 / 10.0) * 1.1858541225631423;
        out.kurtosis = ((z4 / 10.0) * 11.0 - 27.0) * 0.16071428571428573;
    }
    return out;
}

}  // namespace

// Name i labels element i of the vector from compute_abnormal_segment_features, so the two orders
// have to change together.
std::vector<std::string> get_feature_names() {
    return {"x档volume变化量均值",
            "x-1档volume变化量均值",
            "x+1档volume变化量均值",
            "1到x-1档各自变化量均值的均值",
            "x+1到10档各自变化量均值的均值",
            "1到x-1档变化量总和均值",
            "x+1到10档变化量总和均值",
            "异常持续时间_秒",
            "异常持续行数",
            "x档volume占比均值",
            "1到10档volume总和均值",
            "1到10档volume与档位相关系数均值",
            "1到x档volume与档位相关系数均值",
            "x到10档volume与档位相关系数均值",
            "1到10档volume标准差均值",
            "1到10档volume偏度均值",
            "1到10档volume峰度均值",
            "1到10档volume一阶自相关均值",
            "1到x档volume变异系数均值",
            "x到10档volume变异系数均值",
            "异常区间price变化率",
            "x档volume变异系数",
            "x-1档volume变异系数",
            "x+1档volume变异系数"};
}

// Matches compute_abnormal_segment_ratio_features by position in the same way.
std::vector<std::string> get_ratio_feature_names() {
    return {"x档volume变化量均值比例",
            "x-1档volume变化量均值比例",
            "x+1档volume变化量均值比例",
            "1到x-1档各自变化量均值比例",
            "x+1到10档各自变化量均值比例",
            "1到x-1档变化量总和均值比例",
            "x+1到10档变化量总和均值比例",
            "x档volume变化率均值",
            "x-1档volume变化率均值",
            "x+1档volume变化率均值",
            "1到x-1档各自变化率均值的多期均值",
            "x+1到10档各自变化率均值的多期均值",
            "1到x-1档各档位变化率总和的多期均值",
            "x+1到10档各档位变化率总和的多期均值"};
}

// Fills the vector in stages, by how many snapshots each value needs. Duration values need none,
// the per-snapshot shape and share columns need one, and the rest is set only from two on;
// whatever is not reached stays 0.0. Level is the x of the feature names.
std::vector<double> compute_abnormal_segment_features(int32_t level, uint64_t duration_rows, double start_time,
                                                      double end_time, std::span<const SegmentSnapshot> series) {
    std::vector<double> f(kSegmentFeatures, 0.0);
    const int x = level;
    const Series s{series};
    // Times are in nanoseconds and the feature is in seconds: a span of 3e9 gives 3.0.
    f[7] = (end_time - start_time) / 1e9;
    f[8] = static_cast<double>(duration_rows);
    if (s.m() == 0) return f;

    // Columns of every snapshot (also a single one).
    double share = 0.0;
    // Snapshots without volume have no defined share, so they are left out of the divisor too
    // instead of pulling the mean towards zero.
    size_t share_count = 0;
    for (size_t t = 0; t < s.m(); ++t) {
        const double total = s.sum(t, 1, 10);
        if (total > 0) {
            share += s.v(t, x) / total;
            ++share_count;
        }
    }
    f[9] = share_count == 0 ? 0.0 : share / static_cast<double>(share_count);
    f[10] = s.snapshot_mean([&](size_t t) { return s.sum(t, 1, 10); });
    std::vector<Shape> shapes;
    for (const SegmentSnapshot& snap : series) shapes.push_back(shape_of(snap));
    f[14] = s.snapshot_mean([&](size_t t) { return shapes[t].std_dev; });
    f[15] = s.snapshot_mean([&](size_t t) { return shapes[t].skew; });
    f[16] = s.snapshot_mean([&](size_t t) { return shapes[t].kurtosis; });
    f[18] = s.snapshot_mean([&](size_t t) { return coefficient_of_variation(levels_of(series[t], 1, x)); });
    f[19] = s.snapshot_mean([&](size_t t) { return coefficient_of_variation(levels_of(series[t], x, 10)); });
    // The level correlations f[11] to f[13] also lie behind this return, so a single snapshot
    // reports them as 0.0.
    if (s.m() < 2) return f;

    f[0] = s.delta_mean(x);
    f[1] = s.delta_mean(x - 1);
    f[2] = s.delta_mean(x + 1);
    f[3] = s.mean_of_level_delta_means(1, x - 1);
    f[4] = s.mean_of_level_delta_means(x + 1, 10);
    f[5] = s.step_mean([&](size_t t) { return s.delta_sum(t, 1, x - 1); });
    f[6] = s.step_mean([&](size_t t) { return s.delta_sum(t, x + 1, 10); });
    f[11] = s.snapshot_mean([&](size_t t) { return shapes[t].level_corr; });
    const std::vector<double> low_numbers = level_numbers(1, x), high_numbers = level_numbers(x, 10);
    f[12] = s.snapshot_mean([&](size_t t) { return pearson(levels_of(series[t], 1, x), low_numbers); });
    f[13] = s.snapshot_mean([&](size_t t) { return pearson(levels_of(series[t], x, 10), high_numbers); });
    // Lag-one autocorrelation: each level's path without its last value is paired with the path
    // without its first. With two snapshots each side has one value, so the result is 0.0.
    double autocorr = 0.0;
    for (int l = 1; l <= 10; ++l) {
        const std::vector<double> path = s.over_time(l);
        autocorr += pearson(std::vector<double>(path.begin(), path.end() - 1),
                            std::vector<double>(path.begin() + 1, path.end()));
    }
    f[17] = autocorr / 10.0;
    // Compares the price found at level x in the first and last snapshot, which may differ from
    // the price the segment was followed by.
    const double p0 = series.front().prices[x - 1], p1 = series.back().prices[x - 1];
    f[20] = std::fabs(p0) <= kEps ? 0.0 : (p1 - p0) / p0;
    f[21] = coefficient_of_variation(s.over_time(x));
    f[22] = coefficient_of_variation(s.over_time(x - 1));
    f[23] = coefficient_of_variation(s.over_time(x + 1));
    return f;
}

// Elements 0 to 6 divide mean changes by a mean volume over the whole series, whereas 7 to 13
// average rates taken step by step against the previous snapshot. Fewer than two snapshots give
// all zeros.
std::vector<double> compute_abnormal_segment_ratio_features(int32_t level, std::span<const SegmentSnapshot> series) {
    std::vector<double> f(kSegmentRatioFeatures, 0.0);
    const int x = level;
    const Series s{series};
    if (s.m() < 2) return f;
    const double mean_total = s.snapshot_mean([&](size_t t) { return s.sum(t, 1, 10); });
    const double mean_below = s.snapshot_mean([&](size_t t) { return s.sum(t, 1, x - 1); });
    const double mean_above = s.snapshot_mean([&](size_t t) { return s.sum(t, x + 1, 10); });
    // A side of the book that is empty on average yields 0.0 instead of a division by zero.
    auto ratio = [](double num, double den) { return std::fabs(den) <= kEps ? 0.0 : num / den; };
    f[0] = ratio(s.delta_mean(x), mean_total);
    f[1] = ratio(s.delta_mean(x - 1), mean_total);
    f[2] = ratio(s.delta_mean(x + 1), mean_total);
    f[3] = ratio(s.mean_of_level_delta_means(1, x - 1), mean_below);
    f[4] = ratio(s.mean_of_level_delta_means(x + 1, 10), mean_above);
    f[5] = ratio(s.step_mean([&](size_t t) { return s.delta_sum(t, 1, x - 1); }), mean_below);
    f[6] = ratio(s.step_mean([&](size_t t) { return s.delta_sum(t, x + 1, 10); }), mean_above);
    f[7] = s.rate_mean(x);
    f[8] = s.rate_mean(x - 1);
    f[9] = s.rate_mean(x + 1);
    f[10] = s.mean_of_rate_means(1, x - 1);
    f[11] = s.mean_of_rate_means(x + 1, 10);
    f[12] = s.range_rate_mean(1, x - 1);
    f[13] = s.range_rate_mean(x + 1, 10);
    return f;
}

std::vector<SegmentSnapshot> collect_segment_data(const AskRows& rows, double start_time, double end_time) {
    std::vector<SegmentSnapshot> records;
    std::unordered_map<int64_t, size_t> by_key;
    for (size_t i = 0; i < rows.exchtime.size(); ++i) {
        const double t = rows.exchtime[i];
        // Written as a negated range test so that a NaN time is skipped as well.
        if (!(start_time <= t && t <= end_time)) continue;
        // records.size() is the index the new snapshot is about to get, so the emplace_back below
        // must follow directly when the key is fresh.
        auto [it, fresh] = by_key.try_emplace(time_key(t), records.size());
        if (fresh) {
            records.emplace_back();
            records.back().time = t;
        }
        const int32_t l = rows.number[i];
        // The snapshot already exists at this point, so a row with a level outside 1..10 still
        // contributes its time. Levels that never appear keep volume and price 0.0.
        if (l < 1 || l > 10) continue;
        // When a snapshot repeats a level, the later input row overwrites the earlier one.
        records[it->second].volumes[l - 1] = rows.volume[i];
        records[it->second].prices[l - 1] = rows.price[i];
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const SegmentSnapshot& a, const SegmentSnapshot& b) { return NanLast{}(a.time, b.time); });
    return records;
}

// Each time group contributes at most one candidate row, which opens, extends or restarts the
// segment of its price. Segments at other prices stay open meanwhile, so duration_rows counts the
// groups a segment won, not the groups it spanned.
std::vector<AbnormalSegment> track_abnormal_segments(const AskRows& rows, double volume_percentile,
                                                     uint64_t min_duration) {
    const size_t n = rows.exchtime.size();
    std::vector<AbnormalSegment> finished;
    if (n == 0) return finished;
    const double threshold = threshold_of(rows.volume, volume_percentile);

    // Rows grouped by time key, keys ascending, rows of a key in input order.
    std::vector<int64_t> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = time_key(rows.exchtime[i]);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });

    // Keyed by the price text, so there is at most one open segment for each price at six
    // decimals.
    std::unordered_map<std::string, AbnormalSegment> open;
    auto close = [&](const AbnormalSegment& s) {
        if (s.duration_rows >= min_duration) finished.push_back(s);
    };
    auto close_all = [&] {
        std::vector<AbnormalSegment> closing;
        for (const auto& [key, s] : open) closing.push_back(s);
        // Hash map order is unspecified, so sorting makes the output reproducible. Start indices
        // are distinct, because a row can be the candidate of only one group.
        std::sort(closing.begin(), closing.end(),
                  [](const AbnormalSegment& a, const AbnormalSegment& b) { return a.start_index < b.start_index; });
        for (const AbnormalSegment& s : closing) close(s);
        open.clear();
    };

    for (size_t begin = 0; begin < n;) {
        size_t end = begin;
        while (end < n && keys[order[end]] == keys[order[begin]]) ++end;
        // The candidate: the earliest qualifying row of the largest volume.
        double running_max = 0.0;
        std::optional<size_t> candidate;
        for (size_t k = begin; k < end; ++k) {
            const size_t i = order[k];
            const double v = rows.volume[i];
            const int32_t level = rows.number[i];
            // The strict comparison keeps the earliest row on a tie, and starting from 0.0 means
            // that only positive volumes qualify, even if the threshold is zero.
            if (v > running_max && level >= kLowestLevel && level <= kHighestLevel && v >= threshold) {
                candidate = i;
                running_max = v;
            }
        }
        begin = end;
        if (!candidate) {
            // A group without a candidate ends every open segment, not just the one seen last.
            close_all();
            continue;
        }
        const size_t r = *candidate;
        const AbnormalSegment fresh{r, r, rows.price[r], rows.exchtime[r], rows.exchtime[r], 1, rows.number[r]};
        auto [it, inserted] = open.try_emplace(price_key(fresh.price), fresh);
        if (inserted) continue;
        AbnormalSegment& seg = it->second;
        // The level is compared with the one the segment opened at, which is not updated on
        // extension. A segment opened at level 4 accepts level 5, but level 6 gives a difference
        // of 2 and starts a new one. The price test separates prices that share a key but differ
        // beyond six decimals.
        if (std::abs(fresh.level - seg.level) < 2 && std::fabs(fresh.price - seg.price) < kEps) {
            seg.end_index = r;
            seg.end_time = fresh.end_time;
            ++seg.duration_rows;
        } else {
            // The old segment has to be stored before the assignment overwrites it in the map.
            close(seg);
            seg = fresh;
        }
    }
    // Segments still running at the last group are finished here and face the same minimum
    // duration.
    close_all();
    return finished;
}

SegmentTable analyze_asks(const AskRows& rows, double volume_percentile, uint64_t min_duration, bool ratio_mode) {
    require_equal_lengths({named("exchtime", rows.exchtime), named("number", rows.number),
                           named("price", rows.price), named("volume", rows.volume)},
                          "输入数组长度不一致");
    // NaN breaks the strict weak ordering that the sort in threshold_of requires, so this check
    // has to come before tracking.
    for (double v : rows.volume)
        if (std::isnan(v)) throw_value("volume 中不能含有 NaN（分位数阈值需要对挂单量排序）");
    SegmentTable table;
    table.columns = ratio_mode ? kSegmentRatioFeatures : kSegmentFeatures;
    for (const AbnormalSegment& seg : track_abnormal_segments(rows, volume_percentile, min_duration)) {
        // Scans all rows again for each segment, so the cost grows with segments times rows.
        const std::vector<SegmentSnapshot> series = collect_segment_data(rows, seg.start_time, seg.end_time);
        const std::vector<double> row =
            ratio_mode ? compute_abnormal_segment_ratio_features(seg.level, series)
                       : compute_abnormal_segment_features(seg.level, seg.duration_rows, seg.start_time,
                                                           seg.end_time, series);
        // Rows are appended back to back, so row i starts at i * columns. The column count is set
        // even when no segment is found.
        table.values.insert(table.values.end(), row.begin(), row.end());
        ++table.rows;
    }
    return table;
}

}  // namespace korvanta::book_depth
