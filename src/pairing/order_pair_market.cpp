// Measures of the market around an order (Lempel-Ziv complexity, box-counting
// dimension, rescaled-range Hurst exponent, buy share of the turnover, and
// the variation of the intervals between trades) and their building blocks.
#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/numeric.hpp"
#include "pairing/order_pair_detail.hpp"

namespace korvanta::order_pair {

using namespace detail;

namespace detail {

namespace {

// Least-squares slope of y on x; 0 with fewer than two points or a
// degenerate denominator.
double least_squares_slope(std::span<const std::pair<double, double>> points) {
    if (points.size() < 2) return 0.0;
    const double n = static_cast<double>(points.size());
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (const auto& [x, y] : points) {
        sx += x;
        sy += y;
        sxy += x * y;
        sxx += x * x;
    }
    // The denominator is n squared times the variance of x, so it vanishes when all x coincide.
    // The points (0, 0) and (1, 2) give 2 * 1 - 1 * 1 = 1 here and a slope of (2 * 2 - 1 * 2) / 1
    // = 2.
    const double denominator = n * sxx - sx * sx;
    if (std::fabs(denominator) < 1e-12) return 0.0;
    return (n * sxy - sx * sy) / denominator;
}

// Grid index of a normalised coordinate: floor(v / eps) clamped to 0 .. k - 1.
uint64_t cell_index(double scaled, uint64_t k) {
    // The negated comparison also catches NaN, which must not reach the integer cast below, where
    // its conversion is undefined.
    if (k == 0 || !(scaled >= 0.0)) return 0;
    const double f = std::floor(scaled);
    const double last = static_cast<double>(k - 1);
    // Comparing as doubles before the cast sends huge or infinite values to the last cell too. The
    // coordinate 1.0 with k = 4 scales to 4.0 and lands in cell 3 instead of outside the grid.
    if (f >= last) return k - 1;
    return static_cast<uint64_t>(f);
}

// Points of a path normalised into the unit square, in storage of the caller.
struct UnitPath {
    const double* x;
    const double* y;
    size_t n;
};

// x needs room for times.size() values and y for prices.size(). The point count is taken from
// times, so prices must be at least as long.
UnitPath normalise(std::span<const double> times, std::span<const double> prices, double* x, double* y) {
    Extent t, p;
    for (double v : times) t.add(v);
    for (double v : prices) p.add(v);
    // The floor keeps the divisions finite when all times or all prices are equal; that axis then
    // maps to 0. Times 10, 15 and 20 become 0, 0.5 and 1.
    const double tr = std::fmax(t.range(), 1e-9), pr = std::fmax(p.range(), 1e-9);
    for (size_t i = 0; i < times.size(); ++i) x[i] = (times[i] - t.lo) / tr;
    for (size_t i = 0; i < prices.size(); ++i) y[i] = (prices[i] - p.lo) / pr;
    return {x, y, times.size()};
}

// Number of distinct cells of a k x k grid that the points occupy.
uint64_t occupied_cells(const UnitPath& path, uint64_t k) {
    const double kd = static_cast<double>(k);
    const double eps = 1.0 / kd;
    const size_t n = path.n;
    if (k == 0) return n > 0 ? 1 : 0;  // eps is infinite: every point in cell (0, 0)
    if (k <= 8) {  // k^2 <= 64 cells: one bit each
        // cell_index without branches, in blocks the compiler can vectorise.
        // For k = 2, 4, 8 the step 1 / k is exact and v / eps equals v * k.
        constexpr size_t kBlock = 128;
        const double last = kd - 1.0;
        // A power of two has a single set bit, so k & (k - 1) is zero. For 3, 5, 6 and 7 the
        // division by the rounded eps is kept, because v * k may round to the other side of a cell
        // border.
        const bool exact_step = (k & (k - 1)) == 0;
        // NaN fails q >= 0.0 and becomes 0, as in cell_index. The cast truncates, which equals
        // floor for values that are not negative.
        auto clamp = [last](double q) { return static_cast<int32_t>(std::min(q >= 0.0 ? q : 0.0, last)); };
        auto indices = [&](const double* v, size_t m, int32_t* out) {
            if (exact_step)
                for (size_t i = 0; i < m; ++i) out[i] = clamp(v[i] * kd);
            else
                for (size_t i = 0; i < m; ++i) out[i] = clamp(v[i] / eps);
        };
        uint64_t bits = 0;
        std::array<int32_t, kBlock> cx, cy;
        for (size_t from = 0; from < n; from += kBlock) {
            const size_t m = std::min(kBlock, n - from);
            indices(path.x + from, m, cx.data());
            indices(path.y + from, m, cy.data());
            // Cell (cx, cy) owns bit cx * k + cy: with k = 3 the cell (2, 1) is bit 7. With k = 8
            // the last cell is bit 63, so a larger grid would shift past the word.
            for (size_t i = 0; i < m; ++i) bits |= uint64_t{1} << (static_cast<uint32_t>(cx[i]) * k + static_cast<uint32_t>(cy[i]));
        }
        return static_cast<uint64_t>(std::popcount(bits));
    }
    // Larger grids do not fit one word, so the set collects the distinct pairs; n is the upper
    // bound of its size.
    boost::unordered_flat_set<std::pair<uint64_t, uint64_t>> cells;
    cells.reserve(n);
    for (size_t i = 0; i < n; ++i)
        cells.emplace(cell_index(path.x[i] / eps, k), cell_index(path.y[i] / eps, k));
    return cells.size();
}

// Box-counting estimate; `coverage` (when given) receives N(k) / k^2 per level.
double box_count_dimension(const UnitPath& path, std::span<const uint64_t> levels,
                           std::vector<double>* coverage) {
    std::vector<std::pair<double, double>> fit;
    fit.reserve(levels.size());
    for (uint64_t k : levels) {
        const double kd = static_cast<double>(k);
        const double eps = 1.0 / kd;
        const uint64_t cells = occupied_cells(path, k);
        // Each level adds an entry, even one left out of the fit, so coverage stays aligned with
        // levels. Level 0 gets 0.0 instead of a division by zero.
        if (coverage) coverage->push_back(k == 0 ? 0.0 : static_cast<double>(cells) / (kd * kd));
        // An empty path occupies no cell and has no logarithm to fit. A diagonal line with N(k) =
        // k yields slope 1, a filled square with N(k) = k * k yields slope 2.
        if (cells > 0) fit.emplace_back(std::log(1.0 / eps), std::log(static_cast<double>(cells)));
    }
    return least_squares_slope(fit);
}

// Levels must not exceed 8: a count then stays within 64, the last index of log_count.
constexpr std::array<uint64_t, 7> kMarketLevels = {2, 3, 4, 5, 6, 7, 8};

// The market grid evaluated for every order: the logarithms of the fit are
// taken from tables (the same values std::log gives).
double market_box_count_dimension(const UnitPath& path) {
    static const auto tables = [] {
        struct {
            std::array<double, kMarketLevels.size()> log_inverse_eps;
            std::array<double, 65> log_count;
        } t{};
        // Inverting twice repeats the rounding that box_count_dimension goes through, so both fits
        // see the same x values.
        for (size_t i = 0; i < kMarketLevels.size(); ++i)
            t.log_inverse_eps[i] = std::log(1.0 / (1.0 / static_cast<double>(kMarketLevels[i])));
        for (size_t c = 1; c < t.log_count.size(); ++c) t.log_count[c] = std::log(static_cast<double>(c));
        return t;
    }();
    std::array<std::pair<double, double>, kMarketLevels.size()> fit;
    size_t n = 0;
    for (size_t i = 0; i < kMarketLevels.size(); ++i) {
        const uint64_t cells = occupied_cells(path, kMarketLevels[i]);
        if (cells > 0) fit[n++] = {tables.log_inverse_eps[i], tables.log_count[cells]};
    }
    return least_squares_slope(std::span(fit).first(n));
}

}  // namespace

// Divides the range of the cumulated deviations by the standard deviation and takes the logarithm
// relative to log(m / 2). Returns 1, 1, -1, -1 have mean 0, cumulated sums 1, 2, 1, 0, range 2 and
// deviation 1, so the result is log 2 / log 2 = 1. The callers here pass nine returns or more.
double hurst_of_returns(std::span<const double> returns) {
    const size_t m = returns.size();
    double sum = 0;
    for (double r : returns) sum += r;
    const double md = static_cast<double>(m);
    const double mean = sum / md;
    Extent cumulative;
    double running = 0, squares = 0;
    for (double r : returns) {
        const double d = r - mean;
        running += d;
        cumulative.add(running);
        squares += d * d;
    }
    const double s = std::sqrt(squares / md);
    // Constant returns have no spread to divide by; 0.5 is the value of a walk without memory.
    if (s < 1e-12) return 0.5;
    double h = std::log(cumulative.range() / s) / std::fmax(std::log(md * 0.5), 1e-9);
    if (h < 0.0) h = 0.0;
    else if (h > 1.0) h = 1.0;
    return h;
}

namespace {

// prices must not be empty, since size() - 1 would wrap around; the callers check the length
// first.
double rescaled_range_hurst(std::span<const double> prices) {
    std::vector<double> returns(prices.size() - 1);
    for (size_t i = 0; i < returns.size(); ++i) returns[i] = log_return(prices, i);
    return hurst_of_returns(returns);
}


// Population standard deviation of the gaps over their mean. Times 0, 1, 3 have gaps 1 and 2, mean
// 1.5 and deviation 0.5, which gives about 0.33.
double interval_cv_in(std::span<const double> times, Window w) {
    if (w.size() < 3) return 0.0;
    const size_t count = w.size() - 1;
    const double cd = static_cast<double>(count);
    double sum = 0;
    for (size_t i = w.begin; i + 1 < w.end; ++i) sum += times[i + 1] - times[i];
    const double mean = sum / cd;
    // Trades that share one timestamp have a mean gap of 0, for which the ratio is undefined.
    if (mean < 1e-9) return 0.0;
    double squares = 0;
    for (size_t i = w.begin; i + 1 < w.end; ++i) {
        const double d = (times[i + 1] - times[i]) - mean;
        squares += d * d;
    }
    return std::sqrt(squares / cd) / mean;
}

// Lempel-Ziv 1978 parse of a trailing window (at most 100 trades) over the
// symbols 0..3, with a dictionary trie of at most one node per symbol.
double lz_complexity_in(const SortedTrades& trades, Window w) {
    if (w.size() < 3) return 0.0;
    const size_t n = w.size() - 1;
    // Child 0 means absent, because the root is nobody's child. Only row 0 is cleared up front;
    // each later row is cleared when its node is created, so no uninitialised row is read.
    std::array<std::array<uint8_t, 4>, kTrailingTrades + 1> trie;
    trie[0] = {0, 0, 0, 0};
    size_t nodes = 1;
    uint8_t node = 0;
    size_t phrases = 0;
    for (size_t i = w.begin; i + 1 < w.end; ++i) {
        // Bit 1 is set when the price does not fall and bit 0 when the volume does not fall. A
        // higher price on a smaller volume is symbol 2.
        const unsigned symbol = (trades.prices[i + 1] >= trades.prices[i] ? 2u : 0u) +
                                (trades.volumes[i + 1] >= trades.volumes[i] ? 1u : 0u);
        if (trie[node][symbol] != 0) {
            node = trie[node][symbol];
        } else {
            // The longest known phrase plus this symbol enters the dictionary, and parsing
            // restarts at the root. The symbols 3, 3, 3 split into the phrases 3 and 33.
            trie[node][symbol] = static_cast<uint8_t>(nodes);
            trie[nodes++] = {0, 0, 0, 0};
            ++phrases;
            node = 0;
        }
    }
    // The window can end inside a known phrase, which still counts as one.
    if (node != 0) ++phrases;
    const double nd = static_cast<double>(n);
    // Scales the count by n / log2(n) so that windows of different length compare: 4 phrases over
    // 8 symbols give 4 / (8 / 3) = 1.5.
    return static_cast<double>(phrases) / (nd / std::fmax(std::log2(nd), 1.0));
}

// The stack arrays hold kTrailingTrades values, so a longer window must not be passed.
double fractal_dimension_in(const SortedTrades& trades, Window w) {
    if (w.size() < 5) return 0.0;
    std::array<double, kTrailingTrades> x, y;
    const UnitPath path = normalise(std::span<const double>(trades.times).subspan(w.begin, w.size()),
                                    std::span<const double>(trades.prices).subspan(w.begin, w.size()), x.data(),
                                    y.data());
    return market_box_count_dimension(path);
}

double predation_pressure_in(const SortedTrades& trades, Window w) {
    if (w.end == 0 || w.size() < 3) return 0.5;
    const TurnoverSums s = turnover_sums(trades, w);
    return s.total < 1e-9 ? 0.5 : s.buy / s.total;
}

}  // namespace

// The initialisers must follow the field order of TrailingMeasures.
TrailingMeasures trailing_measures(const SortedTrades& trades, Window w) {
    return {lz_complexity_in(trades, w), fractal_dimension_in(trades, w), predation_pressure_in(trades, w),
            interval_cv_in(trades.times, w)};
}

}  // namespace detail

double calculate_interval_cv_market(std::span<const double> times, double x) {
    return interval_cv_in(times, window_trailing(times, x));
}

double calculate_lz_complexity_market(const SortedTrades& trades, double x) {
    // The window is found on a prefix that starts at index 0, so its indices hold for the full
    // columns as well.
    return lz_complexity_in(trades, window_trailing(timed_prefix(trades), x));
}

double calculate_hurst_exponent_market(const SortedTrades& trades, double x) {
    const Window w = window_after(timed_prefix(trades), x);
    // Ten prices make nine returns; memo_hurst uses the same threshold and must change along with
    // it.
    if (w.size() < 10) return 0.5;
    return rescaled_range_hurst(std::span<const double>(trades.prices).subspan(w.begin, w.size()));
}

double calculate_fractal_dimension_market(const SortedTrades& trades, double x) {
    return fractal_dimension_in(trades, window_trailing(timed_prefix(trades), x));
}

double calculate_predation_pressure_market(const SortedTrades& trades, double x) {
    return predation_pressure_in(trades, window_trailing(timed_prefix(trades), x));
}

double hurst_exponent_rs(std::span<const double> prices) {
    if (prices.size() < 11) return 0.5;
    return rescaled_range_hurst(prices);
}

BoxCount fractal_dimension_boxcount(std::span<const double> prices, std::span<const double> times,
                                    std::span<const uint64_t> levels) {
    // The check comes first because normalise takes its point count from times alone.
    require_equal_lengths({named("prices", prices), named("times", times)}, "prices和times长度必须相同");
    BoxCount out;
    if (prices.size() < 5) {
        // Too short a path still reports one zero per level, so callers can index coverage by
        // level.
        out.coverage.assign(levels.size(), 0.0);
        return out;
    }
    out.coverage.reserve(levels.size());
    std::vector<double> x(times.size()), y(prices.size());
    out.dimension = box_count_dimension(normalise(times, prices, x.data(), y.data()), levels, &out.coverage);
    return out;
}

}  // namespace korvanta::order_pair
