// Numeric guards used by every kernel: one definition each.
//
// - total orders for sorting floats (a comparison with NaN is not a strict
//   weak ordering, and std::sort with one is undefined behaviour);
// - a saturating float-to-integer cast (NaN -> 0, out of range -> the limit);
// - checked and saturating integer arithmetic for sizes read from outside,
//   and the parse of a count given in a setting;
// - the mean and population deviation of a series;
// - bounds-checked reads and length checks, for the caller's input and for
//   the code's own invariants.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"

namespace korvanta {

// ---- total orders -------------------------------------------------------

// Ascending, NaN after every number (all NaNs equal).
struct NanLast {
    template <std::floating_point T>
    bool operator()(T a, T b) const noexcept {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    }
};

// Ascending, NaN before every number.
struct NanFirst {
    template <std::floating_point T>
    bool operator()(T a, T b) const noexcept {
        if (std::isnan(b)) return false;
        if (std::isnan(a)) return true;
        return a < b;
    }
};

// Descending, NaN after every number.
struct NanLastDescending {
    template <std::floating_point T>
    bool operator()(T a, T b) const noexcept {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a > b;
    }
};

// IEEE 754 totalOrder as a signed key: -NaN < -inf < ... < -0.0 < +0.0 < ...
// < +inf < +NaN. Keys compare as plain integers.
inline int64_t total_order_key(double v) noexcept {
    const auto bits = std::bit_cast<int64_t>(v);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Ascending in IEEE 754 totalOrder (a strict weak ordering over every value).
struct TotalOrderLess {
    bool operator()(double a, double b) const noexcept { return total_order_key(a) < total_order_key(b); }
};

template <class T>
void sort_nan_last(std::span<T> values) {
    std::sort(values.begin(), values.end(), NanLast{});
}
template <class T>
void sort_nan_last(std::vector<T>& values) {
    std::sort(values.begin(), values.end(), NanLast{});
}

// Positions 0..n-1 ordered by key with NaN last; ties keep position order.
template <class T>
std::vector<size_t> argsort_stable_nan_last(std::span<const T> keys) {
    std::vector<size_t> idx(keys.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t b) { return NanLast{}(keys[a], keys[b]); });
    return idx;
}

// A key whose unsigned order is the NanLast order of float32 values: -0.0
// equals 0.0, every NaN equals every other and comes last.
inline uint32_t nan_last_key(float v) noexcept {
    if (std::isnan(v)) return 0xFFFFFFFFu;
    uint32_t b = std::bit_cast<uint32_t>(v);
    if ((b & 0x7FFFFFFFu) == 0) b = 0;
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// argsort_stable_nan_last for float32 keys (fewer than 2^32): a stable
// least-significant-digit radix sort of (key, position) pairs, or one sort of
// packed pairs for short inputs; `order` and `scratch` are reused buffers.
inline void argsort_stable_nan_last_f32(std::span<const float> keys, std::vector<uint32_t>& order,
                                        std::vector<uint64_t>& scratch) {
    const size_t n = keys.size();
    order.resize(n);
    scratch.resize(2 * n);
    if (n <= 64) {
        for (size_t i = 0; i < n; ++i) scratch[i] = (uint64_t{nan_last_key(keys[i])} << 32) | i;
        std::sort(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(n));
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(scratch[i]);
        return;
    }
    uint64_t* a = scratch.data();
    uint64_t* b = a + n;
    size_t counts[4][256] = {};
    for (size_t i = 0; i < n; ++i) {
        const uint32_t k = nan_last_key(keys[i]);
        a[i] = (uint64_t{k} << 32) | i;
        for (int d = 0; d < 4; ++d) ++counts[d][(k >> (8 * d)) & 0xFF];
    }
    for (int d = 0; d < 4; ++d) {
        const int shift = 32 + 8 * d;
        if (counts[d][(a[0] >> shift) & 0xFF] == n) continue;  // one digit value: order unchanged
        size_t offset = 0;
        for (size_t& c : counts[d]) offset += std::exchange(c, offset);
        for (size_t i = 0; i < n; ++i) b[counts[d][(a[i] >> shift) & 0xFF]++] = a[i];
        std::swap(a, b);
    }
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(a[i]);
}

// ValueError `what` when a value the caller passed is NaN where the
// computation must order its values.
template <class T>
void require_no_nan(std::span<const T> values, const char* what = "NaN cannot be ordered") {
    for (T v : values)
        if (std::isnan(v)) throw_value(what);
}

// ---- casts --------------------------------------------------------------

// Float to integer truncating toward zero; NaN gives 0 and values beyond the
// range give the nearest limit.
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From v) noexcept {
    if (std::isnan(v)) return 0;
    constexpr To lo = std::numeric_limits<To>::min();
    constexpr To hi = std::numeric_limits<To>::max();
    if (v <= static_cast<From>(lo)) return lo;
    // static_cast<From>(hi) may round up to 2^N; anything at or above it saturates.
    if (v >= static_cast<From>(hi)) return hi;
    return static_cast<To>(v);
}

// ---- checked integer arithmetic -----------------------------------------

template <std::integral T>
constexpr bool add_overflows(T a, T b, T* out) noexcept {
    return __builtin_add_overflow(a, b, out);
}
template <std::integral T>
constexpr bool mul_overflows(T a, T b, T* out) noexcept {
    return __builtin_mul_overflow(a, b, out);
}

// a + b, or the error given by `what` (a ValueError by default).
template <std::integral T>
T checked_add(T a, T b, const char* what = "integer overflow", ErrorKind kind = ErrorKind::Value) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) throw Error(kind, what);
    return r;
}
template <std::integral T>
T checked_mul(T a, T b, const char* what = "integer overflow", ErrorKind kind = ErrorKind::Value) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) throw Error(kind, what);
    return r;
}

template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
    T r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    if constexpr (std::is_signed_v<T>)
        return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    else
        return std::numeric_limits<T>::max();
}
template <std::integral T>
constexpr T saturating_sub(T a, T b) noexcept {
    T r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    if constexpr (std::is_signed_v<T>)
        return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    else
        return 0;
}
template <std::integral T>
constexpr T saturating_mul(T a, T b) noexcept {
    T r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    if constexpr (std::is_signed_v<T>)
        return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    else
        return std::numeric_limits<T>::max();
}

// A count given as text in a setting: an optional leading '+' and decimal
// digits only (no blanks, no sign of its own), within 64 bits; nullopt for
// anything else.
inline std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (mul_overflows<uint64_t>(value, 10, &value) || add_overflows<uint64_t>(value, uint64_t(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

// ---- exact differences of signed 64-bit integers ----------------------------

// a - b as float64, computed without the overflow of a 64-bit subtraction.
constexpr double difference_as_double(int64_t a, int64_t b) noexcept {
    return static_cast<double>(static_cast<__int128>(a) - static_cast<__int128>(b));
}

// |a - b|, exact in unsigned 64 bits for any two signed 64-bit values.
constexpr uint64_t abs_difference(int64_t a, int64_t b) noexcept {
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// |a| in unsigned 64 bits (|INT64_MIN| included).
constexpr uint64_t unsigned_abs(int64_t a) noexcept {
    return a < 0 ? uint64_t{0} - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
}

// ---- moments ------------------------------------------------------------

struct MeanSd {
    double mean, sd;
};

// Mean and population standard deviation (divisor n), in two passes over x in
// order; NaN for an empty x.
inline MeanSd population_mean_sd(std::span<const double> x) noexcept {
    double sum = 0.0;
    for (double v : x) sum += v;
    const double mean = sum / static_cast<double>(x.size());
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    return {mean, std::sqrt(ss / static_cast<double>(x.size()))};
}

// ---- bounds ---------------------------------------------------------------
//
// Two forms of each check: the plain one for what the caller passed (a
// ValueError: the caller can mend it), the `invariant_` one for lengths and
// positions the code itself guarantees (the internal failure: no input can
// cause it). The texts are the same.

inline std::string out_of_bounds_text(size_t length, size_t index) {
    return "index out of bounds: the len is " + std::to_string(length) + " but the index is " +
           std::to_string(index);
}

// Element i of a span the caller passed, or ValueError (index out of range).
template <class T>
const T& at_checked(std::span<const T> s, size_t i) {
    if (i >= s.size()) throw_value(out_of_bounds_text(s.size(), i));
    return s[i];
}

// Element i of a span whose length the code guarantees, or the internal failure.
template <class T>
const T& invariant_at(std::span<const T> s, size_t i) {
    if (i >= s.size()) throw_internal(out_of_bounds_text(s.size(), i));
    return s[i];
}

// An argument the caller passed, by its name, for the length checks.
struct NamedLength {
    std::string_view name;
    size_t length;
};
template <class T>
NamedLength named(std::string_view name, std::span<const T> values) {
    return {name, values.size()};
}

// The one form of every length mismatch an argument can make:
// "{name} holds {length} values, fewer than the {n} of {reference}" (or
// "more than"), `rows` for the rows of a matrix.
inline std::string length_mismatch_text(const NamedLength& argument, const NamedLength& reference,
                                        std::string_view unit = "values") {
    std::string noun(unit);
    if (argument.length == 1 && noun.ends_with('s')) noun.pop_back();
    return std::string(argument.name) + " holds " + std::to_string(argument.length) + " " + noun +
           (argument.length < reference.length ? ", fewer than the " : ", more than the ") +
           std::to_string(reference.length) + " of " + std::string(reference.name);
}

// For an argument shorter than its reference.
inline std::string too_short_text(const NamedLength& argument, const NamedLength& reference) {
    return length_mismatch_text(argument, reference);
}

// A function's own rule in front of the text: "{rule}: {text}".
inline std::string with_rule(std::string_view rule, std::string text) {
    return rule.empty() ? text : std::string(rule) + ": " + text;
}

// Arrays meant to pair must agree in length. The one at odds is named beside
// one that holds the length most of them share (the first argument's on a
// tie), so that a call with one array too long or too short blames that
// array: "{rule}: {odd} holds 21 values, more than the 20 of {reference}"
// (without a rule, the text alone). ValueError.
struct LengthMismatch {
    NamedLength odd, reference;
};
inline std::optional<LengthMismatch> find_length_mismatch(std::span<const NamedLength> arrays) {
    const NamedLength* reference = nullptr;
    size_t best = 0;
    for (const NamedLength& a : arrays) {
        size_t alike = 0;
        for (const NamedLength& b : arrays) alike += a.length == b.length;
        if (alike > best) best = alike, reference = &a;
    }
    for (const NamedLength& a : arrays)
        if (a.length != reference->length) return LengthMismatch{a, *reference};
    return std::nullopt;
}

inline std::optional<LengthMismatch> find_length_mismatch(std::initializer_list<NamedLength> arrays) {
    return find_length_mismatch(std::span<const NamedLength>(arrays.begin(), arrays.size()));
}

inline void require_equal_lengths(std::span<const NamedLength> arrays, std::string_view rule = {},
                                  std::string_view unit = "values") {
    if (const auto m = find_length_mismatch(arrays))
        throw_value(with_rule(rule, length_mismatch_text(m->odd, m->reference, unit)));
}
inline void require_equal_lengths(std::initializer_list<NamedLength> arrays, std::string_view rule = {},
                                  std::string_view unit = "values") {
    require_equal_lengths(std::span<const NamedLength>(arrays.begin(), arrays.size()), rule, unit);
}

// Element i of the argument `name`, read as far as `reference` goes
// (ValueError naming both and their lengths when it is shorter).
template <class T>
const T& at_as_long_as(std::span<const T> values, size_t i, std::string_view name, const NamedLength& reference) {
    if (i >= values.size()) throw_value(too_short_text({name, values.size()}, reference));
    return values[i];
}

// Every argument must hold at least as many values as `reference` (ValueError
// naming both and their lengths).
template <class... Arguments>
void require_as_long_as(const NamedLength& reference, const Arguments&... arguments) {
    ((arguments.length < reference.length ? throw_value(too_short_text(arguments, reference)) : void()), ...);
}

// The same with a fixed rule in front: "{rule}: {argument} holds ...".
inline void require_as_long_as(std::string_view rule, const NamedLength& reference,
                               std::initializer_list<NamedLength> arguments) {
    for (const NamedLength& a : arguments)
        if (a.length < reference.length) throw_value(with_rule(rule, too_short_text(a, reference)));
}

// Every span the code built must hold at least n elements (the internal failure).
template <class... Spans>
void invariant_at_least(size_t n, const Spans&... spans) {
    ((spans.size() < n ? throw_internal(out_of_bounds_text(spans.size(), spans.size())) : void()), ...);
}

}  // namespace korvanta
