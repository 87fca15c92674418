// Ordinal-pattern time irreversibility: static (pattern distribution against
// the distribution of reversed patterns) and transfer (flows of the Markov
// chain of consecutive patterns against their reverse flows).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvanta::time_irreversibility {

// The 1-based positions of the window's values in ascending order; stable,
// "less" is strictly less, and a comparison with NaN is never less.
void calculate_permutation_pattern(std::span<const double> window, std::span<uint32_t> pattern,
                                   std::span<uint32_t> scratch);

// Position of a pattern in the lexicographic catalogue of the m! patterns.
uint64_t pattern_index(std::span<const uint32_t> pattern);

struct StaticDetailed {
    double i_ord = 0, permutation_entropy = 0, normalized_permutation_entropy = 0;
    uint64_t forbidden_count = 0;
    double forbidden_ratio = 0, kl_divergence = 0;
    std::vector<double> local_irreversibility, local_irreversibility_signed, relative_bias, pattern_frequencies;
    std::vector<double> pattern_frequency_all;
};

struct TransferDetailed {
    double i_trans = 0, entropy_rate = 0;
    std::vector<double> stationary_distribution, transition_matrix;  // m! and m! x m!, row-major
    uint64_t states = 0;
    std::vector<double> flow_differences, flow_direction;
};

// m < 2 and the bounds are checked here; the simple forms give NaN for n < m.
double static_simple(std::span<const double> data, uint64_t m);
StaticDetailed static_detailed(std::span<const double> data, uint64_t m);
double transfer_simple(std::span<const double> data, uint64_t m);
TransferDetailed transfer_detailed(std::span<const double> data, uint64_t m);

}  // namespace korvanta::time_irreversibility
