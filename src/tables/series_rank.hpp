// Data-frame style ranks of one vector of float64 values: five tie methods,
// two directions, three treatments of NaN.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace korvanta::tables {

enum class RankMethod { Average, Min, Max, First, Dense };
enum class NaOption { Keep, Top, Bottom };

struct RankOptions {
    RankMethod method = RankMethod::Average;
    bool ascending = true;
    NaOption na_option = NaOption::Keep;
};

// The options from the caller's texts, checked before any vector is ranked:
// ValueError "不支持的na_option: {}" or "不支持的method: {}" (na_option first)
// for a text outside the vocabulary, whatever the data.
RankOptions rank_options(const std::string& method, bool ascending, const std::string& na_option);

// 1-based ranks of `values` written to `out` (same length).
void rank_vector(std::span<const double> values, const RankOptions& options, std::span<double> out);

}  // namespace korvanta::tables
