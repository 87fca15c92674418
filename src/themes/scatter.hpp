// 3-D scatter data of the last day's themes: one point per stock (return,
// log amount, net flow), its theme and the raw-unit mean point of each theme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "themes/minute_block.hpp"

namespace korvanta::themes {

struct ThemeScatter {
    std::vector<double> coords;   // n_stocks x 3: ret, log_amt, net_flow
    std::vector<int64_t> labels;  // per stock; -1 without three finite coordinates
    std::vector<double> centers;  // n_clusters x 3, raw units; [0, 0, 0] for a theme without members
    size_t n_clusters = 0;
};

// Clusters the last day of `block` (at least one day and 34 fields) on its
// whole-day features. The extraction of one day holds no parallel loop, so
// it runs on the calling thread: a pool for it would only cost its threads.
ThemeScatter theme_cluster_scatter(const MinuteBlock& block, size_t k);

}  // namespace korvanta::themes
