// Segment-day features: one intraday segment of one day of the minute block
// reduced to per-stock values, a per-stock summary row for the clustering and
// per-stock paths over equal time buckets of the segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvanta::themes {

struct SegmentDayFeatures {
    // Per stock (n_stocks values each).
    std::vector<double> ret;
    std::vector<double> intraday_vol;
    std::vector<double> total_amt;
    std::vector<double> log_amt;
    std::vector<double> buy_ratio;
    std::vector<double> net_flow;
    std::vector<double> log_avg_trade_amt;
    std::vector<double> range;
    std::vector<double> close_location;
    std::vector<double> imbalance_12_13;
    std::vector<double> depth_imbalance_1;
    std::vector<double> depth_imbalance_2;
    std::vector<double> depth_imbalance_3;
    std::vector<double> diff_20_21_mean;
    std::vector<double> triple_gap_mean;
    std::vector<double> book_imbalance_1;
    std::vector<double> book_imbalance_mean;
    std::vector<double> flow_efficiency;
    std::vector<double> amt_concentration;
    std::vector<double> book_pressure;
    // n_stocks x summary_dim, row-major: the clustering vector of each stock.
    std::vector<double> summary;
    // n_stocks x n_buckets, row-major.
    std::vector<double> ret_path;
    std::vector<double> cum_ret_path;
    std::vector<double> vol_path;
    std::vector<double> amt_path;
    std::vector<double> flow_path;
    std::vector<double> buy_ratio_path;
    std::vector<double> log_avg_trade_amt_path;
    std::vector<double> imbalance_12_13_path;
    std::vector<double> depth_path;
    std::vector<double> depth_path_2;
    std::vector<double> book_imbalance_path;
    std::vector<double> diff_20_21_path;
    uint64_t n_buckets = 0;
    uint64_t n_stocks = 0;
    uint64_t summary_dim = 0;
};

// True for the summary widths the clustering knows: 3, 7 and 17.
bool is_summary_dim(size_t summary_dim);

// Features of the minutes seg_start .. min(n_minutes, seg_end) - 1 of one day
// block ([minute][stock][field], n_minutes * n_stocks * n_fields values).
// Undefined values are NaN. Inconsistent sizes (a day block of another
// length, fewer than 34 fields, no bucket, an unknown summary width,
// seg_start > seg_end) raise the internal-failure error: the entry points
// never pass them.
SegmentDayFeatures extract_segment_day(std::span<const double> day, size_t n_minutes, size_t n_stocks,
                                       size_t n_fields, size_t seg_start, size_t seg_end, size_t n_buckets,
                                       size_t summary_dim);

}  // namespace korvanta::themes
