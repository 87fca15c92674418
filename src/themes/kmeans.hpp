// Seeded k-means of the theme factors: the generator, one k-means routine
// (k-means++ seeding, Lloyd iterations, best of several runs) whose four
// settings differ between the daily clustering and the segment-day
// clustering, and the daily clustering with its warm-started day chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "themes/kernels.hpp"

namespace korvanta::themes {

// 64-bit linear congruential generator; each draw advances the state first
// and returns its top 31 bits scaled to [0, 1).
class ThemeRng {
public:
    static constexpr uint64_t kMultiplier = 6364136223846793005ULL;
    static constexpr uint64_t kIncrement = 1442695040888963407ULL;

    explicit ThemeRng(uint64_t seed) : state_(seed) {}
    double next() {
        state_ = state_ * kMultiplier + kIncrement;
        return static_cast<double>(state_ >> 33) / 2147483648.0;
    }
    uint64_t state() const { return state_; }

private:
    uint64_t state_;
};

struct KMeansSettings {
    // One random run per seed, in this order (after the warm-start run).
    std::vector<uint64_t> seeds;
    // k-means++ stops drawing (takes row 0) when the total squared distance is
    // below the floor, or at most the floor when `floor_inclusive`.
    double seeding_floor = 1e-15;
    bool floor_inclusive = false;
    size_t max_iterations = 300;
    // A centre without members becomes all zeros, or keeps its position.
    bool empty_centre_keeps_position = false;
};

// The daily clustering: 10 runs seeded 42 + 1000 j, floor < 1e-15, 300
// iterations, empty centres reset to zero.
KMeansSettings daily_kmeans_settings();
// The segment-day clustering: 8 runs seeded 42 + 997 r, floor <= 1e-12, 80
// iterations, empty centres kept.
KMeansSettings segment_kmeans_settings();

struct KMeansResult {
    std::vector<size_t> labels;   // one per row, below the number of centres
    std::vector<double> centers;  // k_used x dim, row-major
    size_t k_used = 0;            // max(1, min(k, n_rows))
};

// Clusters the n_rows x dim rows of z (n_rows >= 1) into max(1, min(k, n_rows))
// centres. `warm_start` of exactly k_used x dim values adds a first run
// started from those centres; any other length is ignored. The run of
// strictly smallest inertia wins (the earliest on ties).
KMeansResult kmeans(std::span<const double> z, size_t n_rows, size_t dim, size_t k, const KMeansSettings& settings,
                    std::optional<std::span<const double>> warm_start = std::nullopt);

// One day's clustering, shared read-only by every combination with the same k.
struct CachedDayResult {
    std::vector<int64_t> labels;         // per stock; -1 for a stock left out
    std::vector<size_t> valid_indices;   // ascending rows of the clustered stocks
    ClusterStats stats;                  // over the raw rows of the clustered stocks
    std::vector<double> centers;         // k x n_features in z units; one zero row for an empty day
    std::vector<double> features;        // raw rows of the clustered stocks
    size_t k = 0;                        // clusters used; 0 for an empty day
};

// Clusters the stocks whose n_features values are all finite, in z units.
CachedDayResult cluster_single_day_cached_warmstart(std::span<const double> day_features, size_t n_stocks,
                                                    size_t n_features, size_t k,
                                                    std::optional<std::span<const double>> previous_centers);

// Clusters every day in order; day d starts warm from day d-1's centres when
// day d-1 used the full requested k.
std::vector<CachedDayResult> cluster_day_chain(const std::vector<std::span<const double>>& days, size_t n_stocks,
                                               size_t n_features, size_t k);

}  // namespace korvanta::themes
