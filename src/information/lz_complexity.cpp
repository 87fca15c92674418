/*
 * Turns a series into byte symbols, cuts the symbols into phrases and reports the phrase count or
 * statistics of the phrase lengths. Both entry points return early for an empty series, then call
 * symbolize, parse and, on request, normalized; the variant they pass decides how NaN is treated.
 * The phrases cover the series from start to end without gaps, so their lengths add up to its
 * length.
 */
#include "information/lz_complexity.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::lz_complexity {

namespace {

// This limit affects results, not just speed, because the two parsers cut differently: 64 equal
// symbols give 2 phrases, 65 give 7 (lengths 1, 2, 4, 8, 16, 32, 2).
constexpr size_t kExhaustiveLimit = 64;

// Needs at least one value, since n - 1 would wrap at zero; the entry points return before that.
std::vector<uint8_t> symbolize_by_quantiles(std::span<const double> values, std::span<const double> quantiles,
                                            Variant variant) {
    const size_t n = values.size();
    std::vector<double> sorted(values.begin(), values.end());
    // A single value is never compared with another, so a lone NaN passes here.
    if (variant == Variant::Detailed && n >= 2) require_no_nan<double>(sorted, "NaN cannot be ordered");
    sort_nan_last(sorted);
    std::vector<double> thresholds;
    thresholds.reserve(quantiles.size());
    for (double q : quantiles) {
        if (q < 0.0 || q > 1.0) throw_value("分位数必须在0到1之间");
        // Each threshold is an element of the series, without interpolation: for n = 5 and q = 0.5
        // it is the sorted value at index 2.
        const auto index = saturating_cast<size_t>(q * static_cast<double>(n - 1));
        thresholds.push_back(sorted[std::min(index, n - 1)]);
    }
    const auto last = static_cast<uint8_t>(quantiles.size() + 1);
    // The last symbol stays for values above every threshold and for NaN, whose comparisons are
    // false. The first match in the given order wins: thresholds 3, 5 map 2, 4, 7 to symbols 1, 2,
    // 3, while with 5, 3 symbol 2 can never occur.
    std::vector<uint8_t> symbols(n, last);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < thresholds.size(); ++j)
            if (values[i] <= thresholds[j]) {
                symbols[i] = static_cast<uint8_t>(j + 1);
                break;
            }
    return symbols;
}

std::vector<uint8_t> symbolize_by_appearance(std::span<const double> values) {
    const size_t n = values.size();
    std::vector<uint8_t> symbols(n);
    const bool binary = std::all_of(values.begin(), values.end(), [](double v) { return v == 0.0 || v == 1.0; });
    if (binary) {
        for (size_t i = 0; i < n; ++i) symbols[i] = values[i] == 1.0 ? 1 : 0;
        return symbols;
    }
    // Keys are bit patterns: here 0.0 and -0.0 get different codes, though the 0/1 rule above
    // treats them as equal, and NaNs share a code only if their bits match.
    boost::unordered_flat_map<uint64_t, uint8_t> codes;
    size_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        auto [it, fresh] = codes.try_emplace(std::bit_cast<uint64_t>(values[i]), static_cast<uint8_t>(next));
        if (fresh) ++next;
        symbols[i] = it->second;
    }
    return symbols;
}

// Slices s[i .. i+len) and s[p .. p+len) are equal (the copy may overlap).
bool occurs_before(std::span<const uint8_t> s, size_t i, size_t len) {
    // The caller keeps i + len within s; as p < i, the earlier slice then ends in bounds too.
    for (size_t p = 0; p < i; ++p)
        if (std::memcmp(s.data() + p, s.data() + i, len) == 0) return true;
    return false;
}

// Each phrase grows until it no longer occurs at an earlier start, or until the series ends. For 0
// 0 0 1 the first phrase is 0; from index 1, 0 and 0 0 both occur from index 0, 0 0 1 does not, so
// the second phrase is 0 0 1. The last phrase may be a plain repeat.
Phrases parse_exhaustive(std::span<const uint8_t> s) {
    Phrases out;
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        size_t len = 1;
        if (i > 0)
            while (occurs_before(s, i, len) && i + len < n) ++len;
        out.starts.push_back(i);
        out.lengths.push_back(len);
        i += len;
    }
    return out;
}

// Online suffix automaton; transitions are (symbol, target) pairs searched
// in insertion order.
class SuffixAutomaton {
public:
    // State 0 is the root and stands for the empty string. Paths from it spell exactly the
    // substrings of the symbols given to extend so far, which parse_prefix_history relies on.
    SuffixAutomaton() { states_.push_back(State{}); }

    // The state reached from `from` by `symbol`, or -1.
    int32_t next(int32_t from, uint8_t symbol) const {
        for (const auto& [c, to] : states_[static_cast<size_t>(from)].next)
            if (c == symbol) return to;
        return -1;
    }

    // Appends one symbol. Walking the suffix links from the last state, it adds the missing edges
    // to the new state until some state already has an edge for the symbol; that edge's target, or
    // a clone of it, becomes the new state's link.
    void extend(uint8_t symbol) {
        const auto cur = static_cast<int32_t>(states_.size());
        states_.push_back(State{{}, -1, states_[static_cast<size_t>(last_)].length + 1});
        int32_t p = last_;
        while (p != -1 && next(p, symbol) == -1) {
            add(p, symbol, cur);
            p = states_[static_cast<size_t>(p)].link;
        }
        if (p == -1) {
            states_[static_cast<size_t>(cur)].link = 0;
        } else {
            const int32_t q = next(p, symbol);
            if (q == -1) throw_internal("transition must exist");
            if (states_[static_cast<size_t>(p)].length + 1 == states_[static_cast<size_t>(q)].length) {
                states_[static_cast<size_t>(cur)].link = q;
            } else {
                const auto clone = static_cast<int32_t>(states_.size());
                // The target also stands for longer strings that are not suffixes of the new text,
                // so the shorter ones move to a clone with the same edges and link. After 0 1 1,
                // the root's edge for 1 leads to a clone of length 1, split from the state for 0
                // 1.
                State copy = states_[static_cast<size_t>(q)];
                copy.length = states_[static_cast<size_t>(p)].length + 1;
                states_.push_back(std::move(copy));
                // Only edges that still lead to q move to the clone; the states further up the
                // links already point to a shorter state.
                while (p != -1 && next(p, symbol) == q) {
                    redirect(p, symbol, clone);
                    p = states_[static_cast<size_t>(p)].link;
                }
                states_[static_cast<size_t>(q)].link = clone;
                states_[static_cast<size_t>(cur)].link = clone;
            }
        }
        last_ = cur;
    }

private:
    // length is that of the longest string reaching the state; link leads to the state of its
    // longest suffix that lies in another state, and is -1 only for the root.
    struct State {
        std::vector<std::pair<uint8_t, int32_t>> next;
        int32_t link = -1;
        size_t length = 0;
    };
    void add(int32_t p, uint8_t symbol, int32_t to) {
        auto& edges = states_[static_cast<size_t>(p)].next;
        if (edges.capacity() == 0) edges.reserve(2);
        edges.emplace_back(symbol, to);
    }
    void redirect(int32_t p, uint8_t symbol, int32_t to) {
        for (auto& [c, target] : states_[static_cast<size_t>(p)].next)
            if (c == symbol) target = to;
    }

    std::vector<State> states_;
    int32_t last_ = 0;
};

// Each phrase is the longest match within the symbols before it, plus one more symbol. Unlike in
// parse_exhaustive, a match cannot run into the phrase itself.
Phrases parse_prefix_history(std::span<const uint8_t> s) {
    Phrases out;
    const size_t n = s.size();
    SuffixAutomaton automaton;
    size_t i = 0;
    while (i < n) {
        size_t matched = 0;
        for (int32_t state = 0; i + matched < n; ++matched) {
            state = automaton.next(state, s[i + matched]);
            if (state == -1) break;
        }
        out.starts.push_back(i);
        // The match reached the end, so no further symbol exists to close the phrase. matched is
        // at least 1 here because i < n.
        if (i + matched == n) {
            out.lengths.push_back(matched);
            break;
        }
        out.lengths.push_back(matched + 1);
        // The automaton takes in a phrase only once it is cut; extending it earlier would let the
        // phrase match itself.
        for (size_t j = i; j <= i + matched; ++j) automaton.extend(s[j]);
        i += matched + 1;
    }
    return out;
}

size_t distinct_symbols(std::span<const uint8_t> s) {
    bool seen[256] = {};
    size_t count = 0;
    for (uint8_t c : s)
        if (!seen[c]) {
            seen[c] = true;
            ++count;
        }
    return count;
}

// The count times log_b(n) / n: 6 phrases over 16 symbols from an alphabet of 2 give 6 * 4 / 16 =
// 1.5. A single distinct symbol makes the divisor zero.
double normalized(size_t phrases, size_t n, size_t symbols) {
    const double len = static_cast<double>(n);
    return static_cast<double>(phrases) * std::log(len) / (std::log(static_cast<double>(symbols)) * len);
}

struct Moments {
    double m2 = 0, m3 = 0, m4 = 0;
};

}  // namespace

std::vector<uint8_t> symbolize(std::span<const double> values, const std::optional<std::vector<double>>& quantiles,
                               Variant variant) {
    if (quantiles) return symbolize_by_quantiles(values, *quantiles, variant);
    return symbolize_by_appearance(values);
}

Phrases parse(std::span<const uint8_t> symbols) {
    return symbols.size() <= kExhaustiveLimit ? parse_exhaustive(symbols) : parse_prefix_history(symbols);
}

double lz_complexity(std::span<const double> values, const std::optional<std::vector<double>>& quantiles,
                     bool normalize) {
    const size_t n = values.size();
    if (n == 0) return 0.0;
    const auto symbols = symbolize(values, quantiles, Variant::Plain);
    const size_t c = parse(symbols).count();
    if (!normalize) return static_cast<double>(c);
    if (n == 1) return 0.0;
    const size_t b = distinct_symbols(symbols);
    // One symbol per quantile interval is expected, or two without quantiles. A constant series
    // with the quantile 0.5 yields only symbol 1, so the result is NaN.
    const size_t expected = quantiles ? quantiles->size() + 1 : 2;
    if (b < expected) return std::nan("");
    return normalized(c, n, b);
}

std::vector<std::pair<std::string, double>> lz_complexity_detailed(
    std::span<const double> values, const std::optional<std::vector<double>>& quantiles, bool normalize) {
    const size_t n = values.size();
    if (n == 0) return {};
    const auto symbols = symbolize(values, quantiles, Variant::Detailed);
    const Phrases phrases = parse(symbols);
    const size_t c = phrases.count();
    const double count = static_cast<double>(c);

    double sum = 0, longest = 0;
    for (size_t len : phrases.lengths) {
        sum += static_cast<double>(len);
        longest = std::max(longest, static_cast<double>(len));
    }
    // A non-empty series has at least one phrase, so count is not zero.
    const double mean = sum / count;
    Moments mo;
    for (size_t len : phrases.lengths) {
        const double d = static_cast<double>(len) - mean;
        mo.m2 += d * d;
        mo.m3 += d * d * d;
        mo.m4 += d * d * d * d;
    }
    // The undivided sum is kept because both correlations below divide sums by it; the moments
    // themselves are divided by the count, not the count minus one.
    const double squares = mo.m2;
    mo.m2 /= count;
    mo.m3 /= count;
    mo.m4 /= count;
    const double skew = (c < 3 || mo.m2 == 0) ? 0.0 : mo.m3 / std::pow(mo.m2, 1.5);
    const double kurt = (c < 4 || mo.m2 == 0) ? 0.0 : mo.m4 / (mo.m2 * mo.m2) - 3.0;

    double autocorr = 0.0, index_corr = 0.0;
    if (c > 1) {
        double lagged = 0;
        for (size_t j = 1; j < c; ++j)
            lagged += (static_cast<double>(phrases.lengths[j - 1]) - mean) *
                      (static_cast<double>(phrases.lengths[j]) - mean);
        // Lag-1 autocorrelation of the lengths. Lengths 1, 3, 2 deviate from their mean by -1, 1,
        // 0, which gives -1 / 2 = -0.5; equal lengths give 0.
        autocorr = squares == 0 ? 0.0 : lagged / squares;
        double start_sum = 0;
        for (size_t s : phrases.starts) start_sum += static_cast<double>(s);
        const double start_mean = start_sum / count;
        double sxy = 0, sxx = 0;
        for (size_t j = 0; j < c; ++j) {
            const double ds = static_cast<double>(phrases.starts[j]) - start_mean;
            sxy += ds * (static_cast<double>(phrases.lengths[j]) - mean);
            sxx += ds * ds;
        }
        // Pearson correlation of phrase start and phrase length, 0 where either has no spread.
        index_corr = (sxx == 0 || squares == 0) ? 0.0 : sxy / std::sqrt(sxx * squares);
    }

    double complexity = count;
    if (normalize) complexity = n == 1 ? 0.0 : normalized(c, n, distinct_symbols(symbols));
    return {{"length_mean", mean},     {"length_std", std::sqrt(mo.m2)},  {"length_skew", skew},
            {"length_kurt", kurt},     {"length_max", longest},           {"length_autocorr", autocorr},
            {"length_index_corr", index_corr}, {"lz_complexity", complexity}};
}

}  // namespace korvanta::lz_complexity
