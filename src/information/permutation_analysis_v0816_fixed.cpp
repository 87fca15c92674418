/*
 * Describes each sliding window of a series by statistics over all w! rearrangements of its
 * values. analyze_window builds the rearrangements as rows, sends them to correlation_moments for
 * the first two columns and, after kmeans, to cluster_columns for the rest.
 * analyze_sequence_permutations picks the windows worth computing and applies the size limits
 * before that costly work starts. kmeans seeds its generator afresh on each call, so a window's
 * result doesn't depend on the windows before it.
 */
#include "information/permutation_analysis_v0816_fixed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/chacha.hpp"
#include "error.hpp"

namespace korvanta::permutation_analysis {

namespace {

// (w!)^2 correlations per window must stay computable.
constexpr uint64_t kMaxWindow = 7;
constexpr size_t kSkippedRows = 4;
constexpr size_t kMaxIterations = 300;
constexpr uint64_t kSeed = 42;

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// At least three distinct values (all NaNs one value, -0.0 equal to 0.0).
bool has_three_distinct(std::span<const double> w) {
    // Both start at 0 but are read only once found says they are set, so a real 0 isn't taken for
    // a value already seen.
    double first = 0, second = 0;
    size_t found = 0;
    for (double v : w) {
        if (found >= 1 && same_value(v, first)) continue;
        if (found >= 2 && same_value(v, second)) continue;
        if (found == 0) first = v;
        else if (found == 1) second = v;
        else return true;
        ++found;
    }
    return false;
}

// Orderings in swap order: at each depth, swap depth with i = depth .. w-1,
// recurse, swap back.
void permutations(std::vector<uint32_t>& current, size_t depth, std::vector<std::vector<uint32_t>>& out) {
    // The output order matters, since kmeans picks its starting rows by index: for w = 3 it is
    // 012, 021, 102, 120, 210, 201. Without the swap back, later branches would start from a
    // changed arrangement.
    if (depth == current.size()) {
        out.push_back(current);
        return;
    }
    for (size_t i = depth; i < current.size(); ++i) {
        std::swap(current[depth], current[i]);
        permutations(current, depth + 1, out);
        std::swap(current[depth], current[i]);
    }
}

using Rows = std::vector<std::vector<double>>;

double euclidean(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (size_t j = 0; j < a.size(); ++j) {
        const double d = a[j] - b[j];
        s += d * d;
    }
    return std::sqrt(s);
}

// total must be the sum of the positive parts. The p > 0 test drops zeros, whose logarithm would
// spoil the sum, and NaN as well. Parts {2, 2} with total 4 give ln 2, about 0.693.
double entropy_of_shares(const std::vector<double>& parts, double total) {
    double h = 0.0;
    for (double p : parts)
        if (p > 0) {
            const double s = p / total;
            h -= s * std::log(s);
        }
    return h;
}

// Skewness and excess kurtosis (population moments) of the off-diagonal
// correlations, taken row by row.
void correlation_moments(const Rows& x, double* out) {
    const size_t p = x.size(), w = x.front().size();
    Rows d(p, std::vector<double>(w));
    std::vector<double> ss(p, 0.0);
    for (size_t i = 0; i < p; ++i) {
        double sum = 0;
        for (double v : x[i]) sum += v;
        const double mean = sum / static_cast<double>(w);
        for (size_t j = 0; j < w; ++j) {
            d[i][j] = x[i][j] - mean;
            ss[i] += d[i][j] * d[i][j];
        }
    }
    auto corr = [&](size_t i, size_t j) {
        if (ss[i] == 0 || ss[j] == 0) return 0.0;
        double s = 0;
        for (size_t t = 0; t < w; ++t) s += d[i][t] * d[j][t];
        return s / std::sqrt(ss[i] * ss[j]);
    };
    std::vector<double> v;
    v.reserve(p * (p - 1));
    for (size_t i = 0; i < p; ++i)
        for (size_t j = 0; j < p; ++j)
            if (j != i) v.push_back(corr(std::min(i, j), std::max(i, j)));
    const double len = static_cast<double>(v.size());
    double sum = 0;
    for (double e : v) sum += e;
    const double mu = sum / len;
    double var = 0;
    for (double e : v) var += (e - mu) * (e - mu);
    var /= len;
    const double sigma = std::sqrt(var);
    double s3 = 0, s4 = 0;
    for (double e : v) {
        const double z = (e - mu) / sigma;
        s3 += z * z * z;
        s4 += z * z * z * z;
    }
    // Dividing by sigma makes z unusable when var is 0, so the guards replace the sums with NaN.
    // Two rearrangements yield just 2 entries, and both columns are NaN.
    out[0] = (v.size() < 3 || var == 0) ? NAN : s3 / len;
    out[1] = (v.size() < 4 || var == 0) ? NAN : s4 / len - 3.0;
}

struct Clustering {
    Rows centroids;
    std::vector<size_t> labels;
};

Clustering kmeans(const Rows& x, size_t k) {
    const size_t p = x.size(), w = x.front().size();
    Clustering c;
    ChaCha12Rng rng = ChaCha12Rng::from_seed(kSeed);
    // Draws are with replacement, and equal window values make equal rows, so centroids can
    // coincide. The strict d < best below then gives tied rows to the lower index and can leave
    // the other cluster empty.
    for (size_t i = 0; i < k; ++i) c.centroids.push_back(x[rng.below(p)]);
    c.labels.assign(p, 0);
    std::vector<size_t> next(p);
    for (size_t iteration = 0; iteration < kMaxIterations; ++iteration) {
        for (size_t i = 0; i < p; ++i) {
            // A NaN distance fails d < best, so a window holding NaN leaves all its rows on label
            // 0.
            double best = INFINITY;
            size_t label = 0;
            for (size_t j = 0; j < k; ++j) {
                const double d = euclidean(x[i], c.centroids[j]);
                if (d < best) {
                    best = d;
                    label = j;
                }
            }
            next[i] = label;
        }
        const bool changed = next != c.labels;
        c.labels = next;
        if (!changed) break;
        Rows sums(k, std::vector<double>(w, 0.0));
        std::vector<size_t> members(k, 0);
        for (size_t i = 0; i < p; ++i) {
            ++members[c.labels[i]];
            for (size_t j = 0; j < w; ++j) sums[c.labels[i]][j] += x[i][j];
        }
        // An empty cluster keeps its previous centroid, which avoids dividing by zero and lets it
        // win rows back in a later pass.
        for (size_t j = 0; j < k; ++j)
            if (members[j] > 0)
                for (size_t t = 0; t < w; ++t) c.centroids[j][t] = sums[j][t] / static_cast<double>(members[j]);
    }
    return c;
}

// Needs at least one label. For each row, a is the mean distance to the rest of its cluster and b
// the smallest mean distance to another occupied one; a = 1 and b = 4 score 0.75.
double mean_silhouette(const Rows& x, const std::vector<size_t>& labels) {
    const size_t p = x.size();
    const size_t ids = *std::max_element(labels.begin(), labels.end()) + 1;
    std::vector<size_t> members(ids, 0);
    for (size_t l : labels) ++members[l];
    std::vector<double> sums(ids);
    double total = 0;
    for (size_t i = 0; i < p; ++i) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (size_t j = 0; j < p; ++j)
            if (j != i) sums[labels[j]] += euclidean(x[i], x[j]);
        const size_t own = labels[i];
        const double a = members[own] > 1 ? sums[own] / static_cast<double>(members[own] - 1) : 0.0;
        double b = INFINITY;
        for (size_t c = 0; c < ids; ++c)
            if (c != own && members[c] > 0) b = std::fmin(b, sums[c] / static_cast<double>(members[c]));
        // With a single occupied cluster b stays infinite, and infinity over infinity makes the
        // result NaN.
        const double largest = std::fmax(a, b);
        total += largest == 0 ? 0.0 : (b - a) / largest;
    }
    return total / static_cast<double>(p);
}

void cluster_columns(const Rows& x, const Clustering& c, size_t k, double* out) {
    const size_t p = x.size();
    out[2] = mean_silhouette(x, c.labels);
    // For k = 0 the labels are still 0 while sizes is empty; the l < k test keeps the access in
    // range.
    std::vector<double> sizes(k, 0.0);
    for (size_t l : c.labels)
        if (l < k) sizes[l] += 1;
    double total = 0, largest = 0;
    for (double s : sizes) {
        total += s;
        largest = std::max(largest, s);
    }
    out[3] = total == 0 ? 0.0 : entropy_of_shares(sizes, total);
    out[4] = largest;
    // Within-cluster mean distances over unordered pairs, ids 0 .. largest label.
    const size_t ids = *std::max_element(c.labels.begin(), c.labels.end()) + 1;
    std::vector<double> sums(ids, 0.0), members(ids, 0.0);
    for (size_t i = 0; i < p; ++i) {
        members[c.labels[i]] += 1;
        for (size_t j = i + 1; j < p; ++j)
            if (c.labels[j] == c.labels[i]) sums[c.labels[i]] += euclidean(x[i], x[j]);
    }
    // Clusters with fewer than two members keep a mean of 0 and still count for the minimum, so
    // one lone row brings out[7] to 0. Three members give 3 * 2 / 2 = 3 pairs as divisor.
    std::vector<double> mean(ids, 0.0);
    double sum = 0, hi = -INFINITY, lo = INFINITY;
    for (size_t id = 0; id < ids; ++id) {
        if (members[id] >= 2) mean[id] = sums[id] / (members[id] * (members[id] - 1) / 2);
        sum += mean[id];
        // If no mean is a number, as for a window holding NaN, out[6] stays at -infinity and
        // out[7] at +infinity, while sum > 0 fails and out[5] is 0.
        if (!std::isnan(mean[id])) {
            hi = std::max(hi, mean[id]);
            lo = std::min(lo, mean[id]);
        }
    }
    out[5] = sum > 0 ? entropy_of_shares(mean, sum) : 0.0;
    out[6] = hi;
    out[7] = lo;
    // Mean correlation of centroid pairs by the sums formula.
    const double n = static_cast<double>(x.front().size());
    double corr_sum = 0;
    size_t counted = 0;
    for (size_t i = 0; i < k; ++i)
        for (size_t j = i + 1; j < k; ++j) {
            double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
            for (size_t t = 0; t < x.front().size(); ++t) {
                const double a = c.centroids[i][t], b = c.centroids[j][t];
                sx += a;
                sy += b;
                sxx += a * a;
                syy += b * b;
                sxy += a * b;
            }
            // The 1e-12 test passes over flat centroids and also a NaN root caused by rounding
            // below zero. Skipped pairs don't enter the divisor; with none left, as for k below 2,
            // the column is NaN.
            const double den = std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
            if (den > 1e-12) {
                corr_sum += (n * sxy - sx * sy) / den;
                ++counted;
            }
        }
    out[8] = counted == 0 ? NAN : corr_sum / static_cast<double>(counted);
}

// w! for a window of at most kMaxWindow values.
uint64_t factorial(uint64_t w) {
    uint64_t f = 1;
    for (uint64_t i = 2; i <= w; ++i) f *= i;
    return f;
}

}  // namespace

// Position i names out[i]: correlation_moments writes 0 and 1, cluster_columns 2 to 8. Change both
// together or columns get the wrong name.
const std::vector<std::string>& column_names() {
    static const std::vector<std::string> names = {
        "相关性矩阵偏度", "相关性矩阵峰度", "轮廓系数", "聚类大小熵", "最大聚类大小",
        "簇内平均距离熵", "簇内平均距离最大值", "簇内平均距离最小值", "聚类中心相关性均值",
    };
    return names;
}

// Neither the window length nor n_clusters is checked here, and memory grows with w!, so a direct
// caller must keep to the limits that analyze_sequence_permutations applies.
std::vector<double> analyze_window(std::span<const double> window, uint64_t n_clusters) {
    const size_t w = window.size();
    std::vector<uint32_t> start(w);
    for (size_t i = 0; i < w; ++i) start[i] = static_cast<uint32_t>(i);
    std::vector<std::vector<uint32_t>> orderings;
    permutations(start, 0, orderings);
    Rows x(orderings.size(), std::vector<double>(w));
    for (size_t p = 0; p < orderings.size(); ++p)
        for (size_t j = 0; j < w; ++j) x[p][j] = window[orderings[p][j]];
    std::vector<double> out(kColumns);
    correlation_moments(x, out.data());
    const auto k = static_cast<size_t>(n_clusters);
    cluster_columns(x, kmeans(x, k), k, out.data());
    return out;
}

Table analyze_sequence_permutations(std::span<const double> sequence, uint64_t window_size, uint64_t n_clusters) {
    const size_t n = sequence.size();
    // Must come before the row count, where n - w + 1 would wrap in unsigned arithmetic. Ten
    // values with w = 3 give 8 rows, row r covering values r to r + 2.
    if (n < window_size) throw_value("序列长度不能小于窗口大小");
    const auto w = static_cast<size_t>(window_size);
    Table t;
    t.rows = n - w + 1;
    auto analysed = [&](size_t r) { return r >= kSkippedRows && has_three_distinct(sequence.subspan(r, w)); };
    // The limits below apply only if some row will be computed. A constant series, or one with at
    // most four rows, gets its NaN table even for a large window.
    const bool any_analysed = [&] {
        for (size_t r = kSkippedRows; r < t.rows; ++r)
            if (analysed(r)) return true;
        return false;
    }();
    if (any_analysed) {
        if (window_size > kMaxWindow) throw_value("窗口大小过大");
        // k-means of P rows into more than P clusters: the draws, the
        // assignment and the centroid pairs would grow with the count alone.
        const uint64_t rearrangements = factorial(window_size);
        if (n_clusters > rearrangements)
            throw_value("n_clusters 不能大于窗口的排列数 " + std::to_string(rearrangements) + "，得到 " +
                        std::to_string(n_clusters));
    }
    t.values.assign(t.rows * kColumns, NAN);
    for (size_t r = kSkippedRows; r < t.rows; ++r) {
        if (!analysed(r)) continue;
        const auto row = analyze_window(sequence.subspan(r, w), n_clusters);
        std::copy(row.begin(), row.end(), t.values.begin() + static_cast<ptrdiff_t>(r * kColumns));
    }
    return t;
}

}  // namespace korvanta::permutation_analysis
