// Theme feature expansion: each stock of the last day of a minute block placed
// into themes of the full day, the opening and the closing 30 minutes, and
// described against those themes (52 scalar and 16 vector features).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "themes/minute_block.hpp"

namespace korvanta::themes {

// ---- soft theme assignment and path measures -------------------------------

// A stock's soft membership over the themes of one clustering.
struct SoftAssignment {
    std::vector<double> theme_probs;  // per theme; sums to 1 when a distance is finite
    std::array<double, 5> top_dists;  // five smallest distances, ascending; NaN beyond k
    std::array<double, 5> top_probs;  // theme_probs of those themes; NaN beyond k
    size_t second_theme = 0;          // theme of the second-smallest distance; 0 when k < 2
};

// Soft assignment from the stock's k distances (weights exp(-(d - d_min))).
SoftAssignment top5_from_dists(std::span<const double> dists, size_t k);
// Second-smallest minus smallest distance; NaN with fewer than two themes.
double center_margin(const SoftAssignment& a);
// Sum of -p ln p over the positive probabilities, in theme order.
double soft_entropy(std::span<const double> probs);
// Cosine over the positions where both are finite; NaN for a near-zero side.
double finite_pair_cosine(std::span<const double> a, std::span<const double> b);
// Euclidean distance over the positions where both are finite; NaN for none.
double finite_pair_l2(std::span<const double> a, std::span<const double> b);
// Mean of the finite values; NaN for none.
double finite_mean(std::span<const double> xs);
// Unnormalised DCT-II coefficients 0..5 of an 8-value path; non-finite
// values add nothing.
std::array<double, 6> bucket_path_dct(std::span<const double> path);

// ---- the expansion -----------------------------------------------------------

inline constexpr size_t kScalarFeatureCount = 52;
inline constexpr size_t kVectorFeatureCount = 16;

struct VectorFeature {
    std::string_view name;
    size_t width;
};
extern const std::array<VectorFeature, kVectorFeatureCount> kVectorFeatures;
extern const std::array<std::string_view, kScalarFeatureCount> kScalarFeatureNames;

struct ThemeExpansion {
    // One n_stocks x width block per vector feature, row-major.
    std::array<std::vector<double>, kVectorFeatureCount> vectors;
    // One column of n_stocks values per scalar feature.
    std::array<std::vector<double>, kScalarFeatureCount> scalars;
};

// Features of the last day of `block` (at least one day, at least 34
// fields, summary_dim 3, 7 or 17). Extraction and clustering run on a
// dedicated pool of n_threads workers (0 -> 1, above 10 -> 10).
ThemeExpansion compute_theme_feature_expansion(const MinuteBlock& block, size_t k, size_t summary_dim,
                                               size_t n_threads);

// Pool size of the minute-block functions: 0 means 1, at most 10.
size_t theme_pool_size(size_t n_threads);

}  // namespace korvanta::themes
