/*
 * Measures entropy by giving each value a symbol, counting the symbols and summing -p ln p. Floats
 * become text or bin labels and are counted in a hash map; integers are counted in an array
 * indexed by value where their range allows it, else in the same kind of map. The matrix functions
 * run their checks first, then pass the flattened matrix, each column or each row to a
 * one-dimensional function through reduce_2d. No state outlives a call.
 */
#include "information/entropy_analysis.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::entropy_analysis {

namespace {

// -Σ p ln p over the counts of a table, from -0.0 (one symbol gives -0.0).
template <class Counts>
double entropy_of_counts(const Counts& counts, size_t n) {
    if (n == 0) return 0.0;
    const double total = static_cast<double>(n);
    double sum = -0.0;
    for (const auto& entry : counts) {
        const double p = static_cast<double>(entry.second) / total;
        sum += (-p) * std::log(p);
    }
    return sum;
}

template <class Key, class Make>
double entropy_of_symbols(size_t n, Make&& make) {
    boost::unordered_flat_map<Key, size_t> counts;
    for (size_t i = 0; i < n; ++i) ++counts[make(i)];
    return entropy_of_counts(counts, n);
}

std::vector<double> gather(View1<double> values) {
    std::vector<double> out(values.size);
    for (size_t i = 0; i < values.size; ++i) out[i] = values[i];
    return out;
}

// Integers in a range not much wider than their count are counted in a
// dense table: the same counts as the hash map, without hashing.
template <class Read>
double entropy_of_integers(size_t n, Read&& read);

// Dense counterpart of entropy_of_counts. Summing in slot order instead of hash order can change
// the last bits of the result, though the counts agree. Empty slots are skipped because 0 * ln 0
// evaluates to NaN and would spoil the sum.
double entropy_of_table(std::span<const uint32_t> table, size_t n) {
    const double total = static_cast<double>(n);
    double sum = -0.0;
    for (uint32_t c : table)
        if (c > 0) {
            const double p = static_cast<double>(c) / total;
            sum += (-p) * std::log(p);
        }
    return sum;
}

// One pass for the usual case: values near the first one are counted in a
// table of 2^16 slots; the first value outside sends the call to the
// two-pass form.
template <class Read>
double entropy_of_clustered_integers(size_t n, Read&& read) {
    constexpr uint64_t kSlots = uint64_t{1} << 16;
    // The empty test protects read(0). Below 8192 values the table would have more than eight
    // slots per value to clear and scan, and from 2^32 values on a 32-bit counter could wrap.
    if (n == 0 || n >= (size_t{1} << 32) || n < kSlots / 8) return entropy_of_integers(n, read);
    // Unsigned arithmetic wraps, so the single test slot >= kSlots catches values on both sides.
    // With a first value of 10 the base stands for -32758: 10 lands in slot 32768, 32777 in the
    // last slot 65535, while 32778 and -32759 fall outside.
    const uint64_t base = static_cast<uint64_t>(read(0)) - kSlots / 2;
    std::vector<uint32_t> table(kSlots, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t slot = static_cast<uint64_t>(read(i)) - base;
        // The partial counts are dropped and counting restarts at index 0, so read must return the
        // same value each time it is given the same index.
        if (slot >= kSlots) return entropy_of_integers(n, read);
        ++table[slot];
    }
    return entropy_of_table(table, n);
}

template <class Read>
double entropy_of_integers(size_t n, Read&& read) {
    if (n == 0) return 0.0;
    // Four running extremes: independent chains the processor overlaps.
    int64_t lo[4], hi[4];
    for (int j = 0; j < 4; ++j) lo[j] = hi[j] = read(0);
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) {
            const int64_t v = read(i + static_cast<size_t>(j));
            lo[j] = v < lo[j] ? v : lo[j];
            hi[j] = v > hi[j] ? v : hi[j];
        }
    // Up to three leftover values go to chain 0; for n = 10 these are indices 8 and 9.
    for (; i < n; ++i) {
        lo[0] = std::min(lo[0], read(i));
        hi[0] = std::max(hi[0], read(i));
    }
    const int64_t low = std::min({lo[0], lo[1], lo[2], lo[3]});
    const int64_t high = std::max({hi[0], hi[1], hi[2], hi[3]});
    // Unsigned subtraction gives the exact width even where high - low does not fit int64_t. The
    // limit tested next ties the table size to n: for n = 100 a span of 1423 takes 1424 slots, a
    // span of 1424 goes to the hash map.
    const auto span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    // 32-bit counters: the dense path takes fewer than 2^32 values.
    if (span >= 4 * static_cast<uint64_t>(n) + 1024 || n >= (size_t{1} << 32))
        return entropy_of_symbols<int64_t>(n, read);
    std::vector<uint32_t> table(span + 1, 0);
    for (size_t k = 0; k < n; ++k) ++table[static_cast<uint64_t>(read(k)) - static_cast<uint64_t>(low)];
    return entropy_of_table(table, n);
}

double entropy_of_labels(std::span<const uint64_t> labels) {
    return entropy_of_symbols<uint64_t>(labels.size(), [&](size_t i) { return labels[i]; });
}

// Axis None: every element in row order, as one contiguous list.
template <class T, class Reduce>
std::vector<double> reduce_2d(const View2<T>& m, std::optional<int32_t> axis, Reduce&& reduce) {
    // Axis 0 gives one result per column; any other set axis is treated as rows, so callers run
    // check_axis first.
    if (!axis) {
        std::vector<T> all;
        all.reserve(m.rows * m.cols);
        for (size_t i = 0; i < m.rows; ++i)
            for (size_t j = 0; j < m.cols; ++j) all.push_back(m(i, j));
        return {reduce(View1<T>::dense(all.data(), all.size()))};
    }
    std::vector<double> out;
    if (*axis == 0)
        for (size_t j = 0; j < m.cols; ++j) out.push_back(reduce(m.column(j)));
    else
        for (size_t i = 0; i < m.rows; ++i) out.push_back(reduce(m.row(i)));
    return out;
}

}  // namespace

// Values that agree to ten decimals share a symbol: 0.1 + 0.2 and 0.3 both give 0.3000000000. The
// sign survives rounding to zero, so -1e-12 and 1e-12 are two symbols.
std::string continuous_symbol(double value) {
    if (std::isnan(value)) return "NaN";
    // The longest finite double has 309 integer digits; with sign, point and ten decimals that
    // makes 321 characters, so the conversion fits and its error code needs no test.
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 10);
    return std::string(buffer, r.ptr);
}

double entropy_continuous(View1<double> values) {
    return entropy_of_symbols<std::string>(values.size, [&](size_t i) { return continuous_symbol(values[i]); });
}

double entropy_discrete(View1<int64_t> values) {
    // The stride is in bytes. When elements are adjacent, the address follows from the index alone
    // and the one-pass counter is tried first.
    if (values.stride == sizeof(int64_t)) {
        const char* p = values.data;
        return entropy_of_clustered_integers(values.size,
                                             [p](size_t i) { return read_at<int64_t>(p + i * sizeof(int64_t)); });
    }
    return entropy_of_integers(values.size, [&](size_t i) { return values[i]; });
}

// Needs n_bins > 0. For values from 0 to 10 and 5 bins the width is 2: 3 gets label 1, and 10
// computes as 5 and is capped to 4. NaN takes the extra label n_bins, so it counts as a symbol of
// its own.
std::vector<uint64_t> equal_width_binning(std::span<const double> values, uint64_t n_bins) {
    std::vector<uint64_t> labels(values.size(), 0);
    double lo = INFINITY, hi = -INFINITY;
    size_t valid = 0;
    for (double v : values)
        if (!std::isnan(v)) {
            ++valid;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    // With fewer than two non-NaN values, or a range below the double epsilon, every label stays
    // 0, NaN included, and no division by a zero width takes place.
    if (valid < 2 || std::abs(hi - lo) < 2.220446049250313e-16) return labels;
    const double width = (hi - lo) / static_cast<double>(n_bins);
    for (size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) {
            labels[i] = n_bins;
            continue;
        }
        const double bin = std::floor((values[i] - lo) / width);
        // An infinite value can make the quotient NaN, which fails bin > 0 and so goes to bin 0.
        labels[i] = std::min(bin > 0 ? saturating_cast<uint64_t>(bin) : uint64_t{0}, n_bins - 1);
    }
    return labels;
}

// Labels follow rank, not value. Five values in 2 bins give a step of 2.5, so ranks 0 to 2 get
// label 0 and ranks 3 and 4 get label 1.
std::vector<uint64_t> equal_frequency_binning(std::span<const double> values, uint64_t n_bins) {
    std::vector<uint64_t> labels(values.size(), 0);
    std::vector<size_t> positions;
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isnan(values[i])) positions.push_back(i);
    if (positions.empty()) return labels;
    // Ties keep their input order, which makes the labels deterministic, yet equal values can be
    // split: 1, 1, 1, 1 in 2 bins is labelled 0, 0, 1, 1.
    std::stable_sort(positions.begin(), positions.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
    const double step = static_cast<double>(positions.size()) / static_cast<double>(n_bins);
    for (size_t r = 0; r < positions.size(); ++r) {
        const double bin = std::floor(static_cast<double>(r) / step);
        labels[positions[r]] = std::min(saturating_cast<uint64_t>(bin), n_bins - 1);
    }
    for (size_t i = 0; i < values.size(); ++i)
        if (std::isnan(values[i])) labels[i] = n_bins;
    return labels;
}

double entropy_binned(View1<double> values, uint64_t n_bins, BinMethod method) {
    const auto v = gather(values);
    const auto labels =
        method == BinMethod::EqualWidth ? equal_width_binning(v, n_bins) : equal_frequency_binning(v, n_bins);
    return entropy_of_labels(labels);
}

void check_axis(std::optional<int32_t> axis) {
    if (axis && *axis != 0 && *axis != 1) throw_value("axis must be None, 0, or 1");
}

void check_n_bins(uint64_t n_bins) {
    if (n_bins == 0) throw_value("n_bins must be greater than 0");
}

BinMethod parse_bin_method(const std::optional<std::string>& text) {
    if (!text || *text == "equal_width") return BinMethod::EqualWidth;
    if (*text == "equal_frequency") return BinMethod::EqualFrequency;
    throw_value("bin_method must be 'equal_width' or 'equal_frequency'");
}

std::vector<double> entropy_2d(const View2<double>& m, std::optional<int32_t> axis) {
    check_axis(axis);
    return reduce_2d<double>(m, axis, entropy_continuous);
}

std::vector<double> entropy_2d(const View2<int64_t>& m, std::optional<int32_t> axis) {
    check_axis(axis);
    return reduce_2d<int64_t>(m, axis, entropy_discrete);
}

std::vector<double> binned_entropy_2d(const View2<double>& m, std::optional<int32_t> axis, uint64_t n_bins,
                                      const std::optional<std::string>& bin_method) {
    check_n_bins(n_bins);
    check_axis(axis);
    return reduce_2d<double>(m, axis, [&](View1<double> s) {
        if (s.size == 0) return 0.0;
        // The method name is parsed once per non-empty slice, so an unknown name raises only when
        // some slice holds data. Parsing it earlier would make empty input fail.
        return entropy_binned(s, n_bins, parse_bin_method(bin_method));
    });
}

}  // namespace korvanta::entropy_analysis
