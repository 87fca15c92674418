/*
 * Matches the clusters of one day to those of the day before and turns the day's labels into the
 * matched ids. `align_day` drives it: it pairs clusters either greedily by shared stocks or by
 * solving a centre distance matrix as a minimum-cost assignment, stores the pairs in a mapping,
 * may replace far-away entries by new ids, and finally looks up the label of each stock. The
 * assignment solver counts rows and columns from 1, the other helpers from 0.
 */
#include "themes/alignment.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "error.hpp"

namespace korvanta::themes {

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

size_t center_rows(const CachedDayResult& day, size_t dim) {
    return dim ? day.centers.size() / dim : std::max<size_t>(day.k, 1);
}

// A label as an index below `count`, or `count` when it is none (-1 included).
size_t label_index(int64_t label, size_t count) {
    // The cast turns -1 into the largest uint64_t, so one comparison rejects negative and too
    // large labels alike.
    const uint64_t u = static_cast<uint64_t>(label);
    return u < count ? static_cast<size_t>(u) : count;
}

// Today's clusters choose in index order and a previous cluster once taken is no longer on offer,
// so an earlier cluster wins a contested partner even where a later one overlaps it more.
std::vector<std::pair<size_t, size_t>> overlap_pairs(const CachedDayResult& today, const CachedDayResult& previous,
                                                     size_t n_stocks) {
    const size_t k = today.k;
    std::vector<size_t> inter(k * k, 0), size_a(k, 0), size_b(k, 0);
    for (size_t s = 0; s < n_stocks; ++s) {
        const size_t a = label_index(today.labels[s], k);
        const size_t b = label_index(previous.labels[s], k);
        if (a < k) ++size_a[a];
        if (b < k) ++size_b[b];
        if (a < k && b < k) ++inter[a * k + b];
    }
    std::vector<std::pair<size_t, size_t>> pairs;
    std::vector<bool> used(k, false);
    for (size_t c = 0; c < k; ++c) {
        double best = -1.0;
        size_t choice = k;
        for (size_t j = 0; j < k; ++j) {
            if (used[j]) continue;
            const double common = static_cast<double>(inter[c * k + j]);
            // Size of the union: 10 and 8 stocks with 6 in common give 12 and a score of 0.5. The
            // small term added below keeps two empty clusters from dividing 0 by 0.
            const double either = static_cast<double>(size_a[c] + size_b[j] - inter[c * k + j]);
            const double score = common / (either + 1e-10);
            if (score > best) {
                best = score;
                choice = j;
            }
        }
        if (choice < k) {
            pairs.emplace_back(c, choice);
            used[choice] = true;
        }
    }
    return pairs;
}

std::vector<std::pair<size_t, size_t>> hungarian_pairs(const std::vector<double>& d, size_t r_t, size_t r_p) {
    const size_t n = std::max(r_t, r_p);
    // Zero-cost cells pad the matrix to a square, as the solver requires; pairs that use a padding
    // row or column are dropped again below.
    std::vector<double> cost(n * n, 0.0);
    for (size_t i = 0; i < r_t; ++i)
        for (size_t j = 0; j < r_p; ++j) cost[i * n + j] = d[i * r_p + j];
    const std::vector<size_t> owner = hungarian_column_owners(cost, n);
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t j = 1; j <= n; ++j)
        if (owner[j] != 0 && j <= r_p && owner[j] <= r_t) pairs.emplace_back(owner[j] - 1, j - 1);
    return pairs;
}

// Population spread of today's centres: mean over columns of the column deviation.
double center_spread(const std::vector<double>& centers, size_t rows, size_t dim) {
    double total = 0.0;
    for (size_t c = 0; c < dim; ++c) {
        double mean = 0.0;
        for (size_t r = 0; r < rows; ++r) mean += centers[r * dim + c];
        mean /= static_cast<double>(rows);
        double squares = 0.0;
        for (size_t r = 0; r < rows; ++r) {
            const double dev = centers[r * dim + c] - mean;
            squares += dev * dev;
        }
        total += std::sqrt(squares / static_cast<double>(rows));
    }
    return total / static_cast<double>(dim);
}

}  // namespace

// Rows enter one at a time, and each search extends a path of least reduced cost until it reaches
// a free column. u and v are the row and column potentials, p[j] is the row that owns column j,
// and way[j] the column before j on the path. Column 0 is a helper that holds the entering row, so
// p[0] is no assignment. For the cost rows {4, 1} and {2, 3}, row 1 takes column 2 and row 2
// column 1, and p ends as {2, 2, 1}.
std::vector<size_t> hungarian_column_owners(const std::vector<double>& cost, size_t n) {
    std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0);
    std::vector<size_t> p(n + 1, 0), way(n + 1, 0);
    for (size_t i = 1; i <= n; ++i) {
        p[0] = i;
        size_t j0 = 0;
        std::vector<double> minv(n + 1, kLargest);
        std::vector<bool> used(n + 1, false);
        do {
            used[j0] = true;
            const size_t i0 = p[j0];
            double delta = kLargest;
            size_t j1 = 0;
            for (size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const double cur = cost[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            if (j1 == 0) {
                // Only NaN or overflowing slacks are left: take the first free
                // column so that every step still marks a new column.
                for (size_t j = 1; j <= n && j1 == 0; ++j)
                    if (!used[j]) j1 = j;
                // delta still holds kLargest here; zero keeps that value out of the potentials.
                delta = 0.0;
            }
            for (size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks the path back to column 0 and shifts the owners along it, so that row i gets a
        // column and no earlier row loses its place.
        do {
            const size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    return p;
}

std::vector<uint64_t> align_day(const CachedDayResult& today, const CachedDayResult& previous, size_t n_stocks,
                                std::string_view align_method, std::string_view distance_metric,
                                double distance_threshold, KernelArithmetic arithmetic) {
    if (today.labels.size() < n_stocks || previous.labels.size() < n_stocks)
        throw_value("alignment needs one label per stock on both days");
    const size_t k_t = today.k;
    std::vector<uint64_t> aligned(n_stocks, kNoTheme);
    if (k_t == 0) return aligned;
    const size_t dim = k_t ? today.centers.size() / k_t : 0;
    const size_t r_t = center_rows(today, dim), r_p = center_rows(previous, dim);
    const bool overlap = align_method == "overlap";

    std::vector<double> distances;
    if (!overlap)
        distances = compute_distance_matrix_flat(today.centers, previous.centers, r_t, r_p, dim, distance_metric,
                                                 arithmetic);
    const auto pairs = overlap ? overlap_pairs(today, previous, n_stocks) : hungarian_pairs(distances, r_t, r_p);
    std::vector<uint64_t> mapping(k_t, 0);
    for (const auto& [c, j] : pairs)
        if (c < k_t) mapping[c] = j;

    if (!overlap && distance_threshold > 0) {
        const double limit = center_spread(today.centers, r_t, dim) * distance_threshold;
        // New ids start above the largest mapped one: with {2, 0, 1} and cluster 1 too far away,
        // next is 3 and the mapping becomes {2, 3, 1}.
        uint64_t next = *std::max_element(mapping.begin(), mapping.end()) + 1;
        for (size_t c = 0; c < k_t; ++c) {
            double nearest = kLargest;
            for (size_t j = 0; j < r_p; ++j) {
                const double d = distances[c * r_p + j];
                if (!std::isnan(d) && d < nearest) nearest = d;
            }
            if (nearest > limit) mapping[c] = next++;
        }
    }
    for (size_t s = 0; s < n_stocks; ++s) {
        const size_t label = label_index(today.labels[s], k_t);
        if (label < k_t) aligned[s] = mapping[label];
    }
    return aligned;
}

}  // namespace korvanta::themes
