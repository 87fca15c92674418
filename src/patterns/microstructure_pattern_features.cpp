#include "patterns/microstructure_pattern_features.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <emmintrin.h>

#include "core/memory.hpp"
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

// The feature matrix being filled in place: rows x width, row-major, NaN
// at first; `extend(k)` hands out the next k columns.
class FeatureMatrix {
public:
    class Column {
    public:
        Column(double* first, size_t stride) : first_(first), stride_(stride) {}
        double& operator[](size_t row) const { return first_[row * stride_]; }

    private:
        double* first_;
        size_t stride_;
    };

    FeatureMatrix(size_t rows, size_t width) : rows_(rows), width_(width), cells_(rows * width, kNaN) {}
    size_t size() const { return used_; }  // columns handed out so far
    size_t rows() const { return rows_; }
    void extend(size_t k) {
        if (used_ + k > width_) throw_internal("feature matrix has fewer columns than features");
        used_ += k;
    }
    Column operator[](size_t column) { return {cells_.data() + column, width_}; }
    // Columns [from, from + count) into [to, to + count), row by row.
    void copy_columns(size_t from, size_t to, size_t count) {
        for (size_t i = 0; i < rows_; ++i) {
            double* row = cells_.data() + i * width_;
            std::copy(row + from, row + from + count, row + to);
        }
    }
    std::vector<double> take() { return std::move(cells_); }

private:
    size_t rows_, width_, used_ = 0;
    std::vector<double> cells_;
};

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

std::span<const double> slice(std::span<const double> s, Range r) { return s.subspan(r.begin, r.end - r.begin); }

double scalar_distance(Method method, PatternVariant v, std::span<const double> a, std::span<const double> b) {
    switch (method) {
        case Method::mean_diff: return mean_difference(a, b);
        case Method::variance_ratio: return variance_ratio(a, b);
        case Method::dtw: return v == PatternVariant::base ? dtw_distance(a, b) : lockstep_distance(a, b);
        default: return kNaN;
    }
}

// Every method's distance of the two parts at one position; `column` is the
// first method's column of the split.
void scalar_position(std::span<const double> s, PatternVariant v, Split split, size_t t, size_t w, size_t m,
                     const std::vector<Method>& methods, size_t column, FeatureMatrix& columns) {
    const Parts parts = scalar_parts(v, split, t, s.size(), w, m);
    const auto a = slice(s, parts.first), b = slice(s, parts.second);
    for (size_t mi = 0; mi < methods.size(); ++mi)
        columns[column + mi * kSplits.size()][t] = scalar_distance(methods[mi], v, a, b);
}

// Sums of s[t + offset + k] over k = 0 .. len - 1, in that order, for every
// t in [t0, t1). Eight windows are summed side by side: each keeps its own
// order of additions, the eight chains run independently.
constexpr size_t kLanes = 8;

void window_sums(std::span<const double> s, ptrdiff_t offset, size_t len, size_t t0, size_t t1, double* out) {
    size_t t = t0;
    for (; t + kLanes <= t1; t += kLanes) {
        std::array<double, kLanes> acc{};
        const double* base = s.data() + static_cast<ptrdiff_t>(t) + offset;
        for (size_t k = 0; k < len; ++k)
            for (size_t lane = 0; lane < kLanes; ++lane) acc[lane] += base[lane + k];
        std::copy(acc.begin(), acc.end(), out + (t - t0));
    }
    for (; t < t1; ++t) {
        double acc = 0.0;
        const double* base = s.data() + static_cast<ptrdiff_t>(t) + offset;
        for (size_t k = 0; k < len; ++k) acc += base[k];
        out[t - t0] = acc;
    }
}

// Sums of (s[t + a + k] - s[t + b + k])^2 over k = 0 .. len - 1, likewise.
void lockstep_sums(std::span<const double> s, ptrdiff_t a, ptrdiff_t b, size_t len, size_t t0, size_t t1,
                   double* out) {
    size_t t = t0;
    for (; t + kLanes <= t1; t += kLanes) {
        std::array<double, kLanes> acc{};
        const double* pa = s.data() + static_cast<ptrdiff_t>(t) + a;
        const double* pb = s.data() + static_cast<ptrdiff_t>(t) + b;
        for (size_t k = 0; k < len; ++k)
            for (size_t lane = 0; lane < kLanes; ++lane) {
                const double d = pa[lane + k] - pb[lane + k];
                acc[lane] += d * d;
            }
        std::copy(acc.begin(), acc.end(), out + (t - t0));
    }
    for (; t < t1; ++t) {
        double acc = 0.0;
        const double* pa = s.data() + static_cast<ptrdiff_t>(t) + a;
        const double* pb = s.data() + static_cast<ptrdiff_t>(t) + b;
        for (size_t k = 0; k < len; ++k) acc += (pa[k] - pb[k]) * (pa[k] - pb[k]);
        out[t - t0] = acc;
    }
}

// Sample variances (two passes: the mean, then the squared deviations) of
// s[t + offset, +len) for t in [t0, t1), in the lanes of window_sums.
void window_variances(std::span<const double> s, ptrdiff_t offset, size_t len, size_t t0, size_t t1, double* out) {
    std::vector<double> means(t1 - t0);
    window_sums(s, offset, len, t0, t1, means.data());
    for (double& x : means) x /= static_cast<double>(len);
    size_t t = t0;
    const double divisor = static_cast<double>(len - 1);
    for (; t + kLanes <= t1; t += kLanes) {
        std::array<double, kLanes> acc{};
        const double* base = s.data() + static_cast<ptrdiff_t>(t) + offset;
        const double* mean = means.data() + (t - t0);
        for (size_t k = 0; k < len; ++k)
            for (size_t lane = 0; lane < kLanes; ++lane) {
                const double d = base[lane + k] - mean[lane];
                acc[lane] += d * d;
            }
        for (size_t lane = 0; lane < kLanes; ++lane) out[t - t0 + lane] = acc[lane] / divisor;
    }
    for (; t < t1; ++t) {
        double acc = 0.0;
        const double* base = s.data() + static_cast<ptrdiff_t>(t) + offset;
        const double mean = means[t - t0];
        for (size_t k = 0; k < len; ++k) acc += (base[k] - mean) * (base[k] - mean);
        out[t - t0] = acc / divisor;
    }
}

// Every integer up to 2^53 is a double: sums that stay below it are exact.
constexpr double kExactIntegers = 9007199254740992.0;

struct IntegerBounds {
    bool integral = true;  // every value a finite integer
    double sum_magnitude = 0.0, max_magnitude = 0.0;
};
IntegerBounds integer_bounds(std::span<const double> s) {
    IntegerBounds b;
    for (double x : s) {
        if (!std::isfinite(x) || x != std::trunc(x)) return {false, 0.0, 0.0};
        b.sum_magnitude += std::abs(x);
        b.max_magnitude = std::max(b.max_magnitude, std::abs(x));
    }
    return b;
}

// window_sums by a running sum: for values whose sums are all exact.
void running_window_sums(std::span<const double> s, ptrdiff_t offset, size_t len, size_t t0, size_t t1,
                         double* out) {
    if (t0 >= t1) return;
    window_sums(s, offset, len, t0, t0 + 1, out);
    for (size_t t = t0 + 1; t < t1; ++t) {
        const ptrdiff_t first = static_cast<ptrdiff_t>(t) + offset;
        out[t - t0] = out[t - t0 - 1] + s[static_cast<size_t>(first + static_cast<ptrdiff_t>(len) - 1)] -
                      s[static_cast<size_t>(first - 1)];
    }
}

// lockstep_sums by a running sum, likewise.
void running_lockstep_sums(std::span<const double> s, ptrdiff_t a, ptrdiff_t b, size_t len, size_t t0, size_t t1,
                           double* out) {
    if (t0 >= t1) return;
    lockstep_sums(s, a, b, len, t0, t0 + 1, out);
    auto square = [&](ptrdiff_t i) {
        const double d = s[static_cast<size_t>(i + a)] - s[static_cast<size_t>(i + b)];
        return d * d;
    };
    for (size_t t = t0 + 1; t < t1; ++t) {
        const ptrdiff_t i = static_cast<ptrdiff_t>(t);
        out[t - t0] = out[t - t0 - 1] + square(i + static_cast<ptrdiff_t>(len) - 1) - square(i - 1);
    }
}

// The optimized variant's window sums, each computed once and shared by the
// splits that cut the same window: the moving split's second part at t is
// its first part at t + w, and the adjacent roll at t reads the moving
// split's first parts at t - w and t.
struct WindowTables {
    std::vector<double> sum_w;   // t in [w, n]: s[t - w, t)
    std::vector<double> pair_w;  // t in [w, n - w]: sum (s[t - w + k] - s[t + k])^2, k < w
    std::vector<double> sum_m;   // t in [m, n]: s[t - m, t)
    std::vector<double> sum_2m;  // t in [2m, n): s[t - 2m, t)
    std::vector<double> pair_m;  // t in [2m, n): sum (s[t - 2m + k] - s[t - m + k])^2, k < m

    WindowTables(std::span<const double> s, size_t w, size_t m) {
        const size_t n = s.size();
        auto off = [](size_t x) { return -static_cast<ptrdiff_t>(x); };
        const IntegerBounds bounds = integer_bounds(s);
        // Small integers sum exactly in any order: then a running sum gives
        // the same value as summing each window afresh.
        auto window_sums = [&](ptrdiff_t offset, size_t len, size_t t0, size_t t1, double* out) {
            if (bounds.integral && bounds.sum_magnitude <= kExactIntegers)
                running_window_sums(s, offset, len, t0, t1, out);
            else
                patterns::window_sums(s, offset, len, t0, t1, out);
        };
        auto lockstep_sums = [&](ptrdiff_t a, ptrdiff_t b, size_t len, size_t t0, size_t t1, double* out) {
            const double largest_square = 4.0 * bounds.max_magnitude * bounds.max_magnitude;
            if (bounds.integral && largest_square * static_cast<double>(n + 1) <= kExactIntegers)
                running_lockstep_sums(s, a, b, len, t0, t1, out);
            else
                patterns::lockstep_sums(s, a, b, len, t0, t1, out);
        };
        if (w >= 1 && w <= n) {
            sum_w.resize(n - w + 1);
            window_sums(off(w), w, w, n + 1, sum_w.data());
            if (2 * w <= n) {
                pair_w.resize(n - 2 * w + 1);
                lockstep_sums(off(w), 0, w, w, n - w + 1, pair_w.data());
            }
        }
        if (m >= 1 && m <= n) {
            sum_m.resize(n - m + 1);
            window_sums(off(m), m, m, n + 1, sum_m.data());
            if (2 * m < n) {
                sum_2m.resize(n - 2 * m);
                window_sums(off(2 * m), 2 * m, 2 * m, n, sum_2m.data());
                pair_m.resize(n - 2 * m);
                lockstep_sums(off(2 * m), off(m), m, 2 * m, n, pair_m.data());
            }
        }
    }
};

// Columns of one scalar sequence: method-major, then split.
void add_scalar_features(std::span<const double> s, PatternVariant v, size_t w, size_t m,
                         FeatureMatrix& columns) {
    const auto methods = scalar_methods(v);
    const size_t first = columns.size();
    const size_t n = s.size();
    columns.extend(methods.size() * kSplits.size());
    if (v == PatternVariant::base) {
        for (size_t si = 0; si < kSplits.size(); ++si)
            for (size_t t = split_start(kSplits[si], w, m); t < n; ++t)
                scalar_position(s, v, kSplits[si], t, w, m, methods, first + si, columns);
        return;
    }
    // Optimized: positions whose parts have full length read the shared
    // window tables; the others (near the end, the early cumulative parts,
    // empty parts) are computed one by one.
    const WindowTables tab(s, w, m);
    const double wd = static_cast<double>(w), md = static_cast<double>(m);
    auto mean_col = [&](size_t si) { return columns[first + si]; };
    auto step_col = [&](size_t si) { return columns[first + kSplits.size() + si]; };
    auto one_by_one = [&](size_t si, size_t from, size_t to) {
        for (size_t t = from; t < to; ++t) scalar_position(s, v, kSplits[si], t, w, m, methods, first + si, columns);
    };
    const bool regular_w = !tab.pair_w.empty(), regular_m = !tab.pair_m.empty();
    // The positions outside the tables: the end of the moving split, the
    // early cumulative parts, and every split whose table is missing.
    if (regular_w) one_by_one(0, n - w + 1, n);
    else one_by_one(0, std::min(w, n), n);
    if (!regular_w) one_by_one(1, std::min(split_start(Split::adjacent, w, m), n), n);
    if (regular_m) one_by_one(2, m, 2 * m);
    else one_by_one(2, std::min(m, n), n);
    // The rest in one pass over the rows: moving split for w <= t <= n - w,
    // adjacent roll from 2w, cumulative split from 2m.
    for (size_t t = 0; t < n; ++t) {
        if (regular_w && t >= w && t + w <= n) {
            mean_col(0)[t] = tab.sum_w[t - w] / wd - tab.sum_w[t] / wd;
            step_col(0)[t] = std::sqrt(tab.pair_w[t - w]);
        }
        if (regular_w && t >= 2 * w) {
            mean_col(1)[t] = tab.sum_w[t - 2 * w] / wd - tab.sum_w[t - w] / wd;
            step_col(1)[t] = std::sqrt(tab.pair_w[t - 2 * w]);
        }
        if (regular_m && t >= 2 * m) {
            mean_col(2)[t] = tab.sum_2m[t - 2 * m] / (2.0 * md) - tab.sum_m[t - m] / md;
            step_col(2)[t] = std::sqrt(tab.pair_m[t - 2 * m]);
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
                            FeatureMatrix& columns) {
    const size_t first = columns.size();
    const size_t n = h.rows();
    columns.extend(kHistogramMethods.size() * kSplits.size());
    std::vector<double> prefix;
    if (v == PatternVariant::optimized) prefix = histogram_prefix_sums(h);
    const std::vector<double>* sums = prefix.empty() ? nullptr : &prefix;
    std::vector<double> past(h.bins), p(h.bins), q(h.bins);
    auto put = [&](Split s, size_t t, std::span<const double> a, std::span<const double> b) {
        const size_t si = static_cast<size_t>(s);
        const HistogramDistances d = histogram_distances(a, b);
        columns[first + si][t] = d.wasserstein;
        columns[first + kSplits.size() + si][t] = d.js;
        columns[first + 2 * kSplits.size() + si][t] = d.ks;
    };
    const size_t start_adjacent = split_start(Split::adjacent, w, m);
    for (size_t t = 0; t < n; ++t) {
        // The moving and the cumulative split share their first part, the whole past.
        if (t >= w || t >= m) histogram_part(h, sums, {0, t}, past);
        if (t >= w) {
            histogram_part(h, sums, {t, n}, q);
            put(Split::moving, t, past, q);
        }
        if (t >= start_adjacent) {
            const Parts parts = histogram_parts(Split::adjacent, t, n, w, m);
            histogram_part(h, sums, parts.first, p);
            histogram_part(h, sums, parts.second, q);
            put(Split::adjacent, t, p, q);
        }
        if (t >= m) {
            histogram_part(h, sums, {t - m, t}, q);
            put(Split::cumulative, t, past, q);
        }
    }
}

// Rank motifs position by position: the ranks of the current window in
// window order, kept up to date as the window slides (order by value, NaN
// after every number, ties by position); the stream keeps only those.
class RankMotifStream {
public:
    RankMotifStream(std::span<const double> values, size_t window, bool whole_prefix_without_window)
        : values_(values),
          w_(window == 0 ? (whole_prefix_without_window ? values.size() : 0) : window) {
        buffer_.resize(2 * (std::min(values.size(), w_) + 1));
    }
    // The motif of the next position (positions 0, 1, ...). Ranks are held
    // in 64 bits, the width of the values they are compared with, so that
    // the update loop vectorises.
    std::span<const int64_t> next() {
        const size_t t = t_++;
        if (w_ == 0) return {};
        // The element leaving the window lowers the ranks above its own.
        int64_t removed = std::numeric_limits<int64_t>::max();
        if (t - start_ + 1 > w_) {
            removed = buffer_[head_++];
            --size_;
            ++start_;
        }
        const double x = values_[t];
        const double* window = values_.data() + start_;
        int64_t after = 0;  // earlier elements ordered after x: larger values, or NaN
        if (std::isnan(x)) {  // a NaN orders after every number and after earlier NaNs
            for (size_t k = 0; k < size_; ++k) buffer_[head_ + k] -= buffer_[head_ + k] > removed;
        } else {
            int64_t* ranks = buffer_.data() + head_;
            size_t k = 0;
            if (w_ < static_cast<size_t>(std::numeric_limits<int32_t>::max()) &&
                (removed <= std::numeric_limits<int32_t>::max() || removed == std::numeric_limits<int64_t>::max())) {
                // Two elements at a time. Ranks are below 2^31, so the low
                // halves of the 64-bit lanes compare them.
                const __m128d xv = _mm_set1_pd(x);
                const int32_t cut = static_cast<int32_t>(std::min<int64_t>(removed, std::numeric_limits<int32_t>::max()));
                const __m128i rv = _mm_set1_epi32(cut);
                __m128i count = _mm_setzero_si128();
                for (; k + 2 <= size_; k += 2) {
                    const __m128i later = _mm_castpd_si128(_mm_cmpnle_pd(_mm_loadu_pd(window + k), xv));
                    __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ranks + k));
                    const __m128i above = _mm_shuffle_epi32(_mm_cmpgt_epi32(r, rv), _MM_SHUFFLE(2, 2, 0, 0));
                    r = _mm_add_epi64(_mm_sub_epi64(r, later), above);  // masks are -1: +later, -above
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(ranks + k), r);
                    count = _mm_sub_epi64(count, later);
                }
                alignas(16) int64_t lanes[2];
                _mm_store_si128(reinterpret_cast<__m128i*>(lanes), count);
                after = lanes[0] + lanes[1];
            }
            for (; k < size_; ++k) {
                const int64_t later = !(window[k] <= x);
                ranks[k] += later - (ranks[k] > removed);
                after += later;
            }
        }
        // The window slides along a buffer twice its length, moved back to
        // the start when it reaches the end.
        if (head_ + size_ == buffer_.size()) {
            std::copy(buffer_.begin() + static_cast<ptrdiff_t>(head_),
                      buffer_.begin() + static_cast<ptrdiff_t>(head_ + size_), buffer_.begin());
            head_ = 0;
        }
        buffer_[head_ + size_] = static_cast<int64_t>(size_) - after + 1;
        ++size_;
        return {buffer_.data() + head_, size_};
    }
    size_t position() const { return t_ - 1; }  // of the motif returned last

private:
    std::span<const double> values_;
    size_t w_;
    size_t t_ = 0, start_ = 0;
    std::vector<int64_t> buffer_;  // the ranks are buffer_[head_, head_ + size_)
    size_t head_ = 0, size_ = 0;
};

// Direction motifs position by position: signs (+1, -1, 0 within 1e-10) of
// the trailing window of price changes.
class DirectionMotifStream {
public:
    DirectionMotifStream(std::span<const double> changes, size_t window) : changes_(changes), w_(window) {}
    std::span<const int32_t> next() {
        const size_t t = t_++;
        const size_t len = std::min(w_, t + 1);
        signs_.clear();
        for (double x : changes_.subspan(t + 1 - len, len)) signs_.push_back(x > 1e-10 ? 1 : (x < -1e-10 ? -1 : 0));
        return signs_;
    }
    size_t position() const { return t_ - 1; }

private:
    std::span<const double> changes_;
    size_t w_;
    size_t t_ = 0;
    std::vector<int32_t> signs_;
};

template <class Stream>
Motifs collect(Stream stream, size_t n) {
    Motifs out;
    out.offsets.reserve(n + 1);
    for (size_t t = 0; t < n; ++t) {
        for (auto x : stream.next()) out.values.push_back(static_cast<int32_t>(x));
        out.offsets.push_back(out.values.size());
    }
    return out;
}

// Motif columns of n positions from a motif stream. Each motif is kept in
// the narrowest integer type that holds its values (`Stored`), for the later
// positions that compare against it (floor(t / 2) and t - w).
// `rankings`: every motif is a ranking 1..len, so two motifs share exactly
// their shorter length of distinct values.
template <class Stored, class Stream>
void add_motif_features(Stream stream, size_t n, size_t longest, bool normalised_equal_length, bool rankings,
                        size_t w, size_t m, FeatureMatrix& columns) {
    const size_t first = columns.size();
    columns.extend(kMotifMethods.size() * kSplits.size());
    const size_t moving = 0, adjacent = 1, cumulative = 2;
    auto edit_col = [&](size_t si) { return columns[first + si]; };
    auto jaccard_col = [&](size_t si) { return columns[first + kSplits.size() + si]; };
    std::vector<Stored> stored;
    stored.reserve(n * longest);
    std::vector<size_t> offsets{0};
    offsets.reserve(n + 1);
    auto motif = [&](size_t t) {
        return std::span<const Stored>(stored.data() + offsets[t], offsets[t + 1] - offsets[t]);
    };
    auto fill = [&](size_t si, size_t t, std::span<const Stored> a, std::span<const Stored> b) {
        edit_col(si)[t] = normalised_equal_length ? rank_edit_of(a, b) : levenshtein_of(a, b);
        jaccard_col(si)[t] = rankings ? ranking_jaccard_distance(a.size(), b.size()) : jaccard_of(a, b);
    };
    const size_t start_adjacent = split_start(Split::adjacent, w, m);
    for (size_t t = 0; t < n; ++t) {
        const auto b = stream.next();
        const size_t at = stored.size();
        stored.resize(at + b.size());
        std::transform(b.begin(), b.end(), stored.begin() + static_cast<ptrdiff_t>(at),
                       [](auto x) { return static_cast<Stored>(x); });
        offsets.push_back(stored.size());
        const bool in_moving = t >= w, in_cumulative = t >= m;
        if (in_moving || in_cumulative) {
            // The moving and the cumulative split compare the same two motifs.
            fill(in_moving ? moving : cumulative, t, motif(t / 2), motif(t));
            if (in_moving && in_cumulative) {
                edit_col(cumulative)[t] = edit_col(moving)[t];
                jaccard_col(cumulative)[t] = jaccard_col(moving)[t];
            }
        }
        if (t >= start_adjacent) fill(adjacent, t, motif(t - w), motif(t));
    }
}

// Rank motif columns, stored in the narrowest type for ranks up to `longest`.
void add_rank_features(std::span<const double> values, size_t w, size_t m, bool optimized,
                       FeatureMatrix& columns) {
    const size_t n = values.size();
    const RankMotifStream stream(values, w, optimized);  // the optimized motifs cover the prefix when w = 0
    const size_t longest = w == 0 ? (optimized ? n : 0) : std::min(w, n);
    if (longest <= std::numeric_limits<uint8_t>::max())
        add_motif_features<uint8_t>(stream, n, longest, optimized, true, w, m, columns);
    else if (longest <= std::numeric_limits<uint16_t>::max())
        add_motif_features<uint16_t>(stream, n, longest, optimized, true, w, m, columns);
    else
        add_motif_features<int32_t>(stream, n, longest, optimized, true, w, m, columns);
}

// The optimized variant's last column: the capped cumulative split of the
// price changes with the variance ratio; NaN throughout below m = 2.
std::vector<double> capped_cumulative_variance_ratio(std::span<const double> pc, size_t m) {
    const size_t n = pc.size();
    std::vector<double> out(n, kNaN);
    if (m < 2 || m >= n) return out;
    // From t = 2m on both parts have full length: their variances in batches.
    const size_t regular = std::min(n, 2 * m);
    for (size_t t = m; t < regular; ++t) {
        const Parts parts = scalar_parts(PatternVariant::optimized, Split::cumulative, t, n, 0, m);
        out[t] = variance_ratio(slice(pc, parts.first), slice(pc, parts.second));
    }
    if (regular < n) {
        std::vector<double> var_a(n - regular), var_b(n - regular);
        window_variances(pc, -static_cast<ptrdiff_t>(2 * m), 2 * m, regular, n, var_a.data());
        window_variances(pc, -static_cast<ptrdiff_t>(m), m, regular, n, var_b.data());
        for (size_t t = regular; t < n; ++t) {
            const double vb = var_b[t - regular];
            out[t] = std::abs(vb) < 1e-10 ? kNaN : var_a[t - regular] / vb;
        }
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

// Appends the six summary values and names of one feature whose smallest
// and largest values first occur at i_min and i_max (`none` when absent).
void append_summary(const std::string& name, size_t i_min, size_t i_max, size_t none, const SummaryContext& ctx,
                    PatternResult& out) {
    static constexpr std::array<const char*, 6> kSuffixes = {"_min_time_diff", "_min_vol_ratio_diff",
                                                             "_min_buy_ratio_diff", "_max_time_diff",
                                                             "_max_vol_ratio_diff", "_max_buy_ratio_diff"};
    for (size_t pos : {i_min, i_max}) {
        if (pos != none) {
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

namespace {

// Minimum or maximum of a sliding window, NaN ignored: a monotonic queue of
// positions (each position enters and leaves once).
class SlidingExtreme {
public:
    SlidingExtreme(std::span<const double> values, bool maximum) : values_(values), maximum_(maximum) {}
    void add(size_t i) {
        const double x = values_[i];
        if (std::isnan(x)) return;
        while (queue_.size() > head_ && !beats(values_[queue_.back()], x)) queue_.pop_back();
        queue_.push_back(i);
    }
    // The extreme over positions >= begin of those added (or +-infinity).
    double value(size_t begin) {
        while (queue_.size() > head_ && queue_[head_] < begin) ++head_;
        if (queue_.size() == head_) return maximum_ ? -kInf : kInf;
        return values_[queue_[head_]];
    }

private:
    // An earlier value stays only while it is strictly better than the new one.
    bool beats(double earlier, double x) const { return maximum_ ? earlier > x : earlier < x; }
    std::span<const double> values_;
    bool maximum_;
    std::vector<size_t> queue_;
    size_t head_ = 0;
};

size_t histogram_bin(double v, double lo, double width, size_t bins) {
    if (std::isnan(v)) return bins - 1;
    return std::min(bins - 1, saturating_cast<size_t>(std::floor((v - lo) / width)));
}

}  // namespace

Histograms trailing_histograms(std::span<const double> values, size_t window, size_t bins) {
    Histograms h;
    h.bins = bins;
    h.cells.assign(checked_mul(values.size(), bins, "histogram_bins is too large for this many trades"), 0.0);
    const double b = static_cast<double>(bins);
    SlidingExtreme lows(values, false), highs(values, true);
    // Bin counts of the previous window [prev_begin, i - 1] and the bounds
    // they were counted with: when the bounds stay, only the element that
    // left and the one that entered change bins.
    std::vector<double> counts(bins, 0.0);
    bool counted = false;
    double prev_lo = 0.0, prev_hi = 0.0;
    size_t prev_begin = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        lows.add(i);
        highs.add(i);
        const size_t len = std::min(window, i + 1);
        const size_t begin = i + 1 - len;
        if (len <= 1) {
            counted = false;
            continue;
        }
        const double lo = lows.value(begin), hi = highs.value(begin);
        double* row = h.cells.data() + i * bins;
        const double range = hi - lo;
        if (std::abs(range) < 1e-10) {
            std::fill(row, row + bins, 1.0 / b);
            counted = false;
            continue;
        }
        const double width = range / b;
        if (counted && lo == prev_lo && hi == prev_hi) {
            for (size_t j = prev_begin; j < begin; ++j) counts[histogram_bin(values[j], lo, width, bins)] -= 1.0;
            counts[histogram_bin(values[i], lo, width, bins)] += 1.0;
        } else {
            std::fill(counts.begin(), counts.end(), 0.0);
            for (size_t j = begin; j <= i; ++j) counts[histogram_bin(values[j], lo, width, bins)] += 1.0;
        }
        counted = true;
        prev_lo = lo;
        prev_hi = hi;
        prev_begin = begin;
        for (size_t k = 0; k < bins; ++k) row[k] = counts[k] / static_cast<double>(len);
    }
    return h;
}

Motifs trailing_rank_motifs(std::span<const double> values, size_t window, bool whole_prefix_without_window) {
    return collect(RankMotifStream(values, window, whole_prefix_without_window), values.size());
}

// ---- assembly ----------------------------------------------------------------

void require_equal_lengths(const PatternTrades& t) {
    const size_t n = t.times.size();
    if (t.prices.size() != n || t.volumes.size() != n || t.flags.size() != n || t.bid_orders.size() != n ||
        t.ask_orders.size() != n)
        throw_value("输入数组长度不一致");
}

namespace {

// Moves the filled matrix into the result and appends every column's
// summary. The extremes of all columns come from one pass over the rows: a
// value replaces a column's extreme only when strictly beyond it, so the
// first position of each extreme is kept (NaN never compares).
void finish_pattern_result(FeatureMatrix& matrix, const PatternTrades& trades, SummarySums sums,
                           PatternResult& out) {
    const size_t k = matrix.size(), n = matrix.rows();
    // Positions are kept as doubles (exact below 2^53) so that the selects
    // of one row vectorise; -1 marks a column without an extreme yet.
    std::vector<double> lo(k, kInf), hi(k, -kInf), i_lo(k, -1.0), i_hi(k, -1.0);
    std::vector<double> cells = matrix.take();
    for (size_t i = 0; i < n; ++i) {
        const double* row = cells.data() + i * k;
        const double position = static_cast<double>(i);
        for (size_t j = 0; j < k; ++j) {
            const bool below = row[j] < lo[j], above = row[j] > hi[j];
            lo[j] = below ? row[j] : lo[j];
            i_lo[j] = below ? position : i_lo[j];
            hi[j] = above ? row[j] : hi[j];
            i_hi[j] = above ? position : i_hi[j];
        }
    }
    auto index = [n](double p) { return p < 0.0 ? n : static_cast<size_t>(p); };
    const SummaryContext ctx(trades, sums);
    out.summary_values.reserve(k * 6);
    out.summary_names.reserve(k * 6);
    for (size_t j = 0; j < k; ++j) append_summary(out.names[j], index(i_lo[j]), index(i_hi[j]), n, ctx, out);
    out.rows = n;
    out.matrix = std::move(cells);
}

}  // namespace

void assemble_pattern_result(const std::vector<std::vector<double>>& columns, const PatternTrades& trades,
                             SummarySums sums, PatternResult& out) {
    const size_t n = trades.times.size();
    FeatureMatrix matrix(n, columns.size());
    matrix.extend(columns.size());
    for (size_t j = 0; j < columns.size(); ++j) {
        auto cell = matrix[j];
        for (size_t i = 0; i < std::min(n, columns[j].size()); ++i) cell[i] = columns[j][i];
    }
    finish_pattern_result(matrix, trades, sums, out);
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
    FeatureMatrix columns(n, out.names.size());
    const auto volumes = trades.volumes;
    std::vector<std::span<const double>> scalars = {gaps, volumes, volumes};
    if (base) scalars.push_back(changes);
    scalars.push_back(buys);
    for (size_t i = 0; i < scalars.size(); ++i) {
        if (i > 0 && scalars[i].data() == scalars[i - 1].data()) {
            // The same series again ("turnover" repeats the volumes): the same columns.
            const size_t block = scalar_methods(v).size() * kSplits.size();
            const size_t from = columns.size() - block;
            columns.extend(block);
            columns.copy_columns(from, from + block, block);
            continue;
        }
        add_scalar_features(scalars[i], v, w, m, columns);
    }

    for (const std::span<const double> values : {volumes, std::span<const double>(gaps)}) {
        if (histograms_read) add_histogram_features(trailing_histograms(values, w, bins), v, w, m, columns);
        else columns.extend(kHistogramMethods.size() * kSplits.size());
    }

    add_rank_features(volumes, w, m, !base, columns);
    add_rank_features(gaps, w, m, !base, columns);
    if (base)
        add_motif_features<int8_t>(DirectionMotifStream(changes, w), changes.size(), std::min(w, changes.size()), false,
                                   false, w, m, columns);
    else {
        const auto last = capped_cumulative_variance_ratio(changes, m);
        columns.extend(1);
        auto cell = columns[columns.size() - 1];
        for (size_t t = 0; t < std::min(n, last.size()); ++t) cell[t] = last[t];
    }
    finish_pattern_result(columns, trades, base ? SummarySums::direct : SummarySums::prefix, out);
    return out;
}

}  // namespace korvanta::patterns
