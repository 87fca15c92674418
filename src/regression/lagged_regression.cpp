// Rolling lagged self-regression: one frame, five fits.

#include "regression/lagged_regression.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <cmath>
#include <limits>
#include <memory>

#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "error.hpp"
#include "regression/dense.hpp"

namespace korvanta::regression {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiny = 1e-15;

bool all_finite(std::span<const double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// Steps 2–4 of the guarded R² once the sums are known.
double finish_r2(double ss_res, double ss_tot) {
    if (ss_tot < kTiny) return ss_res < kTiny ? 1.0 : kNaN;
    const double r = 1.0 - ss_res / ss_tot;
    return (!std::isfinite(r) || r < -100.0) ? kNaN : r;
}

// Four lanes of a sum of n terms, the lanes added as (0 + 2) + (1 + 3), the
// remaining one to three terms one by one.
template <class Term>
double four_lane_sum(size_t n, Term term) {
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (size_t q = 0; q < 4; ++q) lane[q] += term(i + q);
    double s = (lane[0] + lane[2]) + (lane[1] + lane[3]);
    for (; i < n; ++i) s += term(i);
    return s;
}

double sqrt_rows_factor(size_t rows) { return rows < 50 ? 2.0 : rows < 100 ? 1.0 : 0.5; }

// ---- the design of one lag count on the past window -----------------------

// Row r: target w[k+r], regressors (1, w[k+r−1], …, w[r]); row-major.
struct Design {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<double> x;
    std::vector<double> y;

    void build(const double* w, size_t past, size_t k) {
        rows = past - k;
        cols = k + 1;
        // Sized for the largest design once; later designs reuse the space.
        if (x.size() < rows * cols) x.resize(rows * cols, 0.0);
        if (y.size() < rows) y.resize(rows, 0.0);
        for (size_t r = 0; r < rows; ++r) {
            y[r] = w[k + r];
            double* row = &x[r * cols];
            row[0] = 1.0;
            for (size_t j = 1; j <= k; ++j) row[j] = w[k + r - j];
        }
    }
    std::span<const double> targets() const { return {y.data(), rows}; }

    // XᵀX and Xᵀy, rows summed in order.
    void normal_equations(SquareMatrix& a, std::vector<double>& c) const {
        a.reset(cols);
        c.assign(cols, 0.0);
        for (size_t r = 0; r < rows; ++r) {
            const double* row = &x[r * cols];
            for (size_t i = 0; i < cols; ++i) {
                for (size_t j = 0; j < cols; ++j) a(i, j) += row[i] * row[j];
                c[i] += row[i] * y[r];
            }
        }
    }
};

// ---- penalties ----------------------------------------------------------

struct PenaltyKey {
    uint64_t rows, cols, quantised;
    bool operator==(const PenaltyKey&) const = default;
};
struct PenaltyKeyHash {
    size_t operator()(const PenaltyKey& k) const noexcept {
        uint64_t h = k.rows * 0x9E3779B97F4A7C15ull;
        h ^= k.cols + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        h ^= k.quantised + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

// Quantised penalties by (rows, cols, round(1000·V)); emptied completely when
// an insertion passes `limit` entries. The penalty depends only on the key,
// so the cache never changes a result.
class PenaltyCache {
public:
    explicit PenaltyCache(size_t limit) : limit_(limit) {}
    double penalty(std::span<const double> targets, size_t cols) {
        const PenaltyKey key{targets.size(), cols, quantised_variance(sample_variance(targets))};
        if (auto it = map_.find(key); it != map_.end()) return it->second;
        const double alpha = quantised_adaptive_penalty(key.rows, key.cols, key.quantised);
        map_.emplace(key, alpha);
        if (map_.size() > limit_) map_.clear();
        return alpha;
    }

private:
    size_t limit_;
    boost::unordered_flat_map<PenaltyKey, double, PenaltyKeyHash> map_;
};

enum class PenaltyRule { Exact, Quantised };

class Penalty {
public:
    Penalty(std::optional<double> given, PenaltyRule rule, size_t cache_limit)
        : given_(given), rule_(rule), cache_(cache_limit) {}
    double operator()(std::span<const double> targets, size_t cols) {
        if (given_) return *given_;
        if (rule_ == PenaltyRule::Exact) return exact_adaptive_penalty(targets, cols);
        return cache_.penalty(targets, cols);
    }

private:
    std::optional<double> given_;
    PenaltyRule rule_;
    PenaltyCache cache_;
};

// ---- fits ---------------------------------------------------------------

// One fit of lag count k on the past window `past` (P values): the
// coefficients (intercept first) or false for no fit. `first_row` is true on
// the first computed row of the table.
class Fitter {
public:
    virtual ~Fitter() = default;
    virtual bool fit(const double* past, size_t k, bool first_row, std::vector<double>& beta) = 0;
};

// Least squares (no penalty) or ridge, by inversion: β = ((A⁻¹Xᵀ) y) with
// A = XᵀX (+ αI); no fit for fewer rows than columns, a singular A or
// non-finite coefficients.
class InversionFitter final : public Fitter {
public:
    InversionFitter(size_t past, std::optional<Penalty> penalty) : past_(past), penalty_(std::move(penalty)) {}

    bool fit(const double* past, size_t k, bool, std::vector<double>& beta) override {
        if (past_ - k < k + 1) return false;
        design_.build(past, past_, k);
        const size_t rows = design_.rows, cols = design_.cols;
        design_.normal_equations(a_, c_);
        if (penalty_) {
            const double alpha = (*penalty_)(design_.targets(), cols);
            for (size_t i = 0; i < cols; ++i) a_(i, i) += alpha;
        }
        if (!invert(a_, inverse_)) return false;
        // The product A⁻¹Xᵀ first, then applied to the targets.
        projection_.assign(cols * rows, 0.0);
        for (size_t i = 0; i < cols; ++i)
            for (size_t r = 0; r < rows; ++r) {
                double s = 0.0;
                for (size_t j = 0; j < cols; ++j) s += inverse_(i, j) * design_.x[r * cols + j];
                projection_[i * rows + r] = s;
            }
        beta.assign(cols, 0.0);
        for (size_t i = 0; i < cols; ++i) {
            double s = 0.0;
            for (size_t r = 0; r < rows; ++r) s += projection_[i * rows + r] * design_.y[r];
            beta[i] = s;
        }
        return all_finite(beta);
    }

private:
    size_t past_;
    std::optional<Penalty> penalty_;
    Design design_;
    SquareMatrix a_, inverse_;
    std::vector<double> c_, projection_;
};

// Ridge by Cholesky of XᵀX + αI on a freshly formed design: fitted whenever
// the matrix is positive definite (also with fewer rows than columns).
class CholeskyFitter final : public Fitter {
public:
    CholeskyFitter(size_t past, Penalty penalty) : past_(past), penalty_(std::move(penalty)) {}

    bool fit(const double* past, size_t k, bool, std::vector<double>& beta) override {
        design_.build(past, past_, k);
        const double alpha = penalty_(design_.targets(), design_.cols);
        design_.normal_equations(a_, c_);
        for (size_t i = 0; i < design_.cols; ++i) a_(i, i) += alpha;
        return cholesky_solve(a_, c_, beta);
    }

private:
    size_t past_;
    Penalty penalty_;
    Design design_;
    SquareMatrix a_;
    std::vector<double> c_;
};

// Ridge by Cholesky on normal equations kept per lag count and slid by one
// design row from one table row to the next.
//
// A non-finite value in the row that leaves or enters, or accumulators that
// are no longer finite, re-form the sums from the current past window: a NaN
// or infinity then spoils only the windows that hold it, instead of every
// later row.
class IncrementalFitter final : public Fitter {
public:
    IncrementalFitter(size_t past, size_t lag_counts, Penalty penalty)
        : past_(past), sums_(lag_counts + 1), penalty_(std::move(penalty)) {}

    bool fit(const double* past, size_t k, bool first_row, std::vector<double>& beta) override {
        Sums& s = sums_[k];
        if (first_row || !s.ready || !slide(s, past, k)) initialise(s, past, k);
        const double alpha = penalty_(std::span<const double>(past + k, past_ - k), k + 1);
        a_ = s.xtx;
        for (size_t i = 0; i <= k; ++i) a_(i, i) += alpha;
        return cholesky_solve(a_, s.xty, beta);
    }

private:
    struct Sums {
        bool ready = false;
        SquareMatrix xtx;
        std::vector<double> xty;
    };

    // Design row ending at target position `target` of a window: (1, v[target−1], …, v[target−k]).
    void load_row(const double* v, size_t target, size_t k) {
        row_.resize(k + 1);
        row_[0] = 1.0;
        for (size_t j = 1; j <= k; ++j) row_[j] = v[target - j];
    }
    static void add_row(Sums& s, std::span<const double> u, double y, double sign) {
        const size_t d = u.size();
        for (size_t i = 0; i < d; ++i) {
            for (size_t j = 0; j < d; ++j) s.xtx(i, j) += sign * (u[i] * u[j]);
            s.xty[i] += sign * (u[i] * y);
        }
    }
    static bool finite_sums(const Sums& s) {
        return all_finite(s.xtx.values()) && all_finite(s.xty);
    }

    void initialise(Sums& s, const double* w, size_t k) {
        s.xtx.reset(k + 1);
        s.xty.assign(k + 1, 0.0);
        for (size_t r = 0; r + k < past_; ++r) {
            load_row(w, k + r, k);
            add_row(s, row_, w[k + r], 1.0);
        }
        s.ready = true;
    }

    // The previous past window is `w − 1`: its oldest design row leaves, the
    // current window's newest enters.
    bool slide(Sums& s, const double* w, size_t k) {
        if (!finite_sums(s)) return false;
        const double* old = w - 1;
        load_row(old, k, k);
        const double y_old = old[k];
        if (!std::isfinite(y_old) || !all_finite(row_)) return false;
        add_row(s, row_, y_old, -1.0);
        load_row(w, past_ - 1, k);
        const double y_new = w[past_ - 1];
        if (!std::isfinite(y_new) || !all_finite(row_)) return false;
        add_row(s, row_, y_new, 1.0);
        return finite_sums(s);
    }

    size_t past_;
    std::vector<Sums> sums_;
    Penalty penalty_;
    SquareMatrix a_;
    std::vector<double> row_;
};

std::unique_ptr<Fitter> make_fitter(LaggedSolver solver, size_t past, size_t lag_counts,
                                    std::optional<double> alpha) {
    switch (solver) {
        case LaggedSolver::LeastSquares:
            return std::make_unique<InversionFitter>(past, std::nullopt);
        case LaggedSolver::RidgeInverse:
            return std::make_unique<InversionFitter>(past, Penalty(alpha, PenaltyRule::Exact, 0));
        case LaggedSolver::RidgeFourLane:
            return std::make_unique<CholeskyFitter>(past, Penalty(alpha, PenaltyRule::Exact, 0));
        case LaggedSolver::RidgeCached:
            return std::make_unique<CholeskyFitter>(past, Penalty(alpha, PenaltyRule::Quantised, 1000));
        case LaggedSolver::RidgeIncremental:
            return std::make_unique<IncrementalFitter>(
                past, lag_counts,
                Penalty(alpha, PenaltyRule::Quantised, std::numeric_limits<size_t>::max()));
    }
    throw_internal("unknown lagged solver");
}

}  // namespace

// ---- shared pieces --------------------------------------------------------

double guarded_r2(std::span<const double> predicted, std::span<const double> actual) {
    if (!all_finite(predicted) || !all_finite(actual)) return kNaN;
    const size_t m = actual.size();
    double sum = 0.0;
    for (double a : actual) sum += a;
    const double mean = sum / static_cast<double>(m);
    double ss_tot = 0.0, ss_res = 0.0;
    for (size_t i = 0; i < m; ++i) {
        ss_tot += (actual[i] - mean) * (actual[i] - mean);
        ss_res += (actual[i] - predicted[i]) * (actual[i] - predicted[i]);
    }
    return finish_r2(ss_res, ss_tot);
}

double guarded_r2_four_lane(std::span<const double> predicted, std::span<const double> actual) {
    const size_t m = actual.size();
    if (m == 0 || predicted.size() != m) return kNaN;
    if (m <= 15) return guarded_r2(predicted, actual);
    if (!all_finite(predicted) || !all_finite(actual)) return kNaN;
    const double mean = four_lane_sum(m, [&](size_t i) { return actual[i]; }) / static_cast<double>(m);
    const double ss_res = four_lane_sum(m, [&](size_t i) {
        const double d = actual[i] - predicted[i];
        return d * d;
    });
    const double ss_tot = four_lane_sum(m, [&](size_t i) {
        const double d = actual[i] - mean;
        return d * d;
    });
    return finish_r2(ss_res, ss_tot);
}

double four_lane_dot(std::span<const double> a, std::span<const double> b) {
    invariant_at_least(a.size(), b);
    return four_lane_sum(a.size(), [&](size_t i) { return a[i] * b[i]; });
}

double sample_variance(std::span<const double> values) {
    const size_t n = values.size();
    if (n < 2) return kNaN;
    double sum = 0.0;
    for (double v : values) sum += v;
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (double v : values) ss += (v - mean) * (v - mean);
    return ss / static_cast<double>(n - 1);
}

double exact_adaptive_penalty(std::span<const double> targets, size_t cols) {
    const double v = sample_variance(targets);
    const double b = v > 1e6 ? 2.0 : v > 1e3 ? 1.0 : 0.5;  // NaN: 0.5
    return b * (sqrt_rows_factor(targets.size()) * std::sqrt(static_cast<double>(cols)));
}

uint64_t quantised_variance(double variance) {
    return saturating_cast<uint64_t>(std::round(1000.0 * variance));
}

double quantised_adaptive_penalty(size_t rows, size_t cols, uint64_t quantised) {
    const double v = static_cast<double>(quantised) / 1000.0;
    const double b = v > 1e6 ? 2.0 : v > 1e3 ? 1.0 : 0.5;
    return b * std::sqrt(static_cast<double>(cols)) * sqrt_rows_factor(rows);
}

// ---- the frame ------------------------------------------------------------

LaggedTable rolling_lagged_regression(std::span<const double> series, uint64_t past_periods,
                                      uint64_t future_periods, LaggedSolver solver,
                                      std::optional<double> alpha) {
    if (past_periods < future_periods) throw_value("future_periods must be <= past_periods");
    const uint64_t lag_counts =
        checked_add<uint64_t>(past_periods - future_periods, 1, "past_periods is too large", ErrorKind::Overflow);
    const uint64_t width = checked_mul<uint64_t>(lag_counts, 2, "past_periods is too large", ErrorKind::Overflow);
    const size_t n = series.size();

    LaggedTable table;
    table.rows = n;
    table.cols = n == 0 ? 0 : width;
    table.values.assign(
        table_cells_in_memory(n, table.cols, sizeof(double), "the result table is too large", ErrorKind::Memory), kNaN);
    const uint64_t span = saturating_add(past_periods, future_periods);
    if (n < span || n == 0) return table;

    const size_t P = past_periods, F = future_periods, x = lag_counts;
    const size_t fitted = std::min<size_t>(x, P == 0 ? 0 : P - 1);  // lag counts k < P
    if (fitted == 0) return table;
    auto fitter = make_fitter(solver, P, x, alpha);
    const bool four_lane = solver == LaggedSolver::RidgeFourLane;

    std::vector<double> beta, predicted(P), row(x + 1), forecast(F);
    for (size_t t = span - 1; t < n; ++t) {
        const double* w = series.data() + (t + 1 - span);
        double* out = &table.values[t * width];
        for (size_t k = 1; k <= fitted; ++k) {
            if (!fitter->fit(w, k, t == span - 1, beta)) continue;
            // In sample: ŷ_r = β0 + Σ_j β_j·w[k+r−j].
            const size_t rows = P - k;
            for (size_t r = 0; r < rows; ++r) {
                if (four_lane && k + 1 >= 4) {
                    row[0] = 1.0;
                    for (size_t j = 1; j <= k; ++j) row[j] = w[k + r - j];
                    predicted[r] = four_lane_dot(std::span<const double>(row.data(), k + 1), beta);
                } else {
                    double p = beta[0];
                    for (size_t j = 1; j <= k; ++j) p += beta[j] * w[k + r - j];
                    predicted[r] = p;
                }
            }
            const std::span<const double> targets(w + k, rows), fitted_values(predicted.data(), rows);
            out[k - 1] = four_lane ? guarded_r2_four_lane(fitted_values, targets) : guarded_r2(fitted_values, targets);
            if (F == 0) continue;
            // One step ahead on observed values: ŷ'_f = β0 + Σ_j β_j·w[P+f−j].
            for (size_t f = 0; f < F; ++f) {
                double p = beta[0];
                for (size_t j = 1; j <= k; ++j) p += beta[j] * w[P + f - j];
                forecast[f] = p;
            }
            const std::span<const double> future(w + P, F);
            out[x + k - 1] = four_lane ? guarded_r2_four_lane(forecast, future) : guarded_r2(forecast, future);
        }
    }
    return table;
}

}  // namespace korvanta::regression
