/*
 * Takes the style part out of a block of dates, stocks and factors. For a date and a factor, the
 * finite values of stocks with a style row are gathered, turned into ranks on request, projected
 * on the styles with the day's ready-made operator and replaced by their residuals. Stocks are
 * matched to style codes once per call and to style rows once per date, so the inner loops work on
 * indices. A cell that takes no part stays NaN.
 */
#include "screening/tail_v4_pipeline_neutralize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/numeric.hpp"

namespace korvanta::screening {

namespace {

using io_neutralization::IOOptimizedStyleData;
using io_neutralization::IOOptimizedStyleDayData;

// Block stocks with a style row on some date, sorted by style code (stable).
std::vector<std::pair<size_t, std::string_view>> candidate_stocks(const IOOptimizedStyleData& style,
                                                                   std::span<const std::string> stocks) {
    // These views point into the strings of style, and those in the returned list point into
    // stocks, so the list must not outlive stocks.
    std::unordered_set<std::string_view> known;
    for (const auto& [date, day] : style.days)
        for (const std::string& code : day.stocks) known.insert(code);
    std::vector<std::pair<size_t, std::string_view>> list;
    for (size_t i = 0; i < stocks.size(); ++i) {
        const std::string_view code = style_code_of(stocks[i]);
        if (known.count(code)) list.emplace_back(i, code);
    }
    // This becomes the gather order below: it settles ties between ranks and fixes the order in
    // which the floating-point sums are added, so another order could change results.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return list;
}

struct Gathered {
    size_t stock;
    size_t row;
    double value;
};

// Ranks 1..n by value, ties in gather order.
void ranks_in_place(std::vector<double>& y) {
    // Sorts indices, not values, so that a rank can be written back to its own place: 0.5, 0.2,
    // 0.5 becomes 2, 1, 3.
    std::vector<size_t> order(y.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return y[a] < y[b]; });
    std::vector<double> ranks(y.size());
    for (size_t i = 0; i < order.size(); ++i) ranks[order[i]] = static_cast<double>(i + 1);
    y = std::move(ranks);
}

}  // namespace

// Keeps the first six bytes, so 000001.XY gives 000001. When byte 6 continues a UTF-8 character
// the cut would split it, and the whole text is returned. The result is a view into the argument.
std::string_view style_code_of(std::string_view code) {
    if (code.size() > 6 && (static_cast<unsigned char>(code[6]) & 0xC0) != 0x80) return code.substr(0, 6);
    return code;
}

std::variant<std::vector<float>, std::string> neutralize_block_legacy_exact(
    const IOOptimizedStyleData& style, const BlockViewF32& block, std::span<const int32_t> dates,
    std::span<const std::string> stocks, bool rank_before, size_t min_valid) {
    const size_t D = block.dates, S = block.stocks, F = block.factors;
    if (dates.size() != D || stocks.size() != S) return std::string(kNeutralizeShapeError);
    std::vector<float> out(checked_mul(checked_mul(D, S), F), std::numeric_limits<float>::quiet_NaN());
    const auto candidates = candidate_stocks(style, stocks);
    constexpr size_t K = io_neutralization::kStyleCount;
    std::vector<ptrdiff_t> rows(candidates.size());
    std::vector<Gathered> gathered;
    std::vector<double> y;
    std::array<double, K> beta{};
    for (size_t d = 0; d < D; ++d) {
        const IOOptimizedStyleDayData* day = style.find(dates[d]);
        // The day's cells keep the NaN they were filled with.
        if (day == nullptr || !day->regression_operator) continue;
        for (size_t c = 0; c < candidates.size(); ++c) rows[c] = day->row_of(candidates[c].second);
        for (size_t f = 0; f < F; ++f) {
            gathered.clear();
            for (size_t c = 0; c < candidates.size(); ++c) {
                if (rows[c] < 0) continue;
                const float x = block.at(d, candidates[c].first, f);
                if (std::isfinite(x))
                    gathered.push_back({candidates[c].first, static_cast<size_t>(rows[c]), static_cast<double>(x)});
            }
            if (gathered.size() < min_valid) continue;
            y.resize(gathered.size());
            for (size_t k = 0; k < gathered.size(); ++k) y[k] = gathered[k].value;
            if (rank_before) ranks_in_place(y);
            beta.fill(0.0);
            // The operator is applied as it stands to the gathered rows; it is not fitted again
            // for stocks whose value is missing.
            for (size_t k = 0; k < gathered.size(); ++k)
                for (size_t l = 0; l < K; ++l) beta[l] += day->operator_at(l, gathered[k].row) * y[k];
            for (size_t k = 0; k < gathered.size(); ++k) {
                const double* x = day->exposure_row(gathered[k].row);
                double fit = 0.0;
                for (size_t j = 0; j < K; ++j) fit += x[j] * beta[j];
                out[(d * S + gathered[k].stock) * F + f] = static_cast<float>(y[k] - fit);
            }
        }
    }
    return out;
}

}  // namespace korvanta::screening
