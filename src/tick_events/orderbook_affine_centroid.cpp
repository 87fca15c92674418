/*
 * Turns order-book snapshots into series describing how volume is spread around the mid price, and
 * condenses a series into summary numbers. For each snapshot the usable levels of both sides are
 * gathered into a Side, whose volume-weighted centroid and total feed most of the output slots. A
 * slot that cannot be computed stays NaN, so the series remain aligned with the snapshots. The
 * summary works separately on a single series and drops non-finite values first.
 */
#include "tick_events/orderbook_affine_centroid.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::tick_events {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kLevels = 10;
constexpr std::array<double, 4> kSliceHalfWidths{0.01, 0.03, 0.05, 0.1};

struct Side {
    std::vector<double> price, volume;  // valid levels in level order
    double total = 0.0;
    // Needs at least one valid level, as total would otherwise be 0; the caller checks this.
    // Prices 10 and 9 with volumes 1 and 3 give 37 / 4 = 9.25.
    double centroid() const {
        double pv = 0.0;
        for (size_t k = 0; k < price.size(); ++k) pv += price[k] * volume[k];
        return pv / total;
    }
};

// Valid levels: positive price and positive volume; a positive price needs
// its volume.
Side valid_levels(const std::vector<double>& prices, const std::vector<double>& vols, const char* side) {
    Side s;
    const size_t levels = std::min(prices.size(), kLevels);
    for (size_t m = 0; m < levels; ++m) {
        // The negated test also skips a NaN price. It comes before the volume lookup, so unused
        // levels padded with zero prices need no volume.
        if (!(prices[m] > 0)) continue;
        if (m >= vols.size())
            throw_value(std::string(side) + " volumes hold no value at level " + std::to_string(m + 1));
        if (!(vols[m] > 0)) continue;
        s.price.push_back(prices[m]);
        s.volume.push_back(vols[m]);
        s.total += vols[m];
    }
    return s;
}

// Lies between -1 and 1 for non-negative volumes with a positive sum: 30 against 10 gives 0.5.
double imbalance(double b, double a) { return (b - a) / (b + a); }

double level_volume(const std::vector<double>& vols, size_t m, const char* side) {
    if (m >= vols.size())
        throw_value(std::string(side) + " volumes hold no value at level " + std::to_string(m + 1));
    return vols[m];
}

// Centroid offset using only levels within d of mid, in units of d. A side with no volume in reach
// counts as sitting at mid, so it pulls neither way; with both sides out of reach the result is
// NaN. For mid 10, d 0.1 and side centroids 9.96 and 10.02, the result is (9.99 - 10) / 0.1 =
// -0.1.
double slice_centroid(const Side& bid, const Side& ask, double mid, double d) {
    double vb = 0.0, pvb = 0.0, va = 0.0, pva = 0.0;
    for (size_t k = 0; k < bid.price.size(); ++k)
        if (bid.price[k] >= mid + (-d)) {
            vb += bid.volume[k];
            pvb += bid.price[k] * bid.volume[k];
        }
    for (size_t k = 0; k < ask.price.size(); ++k)
        if (ask.price[k] <= mid + d) {
            va += ask.volume[k];
            pva += ask.price[k] * ask.volume[k];
        }
    if (!(vb + va > 0)) return kNaN;
    const double sb = vb > 0 ? pvb / vb : mid;
    const double sa = va > 0 ? pva / va : mid;
    return ((sb + sa) * 0.5 - mid) / d;
}

}  // namespace

std::vector<std::vector<double>> compute_affine_centroid(const Snapshots& bid_prices, const Snapshots& bid_vols,
                                                         const Snapshots& ask_prices, const Snapshots& ask_vols) {
    const size_t n = bid_prices.size();
    // Longer inputs are accepted, and their rows past n are not read.
    if (bid_vols.size() < n || ask_prices.size() < n || ask_vols.size() < n)
        throw_value("bid_vols, ask_prices and ask_vols must hold a row for every snapshot of bid_prices");
    std::vector<std::vector<double>> out(kCentroidSeries);
    for (auto& series : out) series.reserve(n);
    std::array<double, kCentroidSeries> row;
    for (size_t t = 0; t < n; ++t) {
        // The row buffer is shared by all snapshots, so it is reset to keep values of the previous
        // one from leaking in.
        row.fill(kNaN);
        const auto &bp = bid_prices[t], &bv = bid_vols[t], &ap = ask_prices[t], &av = ask_vols[t];
        // A NaN first price passes this test; slots built on mid then come out NaN, while volume
        // imbalances can still be computed.
        if (!bp.empty() && !ap.empty() && !(bp[0] <= 0) && !(ap[0] <= 0)) {
            const Side bid = valid_levels(bp, bv, "bid");
            const Side ask = valid_levels(ap, av, "ask");
            if (!bid.price.empty() && !ask.price.empty()) {
                const double mid = (bp[0] + ap[0]) * 0.5;
                const double cb = bid.centroid(), ca = ask.centroid();
                row[0] = (cb + ca) * 0.5 - mid;
                row[1] = row[0] / mid;
                row[2] = cb - mid;
                row[3] = ca - mid;
                // valid_levels does not look up the volume of a level whose price is NaN, so the
                // length is checked again here.
                const double b1 = level_volume(bv, 0, "bid"), a1 = level_volume(av, 0, "ask");
                row[4] = b1 + a1 > 0 ? imbalance(b1, a1) : kNaN;
                row[5] = imbalance(bid.total, ask.total);
                // Slots 6 to 11 hold the imbalance of levels 1 to 6; a level missing or without
                // positive volume on either side leaves NaN.
                for (size_t m = 0; m < 6; ++m)
                    if (m < bv.size() && m < av.size() && bv[m] > 0 && av[m] > 0) row[6 + m] = imbalance(bv[m], av[m]);
                row[12] = ap[0] - bp[0];
                row[13] = bid.total + ask.total;
                for (size_t s = 0; s < kSliceHalfWidths.size(); ++s)
                    row[14 + s] = slice_centroid(bid, ask, mid, kSliceHalfWidths[s]);
            }
        }
        for (size_t c = 0; c < kCentroidSeries; ++c) out[c].push_back(row[c]);
    }
    return out;
}

std::vector<double> compute_ts_stats(std::span<const double> series) {
    std::vector<double> x;
    x.reserve(series.size());
    for (double v : series)
        if (std::isfinite(v)) x.push_back(v);
    const size_t n = x.size();
    if (n < 5) return {};
    const MeanSd all = population_mean_sd(x);
    double abs_sum = 0.0;
    size_t positive = 0;
    for (double v : x) {
        abs_sum += std::fabs(v);
        positive += v > 0;
    }
    const double nd = static_cast<double>(n);
    // With n = 11, k is 3: early covers indexes 0 to 2 and late covers 6 to 8. With n = 5, k is 1,
    // too few for a deviation, so both come out NaN.
    const size_t k = n / 3;
    const std::span<const double> xs(x);
    const MeanSd early = population_mean_sd(xs.subspan(0, k)), late = population_mean_sd(xs.subspan(2 * k, k));
    return {all.mean, all.sd, abs_sum / nd, static_cast<double>(positive) / nd,
            early.mean, k >= 2 ? early.sd : kNaN, late.mean, k >= 2 ? late.sd : kNaN};
}

}  // namespace korvanta::tick_events
