#include "patterns/illusion_liquidity_distance.hpp"

#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::patterns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRidge = 1e-8;

using Mat3 = std::array<double, 9>;  // row-major

// Running sums of rows and of their outer products: window means and
// population covariances in constant time per window.
class MomentPrefix {
public:
    explicit MomentPrefix(std::span<const Row3> rows) : first_(rows.size() + 1), second_(rows.size() + 1) {
        for (size_t i = 0; i < rows.size(); ++i) {
            for (size_t k = 0; k < 3; ++k) {
                first_[i + 1][k] = first_[i][k] + rows[i][k];
                for (size_t l = 0; l < 3; ++l) second_[i + 1][k * 3 + l] = second_[i][k * 3 + l] + rows[i][k] * rows[i][l];
            }
        }
    }
    // Mean and population covariance of rows [begin, begin + w).
    void window(size_t begin, size_t w, Row3& mean, Mat3& cov) const {
        const double wd = static_cast<double>(w);
        for (size_t k = 0; k < 3; ++k) mean[k] = (first_[begin + w][k] - first_[begin][k]) / wd;
        for (size_t k = 0; k < 3; ++k)
            for (size_t l = 0; l < 3; ++l)
                cov[k * 3 + l] = (second_[begin + w][k * 3 + l] - second_[begin][k * 3 + l]) / wd - mean[k] * mean[l];
    }

private:
    std::vector<Row3> first_;
    std::vector<Mat3> second_;
};

// Running sums of d_k^2 * d_l: the third moments K[k,k,l] of a window.
class SkewPrefix {
public:
    explicit SkewPrefix(std::span<const Row3> d) : sums_(d.size() + 1) {
        for (size_t i = 0; i < d.size(); ++i)
            for (size_t k = 0; k < 3; ++k)
                for (size_t l = 0; l < 3; ++l)
                    sums_[i + 1][k * 3 + l] = sums_[i][k * 3 + l] + d[i][k] * d[i][k] * d[i][l];
    }
    Mat3 window(size_t begin, size_t w) const {
        Mat3 k{};
        for (size_t i = 0; i < 9; ++i) k[i] = (sums_[begin + w][i] - sums_[begin][i]) / static_cast<double>(w);
        return k;
    }

private:
    std::vector<Mat3> sums_;
};

// The third-moment adjusted matrix: off-diagonal covariances scaled by 1 + K[k,k,l] / 2.
Mat3 skew_adjusted(const Mat3& cov, const Mat3& third) {
    Mat3 a{};
    for (size_t k = 0; k < 3; ++k)
        for (size_t l = 0; l < 3; ++l)
            a[k * 3 + l] = k == l ? cov[k * 3 + k] + kRidge : cov[k * 3 + l] * (1.0 + 0.5 * third[k * 3 + l]);
    return a;
}

void push_distance(ComboResult& out, size_t slot, const Row3& v, const Mat3& g) {
    const Distance d = mahalanobis(v, g);
    out.sequences[slot].push_back(d.factor);
    out.sequences[slot + 1].push_back(d.full);
    out.sequences[slot + 4].push_back(std::log(d.factor + 1e-8));
    out.sequences[slot + 5].push_back(std::log(d.full + 1e-8));
}

Row3 difference(const Row3& a, const Row3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Windows of w rows followed by the next row: deviations of the next row from
// the window mean and the window covariances, for every window position.
struct Windows {
    std::vector<Row3> deviations;
    std::vector<Mat3> covariances;
};
Windows next_row_deviations(std::span<const Row3> rows, size_t w) {
    Windows out;
    if (rows.size() <= w) return out;
    const MomentPrefix prefix(rows);
    const size_t count = rows.size() - w;
    out.deviations.resize(count);
    out.covariances.resize(count);
    Row3 mean;
    for (size_t j = 0; j < count; ++j) {
        prefix.window(j, w, mean, out.covariances[j]);
        out.deviations[j] = difference(rows[j + w], mean);
    }
    return out;
}

// m2 entries from (deviation, matrix) pairs, and m3 entries from the third
// moments of w deviations and the matrix w positions later.
void distances_of(const std::vector<Row3>& dev, const std::vector<Mat3>& mats, size_t w, double m2_ridge,
                  ComboResult& out) {
    for (size_t j = 0; j < dev.size(); ++j) {
        Mat3 m = mats[j];
        for (size_t k = 0; k < 3; ++k) m[k * 4] += m2_ridge;
        push_distance(out, 0, dev[j], m);
    }
    if (dev.size() <= w) return;
    const SkewPrefix third(dev);
    for (size_t b = 0; b + w < dev.size(); ++b) push_distance(out, 2, dev[b + w], skew_adjusted(mats[b + w], third.window(b, w)));
}

}  // namespace

std::vector<std::string> illusion_liquidity_feature_names() {
    static constexpr const char* kCombos[] = {"cum_T", "cum_F", "rol_T", "rol_F"};
    std::vector<std::string> names(kIllusionColumns);
    for (size_t c = 0; c < 4; ++c) {
        const std::string combo = kCombos[c];
        names[4 * c] = "factor_" + combo + "_m2";
        names[4 * c + 1] = "full_" + combo + "_m2";
        names[4 * c + 2] = "factor_" + combo + "_m3";
        names[4 * c + 3] = "full_" + combo + "_m3";
        names[16 + 4 * c] = "log_factor_" + combo + "_m2";
        names[17 + 4 * c] = "log_full_" + combo + "_m2";
        names[18 + 4 * c] = "log_factor_" + combo + "_m3";
        names[19 + 4 * c] = "log_full_" + combo + "_m3";
    }
    return names;
}

Distance mahalanobis(const Row3& v, const Mat3& g) {
    double diag = 0.0;
    for (size_t k = 0; k < 3; ++k) diag += v[k] * v[k] / (g[k * 4] + 1e-15);
    const double diagonal = std::sqrt(diag);
    const double det = g[0] * (g[4] * g[8] - g[5] * g[7]) - g[1] * (g[3] * g[8] - g[5] * g[6]) +
                       g[2] * (g[3] * g[7] - g[4] * g[6]);
    if (std::abs(det) < 1e-15) return {diagonal, 0.0};
    // Inverse as adjugate / determinant.
    const Mat3 inv = {(g[4] * g[8] - g[5] * g[7]) / det,  -(g[1] * g[8] - g[2] * g[7]) / det,
                      (g[1] * g[5] - g[2] * g[4]) / det,  -(g[3] * g[8] - g[5] * g[6]) / det,
                      (g[0] * g[8] - g[2] * g[6]) / det,  -(g[0] * g[5] - g[2] * g[3]) / det,
                      (g[3] * g[7] - g[4] * g[6]) / det,  -(g[0] * g[7] - g[1] * g[6]) / det,
                      (g[0] * g[4] - g[1] * g[3]) / det};
    double q = 0.0;
    for (size_t k = 0; k < 3; ++k)
        for (size_t l = 0; l < 3; ++l) q += v[k] * inv[k * 3 + l] * v[l];
    const double full = std::sqrt(q);  // NaN for a negative form
    return {full, full - diagonal};
}

ComboResult compute_combo(std::span<const Row3> rows, size_t w, bool standardise) {
    ComboResult out;
    if (w == 0) return out;  // a window of no rows has no mean
    const Windows first = next_row_deviations(rows, w);
    if (!standardise) {
        distances_of(first.deviations, first.covariances, w, kRidge, out);
        return out;
    }
    std::vector<Row3> z(first.deviations.size());
    for (size_t j = 0; j < z.size(); ++j)
        for (size_t k = 0; k < 3; ++k) z[j][k] = first.deviations[j][k] / std::sqrt(first.covariances[j][k * 4] + kRidge);
    Windows second = next_row_deviations(z, w);
    for (Mat3& s : second.covariances)
        for (size_t k = 0; k < 3; ++k) s[k * 4] += kRidge;
    distances_of(second.deviations, second.covariances, w, 0.0, out);
    return out;
}

IllusionTable illusion_liquidity_distance_factors(std::span<const double> price, std::span<const double> volume,
                                                  std::span<const double> turnover,
                                                  std::span<const int64_t> timestamps_ns, size_t w) {
    const size_t n = price.size();
    if (n < 2) throw_value("数据量不足: 需要≥2条数据, 当前只有" + std::to_string(n) + "条");
    if (volume.size() < n || turnover.size() < n || timestamps_ns.size() < n)
        throw_value("volume、turnover 和 timestamps_ns 的长度不能少于 price 的长度");
    IllusionTable out;
    // The first trade never gives an observation, so at most n - 1 rows exist
    // and 3w of them are used up by the windows.
    if (w == 0 || saturating_mul<size_t>(w, 3) >= n - 1) return out;

    std::vector<double> log_dt(n), log_size(n), cum_vwap(n, kNaN), rol_vwap(n, kNaN);
    double cum_turnover = 0.0, cum_volume = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double dt = i == 0 ? 1e-9 : std::max(difference_as_double(timestamps_ns[i], timestamps_ns[i - 1]) / 1e9, 1e-9);
        log_dt[i] = std::log(dt);
        log_size[i] = std::log(volume[i]);
        if (i > 0) {
            cum_turnover += turnover[i - 1];
            cum_volume += volume[i - 1];
            if (cum_volume > 0.0) cum_vwap[i] = cum_turnover / cum_volume;
            double t = 0.0, v = 0.0;
            for (size_t k = i > w ? i - w : 0; k < i; ++k) {
                t += turnover[k];
                v += volume[k];
            }
            if (v > 0.0) rol_vwap[i] = t / v;
        }
    }
    auto observations = [&](const std::vector<double>& vwap) {
        std::vector<Row3> rows;
        for (size_t i = 0; i < n; ++i) {
            const bool usable = std::isfinite(vwap[i]) && vwap[i] > 0.0 && price[i] > 0.0;
            const double dev = usable ? std::log(price[i] / vwap[i]) : kNaN;
            if (std::isfinite(dev) && std::isfinite(log_size[i]) && std::isfinite(log_dt[i]))
                rows.push_back({dev, log_size[i], log_dt[i]});
        }
        return rows;
    };
    const auto cum_rows = observations(cum_vwap), rol_rows = observations(rol_vwap);
    const std::array<ComboResult, 4> combos = {compute_combo(cum_rows, w, true), compute_combo(cum_rows, w, false),
                                               compute_combo(rol_rows, w, true), compute_combo(rol_rows, w, false)};
    size_t rows = std::numeric_limits<size_t>::max();
    for (const auto& c : combos) rows = std::min({rows, c.sequences[0].size(), c.sequences[2].size()});
    out.rows = rows;
    out.values.assign(rows * kIllusionColumns, kNaN);
    static constexpr size_t kColumnOf[8] = {0, 1, 2, 3, 16, 17, 18, 19};
    for (size_t c = 0; c < 4; ++c) {
        for (size_t s = 0; s < 8; ++s) {
            const auto& seq = combos[c].sequences[s];
            const size_t offset = seq.size() - rows;
            for (size_t r = 0; r < rows; ++r) out.values[r * kIllusionColumns + kColumnOf[s] + 4 * c] = seq[offset + r];
        }
    }
    return out;
}

}  // namespace korvanta::patterns
