// The temporal morphology of the trades within an event: attack skewness,
// peak latency, courage acceleration and rhythm entropy.
#include "large_orders/allo_microstructure.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"
#include "error.hpp"
#include "large_orders/allo_detail.hpp"

namespace korvanta::large_orders {

using namespace detail;

namespace {

// Third central moment over the variance to the power 1.5, both divided by n. Offsets 0, 0, 3 have
// mean 1, variance 2 and third moment 2, so the result is 2 / 2^1.5, about 0.71.
double attack_skewness(std::span<const AlloTrade> trades, std::span<const size_t> pos, int64_t start) {
    const size_t n = pos.size();
    if (n < 3) return 0.0;
    const double count = static_cast<double>(n);
    double sum = 0.0;
    for (size_t p : pos) sum += nanos_between(start, trades[p].exchtime);
    const double mu = sum / count;
    double m2 = 0.0, m3 = 0.0;
    for (size_t p : pos) {
        const double d = nanos_between(start, trades[p].exchtime) - mu;
        m2 += d * d;
        m3 += d * d * d;
    }
    const double var = m2 / count;
    // Trades that all share one time have no spread, and the quotient below would be 0 / 0.
    if (var < kGuard) return 0.0;
    return (m3 / count) / std::pow(var, 1.5);
}

double peak_latency_ratio(std::span<const AlloTrade> trades, std::span<const size_t> pos, int64_t start,
                          double duration) {
    double best = 0.0;
    int64_t at = start;
    for (size_t p : pos)
        if (trades[p].volume > best) {
            best = trades[p].volume;
            at = trades[p].exchtime;
        }
    return nanos_between(start, at) / duration;
}

// Pearson correlation of a trade's rank within the event with its volume, so volumes 1, 2, 3 give
// 1 and 3, 2, 1 give -1. The caller must rule out an empty `pos`, which would divide by zero here.
double courage_acceleration(std::span<const AlloTrade> trades, std::span<const size_t> pos) {
    const size_t n = pos.size();
    if (n == 1) return 0.0;
    const double count = static_cast<double>(n);
    double sx = 0.0, sy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sx += static_cast<double>(i);
        sy += trades[pos[i]].volume;
    }
    const double mx = sx / count, my = sy / count;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i) - mx;
        const double dy = trades[pos[i]].volume - my;
        sxy += dy * dx;
        sxx += dx * dx;
        syy += dy * dy;
    }
    if (sxx < kGuard || syy < kGuard) return 0.0;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

double rhythm_entropy(std::span<const AlloTrade> trades, std::span<const size_t> pos) {
    const size_t n = pos.size();
    if (n < 2) return 0.0;
    std::vector<double> gaps(n - 1);
    for (size_t j = 0; j + 1 < n; ++j) gaps[j] = nanos_between(trades[pos[j]].exchtime, trades[pos[j + 1]].exchtime);
    const auto [lo_it, hi_it] = std::minmax_element(gaps.begin(), gaps.end());
    const double lo = *lo_it, hi = *hi_it;
    // Equal gaps would make the bin width zero; a perfectly even rhythm counts as zero entropy.
    if (std::fabs(hi - lo) < kGuard) return 0.0;
    const double width = (hi - lo) / 10.0;
    std::array<size_t, 10> bins{};
    for (double g : gaps) {
        const uint64_t b = saturating_cast<uint64_t>(std::floor((g - lo) / width));
        // The largest gap lands one past the end: for gaps from 0 to 100 the width is 10, 35 goes
        // to bin 3, and 100 gives 10, which is clamped to 9.
        ++bins[std::min<uint64_t>(b, 9)];
    }
    const double m = static_cast<double>(gaps.size());
    double h = 0.0;
    for (size_t c : bins)
        if (c > 0) {
            const double p = static_cast<double>(c) / m;
            h -= p * std::log(p);
        }
    return h;
}

}  // namespace

Morphology compute_temporal_morphology(std::span<const AlloTrade> trades, std::span<const size_t> positions,
                                       int64_t start_time, int64_t end_time) {
    // The helpers index `trades` without checks of their own, so every position is verified before
    // any of them runs.
    for (size_t p : positions)
        if (p >= trades.size()) throw_internal("trade position outside the day's trades");
    if (positions.empty() || WideTime(end_time) - WideTime(start_time) <= 0) return {};
    const double duration = nanos_between(start_time, end_time);
    return {attack_skewness(trades, positions, start_time),
            peak_latency_ratio(trades, positions, start_time, duration), courage_acceleration(trades, positions),
            rhythm_entropy(trades, positions)};
}

}  // namespace korvanta::large_orders
