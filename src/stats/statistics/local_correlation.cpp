/*
 * Compares the price window ending at each row with the non-overlapping windows after and before
 * it, and records how far away the most and least correlated ones end and how much volume lies on
 * the way. Window sums and deviations are computed once up front, so each comparison needs only a
 * dot product. Each direction then searches again for the least correlated window between the
 * row's own window and its best match.
 */
#include "stats/statistics/local_correlation.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "core/numeric.hpp"
#include "error.hpp"
#include "stats/matrix.hpp"

namespace korvanta::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct WindowStats {
    double sum, sd;
};

class Windows {
public:
    Windows(std::span<const double> p, size_t w) : p_(p), w_(w), stats_(p.size()) {
        for (size_t i = w - 1; i < p.size() && w <= p.size(); ++i) {
            double sum = 0.0;
            bool nan = false;
            // Each window is summed afresh, so a NaN spoils only the windows that contain it.
            // Those windows, and nearly constant ones, stay empty and are never matched.
            for (size_t q = i + 1 - w; q <= i; ++q) {
                nan = nan || std::isnan(p[q]);
                sum += p[q];
            }
            if (nan) continue;
            const double mean = sum / static_cast<double>(w);
            double ss = 0.0;
            for (size_t q = i + 1 - w; q <= i; ++q) ss += (p[q] - mean) * (p[q] - mean);
            const double sd = std::sqrt(ss / static_cast<double>(w));
            if (sd > kEpsilon) stats_[i] = WindowStats{sum, sd};
        }
    }
    bool present(size_t i) const { return stats_[i].has_value(); }
    // Pearson correlation from the stored sums and population deviations; both windows must be
    // present. With w = 2, (1, 2) and (3, 5) give (2 * 13 - 3 * 8) / (4 * 0.5 * 1) = 1.
    double score(size_t a, size_t b) const {
        const double* x = p_.data() + a + 1 - w_;
        const double* y = p_.data() + b + 1 - w_;
        double dot = 0.0;
        for (size_t q = 0; q < w_; ++q) dot += x[q] * y[q];
        const double wd = static_cast<double>(w_);
        return (wd * dot - stats_[a]->sum * stats_[b]->sum) / (wd * wd * stats_[a]->sd * stats_[b]->sd);
    }

private:
    std::span<const double> p_;
    size_t w_;
    std::vector<std::optional<WindowStats>> stats_;
};

struct Extremes {
    std::optional<size_t> best, worst;
    double best_score = 0, worst_score = 0;
    // Strict comparisons keep the first candidate among equal scores, so the scan order decides
    // ties. The first offer sets both fields, which is why callers test only one of them.
    void offer(size_t j, double s) {
        if (!best || s > best_score) best = j, best_score = s;
        if (!worst || s < worst_score) worst = j, worst_score = s;
    }
};

double volume_sum(std::span<const double> v, size_t from, size_t to) {  // inclusive
    double s = 0.0;
    for (size_t q = from; q <= to; ++q) s += v[q];
    return s;
}

}  // namespace

const std::vector<std::string>& local_correlation_names() {
    static const std::vector<std::string> names = {
        "向后corr最大处间隔行数", "向后corr最大处间隔volume总和", "向后corr最小处间隔行数",
        "向后corr最小处间隔volume总和", "向后与corr最大处之间的corr最小处间隔行数",
        "向后与corr最大处之间的corr最小处间隔volume总和", "向前corr最大处间隔行数",
        "向前corr最大处间隔volume总和", "向前corr最小处间隔行数", "向前corr最小处间隔volume总和",
        "向前与corr最大处之间的corr最小处间隔行数", "向前与corr最大处之间的corr最小处间隔volume总和",
    };
    return names;
}

std::vector<double> local_correlation(std::span<const double> p, std::span<const double> v, uint64_t window) {
    require_equal_lengths({named("prices", p), named("volumes", v)}, "价格序列和成交量序列长度必须相同");
    if (window == 0) throw_value("窗口大小必须大于0");
    const size_t n = p.size();
    std::vector<double> out(n * 12, kNaN);
    if (window > n) return out;
    const size_t w = static_cast<size_t>(window);
    const Windows windows(p, w);
    for (size_t i = w; i < n; ++i) {
        if (!windows.present(i)) continue;
        double* row = &out[i * 12];
        Extremes later;
        for (size_t j = i + w; j < n; ++j)
            if (windows.present(j)) later.offer(j, windows.score(i, j));
        if (later.best) {
            const size_t tmax = *later.best, tmin = *later.worst;
            row[0] = static_cast<double>(tmax - i);
            row[1] = volume_sum(v, i + 1, tmax);
            row[2] = static_cast<double>(tmin - i);
            row[3] = volume_sum(v, i + 1, tmin);
            row[4] = 0.0;
            row[5] = kNaN;
            // There must be room for a window clear of both others: with w = 3, i = 5 and tmax =
            // 12, j takes 8 and 9, since the row's own window covers 3 to 5 and the best one 10 to
            // 12.
            if (tmax >= i + 2 * w) {
                Extremes between;
                for (size_t j = i + w; j <= tmax - w; ++j)
                    if (windows.present(j)) between.offer(j, windows.score(i, j));
                if (between.worst) {
                    row[4] = static_cast<double>(*between.worst - i);
                    row[5] = volume_sum(v, i + 1, *between.worst);
                }
            }
        }
        Extremes earlier;
        // Scans backwards from the nearest window, so ties go to the one closest to i, as in the
        // forward scan.
        if (i >= w)
            for (size_t j = i - w + 1; j-- > 0;)
                if (windows.present(j)) earlier.offer(j, windows.score(i, j));
        if (earlier.best) {
            const size_t tmax = *earlier.best, tmin = *earlier.worst;
            row[6] = static_cast<double>(i - tmax);
            // The sum stops at i - 1, so row i is left out in both directions and the number of
            // volumes added equals the gap.
            row[7] = volume_sum(v, tmax, i - 1);
            row[8] = static_cast<double>(i - tmin);
            row[9] = volume_sum(v, tmin, i - 1);
            row[10] = 0.0;
            row[11] = kNaN;
            if (tmax + 2 * w <= i) {
                Extremes between;
                // This scan ascends, so ties go to the window farthest from i.
                for (size_t j = tmax + w; j <= i - w; ++j)
                    if (windows.present(j)) between.offer(j, windows.score(i, j));
                if (between.worst) {
                    row[10] = static_cast<double>(i - *between.worst);
                    row[11] = volume_sum(v, *between.worst, i - 1);
                }
            }
        }
    }
    return out;
}

}  // namespace korvanta::stats
