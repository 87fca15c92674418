/*
 * Turns minute data into one feature row and one micro row per stock, for each segment and day.
 * minute_segment_series loops over segments, then days, and hands each day block to
 * segment_day_matrices, which checks the bounds once and then reads every stock through a
 * StockMinutes view. day_features and micro_metrics each write straight into their stock's row of
 * a zero-filled matrix. The two treat gaps differently: feature sums skip non-finite values, while
 * micro sums let a NaN spread to the metrics built on them.
 */
#include "themes/theme_cluster_minute.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::themes {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The values of one stock's fields over the segment's minutes.
class StockMinutes {
public:
    StockMinutes(std::span<const double> day, size_t n_stocks, size_t n_fields, size_t stock, size_t start, size_t end)
        : day_(day), n_stocks_(n_stocks), n_fields_(n_fields), stock_(stock), start_(start), end_(end) {}

    // Unchecked index; the size test in segment_day_matrices covers it. With 3 stocks and 20
    // fields, minute 2, stock 1, field 4 sits at (2 * 3 + 1) * 20 + 4 = 144.
    double at(size_t minute, size_t field) const { return day_[(minute * n_stocks_ + stock_) * n_fields_ + field]; }
    size_t start() const { return start_; }
    size_t end() const { return end_; }
    size_t length() const { return end_ - start_; }

    // With no finite value the sum is 0, not NaN, hence the > 0 tests before the logarithms in
    // day_features.
    double finite_sum(size_t f) const {
        double s = 0.0;
        for (size_t m = start_; m < end_; ++m)
            if (std::isfinite(at(m, f))) s += at(m, f);
        return s;
    }
    double plain_sum(size_t f) const {
        double s = 0.0;
        for (size_t m = start_; m < end_; ++m) s += at(m, f);
        return s;
    }
    double finite_mean(size_t f) const {
        double s = 0.0;
        size_t n = 0;
        for (size_t m = start_; m < end_; ++m)
            if (std::isfinite(at(m, f))) s += at(m, f), ++n;
        return n ? s / static_cast<double>(n) : kNaN;
    }
    // The latest minute at which field f is finite, or `end` when none is.
    size_t last_finite_minute(size_t f) const {
        // m stays one above the minute it examines, so the unsigned counter can stop at start_ = 0
        // without wrapping.
        for (size_t m = end_; m > start_; --m)
            if (std::isfinite(at(m - 1, f))) return m - 1;
        return end_;
    }
    // Log returns of consecutive positive closes (field 1).
    std::vector<double> log_returns() const {
        std::vector<double> r;
        for (size_t m = start_; m + 1 < end_; ++m) {
            // A NaN or non-positive close drops both pairs it belongs to, and the gap is not
            // bridged: closes 10, NaN, 11, 12 give only log(12 / 11).
            const double a = at(m, 1), b = at(m + 1, 1);
            if (a > 0 && b > 0) r.push_back(std::log(b / a));
        }
        return r;
    }

private:
    std::span<const double> day_;
    size_t n_stocks_, n_fields_, stock_, start_, end_;
};

struct Moments {
    double mean = 0.0, std = 0.0;
};
// Needs a non-empty vector, since it divides by the size. Returns 0.01 and 0.03 give mean 0.02 and
// deviation 0.01.
Moments population_moments(const std::vector<double>& r) {
    Moments m;
    for (double v : r) m.mean += v;
    m.mean /= static_cast<double>(r.size());
    double squares = 0.0;
    for (double v : r) squares += (v - m.mean) * (v - m.mean);
    m.std = std::sqrt(squares / static_cast<double>(r.size()));
    return m;
}

// out[1] and out[5] are written only when there are enough returns; otherwise they keep the 0 the
// caller put there.
void day_features(const StockMinutes& x, double* out) {
    const double open = x.at(x.start(), 0);
    const size_t close_minute = x.last_finite_minute(1);
    const double close = close_minute < x.end() ? x.at(close_minute, 1) : kNaN;
    // The open comes from the segment's first minute alone, and a NaN there fails open > 0. Open
    // 10 with last finite close 10.5 gives 0.05.
    out[0] = (open > 0 && !std::isnan(close)) ? close / open - 1.0 : kNaN;

    const std::vector<double> r = x.length() >= 2 ? x.log_returns() : std::vector<double>{};
    if (r.size() >= 2) out[1] = population_moments(r).std;

    const double amount = x.finite_sum(2);
    out[2] = amount > 0 ? std::log(amount) : kNaN;
    out[3] = x.finite_sum(4) / (amount + 1e-10);
    const double trades = x.finite_sum(6) + x.finite_sum(7);
    out[4] = (amount > 0 && trades > 0) ? std::log(amount / trades) : kNaN;

    if (x.length() >= 3 && r.size() >= 3) {
        const Moments m = population_moments(r);
        // Returns that hardly vary would make z blow up, so their skewness stays 0.
        if (m.std > 1e-10) {
            double cubes = 0.0;
            for (double v : r) {
                const double z = (v - m.mean) / m.std;
                cubes += z * z * z;
            }
            out[5] = cubes / static_cast<double>(r.size());
        }
    }
    const double up = x.finite_sum(10), down = x.finite_sum(11);
    // Without any movement on either side the share is the neutral 0.5; up 30 and down 10 give
    // 0.75.
    out[6] = up + down > 0 ? up / (up + down) : 0.5;
    out[7] = x.finite_mean(12);
    out[8] = x.finite_mean(13);
    out[9] = x.finite_mean(16) - x.finite_mean(17);
    size_t last = x.last_finite_minute(18);
    // With no finite value the last minute is read anyway, so out[10] carries its non-finite
    // value; out[11] comes from the same minute.
    if (last == x.end()) last = x.end() - 1;
    out[10] = x.at(last, 18);
    out[11] = x.at(last, 19);
}

void micro_metrics(const StockMinutes& x, double* out) {
    // Only the fields listed in the loop below are filled. A formula that uses another field must
    // add it to that list, or it reads an uninitialised value.
    double s[20];
    for (size_t f : {2, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17}) s[f] = x.plain_sum(f);
    const double amount = s[2] + 1e-10;
    out[0] = s[4] / amount;
    out[1] = (s[4] - s[5]) / amount;
    const double volume = s[8] + s[9], trades = s[6] + s[7];
    out[2] = (volume > 0 && trades > 0) ? std::log(volume / trades) : kNaN;
    out[3] = (s[13] - s[12]) / (s[12] + s[13] + 1e-10);
    out[4] = (s[14] - s[15]) / (s[14] + s[15] + 1e-10);
    const double length = static_cast<double>(x.length());
    // Divides by the full segment length, unlike finite_mean, which counts finite minutes only.
    out[5] = s[16] / length - s[17] / length;
    out[6] = s[8] / (s[8] + s[9] + 1e-10);
    // Amount above the (upper) median minute amount, as a share of the total.
    std::vector<double> sorted;
    for (size_t m = x.start(); m < x.end(); ++m) sorted.push_back(x.at(m, 2));
    sort_nan_last(sorted);
    // Amounts 1, 2, 3, 10 give tau = 3 (index 2). The strict comparison below then keeps only 10,
    // a share of 10 / 16 = 0.625; equal amounts in every minute give 0.
    const double tau = sorted[sorted.size() / 2];
    double above = 0.0;
    for (size_t m = x.start(); m < x.end(); ++m)
        if (x.at(m, 2) > tau) above += x.at(m, 2);
    out[7] = above / amount;
}

}  // namespace

SegmentDayMatrices segment_day_matrices(std::span<const double> day_block, size_t n_minutes, size_t n_stocks,
                                        size_t n_fields, size_t start, size_t end) {
    // start < end also guarantees at least one minute, which the first-minute open, the end - 1
    // fallback and the median lookup rely on.
    if (!(start < end && end <= n_minutes) || n_fields < kFromMinuteFields ||
        day_block.size() < n_minutes * n_stocks * n_fields)
        throw_value("segment outside the minute block");
    SegmentDayMatrices out;
    out.features.assign(n_stocks * kSegmentFeatureColumns, 0.0);
    out.micro.assign(n_stocks * kSegmentMicroColumns, 0.0);
    for (size_t s = 0; s < n_stocks; ++s) {
        const StockMinutes x(day_block, n_stocks, n_fields, s, start, end);
        day_features(x, out.features.data() + s * kSegmentFeatureColumns);
        micro_metrics(x, out.micro.data() + s * kSegmentMicroColumns);
    }
    return out;
}

std::vector<DaySeries> minute_segment_series(const MinuteBlock& block, std::span<const std::string> names,
                                             std::span<const SegmentBounds> bounds) {
    const MinuteShape& shape = block.shape();
    std::vector<DaySeries> out;
    for (size_t i = 0; i < bounds.size(); ++i) {
        DaySeries series;
        // names is indexed in step with bounds, so it needs at least as many entries.
        series.name = names[i];
        for (size_t d = 0; d < shape.n_days; ++d) {
            SegmentDayMatrices m = segment_day_matrices(block.day(d), shape.n_minutes, shape.n_stocks,
                                                        shape.n_fields, bounds[i].start, bounds[i].end);
            series.features.push_back({std::move(m.features), shape.n_stocks, kSegmentFeatureColumns});
            series.micro.push_back({std::move(m.micro), shape.n_stocks, kSegmentMicroColumns});
        }
        out.push_back(std::move(series));
    }
    return out;
}

}  // namespace korvanta::themes
