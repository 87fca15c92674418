/*
 * Clusters numeric rows around k centres with reproducible seeding, and applies this to one day or
 * a chain of days of stock features. The routine builds one Run per start, the warm start first
 * and then one per seed, and keeps the lowest inertia. Each start hands its centres to lloyd,
 * which alternates between labelling rows and averaging them. For a day, rows with a non-finite
 * value are dropped; the rest are standardized, clustered and mapped back to stock positions
 * through valid_indices. In a chain a day's centres may start the next day, so the days must run
 * in order.
 */
#include "themes/kmeans.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <utility>

#include "core/numeric.hpp"

namespace korvanta::themes {

namespace {

// Starting value for the minimum searches. It is finite, so under their strict comparisons an
// infinite distance or inertia loses just as a NaN does.
constexpr double kLargest = std::numeric_limits<double>::max();

double squared_distance(const double* a, const double* b, size_t dim) {
    double s = 0.0;
    for (size_t c = 0; c < dim; ++c) {
        const double d = a[c] - b[c];
        s += d * d;
    }
    return s;
}

// Centres are stored column by column with the centre count padded to a
// multiple of four (padding centres at zero, their distances unused), so the
// distances to all centres advance together, one column at a time. Each
// distance still sums its columns in column order: the values do not depend
// on the instruction set.
constexpr size_t kLanes = 4;
constexpr size_t padded_count(size_t k) { return (k + kLanes - 1) / kLanes * kLanes; }

using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));

// V groups of four centres: lane-wise subtractions, products and sums, the
// same IEEE operations in the same order as one distance at a time.
template <size_t V>
inline void distance_block(const double* x, const double* by_column, size_t dim, size_t stride, double* d) {
    // One accumulator per group of four centres. The caller has already shifted by_column to its
    // first centre, while stride stays the full padded count, so c * stride still lands on the
    // same centres in the next column.
    Lanes acc[V] = {};
    for (size_t c = 0; c < dim; ++c) {
        const Lanes xc = {x[c], x[c], x[c], x[c]};
        const double* column = by_column + c * stride;
        for (size_t v = 0; v < V; ++v) {
            Lanes centre;
            // memcpy rather than a cast to Lanes*, because a vector<double> buffer need not have
            // the alignment of the vector type.
            std::memcpy(&centre, column + v * kLanes, sizeof centre);
            const Lanes diff = xc - centre;
            acc[v] += diff * diff;
        }
    }
    std::memcpy(d, acc, sizeof acc);
}

__attribute__((target_clones("avx2", "default"))) void distances_to_centers(const double* x, const double* by_column,
                                                                            size_t dim, size_t padded, double* d) {
    size_t j0 = 0;
    // Takes sixteen centres per pass, then the switch handles the remaining groups of four. With
    // 21 centres padded to 24, one pass covers 0 to 15, (24 - 16) / 4 = 2 selects the two-group
    // block for 16 to 23, and slots 21 to 23 are padding. The buffer d must therefore hold padded
    // values, not just k.
    for (; j0 + 4 * kLanes <= padded; j0 += 4 * kLanes) distance_block<4>(x, by_column + j0, dim, padded, d + j0);
    switch ((padded - j0) / kLanes) {
        case 3: distance_block<3>(x, by_column + j0, dim, padded, d + j0); break;
        case 2: distance_block<2>(x, by_column + j0, dim, padded, d + j0); break;
        case 1: distance_block<1>(x, by_column + j0, dim, padded, d + j0); break;
        default: break;
    }
}

struct Run {
    std::vector<size_t> labels;
    std::vector<double> centers;
    double inertia = 0.0;
};

// Binds one data set and its settings for several runs. It borrows both the rows and the settings,
// so they must outlive it; its methods are const and keep no state between runs.
class KMeansProblem {
public:
    KMeansProblem(std::span<const double> z, size_t n, size_t dim, size_t k_seed, size_t k_used,
                  const KMeansSettings& settings)
        : z_(z), n_(n), dim_(dim), k_seed_(k_seed), k_used_(k_used), settings_(settings) {}

    // k-means++ centres from one seed; centres beyond k_seed stay at zero.
    std::vector<double> seed_centers(uint64_t seed) const {
        std::vector<double> centers(k_used_ * dim_, 0.0);
        ThemeRng rng(seed);
        const double u = rng.next();
        // The draw is below 1, so the product picks a row: 0.5 with 7 rows gives 3. The modulo
        // keeps the index in range even if the product rounds up to n_.
        size_t first = static_cast<size_t>(u * static_cast<double>(n_)) % n_;
        copy_row(first, centers, 0);
        std::vector<double> nearest(n_, kLargest);
        for (size_t c = 1; c < k_seed_; ++c) {
            const double* last = centers.data() + (c - 1) * dim_;
            for (size_t i = 0; i < n_; ++i) {
                const double d = squared_distance(row(i), last, dim_);
                // Only the newest centre is measured, since nearest already holds each row's
                // minimum over the earlier ones.
                if (d < nearest[i] || std::isnan(nearest[i])) nearest[i] = d;
            }
            double total = 0.0;
            for (double d : nearest) total += d;
            // When the rows already coincide with the chosen centres, row 0 is taken and no number
            // is drawn. The total cannot grow as centres are added, so the later centres take row
            // 0 as well.
            const bool stop = settings_.floor_inclusive ? total <= settings_.seeding_floor
                                                        : total < settings_.seeding_floor;
            size_t chosen = 0;
            if (!stop) {
                // Picks a row with probability proportional to its squared distance. For nearest
                // {0, 1, 3} and a draw of 0.5 the threshold is 2, the running sums are 0, 1, 4,
                // and row 2 is chosen. The running sum repeats the additions of total in the same
                // order, so changing either loop alone could leave the threshold unreached.
                const double threshold = rng.next() * total;
                double running = 0.0;
                for (size_t i = 0; i < n_; ++i) {
                    running += nearest[i];
                    if (running >= threshold) {
                        chosen = i;
                        break;
                    }
                }
            }
            copy_row(chosen, centers, c);
        }
        return centers;
    }

    // Alternates assignment and averaging until no label changes or the iteration limit is
    // reached. Labels start at 0, so a first pass that puts every row in centre 0 already counts
    // as unchanged; its averages are still computed before the loop ends.
    Run lloyd(std::vector<double> centers) const {
        Run run;
        run.labels.assign(n_, 0);
        std::vector<double> sums(k_used_ * dim_);
        std::vector<size_t> counts(k_used_);
        const size_t padded = padded_count(k_used_);
        std::vector<double> by_column(padded * dim_, 0.0), distances(padded);
        for (size_t iteration = 0; iteration < settings_.max_iterations; ++iteration) {
            bool changed = false;
            // The centres moved in the previous iteration, so the column layout must be rebuilt
            // before any distance is taken. Only the first k_used_ slots of a column are written,
            // which leaves the padding at zero.
            transpose(centers, by_column);
            for (size_t i = 0; i < n_; ++i) {
                distances_to_centers(row(i), by_column.data(), dim_, padded, distances.data());
                const size_t label = nearest_center(distances.data());
                if (label != run.labels[i]) changed = true;
                run.labels[i] = label;
            }
            std::fill(sums.begin(), sums.end(), 0.0);
            std::fill(counts.begin(), counts.end(), size_t{0});
            for (size_t i = 0; i < n_; ++i) {
                double* s = sums.data() + run.labels[i] * dim_;
                const double* x = row(i);
                for (size_t c = 0; c < dim_; ++c) s[c] += x[c];
                ++counts[run.labels[i]];
            }
            for (size_t j = 0; j < k_used_; ++j) {
                // Skipping the centre keeps its last position, from which it can win rows again in
                // a later iteration; otherwise the fallback below puts it at zero.
                if (counts[j] == 0 && settings_.empty_centre_keeps_position) continue;
                const double m = static_cast<double>(counts[j]);
                for (size_t c = 0; c < dim_; ++c)
                    centers[j * dim_ + c] = counts[j] ? sums[j * dim_ + c] / m : 0.0;
            }
            // Tested after the averaging, so the returned centres are built from the returned
            // labels even on the last pass.
            if (!changed) break;
        }
        run.inertia = 0.0;
        // Measures each row against the centre it is labelled with. After a stop at the iteration
        // limit that centre has moved since the labelling and may no longer be the nearest one.
        for (size_t i = 0; i < n_; ++i)
            run.inertia += squared_distance(row(i), centers.data() + run.labels[i] * dim_, dim_);
        run.centers = std::move(centers);
        return run;
    }

private:
    const double* row(size_t i) const { return z_.data() + i * dim_; }
    void copy_row(size_t i, std::vector<double>& centers, size_t c) const {
        std::copy(row(i), row(i) + dim_, centers.begin() + static_cast<ptrdiff_t>(c * dim_));
    }
    // Centres column by column (dim x padded k).
    void transpose(const std::vector<double>& centers, std::vector<double>& by_column) const {
        for (size_t j = 0; j < k_used_; ++j)
            for (size_t c = 0; c < dim_; ++c) by_column[c * padded_count(k_used_) + j] = centers[j * dim_ + c];
    }
    // Strictly smaller distances win, so ties go to the lower index and a
    // NaN never wins.
    size_t nearest_center(const double* d) const {
        // If no distance is below the starting value, as when all are NaN or infinite, the row
        // falls to centre 0.
        double best = kLargest;
        size_t label = 0;
        for (size_t j = 0; j < k_used_; ++j) {
            if (d[j] < best) {
                best = d[j];
                label = j;
            }
        }
        return label;
    }

    std::span<const double> z_;
    size_t n_, dim_, k_seed_, k_used_;
    const KMeansSettings& settings_;
};

std::vector<uint64_t> arithmetic_seeds(size_t runs, uint64_t step) {
    std::vector<uint64_t> seeds(runs);
    for (size_t j = 0; j < runs; ++j) seeds[j] = 42 + step * j;
    return seeds;
}

}  // namespace

KMeansSettings daily_kmeans_settings() {
    // The values are matched to the fields of KMeansSettings by position, so a reordering there
    // must be repeated here and in the segment settings.
    return {arithmetic_seeds(10, 1000), 1e-15, false, 300, false};
}

KMeansSettings segment_kmeans_settings() {
    return {arithmetic_seeds(8, 997), 1e-12, true, 80, true};
}

KMeansResult kmeans(std::span<const double> z, size_t n_rows, size_t dim, size_t k, const KMeansSettings& settings,
                    std::optional<std::span<const double>> warm_start) {
    if (n_rows == 0) throw_value("k-means needs at least one row");
    size_t need = 0;
    if (mul_overflows(n_rows, dim, &need) || z.size() < need) throw_value("k-means rows hold fewer values than promised");
    // The two counts differ only for k = 0, where k_used is still 1: the seeding places its first
    // centre regardless, and the run behaves as for k = 1.
    const size_t k_seed = std::min(k, n_rows);
    const size_t k_used = std::max<size_t>(1, k_seed);
    const KMeansProblem problem(z, n_rows, dim, k_seed, k_used, settings);

    Run best;
    double best_inertia = kLargest;
    bool found = false;
    auto consider = [&](Run run) {
        // A run with NaN or infinite inertia fails this test. If every run does, found stays false
        // and the zero labels and centres below are returned in the usual sizes.
        if (run.inertia < best_inertia) {
            best_inertia = run.inertia;
            best = std::move(run);
            found = true;
        }
    };
    // Considered first, so a seeded run must be strictly better to replace it. The length can
    // differ when today has fewer rows than k, because k_used then shrinks.
    if (warm_start && warm_start->size() == k_used * dim)
        consider(problem.lloyd(std::vector<double>(warm_start->begin(), warm_start->end())));
    for (uint64_t seed : settings.seeds) consider(problem.lloyd(problem.seed_centers(seed)));

    KMeansResult result;
    result.k_used = k_used;
    if (found) {
        result.labels = std::move(best.labels);
        result.centers = std::move(best.centers);
    } else {
        result.labels.assign(n_rows, 0);
        result.centers.assign(k_used * dim, 0.0);
    }
    return result;
}

CachedDayResult cluster_single_day_cached_warmstart(std::span<const double> day_features, size_t n_stocks,
                                                    size_t n_features, size_t k,
                                                    std::optional<std::span<const double>> previous_centers) {
    size_t need = 0;
    if (mul_overflows(n_stocks, n_features, &need) || day_features.size() < need)
        throw_value("day matrix holds fewer values than its shape promises");
    CachedDayResult day;
    day.labels.assign(n_stocks, -1);
    for (size_t s = 0; s < n_stocks; ++s) {
        const double* row = day_features.data() + s * n_features;
        if (std::all_of(row, row + n_features, [](double v) { return std::isfinite(v); }))
            day.valid_indices.push_back(s);
    }
    const size_t n_valid = day.valid_indices.size();
    // Returns with k still 0, so for any k of at least 1 the next day of a chain starts cold.
    if (n_valid == 0) {
        day.centers.assign(n_features, 0.0);
        return day;
    }
    day.features.reserve(n_valid * n_features);
    for (size_t s : day.valid_indices) {
        const double* row = day_features.data() + s * n_features;
        day.features.insert(day.features.end(), row, row + n_features);
    }
    const std::vector<double> z = zscore_standardize_flat(day.features, n_valid, n_features);
    KMeansResult best = kmeans(z, n_valid, n_features, k, daily_kmeans_settings(), previous_centers);
    std::vector<uint64_t> labels(n_valid);
    for (size_t p = 0; p < n_valid; ++p) {
        labels[p] = best.labels[p];
        // Position p counts clustered rows only; valid_indices turns it back into the stock's row,
        // and stocks left out keep -1.
        day.labels[day.valid_indices[p]] = static_cast<int64_t>(best.labels[p]);
    }
    day.stats = compute_cluster_stats_flat(day.features, labels, n_valid, n_features, best.k_used);
    day.centers = std::move(best.centers);
    day.k = best.k_used;
    return day;
}

std::vector<CachedDayResult> cluster_day_chain(const std::vector<std::span<const double>>& days, size_t n_stocks,
                                               size_t n_features, size_t k) {
    std::vector<CachedDayResult> out;
    out.reserve(days.size());
    for (const auto& day : days) {
        std::optional<std::span<const double>> warm;
        // The span points into the previous result and is read only during the call below, before
        // push_back adds the new one. With k = 8, a day of 5 valid stocks reports k = 5, so the
        // following day gets no warm start.
        if (!out.empty() && out.back().k == k) warm = std::span<const double>(out.back().centers);
        out.push_back(cluster_single_day_cached_warmstart(day, n_stocks, n_features, k, warm));
    }
    return out;
}

}  // namespace korvanta::themes
