/*
 * Turns a transfer matrix and the own fits into the table of 38 statistics per stock. Both
 * extraction functions hand over to reduce, which has collect gather row i and column i of the
 * matrix into a scratch record and then writes column i of the table from it. An empty weights
 * span selects the unweighted formulas all the way down. Lists too short or too uniform for a
 * statistic give NaN in that cell.
 */
#include "regression/cross_stock_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"

namespace korvanta::regression {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Infinities become NaN too, so a comparison with an unusable own fit is false and a difference
// from it is NaN, not infinite.
double finite_or_nan(double v) { return std::isfinite(v) ? v : kNaN; }
// NaN fails the first test and infinity the second.
bool usable_weight(double w) { return w > 0.0 && std::isfinite(w); }

double pearson(std::span<const std::pair<double, double>> pairs) {
    const size_t n = pairs.size();
    if (n < 3) return kNaN;
    double sx = 0.0, sy = 0.0;
    for (auto [x, y] : pairs) sx += x, sy += y;
    const double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (auto [x, y] : pairs) {
        sxy += (x - mx) * (y - my);
        sxx += (x - mx) * (x - mx);
        syy += (y - my) * (y - my);
    }
    // A constant side has no correlation. The test also keeps the division below from a zero
    // divisor.
    if (sxx <= 0.0 || syy <= 0.0) return kNaN;
    return sxy / (std::sqrt(syy) * std::sqrt(sxx));
}

double finite_max(std::span<const double> values) {
    double best = kNaN;
    // The negated comparison lets the first finite value replace the initial NaN, since v <= NaN
    // is false. Without any finite value the result stays NaN.
    for (double v : values)
        if (std::isfinite(v) && !(v <= best)) best = v;
    return best;
}
double finite_min(std::span<const double> values) {
    double best = kNaN;
    for (double v : values)
        if (std::isfinite(v) && !(v >= best)) best = v;
    return best;
}

// The five lists of one stock: row values R, column values C, their excess
// over the own fits RE and CE, and the pair differences D; each entry with
// the weight of the other stock (1 in the unweighted form).
struct StockLists {
    std::array<std::vector<std::pair<double, double>>, 5> lists;  // R, C, RE, CE, D
    std::vector<std::pair<double, double>> pairs;                 // (M[i][k], M[k][i]), both finite
    double above_own_row = 0, above_own_column = 0, row_above_column = 0;

    void clear() {
        for (auto& l : lists) l.clear();
        pairs.clear();
        above_own_row = above_own_column = row_above_column = 0;
    }
};

// These indices select the list and also set its offset within each block of five table rows, so
// reordering them moves statistics to other rows.
enum { kR, kC, kRE, kCE, kD };

// One pass over row i and column i. `weights` empty: the unweighted lists.
void collect(std::span<const double> m, std::span<const double> own, std::span<const double> weights, size_t n,
             size_t i, StockLists& s) {
    // The record is reused from stock to stock, so leftovers of the previous one must go first.
    s.clear();
    const bool weighted = !weights.empty();
    const double own_i = finite_or_nan(own[i]);
    for (size_t k = 0; k < n; ++k) {
        // With M[t][s] as model s on the data of stock t, a is model k on stock i and b is model i
        // on stock k. The diagonal k = i takes part as well and adds a zero to D.
        const double a = m[i * n + k], b = m[k * n + i];
        const bool fa = std::isfinite(a), fb = std::isfinite(b);
        // The counts and the pairs are taken ahead of the weight filter, so weights do not affect
        // them. A NaN own_i leaves both counts against it at zero.
        if (fa && a > own_i && a > 0.0) ++s.above_own_row;
        if (fb && b > own_i && b > 0.0) ++s.above_own_column;
        if (fa && fb) {
            if (a > b) ++s.row_above_column;
            s.pairs.emplace_back(a, b);
        }
        if (weighted && !usable_weight(weights[k])) continue;
        const double w = weighted ? weights[k] : 1.0;
        const double own_k = finite_or_nan(own[k]);
        if (fa) {
            s.lists[kR].emplace_back(a, w);
            // A NaN own fit yields NaN entries in the unweighted list, which moments passes on and
            // median skips. The weighted list drops them, because their weight would otherwise
            // count towards the total.
            if (!weighted || std::isfinite(own_i)) s.lists[kRE].emplace_back(a - own_i, w);
        }
        if (fb) {
            s.lists[kC].emplace_back(b, w);
            // The excess is over the own fit of stock k, whose data b was evaluated on, whereas
            // the count above compares b with own_i.
            if (!weighted || std::isfinite(own_k)) s.lists[kCE].emplace_back(b - own_k, w);
        }
        if (fa && fb) s.lists[kD].emplace_back(a - b, w);
    }
}

std::vector<double> values_of(std::span<const std::pair<double, double>> list) {
    std::vector<double> v(list.size());
    for (size_t j = 0; j < list.size(); ++j) v[j] = list[j].first;
    return v;
}

std::vector<double> reduce(std::span<const double> m, std::span<const double> own, std::span<const double> weights,
                           size_t n) {
    std::vector<double> out(kCrossStockStats * n, 0.0);
    const bool weighted = !weights.empty();
    StockLists s;
    for (size_t i = 0; i < n; ++i) {
        collect(m, own, weights, n, i, s);
        auto cell = [&](size_t row) -> double& { return out[row * n + i]; };
        // Number of finite row entries kept in R; the floor of 1 turns an empty list into a ratio
        // of 0 instead of a division by zero.
        const double divisor = std::max<double>(1.0, static_cast<double>(s.lists[kR].size()));
        cell(0) = pearson(s.pairs);
        cell(1) = s.above_own_row / divisor;
        cell(2) = s.above_own_column / divisor;
        cell(3) = s.row_above_column / divisor;
        for (size_t l = 0; l < 5; ++l) {
            const auto& list = s.lists[l];
            const auto values = values_of(list);
            const auto mo = weighted ? weighted_moments(list) : moments(values);
            // Rows 4 to 23 hold four blocks of five: skewness (q = 2) of CE (l = 3) lands in row 4
            // + 10 + 3 = 17.
            for (size_t q = 0; q < 4; ++q) cell(4 + 5 * q + l) = mo[q];
            cell(24 + l) = weighted ? weighted_median(list) : median(values);
        }
        // Maxima of R, RE, CE, D; minima of all five lists.
        const size_t maxima[] = {kR, kRE, kCE, kD};
        for (size_t q = 0; q < 4; ++q) cell(29 + q) = finite_max(values_of(s.lists[maxima[q]]));
        for (size_t l = 0; l < 5; ++l) cell(33 + l) = finite_min(values_of(s.lists[l]));
    }
    return out;
}

}  // namespace

std::array<double, 4> moments(std::span<const double> values) {
    const size_t n = values.size();
    if (n < 3) return {kNaN, kNaN, kNaN, kNaN};
    const double dn = static_cast<double>(n);
    double sum = 0.0;
    for (double x : values) sum += x;
    const double mean = sum / dn;
    double s2 = 0.0;
    for (double x : values) s2 += (x - mean) * (x - mean);
    // Equal values keep their mean and a zero deviation, but have no shape. A NaN sum passes this
    // test and is caught by the negated one below.
    if (s2 <= 0.0) return {mean, 0.0, kNaN, kNaN};
    const double var = s2 / (dn - 1.0);
    if (!(var > 0.0)) return {mean, std::sqrt(var), kNaN, kNaN};
    double s3 = 0.0, s4 = 0.0;
    for (double x : values) {
        const double d = x - mean;
        s3 += d * d * d;
        s4 += d * d * d * d;
    }
    // The deviation divides by n − 1, the shape terms by n. For 0, 0, 3: s2 = 6, s3 = 6 and s4 =
    // 18, giving skewness 0.707 and excess kurtosis 3·18/36 − 3 = −1.5.
    return {mean, std::sqrt(var), std::sqrt(dn) * s3 / std::pow(s2, 1.5), dn * s4 / (s2 * s2) - 3.0};
}

std::array<double, 4> weighted_moments(std::span<const std::pair<double, double>> pairs) {
    const size_t n = pairs.size();
    if (n < 3) return {kNaN, kNaN, kNaN, kNaN};
    const double dn = static_cast<double>(n);
    double total = 0.0, weighted_sum = 0.0;
    for (auto [x, w] : pairs) total += w, weighted_sum += w * x;
    if (total <= 0.0) return {kNaN, kNaN, kNaN, kNaN};
    const double mean = weighted_sum / total;
    double v = 0.0, m3 = 0.0, m4 = 0.0;
    for (auto [x, w] : pairs) {
        const double d = x - mean;
        v += w * d * d;
        m3 += w * d * d * d;
        m4 += w * d * d * d * d;
    }
    v /= total;
    if (v <= 0.0) return {mean, 0.0, kNaN, kNaN};
    m3 /= total;
    m4 /= total;
    // The correction uses the number of entries, not the weight total, so scaling all weights
    // alike changes nothing beyond rounding.
    const double s2 = v * dn / (dn - 1.0);
    const double s = std::sqrt(s2);
    if (!(s2 > 0.0)) return {mean, s, kNaN, kNaN};
    const double skew = std::sqrt(dn - 1.0) * (m3 * std::sqrt(dn) / (s * s * s)) / std::sqrt(dn);
    // Unit weights do not reproduce moments: 0, 0, 3 gives v = 2 and m4 = 6, hence 6·3/(4·2) − 3 =
    // −0.75 here against −1.5 there.
    const double kurt = m4 * dn / (v * v * (dn - 1.0)) - 3.0;
    return {mean, s, skew, kurt};
}

double median(std::span<const double> values) {
    std::vector<double> finite;
    finite.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v)) finite.push_back(v);
    const size_t c = finite.size();
    if (c < 2) return kNaN;
    // Order statistics of finite values: selection instead of a full sort.
    const auto mid = finite.begin() + static_cast<std::ptrdiff_t>(c / 2);
    std::nth_element(finite.begin(), mid, finite.end());
    if (c % 2) return *mid;
    // After the selection everything before mid is no larger than it, so the largest of that part
    // is the lower middle value: 4, 1, 3, 2 gives (2 + 3)/2 = 2.5.
    return (*std::max_element(finite.begin(), mid) + *mid) * 0.5;
}

double weighted_median(std::vector<std::pair<double, double>> pairs) {
    if (pairs.empty()) return kNaN;
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return NanLast{}(a.first, b.first); });
    double total = 0.0;
    for (const auto& p : pairs) total += p.second;
    if (total <= 0.0) return kNaN;
    const double half = total * 0.5;
    double running = 0.0;
    for (const auto& p : pairs) {
        running += p.second;
        // No averaging at an exact half: (1, 1), (2, 1), (3, 2) has half = 2 and returns 2.
        if (running >= half) return p.first;
    }
    // Reached when the comparison never holds, as with a NaN weight.
    return pairs.back().first;
}

std::vector<double> extract_38_stats(std::span<const double> m, std::span<const double> own, size_t n) {
    invariant_at_least(n * n, m);
    invariant_at_least(n, own);
    return reduce(m, own, {}, n);
}

std::vector<double> extract_38_stats_weighted(std::span<const double> m, std::span<const double> own,
                                              std::span<const double> weights, size_t n) {
    invariant_at_least(n * n, m);
    invariant_at_least(n, own, weights);
    double usable = 0.0;
    for (double w : weights)
        if (usable_weight(w)) usable += w;
    // Returning here gives zeros; reduce would find empty lists and fill most cells with NaN.
    if (n == 0 || !(usable > 0.0)) return std::vector<double>(kCrossStockStats * n, 0.0);
    return reduce(m, own, weights, n);
}

}  // namespace korvanta::regression
