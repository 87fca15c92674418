/*
 * Measures how the spread of volume over order numbers changes after a new price extreme, and
 * provides independent numeric helpers for runs, pairs, eigenvalues and correlations. The entropy
 * functions share one pattern: times become whole seconds, a base distribution gathers every row
 * up to the one in question, and the rows of the following window are added to a copy of it.
 * Window ends are found by scanning forward to the first later time, which relies on times in
 * ascending order. Nothing is kept between calls.
 */
#include "tick_events/sequence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::tick_events {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Volume per order number, accumulated from the first trade of the day.
class OrderVolumeDistribution {
public:
    void add(int64_t order, double volume) {
        by_order_[order] += volume;
        total_ += volume;
    }
    double total() const { return total_; }
    // Shannon entropy in nats; 0.0 without a positive total.
    double entropy() const {
        // The negated comparison also catches a NaN total, which would otherwise spread into the
        // result.
        if (!(total_ > 0) || by_order_.empty()) return 0.0;
        double h = 0.0;
        for (const auto& [order, v] : by_order_)
            if (v > 0) {
                const double p = v / total_;
                h -= std::log(p) * p;
            }
        return h;
    }

private:
    boost::unordered_flat_map<int64_t, double> by_order_;
    double total_ = 0.0;
};

std::vector<int64_t> whole_seconds(std::span<const double> ns) {
    std::vector<int64_t> t(ns.size());
    // The fraction of a second is dropped, so rows at 1.1 s and 1.9 s count as simultaneous and
    // window limits are compared in whole seconds.
    for (size_t i = 0; i < t.size(); ++i) t[i] = saturating_cast<int64_t>(ns[i] / 1e9);
    return t;
}

void check_lengths(const EntropyInput& in, bool with_price) {
    constexpr char kRule[] = "所有输入数组长度必须相同";
    if (with_price)
        require_equal_lengths({named("exchtime", in.exchtime), named("order", in.order), named("volume", in.volume),
                               named("price", in.price)},
                              kRule);
    else
        require_equal_lengths({named("exchtime", in.exchtime), named("order", in.order), named("volume", in.volume)},
                              kRule);
}

void check_index(uint64_t index, size_t n) {
    // This also rejects empty input, since no index is below zero rows; the callers rely on it
    // before they read t[index] or sum up to it.
    if (index >= n) throw_value("索引超出数组范围");
}

OrderVolumeDistribution base_distribution(const EntropyInput& in, size_t last) {
    OrderVolumeDistribution d;
    for (size_t r = 0; r <= last; ++r) d.add(in.order[r], in.volume[r]);
    return d;
}

// Last row of the run after `from` whose whole-second time stays within
// `limit`; n - 1 when every later row does.
size_t window_end_row(const std::vector<int64_t>& t, size_t from, int64_t limit) {
    // Returns `from` itself when the very next row is already past the limit, which callers read
    // as an empty window.
    for (size_t j = from + 1; j < t.size(); ++j)
        if (t[j] > limit) return j - 1;
    return t.size() - 1;
}

// H(window) - H(base) of row i with window end e > i, or NaN when the
// window distribution has no positive total.
double entropy_change(const EntropyInput& in, const OrderVolumeDistribution& base, size_t i, size_t e,
                      OrderVolumeDistribution& work) {
    // The assignment overwrites whatever an earlier row left in `work`, so one buffer serves many
    // rows while `base` stays untouched.
    work = base;
    for (size_t r = i + 1; r <= e; ++r) work.add(in.order[r], in.volume[r]);
    if (!(work.total() > 0)) return kNaN;
    return work.entropy() - base.entropy();
}

}  // namespace

double calculate_base_entropy(const EntropyInput& in, uint64_t index) {
    check_lengths(in, false);
    check_index(index, in.exchtime.size());
    return base_distribution(in, index).entropy();
}

double calculate_window_entropy(const EntropyInput& in, uint64_t index, double window_seconds) {
    const std::vector<int64_t> t = whole_seconds(in.exchtime);
    check_lengths(in, false);
    check_index(index, t.size());
    const OrderVolumeDistribution base = base_distribution(in, index);
    const int64_t w = saturating_cast<int64_t>(window_seconds);
    const size_t e = window_end_row(t, index, saturating_add(t[index], w));
    // With no row in the window the result equals the base entropy, so the copy can be skipped.
    if (e <= index) return base.entropy();
    OrderVolumeDistribution work = base;
    for (size_t r = index + 1; r <= e; ++r) work.add(in.order[r], in.volume[r]);
    return work.entropy();
}

std::vector<double> calculate_shannon_entropy_change(const EntropyInput& in, double window_seconds,
                                                     std::optional<uint64_t> top_k, bool lows) {
    const std::vector<int64_t> t = whole_seconds(in.exchtime);
    check_lengths(in, true);
    const int64_t w = saturating_cast<int64_t>(window_seconds);
    const size_t n = t.size();
    std::vector<double> out(n, kNaN);
    auto beyond = [&](double p, double extreme) { return lows ? p < extreme : p > extreme; };

    std::vector<std::pair<size_t, double>> extremes;
    OrderVolumeDistribution base, work;
    // Starting from infinity makes the first row with a finite price an extreme. Later prices must
    // go strictly beyond the running one, so repeats of a high or low do not count, and a NaN
    // price never does.
    double running = lows ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    size_t cursor = 0;
    for (size_t i = 0; i < n; ++i) {
        // Every row is added, extreme or not, because the base must cover all trades up to and
        // including row i.
        base.add(in.order[i], in.volume[i]);
        if (!beyond(in.price[i], running)) continue;
        extremes.emplace_back(i, in.price[i]);
        running = in.price[i];
        // With top_k the choice needs the full list of extremes, so the entropy work waits until
        // after the loop.
        if (top_k) continue;
        // Limits do not decrease while times ascend and the window is not negative, so each scan
        // resumes at the previous end instead of at i. The scans together then pass over the rows
        // about once.
        const size_t e = window_end_row(t, cursor, saturating_add(t[i], w));
        cursor = e;
        if (e > i) out[i] = entropy_change(in, base, i, e, work);
    }

    if (top_k && *top_k > 0 && !extremes.empty()) {
        // most extreme first; every new extreme passes all earlier ones, so
        // these are the last ones in row order
        std::stable_sort(extremes.begin(), extremes.end(), [&](const auto& a, const auto& b) {
            return lows ? a.second < b.second : a.second > b.second;
        });
        const size_t k = std::min<uint64_t>(*top_k, extremes.size());
        for (size_t r = 0; r < k; ++r) {
            const size_t s = extremes[r].first;
            // By now `base` holds the whole day, so the distribution up to s is rebuilt from row
            // 0. For highs of 10, 11 and 12 with top_k 2, this happens for the rows of 12 and 11.
            const OrderVolumeDistribution fresh = base_distribution(in, s);
            const size_t e = window_end_row(t, s, saturating_add(t[s], w));
            if (e > s) out[s] = entropy_change(in, fresh, s, e, work);
        }
    }
    // Row 0 is always blank, even though its price normally counts as the first extreme.
    if (n > 0) out[0] = kNaN;
    return out;
}

// ---- small utilities -----------------------------------------------------------------------

std::vector<int32_t> identify_segments(std::span<const double> arr) {
    std::vector<int32_t> out(arr.size());
    int32_t run = 1;
    for (size_t i = 0; i < arr.size(); ++i) {
        // Numbers start at 1 and rise by one at each change: 5, 5, 7 gives 1, 1, 2. NaN differs
        // from itself, so each NaN opens its own run.
        if (i > 0 && arr[i - 1] != arr[i]) ++run;
        out[i] = run;
    }
    return out;
}

std::tuple<int64_t, int64_t, double> find_max_range_product(std::span<const double> arr) {
    const size_t n = arr.size();
    if (n < 2) return {0, 0, 0.0};
    // A NaN gives way to the other value, so a pair yields NaN only when both ends are NaN, and
    // such a pair never becomes the best.
    auto smaller = [](double a, double b) {
        if (std::isnan(a)) return b;
        if (std::isnan(b)) return a;
        return std::min(a, b);
    };
    double best = -std::numeric_limits<double>::infinity();
    size_t x = 0, y = 0;
    auto consider = [&](size_t l, size_t r, double candidate) {
        if (candidate > best) best = candidate, x = l, y = r;
    };
    // Closes in from both ends, dropping the lower end each time, since for non-negative values a
    // narrower pair with that end cannot score higher. For 1, 4, 3 it scores 2 for the outer pair,
    // moves l, and ends with 1 x 3 = 3 at (1, 2).
    for (size_t l = 0, r = n - 1; l < r;) {
        consider(l, r, static_cast<double>(r - l) * smaller(arr[l], arr[r]));
        if (arr[r] > arr[l]) ++l;
        else --r;
    }
    // With negative values a wider pair scores lower, so the argument above fails and neighbours
    // are tried separately. For -3, -3, -9, -1 the first loop reaches -6 at best, while the pair
    // (0, 1) gives -3.
    for (size_t j = 1; j < n; ++j) consider(j - 1, j, smaller(arr[j - 1], arr[j]));
    return {static_cast<int64_t>(x), static_cast<int64_t>(y), best};
}

std::pair<double, std::vector<double>> compute_max_eigenvalue(std::span<const double> a, size_t n) {
    auto times = [&](const std::vector<double>& v) {
        std::vector<double> y(n, 0.0);
        for (size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (size_t j = 0; j < n; ++j) s += a[i * n + j] * v[j];
            y[i] = s;
        }
        return y;
    };
    auto dot = [&](const std::vector<double>& u, const std::vector<double>& v) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += u[i] * v[i];
        return s;
    };
    // Starts from the uniform unit vector. For the diagonal matrix (2, 1) the first quotient is
    // 1.5, and one step turns the vector to about (0.894, 0.447) with quotient 1.8.
    std::vector<double> v(n, 1.0 / std::sqrt(static_cast<double>(n)));
    double lambda = dot(v, times(v));
    for (int iter = 0; iter < 30; ++iter) {
        const std::vector<double> y = times(v);
        const double norm = std::sqrt(dot(y, y));
        // A product this small cannot be normalised reliably, so the current estimate is returned
        // before the division.
        if (norm < 1e-5) return {lambda, v};
        for (size_t i = 0; i < n; ++i) v[i] = y[i] / norm;
        const double next = dot(v, times(v));
        // Stops once the quotient moves by less than 0.01 percent of itself; otherwise the
        // estimate after 30 rounds is returned.
        if (std::fabs(next - lambda) < 1e-4 * std::fabs(next)) return {next, v};
        lambda = next;
    }
    return {lambda, v};
}

std::pair<std::vector<double>, std::vector<double>> segment_and_correlate(std::span<const double> a,
                                                                          std::span<const double> b,
                                                                          uint64_t min_length) {
    require_equal_lengths({named("a", a), named("b", b)}, "输入序列a和b的长度必须相等");
    std::pair<std::vector<double>, std::vector<double>> out;
    const size_t n = a.size();
    if (n < 2) return out;
    auto correlate = [&](size_t begin, size_t end, bool a_greater) {
        const size_t len = end - begin;
        // The floor of 2 holds even for a smaller min_length, because one point has no variance.
        if (len < min_length || len < 2) return;
        double sa = 0, sb = 0;
        for (size_t k = begin; k < end; ++k) sa += a[k], sb += b[k];
        const double ma = sa / static_cast<double>(len), mb = sb / static_cast<double>(len);
        double sab = 0, saa = 0, sbb = 0;
        for (size_t k = begin; k < end; ++k) {
            const double da = a[k] - ma, db = b[k] - mb;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
        }
        const double product = saa * sbb;
        // A side that is constant over the stretch has no defined correlation, so the stretch adds
        // no entry and the outputs can be shorter than the number of stretches.
        if (product == 0.0) return;
        (a_greater ? out.first : out.second).push_back(sab / std::sqrt(product));
    };
    size_t start = 0;
    bool state = a[0] > b[0];
    for (size_t k = 1; k < n; ++k) {
        // Ties and NaN comparisons are false, so they belong to the "not above" stretches. For a =
        // 2, 4, 1, 0 and b = 1, 2, 2, 3 the split falls at row 2, giving 1 in the first list and
        // -1 in the second.
        const bool s = a[k] > b[k];
        if (s == state) continue;
        correlate(start, k, state);
        start = k;
        state = s;
    }
    // The loop closes a stretch only when the state flips, so the last one is closed here.
    correlate(start, n, state);
    return out;
}

}  // namespace korvanta::tick_events
