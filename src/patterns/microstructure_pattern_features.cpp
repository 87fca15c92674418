#include "patterns/microstructure_pattern_features.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::patterns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Split { moving, adjacent, cumulative };
constexpr std::array<Split, 3> kSplits = {Split::moving, Split::adjacent, Split::cumulative};
constexpr std::array<const char*, 3> kSplitNames = {"moving_split", "adjacent_roll", "cumul_vs_marginal"};

enum class Method { mean_diff, variance_ratio, dtw, wasserstein, js_divergence, ks_stat, edit_dist, jaccard };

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

constexpr std::array<Method, 3> kHistogramMethods = {Method::wasserstein, Method::js_divergence, Method::ks_stat};
constexpr std::array<Method, 2> kMotifMethods = {Method::edit_dist, Method::jaccard};

std::vector<Method> scalar_methods(PatternVariant v) {
    if (v == PatternVariant::base) return {Method::mean_diff, Method::variance_ratio, Method::dtw};
    return {Method::mean_diff, Method::dtw};
}

// The sequences of each kind, in column order.
struct SequenceNames {
    std::vector<const char*> scalars, histograms, motifs;
};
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

// First position of a split; the positions run from there to the end.
size_t split_start(Split s, size_t w, size_t m) {
    switch (s) {
        case Split::moving: return w;
        case Split::adjacent: return saturating_mul<size_t>(w, 2);
        case Split::cumulative: return m;
    }
    return 0;
}

struct Range {
    size_t begin, end;
};
struct Parts {
    Range first, second;
};

// Parts of a scalar sequence of length n at position t (t >= the split's start).
Parts scalar_parts(PatternVariant v, Split s, size_t t, size_t n, size_t w, size_t m) {
    const bool base = v == PatternVariant::base;
    switch (s) {
        case Split::moving:
            if (base) return {{0, t}, {t, n}};
            return {{t - w, t}, {t, std::min(n, saturating_add(t, w))}};
        case Split::adjacent: return {{t - 2 * w, t - w}, {t - w, t}};
        case Split::cumulative:
            if (base) return {{0, t}, {t - m, t}};
            return {{t - std::min(t, saturating_mul<size_t>(m, 2)), t}, {t - m, t}};
    }
    return {};
}

// Parts of a histogram sequence (ranges of positions); the same in both variants.
Parts histogram_parts(Split s, size_t t, size_t n, size_t w, size_t m) {
    switch (s) {
        case Split::moving: return {{0, t}, {t, n}};
        case Split::adjacent: return {{t - 2 * w, t - w}, {t - w, t}};
        case Split::cumulative: return {{0, t}, {t - m, t}};
    }
    return {};
}

// Positions of the two motifs compared at t.
std::pair<size_t, size_t> motif_pair(Split s, size_t t, size_t w) {
    if (s == Split::adjacent) return {t - w, t};
    return {t / 2, t};
}

std::span<const double> slice(std::span<const double> s, Range r) { return s.subspan(r.begin, r.end - r.begin); }

double mean_of(std::span<const double> a) {
    double sum = 0.0;
    for (double x : a) sum += x;
    return sum / static_cast<double>(a.size());
}

double sample_variance(std::span<const double> a) {
    const double mean = mean_of(a);
    double ss = 0.0;
    for (double x : a) ss += (x - mean) * (x - mean);
    return ss / static_cast<double>(a.size() - 1);
}

double scalar_distance(Method method, PatternVariant v, std::span<const double> a, std::span<const double> b) {
    switch (method) {
        case Method::mean_diff: return mean_difference(a, b);
        case Method::variance_ratio: return variance_ratio(a, b);
        case Method::dtw: return v == PatternVariant::base ? dtw_distance(a, b) : lockstep_distance(a, b);
        default: return kNaN;
    }
}

double histogram_distance(Method method, std::span<const double> p, std::span<const double> q) {
    switch (method) {
        case Method::wasserstein: return wasserstein_distance(p, q);
        case Method::js_divergence: return js_divergence(p, q);
        case Method::ks_stat: return ks_statistic(p, q);
        default: return kNaN;
    }
}

// Columns of one scalar sequence: method-major, then split.
void add_scalar_features(std::span<const double> s, PatternVariant v, size_t w, size_t m,
                         std::vector<std::vector<double>>& columns) {
    const auto methods = scalar_methods(v);
    const size_t first = columns.size();
    const size_t n = s.size();
    columns.resize(first + methods.size() * kSplits.size(), std::vector<double>(n, kNaN));
    for (size_t si = 0; si < kSplits.size(); ++si) {
        for (size_t t = split_start(kSplits[si], w, m); t < n; ++t) {
            const Parts parts = scalar_parts(v, kSplits[si], t, n, w, m);
            const auto a = slice(s, parts.first), b = slice(s, parts.second);
            for (size_t mi = 0; mi < methods.size(); ++mi)
                columns[first + mi * kSplits.size() + si][t] = scalar_distance(methods[mi], v, a, b);
        }
    }
}

// Running bin sums of a histogram sequence: row i + 1 = row i + histogram i.
std::vector<double> histogram_prefix_sums(const Histograms& h) {
    const size_t b = h.bins;
    std::vector<double> prefix((h.rows() + 1) * b, 0.0);
    for (size_t i = 0; i < h.rows(); ++i)
        for (size_t k = 0; k < b; ++k) prefix[(i + 1) * b + k] = prefix[i * b + k] + h.cells[i * b + k];
    return prefix;
}

// The bin-wise sum of rows [r.begin, r.end), normalised by its total when that is positive.
void histogram_part(const Histograms& h, const std::vector<double>* prefix, Range r, std::vector<double>& out) {
    const size_t b = h.bins;
    if (prefix) {
        for (size_t k = 0; k < b; ++k) out[k] = (*prefix)[r.end * b + k] - (*prefix)[r.begin * b + k];
    } else {
        std::fill(out.begin(), out.end(), 0.0);
        for (size_t i = r.begin; i < r.end; ++i)
            for (size_t k = 0; k < b; ++k) out[k] += h.cells[i * b + k];
    }
    double total = 0.0;
    for (double x : out) total += x;
    if (total > 0.0)
        for (double& x : out) x /= total;
}

void add_histogram_features(const Histograms& h, PatternVariant v, size_t w, size_t m,
                            std::vector<std::vector<double>>& columns) {
    const size_t first = columns.size();
    const size_t n = h.rows();
    columns.resize(first + kHistogramMethods.size() * kSplits.size(), std::vector<double>(n, kNaN));
    std::vector<double> prefix;
    if (v == PatternVariant::optimized) prefix = histogram_prefix_sums(h);
    std::vector<double> p(h.bins), q(h.bins);
    for (size_t si = 0; si < kSplits.size(); ++si) {
        for (size_t t = split_start(kSplits[si], w, m); t < n; ++t) {
            const Parts parts = histogram_parts(kSplits[si], t, n, w, m);
            histogram_part(h, prefix.empty() ? nullptr : &prefix, parts.first, p);
            histogram_part(h, prefix.empty() ? nullptr : &prefix, parts.second, q);
            for (size_t mi = 0; mi < kHistogramMethods.size(); ++mi)
                columns[first + mi * kSplits.size() + si][t] = histogram_distance(kHistogramMethods[mi], p, q);
        }
    }
}

void add_motif_features(const Motifs& motifs, bool normalised_equal_length, size_t w, size_t m,
                        std::vector<std::vector<double>>& columns) {
    const size_t first = columns.size();
    const size_t n = motifs.size();
    columns.resize(first + kMotifMethods.size() * kSplits.size(), std::vector<double>(n, kNaN));
    for (size_t si = 0; si < kSplits.size(); ++si) {
        for (size_t t = split_start(kSplits[si], w, m); t < n; ++t) {
            const auto [ia, ib] = motif_pair(kSplits[si], t, w);
            const auto a = motifs.at(ia), b = motifs.at(ib);
            columns[first + si][t] = normalised_equal_length ? rank_edit_distance(a, b) : levenshtein_distance(a, b);
            columns[first + kSplits.size() + si][t] = jaccard_distance(a, b);
        }
    }
}

// The optimized variant's last column: the capped cumulative split of the
// price changes with the variance ratio; NaN throughout below m = 2.
std::vector<double> capped_cumulative_variance_ratio(std::span<const double> pc, size_t m) {
    std::vector<double> out(pc.size(), kNaN);
    if (m < 2) return out;
    for (size_t t = m; t < pc.size(); ++t) {
        const Parts parts = scalar_parts(PatternVariant::optimized, Split::cumulative, t, pc.size(), 0, m);
        out[t] = variance_ratio(slice(pc, parts.first), slice(pc, parts.second));
    }
    return out;
}

// Running volume sums of the summary, built once per call.
struct SummaryContext {
    const PatternTrades& trades;
    SummarySums sums;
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

    static double share(double part, double whole) { return whole > 0.0 ? part / whole : 0.0; }

    // Time, volume-share and buy-share differences around position i.
    std::array<double, 3> at(size_t i) const {
        const auto times = trades.times;
        const size_t n = times.size();
        const double time_diff =
            difference_as_double(times[i], times[0]) / 1e9 - difference_as_double(times[n - 1], times[i]) / 1e9;
        double vol_before, vol_after, buy_before, buy_after;
        if (sums == SummarySums::prefix) {
            vol_before = cum_volume[i + 1] - cum_volume[0];
            vol_after = cum_volume.back() - cum_volume[i + 1];
            buy_before = cum_buy[i + 1] - cum_buy[0];
            buy_after = cum_buy.back() - cum_buy[i + 1];
        } else {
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
        return {time_diff, vol_before / total_volume - vol_after / total_volume,
                share(buy_before, vol_before) - share(buy_after, vol_after)};
    }
};

void append_summary(const std::string& name, std::span<const double> x, const SummaryContext& ctx,
                    PatternResult& out) {
    size_t i_min = x.size(), i_max = x.size();
    double lo = kInf, hi = -kInf;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i])) continue;
        if (x[i] < lo) lo = x[i], i_min = i;
        if (x[i] > hi) hi = x[i], i_max = i;
    }
    static constexpr std::array<const char*, 6> kSuffixes = {"_min_time_diff", "_min_vol_ratio_diff",
                                                             "_min_buy_ratio_diff", "_max_time_diff",
                                                             "_max_vol_ratio_diff", "_max_buy_ratio_diff"};
    for (size_t pos : {i_min, i_max}) {
        if (pos < x.size()) {
            for (double value : ctx.at(pos)) out.summary_values.push_back(value);
        } else {
            out.summary_values.insert(out.summary_values.end(), 3, kNaN);
        }
    }
    for (const char* suffix : kSuffixes) out.summary_names.push_back(name + suffix);
}

}  // namespace

// ---- sequences ---------------------------------------------------------------

std::vector<double> price_changes(std::span<const double> prices) {
    std::vector<double> out(std::max<size_t>(1, prices.size()), 0.0);
    for (size_t i = 1; i < prices.size(); ++i) out[i] = prices[i] - prices[i - 1];
    return out;
}

std::vector<double> order_id_gaps(std::span<const int64_t> bid, std::span<const int64_t> ask) {
    std::vector<double> out(std::min(bid.size(), ask.size()));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(abs_difference(bid[i], ask[i]));
    return out;
}

Histograms trailing_histograms(std::span<const double> values, size_t window, size_t bins) {
    Histograms h;
    h.bins = bins;
    h.cells.assign(values.size() * bins, 0.0);
    const double b = static_cast<double>(bins);
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t len = std::min(window, i + 1);
        if (len <= 1) continue;
        const auto w = values.subspan(i + 1 - len, len);
        double lo = kInf, hi = -kInf;
        for (double v : w) {
            if (std::isnan(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        double* row = h.cells.data() + i * bins;
        const double range = hi - lo;
        if (std::abs(range) < 1e-10) {
            std::fill(row, row + bins, 1.0 / b);
            continue;
        }
        const double width = range / b;
        for (double v : w) {
            const size_t k = std::isnan(v) ? bins - 1
                                           : std::min(bins - 1, saturating_cast<size_t>(std::floor((v - lo) / width)));
            row[k] += 1.0;
        }
        for (size_t k = 0; k < bins; ++k) row[k] /= static_cast<double>(len);
    }
    return h;
}

Motifs trailing_rank_motifs(std::span<const double> values, size_t window, bool whole_prefix_without_window) {
    Motifs out;
    const size_t n = values.size();
    out.offsets.reserve(n + 1);
    if (window == 0 && !whole_prefix_without_window) {
        out.offsets.assign(n + 1, 0);
        return out;
    }
    const size_t w = window == 0 ? n : window;
    out.values.reserve(std::min(n, w) * n);
    // Ranks of the current window in window order, kept up to date as the
    // window slides: the order is by value (NaN last), ties by position.
    std::vector<int32_t> ranks;
    ranks.reserve(std::min(n, w) + 1);
    size_t start = 0;
    for (size_t t = 0; t < n; ++t) {
        if (t - start + 1 > w) {
            const int32_t removed = ranks.front();
            ranks.erase(ranks.begin());
            for (int32_t& r : ranks)
                if (r > removed) --r;
            ++start;
        }
        const double x = values[t];
        int32_t before = 0;
        for (size_t k = 0; k < ranks.size(); ++k) {
            if (NanLast{}(x, values[start + k])) ++ranks[k];
            else ++before;  // equal or smaller value at an earlier position
        }
        ranks.push_back(before + 1);
        out.values.insert(out.values.end(), ranks.begin(), ranks.end());
        out.offsets.push_back(out.values.size());
    }
    return out;
}

Motifs trailing_direction_motifs(std::span<const double> changes, size_t window) {
    Motifs out;
    const size_t n = changes.size();
    out.offsets.reserve(n + 1);
    out.values.reserve(std::min(n, window) * n);
    for (size_t t = 0; t < n; ++t) {
        const size_t len = std::min(window, t + 1);
        for (double x : changes.subspan(t + 1 - len, len)) out.values.push_back(x > 1e-10 ? 1 : (x < -1e-10 ? -1 : 0));
        out.offsets.push_back(out.values.size());
    }
    return out;
}

// ---- distances -----------------------------------------------------------------

double mean_difference(std::span<const double> a, std::span<const double> b) {
    if (a.empty() || b.empty()) return kNaN;
    return mean_of(a) - mean_of(b);
}

double variance_ratio(std::span<const double> a, std::span<const double> b) {
    if (a.size() < 2 || b.size() < 2) return kNaN;
    const double vb = sample_variance(b);
    if (std::abs(vb) < 1e-10) return kNaN;
    return sample_variance(a) / vb;
}

double dtw_distance(std::span<const double> a, std::span<const double> b) {
    if (a.empty() || b.empty()) return kNaN;
    // Two rows of the (len a + 1) x (len b + 1) table.
    std::vector<double> prev(b.size() + 1, kInf), cur(b.size() + 1, kInf);
    prev[0] = 0.0;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = kInf;
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::abs(a[i - 1] - b[j - 1]) + std::min(std::min(prev[j], cur[j - 1]), prev[j - 1]);
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

double lockstep_distance(std::span<const double> a, std::span<const double> b) {
    if (a.empty() || b.empty()) return kNaN;
    const size_t len = std::min(a.size(), b.size());
    double ss = 0.0;
    for (size_t k = 0; k < len; ++k) ss += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(ss);
}

double wasserstein_distance(std::span<const double> p, std::span<const double> q) {
    if (p.empty()) return kNaN;
    double cum = 0.0, total = 0.0;
    for (size_t k = 0; k < p.size(); ++k) {
        cum += p[k] - q[k];
        total += std::abs(cum);
    }
    return total;
}

double js_divergence(std::span<const double> p, std::span<const double> q) {
    if (p.empty()) return kNaN;
    double js = 0.0;
    for (size_t k = 0; k < p.size(); ++k) {
        const double mid = (p[k] + q[k]) * 0.5;
        if (p[k] > 1e-10) js += 0.5 * p[k] * std::log(p[k] / mid);
        if (q[k] > 1e-10) js += 0.5 * q[k] * std::log(q[k] / mid);
    }
    return js;
}

double ks_statistic(std::span<const double> p, std::span<const double> q) {
    if (p.empty()) return kNaN;
    double cp = 0.0, cq = 0.0, ks = 0.0;
    for (size_t k = 0; k < p.size(); ++k) {
        cp += p[k];
        cq += q[k];
        ks = std::max(ks, std::abs(cp - cq));
    }
    return ks;
}

double levenshtein_distance(std::span<const int32_t> a, std::span<const int32_t> b) {
    if (a.empty()) return static_cast<double>(b.size());
    if (b.empty()) return static_cast<double>(a.size());
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
        }
        std::swap(prev, cur);
    }
    return static_cast<double>(prev[b.size()]);
}

double rank_edit_distance(std::span<const int32_t> a, std::span<const int32_t> b) {
    if (a.size() != b.size() || a.empty()) return levenshtein_distance(a, b);
    double sum = 0.0;
    for (size_t k = 0; k < a.size(); ++k)
        sum += static_cast<double>(std::abs(static_cast<int64_t>(a[k]) - static_cast<int64_t>(b[k])));
    const double len = static_cast<double>(a.size());
    return sum / (len * len);
}

double jaccard_distance(std::span<const int32_t> a, std::span<const int32_t> b) {
    if (a.empty() && b.empty()) return 1.0;
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (auto s : {a, b})
        for (int32_t x : s) lo = std::min<int64_t>(lo, x), hi = std::max<int64_t>(hi, x);
    size_t common = 0, either = 0;
    if (hi - lo <= int64_t{1} << 20) {
        // Small value range (ranks, directions): mark the values directly.
        thread_local std::vector<uint8_t> marks;
        marks.assign(static_cast<size_t>(hi - lo + 1), 0);
        for (int32_t x : a) marks[static_cast<size_t>(x - lo)] |= 1;
        for (int32_t x : b) marks[static_cast<size_t>(x - lo)] |= 2;
        for (uint8_t mk : marks) {
            common += mk == 3;
            either += mk != 0;
        }
    } else {
        std::vector<int32_t> sa(a.begin(), a.end()), sb(b.begin(), b.end());
        std::sort(sa.begin(), sa.end());
        std::sort(sb.begin(), sb.end());
        sa.erase(std::unique(sa.begin(), sa.end()), sa.end());
        sb.erase(std::unique(sb.begin(), sb.end()), sb.end());
        std::vector<int32_t> both;
        std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(both));
        common = both.size();
        either = sa.size() + sb.size() - common;
    }
    return 1.0 - static_cast<double>(common) / static_cast<double>(either);
}

// ---- assembly ----------------------------------------------------------------

void require_equal_lengths(const PatternTrades& t) {
    const size_t n = t.times.size();
    if (t.prices.size() != n || t.volumes.size() != n || t.flags.size() != n || t.bid_orders.size() != n ||
        t.ask_orders.size() != n)
        throw_value("输入数组长度不一致");
}

void assemble_pattern_result(const std::vector<std::vector<double>>& columns, const PatternTrades& trades,
                             SummarySums sums, PatternResult& out) {
    const size_t n = trades.times.size();
    const size_t k = columns.size();
    out.rows = n;
    out.matrix.assign(n * k, kNaN);
    for (size_t j = 0; j < k; ++j)
        for (size_t i = 0; i < std::min(n, columns[j].size()); ++i) out.matrix[i * k + j] = columns[j][i];
    const SummaryContext ctx(trades, sums);
    out.summary_values.reserve(k * 6);
    out.summary_names.reserve(k * 6);
    for (size_t j = 0; j < k; ++j) append_summary(out.names[j], columns[j], ctx, out);
}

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

std::vector<std::string> pattern_feature_names(PatternVariant v) {
    const SequenceNames seq = sequence_names(v);
    std::vector<std::string> names;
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
    require_equal_lengths(trades);
    if (bins == 0) throw_value("histogram_bins must be at least 1");
    if (trades.times.empty()) return empty_pattern_result(pattern_feature_names(v));

    const bool base = v == PatternVariant::base;
    const auto gaps = order_id_gaps(trades.bid_orders, trades.ask_orders);
    const auto changes = price_changes(trades.prices);
    std::vector<double> buys(trades.flags.size());
    for (size_t i = 0; i < buys.size(); ++i) buys[i] = trades.flags[i] == kBuyFlag ? 1.0 : 0.0;

    std::vector<std::vector<double>> columns;
    const auto volumes = trades.volumes;
    std::vector<std::span<const double>> scalars = {gaps, volumes, volumes};
    if (base) scalars.push_back(changes);
    scalars.push_back(buys);
    for (auto s : scalars) add_scalar_features(s, v, w, m, columns);

    add_histogram_features(trailing_histograms(volumes, w, bins), v, w, m, columns);
    add_histogram_features(trailing_histograms(gaps, w, bins), v, w, m, columns);

    const bool whole_prefix = !base;  // the optimized motifs cover the prefix when w = 0
    add_motif_features(trailing_rank_motifs(volumes, w, whole_prefix), !base, w, m, columns);
    add_motif_features(trailing_rank_motifs(gaps, w, whole_prefix), !base, w, m, columns);
    if (base) add_motif_features(trailing_direction_motifs(changes, w), false, w, m, columns);
    else columns.push_back(capped_cumulative_variance_ratio(changes, m));

    PatternResult out;
    out.names = pattern_feature_names(v);
    assemble_pattern_result(columns, trades, base ? SummarySums::direct : SummarySums::prefix, out);
    return out;
}

}  // namespace korvanta::patterns
