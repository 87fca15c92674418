/*
 * Turns a block of factor values into residuals, one regression per date and factor, with NaN
 * wherever none is computed. Block stocks are first matched to style codes and put in a fixed
 * order; each date then looks up their style rows and transposes its operator once, and that work
 * is shared by its factors. For each factor the finite values are gathered, optionally replaced by
 * ranks, multiplied through the operator into K coefficients, and the fitted part is subtracted.
 * The gather order decides how ties rank and in which order the floating-point sums run, so
 * changing it can change the results.
 */
#include "screening/tail_v4_pipeline/neutralize.hpp"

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
    // The union over all dates, so a candidate may still have no row on a given date; the date
    // loop tests for that. The views point into the style data's own strings.
    std::unordered_set<std::string_view> known;
    for (const auto& [date, day] : style.days)
        for (const std::string& code : day.stocks) known.insert(code);
    std::vector<std::pair<size_t, std::string_view>> list;
    for (size_t i = 0; i < stocks.size(); ++i) {
        const std::string_view code = style_code_of(stocks[i]);
        if (known.count(code)) list.emplace_back(i, code);
    }
    // Stability keeps block order between stocks that share a code: 600000.SH and 600000.SZ both
    // become 600000, and both stay in the list.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return list;
}

// One finite value of the current date and factor: `stock` is its column in the block, `row` its
// row in that date's style data.
struct Gathered {
    size_t stock;
    size_t row;
    float value;
};

// Ranks 1..n of the gathered (finite) values into y, ties in gather order.
struct Ranker {
    // Scratch buffers kept between calls, so that ranking each date-factor can reuse their memory.
    std::vector<float> values;
    std::vector<uint32_t> order;
    std::vector<uint64_t> packed;

    // `y` must already have the size of `gathered`. Values 0.3, 0.1, 0.2 give the order 1, 2, 0
    // and so the ranks 3, 1, 2; equal values get consecutive ranks, not an average.
    void ranks_into(const std::vector<Gathered>& gathered, std::vector<double>& y) {
        values.resize(gathered.size());
        for (size_t k = 0; k < gathered.size(); ++k) values[k] = gathered[k].value;
        argsort_stable_nan_last_f32(values, order, packed);
        for (size_t i = 0; i < order.size(); ++i) y[order[i]] = static_cast<double>(i + 1);
    }
};

}  // namespace

std::string_view style_code_of(std::string_view code) {
    // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting before it would split
    // that character; such a code is kept whole.
    if (code.size() > 6 && (static_cast<unsigned char>(code[6]) & 0xC0) != 0x80) return code.substr(0, 6);
    return code;
}

std::variant<std::vector<float>, std::string> neutralize_block_legacy_exact(
    const IOOptimizedStyleData& style, const View3<float>& block, std::span<const int32_t> dates,
    std::span<const std::string> stocks, bool rank_before, size_t min_valid) {
    const size_t D = block.shape[0], S = block.shape[1], F = block.shape[2];
    if (dates.size() != D)
        return with_rule(kNeutralizeShapeError, length_mismatch_text(named("dates", dates), {"factor_block's rows", D}));
    if (stocks.size() != S)
        return with_rule(kNeutralizeShapeError,
                         length_mismatch_text(named("stocks", stocks), {"factor_block's columns", S}));
    std::vector<float> out(checked_mul(checked_mul(D, S), F), std::numeric_limits<float>::quiet_NaN());
    const auto candidates = candidate_stocks(style, stocks);
    constexpr size_t K = io_neutralization::kStyleCount;
    std::vector<ptrdiff_t> rows(candidates.size());
    std::vector<Gathered> gathered;
    std::vector<double> y;
    Ranker ranker;
    std::vector<double> op_t;
    std::array<double, K> beta{};
    for (size_t d = 0; d < D; ++d) {
        const IOOptimizedStyleDayData* day = style.find(dates[d]);
        // The date's rows keep the NaN that `out` was filled with.
        if (day == nullptr || !day->regression_operator) continue;
        for (size_t c = 0; c < candidates.size(); ++c) rows[c] = day->row_of(candidates[c].second);
        // The operator transposed once per date: column r of P at op_t[r * K].
        const size_t m = day->rows();
        // Every one of the m * K entries is overwritten below, so nothing of the previous date
        // survives the reuse.
        op_t.resize(m * K);
        for (size_t l = 0; l < K; ++l)
            for (size_t r = 0; r < m; ++r) op_t[r * K + l] = day->operator_at(l, r);
        for (size_t f = 0; f < F; ++f) {
            gathered.clear();
            for (size_t c = 0; c < candidates.size(); ++c) {
                if (rows[c] < 0) continue;
                const float x = block(d, candidates[c].first, f);
                if (std::isfinite(x))
                    gathered.push_back({candidates[c].first, static_cast<size_t>(rows[c]), x});
            }
            if (gathered.size() < min_valid) continue;
            y.resize(gathered.size());
            if (rank_before) ranker.ranks_into(gathered, y);
            else
                for (size_t k = 0; k < gathered.size(); ++k) y[k] = static_cast<double>(gathered[k].value);
            // Each beta_l sums over the gathered stocks in gather order; the
            // operator's column of a stock is contiguous in `op_t`.
            beta.fill(0.0);
            // The operator is used as it stands, not solved again for the gathered stocks: a stock
            // left out adds nothing to beta, just as if its y were 0.
            for (size_t k = 0; k < gathered.size(); ++k) {
                const double* column = op_t.data() + gathered[k].row * K;
                const double yk = y[k];
                for (size_t l = 0; l < K; ++l) beta[l] += column[l] * yk;
            }
            for (size_t k = 0; k < gathered.size(); ++k) {
                const double* x = day->exposure_row(gathered[k].row);
                double fit = 0.0;
                for (size_t j = 0; j < K; ++j) fit += x[j] * beta[j];
                // With `rank_before` the residual is in rank units. For S = 3 and F = 2, date 1,
                // stock 2, factor 1 lands at (1 * 3 + 2) * 2 + 1 = 11.
                out[(d * S + gathered[k].stock) * F + f] = static_cast<float>(y[k] - fit);
            }
        }
    }
    return out;
}

}  // namespace korvanta::screening
