#include "tick_events/dtw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include <sys/mman.h>

#include "core/memory.hpp"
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

// With finite series no cell can be NaN (costs are finite, sums of them
// finite or +inf), so the plain minimum gives the same result faster.
inline double min_neighbour_no_nan(double left, double up, double diag) {
    const double m = diag < up ? diag : up;
    return left < m ? left : m;
}

bool all_finite(std::span<const double> s) {
    for (double v : s)
        if (!std::isfinite(v)) return false;
    return true;
}

// Cells j0..j1 (j0 >= 1) of one row from the row above; before(j) runs
// before each cell (budget comparisons). The left neighbour stays in a
// register. Returns the row's smallest cell, NaN passed over, when asked to.
template <bool kTrackMin, bool kFinite, class Before>
inline double fill_row(double ai, const double* b, const double* up, double* row, size_t j0, size_t j1,
                       Before&& before) {
    double left = row[j0 - 1];
    double row_min = kInf;
    for (size_t j = j0; j <= j1; ++j) {
        before(j);
        const double best = kFinite ? min_neighbour_no_nan(left, up[j], up[j - 1])
                                    : min_neighbour(left, up[j], up[j - 1]);
        const double v = std::fabs(ai - b[j - 1]) + best;
        row[j] = v;
        left = v;
        if constexpr (kTrackMin) {
            if (v < row_min) row_min = v;
        }
    }
    return row_min;
}

constexpr auto kNoCheck = [](size_t) {};

// Storage of the full cost matrix. Large matrices are mapped directly with
// transparent huge pages requested: the first touch of tens of megabytes
// then costs a few dozen page faults instead of thousands.
class CostMatrix {
public:
    explicit CostMatrix(size_t cells)
        : bytes_(checked_mul(cells, sizeof(double), "DTW matrix too large", ErrorKind::Memory)) {
        if (bytes_ >= kMapThreshold) {
            // Refused up front: with overcommit a mapping larger than the
            // machine would succeed and fail only when touched.
            if (!fits_in_physical_memory(bytes_, 1)) throw Error(ErrorKind::Memory, "DTW matrix too large");
            bytes_ = saturating_add(bytes_, kHugePage - 1) / kHugePage * kHugePage;
            void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            madvise(p, bytes_, MADV_HUGEPAGE);  // a hint: refused, the pages stay small
            data_ = static_cast<double*>(p);
            mapped_ = true;
        } else {
            data_ = new double[cells];
        }
    }
    ~CostMatrix() {
        if (mapped_) munmap(data_, bytes_);
        else delete[] data_;
    }
    CostMatrix(const CostMatrix&) = delete;
    CostMatrix& operator=(const CostMatrix&) = delete;
    double& operator[](size_t i) { return data_[i]; }
    double* data() { return data_; }

private:
    static constexpr size_t kHugePage = size_t{2} << 20;
    static constexpr size_t kMapThreshold = size_t{4} << 20;
    size_t bytes_;
    double* data_ = nullptr;
    bool mapped_ = false;
};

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
double two_row_dtw(std::span<const double> a, std::span<const double> b, const RowSpec& form,
                   const Budget& budget) {
    const size_t n = a.size(), m = b.size();
    const bool timed = budget.limited();
    auto check = [&] {
        if (timed && budget.exceeded()) throw Timeout{budget.elapsed()};
    };
    const bool finite = all_finite(a) && all_finite(b);
    std::vector<double> prev(m + 1, kInf), curr(m + 1, kInf);
    prev[0] = 0.0;
    const size_t band = form.band.value_or(std::numeric_limits<size_t>::max());
    if (form.band && form.prefill) {
        double acc = 0.0;
        for (size_t l = 1; l <= std::min(m, band); ++l) prev[l] = (acc += std::fabs(a[0] - b[l - 1]));
    }
    check();
    double column_prefix = 0.0;  // |a[0]-b[0]| + ... + |a[i-1]-b[0]|
    uint64_t computed = 0;
    for (size_t i = 1; i <= n; ++i) {
        if (form.spacing == BudgetSpacing::CellIndex) check();
        const double ai = a[i - 1];
        if (form.band && form.prefill && m > 0) {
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
        const bool track_min = form.row_threshold.has_value();
        double row_min = kInf;
        if (j0 <= j1) {
            auto cell_check = [&](size_t j) {
                if (form.spacing == BudgetSpacing::CellIndex) {
                    if ((i * m + j) % 500 == 0) check();
                } else if (++computed % 1000 == 0) {
                    check();
                }
            };
            const double *cols = b.data(), *up = prev.data();
            double* row = curr.data();
            if (timed) row_min = fill_row<true, false>(ai, cols, up, row, j0, j1, cell_check);
            else if (track_min) row_min = fill_row<true, false>(ai, cols, up, row, j0, j1, kNoCheck);
            else if (finite) fill_row<false, true>(ai, cols, up, row, j0, j1, kNoCheck);
            else fill_row<false, false>(ai, cols, up, row, j0, j1, kNoCheck);
        }
        if (track_min && row_min > *form.row_threshold) return kInf;
        std::swap(prev, curr);
    }
    if (form.spacing == BudgetSpacing::CellIndex || (computed + 1) % 1000 == 0) check();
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
    // The whole matrix is kept, but only the cells the recurrence reads are
    // initialised: the boundary row and column, and the +inf cell just left
    // and just right of each row's band.
    const size_t cells = checked_mul(n + 1, width, "DTW matrix too large", ErrorKind::Memory);
    const bool finite = all_finite(s1) && all_finite(s2);
    CostMatrix d(cells);
    std::fill(d.data(), d.data() + width, kInf);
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
        row[0] = kInf;
        if (j0 <= j1) {
            row[j0 - 1] = kInf;
            if (j1 < m) row[j1 + 1] = kInf;
        }
        if (!timed) {
            if (j0 > j1) continue;
            if (finite) fill_row<false, true>(ai, s2.data(), up, row, j0, j1, kNoCheck);
            else fill_row<false, false>(ai, s2.data(), up, row, j0, j1, kNoCheck);
            continue;
        }
        // With a budget the comparison spacing counts every cell of the row,
        // those outside the band included.
        auto cell_check = [&](size_t j) {
            if ((i * m + j) % 100 == 0) check();
        };
        for (size_t j = 1; j < std::min(j0, m + 1); ++j) cell_check(j);
        if (j0 <= j1) fill_row<false, false>(ai, s2.data(), up, row, j0, j1, cell_check);
        for (size_t j = std::max(j0, j1 + 1); j <= m; ++j) cell_check(j);
    }
    check();
    // Inside the band every cell is reachable; outside it the end cell is +inf.
    const size_t off_diagonal = n > m ? n - m : m - n;
    if (off_diagonal > band) return kInf;
    return d[n * width + m];
}

double fast_dtw_distance(std::span<const double> s1, std::span<const double> s2, const DtwOptions& o) {
    static const char* const kMessage = "快速DTW距离计算超时";
    if (s1.empty() || s2.empty()) return kNaN;
    const Budget budget(o.timeout_seconds);
    try {
        RowSpec form;
        form.prefill = true;
        if (!o.radius) return two_row_dtw(s1, s2, form, budget);
        uint64_t tried = *o.radius;
        form.band = static_cast<size_t>(tried);
        double result = two_row_dtw(s1, s2, form, budget);
        const uint64_t longest = std::max(s1.size(), s2.size());
        for (uint64_t candidate : {longest / 4, longest / 2, longest}) {
            if (!std::isinf(result)) break;
            if (candidate <= tried) continue;
            tried = candidate;
            form.band = static_cast<size_t>(candidate);
            result = two_row_dtw(s1, s2, form, budget);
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
    RowSpec form;
    form.band = o.base.radius ? static_cast<size_t>(*o.base.radius) : cols.size();
    form.spacing = BudgetSpacing::ComputedCells;
    form.row_threshold = threshold;
    try {
        return two_row_dtw(rows, cols, form, budget);
    } catch (const Timeout& t) {
        throw_series_timeout(kMessage, t.elapsed);
    }
}

// ---- rolling form -----------------------------------------------------------------------

namespace {

constexpr size_t kRollingThreads = 10;
constexpr double kNanosPerMinute = 6e10;
constexpr double kWindowBudgetSeconds = 1.0;

// Cells of the windows' distance tables below which one more thread costs
// more than it gains.
constexpr size_t kRollingCellsPerThread = size_t{1} << 16;

// The threads the rolling windows gain from, at most kRollingThreads: their
// distance tables hold about window x template cells each (every earlier
// point when the times are not sorted).
size_t rolling_pool_threads(std::span<const double> exchtime, double minute_back, bool sorted, size_t template_size) {
    const size_t n = exchtime.size();
    size_t cells = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t window = i + 1;
        if (sorted) {
            const double from = exchtime[i] - minute_back * kNanosPerMinute;
            window = static_cast<size_t>(exchtime.begin() + i + 1 -
                                         std::upper_bound(exchtime.begin(), exchtime.begin() + i + 1, from));
        }
        cells = saturating_add(cells, saturating_mul(window, template_size));
    }
    return pool::threads_for_work(kRollingThreads, cells, kRollingCellsPerThread);
}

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
    require_equal_lengths({named("son", son), named("exchtime", exchtime)}, "son和exchtime长度必须相同");
    const size_t n = son.size();
    std::vector<double> out(n, kNaN);
    if (n == 0) return out;
    std::vector<double> tmpl(dragon.begin(), dragon.end());
    if (!tmpl.empty()) zscore(tmpl);  // a constant template turns NaN, and so do its rows
    bool sorted = true;
    for (size_t k = 1; k < n && sorted; ++k) sorted = exchtime[k - 1] <= exchtime[k];

    // A pool the system refuses is the RuntimeError of DedicatedPool.
    pool::DedicatedPool pool(rolling_pool_threads(exchtime, minute_back, sorted, tmpl.size()),
                             "rolling_dtw_distance: cannot build its thread pool: ");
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
