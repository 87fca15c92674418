#include "tick_events/dtw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"
#include "tick_events/budget.hpp"

namespace korvanta::tick_events {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The smallest of the three neighbours, a NaN one passed over.
inline double min_neighbour(double left, double up, double diag) {
    double m = up;
    if (diag < m || m != m) m = diag;
    if (left < m || m != m) m = left;
    return m;
}

struct Timeout {
    double elapsed;
};

// ---- the two-row recurrence shared by the fast, super and rolling forms --------

enum class BudgetSpacing {
    CellIndex,      // before a cell whose i*m+j is a multiple of 500, and before every row
    ComputedCells,  // before every 1000th computed cell
};

struct RowSpec {
    std::optional<size_t> band;        // half-width; none: every column
    bool prefill = false;              // boundary row and column prefilled inside the band
    BudgetSpacing spacing = BudgetSpacing::CellIndex;
    std::optional<double> row_threshold;  // stop with +inf once a row's minimum exceeds it
};

// D(n, m) of rows `a` against columns `b`; throws Timeout when over budget.
double two_row_dtw(std::span<const double> a, std::span<const double> b, const RowSpec& spec,
                   const Budget& budget) {
    const size_t n = a.size(), m = b.size();
    const bool timed = budget.limited();
    auto check = [&] {
        if (timed && budget.exceeded()) throw Timeout{budget.elapsed()};
    };
    std::vector<double> prev(m + 1, kInf), curr(m + 1, kInf);
    prev[0] = 0.0;
    const size_t band = spec.band.value_or(std::numeric_limits<size_t>::max());
    if (spec.band && spec.prefill) {
        double acc = 0.0;
        for (size_t l = 1; l <= std::min(m, band); ++l) prev[l] = (acc += std::fabs(a[0] - b[l - 1]));
    }
    check();
    double column_prefix = 0.0;  // |a[0]-b[0]| + ... + |a[i-1]-b[0]|
    uint64_t computed = 0;
    for (size_t i = 1; i <= n; ++i) {
        if (spec.spacing == BudgetSpacing::CellIndex) check();
        const double ai = a[i - 1];
        if (spec.band && spec.prefill && m > 0) {
            column_prefix += std::fabs(ai - b[0]);
            curr[0] = i <= band ? column_prefix : kInf;
        } else {
            curr[0] = kInf;
        }
        const size_t j0 = i > band ? i - band : 1;
        const size_t j1 = std::min(m, saturating_add(i, band));
        if (j0 > j1) {
            std::fill(curr.begin() + 1, curr.end(), kInf);
        } else if (j0 > 1) {
            curr[j0 - 1] = kInf;
        }
        double row_min = kInf;
        const bool track_min = spec.row_threshold.has_value();
        for (size_t j = j0; j <= j1; ++j) {
            if (timed) {
                if (spec.spacing == BudgetSpacing::CellIndex) {
                    if ((i * m + j) % 500 == 0) check();
                } else if (++computed % 1000 == 0) {
                    check();
                }
            }
            const double v = std::fabs(ai - b[j - 1]) + min_neighbour(curr[j - 1], prev[j], prev[j - 1]);
            curr[j] = v;
            if (track_min && v < row_min) row_min = v;
        }
        if (track_min && row_min > *spec.row_threshold) return kInf;
        std::swap(prev, curr);
    }
    if (spec.spacing == BudgetSpacing::CellIndex || (computed + 1) % 1000 == 0) check();
    return prev[m];
}

}  // namespace

// ---- the single-pair forms ------------------------------------------------------------

double dtw_distance(std::span<const double> s1, std::span<const double> s2, const DtwOptions& o) {
    static const char* const kMessage = "DTW距离计算超时";
    const Budget budget(o.timeout_seconds);
    const bool timed = budget.limited();
    auto check = [&] {
        if (timed && budget.exceeded()) throw_series_timeout(kMessage, budget.elapsed());
    };
    const size_t n = s1.size(), m = s2.size();
    const size_t width = m + 1;
    std::vector<double> d(checked_mul(n + 1, width, "DTW matrix too large", ErrorKind::Memory), kInf);
    d[0] = 0.0;
    check();
    const size_t band = o.radius ? static_cast<size_t>(*o.radius) : std::numeric_limits<size_t>::max();
    for (size_t i = 1; i <= n; ++i) {
        check();
        const double ai = s1[i - 1];
        double* row = &d[i * width];
        const double* up = &d[(i - 1) * width];
        const size_t j0 = i > band ? i - band : 1;
        const size_t j1 = std::min(m, saturating_add(i, band));
        // With a budget every cell of the row is visited for the comparison
        // spacing; cells outside the band stay +inf either way.
        const size_t first = timed ? 1 : j0, last = timed ? m : j1;
        for (size_t j = first; j <= last; ++j) {
            if (timed && (i * m + j) % 100 == 0) check();
            if (j < j0 || j > j1) continue;
            row[j] = std::fabs(ai - s2[j - 1]) + min_neighbour(row[j - 1], up[j], up[j - 1]);
        }
    }
    check();
    return d[n * width + m];
}

double fast_dtw_distance(std::span<const double> s1, std::span<const double> s2, const DtwOptions& o) {
    static const char* const kMessage = "快速DTW距离计算超时";
    if (s1.empty() || s2.empty()) return kNaN;
    const Budget budget(o.timeout_seconds);
    try {
        RowSpec spec;
        spec.prefill = true;
        if (!o.radius) return two_row_dtw(s1, s2, spec, budget);
        uint64_t tried = *o.radius;
        spec.band = static_cast<size_t>(tried);
        double result = two_row_dtw(s1, s2, spec, budget);
        const uint64_t longest = std::max(s1.size(), s2.size());
        for (uint64_t candidate : {longest / 4, longest / 2, longest}) {
            if (!std::isinf(result)) break;
            if (candidate <= tried) continue;
            tried = candidate;
            spec.band = static_cast<size_t>(candidate);
            result = two_row_dtw(s1, s2, spec, budget);
        }
        return result;
    } catch (const Timeout& t) {
        throw_series_timeout(kMessage, t.elapsed);
    }
}

double super_dtw_distance(std::span<const double> s1, std::span<const double> s2, const SuperDtwOptions& o) {
    static const char* const kMessage = "超级DTW距离计算超时";
    if (s1.empty() || s2.empty()) return 0.0;
    const Budget budget(o.base.timeout_seconds);
    const bool swap = s1.size() > s2.size();
    const auto rows = swap ? s2 : s1;
    const auto cols = swap ? s1 : s2;
    const auto& threshold = o.early_termination_threshold;
    if (o.lower_bound_pruning && threshold) {
        const double bound = std::fabs(rows.front() - cols.front()) + std::fabs(rows.back() - cols.back());
        if (bound > *threshold) return kInf;
    }
    RowSpec spec;
    spec.band = o.base.radius ? static_cast<size_t>(*o.base.radius) : cols.size();
    spec.spacing = BudgetSpacing::ComputedCells;
    spec.row_threshold = threshold;
    try {
        return two_row_dtw(rows, cols, spec, budget);
    } catch (const Timeout& t) {
        throw_series_timeout(kMessage, t.elapsed);
    }
}

// ---- rolling form -----------------------------------------------------------------------

namespace {

constexpr size_t kRollingThreads = 10;
constexpr double kNanosPerMinute = 6e10;
constexpr double kWindowBudgetSeconds = 1.0;

// z-scores in place with the population deviation; false when the values
// do not vary (or hold a NaN).
bool zscore(std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    const double var = ss / static_cast<double>(v.size());
    const double sd = std::sqrt(var);
    for (double& x : v) x = (x - mean) / sd;
    return var > 0;
}

}  // namespace

std::vector<double> rolling_dtw_distance(std::span<const double> son, std::span<const double> dragon,
                                         std::span<const double> exchtime, double minute_back) {
    if (son.size() != exchtime.size()) throw_value("son和exchtime长度必须相同");
    const size_t n = son.size();
    std::vector<double> out(n, kNaN);
    if (n == 0) return out;
    std::vector<double> tmpl(dragon.begin(), dragon.end());
    if (!tmpl.empty()) zscore(tmpl);  // a constant template turns NaN, and so do its rows
    bool sorted = true;
    for (size_t k = 1; k < n && sorted; ++k) sorted = exchtime[k - 1] <= exchtime[k];

    pool::DedicatedPool pool(kRollingThreads, "rolling_dtw_distance: cannot build its thread pool: ");
    pool.run([&] {
        pool::parallel_for(n, 8, [&](size_t begin, size_t end) {
            std::vector<double> window;
            for (size_t i = begin; i < end; ++i) {
                const double ti = exchtime[i];
                const double from = ti - minute_back * kNanosPerMinute;
                window.clear();
                if (sorted) {
                    const auto first = std::upper_bound(exchtime.begin(), exchtime.begin() + i + 1, from);
                    window.assign(son.begin() + (first - exchtime.begin()), son.begin() + i + 1);
                } else {
                    for (size_t h = 0; h <= i; ++h)
                        if (from < exchtime[h] && exchtime[h] <= ti) window.push_back(son[h]);
                }
                if (window.size() < 2 || tmpl.size() < 2) continue;
                if (!zscore(window)) continue;
                const Budget budget(kWindowBudgetSeconds);
                try {
                    out[i] = two_row_dtw(window, tmpl, RowSpec{}, budget);
                } catch (const Timeout&) {
                    // a window over its own budget stays NaN
                }
            }
        });
    });
    return out;
}

}  // namespace korvanta::tick_events
