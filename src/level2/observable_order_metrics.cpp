/*
 * Finds the stretches of a day when one side's visible depth is low against its reference volume,
 * and describes them with rows of features taken from the snapshots and trades inside them and in
 * the minutes before. The entry that takes a stock code reads and time-checks both day files, then
 * hands them to the in-memory entry. That one computes the per-snapshot series once, derives a
 * depth threshold per side, cuts episodes of two kinds and fills a row per episode and per
 * pre-window by slicing the series. Both record lists must ascend in time, since windows are found
 * by binary search. Undefined statistics are mostly carried as NaN.
 */
#include "level2/observable_order_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::level2 {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr size_t kLevels = 10;

// The 76 dropped positions of the 147 columns.
constexpr std::array<size_t, 76> kDroppedCols = {
    2,   10,  11,  12,  13,  14,  15,  16,  24,  28,  33,  35,  41,  45,  46,  48,  49,  51,  55,
    56,  57,  61,  64,  65,  66,  67,  68,  69,  70,  72,  78,  79,  81,  85,  89,  91,  92,  94,
    99,  101, 102, 103, 104, 105, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120,
    121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 134, 135, 136, 137, 139, 141, 143};

const std::array<float, kLevels>& side_vols(const MarketRecord& r, Side side) {
    return side == Side::Bid ? r.bid_vols : r.ask_vols;
}

size_t side_index(Side s) { return static_cast<size_t>(s); }

float absf(float v) { return std::fabs(v); }

// ---- small statistics ---------------------------------------------------------

float mean_of(std::span<const float> x) {
    if (x.empty()) return kNaN;
    float sum = 0.f;
    for (float v : x) sum += v;
    return sum / static_cast<float>(x.size());
}

float sum_sq_dev(std::span<const float> x, float mean) {
    float s = 0.f;
    for (float v : x) {
        const float d = v - mean;
        s += d * d;
    }
    return s;
}

// Sample standard deviation (divisor N - 1); NaN below 2 values.
float sample_std(std::span<const float> x) {
    if (x.size() < 2) return kNaN;
    return std::sqrt(sum_sq_dev(x, mean_of(x)) / static_cast<float>(x.size() - 1));
}

// Pearson correlation, each part centred on its own mean; NaN when the
// product of the sums of squares is not above 0.
float pearson(std::span<const float> a, std::span<const float> b) {
    const float ma = mean_of(a), mb = mean_of(b);
    float sab = 0.f, saa = 0.f, sbb = 0.f;
    for (size_t i = 0; i < a.size(); ++i) {
        const float da = a[i] - ma, db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    const float product = saa * sbb;
    // The negated test also catches a NaN product, so a single NaN in either part makes the result
    // NaN, as does a part without spread.
    if (!(product > 0.f)) return kNaN;
    return sab / std::sqrt(product);
}

// Correlation with 1, 2, ..., N; NaN below 2 values.
float trend_of(std::span<const float> x) {
    if (x.size() < 2) return kNaN;
    std::vector<float> index(x.size());
    for (size_t i = 0; i < index.size(); ++i) index[i] = static_cast<float>(i + 1);
    return pearson(x, index);
}

float skew_of(std::span<const float> x, float mean, float std_dev) {
    const size_t n = x.size();
    // std_dev serves as a guard here, while the formula below takes the spread from m2. A series
    // that is constant, too short or holds a NaN stops at this line.
    if (n <= 2 || !std::isfinite(std_dev) || !(std_dev > 0.f)) return kNaN;
    float m2 = 0.f, m3 = 0.f;
    for (float v : x) {
        const float d = v - mean;
        m2 += d * d;
        m3 += d * d * d;
    }
    const float nf = static_cast<float>(n);
    // The powers of n cancel, leaving the sum of cubed deviations, in units of the sample standard
    // deviation, over n - 2. For 1, 1, 4 both m2 and m3 are 6 and the result is 2.828 * 0.7071 /
    // 1.732 = 1.155.
    const float skew = std::pow(nf - 1.f, 1.5f) * ((m3 / nf) / std::pow(m2 / nf, 1.5f)) /
                       (std::sqrt(nf) * (nf - 2.f));
    return std::isfinite(skew) ? skew : kNaN;
}

// ---- per-snapshot series --------------------------------------------------------

float level_sum(const std::array<float, kLevels>& v, size_t first, size_t last) {
    float s = 0.f;
    for (size_t k = first; k < last; ++k) s += v[k];
    return s;
}

std::vector<float> imbalance_series(std::span<const MarketRecord> snapshots, size_t first, size_t last) {
    std::vector<float> out(snapshots.size());
    for (size_t i = 0; i < snapshots.size(); ++i) {
        const float a = level_sum(snapshots[i].ask_vols, first, last);
        const float b = level_sum(snapshots[i].bid_vols, first, last);
        // Lies between -1 and 1 for non-negative volumes: bid 300 against ask 100 gives 0.5.
        // Levels that are empty on both sides give NaN instead of a division by 0.
        out[i] = (b + a > 0.f) ? (b - a) / (b + a) : kNaN;
    }
    return out;
}

// Ten level volumes of a side, or twenty (ask then bid) for the whole book.
void append_row(std::vector<float>& m, const MarketRecord& r, std::optional<Side> side) {
    if (side) {
        const auto& v = side_vols(r, *side);
        m.insert(m.end(), v.begin(), v.end());
    } else {
        m.insert(m.end(), r.ask_vols.begin(), r.ask_vols.end());
        m.insert(m.end(), r.bid_vols.begin(), r.bid_vols.end());
    }
}

float volume_cov_det(std::span<const MarketRecord> snapshots, size_t start, size_t end,
                     std::optional<Side> side) {
    const size_t cols = side ? kLevels : 2 * kLevels;
    std::vector<float> m;
    m.reserve((end - start) * cols);
    for (size_t i = start; i < end; ++i) append_row(m, snapshots[i], side);
    return cov_det(m, end - start, cols);
}

std::vector<float> rolling_det(std::span<const MarketRecord> snapshots, std::optional<Side> side,
                               size_t rolling_n) {
    const size_t n = snapshots.size();
    std::vector<float> out(n, kNaN);
    // A length of 0 would wrap the loop's start index, and a length above n never fits a full
    // window; both leave the series all NaN.
    if (rolling_n == 0 || rolling_n > n) return out;
    // Entry j describes the rolling_n snapshots ending at j, itself included. With rolling_n 20
    // the first value is at index 19; with a smaller rolling_n the whole-book series stays NaN, as
    // cov_det needs at least as many rows as columns.
    for (size_t j = rolling_n - 1; j < n; ++j) out[j] = volume_cov_det(snapshots, j + 1 - rolling_n, j + 1, side);
    return out;
}

// ---- per-second trade buckets ------------------------------------------------------

struct SecondSeries {
    // Parallel lists with one entry per second that has trades. Seconds without a trade leave no
    // entry, so a lag over these lists counts entries and not clock seconds.
    std::vector<float> buy_ratio, buy_count, sell_count, count_diff, count_diff_abs, all_count;
    std::vector<float> buy_avg, sell_avg, avg_diff, avg_diff_abs, all_avg;
};

SecondSeries per_second(std::span<const TradeRecord> trades) {
    struct Bucket {
        float buy_vol = 0.f, buy_turn = 0.f, sell_vol = 0.f, sell_turn = 0.f;
        float buy_n = 0.f, sell_n = 0.f, all_n = 0.f, all_turn = 0.f;
    };
    std::vector<Bucket> buckets;
    double second = 0.0;
    for (size_t i = 0; i < trades.size(); ++i) {
        const auto& t = trades[i];
        const double s = std::floor(t.time_sec);
        // Opens a bucket whenever the whole second changes, so trades out of time order would
        // split a second. The test for i == 0 covers a first trade in second 0, which equals the
        // initial value and would otherwise find no bucket.
        if (i == 0 || s != second) buckets.emplace_back();
        second = s;
        Bucket& b = buckets.back();
        if (t.flag == 66) {
            b.buy_vol += t.volume;
            b.buy_turn += t.turnover;
            b.buy_n += 1.f;
        } else if (t.flag == 83) {
            b.sell_vol += t.volume;
            b.sell_turn += t.turnover;
            b.sell_n += 1.f;
        }
        // Trades with another flag count here but in neither side's sums, so all_n can exceed
        // buy_n + sell_n.
        b.all_n += 1.f;
        b.all_turn += t.turnover;
    }
    SecondSeries s;
    for (const auto& b : buckets) {
        const float total = b.buy_vol + b.sell_vol;
        s.buy_ratio.push_back(total > 0.f ? b.buy_vol / total : kNaN);
        s.buy_count.push_back(b.buy_n);
        s.sell_count.push_back(b.sell_n);
        s.count_diff.push_back(b.buy_n - b.sell_n);
        s.count_diff_abs.push_back(absf(b.buy_n - b.sell_n));
        s.all_count.push_back(b.all_n);
        // Turnover per trade, not per share: two buys of 1,000 and 3,000 average 2,000. A second
        // without buys gives NaN, which also makes both average differences NaN.
        const float buy_avg = b.buy_n > 0.f ? b.buy_turn / b.buy_n : kNaN;
        const float sell_avg = b.sell_n > 0.f ? b.sell_turn / b.sell_n : kNaN;
        s.buy_avg.push_back(buy_avg);
        s.sell_avg.push_back(sell_avg);
        s.avg_diff.push_back(buy_avg - sell_avg);
        s.avg_diff_abs.push_back(absf(buy_avg - sell_avg));
        // A bucket is created together with its first trade, so all_n is at least 1.
        s.all_avg.push_back(b.all_turn / b.all_n);
    }
    return s;
}

// ---- feature writer ------------------------------------------------------------------

class FeatureRow {
public:
    // Writing runs left to right from column 0, so the order of the put calls fixes the positions
    // that kDroppedCols refers to. Adding or moving a call shifts the columns after it.
    explicit FeatureRow(std::span<float, kSegmentFeatureCount> out) : out_(out) {}
    void put(float v) { out_[at_++] = v; }
    void put5(std::span<const float> x, size_t lag) {
        for (float v : aggregate5(x, lag)) put(v);
    }
    size_t written() const { return at_; }

private:
    std::span<float, kSegmentFeatureCount> out_;
    size_t at_ = 0;
};

template <class T>
std::span<const T> slice(const std::vector<T>& v, size_t start, size_t end) {
    return std::span<const T>(v).subspan(start, end - start);
}

std::vector<float> abs_of(std::span<const float> x) {
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = absf(x[i]);
    return out;
}

// A pair is skipped when its earlier price is not above 0, so the result can be shorter than end -
// start - 1. A move from 10.00 to 10.10 gives 0.01.
std::vector<float> last_price_returns(std::span<const MarketRecord> snapshots, size_t start, size_t end) {
    std::vector<float> out;
    for (size_t i = start + 1; i < end; ++i)
        if (snapshots[i - 1].last_prc > 0.f) out.push_back(snapshots[i].last_prc / snapshots[i - 1].last_prc - 1.f);
    return out;
}

// The window's trades, t0 <= time_sec <= t1, by binary search.
std::span<const TradeRecord> trades_in(std::span<const TradeRecord> trades, double t0, double t1) {
    // lower_bound finds the first trade at or after t0 and upper_bound the first after t1.
    // Ascending times are a precondition, and searching on from lo keeps the range from being
    // reversed.
    auto lo = std::lower_bound(trades.begin(), trades.end(), t0,
                               [](const TradeRecord& r, double t) { return r.time_sec < t; });
    auto hi = std::upper_bound(lo, trades.end(), t1,
                               [](double t, const TradeRecord& r) { return t < r.time_sec; });
    return std::span<const TradeRecord>(lo, hi);
}

// ---- episodes -------------------------------------------------------------------------------

std::vector<float> depth_share(std::span<const MarketRecord> snapshots, Side side) {
    std::vector<float> out(snapshots.size());
    for (size_t i = 0; i < snapshots.size(); ++i) {
        const auto& r = snapshots[i];
        const float ref = side == Side::Bid ? r.bid_ref_vol : r.ask_ref_vol;
        // A reference that is 0, negative or NaN gives NaN, which the threshold ignores and
        // neither kind of episode treats as low.
        out[i] = ref > 0.f ? level_sum(side_vols(r, side), 0, kLevels) / ref : kNaN;
    }
    return out;
}

// The q quantile of the finite shares by linear interpolation; NaN when none.
float low_depth_threshold(std::span<const float> share, float q) {
    std::vector<float> sorted;
    for (float v : share)
        if (std::isfinite(v)) sorted.push_back(v);
    if (sorted.empty()) return kNaN;
    sort_nan_last(sorted);
    const size_t k = sorted.size();
    if (k == 1) return sorted[0];
    // The position runs from 0 to k - 1. Shares 0.2, 0.4, 0.6, 0.8 with q 0.25 give p = 0.75, so
    // the result lies three quarters of the way from 0.2 to 0.4, at 0.35.
    const float p = static_cast<float>(k - 1) * q;
    const size_t lo = std::min(static_cast<size_t>(std::floor(p)), k - 1);
    // At q = 1 lo is already the last index, so hi is clamped to it and no element past the end is
    // read.
    const size_t hi = std::min(lo + 1, k - 1);
    const float frac = p - static_cast<float>(lo);
    return frac * sorted[hi] + (1.f - frac) * sorted[lo];
}

std::vector<Window> kind_a_episodes(std::span<const float> s, float threshold, std::span<const double> times,
                                    uint64_t drop_min) {
    std::vector<Window> out;
    const size_t n = s.size();
    // False for a NaN share, so an undefined snapshot ends a run.
    auto low = [&](size_t i) { return threshold > s[i]; };
    size_t i = 0;
    while (i < n) {
        if (!low(i)) {
            ++i;
            continue;
        }
        size_t m = i + 1;
        while (m < n && low(m)) ++m;
        // The index range is half-open, but the end time is that of the first snapshot after the
        // run, or of the last snapshot when the run reaches the day's end. With threshold 0.5,
        // drop_min 2 and shares 0.6, 0.4, 0.3, 0.7 the window holds indexes 1 and 2 and is timed
        // from times[1] to times[3].
        if (m - i >= drop_min) out.push_back({i, m, times[i], m < n ? times[m] : times[n - 1]});
        i = m;
    }
    return out;
}

std::vector<Window> kind_b_episodes(std::span<const float> s, float threshold, std::span<const double> times,
                                    float forward_sec) {
    std::vector<Window> out;
    for (size_t i = 1; i < s.size(); ++i) {
        // An episode starts at a downward crossing: the previous share at or above the threshold,
        // this one below it. A day that opens low, or a drop right after a NaN share, starts none.
        if (!(s[i - 1] >= threshold && threshold > s[i])) continue;
        const double t = times[i];
        const double e = t + static_cast<double>(forward_sec);
        // A snapshot exactly forward_sec later is still included. Windows may overlap when
        // crossings come close together, and near the day's end j is limited to the series while e
        // is not.
        const size_t j = static_cast<size_t>(std::upper_bound(times.begin() + i, times.end(), e) - times.begin());
        out.push_back({i, j, t, e});
    }
    return out;
}

void require_quantile(float q) {
    // The negated form refuses NaN as well. low_depth_threshold relies on this range to keep its
    // indexes valid.
    if (!(q >= 0.f && q <= 1.f))
        throw_value("q 必须位于 [0, 1] 区间内，实际为 " + format_shortest_plain(q));
}

}  // namespace

// ---- statistics ---------------------------------------------------------------------------------

std::array<float, 5> aggregate5(std::span<const float> x, size_t lag) {
    const size_t n = x.size();
    const float mean = mean_of(x);
    const float std_dev = sample_std(x);
    const float skew = skew_of(x, mean, std_dev);
    // Pairs each value with the one lag places later, so lag 1 over five values gives four pairs.
    // A lag of 0, or one as long as the series, gives NaN.
    const float ac = (lag > 0 && lag < n) ? pearson(x.first(n - lag), x.subspan(lag)) : kNaN;
    // This sequence is the column order within a group of five. NaN entries are not skipped: one
    // of them makes the mean, deviation, skew and trend NaN.
    return {mean, std_dev, skew, ac, trend_of(x)};
}

float cov_det(std::span<const float> matrix, size_t rows, size_t cols) {
    // With fewer rows than columns the covariance matrix is singular, and its computed determinant
    // would be rounding noise.
    if (rows < cols) return kNaN;
    require_at_least(rows * cols, matrix);
    std::vector<float> centred(matrix.begin(), matrix.begin() + rows * cols);
    for (size_t c = 0; c < cols; ++c) {
        float sum = 0.f;
        for (size_t r = 0; r < rows; ++r) sum += matrix[r * cols + c];
        const float mean = sum / static_cast<float>(rows);
        for (size_t r = 0; r < rows; ++r) centred[r * cols + c] -= mean;
    }
    std::vector<float> cov(cols * cols);
    for (size_t a = 0; a < cols; ++a) {
        for (size_t b = a; b < cols; ++b) {
            float s = 0.f;
            for (size_t r = 0; r < rows; ++r) s += centred[r * cols + a] * centred[r * cols + b];
            // Divides by rows, the population form, and fills both halves because the elimination
            // below reads entries under the diagonal.
            cov[a * cols + b] = cov[b * cols + a] = s / static_cast<float>(rows);
        }
    }
    float det = 1.f;
    // Gaussian elimination without row exchanges; the determinant is the product of the pivots.
    // For rows (4, 2) and (2, 3) the factor is 0.5, the second pivot 3 - 1 = 2 and the result 8. A
    // pivot near 0 or not finite returns 0 at once, so NaN input gives 0 here and not NaN.
    // Rounding can leave a slightly negative pivot, so the sign of the result is not guaranteed.
    for (size_t i = 0; i < cols; ++i) {
        const float pivot = cov[i * cols + i];
        if (!std::isfinite(pivot) || std::fabs(pivot) < 1e-30f) return 0.f;
        det *= pivot;
        for (size_t r = i + 1; r < cols; ++r) {
            const float factor = cov[r * cols + i] / pivot;
            for (size_t c = i; c < cols; ++c) cov[r * cols + c] -= factor * cov[i * cols + c];
        }
    }
    return det;
}

std::vector<float> interval_volumes(std::span<const MarketRecord> snapshots, size_t start, size_t end) {
    std::vector<float> out;
    // Takes differences of the day's running volume, one fewer than the window has snapshots.
    // Comparing i + 1 with end avoids the unsigned wrap that end - 1 would have for an empty
    // window at 0.
    for (size_t i = start; i + 1 < end; ++i) out.push_back(snapshots[i + 1].volume - snapshots[i].volume);
    return out;
}

float segment_vol_cov_det(std::span<const MarketRecord> snapshots, size_t start, size_t end, Side side) {
    if (end - start < kLevels) return kNaN;
    return volume_cov_det(snapshots, start, end, side);
}

float norm_cov_det_trade(std::span<const TradeRecord> trades, TradeSelection selection) {
    if (trades.empty()) return kNaN;
    std::vector<double> time;
    std::vector<float> volume, price;
    for (const auto& t : trades) {
        const bool take = selection == TradeSelection::All || (selection == TradeSelection::Buy && t.flag == 66) ||
                          (selection == TradeSelection::Sell && t.flag == 83);
        if (!take) continue;
        time.push_back(t.time_sec);
        volume.push_back(t.volume);
        price.push_back(t.price);
    }
    const size_t n = time.size();
    // Counted after the selection, as a window with many trades can still hold few buys or sells.
    if (n < 3) return kNaN;

    std::vector<float> m(n * 3);
    // Time in doubles, so that whole seconds stay exact before scaling.
    double tsum = 0.0;
    for (double t : time) tsum += t;
    const double tmean = tsum / static_cast<double>(n);
    double tss = 0.0;
    for (double t : time) tss += (t - tmean) * (t - tmean);
    const double tvar = tss / static_cast<double>(n);
    const double tsd = std::sqrt(tvar);
    for (size_t i = 0; i < n; ++i) m[i * 3] = tvar > 0.0 ? static_cast<float>((time[i] - tmean) / tsd) : 0.f;

    // The columns have mean 0 and variance 1 before cov_det, so the result is the determinant of a
    // correlation matrix: near 1 for uncorrelated columns and near 0 for strongly dependent ones.
    // A column without spread is set to 0, which makes a zero pivot and a result of 0.
    auto standardise = [&](const std::vector<float>& x, size_t col) {
        const float mean = mean_of(x);
        const float var = sum_sq_dev(x, mean) / static_cast<float>(n);
        const float sd = std::sqrt(var);
        for (size_t i = 0; i < n; ++i) m[i * 3 + col] = var > 0.f ? (x[i] - mean) / sd : 0.f;
    };
    standardise(volume, 1);
    standardise(price, 2);
    return cov_det(m, n, 3);
}

// ---- series ---------------------------------------------------------------------------------------

std::vector<float> precompute_vol_trend(std::span<const MarketRecord> snapshots, Side side) {
    std::vector<float> out(snapshots.size());
    for (size_t i = 0; i < snapshots.size(); ++i) {
        const auto& v = side_vols(snapshots[i], side);
        const float m = level_sum(v, 0, kLevels) / 10.f;
        float num = 0.f, ss = 0.f;
        for (size_t k = 0; k < kLevels; ++k) {
            // The weight is the level number 1 to 10 minus its mean 5.5, so it runs from -4.5 to
            // 4.5 and its squares add up to 82.5, the constant in the correlation below. The
            // result is positive when volume tends to grow away from the best price.
            const float w = static_cast<float>(k) + 1.f - 5.5f;
            const float d = v[k] - m;
            num += w * d;
            ss += d * d;
        }
        out[i] = ss > 0.f ? num / std::sqrt(82.5f * ss) : kNaN;
    }
    return out;
}

std::vector<float> precompute_vol_std(std::span<const MarketRecord> snapshots, Side side) {
    std::vector<float> out(snapshots.size());
    for (size_t i = 0; i < snapshots.size(); ++i) out[i] = sample_std(side_vols(snapshots[i], side));
    return out;
}

std::vector<float> precompute_roll10_det(std::span<const MarketRecord> snapshots, Side side, size_t rolling_n) {
    return rolling_det(snapshots, side, rolling_n);
}

std::vector<float> precompute_roll20_det(std::span<const MarketRecord> snapshots, size_t rolling_n) {
    return rolling_det(snapshots, std::nullopt, rolling_n);
}

// Each series has one entry per snapshot, so a window is later cut out by its snapshot indexes
// alone. The rolling determinants look back, so the first entries of a window draw on snapshots
// before it.
DaySeries precompute_day_series(std::span<const MarketRecord> snapshots, size_t rolling_n) {
    DaySeries d;
    d.imb1 = imbalance_series(snapshots, 0, 1);
    d.imb1_5 = imbalance_series(snapshots, 0, 5);
    d.imb1_10 = imbalance_series(snapshots, 0, 10);
    // Level bounds are zero-based and half-open, so 5 and 10 cover levels 6 to 10.
    d.imb6_10 = imbalance_series(snapshots, 5, 10);
    for (Side side : {Side::Bid, Side::Ask}) {
        d.vol_trend[side_index(side)] = precompute_vol_trend(snapshots, side);
        d.vol_std[side_index(side)] = precompute_vol_std(snapshots, side);
        d.roll10_det[side_index(side)] = precompute_roll10_det(snapshots, side, rolling_n);
    }
    d.roll20_det = precompute_roll20_det(snapshots, rolling_n);
    return d;
}

// Snapshot features use the index range from start up to but not including end, while trade
// features use the times t0 to t1, both included. The columns of the side named by same come
// before those of the opposite side, so bid and ask episodes share one layout.
void compute_segment_features(const Window& w, Side same, const DaySeries& series,
                              std::span<const TradeRecord> trades, std::span<const MarketRecord> snapshots,
                              size_t lag, std::span<float, kSegmentFeatureCount> out) {
    // The code below subtracts these indexes as unsigned numbers and slices the series by them, so
    // it relies on this test.
    if (w.start > w.end || w.end > snapshots.size()) throw_internal("window outside the day's snapshots");
    const size_t s = side_index(same), o = side_index(opposite(same));
    const size_t a = w.start, b = w.end;
    FeatureRow row(out);

    for (const auto* imb : {&series.imb1, &series.imb1_5, &series.imb1_10, &series.imb6_10})
        row.put5(slice(*imb, a, b), lag);
    row.put5(slice(series.vol_trend[s], a, b), lag);
    row.put5(slice(series.vol_trend[o], a, b), lag);
    row.put5(slice(series.vol_std[s], a, b), lag);
    row.put5(slice(series.vol_std[o], a, b), lag);
    const auto r10 = slice(series.roll10_det[s], a, b);
    row.put5(r10, lag);
    row.put5(abs_of(r10), lag);
    const auto r20 = slice(series.roll20_det, a, b);
    row.put5(r20, lag);
    row.put5(abs_of(r20), lag);

    row.put(sample_std(last_price_returns(snapshots, a, b)));  // pvol
    const auto iv = interval_volumes(snapshots, a, b);
    row.put(sample_std(iv));  // ivstd
    row.put(trend_of(iv));    // ivtrend

    const float ds = segment_vol_cov_det(snapshots, a, b, same);
    // Fewer than 10 snapshots make the eight columns built from these two values NaN; the two
    // whole-book columns after them need 20.
    const float d_o = segment_vol_cov_det(snapshots, a, b, opposite(same));
    for (float v : {ds, absf(ds), d_o, absf(d_o), ds - d_o, absf(ds - d_o), absf(ds) - absf(d_o),
                    absf(absf(ds) - absf(d_o))})
        row.put(v);
    const float s20 = b - a >= 2 * kLevels ? volume_cov_det(snapshots, a, b, std::nullopt) : kNaN;
    row.put(s20);
    row.put(absf(s20));

    const auto window_trades = trades_in(trades, w.t0, w.t1);
    std::vector<float> order_diff;
    order_diff.reserve(window_trades.size());
    for (const auto& t : window_trades)
        order_diff.push_back(static_cast<float>(t.ask_order) - static_cast<float>(t.bid_order));
    row.put5(order_diff, lag);
    row.put5(abs_of(order_diff), lag);

    const SecondSeries sec = per_second(window_trades);
    for (const auto* x : {&sec.buy_ratio, &sec.buy_count, &sec.sell_count, &sec.count_diff, &sec.count_diff_abs,
                          &sec.all_count, &sec.buy_avg, &sec.sell_avg, &sec.avg_diff, &sec.avg_diff_abs,
                          &sec.all_avg})
        row.put5(*x, lag);

    const float tr = norm_cov_det_trade(window_trades, TradeSelection::All);
    const float bu = norm_cov_det_trade(window_trades, TradeSelection::Buy);
    const float se = norm_cov_det_trade(window_trades, TradeSelection::Sell);
    for (float v : {tr, absf(tr), bu, absf(bu), se, absf(se), bu - se, absf(bu - se)}) row.put(v);

    float buy_volume = 0.f, all_volume = 0.f;
    for (const auto& t : window_trades) {
        if (t.flag == 66) buy_volume += t.volume;
        all_volume += t.volume;
    }
    // The denominator takes in trades of every flag, unlike the per-second buy ratio, which
    // divides by buys plus sells.
    row.put(all_volume > 0.f ? buy_volume / all_volume : kNaN);  // btr
    // The parts are 60 columns from the snapshot series, 3 from prices and interval volumes, 10
    // volume determinants, 10 from order numbers, 55 from the per-second lists, 8 trade
    // determinants and the buy share, 147 in all.
    if (row.written() != kSegmentFeatureCount) throw_internal("window features: wrong column count");
}

// ---- columns ------------------------------------------------------------------------------------------

std::vector<size_t> keep_cols() {
    std::vector<size_t> out;
    // Leaves 147 - 76 = 71 positions in ascending order. A change in the number or order of the
    // features calls for a matching change in kDroppedCols.
    for (size_t c = 0; c < kSegmentFeatureCount; ++c)
        if (std::find(kDroppedCols.begin(), kDroppedCols.end(), c) == kDroppedCols.end()) out.push_back(c);
    return out;
}

std::vector<float> filter_cols(std::span<const float> table, size_t rows, std::span<const size_t> cols) {
    // The table is row-major and its size is tested before the loop; the result keeps the rows and
    // takes its column order from cols.
    require_at_least(checked_mul(rows, kSegmentFeatureCount), table);
    std::vector<float> out;
    out.reserve(rows * cols.size());
    for (size_t r = 0; r < rows; ++r)
        for (size_t c : cols) out.push_back(at_checked(table, r * kSegmentFeatureCount + c));
    return out;
}

// ---- the day ---------------------------------------------------------------------------------------------

ObservableOrderResult compute_observable_order_metrics(std::span<const TradeRecord> trades,
                                                       std::span<const MarketRecord> snapshots,
                                                       const ObservableOrderParams& params) {
    require_quantile(params.q);
    ObservableOrderResult result;
    const size_t n = snapshots.size();
    if (n == 0) return result;

    std::vector<double> times(n);
    for (size_t i = 0; i < n; ++i) times[i] = snapshots[i].time_sec;
    // Computed once and shared by both sides, both kinds of episode and the pre-windows.
    const DaySeries series = precompute_day_series(snapshots, static_cast<size_t>(params.rolling_n));
    const double pre_seconds = static_cast<double>(params.pre_minutes) * 60.0;
    const size_t lag = static_cast<size_t>(params.autocorr_lag);

    size_t group = 0;
    for (Side side : {Side::Bid, Side::Ask}) {
        const auto share = depth_share(snapshots, side);
        const float threshold = low_depth_threshold(share, params.q);
        for (bool kind_a : {true, false}) {
            // Groups are filled in the order bid kind a, bid kind b, ask kind a, ask kind b. The
            // index advances before the NaN test, so a side without a finite share leaves its two
            // groups unfilled and does not shift the others.
            GroupResult& g = result[group++];
            if (std::isnan(threshold)) continue;
            const auto episodes = kind_a ? kind_a_episodes(share, threshold, times, params.drop_min)
                                         : kind_b_episodes(share, threshold, times, params.forward_sec);
            g.segments.resize(episodes.size() * kSegmentFeatureCount);
            // A pre-window whose time range holds no snapshot is not computed, and its row keeps
            // this NaN.
            g.pre_windows.resize(episodes.size() * kSegmentFeatureCount, kNaN);
            for (size_t e = 0; e < episodes.size(); ++e) {
                const Window& w = episodes[e];
                compute_segment_features(
                    w, side, series, trades, snapshots, lag,
                    std::span<float, kSegmentFeatureCount>(g.segments.data() + e * kSegmentFeatureCount,
                                                           kSegmentFeatureCount));
                // With pre_minutes 5 and an episode starting at 36,000 the range is 35,700 to
                // 36,000. Both bounds are inclusive, so the snapshot that opens the episode
                // belongs to both windows.
                const double from = w.t0 - pre_seconds;
                const auto S = size_t(std::lower_bound(times.begin(), times.end(), from) - times.begin());
                const auto V = size_t(std::upper_bound(times.begin(), times.end(), w.t0) - times.begin());
                if (S < V) {
                    compute_segment_features(
                        {S, V, from, w.t0}, side, series, trades, snapshots, lag,
                        std::span<float, kSegmentFeatureCount>(g.pre_windows.data() + e * kSegmentFeatureCount,
                                                               kSegmentFeatureCount));
                }
            }
            // Row e of both tables belongs to the same episode.
            g.segment_rows = g.pre_window_rows = episodes.size();
        }
    }
    return result;
}

ObservableOrderResult compute_observable_order_metrics(std::string_view code, int64_t date,
                                                       const ObservableOrderParams& params) {
    // Tested here as well, so a wrong q is refused before the files are read.
    require_quantile(params.q);
    // Cancellations dropped, the afternoon adjusted, both files read whole.
    const bool with_retreat = false, with_high_low_limited = false, afternoon = true;
    const std::string trade_path = trade_file_path(code, date);
    const auto trades = read_trade_file(trade_path, with_retreat, afternoon, kNeverMap);
    // trades_in and per_second rely on this order, as do the searches over snapshot times, so both
    // lists are checked before use. The trade file is handled first, so its failure is the one
    // reported when both files are unusable.
    require_time_order(trades, trade_path, with_retreat, afternoon);
    const std::string market_path = market_file_path(code, date);
    const auto snapshots = read_market_file(market_path, with_high_low_limited, afternoon, kNeverMap);
    require_time_order(snapshots, market_path, with_high_low_limited, afternoon);
    return compute_observable_order_metrics(trades, snapshots, params);
}

}  // namespace korvanta::level2
