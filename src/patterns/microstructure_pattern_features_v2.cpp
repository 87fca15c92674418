/*
 * Turns one day of trades into eight per-trade sequences and compares the values before each
 * position with those around or after it, mostly as differences of means. The sequences are
 * computed once and shared; v2_columns pairs every column name with a deferred computation on one
 * of them, so the list of names and the list of values come from the same code. The entry point
 * runs these computations in order and hands the columns to the family's shared assembly, which
 * builds the matrix and summaries. Positions where a construction lacks enough values stay NaN.
 */
#include "patterns/microstructure_pattern_features_v2.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::patterns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kSecondNs = 1'000'000'000;

// Mean over [begin, end). The range must not be empty, as that would be 0/0, and one NaN inside
// makes the result NaN.
double window_mean(std::span<const double> x, size_t begin, size_t end) {
    double sum = 0.0;
    for (size_t k = begin; k < end; ++k) sum += x[k];
    return sum / static_cast<double>(end - begin);
}

// Packs the last digits of both order numbers in the given base. Base 2 with weight 2 tells the
// four parity pairs apart: bid 7 and ask 4 give 2 x 1 + 0 = 2. Base 10 with weight 1 adds the last
// digits: 123 and 459 give 3 + 9 = 12.
std::vector<double> digit_sequence(std::span<const int64_t> bid, std::span<const int64_t> ask, uint64_t base,
                                   uint64_t bid_weight) {
    std::vector<double> out(bid.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<double>(bid_weight * (unsigned_abs(bid[i]) % base) + unsigned_abs(ask[i]) % base);
    return out;
}

// The mean rank of the last five bid order numbers: the ranks always form
// 1..L, so the mean is (L + 1) / 2 whatever the numbers are.
std::vector<double> order_id_flow(size_t n) {
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        // The first five results are 1, 1.5, 2, 2.5 and 3, and from position 4 on the value stays
        // 3.
        const size_t len = std::min<size_t>(5, i + 1);
        out[i] = static_cast<double>(len * (len + 1) / 2) / static_cast<double>(len);
    }
    return out;
}

enum class Sign { signed_difference, absolute };

// The absolute form feeds the columns labelled variance_ratio here, which thus hold the magnitude
// of the matching mean_diff columns. NaN stays NaN.
std::vector<double> with_sign(std::vector<double> d, Sign s) {
    if (s == Sign::absolute)
        for (double& x : d) x = std::abs(x);
    return d;
}

}  // namespace

// ---- sequences ------------------------------------------------------------------

std::vector<double> trade_density(std::span<const int64_t> t) {
    std::vector<double> out(t.size());
    // The left edge only moves forward, so the pass is linear and relies on times that do not
    // decrease. Trades at 0, 0.5, 1.0 and 1.2 s give 1, 2, 3, 3: a trade exactly one second old
    // still counts.
    size_t left = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        while (left < i && static_cast<__int128>(t[i]) - t[left] > kSecondNs) ++left;
        out[i] = static_cast<double>(i - left + 1);
    }
    return out;
}

std::vector<double> trade_rhythm(std::span<const int64_t> t) {
    const size_t n = t.size();
    // Without two trades there is no gap, and gaps[1] below would not exist.
    if (n <= 1) return std::vector<double>(n, 1.0);
    std::vector<double> gaps(n);
    // Gaps are in milliseconds with a floor of 1, so equal or backward times cannot lead to a
    // division by zero or a negative ratio.
    for (size_t j = 1; j < n; ++j) gaps[j] = std::max(1.0, difference_as_double(t[j], t[j - 1]) / 1e6);
    gaps[0] = gaps[1];
    std::vector<double> out(n, 1.0);
    // A ratio needs two gaps, so positions 0 and 1 keep the neutral 1. Trades at 0, 4, 5 and 15 ms
    // have gaps 4, 1, 10 and give 1, 1, 0, 2.
    for (size_t j = 2; j < n; ++j) {
        const double q = gaps[j] / gaps[j - 1];
        out[j] = q < 0.5 ? 0.0 : (q >= 2.0 ? 2.0 : 1.0);
    }
    return out;
}

std::vector<double> ten_buy_ratio(std::span<const int32_t> f) {
    std::vector<double> out(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        // The test avoids wrapping below zero; the first nine trades use the shorter window they
        // have, and the share is divided by that length.
        const size_t begin = i >= 9 ? i - 9 : 0;
        size_t buys = 0;
        for (size_t k = begin; k <= i; ++k) buys += f[k] == kBuyFlag;
        const double s = static_cast<double>(buys) / static_cast<double>(i - begin + 1);
        // A share on a limit falls into the upper class: 3, 5 and 7 buys out of ten give 1, 2 and
        // 3.
        out[i] = s < 0.3 ? 0.0 : (s < 0.5 ? 1.0 : (s < 0.7 ? 2.0 : 3.0));
    }
    return out;
}

std::vector<double> order_fragmentation(std::span<const int64_t> bid, std::span<const int64_t> ask) {
    // Counts cover the whole day, so the class of a trade also depends on trades that come after
    // it.
    boost::unordered_flat_map<int64_t, size_t> bid_counts, ask_counts;
    for (int64_t b : bid) ++bid_counts[b];
    for (int64_t a : ask) ++ask_counts[a];
    std::vector<double> out(bid.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t k = std::max(bid_counts[bid[i]], ask_counts[ask[i]]);
        // The larger of the two counts decides: 1 gives 0, 2 to 5 give 1, 6 to 20 give 2, and 21
        // or more give 3.
        out[i] = k == 1 ? 0.0 : (k < 6 ? 1.0 : (k < 21 ? 2.0 : 3.0));
    }
    return out;
}

// Distinct bid orders per trade in the trailing window. With window 3, bids 7, 7, 8, 9 give 1,
// 1/2, 2/3 and 1.
std::vector<double> order_concentration(std::span<const int64_t> bid, size_t window) {
    std::vector<double> out(bid.size(), kNaN);
    if (window == 0) return out;
    boost::unordered_flat_map<int64_t, size_t> in_window;
    for (size_t i = 0; i < bid.size(); ++i) {
        ++in_window[bid[i]];
        if (i >= window) {
            auto it = in_window.find(bid[i - window]);
            // An id that has left the window must be erased, not kept at zero, because the map's
            // size is the distinct count.
            if (--it->second == 0) in_window.erase(it);
        }
        const size_t len = std::min(window, i + 1);
        out[i] = static_cast<double>(in_window.size()) / static_cast<double>(len);
    }
    return out;
}

// ---- constructions ----------------------------------------------------------------

std::vector<double> construct_cumulative_vs_immediate(std::span<const double> x, size_t m) {
    const size_t n = x.size();
    std::vector<double> out(n, kNaN);
    // m = 0 has no immediate window (0/0): the series stays undefined.
    if (m == 0 || m >= n) return out;
    // The running mean starts at x[m - 1], not at x[0], and covers x[m - 1] to x[i - 1]. For m = 2
    // and x = 1, 3, 5, 9, position 2 gives 3 - (1 + 3) / 2 = 1 and position 3 gives 4 - 4 = 0. A
    // NaN that enters the running sum stays in all later results.
    double running = 0.0;
    size_t steps = 0;
    for (size_t i = m; i < n; ++i) {
        running += x[i - 1];
        ++steps;
        double immediate = 0.0;
        for (size_t k = i - m; k < i; ++k) immediate += x[k];
        out[i] = running / static_cast<double>(steps) - immediate / static_cast<double>(m);
    }
    return out;
}

std::vector<double> construct_symmetric_expansion(std::span<const double> x, size_t w) {
    const size_t n = x.size();
    std::vector<double> out(n, kNaN);
    if (w < 10) return out;
    // An odd window loses one value: 11 gives halves of 5.
    const size_t h = w / 2;
    if (n <= 2 * h) return out;
    const double hd = static_cast<double>(h);
    // The second half starts at i itself. For w = 10 and n = 11 only position 5 is filled: the
    // mean of x[0..4] minus that of x[5..9].
    for (size_t i = h; i + h < n; ++i) {
        double before = 0.0, after = 0.0;
        for (size_t k = i - h; k < i; ++k) before += x[k];
        for (size_t k = i; k < i + h; ++k) after += x[k];
        out[i] = before / hd - after / hd;
    }
    return out;
}

std::vector<double> construct_exponential_weighted(std::span<const double> x) {
    const size_t n = x.size();
    std::vector<double> out(n, kNaN);
    // The first position filled is 10, so fewer than 11 values give only NaN.
    if (n < 11) return out;
    const size_t w = std::min<size_t>(n, 1000);
    // The weight left on a value after w further decay steps.
    const double p = std::pow(0.95, static_cast<double>(w));
    // The decayed sum and the sum of its weights. At position 10 they are x[9] and 1, so the first
    // average is x[9] itself; one step later the weights add up to 1.95.
    double s = 0.0, c = 0.0;
    for (size_t i = 10; i < n; ++i) {
        s = 0.95 * s + x[i - 1];
        c = 0.95 * c + 1.0;
        if (i > w) {
            s -= x[i - w - 1] * p;
            c -= p;
        }
        const double e = c > 0.0 ? s / c : 0.0;
        // The forward window holds i and is cut at the end of the data, so it is never empty.
        out[i] = e - window_mean(x, i, std::min(n, i + w));
    }
    return out;
}

std::vector<double> back_forward_difference(std::span<const double> x, size_t w) {
    const size_t n = x.size();
    // Positions before w keep 0, not NaN, so callers must start late enough not to take these
    // zeros for differences.
    std::vector<double> c(n, 0.0);
    if (w >= n) return c;
    if (w == 0) return std::vector<double>(n, kNaN);
    // Mean of the w values before j minus that of up to w values from j on. With w = 2 and x = 1,
    // 3, 5, 9, position 2 gives 2 - 7 = -5.
    for (size_t j = w; j < n; ++j) c[j] = window_mean(x, j - w, j) - window_mean(x, j, std::min(n, j + w));
    return c;
}

std::vector<double> construct_curvature_peak(std::span<const double> x, size_t w) {
    const size_t n = x.size();
    std::vector<double> out(n, kNaN);
    const auto c = back_forward_difference(x, w);
    // Also keeps n - 1 below from wrapping around when n is 0.
    if (n < 2) return out;
    // Starting at w + 1 makes c[k - 1] a computed difference, not a leading zero. The saturating
    // sum keeps a huge window from wrapping to a small start.
    for (size_t k = saturating_add<size_t>(w, 1); k < n - 1; ++k) out[k] = std::abs(c[k - 1] - 2.0 * c[k] + c[k + 1]);
    return out;
}

std::vector<double> construct_ar_residual(std::span<const double> x, size_t w) {
    const size_t n = x.size();
    std::vector<double> out(n, kNaN);
    // The fit reaches back to c[t - 10], so w + 10 is the first position whose inputs are all
    // computed differences.
    const size_t first = saturating_add<size_t>(w, 10);
    if (first >= n) return out;
    const auto c = back_forward_difference(x, w);
    for (size_t t = first; t < n; ++t) {
        double sxx = 0.0, sxy = 0.0;
        // Nine pairs of neighbours before t give a least-squares slope through the origin; c[t] is
        // not part of its own fit. If each difference is twice the one before, the slope is 2 and
        // the residual 0.
        for (size_t u = t - 9; u < t; ++u) {
            if (std::isnan(c[u - 1]) || std::isnan(c[u])) continue;
            sxx += c[u - 1] * c[u - 1];
            sxy += c[u - 1] * c[u];
        }
        // For nearly flat differences the slope is set to 0 instead of dividing by a tiny sum, and
        // the residual is then c[t].
        const double phi = sxx > 1e-10 ? sxy / sxx : 0.0;
        if (!std::isnan(c[t]) && !std::isnan(c[t - 1])) out[t] = c[t] - phi * c[t - 1];
    }
    return out;
}

std::vector<double> construct_diff_of_diff(std::span<const double> x, size_t w) {
    const size_t n = x.size();
    std::vector<double> out(n, kNaN);
    if (w == 0) return out;
    const auto c = back_forward_difference(x, w);
    // Repeats the past-minus-next step on the differences themselves. With w = 3 the first
    // position is 6, comparing c[3..5] with c[6..8]; an earlier start would average in the leading
    // zeros.
    for (size_t g = saturating_mul<size_t>(w, 2); g < n; ++g)
        out[g] = window_mean(c, g - w, g) - window_mean(c, g, std::min(n, g + w));
    return out;
}

// ---- assembly ---------------------------------------------------------------------

namespace {

struct V2Column {
    std::string name;
    // Run only when the values are wanted, so listing the names costs no computation.
    std::function<std::vector<double>()> compute;
};

// The 43 columns in order; `seq` holds the eight sequences (density, rhythm,
// parity, tail, ten-trade buy ratio, fragmentation, concentration, flow), or
// is null when only the names are wanted.
std::vector<V2Column> v2_columns(size_t w, size_t m, const std::vector<std::vector<double>>* seq) {
    static const char* kLabels[] = {"trade_density",       "trade_rhythm",       "order_id_parity",
                                    "order_id_tail",       "ten_buy_ratio",      "order_fragmentation",
                                    "order_concentration", "order_id_flow"};
    std::vector<V2Column> cols;
    // Holds a pointer to the sequences, so they must stay alive until the last compute() has run.
    auto x = [seq](size_t k) -> std::span<const double> {
        return seq ? std::span<const double>((*seq)[k]) : std::span<const double>();
    };
    struct Kind {
        const char* name;
        std::function<std::vector<double>(std::span<const double>)> build;
    };
    const Kind cvi{"cumulative_vs_immediate", [m](auto s) { return construct_cumulative_vs_immediate(s, m); }};
    const Kind sym{"symmetric_expansion", [w](auto s) { return construct_symmetric_expansion(s, w); }};
    const Kind ewm{"exponential_weighted", [](auto s) { return construct_exponential_weighted(s); }};
    auto add_block = [&](size_t k, std::vector<Kind> kinds) {
        // All kinds of the signed form come first, then all kinds of the absolute form. The
        // closures outlive this function and therefore capture their kind and sign by value.
        for (auto [method, sign] : {std::pair{"mean_diff", Sign::signed_difference},
                                    std::pair{"variance_ratio", Sign::absolute}})
            for (const Kind& kind : kinds)
                cols.push_back({std::string(kLabels[k]) + "_" + method + "_" + kind.name,
                                [=] { return with_sign(kind.build(x(k)), sign); }});
    };
    // Five sequences with 2 x 3 columns, two with 2 x 2 and five single columns make 30 + 8 + 5.
    for (size_t k = 0; k < 5; ++k) add_block(k, {cvi, sym, ewm});
    for (size_t k = 5; k < 7; ++k) add_block(k, {cvi, sym});
    cols.push_back({"trade_density_mean_diff_curvature_peak", [=] { return construct_curvature_peak(x(0), w); }});
    cols.push_back({"trade_density_mean_diff_ar_residual", [=] { return construct_ar_residual(x(0), w); }});
    cols.push_back({"trade_density_mean_diff_diff_of_diff", [=] { return construct_diff_of_diff(x(0), w); }});
    cols.push_back({"order_id_flow_mean_cumulative_vs_immediate", [=] { return cvi.build(x(7)); }});
    cols.push_back({"order_id_flow_mean_symmetric_expansion", [=] { return sym.build(x(7)); }});
    return cols;
}

}  // namespace

std::vector<std::string> pattern_v2_feature_names() {
    std::vector<std::string> names;
    // No compute() is called here, so the zero window sizes and the null sequences are not used.
    for (auto& c : v2_columns(0, 0, nullptr)) names.push_back(c.name);
    return names;
}

PatternResult microstructure_pattern_features_v2(const PatternTrades& trades, size_t w, size_t m) {
    require_equal_lengths(trades);
    if (trades.times.empty()) return empty_pattern_result(pattern_v2_feature_names());
    // The order is fixed by the indices and labels in v2_columns; swapping two entries would put
    // values under the wrong names.
    const std::vector<std::vector<double>> seq = {
        trade_density(trades.times),
        trade_rhythm(trades.times),
        digit_sequence(trades.bid_orders, trades.ask_orders, 2, 2),
        digit_sequence(trades.bid_orders, trades.ask_orders, 10, 1),
        ten_buy_ratio(trades.flags),
        order_fragmentation(trades.bid_orders, trades.ask_orders),
        order_concentration(trades.bid_orders, w),
        order_id_flow(trades.times.size()),
    };
    PatternResult out;
    std::vector<std::vector<double>> columns;
    for (auto& c : v2_columns(w, m, &seq)) {
        // Names must be complete before the assembly below, which builds the summary names from
        // them.
        out.names.push_back(c.name);
        columns.push_back(c.compute());
    }
    assemble_pattern_result(columns, trades, SummarySums::direct, out);
    return out;
}

}  // namespace korvanta::patterns
