// Segment-day clustering: the stocks of one segment-day grouped into themes by
// k-means on their z-scored summary rows, with the statistics of every theme,
// each stock's distances to every theme centre and its ranks in its theme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "themes/segment_features.hpp"

namespace korvanta::themes {

struct ClusterDayResult {
    std::vector<int64_t> labels;  // per stock; -1 for a stock that was not clustered
    std::vector<double> centers;  // n_clusters x summary_dim, z units
    // Per theme (n_clusters values each).
    std::vector<double> theme_ret;
    std::vector<double> theme_ret_std;
    std::vector<double> theme_buy_ratio;
    std::vector<double> theme_net_flow;
    std::vector<double> theme_log_amt;
    std::vector<double> theme_intraday_vol;
    std::vector<double> theme_range;
    std::vector<double> theme_close_location;
    std::vector<double> theme_flow_efficiency;
    std::vector<double> theme_book_pressure;
    std::vector<double> theme_amount;
    std::vector<double> theme_breadth;
    std::vector<double> theme_leader_gap;
    std::vector<double> theme_skewness;
    std::vector<double> theme_amt_share;
    // n_clusters x n_buckets, row-major.
    std::vector<double> theme_ret_path;
    std::vector<double> theme_flow_path;
    std::vector<double> theme_amt_path;
    std::vector<double> theme_depth_path;
    // Per stock: rank in [0, 1] inside its theme; NaN outside any.
    std::vector<double> ret_rank;
    std::vector<double> flow_rank;
    std::vector<double> buy_ratio_rank;
    // n_stocks x n_clusters, row-major: distance in z units to every centre;
    // +inf on the rows of stocks that were not clustered.
    std::vector<double> dists;
    uint64_t n_clusters = 0;

    // A label that names one of the themes (neither -1 nor too large).
    bool has_theme(size_t stock) const {
        return static_cast<uint64_t>(labels[stock]) < n_clusters;
    }
};

// Clusters the stocks whose summary rows are finite into max(1, min(k, n))
// themes (k = 0 behaves as 1), deterministically.
ClusterDayResult cluster_segment_day(const SegmentDayFeatures& features, size_t k);

// Rank of each finite value inside its label's group (labels 0 .. k-1):
// sorted position / (group size - 1), 0.5 alone; ties keep index order. NaN
// for stocks outside any group or with a non-finite value. `labels` holds at
// least values.size() entries.
std::vector<double> rank_percentile(std::span<const double> values, std::span<const int64_t> labels, size_t k);

}  // namespace korvanta::themes
