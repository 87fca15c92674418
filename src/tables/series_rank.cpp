/*
 * Turns a vector of doubles into 1-based ranks. Option texts become enums first; ranking then
 * splits NaN entries from the valid ones, sorts the valid ones and walks them in groups of
 * near-equal values. Both halves remember input positions, so each rank lands beside the value it
 * belongs to.
 */
#include "tables/series_rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "error.hpp"

namespace korvanta::tables {

namespace {

using Method = RankMethod;

// An absolute distance, not scaled to the values: above magnitude 8 neighbouring doubles lie
// further apart than this, so only equal values can tie there.
constexpr double kTieTolerance = 1e-15;

Method parse_method(const std::string& text) {
    if (text == "average") return Method::Average;
    if (text == "min") return Method::Min;
    if (text == "max") return Method::Max;
    if (text == "first") return Method::First;
    if (text == "dense") return Method::Dense;
    throw_value("不支持的method: " + text);
}

NaOption parse_na_option(const std::string& text) {
    if (text == "keep") return NaOption::Keep;
    if (text == "top") return NaOption::Top;
    if (text == "bottom") return NaOption::Bottom;
    throw_value("不支持的na_option: " + text);
}

// A value joins the group opened by `opening` when it lies within the tie
// tolerance of that opening value (never of its neighbour).
bool same_group(double opening, double v) { return std::abs(v - opening) < kTieTolerance; }

// Takes its own copy because it sorts. The first element opens a group unconditionally, so the
// initial opening of 0 is never compared.
size_t distinct_count(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t groups = 0;
    double opening = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i == 0 || !same_group(opening, values[i])) {
            ++groups;
            opening = values[i];
        }
    }
    return groups;
}

struct Valid {
    uint64_t position;
    double value;
};

}  // namespace

RankOptions rank_options(const std::string& method, bool ascending, const std::string& na_option) {
    // Parsed before the braces, whose items are evaluated left to right; inside them the method
    // error would come first.
    const NaOption na = parse_na_option(na_option);
    return {parse_method(method), ascending, na};
}

void rank_vector(std::span<const double> values, const RankOptions& options, std::span<double> out) {
    const size_t n = values.size();
    if (n == 0) return;
    std::vector<size_t> missing;
    std::vector<Valid> valid;
    valid.reserve(n);
    // NaN must stay out of the sort: its comparisons are all false, which breaks the ordering
    // stable_sort requires.
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i])) missing.push_back(i);
        else valid.push_back({i, values[i]});
    }
    // Stability keeps equal values in input order in both directions, which Method::First relies
    // on.
    if (options.ascending)
        std::stable_sort(valid.begin(), valid.end(), [](const Valid& a, const Valid& b) { return a.value < b.value; });
    else
        std::stable_sort(valid.begin(), valid.end(), [](const Valid& a, const Valid& b) { return a.value > b.value; });
    // This is already the final answer for missing entries under Keep; other ranks overwrite it.
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());

    const double m = static_cast<double>(valid.size());
    const double k = static_cast<double>(missing.size());
    const NaOption na = options.na_option;
    const Method method = options.method;
    if (na != NaOption::Keep && !missing.empty()) {
        const bool top = na == NaOption::Top;
        double dense_bottom = 1;  // D + 1, or 1 without valid values
        if (method == Method::Dense && !top && !valid.empty()) {
            std::vector<double> copy(valid.size());
            std::transform(valid.begin(), valid.end(), copy.begin(), [](const Valid& v) { return v.value; });
            dense_bottom = static_cast<double>(distinct_count(std::move(copy)) + 1);
        }
        // With m = 3 valid and k = 2 missing at the bottom, Min gives 4, Max 5, Average 4.5, and
        // First 4 then 5.
        for (size_t p = 0; p < missing.size(); ++p) {
            double rank = 0;
            switch (method) {
                case Method::Min: rank = top ? 1 : m + 1; break;
                case Method::Max: rank = top ? k : m + k; break;
                case Method::First: rank = (top ? 0 : m) + static_cast<double>(p + 1); break;
                case Method::Average: rank = (top ? 0 : m) + (k + 1) / 2; break;
                case Method::Dense: rank = top ? 1 : dense_bottom; break;
            }
            out[missing[p]] = rank;
        }
    }
    if (valid.empty()) return;

    // Missing entries on top push valid ranks down by their number: with two of them, rank 1
    // becomes 3.
    const double offset = na == NaOption::Top ? k : 0;
    if (method == Method::First) {
        for (size_t p = 0; p < valid.size(); ++p) out[valid[p].position] = static_cast<double>(p + 1) + offset;
        return;
    }
    double dense = 0;
    // Each group is the half-open range [s, e) of sorted indices. For 10, 20, 20, 30 the twenties
    // have s = 1 and e = 3: Average 2.5, Min 2, Max 3, Dense 2.
    for (size_t s = 0; s < valid.size();) {
        size_t e = s + 1;
        while (e < valid.size() && same_group(valid[s].value, valid[e].value)) ++e;
        dense += 1;
        const double sd = static_cast<double>(s), ed = static_cast<double>(e);
        double rank = 0;
        switch (method) {
            case Method::Average: rank = (sd + 1 + ed) / 2; break;
            case Method::Min: rank = sd + 1; break;
            case Method::Max: rank = ed; break;
            // Only Dense gets here, since First has returned above.
            default: rank = dense; break;
        }
        for (size_t j = s; j < e; ++j) out[valid[j].position] = rank + offset;
        s = e;
    }
}

}  // namespace korvanta::tables
