/*
 * Computes eigenvalues of a matrix built from signed and absolute differences of a column, in a
 * base and an ultra variant. The base variant solves each column through general_eigenvalues. The
 * ultra variant filters a column first and then picks a method by its length: a timed QR
 * iteration, a formula based on the column's spread, or a solve on a sample. Its outcome is either
 * values or a reason text; the matrix function turns a reason into a NaN column, while a
 * mutex-guarded FilterStats shared by the worker threads keeps the tally.
 */
#include "stats/statistics/eigenvalue_analysis_modified.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <Eigen/QR>

#include "core/pool.hpp"
#include "error.hpp"
#include "stats/statistics/dense_eigenvalues.hpp"
#include "stats/statistics/eigenvalue_analysis.hpp"

namespace korvanta::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr char kTooLarge[] = "矩阵过大，跳过计算";
constexpr char kNotFinite[] = "数据包含NaN或无穷大值";
// compute_modified_eigenvalues_with_stats searches the reason text for "超时" to pick the counter,
// so rewording this constant can move time-outs to other_error_count.
constexpr char kTimedOut[] = "特征值计算被中断（超时）";
constexpr char kUnstable[] = "矩阵元素过大，数值不稳定";

// D (transposed = false) or its transpose, row-major k x k.
std::vector<double> modified_difference_matrix(const std::vector<double>& x, bool transposed) {
    const size_t k = x.size();
    std::vector<double> d(k * k, 0.0);
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = i + 1; j < k; ++j) {
            // For x = {1, 4} the untransposed matrix is [[0, -3], [3, 0]], with eigenvalues ±3i.
            // For x = {4, 1} it is [[0, 3], [3, 0]], with eigenvalues ±3, so the order of the
            // values matters.
            const double signed_diff = x[i] - x[j];    // D[i][j], i < j
            const double abs_diff = std::fabs(x[j] - x[i]);  // D[j][i]
            if (transposed) {
                d[j * k + i] = signed_diff;
                d[i * k + j] = abs_diff;
            } else {
                d[i * k + j] = signed_diff;
                d[j * k + i] = abs_diff;
            }
        }
    }
    return d;
}

std::vector<double> reported_sorted(const std::vector<std::complex<double>>& eigen) {
    std::vector<double> values(eigen.size());
    for (size_t i = 0; i < eigen.size(); ++i) values[i] = reported_eigenvalue(eigen[i]);
    sort_by_magnitude_descending(values);
    return values;
}

// Raises the flag once the budget has passed. The column's computation polls
// the flag; when it ends first, the destructor wakes the timer so that the
// pool thread is released at once instead of sitting out the budget.
class CancelTimer {
public:
    explicit CancelTimer(std::chrono::nanoseconds budget) {
        try {
            // The deadline is computed here, before the new thread runs, so the thread's start-up
            // time counts against the budget.
            thread_ = std::thread([this, until = std::chrono::steady_clock::now() + budget] {
                std::unique_lock<std::mutex> lock(mutex_);
                // wait_until returns the predicate's value, so it is false only when the deadline
                // passed with done_ still unset. Spurious wake-ups go back to waiting.
                if (!wake_.wait_until(lock, until, [this] { return done_; })) fired_.store(true);
            });
        } catch (const std::system_error& e) {
            throw_runtime("failed to spawn thread: the time-budget timer: " + std::string(e.code().message()));
        }
    }
    ~CancelTimer() {
        {
            // Setting done_ under the mutex prevents a lost wake-up: the timer cannot test the
            // predicate, miss the change and then sleep past the notification.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    CancelTimer(const CancelTimer&) = delete;
    CancelTimer& operator=(const CancelTimer&) = delete;
    bool fired() const { return fired_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

using Dense = Eigen::MatrixXd;

// One QR factorisation with a non-negative diagonal of R.
void qr_step(Dense& a) {
    const Eigen::Index k = a.rows();
    Eigen::HouseholderQR<Dense> qr(a);
    Dense r = qr.matrixQR().triangularView<Eigen::Upper>();
    Dense q = qr.householderQ();
    for (Eigen::Index i = 0; i < k; ++i) {
        // Negating row i of R together with column i of Q leaves their product unchanged. Flipping
        // just one of them would change the matrix and its eigenvalues.
        if (r(i, i) < 0) {
            r.row(i) = -r.row(i);
            q.col(i) = -q.col(i);
        }
    }
    a.noalias() = r * q;
}

// Picks the eigenvalue of the trailing 2x2 block that lies closer to the last diagonal entry, and
// needs at least two rows. For [[2, 1], [1, 2]], s = 4 and delta = 4 give the roots 3 and 1; both
// are at distance 1 from d = 2, and the tie goes to r2 = 1.
double trailing_shift(const Dense& a) {
    const Eigen::Index k = a.rows();
    const double p = a(k - 2, k - 2), b = a(k - 2, k - 1), c = a(k - 1, k - 2), d = a(k - 1, k - 1);
    const double s = p + d;
    const double delta = (p * d - c * b) * (-4.0) + s * s;
    // Written as a negated comparison so that a NaN delta also falls back to d, as a complex pair
    // does, and never reaches the square root.
    if (!(delta >= 0)) return d;
    const double r1 = (s + std::sqrt(delta)) * 0.5, r2 = (s - std::sqrt(delta)) * 0.5;
    return std::fabs(r1 - d) < std::fabs(r2 - d) ? r1 : r2;
}

double largest_below_diagonal(const Dense& a) {
    double m = 0.0;
    for (Eigen::Index j = 0; j < a.cols(); ++j)
        for (Eigen::Index i = j + 1; i < a.rows(); ++i) m = std::max(m, std::fabs(a(i, j)));
    return m;
}

// The module's own shifted QR iteration (at most 500 steps) under a timer.
std::variant<std::vector<std::pair<double, double>>, std::string> compute_eigenvalues_with_timeout(
    const std::vector<double>& matrix, size_t k, std::chrono::nanoseconds budget) {
    // Being a local object, the timer is stopped and joined on each way out of this function,
    // including an exception.
    CancelTimer timer(budget);
    Dense a(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < k; ++j) a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = matrix[i * k + j];
    double tau = a.trace();
    int stable = 0;
    for (int q = 0; q < 500; ++q) {
        // The computation is not interrupted from outside: an expired budget takes effect at the
        // next poll, up to five steps later.
        if (q % 5 == 0 && timer.fired()) return std::string(kTimedOut);
        const double mu = trailing_shift(a);
        // The shift is taken off before the factorisation and put back afterwards, so the whole
        // step remains a similarity transform of the original matrix.
        a.diagonal().array() -= mu;
        qr_step(a);
        a.diagonal().array() += mu;
        if (q % 20 == 0) {
            const double t = a.trace();
            int next = 0;
            // Leaving by this test takes four successive checks with a steady trace, so q = 60 is
            // the earliest, after checks at 0, 20, 40 and 60. One larger change resets the count
            // to zero.
            if (std::fabs(t - tau) < 1e-14) {
                next = stable + 1;
                if (next >= 4) break;
            }
            stable = next;
            tau = t;
            if (largest_below_diagonal(a) < 1e-10) break;
        }
        if (q % 50 == 0) {
            // A non-finite entry counts as too large (the iteration cannot recover).
            const bool finite = a.allFinite();
            if (!finite || a.cwiseAbs().maxCoeff() > 1e15) return std::string(kUnstable);
        }
    }
    // Catches a budget that ran out after the last poll in the loop; the finished iteration is
    // then discarded.
    if (timer.fired()) return std::string(kTimedOut);
    std::vector<double> t(k * k);
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < k; ++j) t[i * k + j] = a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    return extract_eigenvalues_from_quasi_triangular(t, k);
}

// The pointer to member lets one locked increment serve all four counters, which columns on
// different threads update at the same time.
void count(FilterStats& stats, uint64_t FilterStats::*counter) {
    std::lock_guard<std::mutex> guard(stats.lock);
    ++(stats.*counter);
}

// Builds k values from the column's range and population standard deviation alone; no eigenvalue
// problem is solved. It divides by k - 1, so k must be at least 2, which the caller's range of 101
// to 200 satisfies.
std::vector<double> synthetic_profile(const std::vector<double>& x, double lo, double hi) {
    const size_t k = x.size();
    double sum = 0.0;
    for (double v : x) sum += v;
    const double mu = sum / static_cast<double>(k);
    double ss = 0.0;
    for (double v : x) ss += (v - mu) * (v - mu);
    const double sigma = std::sqrt(ss / static_cast<double>(k));
    const double range = hi - lo, s = std::sqrt(sigma);
    std::vector<double> y(k);
    y[0] = s * range;
    const size_t quarter = k / 4, half = k / 2;
    for (size_t j = 1; j < k; ++j) {
        // u falls linearly from just below 1 to 0. For k = 121 the segments change at j = 30 and j
        // = 60; at j = 60, u = 0.5 and the value is 0.25 * sigma * 0.1 = 0.025 * sigma.
        const double u = 1.0 - static_cast<double>(j) / static_cast<double>(k - 1);
        double v;
        if (j < quarter) v = std::pow(u, 1.5) * range * s * 0.5;
        else if (j < half) v = u * sigma * 0.3;
        else v = u * u * sigma * 0.1;
        // Signs alternate in the first half, with odd positions negative; the second half stays
        // non-negative.
        y[j] = (j < half && j % 2 == 1) ? -v : v;
    }
    return y;
}

}  // namespace

std::vector<std::pair<double, double>> extract_eigenvalues_from_quasi_triangular(const std::vector<double>& t,
                                                                                 size_t k) {
    std::vector<std::pair<double, double>> out;
    out.reserve(k);
    size_t i = 0;
    while (i < k) {
        // The last row has no row beneath it, so it must be handled before the subdiagonal entry
        // at row i + 1 is read.
        if (i == k - 1) {
            out.emplace_back(t[(k - 1) * k + k - 1], 0.0);
            break;
        }
        const double c = t[(i + 1) * k + i];
        if (std::fabs(c) < 1e-12) {
            out.emplace_back(t[i * k + i], 0.0);
            ++i;
            continue;
        }
        const double a = t[i * k + i], b = t[i * k + i + 1], d = t[(i + 1) * k + i + 1];
        const double s = a + d;
        // This is the discriminant of the block's characteristic polynomial, trace² - 4 *
        // determinant. For [[0, -1], [1, 0]] it is -4, giving the pair 0 ± 1i; for [[2, 1], [1,
        // 2]] it is 4, giving 3 and 1.
        const double delta = (a * d - c * b) * (-4.0) + s * s;
        if (delta >= 0) {
            out.emplace_back((s + std::sqrt(delta)) * 0.5, 0.0);
            out.emplace_back((s - std::sqrt(delta)) * 0.5, 0.0);
        } else {
            out.emplace_back(s * 0.5, std::sqrt(-delta) * 0.5);
            out.emplace_back(s * 0.5, -std::sqrt(-delta) * 0.5);
        }
        i += 2;
    }
    return out;
}

std::vector<double> modified_eigenvalue_column(const std::vector<double>& x) {
    const size_t m = x.size();
    if (std::any_of(x.begin(), x.end(), [](double v) { return !std::isfinite(v); }))
        return std::vector<double>(m, kNaN);
    // The iterators are dereferenced below, so x must not be empty. The matrix entry point ensures
    // this by rejecting zero rows.
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    if (*hi - *lo < 1e-15) return std::vector<double>(m, 0.0);
    const auto eigen = general_eigenvalues(modified_difference_matrix(x, false), m);
    if (!eigen) return std::vector<double>(m, kNaN);  // differences overflowed
    return reported_sorted(*eigen);
}

ColumnOutcome compute_modified_eigenvalues_with_stats(const std::vector<double>& x, FilterStats& stats,
                                                      std::chrono::nanoseconds timeout) {
    const size_t k = x.size();
    // An oversized column is refused before its values are looked at, and it shares the counter of
    // the time-outs. Each return path in this function increments exactly one counter.
    if (k >= 251) {
        count(stats, &FilterStats::timeout_count);
        return std::string(kTooLarge);
    }
    double lo = 0.0, hi = 0.0, reference = 0.0;
    bool have_reference = false;
    size_t runs = 0;
    for (size_t i = 0; i < k; ++i) {
        const double v = x[i];
        if (!std::isfinite(v)) {
            count(stats, &FilterStats::nan_inf_count);
            return std::string(kNotFinite);
        }
        if (i == 0) lo = hi = v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        // Counts runs of equal neighbours, not distinct values: {1, 2, 1} has three runs, while
        // {1, 1, 2, 2} has two and therefore yields zeros. An empty column has no runs and returns
        // an empty success.
        if (!have_reference || std::fabs(v - reference) > 1e-15) {
            ++runs;
            reference = v;
            have_reference = true;
        }
    }
    if (runs < 3 || hi - lo < 1e-15) {
        count(stats, &FilterStats::success_count);
        return std::vector<double>(k, 0.0);
    }
    if (k <= 100) {
        // A matrix and its transpose have the same eigenvalues, so the transposed form changes the
        // rounding but not the mathematical result. Three runs imply at least three rows here,
        // enough for trailing_shift.
        auto exact = compute_eigenvalues_with_timeout(modified_difference_matrix(x, true), k, timeout);
        if (auto* text = std::get_if<std::string>(&exact)) {
            count(stats, text->find("超时") != std::string::npos ? &FilterStats::timeout_count
                                                                  : &FilterStats::other_error_count);
            return *text;
        }
        const auto& pairs = std::get<std::vector<std::pair<double, double>>>(exact);
        std::vector<std::complex<double>> eigen;
        eigen.reserve(pairs.size());
        for (const auto& [re, im] : pairs) eigen.emplace_back(re, im);
        std::vector<double> values = reported_sorted(eigen);
        count(stats, &FilterStats::success_count);
        return values;
    }
    if (k <= 200) {
        count(stats, &FilterStats::success_count);
        return synthetic_profile(x, lo, hi);
    }
    std::vector<double> sample;
    sample.reserve(45);
    // Here k is 201 to 250, so the three windows of 15 rows cannot overlap. For k = 201 they are
    // rows 0-14, 93-107 and 186-200.
    const size_t middle = (k - 15) / 2;
    for (size_t i = 0; i < 15; ++i) sample.push_back(x[i]);
    for (size_t i = 0; i < 15; ++i) sample.push_back(x[middle + i]);
    for (size_t i = k - 15; i < k; ++i) sample.push_back(x[i]);
    std::vector<double> e(45, 0.0);
    const auto [slo, shi] = std::minmax_element(sample.begin(), sample.end());
    if (*shi - *slo >= 1e-15) {  // a sample without variation has a zero matrix: zeros
        const auto eigen = general_eigenvalues(modified_difference_matrix(sample, true), 45);
        if (!eigen) {
            count(stats, &FilterStats::other_error_count);
            return std::string(kUnstable);
        }
        e = reported_sorted(*eigen);
    }
    std::vector<double> y(k);
    // Stretches the 45 sorted values over k rows as a step function that keeps their order. With k
    // = 225 each value fills five rows, and the last row maps to 224 * 45 / 225 = 44.
    for (size_t j = 0; j < k; ++j) y[j] = e[std::min<size_t>(j * 45 / k, 44)];
    count(stats, &FilterStats::success_count);
    return y;
}

void check_modified_analysis_shape(size_t rows, size_t cols) {
    if (rows == 0 || cols == 0)
        throw_value("输入矩阵不能为空，得到形状(" + std::to_string(rows) + ", " + std::to_string(cols) + ")");
}

std::vector<double> matrix_eigenvalue_analysis_modified(MatrixView data) {
    check_modified_analysis_shape(data.rows, data.cols);
    return analyse_columns(data, [&](size_t c) { return modified_eigenvalue_column(column_of(data, c)); });
}

UltraResult matrix_eigenvalue_analysis_modified_ultra(MatrixView data, std::chrono::nanoseconds timeout) {
    check_modified_analysis_shape(data.rows, data.cols);
    const size_t m = data.rows, n = data.cols;
    FilterStats stats;
    // A column's filtered analysis takes milliseconds whatever its rows: a thread for each, at most 10.
    pool::DedicatedPool workers(std::min<size_t>(n, 10), "线程池创建失败: ");
    const size_t threads = workers.threads();
    // Aims at about four batches per thread, so that slow columns even out. With 10 threads, 105
    // columns give batches of 2 and 53 chunks, the last holding one column; 7 columns give batches
    // of 1.
    const size_t batch = std::max<size_t>(1, n / (4 * threads));
    const size_t chunks = (n + batch - 1) / batch;
    std::vector<std::vector<double>> results(n);
    workers.run([&] {
        pool::parallel_for(chunks, 1, [&](size_t b, size_t e) {
            for (size_t chunk = b; chunk < e; ++chunk) {
                for (size_t c = chunk * batch; c < std::min(n, (chunk + 1) * batch); ++c) {
                    ColumnOutcome outcome = compute_modified_eigenvalues_with_stats(column_of(data, c), stats, timeout);
                    // The reason text is dropped at this point; only the counter already
                    // incremented in stats records why the column is NaN.
                    if (auto* values = std::get_if<std::vector<double>>(&outcome)) results[c] = std::move(*values);
                    else results[c].assign(m, kNaN);
                }
            }
        });
    });
    UltraResult out;
    out.values.assign(m * n, 0.0);
    for (size_t c = 0; c < n; ++c)
        for (size_t i = 0; i < m; ++i) out.values[i * n + c] = results[c][i];
    // The counters are copied singly because FilterStats holds a mutex and cannot be copied.
    // Reading them without the lock relies on the workers having finished.
    out.nan_inf_count = stats.nan_inf_count;
    out.timeout_count = stats.timeout_count;
    out.other_error_count = stats.other_error_count;
    out.success_count = stats.success_count;
    return out;
}

std::string filter_summary(const UltraResult& r, size_t columns) {
    auto line = [&](const char* label, uint64_t count) {
        char pct[64];
        // Percentages are shares of the column total passed in: 3 of 40 prints as 7.5. The
        // division is in floating point, so zero columns do not trap.
        std::snprintf(pct, sizeof pct, "%.1f", static_cast<double>(count) / static_cast<double>(columns) * 100.0);
        return std::string(label) + std::to_string(count) + " (" + pct + "%)\n";
    };
    std::string text = "\n=== 矩阵特征值计算统计 ===\n";
    text += "总列数: " + std::to_string(columns) + "\n";
    text += line("成功计算: ", r.success_count);
    text += "过滤原因统计:\n";
    // A reason with a zero count gets no line, whereas the total below is printed even when it is
    // zero.
    if (r.nan_inf_count) text += line("  - 包含NaN/Inf值: ", r.nan_inf_count);
    if (r.timeout_count) text += line("  - 计算超时或跳过: ", r.timeout_count);
    if (r.other_error_count) text += line("  - 其他错误: ", r.other_error_count);
    text += line("总过滤列数: ", r.nan_inf_count + r.timeout_count + r.other_error_count);
    text += "========================\n\n";
    return text;
}

}  // namespace korvanta::stats
