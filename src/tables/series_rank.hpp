// Data-frame style ranks of one vector of float64 values: five tie methods,
// two directions, three treatments of NaN.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace korvanta::tables {

// Option texts as the caller passed them; each is examined only when a
// non-empty vector needs it (an internal failure "不支持的na_option: {}" or
// "不支持的method: {}" for an unknown one).
struct RankOptions {
    std::string method = "average";
    bool ascending = true;
    std::string na_option = "keep";
};

// 1-based ranks of `values` written to `out` (same length).
void rank_vector(std::span<const double> values, const RankOptions& options, std::span<double> out);

}  // namespace korvanta::tables
