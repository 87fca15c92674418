/*
 * Reduces per-trade values to single factors and supplies the time-window and sequence statistics
 * used beside them. One pass over the finite values feeds both the mean and the deviation, and
 * ratios go through a common clamp, so non-finite input ends as 0.0 there. The forward tables are
 * filled by one sweep per horizon, which relies on ascending stamps. Event synchrony, transfer
 * entropy and phrase counting work on their arguments alone, and no function keeps state between
 * calls.
 */
#include "agents/agent_validation/factor_pieces.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/halving_search.hpp"
#include "core/numeric.hpp"

namespace korvanta::agents::validation {

namespace {

struct FiniteSum {
    double sum = 0.0;
    size_t count = 0;
};

// Sum and count are taken together so that both callers divide by the number of values really
// added, not by the length of the span.
FiniteSum finite_sum(std::span<const double> x) noexcept {
    FiniteSum total;
    for (double v : x) {
        if (std::isfinite(v)) {
            total.sum += v;
            ++total.count;
        }
    }
    return total;
}

}  // namespace

double mean_finite(std::span<const double> x) noexcept {
    const FiniteSum total = finite_sum(x);
    return total.count == 0 ? 0.0 : total.sum / static_cast<double>(total.count);
}

double safe_std(std::span<const double> x) noexcept {
    if (x.size() < 2) return 0.0;
    const FiniteSum total = finite_sum(x);
    // The size test above does not cover this case: {1, 3, NaN} has three elements but n = 2,
    // giving mean 2, squares 2 and deviation 1.
    if (total.count < 2) return 0.0;
    const double n = static_cast<double>(total.count);
    const double mean = total.sum / n;
    double squares = 0.0;
    for (double v : x) {
        if (std::isfinite(v)) squares += (v - mean) * (v - mean);
    }
    return std::sqrt(squares / n);
}

double clamp100(double x) noexcept {
    // An infinite x gives 0.0, not a bound. The finiteness test has to come first because
    // std::clamp would hand a NaN back unchanged.
    return std::isfinite(x) ? std::clamp(x, -100.0, 100.0) : 0.0;
}

double guarded_ratio(double num, double den) noexcept {
    // A non-finite num needs no test here, since the quotient is then non-finite and clamp100
    // turns it into 0.0. With num 5 and den 0.01 the quotient 500 is cut to 100.
    if (!std::isfinite(den) || std::fabs(den) < 1e-15) return 0.0;
    return clamp100(num / den);
}

int64_t seconds_to_ns(double seconds) noexcept {
    return saturating_cast<int64_t>(seconds * 1e9);
}

ForwardTables build_forward_tables(std::span<const int64_t> stamps,
                                   std::span<const double> prices,
                                   std::span<const double> horizons_sec) {
    const size_t n = std::min(stamps.size(), prices.size());
    ForwardTables tables;
    tables.prices.reserve(horizons_sec.size());
    tables.positions.reserve(horizons_sec.size());
    for (double horizon : horizons_sec) {
        const int64_t h_ns = seconds_to_ns(horizon);
        std::vector<double> row_prices(n, std::numeric_limits<double>::quiet_NaN());
        std::vector<uint64_t> row_positions(n, kNoTrade);
        // j is not reset per trade: with ascending stamps the targets never decrease, so the sweep
        // is linear. For stamps 0 s, 1 s, 3 s and a 1 s horizon the positions are 1, 2 and none.
        size_t j = 0;
        for (size_t i = 0; i < n; ++i) {
            const int64_t target = saturating_add(stamps[i], h_ns);
            while (j < n && stamps[j] < target) ++j;
            // Later targets are at least as large, so the remaining rows can keep their NaN and
            // kNoTrade defaults.
            if (j == n) break;
            row_prices[i] = prices[j];
            row_positions[i] = j;
        }
        tables.prices.push_back(std::move(row_prices));
        tables.positions.push_back(std::move(row_positions));
    }
    return tables;
}

std::optional<size_t> find_horizon(std::span<const double> horizons_sec, double seconds) noexcept {
    for (size_t j = 0; j < horizons_sec.size(); ++j) {
        if (std::fabs(horizons_sec[j] - seconds) < 1e-9) return j;
    }
    return std::nullopt;
}

size_t lower_position(std::span<const int64_t> stamps, int64_t x) noexcept {
    return halving::lower_position(stamps, x);
}

size_t upper_position(std::span<const int64_t> stamps, int64_t x) noexcept {
    return halving::upper_position(stamps, x);
}

double event_sync_q(std::span<const int64_t> a, std::span<const int64_t> b) noexcept {
    if (a.empty() || b.empty()) return 0.0;
    constexpr int64_t kMinTau = 1'000'000;  // one millisecond
    int64_t gap = std::numeric_limits<int64_t>::max();
    for (size_t k = 1; k < a.size(); ++k) gap = std::min(gap, saturating_sub(a[k], a[k - 1]));
    int64_t tau = gap / 2;
    // Repeated stamps in a make the gap 0, and this floor still leaves a usable tolerance. Gaps of
    // 10 ms and 4 ms give tau = 2 ms.
    if (tau <= kMinTau) tau = kMinTau;

    size_t coincidences = 0;
    for (int64_t event : a) {
        // In ascending b the nearest event is either the first one not below the event or its left
        // neighbour, so two comparisons are enough.
        const size_t below = static_cast<size_t>(std::lower_bound(b.begin(), b.end(), event) - b.begin());
        uint64_t distance = std::numeric_limits<uint64_t>::max();
        if (below < b.size() && b[below] == event) {
            distance = 0;
        } else {
            if (below > 0) distance = std::min(distance, abs_difference(event, b[below - 1]));
            if (below < b.size()) distance = std::min(distance, abs_difference(b[below], event));
        }
        if (distance <= static_cast<uint64_t>(tau)) ++coincidences;
    }

    int64_t span = saturating_sub(b.back(), b.front());
    // Keeps the division below defined when all events of b share one stamp.
    if (span < 2) span = 1;
    const double expected = (static_cast<double>(b.size()) / static_cast<double>(span)) *
                            (static_cast<double>(a.size()) * 2.0 * static_cast<double>(tau)) / 1e9;
    return (static_cast<double>(coincidences) - expected) / std::sqrt(std::max(expected, 1.0));
}

namespace {

// Level index 0, 1, 2 for -1, 0, +1; NaN falls into the middle level.
int level_of(double v) noexcept {
    if (v > 0.3) return 2;
    if (v < -0.3) return 0;
    return 1;
}

}  // namespace

double transfer_entropy_dir(std::span<const double> source,
                            std::span<const double> target) noexcept {
    const size_t n = std::min(source.size(), target.size());
    if (n < 20) return 0.0;
    std::array<double, 27> triple{};  // (y1, y0, x0)
    std::array<double, 9> past{};     // (y0, x0)
    std::array<double, 9> own{};      // (y1, y0)
    std::array<double, 3> prior{};    // y0
    for (size_t t = 1; t < n; ++t) {
        const int y1 = level_of(target[t]);
        const int y0 = level_of(target[t - 1]);
        const int x0 = level_of(source[t - 1]);
        // The three levels are packed as base-3 digits: y1 = 2, y0 = 1, x0 = 0 lands in cell (2 *
        // 3 + 1) * 3 + 0 = 21. The loops further down must use the same packing.
        triple[(y1 * 3 + y0) * 3 + x0] += 1.0;
        past[y0 * 3 + x0] += 1.0;
        own[y1 * 3 + y0] += 1.0;
        prior[y0] += 1.0;
    }
    const double observations = static_cast<double>(n - 1);
    double te = 0.0;
    for (int y1 = 0; y1 < 3; ++y1) {
        for (int y0 = 0; y0 < 3; ++y0) {
            for (int x0 = 0; x0 < 3; ++x0) {
                const double c = triple[(y1 * 3 + y0) * 3 + x0];
                // Besides avoiding log(0), this protects the divisions: a step counted in triple
                // was also counted in past, own and prior, so their cells are at least 1 here.
                if (c == 0.0) continue;
                const double with_source = c / past[y0 * 3 + x0];
                const double without = own[y1 * 3 + y0] / prior[y0];
                if (with_source > 0.0 && without > 0.0) {
                    te += (c / observations) * std::log(with_source / without);
                }
            }
        }
    }
    // Rounding can leave a tiny negative sum when the source adds no information.
    return te > 0.0 ? te : 0.0;
}

size_t lz_phrase_count(std::span<const uint8_t> w) {
    const size_t n = w.size();
    if (n == 0) return 0;
    // Whether w[i .. i + len - 1] occurs at some start before i.
    const auto seen_before = [&](size_t i, size_t len) {
        // The earlier copy may run past i and overlap the phrase itself. In 1 1 1 the phrase
        // starting at index 1 matches from index 0 at length 2.
        for (size_t j = 0; j < i; ++j)
            if (std::equal(w.begin() + j, w.begin() + j + len, w.begin() + i)) return true;
        return false;
    };
    size_t count = 0, i = 0;
    while (true) {
        size_t len = 1;
        while (seen_before(i, len)) {
            ++len;
            // The sequence ended while the phrase still had an earlier copy, so the unfinished
            // tail counts as one phrase: 1 1 1 gives 2. Returning here also keeps seen_before from
            // reading past the end.
            if (i + len > n) return count + 1;
        }
        ++count;
        i += len;
        if (i + len > n) return count + 1;
    }
}

}  // namespace korvanta::agents::validation
