/*
 * Correlates a series with its positions on two separate paths. trend makes two passes, first for
 * the means and then for sums of centred products, and trend_2d copies each line of a block into a
 * buffer for it. trend_fast takes raw sums in one pass, from sums_avx or sums_scalar, and centres
 * them afterwards with closed formulas.
 */
#include "tick_events/trend_mod.hpp"

#include <immintrin.h>

#include <cmath>

#include "error.hpp"

namespace korvanta::tick_events {

// Skipped values leave gaps in the positions: {1, NaN, 3} pairs 1 and 3 with positions 1 and 3,
// both means are 2, and sxy, sxx and syy are each 2, so the result is about 1.
double trend(std::span<const double> values) {
    double sx = 0.0, sy = 0.0;
    size_t kept = 0;
    for (size_t p = 0; p < values.size(); ++p)
        if (std::isfinite(values[p])) {
            sx += static_cast<double>(p + 1);
            sy += values[p];
            ++kept;
        }
    if (kept < 2) return 0.0;
    const double mx = sx / static_cast<double>(kept), my = sy / static_cast<double>(kept);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (size_t p = 0; p < values.size(); ++p) {
        if (!std::isfinite(values[p])) continue;
        const double dx = static_cast<double>(p + 1) - mx, dy = values[p] - my;
        sxy += dy * dx;
        sxx += dx * dx;
        syy += dy * dy;
    }
    if (sxx == 0.0 || syy == 0.0) return 0.0;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

namespace {

struct Sums {
    double y = 0.0, yy = 0.0, xy = 0.0;
};

Sums sums_scalar(const double* data, ptrdiff_t stride, size_t n) {
    Sums s;
    size_t i = 0;
    auto add = [&](size_t k) {
        const double y = data[static_cast<ptrdiff_t>(k) * stride];
        s.y += y;
        s.yy += y * y;
        s.xy += static_cast<double>(k + 1) * y;
    };
    for (; i + 16 <= n; i += 16)
        for (size_t k = i; k < i + 16; ++k) add(k);
    for (; i < n; ++i) add(i);
    return s;
}

// Compiled for AVX whatever the build flags, so it may run only after has_avx returned true. The
// four lanes add in another order than sums_scalar, so last bits can differ.
__attribute__((target("avx"))) Sums sums_avx(const double* data, ptrdiff_t stride, size_t n) {
    __m256d sy = _mm256_setzero_pd(), syy = _mm256_setzero_pd(), sxy = _mm256_setzero_pd();
    // The intrinsic takes the highest lane first, so lane 0 holds position 1.
    __m256d x = _mm256_set_pd(4.0, 3.0, 2.0, 1.0);
    const __m256d four = _mm256_set1_pd(4.0);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const double* p = data + static_cast<ptrdiff_t>(i) * stride;
        const __m256d y =
            stride == 1 ? _mm256_loadu_pd(p) : _mm256_set_pd(p[3 * stride], p[2 * stride], p[stride], p[0]);
        sy = _mm256_add_pd(sy, y);
        syy = _mm256_add_pd(syy, _mm256_mul_pd(y, y));
        sxy = _mm256_add_pd(sxy, _mm256_mul_pd(x, y));
        x = _mm256_add_pd(x, four);
    }
    alignas(32) double ly[4], lyy[4], lxy[4];
    _mm256_store_pd(ly, sy);
    _mm256_store_pd(lyy, syy);
    _mm256_store_pd(lxy, sxy);
    Sums s{ly[0] + ly[1] + ly[2] + ly[3], lyy[0] + lyy[1] + lyy[2] + lyy[3], lxy[0] + lxy[1] + lxy[2] + lxy[3]};
    for (; i < n; ++i) {
        const double y = data[static_cast<ptrdiff_t>(i) * stride];
        s.y += y;
        s.yy += y * y;
        s.xy += static_cast<double>(i + 1) * y;
    }
    return s;
}

bool has_avx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

}  // namespace

double trend_fast(const double* data, ptrdiff_t stride, size_t n, bool force_scalar) {
    if (n == 0) return 0.0;
    const Sums s = (!force_scalar && has_avx()) ? sums_avx(data, stride, n) : sums_scalar(data, stride, n);
    const double nd = static_cast<double>(n);
    // Squared distances of 1..n from their mean, summed: n = 4 gives 4 * 15 / 12 = 5, and n = 1
    // gives 0.
    const double sxx = nd * (nd * nd - 1.0) / 12.0;
    if (sxx == 0.0) return 0.0;
    const double mean = s.y / nd;
    const double syy = s.yy - nd * (mean * mean);
    if (syy == 0.0) return 0.0;
    // The positions sum to n(n + 1)/2; that times the mean comes off the raw products. For 1, 2,
    // 3, 4 this is 30 - 5 * 10 * 0.5 = 5.
    const double sxy = s.xy - (nd + 1.0) * (nd * mean) * 0.5;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// The caller must pass at least rows * cols values; the size is not checked.
std::vector<double> trend_2d(std::span<const double> block, size_t rows, size_t cols, int axis) {
    if (axis != 0 && axis != 1) throw_value("axis must be 0 or 1");
    const size_t lines = axis == 1 ? rows : cols, length = axis == 1 ? cols : rows;
    std::vector<double> out(lines), line(length);
    for (size_t l = 0; l < lines; ++l) {
        for (size_t k = 0; k < length; ++k) line[k] = axis == 1 ? block[l * cols + k] : block[k * cols + l];
        out[l] = trend(line);
    }
    return out;
}

}  // namespace korvanta::tick_events
