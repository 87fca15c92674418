/*
 * Numeric steps for screening one factor: a time stamp turned into a date key, the share of
 * tradable stocks a factor covers, the folding of values around their daily mean, and cheap
 * statistics taken from one factor of a block. The matrix functions walk row by row, a row being a
 * date, and average per-row figures. A restriction mask of exactly 0 marks a stock as tradable.
 */
#include "screening/tail_v4_pipeline_task.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/unordered/unordered_flat_map.hpp>

namespace korvanta::screening {

namespace {

// Integer division in C++ rounds toward zero; this takes one off when the signs differ and a
// remainder is left. For a time stamp of -1 ns that gives second -1, then day -1, so the key is
// 19691231 and not 19700101.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int32_t timestamp_ns_to_date_key(int64_t ns) {
    using namespace std::chrono;
    const int64_t days = floor_div(floor_div(ns, 1'000'000'000), 86'400);
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    return static_cast<int32_t>(static_cast<int>(ymd.year()) * 10000 + month * 100 + day);
}

double raw_cover_rate(const MatrixViewF32& factor, const MatrixViewF32& restrict_mask, const MatrixViewF32& ret_gap1) {
    double sum = 0.0;
    size_t rows = 0;
    for (size_t i = 0; i < factor.rows; ++i) {
        size_t tradable = 0, covered = 0;
        for (size_t j = 0; j < factor.cols; ++j) {
            // A NaN in the mask differs from 0 too, so it also counts as restricted.
            if (restrict_mask.at(i, j) != 0.0f) continue;
            ++tradable;
            covered += !std::isnan(factor.at(i, j)) && std::isfinite(ret_gap1.at(i, j));
        }
        // Days with fewer than 10 covered stocks stay out of the mean. A day with 20 covered of 40
        // tradable adds 0.5; with no day left the result is 1.0.
        if (tradable > 0 && covered >= 10) {
            sum += static_cast<double>(covered) / static_cast<double>(tradable);
            ++rows;
        }
    }
    return rows == 0 ? 1.0 : sum / static_cast<double>(rows);
}

// Replaces a finite value by its distance from the mean of its row: 1, 2, 6 has mean 3 and becomes
// 2, 1, 3. Non-finite cells stay NaN and do not enter the mean.
std::vector<float> fold_matrix(const MatrixViewF32& factor) {
    std::vector<float> out(factor.rows * factor.cols, std::numeric_limits<float>::quiet_NaN());
    for (size_t i = 0; i < factor.rows; ++i) {
        double sum = 0.0;
        size_t n = 0;
        for (size_t j = 0; j < factor.cols; ++j)
            if (std::isfinite(factor.at(i, j))) sum += factor.at(i, j), ++n;
        if (n == 0) continue;
        const auto mean = static_cast<float>(sum / static_cast<double>(n));
        for (size_t j = 0; j < factor.cols; ++j)
            if (std::isfinite(factor.at(i, j))) out[i * factor.cols + j] = std::fabs(factor.at(i, j) - mean);
    }
    return out;
}

PreflightStats preflight_stats(const BlockViewF32& block, size_t k, const MatrixViewF32& restrict_mask) {
    double majority_sum = 0.0, zero_sum = 0.0, nan_sum = 0.0;
    size_t tradable_rows = 0;
    boost::unordered_flat_map<uint32_t, size_t> counts;
    for (size_t i = 0; i < block.dates; ++i) {
        size_t tradable = 0, non_finite = 0, zero = 0, majority = 0;
        counts.clear();
        for (size_t j = 0; j < block.stocks; ++j) {
            const float v = block.at(i, j, k);
            const bool finite = std::isfinite(v);
            if (restrict_mask.at(i, j) == 0.0f) {
                ++tradable;
                non_finite += !finite;
                zero += finite && v == 0.0f;
            }
            if (!finite) continue;
            // Values are counted by bit pattern, so 0.0 and -0.0 are two different keys here
            // although both count as zero above.
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            // The largest count is kept up to date while counting, over restricted stocks as well;
            // the two ratios look at tradable stocks alone.
            majority = std::max(majority, ++counts[bits]);
        }
        majority_sum += static_cast<double>(majority);
        if (tradable > 0) {
            zero_sum += static_cast<double>(zero) / static_cast<double>(tradable);
            nan_sum += static_cast<double>(non_finite) / static_cast<double>(tradable);
            ++tradable_rows;
        }
    }
    PreflightStats s;
    // Divided by the number of dates, a date without finite values adding 0, whereas the ratios
    // are averaged over dates with a tradable stock.
    if (block.dates > 0) s.majority_count_mean = majority_sum / static_cast<double>(block.dates);
    if (tradable_rows > 0) {
        s.zero_ratio_mean = zero_sum / static_cast<double>(tradable_rows);
        s.nan_ratio_mean = nan_sum / static_cast<double>(tradable_rows);
    }
    return s;
}

}  // namespace korvanta::screening
