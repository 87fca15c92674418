/*
 * Estimates how fast nearby states of a series drift apart, as the slope of a line through the
 * mean log distance of neighbour pairs. calculate_lyapunov_exponent rescales the data, picks a
 * delay and a dimension, trims both with adjust_parameters, embeds the series and passes the rows
 * to estimate. That pairs each row with a near one and follows both forward in step. Where too few
 * rows or usable distances remain, the result carries NaN; a missing manual parameter or zero bins
 * throw instead.
 */
#include "dynamics/lyapunov.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "core/numeric.hpp"
#include "dynamics/distance.hpp"
#include "error.hpp"

namespace korvanta::dynamics {

namespace {

constexpr double kInvE = 0.36787944117144233;
constexpr uint64_t kMaxCells = 1'000'000;
constexpr uint64_t kCellBudget = 10'000;
constexpr uint64_t kMinRows = 5;
constexpr uint64_t kDenseBins = 256;  // larger bin counts use a sparse joint table
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN entries are left out of the range but stay in the output. A constant or all-NaN series has
// no positive range and is returned unscaled, which avoids a division by zero.
std::vector<double> scale_to_unit(std::span<const double> v) {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (double a : v) {
        if (std::isnan(a)) continue;
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    std::vector<double> x(v.begin(), v.end());
    if (hi - lo > 0)
        for (double& a : x) a = (a - lo) / (hi - lo);
    return x;
}

// Largest delay the delay rules try; 0 means "return 1 at once".
uint64_t delay_cap(uint64_t n, uint64_t max_tau) {
    // A result of 0 needs 100 or more values and max_tau 0, as the shorter cases floor at 1. With
    // max_tau 20, n = 30 gives 2 and n = 80 gives 14.
    if (n < 20) return 1;
    if (n < 50) return std::max<uint64_t>(std::min(max_tau, (n - 10) / 10), 1);
    if (n < 100) return std::max<uint64_t>(std::min(max_tau, (n - 10) / 5), 1);
    return max_tau;
}

struct MinMax {
    double lo, hi;
};
MinMax min_max(std::span<const double> v) {
    MinMax r{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (double a : v) {
        if (std::isnan(a)) continue;
        r.lo = std::min(r.lo, a);
        r.hi = std::max(r.hi, a);
    }
    return r;
}

// Callers must rule out a zero range first. Scaling by bins - 1 puts the maximum in the top bin:
// with 10 bins over 0 to 1, the value 0.5 lands in floor(4.5) = 4 and 1.0 in 9. The final min
// keeps indices inside the joint table.
std::vector<uint64_t> bins_of(std::span<const double> v, const MinMax& mm, uint64_t bins) {
    std::vector<uint64_t> out(v.size());
    const double range = mm.hi - mm.lo;
    for (size_t i = 0; i < v.size(); ++i) {
        const uint64_t b = saturating_cast<uint64_t>(std::floor((v[i] - mm.lo) / range * static_cast<double>(bins - 1)));
        out[i] = std::min(b, bins - 1);
    }
    return out;
}

// Expects non-zero counts, otherwise the logarithm is not finite. A cell with 2 of 4 samples whose
// row and column also hold 2 gives 0.5 * ln(0.5 / 0.25) = 0.347.
double mi_term(uint64_t joint, uint64_t row, uint64_t col, double total) {
    const double pij = static_cast<double>(joint) / total;
    const double pi = static_cast<double>(row) / total;
    const double pj = static_cast<double>(col) / total;
    return pij * std::log(pij / (pi * pj));
}

// Mutual information of two bin vectors; the cells are summed in row-major
// order in both the dense and the sparse table.
double mutual_information(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, uint64_t bins) {
    const double total = static_cast<double>(a.size());
    double mi = 0.0;
    if (bins <= kDenseBins) {
        std::vector<uint32_t> joint(bins * bins, 0), row(bins, 0), col(bins, 0);
        for (size_t t = 0; t < a.size(); ++t) {
            ++joint[a[t] * bins + b[t]];
            ++row[a[t]];
            ++col[b[t]];
        }
        for (uint64_t i = 0; i < bins; ++i)
            for (uint64_t j = 0; j < bins; ++j) {
                const uint32_t c = joint[i * bins + j];
                if (c > 0 && row[i] > 0 && col[j] > 0) mi += mi_term(c, row[i], col[j], total);
            }
        return mi;
    }
    // A dense table grows with the square of bins, so occupied cells are found as runs of equal
    // pairs after sorting; the marginal counts come from binary searches in the sorted copies.
    std::vector<std::pair<uint64_t, uint64_t>> cells(a.size());
    for (size_t t = 0; t < a.size(); ++t) cells[t] = {a[t], b[t]};
    std::sort(cells.begin(), cells.end());
    std::vector<uint64_t> sa(a), sb(b);
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    const auto count_of = [](const std::vector<uint64_t>& sorted, uint64_t v) {
        const auto r = std::equal_range(sorted.begin(), sorted.end(), v);
        return static_cast<uint64_t>(r.second - r.first);
    };
    for (size_t s = 0; s < cells.size();) {
        size_t e = s;
        while (e < cells.size() && cells[e] == cells[s]) ++e;
        mi += mi_term(e - s, count_of(sa, cells[s].first), count_of(sb, cells[s].second), total);
        s = e;
    }
    return mi;
}

uint64_t dimension_rule(uint64_t n, uint64_t tau, uint64_t max_m) {
    const uint64_t cap = n < 20 ? 2 : n < 50 ? 3 : n < 100 ? 4 : n < 200 ? 5 : 6;
    const uint64_t start = std::min(max_m, cap);
    if (start < 3) return 2;
    // Takes the largest dimension that leaves five rows and stays in the cell budget. For n = 3000
    // and tau = 5, dimensions 6, 5 and 4 need 17850, 14900 and 11940 cells, so 3 with 8970 wins.
    for (uint64_t m = start; m >= 3; --m) {
        const uint64_t span = saturating_mul<uint64_t>(m - 1, tau);
        if (span >= n) continue;
        const uint64_t rows = n - span;
        if (rows >= kMinRows && saturating_mul<uint64_t>(m, rows) <= kCellBudget) return m;
    }
    return 2;
}

// Keeps the embedding within 10,000 cells: lowers m, then tau, at most 20
// evaluations; falls back to (2, 1).
std::pair<uint64_t, uint64_t> adjust_parameters(uint64_t n, uint64_t m, uint64_t tau) {
    if (n < 10) return {2, 1};
    uint64_t m_cur = std::min<uint64_t>(m >= 3 ? m : 2, 10);
    const uint64_t tau0 = std::max<uint64_t>(std::min(tau, n / 5), 1);
    uint64_t tau_cur = tau0;
    // Too many cells lowers m first; too few rows lowers tau first, and once tau reaches 1 it is
    // restored and m drops. n = 100, m = 10, tau = 20 spans 180 values, so tau falls to 10, where
    // 10 rows remain.
    for (int evaluation = 0; evaluation < 20; ++evaluation) {
        const uint64_t span = (m_cur - 1) * tau_cur;
        if (span < n && n - span >= kMinRows) {
            if (m_cur * (n - span) <= kCellBudget) return {m_cur, tau_cur};
            if (m_cur > 2) --m_cur;
            else if (tau_cur >= 2) --tau_cur;
            else break;
        } else if (tau_cur > 1) {
            --tau_cur;
        } else {
            tau_cur = tau0;
            if (m_cur > 2) --m_cur;
            else break;
        }
    }
    return {2, 1};
}

struct Fit {
    double slope, intercept, r2;
};
// Ordinary least squares with steps numbered from 1, so d has to be gapless and hold at least two
// points; one point makes the slope's divisor zero. d = {1, 3} gives slope 2 and intercept -1. A
// flat curve reports r2 as 0.
Fit fit_divergence(const std::vector<double>& d) {
    const double h = static_cast<double>(d.size());
    double ss = 0, sd = 0, sss = 0, ssd = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        const double s = static_cast<double>(i + 1);
        ss += s;
        sd += d[i];
        sss += s * s;
        ssd += s * d[i];
    }
    Fit f;
    f.slope = (h * ssd - ss * sd) / (h * sss - ss * ss);
    f.intercept = (sd - f.slope * ss) / h;
    const double mean = sd / h;
    double res = 0, tot = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        const double e = d[i] - (f.slope * static_cast<double>(i + 1) + f.intercept);
        res += e * e;
        tot += (d[i] - mean) * (d[i] - mean);
    }
    f.r2 = tot > 0 ? 1.0 - res / tot : 0.0;
    return f;
}

double row_distance2(const PhaseSpace& y, uint64_t a, uint64_t b) {
    return squared_distance(y.cells.data() + a * y.dim, y.cells.data() + b * y.dim, y.dim);
}

// Up to 200 rows are compared with all others; beyond that the search covers w rows before and w -
// 1 after. With 500 rows, w is 50 and row 100 looks at 50 to 149. Ties keep the lower index.
std::vector<uint64_t> nearest_neighbours(const PhaseSpace& y) {
    const uint64_t rows = y.rows;
    std::vector<uint64_t> nn(rows);
    const bool windowed = rows > 200;
    const uint64_t w = std::min<uint64_t>(rows / 10, 100);
    for (uint64_t i = 0; i < rows; ++i) {
        // This index stays when no distance compares below infinity, as when all are NaN, so nn[i]
        // is a valid row either way.
        uint64_t best = windowed ? (i == 0 ? 1 : i - 1) : 0;
        double best_d2 = std::numeric_limits<double>::infinity();
        const uint64_t lo = windowed ? (i > w ? i - w : 0) : 0;
        const uint64_t hi = windowed ? std::min(rows, i + w) : rows;
        for (uint64_t j = lo; j < hi; ++j) {
            if (j == i) continue;
            const double d2 = row_distance2(y, i, j);
            if (d2 < best_d2) {
                best_d2 = d2;
                best = j;
            }
        }
        nn[i] = best;
    }
    return nn;
}

LyapunovResult estimate(const PhaseSpace& y, uint64_t m, uint64_t tau, uint64_t max_t, const std::string& method,
                        uint64_t n) {
    if (y.rows < kMinRows) return create_nan_result_dict(m, tau, method, y.rows, n);
    const std::vector<uint64_t> nn = nearest_neighbours(y);
    const uint64_t steps = std::min(y.rows / 2, max_t);
    std::vector<double> divergence;
    for (uint64_t s = 1; s < steps; ++s) {
        double sum = 0.0;
        uint64_t count = 0;
        for (uint64_t k = 0; k + s < y.rows; ++k) {
            if (nn[k] + s >= y.rows) continue;
            const double d2 = row_distance2(y, k + s, nn[k] + s);
            // Coinciding rows would give log(0), and NaN distances fail this test too. Halving the
            // log of a squared distance gives the log of the distance: 0.01 becomes ln(0.1) =
            // -2.303.
            if (d2 > 1e-24) {
                sum += std::log(d2) / 2.0;
                ++count;
            }
        }
        // Breaking, not skipping, keeps entry i of the curve at step i + 1, which fit_divergence
        // assumes.
        if (count == 0) break;
        divergence.push_back(sum / static_cast<double>(count));
    }
    if (divergence.size() < 2) return create_nan_result_dict(m, tau, method, y.rows, n);
    const Fit f = fit_divergence(divergence);
    return LyapunovResult{f.slope, std::move(divergence), m, tau, method, f.intercept, f.r2, y.rows, n};
}

}  // namespace

LyapunovResult create_nan_result_dict(uint64_t m, uint64_t tau, const std::string& method, uint64_t phase_space_size,
                                      uint64_t data_length) {
    return LyapunovResult{kNaN, {}, m, tau, method, kNaN, kNaN, phase_space_size, data_length};
}

// Returns the first lag whose autocorrelation is at or below 1/e. If none is, or the series is
// constant or holds NaN, the result is the cap but at most 3.
uint64_t find_optimal_tau_autocorr(std::span<const double> x, uint64_t max_tau) {
    const uint64_t n = x.size();
    const uint64_t cap = delay_cap(n, max_tau);
    if (cap == 0) return 1;
    double sum = 0.0;
    for (double v : x) sum += v;
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    const double var = ss / static_cast<double>(n);
    for (uint64_t lag = 1; lag <= cap && lag < n / 2; ++lag) {
        if (var == 0) continue;
        double acc = 0.0;
        for (uint64_t k = 0; k + lag < n; ++k) acc += (x[k] - mean) * (x[k + lag] - mean);
        const double r = acc / static_cast<double>(n - lag) / var;
        if (r <= kInvE) return lag;
    }
    return std::min<uint64_t>(std::max<uint64_t>(cap, 1), 3);
}

uint64_t find_optimal_tau_mutual_info(std::span<const double> x, uint64_t max_tau, uint64_t mi_bins) {
    const uint64_t n = x.size();
    const uint64_t cap = delay_cap(n, max_tau);
    if (cap == 0 || n < 4) return 1;
    if (mi_bins == 0) throw_value("mi_bins必须大于0");
    std::vector<double> mi;
    for (uint64_t lag = 1; lag <= cap && lag < n / 2; ++lag) {
        const auto a = x.subspan(0, n - lag);
        const auto b = x.subspan(lag);
        const MinMax ma = min_max(a), mb = min_max(b);
        if (ma.hi - ma.lo == 0 || mb.hi - mb.lo == 0) {
            // The placeholder keeps mi[k] tied to lag k + 1, and bins_of is spared a zero range.
            mi.push_back(0.0);
            continue;
        }
        mi.push_back(mutual_information(bins_of(a, ma, mi_bins), bins_of(b, mb, mi_bins), mi_bins));
    }
    const size_t len = mi.size();
    if (len <= 1) return 1;
    // The first strict dip wins: {0.9, 0.5, 0.7} returns lag 2.
    if (len >= 3)
        for (size_t k = 1; k + 1 < len; ++k)
            if (mi[k - 1] > mi[k] && mi[k + 1] > mi[k]) return k + 1;
    // Without a dip, the lag after the steepest fall is taken: {0.9, 0.5, 0.45} gives 2, and a
    // curve that never falls gives 1.
    double best_drop = 0.0;
    uint64_t lag = 1;
    for (size_t k = 1; k < len; ++k) {
        const double drop = mi[k - 1] - mi[k];
        if (drop > best_drop) {
            best_drop = drop;
            lag = k + 1;
        }
    }
    return std::min(lag, cap);
}

// Row i holds x[i], x[i + tau] and so on, stored row after row. With 8 values, m = 3 and tau = 2
// there are 4 rows, and row 1 is x[1], x[3], x[5]. Impossible or oversized requests return y as
// constructed, and the caller tests its row count.
PhaseSpace reconstruct_phase_space(std::span<const double> x, uint64_t m, uint64_t tau) {
    PhaseSpace y;
    const uint64_t n = x.size();
    const uint64_t span = saturating_mul<uint64_t>(m > 0 ? m - 1 : 0, tau);
    if (m == 0 || span >= n) return y;
    const uint64_t rows = n - span;
    if (saturating_mul<uint64_t>(rows, m) > kMaxCells) return y;
    y.rows = rows;
    y.dim = m;
    y.cells.resize(rows * m);
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < m; ++j) y.cells[i * m + j] = x[i + j * tau];
    return y;
}

LyapunovResult calculate_lyapunov_exponent(std::span<const double> data, const LyapunovSettings& s) {
    const uint64_t n = data.size();
    const bool manual = s.method == "manual";
    const bool by_autocorr = s.method == "autocorrelation";
    const bool by_mi = s.method == "mutual_info";
    // Any unrecognised method name selects the combined rule instead of an error.
    const bool combined = !manual && !by_autocorr && !by_mi;
    if (manual && (!s.m || !s.tau)) throw_value("手动模式下必须指定m和tau参数");
    // Zero bins leave the histogram without a cell for the first value.
    if ((by_mi || combined) && s.mi_bins == 0) throw_value("mi_bins必须大于0");

    const std::vector<double> x = scale_to_unit(data);
    uint64_t m = 2, tau = 1;
    if (manual) {
        m = *s.m;
        tau = *s.tau;
    } else if (by_autocorr || by_mi) {
        tau = by_autocorr ? find_optimal_tau_autocorr(x, s.max_tau) : find_optimal_tau_mutual_info(x, s.max_tau, s.mi_bins);
        m = dimension_rule(n, tau, s.max_m);
    } else {
        const uint64_t t_mi = find_optimal_tau_mutual_info(x, s.max_tau, s.mi_bins);
        const uint64_t t_ac = find_optimal_tau_autocorr(x, s.max_tau);
        // A given tau or m overrides the estimate in this mode; otherwise the two delays are
        // averaged, rounding down, so 4 and 7 give 5.
        tau = s.tau ? *s.tau : (t_mi + t_ac) / 2;
        m = s.m ? *s.m : dimension_rule(n, tau, s.max_m);
    }
    // Manual values pass through here too, so the result may report another m or tau than
    // requested.
    std::tie(m, tau) = adjust_parameters(n, m, tau);

    const PhaseSpace y = reconstruct_phase_space(x, m, tau);
    if (y.rows >= kMinRows) return estimate(y, m, tau, s.max_t, s.method, n);
    // Two-dimensional rows at delay 1 need six values to reach the minimum of five.
    const PhaseSpace fallback = reconstruct_phase_space(x, 2, 1);
    if (fallback.rows >= kMinRows) return estimate(fallback, 2, 1, s.max_t, s.method, n);
    return create_nan_result_dict(m, tau, s.method, 0, n);
}

}  // namespace korvanta::dynamics
