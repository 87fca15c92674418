/*
 * Turns trades and snapshots into one row of numbers per snapshot, side and price level,
 * describing the trades that consumed orders already resting there. prepare_snapshot_starts walks
 * both time series once and records, per snapshot, where its trades begin and the highest order
 * numbers seen. fill_lifecycle takes those starts, gathers matching trades into a reused buffer
 * and reduces their volumes and order numbers to moments and correlations. The starts must come
 * from the same trades and snapshots, both ascending in time, and the output must hold NaN
 * beforehand, because a row without matches leaves ten cells unwritten.
 */
#include "level2/limit_order_lifecycle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "error.hpp"

namespace korvanta::limit_order_lifecycle {

const LifecycleVariant kLifecycleVariant{"ticks_array需要至少7列"};

namespace {

constexpr int32_t kBuyerInitiated = 66;
constexpr int32_t kSellerInitiated = 83;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Positions inside one output row: three identify the row and twelve are features. Their count
// must stay equal to kFeatureColumns, which sets the row stride.
enum Column : size_t {
    kTimestamp,
    kSideFlag,
    kLevelIndex,
    kVolSum,
    kVolMean,
    kVolStd,
    kVolSkew,
    kVolAutocorr,
    kVolTrend,
    kIdCount,
    kIdSpan,
    kIdMeanDiff,
    kIdStdDiff,
    kIdSkewDiff,
    kIdTrend,
};

// Pearson correlation of x(i) and y(i), i < n, each from its own mean; NaN
// when either sum of squared deviations is exactly 0.
template <class X, class Y>
double pearson(size_t n, X x, Y y) {
    const double count = static_cast<double>(n);
    double sx = 0.0, sy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sx += x(i);
        sy += y(i);
    }
    const double mx = sx / count, my = sy / count;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = x(i) - mx, dy = y(i) - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    if (sxx == 0.0 || syy == 0.0) return kNaN;
    return sxy / std::sqrt(sxx * syy);
}

struct Moments {
    double sum;
    double mean;
    double stdev;  // population form; NaN for fewer than 2 values
    double skew;  // NaN for fewer than 3 values or a zero or non-finite std
};

Moments moments(std::span<const double> x) {
    const size_t n = x.size();
    const double count = static_cast<double>(n);
    Moments m{0.0, 0.0, kNaN, kNaN};
    for (double v : x) m.sum += v;
    m.mean = m.sum / count;
    if (n < 2) return m;
    double s2 = 0.0, s3 = 0.0;
    for (double v : x) {
        const double d = v - m.mean;
        s2 += d * d;
        s3 += d * d * d;
    }
    m.stdev = std::sqrt(s2 / count);
    // For 1, 1, 4 the mean is 2, both sums are 6, the deviation is 1.414 and the skew 2 / 2.828 =
    // 0.707.
    if (n >= 3 && m.stdev != 0.0 && std::isfinite(m.stdev))
        m.skew = (s3 / count) / (m.stdev * m.stdev * m.stdev);
    return m;
}

double lag1_autocorr(std::span<const double> x) {
    // Three values give two overlapping pairs, the fewest that can show any spread.
    if (x.size() < 3) return kNaN;
    return pearson(
        x.size() - 1, [&](size_t i) { return x[i]; }, [&](size_t i) { return x[i + 1]; });
}

// The trades after a snapshot that hit orders resting at one level.
struct Matches {
    std::vector<double> volumes;
    std::vector<double> orders;

    void clear() {
        volumes.clear();
        orders.clear();
    }
};

// Scans from the snapshot's first trade until the price leaves the level
// (below a bid price, above an ask price); trades at exactly the price on
// the passive side whose order number is at most `max_order` match.
void collect_matches(const Ticks& ticks, size_t first, bool bid, double price, int64_t max_order, Matches& out) {
    out.clear();
    const int32_t aggressor = bid ? kSellerInitiated : kBuyerInitiated;
    const std::vector<int64_t>& passive_orders = bid ? ticks.bid_order : ticks.ask_order;
    for (size_t j = first; j < ticks.size(); ++j) {
        const double p = ticks.price[j];
        // Tested before the flag, so a trade through the level ends the scan whichever side
        // started it. For a bid at 10.00 and trades at 10.01, 10.00, 9.99, 10.00, the first is
        // skipped, the second can match, the third stops the scan and the fourth is not reached.
        if (bid ? p < price : p > price) break;
        if (p != price) continue;
        if (ticks.flag[j] != aggressor || passive_orders[j] > max_order) continue;
        out.volumes.push_back(ticks.volume[j]);
        out.orders.push_back(static_cast<double>(passive_orders[j]));
    }
}

void write_features(const Matches& m, int64_t max_order, std::span<double> row, std::vector<double>& distances) {
    const size_t n = m.volumes.size();
    if (n == 0) {
        row[kVolSum] = 0.0;
        row[kIdCount] = 0.0;
        return;
    }
    const Moments vol = moments(m.volumes);
    row[kVolSum] = vol.sum;
    row[kVolMean] = vol.mean;
    row[kVolStd] = vol.stdev;
    row[kVolSkew] = vol.skew;
    row[kVolAutocorr] = lag1_autocorr(m.volumes);
    row[kVolTrend] = trend_corr(m.volumes);
    row[kIdCount] = static_cast<double>(n);

    // Distances below the side's highest order number at the snapshot.
    distances.clear();
    // With max_order 500, orders 480 and 495 give distances 20 and 5, so the span is 15 and the
    // mean 12.5.
    for (double order : m.orders) distances.push_back(static_cast<double>(max_order) - order);
    const auto [lo, hi] = std::minmax_element(distances.begin(), distances.end());
    row[kIdSpan] = n >= 2 ? *hi - *lo : 0.0;
    const Moments id = moments(distances);
    row[kIdMeanDiff] = id.mean;
    row[kIdStdDiff] = id.stdev;
    row[kIdSkewDiff] = id.skew;
    // Uses the order numbers, not the distances, so 480 then 495 gives +1; the distances would
    // flip the sign.
    row[kIdTrend] = trend_corr(m.orders);
}

}  // namespace

void check_column_counts(size_t tick_columns, size_t snapshot_columns, const LifecycleVariant& variant) {
    if (tick_columns < kTickColumns) throw_value(variant.ticks_columns_message);
    if (snapshot_columns < kSnapshotColumns)
        throw_value("snaps_array需要至少41列 (exchtime + bid_prc1-10 + bid_vol1-10 + ask_prc1-10 + ask_vol1-10)");
}

void Ticks::reserve(size_t n) {
    time.reserve(n);
    price.reserve(n);
    volume.reserve(n);
    flag.reserve(n);
    ask_order.reserve(n);
    bid_order.reserve(n);
}

void Snapshots::reserve(size_t n) {
    time.reserve(n);
    bid_price.reserve(n * kLevels);
    ask_price.reserve(n * kLevels);
}

double trend_corr(std::span<const double> values) {
    if (values.size() < 2) return kNaN;
    return pearson(
        values.size(), [&](size_t i) { return values[i]; }, [](size_t i) { return static_cast<double>(i + 1); });
}

std::vector<SnapshotStart> prepare_snapshot_starts(const Ticks& ticks, std::span<const double> snapshot_times) {
    std::vector<SnapshotStart> starts;
    starts.reserve(snapshot_times.size());
    const size_t n = ticks.size();
    // Both maxima start at 0, so a side without an order number so far carries 0 and later
    // positive numbers on it count as new orders.
    int64_t max_bid = 0, max_ask = 0;
    auto take = [&](size_t j) {
        max_ask = std::max(max_ask, ticks.ask_order[j]);
        max_bid = std::max(max_bid, ticks.bid_order[j]);
    };
    size_t c = 0;
    for (double t : snapshot_times) {
        // A NaN time (of a trade or a snapshot) stops the cursor.
        for (; c < n && ticks.time[c] < t; ++c) take(c);
        // Recorded before the equal-time trades are consumed, so these count towards the maxima
        // and are also scanned for matches. With trades at 9, 10, 10, 11 and a snapshot at 10,
        // first is 1 and the maxima cover the first three trades.
        const size_t first = c;
        for (; c < n && ticks.time[c] == t; ++c) take(c);
        starts.push_back({first, max_bid, max_ask});
    }
    return starts;
}

void fill_lifecycle(const Ticks& ticks, const Snapshots& snaps, std::span<const SnapshotStart> starts,
                    std::span<double> out) {
    Matches matches;
    std::vector<double> distances;
    for (size_t k = 0; k < snaps.size(); ++k) {
        const SnapshotStart& start = starts[k];
        for (size_t side = 0; side < 2; ++side) {
            const bool bid = side == 0;
            const int64_t max_order = bid ? start.max_bid_order : start.max_ask_order;
            const double* prices = (bid ? snaps.bid_price : snaps.ask_price).data() + k * kLevels;
            for (size_t level = 1; level <= kLevels; ++level) {
                // Snapshot 2, ask side, level 3 is row 40 + 10 + 2 = 52, which starts at cell 780.
                const size_t r = k * kRowsPerSnapshot + side * kLevels + (level - 1);
                std::span<double> row = out.subspan(r * kFeatureColumns, kFeatureColumns);
                row[kTimestamp] = snaps.time[k];
                row[kSideFlag] = static_cast<double>(side);
                row[kLevelIndex] = static_cast<double>(level);
                // Needed because collect_matches is skipped when no trade is left to scan; the
                // previous level's matches would otherwise be written again.
                matches.clear();
                if (start.first_trade < ticks.size())
                    collect_matches(ticks, start.first_trade, bid, prices[level - 1], max_order, matches);
                write_features(matches, max_order, row, distances);
            }
        }
    }
}

}  // namespace korvanta::limit_order_lifecycle
