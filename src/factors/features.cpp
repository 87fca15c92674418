/*
 * Reduces a table to one flat row of floats, optionally with names. Columns are first copied out
 * of the strided view and summarised into fixed-size records indexed by Stat. One layout walk then
 * emits the records grouped by statistic, with the pair correlations placed before the shape
 * estimators. Both entry points run that same walk, which keeps their values in the same order and
 * in step with feature_count. The second half holds the estimators themselves: phrase counting
 * over tertile symbols, histogram entropy and a widest-range search.
 */
#include "factors/features.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "core/numeric.hpp"

namespace korvanta::factors {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> non_nan(std::span<const float> x) {
    std::vector<float> v;
    v.reserve(x.size());
    for (float f : x)
        if (!std::isnan(f)) v.push_back(f);
    return v;
}

// Does not skip NaN: one would turn the whole sum into NaN, so callers filter first.
float mean_of(std::span<const float> v) {
    if (v.empty()) return kNaN;
    float sum = 0.f;
    for (float f : v) sum += f;
    return sum / static_cast<float>(v.size());
}

// Takes its argument by value because it sorts it. The input must be free of NaN, which would
// break the ordering std::sort relies on. For {4, 1, 3, 2} the middle pair is 2 and 3, giving 2.5.
float median_of(std::vector<float> v) {
    const size_t k = v.size();
    if (k == 0) return kNaN;
    std::sort(v.begin(), v.end());
    return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) * 0.5f;
}

struct Moments {
    float std = kNaN, skew = kNaN, kurt = kNaN;
};

// Bias-corrected moments from one pass over the deviations. A field stays NaN until there are
// enough values for its divisor: 2 for std, 3 for skew, 4 for kurt. The kurtosis is the excess
// form; {1, 2, 3, 4} has m2 = 5 and m4 = 10.25 and gives -1.2.
Moments moments_of(std::span<const float> v) {
    Moments out;
    const size_t k = v.size();
    if (k < 2) return out;
    const float mean = mean_of(v);
    float m2 = 0.f, m3 = 0.f, m4 = 0.f;
    for (float f : v) {
        const float d = f - mean;
        const float d2 = d * d;
        m2 += d2;
        m3 += d2 * d;
        m4 += d2 * d2;
    }
    const float kf = static_cast<float>(k);
    const float var = m2 / (kf - 1.f);
    out.std = std::sqrt(var);
    if (k >= 3) {
        // A constant column has zero variance, and the division would be 0/0; it reports 0 here
        // and in the kurtosis.
        out.skew = std::fabs(var) < 1e-30f
                       ? 0.f
                       : (kf * m3 / ((kf - 1.f) * (kf - 2.f))) / std::pow(var, 1.5f);
    }
    if (k >= 4) {
        out.kurt = std::fabs(var) < 1e-30f
                       ? 0.f
                       : ((kf + 1.f) * m4 - 3.f * (kf - 1.f) * m2 * m2 / kf) * kf /
                             ((kf - 3.f) * (kf - 2.f) * (kf - 1.f)) / (var * var);
    }
    return out;
}

// Both comparisons are strict, so values equal to the threshold stay out and a constant column
// yields 0. NaN compares false and is skipped, and a NaN threshold selects nothing.
float tail_mean(std::span<const float> x, float threshold, bool above) {
    float sum = 0.f;
    size_t count = 0;
    for (float f : x) {
        if (above ? f > threshold : f < threshold) {
            sum += f;
            ++count;
        }
    }
    return count ? sum / static_cast<float>(count) : 0.f;
}

// Correlation of value with its row position (1-based, NaN rows counted).
float trend_of(std::span<const float> x) {
    std::vector<float> t, v;
    for (size_t r = 0; r < x.size(); ++r) {
        if (std::isnan(x[r])) continue;
        // Keeps the original row number, so gaps still count as elapsed rows: {5, NaN, 7} becomes
        // the points (1, 5) and (3, 7).
        t.push_back(static_cast<float>(r + 1));
        v.push_back(x[r]);
    }
    if (v.size() < 2) return 0.f;
    const float tm = mean_of(t), vm = mean_of(v);
    float stt = 0.f, sxx = 0.f, sxy = 0.f;
    for (size_t i = 0; i < v.size(); ++i) {
        const float dt = t[i] - tm, dv = v[i] - vm;
        stt += dt * dt;
        sxx += dv * dv;
        sxy += dt * dv;
    }
    // No variance means no trend, reported as 0, whereas corr_pair answers NaN in the same
    // situation.
    if (stt == 0.f || sxx == 0.f) return 0.f;
    return sxy / (std::sqrt(stt) * std::sqrt(sxx));
}

float autocorr1_of(std::span<const float> x) {
    if (x.size() < 2) return kNaN;
    std::vector<float> lagged(x.size());
    // Row 0 has no predecessor; the NaN makes corr_pair drop that pair. For {1, 2, 4} the
    // remaining pairs are (2, 1) and (4, 2). A NaN inside the series removes two pairs, its own
    // and the one after it.
    lagged[0] = kNaN;
    std::copy(x.begin(), x.end() - 1, lagged.begin() + 1);
    return corr_pair(x, lagged);
}

struct Thirds {
    float diff = kNaN, ratio = kNaN;
};

// Compares the first and last n / 3 rows, NaN rows included in the split. With n = 8 these are
// rows 0-1 and 6-7, and the four middle rows play no part. A third without values makes both
// results NaN.
Thirds thirds_of(std::span<const float> x) {
    const size_t n = x.size();
    if (n < 3) return {};
    const size_t third = n / 3;
    const float first = mean_of(non_nan(x.first(third)));
    const float last = mean_of(non_nan(x.last(third)));
    return {last - first, last / (std::fabs(first) + 1e-8f)};
}

// The 20 values of one column, in the fixed order of the record.
enum Stat : size_t {
    // These enumerators index both ColumnRecord and kStatNames, so a new one has to be inserted at
    // the same place in the name table and assigned in column_record.
    kMean, kMedian, kStd, kSkew, kKurt, kP5, kP25, kP75, kP95, kIqr, kCv, kAutocorr1, kAutocorr1Abs, kTrend,
    kPeriodDiff, kPeriodRatio, kAboveP90, kBelowP10, kLz, kEntropy, kMaxRange, kStatCount
};

// Must follow the order of Stat. A missing entry still compiles and leaves a null pointer at the
// end, which would then be turned into a std::string.
constexpr std::array<const char*, kStatCount> kStatNames = {
    "mean", "median", "std", "skew", "kurt", "p5", "p25", "p75", "p95", "iqr", "cv", "autocorr1",
    "autocorr1_abs", "trend", "period_diff", "period_ratio", "mean_above_p90", "mean_below_p10",
    "lz_complexity", "entropy_1d", "max_range_product"};

using ColumnRecord = std::array<float, kStatCount>;

// The record starts uninitialised, so each slot has to be assigned here. Order matters too: the
// iqr, cv and absolute autocorrelation read slots written earlier. Statistics that depend on row
// position receive x with its NaN rows, the moments and the median the filtered copy.
ColumnRecord column_record(std::span<const float> x, size_t bins) {
    ColumnRecord rec;
    const std::vector<float> v = non_nan(x);
    rec[kMean] = mean_of(v);
    rec[kMedian] = median_of(v);
    const Moments mo = moments_of(v);
    rec[kStd] = mo.std;
    rec[kSkew] = mo.skew;
    rec[kKurt] = mo.kurt;
    rec[kP5] = col_quantile(x, 0.05f);
    rec[kP25] = col_quantile(x, 0.25f);
    rec[kP75] = col_quantile(x, 0.75f);
    rec[kP95] = col_quantile(x, 0.95f);
    rec[kIqr] = rec[kP75] - rec[kP25];
    rec[kCv] = rec[kStd] / (std::fabs(rec[kMean]) + 1e-8f);
    // The tail means are computed even when the caller does not want them; walk_layout merely
    // leaves them out of the output.
    rec[kAboveP90] = tail_mean(x, col_quantile(x, 0.9f), true);
    rec[kBelowP10] = tail_mean(x, col_quantile(x, 0.1f), false);
    const Thirds th = thirds_of(x);
    rec[kPeriodDiff] = th.diff;
    rec[kPeriodRatio] = th.ratio;
    rec[kTrend] = trend_of(x);
    rec[kAutocorr1] = autocorr1_of(x);
    rec[kAutocorr1Abs] = std::fabs(rec[kAutocorr1]);
    rec[kLz] = lz_complexity(x);
    rec[kEntropy] = entropy_1d(x, bins);
    rec[kMaxRange] = max_range_product(x);
    return rec;
}

// The statistics in output order: the 16 leading ones, the tail means when
// asked for, then (after the pair block) the three estimators.
constexpr std::array<Stat, 16> kLeading = {kMean, kMedian, kStd, kSkew, kKurt, kP5, kP25, kP75,
                                           kP95, kIqr, kCv, kAutocorr1, kAutocorr1Abs, kTrend,
                                           kPeriodDiff, kPeriodRatio};
constexpr std::array<Stat, 2> kTails = {kAboveP90, kBelowP10};
// The lengths of these three lists, 16 + 2 + 3, are the 21 and 19 factors in feature_count; change
// them together.
constexpr std::array<Stat, 3> kEstimators = {kLz, kEntropy, kMaxRange};

// Both vectors are indexed by column. The raw data is kept beside the records because the pair
// correlations need it later.
struct Columns {
    std::vector<std::vector<float>> data;
    std::vector<ColumnRecord> records;
};

// Copies each column into contiguous storage, since the statistics take spans and the view may
// have arbitrary strides.
Columns compute_columns(const MatrixView& t) {
    Columns c;
    c.data.assign(t.cols, std::vector<float>(t.rows));
    for (size_t j = 0; j < t.cols; ++j)
        for (size_t r = 0; r < t.rows; ++r) c.data[j][r] = t.at(r, j);
    // The bin count comes from the full row count, so it is the same for all columns even when
    // some of them contain NaN.
    const size_t bins = entropy_bins(t.rows);
    c.records.reserve(t.cols);
    for (const auto& col : c.data) c.records.push_back(column_record(col, bins));
    return c;
}

// The fallback is a static string so that the returned reference stays valid after the call.
const std::string& name_at(std::span<const std::string> names, size_t j) {
    static const std::string empty;
    return j < names.size() ? names[j] : empty;
}

// Walks the output layout, calling stat(s) for every per-column block and
// pairs() where the pair block belongs.
template <class StatBlock, class PairBlock>
void walk_layout(bool include_tail_means, StatBlock&& stat, PairBlock&& pairs) {
    for (Stat s : kLeading) stat(s);
    if (include_tail_means)
        for (Stat s : kTails) stat(s);
    pairs();
    for (Stat s : kEstimators) stat(s);
}

}  // namespace

// For m = 3 this gives 3 pairs on top of 57 or 63 column values, so 60 or 66. Both entry points
// reserve by it.
size_t feature_count(size_t m, bool include_tail_means) {
    return (include_tail_means ? 21 : 19) * m + m * (m ? m - 1 : 0) / 2;
}

// Interpolates at position h = q * (k - 1) of the sorted values. For {10, 20, 30, 40} and q =
// 0.25, h is 0.75, so the result is 0.75 * 20 + 0.25 * 10 = 17.5.
float col_quantile(std::span<const float> column, float q) {
    std::vector<float> v = non_nan(column);
    const size_t k = v.size();
    if (k == 0) return kNaN;
    if (k == 1) return v[0];
    std::sort(v.begin(), v.end());
    const float h = q * static_cast<float>(k - 1);
    const size_t lo = saturating_cast<size_t>(std::floor(h));
    // Clamping both neighbours keeps the reads in range; at q = 1 they are the same last element.
    const size_t lo_c = std::min(lo, k - 1);
    const size_t hi = std::min(lo_c + 1, k - 1);
    const float f = h - static_cast<float>(lo);
    return f * v[hi] + (1.f - f) * v[lo_c];
}

// A row counts when both sides are present, and the means are taken over those rows alone, so the
// same column can have a different mean in each pairing. Extra rows of the longer input are
// ignored.
float corr_pair(std::span<const float> a, std::span<const float> b) {
    const size_t len = std::min(a.size(), b.size());
    std::vector<float> x, y;
    for (size_t i = 0; i < len; ++i) {
        if (std::isnan(a[i]) || std::isnan(b[i])) continue;
        x.push_back(a[i]);
        y.push_back(b[i]);
    }
    if (x.size() < 2) return kNaN;
    const float xm = mean_of(x), ym = mean_of(y);
    float sxx = 0.f, syy = 0.f, sxy = 0.f;
    for (size_t i = 0; i < x.size(); ++i) {
        const float dx = x[i] - xm, dy = y[i] - ym;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    if (sxx == 0.f || syy == 0.f) return kNaN;
    // Taking the roots separately avoids forming sxx * syy, which could overflow or underflow a
    // float.
    return sxy / (std::sqrt(syy) * std::sqrt(sxx));
}

// Grows both vectors by the same amount, which keeps a value and its name at the same index.
void push_group(std::vector<float>& values, std::vector<std::string>& value_names, std::span<const float> group,
                const std::string& statistic, std::span<const std::string> names) {
    for (size_t j = 0; j < group.size(); ++j) {
        values.push_back(group[j]);
        value_names.push_back(name_at(names, j) + "_" + statistic);
    }
}

FeatureRow get_features_factors_zelt_full(const MatrixView& table, std::span<const std::string> names,
                                          bool include_tail_means) {
    FeatureRow out;
    if (table.rows == 0 || table.cols == 0) return out;
    const Columns c = compute_columns(table);
    const size_t m = table.cols;
    out.values.reserve(feature_count(m, include_tail_means));
    out.names.reserve(feature_count(m, include_tail_means));
    std::vector<float> group(m);
    walk_layout(
        include_tail_means,
        [&](Stat s) {
            // Turns per-column records into per-statistic blocks: for columns a and b the row
            // begins with mean of a, mean of b, median of a, median of b.
            for (size_t j = 0; j < m; ++j) group[j] = c.records[j][s];
            push_group(out.values, out.names, group, kStatNames[s], names);
        },
        [&] {
            // Visits the upper triangle row by row; three columns give (0,1), (0,2), (1,2).
            // append_feature_values must keep this same order.
            for (size_t i = 0; i + 1 < m; ++i)
                for (size_t j = i + 1; j < m; ++j) {
                    out.values.push_back(corr_pair(c.data[i], c.data[j]));
                    out.names.push_back(name_at(names, i) + "_corr_" + name_at(names, j));
                }
        });
    return out;
}

// Existing contents of out are kept, and an empty table adds nothing, so a caller cannot count on
// feature_count new values in that case.
void append_feature_values(const MatrixView& table, bool include_tail_means, std::vector<float>& out) {
    if (table.rows == 0 || table.cols == 0) return;
    const Columns c = compute_columns(table);
    const size_t m = table.cols;
    out.reserve(out.size() + feature_count(m, include_tail_means));
    walk_layout(
        include_tail_means, [&](Stat s) {
            for (size_t j = 0; j < m; ++j) out.push_back(c.records[j][s]);
        },
        [&] {
            for (size_t i = 0; i + 1 < m; ++i)
                for (size_t j = i + 1; j < m; ++j) out.push_back(corr_pair(c.data[i], c.data[j]));
        });
}

// ---- shape estimators --------------------------------------------------------

namespace {

// The candidate starts before i but may run past it into the phrase being tested. The caller must
// ensure i + l does not exceed the length.
bool seen_before_overlapping(std::span<const uint8_t> s, size_t i, size_t l) {
    for (size_t j = 0; j < i; ++j)
        if (std::equal(s.begin() + j, s.begin() + j + l, s.begin() + i)) return true;
    return false;
}

// Extends a phrase while it has an earlier occurrence and closes it at the first length that has
// none, or at the end of the input. Each test rescans the prefix, so the cost rises steeply with
// length.
size_t direct_phrase_count(std::span<const uint8_t> s) {
    const size_t n = s.size();
    size_t count = 0, i = 0;
    while (i < n) {
        size_t l = 1;
        while (i + l < n && seen_before_overlapping(s, i, l)) ++l;
        ++count;
        i += l;
    }
    return count;
}

// Suffix automaton over the symbols 1..3 of the parsed prefix.
class SuffixAutomaton {
public:
    explicit SuffixAutomaton(size_t n) {
        states_.reserve(2 * n + 1);
        states_.push_back({});
    }
    // The state reached from `state` on `symbol`, or -1.
    int32_t next(int32_t state, uint8_t symbol) const { return states_[state].to[symbol - 1]; }

    // Adds one symbol, which must be 1, 2 or 3 as it indexes the transition table. Missing
    // transitions along the suffix links of the previous full prefix are pointed at the new state.
    void extend(uint8_t symbol) {
        const size_t sym = symbol - 1;
        const int32_t cur = static_cast<int32_t>(states_.size());
        states_.push_back({{-1, -1, -1}, -1, states_[last_].len + 1});
        int32_t p = last_;
        while (p != -1 && states_[p].to[sym] == -1) {
            states_[p].to[sym] = cur;
            p = states_[p].link;
        }
        if (p == -1) {
            states_[cur].link = 0;
        } else {
            const int32_t q = states_[p].to[sym];
            if (states_[p].len + 1 == states_[q].len) {
                states_[cur].link = q;
            } else {
                // State q also holds strings longer than the one reached through p, so the shorter
                // ones are split off into a clone. Adding 1, 2, 2 does this at the third symbol:
                // the state for "12" has length 2, the string "2" length 1.
                const int32_t clone = static_cast<int32_t>(states_.size());
                State copy = states_[q];
                copy.len = states_[p].len + 1;
                states_.push_back(copy);
                while (p != -1 && states_[p].to[sym] == q) {
                    states_[p].to[sym] = clone;
                    p = states_[p].link;
                }
                states_[q].link = clone;
                states_[cur].link = clone;
            }
        }
        last_ = cur;
    }

private:
    // A transition of -1 means no such continuation, and link -1 marks the root. len is the length
    // of the longest string the state stands for.
    struct State {
        std::array<int32_t, 3> to{-1, -1, -1};
        int32_t link = -1;
        size_t len = 0;
    };
    std::vector<State> states_;
    int32_t last_ = 0;
};

size_t automaton_phrase_count(std::span<const uint8_t> s) {
    const size_t n = s.size();
    SuffixAutomaton sam(n);
    size_t count = 0, i = 0;
    while (i < n) {
        int32_t state = 0;
        size_t l = 0;
        while (i + l < n) {
            const int32_t to = sam.next(state, s[i + l]);
            ++l;
            if (to < 0) break;  // this symbol ends the phrase
            state = to;
        }
        // Symbols join the automaton after their phrase is closed, so a match can use nothing but
        // text before i. Each symbol is matched once and added once.
        for (size_t t = i; t < i + l; ++t) sam.extend(s[t]);
        ++count;
        i += l;
    }
    return count;
}

}  // namespace

// The two rules can disagree on the same input: four equal symbols make 2 phrases in the direct
// parse (1, 111) and 3 in the automaton parse (1, 11, 1). Moving the limit therefore changes
// results, not just speed.
size_t lz_phrase_count(std::span<const uint8_t> symbols) {
    return symbols.size() <= kDirectParseMaxSymbols ? direct_phrase_count(symbols) : automaton_phrase_count(symbols);
}

// The cut points are sorted elements, not interpolated, and ties fall to the lower symbol. For the
// values 1 to 10 the indices are 2 and 5, the cuts 3 and 6, and the symbols split 3, 3 and 4.
std::vector<uint8_t> tertile_symbols(std::span<const float> column) {
    const size_t n = column.size();
    std::vector<uint8_t> s(n);
    if (n == 0) return s;
    std::vector<float> sorted(column.begin(), column.end());
    sort_nan_last(sorted);
    const float last = static_cast<float>(n - 1);
    const float q1 = sorted[std::min(n - 1, saturating_cast<size_t>(last * 0.33f))];
    const float q2 = sorted[std::min(n - 1, saturating_cast<size_t>(last * 0.66f))];
    for (size_t r = 0; r < n; ++r) s[r] = column[r] <= q1 ? 1 : (column[r] <= q2 ? 2 : 3);
    return s;
}

// Scales the phrase count by log(n) / n, with the logarithm in base distinct. A single NaN voids
// the whole column, unlike the filtered statistics. For {1, 2, 3} there are 3 phrases and the
// result is 1.
float lz_complexity(std::span<const float> column) {
    const size_t n = column.size();
    for (float f : column)
        if (std::isnan(f)) return kNaN;
    if (n == 0) return kNaN;
    const std::vector<uint8_t> s = tertile_symbols(column);
    const size_t c = lz_phrase_count(s);
    std::array<bool, 4> present{};
    for (uint8_t sym : s) present[sym] = true;
    const size_t distinct = present[1] + present[2] + present[3];
    // Has to come before the test on distinct, which would otherwise give NaN for a single row.
    if (n == 1) return 0.f;
    if (distinct < 3) return kNaN;
    const float nf = static_cast<float>(n);
    return ((std::log(nf) / std::log(static_cast<float>(distinct))) * static_cast<float>(c)) / nf;
}

size_t entropy_bins(size_t n) {
    return saturating_cast<size_t>(std::ceil(std::log2(static_cast<float>(n)))) + 1;
}

// Entropy in nats over equal-width bins between the minimum and maximum. {0, 1, 2, 3} with 3 bins
// counts 1, 1 and 2, giving about 1.04.
float entropy_1d(std::span<const float> column, size_t bins) {
    const std::vector<float> v = non_nan(column);
    if (v.empty()) return 0.f;
    const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
    const float lo = *lo_it, r = *hi_it - lo;
    if (std::fabs(r) < 1.1920929e-07f) return 0.f;
    const size_t b = std::max<size_t>(bins, 1);
    const float w = r / static_cast<float>(b);
    std::map<size_t, size_t> histogram;  // ordered: the sum runs in bin order
    // The maximum lands exactly on the upper edge, index b, and is folded into the last bin.
    for (float f : v) ++histogram[std::min(saturating_cast<size_t>(std::floor((f - lo) / w)), b - 1)];
    const float k = static_cast<float>(v.size());
    float h = 0.f;
    for (const auto& [bin, count] : histogram) {
        const float p = static_cast<float>(count) / k;
        h += -p * std::log(p);
    }
    return h;
}

// Finds the pair with the largest min(value) * distance and returns its distance as a share of the
// column length, not the product. {3, 1, 2} picks the outer pair, 2 * 2 = 4, and returns 2/3.
// Distances are measured after NaN removal, while the divisor counts NaN rows too.
float max_range_product(std::span<const float> column) {
    const std::vector<float> v = non_nan(column);
    const size_t k = v.size();
    if (k < 2) return 0.f;
    size_t i = 0, j = k - 1, bi = 0, bj = 0;
    float best = -std::numeric_limits<float>::infinity();
    while (i < j) {
        const float a = std::min(v[i], v[j]) * static_cast<float>(j - i);
        if (a > best) {
            best = a;
            bi = i;
            bj = j;
        }
        // Moves the lower end inwards: for non-negative values, keeping it could only give
        // narrower pairs with no higher minimum.
        if (v[i] < v[j]) ++i;
        else --j;
    }
    // With negative values the inward walk can miss a better adjacent pair. For {-3, -2, -9, -1}
    // it finds -4 at best, while the first two values give -3.
    for (size_t t = 1; t < k; ++t) {
        const float a = std::min(v[t - 1], v[t]);
        if (a > best) {
            best = a;
            bi = t - 1;
            bj = t;
        }
    }
    return static_cast<float>(bj - bi) / static_cast<float>(column.size());
}

}  // namespace korvanta::factors
