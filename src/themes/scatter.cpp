/*
 * Turns the last day of a minute block into scatter points, theme labels and one mean point per
 * theme. Features are extracted over all minutes and clustered; the means are then taken again
 * from the raw coordinates.
 */
#include "themes/scatter.hpp"

#include <cmath>

#include "error.hpp"
#include "themes/feature_expansion.hpp"
#include "themes/segment_clustering.hpp"
#include "themes/segment_features.hpp"

namespace korvanta::themes {

ThemeScatter theme_cluster_scatter(const MinuteBlock& block, size_t k) {
    const MinuteShape& shape = block.shape();
    // Without this guard, n_days - 1 would wrap around for an empty block.
    if (shape.n_days == 0 || shape.n_fields < kSegmentDayFields)
        throw_internal("theme_cluster_scatter: unchecked minute block");
    const SegmentDayFeatures features = extract_segment_day(block.day(shape.n_days - 1), shape.n_minutes,
                                                            shape.n_stocks, shape.n_fields, 0, shape.n_minutes, 8, 3);
    ClusterDayResult themes = cluster_segment_day(features, k);

    ThemeScatter out;
    const size_t n = shape.n_stocks;
    out.n_clusters = themes.n_clusters;
    out.coords.resize(n * 3);
    for (size_t s = 0; s < n; ++s) {
        out.coords[s * 3] = features.ret[s];
        out.coords[s * 3 + 1] = features.log_amt[s];
        out.coords[s * 3 + 2] = features.net_flow[s];
    }
    out.centers.assign(out.n_clusters * 3, 0.0);
    std::vector<double> members(out.n_clusters, 0.0);
    for (size_t s = 0; s < n; ++s) {
        if (!themes.has_theme(s)) continue;
        const auto c = static_cast<size_t>(themes.labels[s]);
        for (size_t j = 0; j < 3; ++j)
            if (std::isfinite(out.coords[s * 3 + j])) out.centers[c * 3 + j] += out.coords[s * 3 + j];
        // Counts the member even if a coordinate was skipped as non-finite, so that coordinate
        // weighs as zero in the mean.
        members[c] += 1.0;
    }
    for (size_t c = 0; c < out.n_clusters; ++c)
        if (members[c] > 0.0)
            for (size_t j = 0; j < 3; ++j) out.centers[c * 3 + j] /= members[c];
    // Moved last, because has_theme and the loop above still read the labels.
    out.labels = std::move(themes.labels);
    return out;
}

}  // namespace korvanta::themes
