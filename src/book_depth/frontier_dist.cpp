/*
 * Splits a series into equal blocks and gives each block a distance computed from its mean and
 * standard deviation. distances_to_frontier validates the input, forms the covariance between
 * blocks and factorises it, adding a growing ridge until that succeeds. Two solves with the factor
 * yield the scalars a, b, c and delta, which all blocks share. block_distance then builds a
 * polynomial per block, takes its real roots from frontier_real_roots and keeps the smallest
 * distance they lead to. Bad input and numerical failure are reported as ValueErrors.
 */
#include "book_depth/frontier_dist.hpp"

#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <optional>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::book_depth {

namespace {

constexpr double kTiny = 1e-12;
constexpr double kImaginaryTolerance = 1e-10;
constexpr int kRidgeAttempts = 9;

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

[[noreturn]] void input_error(const std::string& m) { throw_value("输入参数错误: " + m); }
[[noreturn]] void linalg_error(const std::string& m) { throw_value("线性代数计算失败: " + m); }

// The tolerance is absolute and in units of x, so quartic_roots multiplies by t before calling
// this.
void accept_root(std::vector<double>& out, double re, double im) {
    if (std::fabs(im) <= kImaginaryTolerance) out.push_back(re);
}

// All roots of the quartic as the eigenvalues of its companion matrix. The
// coefficients of the frontier quartic span many decades, so x is first
// scaled to x = t * y with t = |a0 / a4|^(1/4), which makes the monic
// polynomial in y end in +-1; each root is then polished by Newton steps.
void quartic_roots(std::vector<double>& out, double a4, double a3, double a2, double a1, double a0) {
    // For a4 = 1 and a0 = 16, t is 2 and c0 becomes 16 / 16 = 1. A zero a0 or an overflow gives no
    // usable scale, and t = 1 leaves x unscaled.
    double t = std::pow(std::fabs(a0 / a4), 0.25);
    if (!(t > 0) || !std::isfinite(t)) t = 1.0;
    const double c3 = a3 / a4 / t, c2 = a2 / a4 / (t * t), c1 = a1 / a4 / (t * t * t), c0 = a0 / a4 / (t * t * t * t);
    Eigen::Matrix4d companion = Eigen::Matrix4d::Zero();
    companion(0, 0) = -c3;
    companion(0, 1) = -c2;
    companion(0, 2) = -c1;
    companion(0, 3) = -c0;
    companion(1, 0) = companion(2, 1) = companion(3, 2) = 1.0;
    if (!companion.allFinite()) return;  // no roots can be told from non-finite coefficients
    Eigen::EigenSolver<Eigen::Matrix4d> solver(companion, false);
    if (solver.info() != Eigen::Success) return;
    for (std::complex<double> y : solver.eigenvalues()) {
        // Polishing stops early on a zero derivative or a non-finite step and keeps the last good
        // value of y.
        for (int step = 0; step < 3; ++step) {
            const std::complex<double> p = (((y + c3) * y + c2) * y + c1) * y + c0;
            const std::complex<double> dp = ((4.0 * y + 3.0 * c3) * y + 2.0 * c2) * y + c1;
            if (dp == 0.0) break;
            const std::complex<double> next = y - p / dp;
            if (!std::isfinite(next.real()) || !std::isfinite(next.imag())) break;
            y = next;
        }
        accept_root(out, t * y.real(), t * y.imag());
    }
}

// Sizes of the m x m matrices: checked so that a huge block count is a MemoryError.
void require_square_allocatable(size_t m) {
    // The factor 2 below stands for the two m x m matrices alive at once, sigma and w. Only
    // overflow of the byte count is tested here.
    const size_t cells = checked_mul<size_t>(m, m, "cannot allocate the block covariance", ErrorKind::Memory);
    checked_mul<size_t>(cells, 2 * sizeof(double), "cannot allocate the block covariance", ErrorKind::Memory);
}

double block_distance(double a, double b, double c, double delta, double s, double mu) {
    const double a4 = a * a * delta * delta;
    const double a3 = 2 * a * b * b - 2 * a * delta * mu * mu;
    const double a2 = delta * mu * mu - 2 * b * mu + a * a * c - b * b;
    const double a1 = 2 * b * delta * s * s - 2 * a * c;
    const double a0 = c - delta * s * s;
    double best = std::numeric_limits<double>::infinity();
    for (const double x : frontier_real_roots(a4, a3, a2, a1, a0)) {
        if (std::fabs(1 + a * delta * x) < kTiny || std::fabs(1 - a * x) < kTiny) continue;
        const double sigma_star = s / (1 + delta * x);
        const double mu_star = (mu + b * x) / (1 - a * x);
        const double d = std::sqrt((sigma_star - s) * (sigma_star - s) + (mu_star - mu) * (mu_star - mu));
        if (d < best) best = d;  // a NaN d never wins
    }
    // Without any root that yields a finite distance the result is 0.0, so zero does not always
    // mean that the points coincide.
    return std::isfinite(best) ? best : 0.0;
}

}  // namespace

// Writes the exponent without plus sign or leading zeros: 0.0000123 prints as 1.23e-05 and becomes
// 1.23e-5, while 1.0 becomes 1.00e0.
std::string format_exponent2(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2e", value);
    std::string text(buf);
    const size_t e = text.find('e');
    std::string mantissa = text.substr(0, e), exponent = text.substr(e + 1);
    std::string sign;
    if (exponent[0] == '-') sign = "-";
    exponent = exponent.substr(1);  // drop the sign
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + sign + exponent;
}

// The first coefficient, from a4 down, whose size reaches kTiny decides the degree, and smaller
// leading ones are treated as zero. If none from a4 to a1 qualifies the result is empty. Roots
// come in no particular order and may repeat.
std::vector<double> frontier_real_roots(double a4, double a3, double a2, double a1, double a0) {
    std::vector<double> roots;
    if (std::fabs(a4) >= kTiny) {
        quartic_roots(roots, a4, a3, a2, a1, a0);
    } else if (std::fabs(a3) >= kTiny) {
        // a cubic is not solved: no roots
    } else if (std::fabs(a2) >= kTiny) {
        // A zero discriminant pushes the same root twice, which does not affect the minimum taken
        // in block_distance.
        const double disc = a1 * a1 - 4 * a2 * a0;
        if (disc >= 0) {
            accept_root(roots, (-a1 + std::sqrt(disc)) / (2 * a2), 0.0);
            accept_root(roots, (-a1 - std::sqrt(disc)) / (2 * a2), 0.0);
        } else {
            // A slightly negative discriminant can come from rounding, so the complex pair still
            // counts as real when its imaginary part is within the tolerance.
            const double re = -a1 / (2 * a2), im = std::sqrt(4 * a2 * a0 - a1 * a1) / (2 * a2);
            accept_root(roots, re, im);
            accept_root(roots, re, -im);
        }
    } else if (std::fabs(a1) >= kTiny) {
        roots.push_back(-a0 / a1);
    }
    return roots;
}

FrontierDistances distances_to_frontier(std::span<const double> r, const FrontierOptions& options,
                                        std::optional<std::span<const int64_t>> timestamps) {
    const size_t g = options.group_size, n = r.size();
    if (g == 0) input_error("group_size必须大于0");
    if (n == 0) input_error("输入序列不能为空");
    if (timestamps && timestamps->size() != n)
        input_error("时间戳长度" + std::to_string(timestamps->size()) + "与输入序列长度" + std::to_string(n) + "不一致");
    if (!options.drop_last && n % g != 0)
        input_error("输入长度" + std::to_string(n) + "不能被group_size=" + std::to_string(g) + "整除");
    // With 10 values, a group size of 4 and drop_last, m is 2 and the last two values are ignored,
    // also by the finiteness check below.
    const size_t m = n / g;
    if (m == 0) input_error("分块后没有完整的数据块");

    size_t non_finite = 0;
    for (size_t i = 0; i < m * g; ++i) non_finite += !std::isfinite(r[i]);
    if (non_finite > 0)
        input_error("聚合数据中包含" + std::to_string(non_finite) + "个非有限值(NaN/Inf)，请先清理或填补输入序列");

    // Block means, then the centred blocks.
    Eigen::Map<const RowMatrix> x(r.data(), static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(g));
    const Eigen::VectorXd mu = x.rowwise().sum() / static_cast<double>(g);
    // Must precede the division by g - ddof, which would otherwise be zero or wrap around.
    if (options.ddof >= g)
        input_error("块大小" + std::to_string(g) + "必须大于自由度调整" + std::to_string(options.ddof));
    require_square_allocatable(m);
    const RowMatrix centred = x.colwise() - mu;
    // Only the lower triangle is formed: the factorisation and the diagonal read nothing else.
    Eigen::MatrixXd sigma = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    // The centred rows each sum to zero, so the rank is at most g - 1. With m >= g blocks the
    // matrix is therefore singular and needs a ridge to be positive definite.
    sigma.selfadjointView<Eigen::Lower>().rankUpdate(centred);
    sigma.triangularView<Eigen::Lower>() /= static_cast<double>(g - options.ddof);

    // Ridge escalation: nine attempts, each ten times the last.
    const double ridge = options.ridge;
    const double trace_mean = sigma.trace() / static_cast<double>(m);
    const double scale = (trace_mean > 0 && std::isfinite(trace_mean)) ? trace_mean : 1.0;
    double lambda = 0.0;
    // The ridge grows with the mean variance but never drops below the given value: 1e-6 with a
    // mean variance of 100 starts at 1e-4, with 0.01 it stays at 1e-6.
    if (ridge > 0) lambda = std::isnan(ridge * scale) ? ridge : std::max(ridge, ridge * scale);
    const double lambda_min = ridge > kTiny ? ridge : kTiny;
    // W is factorised in place; its ridged diagonal is kept for the distances.
    Eigen::MatrixXd w(sigma.rows(), sigma.cols());
    Eigen::VectorXd w_diagonal;
    std::optional<Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>>> llt;
    for (int attempt = 0;; ++attempt) {
        // The previous attempt overwrote w with its partial factor, so the lower triangle is
        // copied afresh and lambda is added to the plain diagonal, not on top of earlier ridges.
        w.triangularView<Eigen::Lower>() = sigma;
        if (lambda > 0) w.diagonal().array() += lambda;
        w_diagonal = w.diagonal();
        llt.emplace(w);
        if (llt->info() == Eigen::Success) break;
        if (attempt == kRidgeAttempts - 1)
            linalg_error("协方差矩阵不是正定的，即使在岭化系数增大到" + format_exponent2(lambda) +
                         "后仍然失败，建议检查输入数据或增大ridge参数");
        // A ridge of 0 tries the bare matrix first, then 1e-12, and reaches 1e-5 on the ninth
        // attempt.
        lambda = lambda == 0.0 ? lambda_min : 10 * lambda;
    }

    // One factor serves both solves.
    const Eigen::VectorXd x1 = llt->solve(Eigen::VectorXd::Ones(static_cast<Eigen::Index>(m)));
    const Eigen::VectorXd x2 = llt->solve(mu);
    if (llt->info() != Eigen::Success) linalg_error("协方差矩阵不是正定的，尝试增大ridge参数");
    // With W the ridged covariance, a is 1'W^-1 1, b is 1'W^-1 mu and c is mu'W^-1 mu.
    const double a = x1.sum(), b = x2.sum(), c = mu.dot(x2);
    const double delta = a * c - b * b;
    // By the Cauchy-Schwarz inequality delta is zero in exact arithmetic when all block means are
    // equal, which includes the case of a single block.
    if (delta <= 0)
        throw_value("数值计算错误: Δ <= 0 (Δ = " + format_exponent2(delta) + ")，数据可能病态，建议增大ridge");

    FrontierDistances out;
    out.block_timestamps.resize(m);
    out.distances.resize(m);
    for (size_t i = 0; i < m; ++i) {
        // A block carries the timestamp of its first element, or its own index when no timestamps
        // are given.
        out.block_timestamps[i] = timestamps ? (*timestamps)[i * g] : static_cast<int64_t>(i);
        const auto k = static_cast<Eigen::Index>(i);
        out.distances[i] = block_distance(a, b, c, delta, std::sqrt(w_diagonal[k]), mu[k]);
    }
    return out;
}

}  // namespace korvanta::book_depth
