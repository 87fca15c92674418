/*
 * Measures how many past symbols help to predict the next one in a series reduced to 0 and 1. One
 * quantile threshold over the entire input produces the symbols, and windows of window_size +
 * max_lag symbols are then cut from them. The gain of lag k is the window's entropy minus its
 * entropy given the k preceding symbols. The memory length is the smallest lag whose gain reaches
 * a set share of the best one. Callers can get the last window's length, a rolling series of
 * lengths, or the rolling gains themselves.
 */
#include "information/effective_memory_length.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::effective_memory_length {

namespace {

// Also bounds the context to 32 bits, so a context with its outcome bit appended fits the 64-bit
// sort key.
constexpr uint64_t kLagCap = 32;
// Dense context tables while 2^k stays within the window and this bound.
constexpr size_t kDenseLimit = size_t{1} << 16;

// A window with a single kind of symbol, or an empty one, returns early because 0 * log2(0) would
// be NaN.
double binary_entropy(size_t ones, size_t total) {
    if (ones == 0 || ones == total) return 0.0;
    const double p = static_cast<double>(ones) / static_cast<double>(total);
    return -p * std::log2(p) - (1.0 - p) * std::log2(1.0 - p);
}

double window_entropy(std::span<const uint8_t> window) {
    size_t ones = 0;
    for (uint8_t s : window) ones += s;
    return binary_entropy(ones, window.size());
}

// One context's share: (count / N) * H(outcome | context).
double context_term(size_t zeros, size_t ones, double pairs) {
    const size_t count = zeros + ones;
    const double c = static_cast<double>(count);
    double h = 0.0;
    for (size_t part : {zeros, ones})
        if (part > 0) {
            const double p = static_cast<double>(part) / c;
            h -= p * std::log2(p);
        }
    return c / pairs * h;
}

void require_positive_step(uint64_t step) {
    if (step == 0) throw_value("step must be positive");
}

// W = window_size + max_lag, saturating: a window that cannot fit means
// "not enough data".
uint64_t window_length(const Options& o) { return saturating_add(o.window_size, o.max_lag); }

// Gains g_1 .. g_K of one window, K = min(max_lag, 32).
std::vector<double> gains_of(std::span<const uint8_t> window, uint64_t max_lag, bool all_equal_entropy) {
    const uint64_t lags = std::min(max_lag, kLagCap);
    const double h = window_entropy(window);
    std::vector<double> gains(lags, h);
    if (all_equal_entropy) return gains;
    for (uint64_t k = 1; k <= lags; ++k) gains[k - 1] = h - conditional_entropy(window, k);
    return gains;
}

// With gains 0.1, 0.3, 0.32 and a ratio of 0.9 the target is 0.288, so the answer is 2. When no
// gain is positive, or none reaches the target, the result is max_lag itself, even where that
// exceeds the 32 lags examined.
double memory_length_of(std::span<const uint8_t> window, const Options& o) {
    if (o.max_lag == 0) return 0.0;
    const auto gains = gains_of(window, o.max_lag, false);
    double best = 0.0;
    for (double g : gains)
        if (g > best) best = g;
    if (best <= 0.0) return static_cast<double>(o.max_lag);
    const double target = o.threshold_ratio * best;
    for (size_t k = 0; k < gains.size(); ++k)
        if (gains[k] >= target) return static_cast<double>(k + 1);
    return static_cast<double>(o.max_lag);
}

}  // namespace

// Symbol 1 means strictly above the threshold, a sorted element taken without interpolation. For
// {1, 2, 3, 4} and quantile 0.5 the index is 2, the threshold 3, and the symbols 0, 0, 0, 1. A
// quantile of 1 picks the maximum, so no symbol is 1.
std::vector<uint8_t> discretize_binary(std::span<const double> values, double quantile) {
    const size_t n = values.size();
    std::vector<uint8_t> states(n, 0);
    if (n == 0) return states;
    if (n >= 2) require_no_nan(values, "NaN cannot be ordered");
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    // NaN passes through std::clamp unchanged, so it is mapped to 0 before it can reach the index.
    const double q = std::isnan(quantile) ? 0.0 : std::clamp(quantile, 0.0, 1.0);
    const size_t index = std::min(saturating_cast<size_t>(static_cast<double>(n) * q), n - 1);
    const double threshold = sorted[index];
    for (size_t i = 0; i < n; ++i) states[i] = values[i] > threshold ? 1 : 0;
    return states;
}

// Averages the entropy of the next symbol over the contexts of k symbols, weighted by how often
// each occurs. For 0, 1, 0, 1, 1 and k = 1, context 0 is followed by 1 both times and adds 0;
// context 1 is followed by 0 once and 1 once and adds 2/4 * 1, so the result is 0.5.
double conditional_entropy(std::span<const uint8_t> window, uint64_t k) {
    const size_t w = window.size();
    if (k >= w) return 0.0;
    const auto h = static_cast<size_t>(std::min(k, kLagCap));
    const double pairs = static_cast<double>(w - h);
    const uint64_t mask = h == 64 ? ~uint64_t{0} : (uint64_t{1} << h) - 1;
    // Contexts are summed in ascending order in both counting forms, so the
    // dense and the sparse form give the same numbers.
    const size_t contexts = size_t{1} << h;
    uint64_t context = 0;
    for (size_t t = 0; t < h; ++t) context = (context << 1) | window[t];
    // The table is used when it has no more entries than the window has symbols, so clearing it
    // does not outweigh the scan.
    if (contexts <= w && contexts <= kDenseLimit) {
        std::vector<std::array<uint32_t, 2>> table(contexts, {0, 0});
        for (size_t t = h; t < w; ++t) {
            // The outcome is counted under the old context before it is shifted in; swapping the
            // two steps would let a symbol predict itself.
            ++table[context][window[t]];
            context = ((context << 1) | window[t]) & mask;
        }
        double ce = 0.0;
        for (const auto& [zeros, ones] : table)
            if (zeros + ones > 0) ce += context_term(zeros, ones, pairs);
        return ce;
    }
    std::vector<uint64_t> keys;  // context * 2 + outcome
    keys.reserve(w - h);
    for (size_t t = h; t < w; ++t) {
        keys.push_back(context << 1 | window[t]);
        context = ((context << 1) | window[t]) & mask;
    }
    // Sorting brings equal contexts together in ascending order, which gives the same order of
    // summation as the table.
    std::sort(keys.begin(), keys.end());
    double ce = 0.0;
    for (size_t i = 0; i < keys.size();) {
        const uint64_t ctx = keys[i] >> 1;
        size_t zeros = 0, ones = 0;
        for (; i < keys.size() && keys[i] >> 1 == ctx; ++i) (keys[i] & 1 ? ones : zeros)++;
        ce += context_term(zeros, ones, pairs);
    }
    return ce;
}

double calculate_effective_memory_length(std::span<const double> data, const Options& o) {
    const uint64_t w = window_length(o);
    // Needs at least one value more than the window, the same condition under which the rolling
    // form has a first row to fill.
    if (w >= data.size()) return 0.0;
    const auto states = discretize_binary(data, o.quantile);
    return memory_length_of(std::span<const uint8_t>(states).last(static_cast<size_t>(w)), o);
}

std::vector<double> rolling_effective_memory_length(std::span<const double> data, const Options& o) {
    require_positive_step(o.step);
    const size_t n = data.size();
    std::vector<double> out(n, 0.0);
    const uint64_t w = window_length(o);
    if (w >= n) return out;
    const auto states = discretize_binary(data, o.quantile);
    // Row t is computed from the w symbols before it, not including t. With w = 5, step 2 and n =
    // 10, rows 5, 7 and 9 are filled and the rest stay 0. The saturating addition ends the loop on
    // a huge step instead of wrapping round.
    for (size_t t = static_cast<size_t>(w); t < n; t = saturating_add<size_t>(t, o.step))
        out[t] = memory_length_of(std::span<const uint8_t>(states).subspan(t - w, w), o);
    return out;
}

// Returns a flat matrix with one row of max_lag gains per input position. Rows before the first
// full window or skipped by the step are zero, as are the columns beyond lag 32.
std::vector<double> rolling_information_gain(std::span<const double> data, const Options& o, bool fast) {
    require_positive_step(o.step);
    const size_t n = data.size();
    const size_t width = static_cast<size_t>(o.max_lag);
    const size_t cells = checked_mul<size_t>(n, width, "n * max_lag is too large", ErrorKind::Overflow);
    // The result is that large; refused before it is touched when the machine cannot hold it.
    if (!fits_in_physical_memory(cells, sizeof(double))) throw Error(ErrorKind::Memory, "n * max_lag is too large");
    std::vector<double> out(cells, 0.0);
    const uint64_t w = window_length(o);
    if (w >= n) return out;
    const auto states = discretize_binary(data, o.quantile);
    // As w includes max_lag, this can hold only with a window_size of 0 and max_lag of at most 32;
    // the gains then equal the window's plain entropy.
    const bool all_equal_entropy = fast && std::min(o.max_lag, kLagCap) >= w;
    for (size_t t = static_cast<size_t>(w); t < n; t = saturating_add<size_t>(t, o.step)) {
        const auto gains = gains_of(std::span<const uint8_t>(states).subspan(t - w, w), o.max_lag, all_equal_entropy);
        std::copy(gains.begin(), gains.end(), out.begin() + static_cast<ptrdiff_t>(t * width));
    }
    return out;
}

}  // namespace korvanta::effective_memory_length
