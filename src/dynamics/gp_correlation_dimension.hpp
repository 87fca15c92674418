// Correlation dimension D2 of one series by the Grassberger-Procaccia method,
// with the delay taken from the average mutual information, the embedding
// dimension from false nearest neighbours, a Theiler window, a logarithmic
// radius grid between two percentiles of the pair distances and a scored
// search for the linear stretch of ln C(r) against ln r.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dynamics/distance.hpp"

namespace korvanta::dynamics {

struct GpOptions {
    uint64_t ami_max_lag = 200;
    uint64_t ami_n_bins = 32;
    bool ami_quantile_bins = true;
    std::optional<uint64_t> tau_override;
    uint64_t fnn_m_max = 12;
    double fnn_rtol = 10.0;
    double fnn_atol = 2.0;
    double fnn_threshold = 0.02;
    std::optional<uint64_t> m_override;
    std::optional<uint64_t> theiler_override;
    uint64_t n_r = 48;  // reported only: the radius count follows from n
    double r_percentile_lo = 5.0;
    double r_percentile_hi = 90.0;
    uint64_t fit_min_len = 6;  // reported only: the shortest window follows from n
    uint64_t fit_max_len = 14;
    double c_lo = 0.0001;
    double c_hi = 0.999;
    double stability_alpha = 0.05;
};

struct GpResult {
    uint64_t tau = 0;
    uint64_t m = 0;
    uint64_t optimal_tau = 0;
    uint64_t optimal_m = 0;
    uint64_t theiler = 0;
    std::vector<double> rs, cs, log_r, log_c;
    std::vector<std::optional<double>> local_slopes;
    uint64_t fit_start = 0;
    uint64_t fit_end = 0;
    double d2_est = 0.0;
    double fit_intercept = 0.0;
    double fit_r2 = 0.0;
    std::vector<uint64_t> ami_lags;
    std::vector<double> ami_values;
    std::vector<uint64_t> fnn_ms;
    std::vector<double> fnn_ratios;
};

// The estimator's error; `what()` is its display form.
class GpError : public std::exception {
public:
    enum class Kind { TooShort, ConstantSeries, InvalidEmbedding, KdTreeBuildFailed, NoLinearSegment, Numerical };

    static GpError too_short(uint64_t need, uint64_t got);
    static GpError constant_series() { return GpError(Kind::ConstantSeries, "输入序列过于恒定，标准差为 0"); }
    static GpError invalid_embedding() {
        return GpError(Kind::InvalidEmbedding, "无效的 τ 或 m 组合：序列长度不足，需要 (m-1)*τ+1 ≤ 序列长度");
    }
    static GpError kd_tree_build_failed() { return GpError(Kind::KdTreeBuildFailed, "KD-Tree 构建失败"); }
    static GpError no_linear_segment() { return GpError(Kind::NoLinearSegment, "未找到有效的线性段用于拟合"); }
    static GpError numerical(const std::string& text) { return GpError(Kind::Numerical, "数值计算问题：" + text); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    GpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// ---- the estimator ------------------------------------------------------------

// The full estimator; options none means the defaults. Throws GpError.
GpResult gp_correlation_dimension(std::span<const double> x, const std::optional<GpOptions>& options);
// The zero-argument entry: the short path for 30..60 values, else the full
// estimator with the defaults. Throws GpError.
GpResult gp_correlation_dimension_auto(std::span<const double> x);

// ---- delay and embedding selection ----------------------------------------------

std::vector<uint64_t> linear_binning(std::span<const double> values, uint64_t bins);
std::vector<uint64_t> quantile_binning(std::span<const double> values, uint64_t bins);

struct AmiCurve {
    std::vector<uint64_t> lags;
    std::vector<double> values;
};
AmiCurve ami_curve(std::span<const double> z, uint64_t bins, bool quantile, uint64_t max_lag);
// First local minimum, else the first fall to a 1/e share of the lag-1
// value, else max(len/10, 1); an empty curve gives 1.
uint64_t delay_from_ami(std::span<const double> values);

struct FnnCurve {
    std::vector<uint64_t> ms;
    std::vector<double> ratios;
};
// Ratios for m = 2 .. m_max; throws InvalidEmbedding when an embedding of
// m or m + 1 dimensions does not fit.
FnnCurve fnn_curve(std::span<const double> z, uint64_t tau, uint64_t m_max, double rtol, double atol, double sigma);
uint64_t dimension_from_fnn(std::span<const double> ratios, double threshold);

// N = n - (m - 1)·tau vectors of m values, row-major (N·m values).
struct Embedding {
    uint64_t count = 0;
    uint64_t dim = 0;
    std::vector<double> values;
    const double* row(uint64_t i) const { return values.data() + i * dim; }
};
// Throws InvalidEmbedding when (m - 1)·tau + 1 > n (products saturate).
Embedding build_delay_embedding(std::span<const double> s, uint64_t m, uint64_t tau);

// ---- correlation sums and the scaling range ---------------------------------------

struct CorrelationSum {
    std::vector<double> rs, cs;
};
// Throws GpError::numerical with "距离列表为空", "半径范围无效" or, for more
// pairs than a signed 32-bit count holds, "序列过长".
CorrelationSum calculate_correlation_sum(const Embedding& e, uint64_t theiler, uint64_t radii, double p_lo,
                                         double p_hi);

struct Line {
    double slope = 0.0, intercept = 0.0, r2 = 0.0;
};
// Fails (nullopt) for fewer than 2 points, unequal lengths or a denominator
// below 1e-12 in magnitude.
std::optional<Line> linear_regression(std::span<const double> x, std::span<const double> y);
// The same line without the denominator test; r² = 1 - SSres/SStot when
// SStot > 0, else 0, not clamped.
Line plain_least_squares(std::span<const double> x, std::span<const double> y);
std::vector<std::optional<double>> calculate_local_slopes(std::span<const double> x, std::span<const double> y,
                                                          uint64_t window);

struct ScalingRange {
    std::vector<double> log_r, log_c;
    std::vector<std::optional<double>> local_slopes;
    uint64_t fit_start = 0, fit_end = 0;
    Line line;
};
ScalingRange scaling_range(std::span<const double> rs, std::span<const double> cs, uint64_t m, double c_lo,
                           double c_hi, double stability_alpha, uint64_t w_max, uint64_t w_min);

}  // namespace korvanta::dynamics
