// Interaction-validation factors of agent trades: one flat vector of values
// known by position, per agent (forward validation, market confirmation,
// order-book interaction, post-trade evolution, agent statistics) and per
// pair of agents (cross-agent interaction), followed by the extra factors.
//
// Layout, with n agents, F forward and P post-trade horizons and
// B = 13F + 4P + 31 values per agent block:
//   agent a:     a*B .. a*B + B - 1
//     FV  13 per forward horizon h at 13h
//     MC  9 at 13F, OB 11 at 13F + 9
//     PT  4 per post-trade horizon p at 13F + 20 + 4p
//     AG  11 at 13F + 20 + 4P
//   pair (a, b), a < b, numbered q in the order (0,1), (0,2), ..., (1,2), ...:
//     CA  4 at n*B + 4q
//   then the extra factors: 238 per agent, 7 per pair.
// A tape of fewer than 10 trades gives n*B + 4*pairs zeros and no extras.
// Every value that cannot be computed is 0.0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvanta::agents::validation {

struct ValidationInputs {
    std::span<const int64_t> market_timestamps;  // nanoseconds, ascending
    std::span<const double> market_prices;
    std::span<const double> market_volumes;
    std::span<const int32_t> market_flags;       // 66 buy, 83 sell
    std::span<const int64_t> ob_timestamps;      // level-1 snapshots, ascending
    std::span<const double> ob_bid_prc1;
    std::span<const double> ob_ask_prc1;
    std::span<const double> ob_bid_vol1;
    std::span<const double> ob_ask_vol1;
    std::span<const int64_t> bid_order_ids;
    std::span<const int64_t> ask_order_ids;
    std::span<const std::vector<int64_t>> per_agent_market_indices;  // ascending tape positions
    std::span<const std::vector<int32_t>> per_agent_directions;      // 66 buy, 83 sell
    std::span<const std::vector<double>> per_agent_volumes;
    std::span<const double> fwd_horizons_sec;
    std::span<const double> pt_horizons_sec;
};

// Refuses, with ValueError naming the argument (and the agent), input the
// computation cannot read safely: trade or snapshot columns of unequal
// length, per-agent lists of different counts, a position outside the tape,
// directions or volumes shorter than an agent's positions.
void check_validation_inputs(const ValidationInputs& in);

// Number of values of the result for n agents and the two horizon counts.
size_t validation_result_size(size_t n_agents, size_t n_fwd, size_t n_pt, bool with_extra) noexcept;

// The full factor vector; expects input that passed check_validation_inputs.
std::vector<double> compute_validation_factors(const ValidationInputs& in);

}  // namespace korvanta::agents::validation
