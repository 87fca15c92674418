// The largest Lyapunov exponent of one series from the mean logarithmic
// divergence of nearest neighbours in a delay embedding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvanta::dynamics {

struct LyapunovSettings {
    std::string method = "auto";
    std::optional<uint64_t> m, tau;
    uint64_t max_t = 30;
    uint64_t max_tau = 20;
    uint64_t max_m = 10;
    uint64_t mi_bins = 20;
};

struct LyapunovResult {
    double exponent;
    std::vector<double> divergence;
    uint64_t m, tau;
    std::string method;
    double intercept, r_squared;
    uint64_t phase_space_size, data_length;
};

LyapunovResult create_nan_result_dict(uint64_t m, uint64_t tau, const std::string& method, uint64_t phase_space_size,
                                      uint64_t data_length);

uint64_t find_optimal_tau_autocorr(std::span<const double> x, uint64_t max_tau);
uint64_t find_optimal_tau_mutual_info(std::span<const double> x, uint64_t max_tau, uint64_t mi_bins);

// Row-major rows = n - (m - 1)·tau, m columns; empty when it does not fit
// or exceeds 1,000,000 cells.
struct PhaseSpace {
    uint64_t rows = 0, dim = 0;
    std::vector<double> cells;
};
PhaseSpace reconstruct_phase_space(std::span<const double> x, uint64_t m, uint64_t tau);

// Throws ValueError for "manual" without m or tau and for mi_bins 0 in the
// modes that use the mutual information.
LyapunovResult calculate_lyapunov_exponent(std::span<const double> data, const LyapunovSettings& s);

}  // namespace korvanta::dynamics
