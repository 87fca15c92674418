// Input checks shared by the folder's kernels: clear ValueErrors instead of
// reads past the end of an array or sorts over NaN.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::order_records {

// The peer-statistics functions refuse an empty `volume` with this text.
inline constexpr char kEmptyInput[] = "输入数组不能为空";

// `values` must hold at least the n trades set by the first array (`volume`,
// or `order`), which the message names beside it.
template <class T>
void require_length(std::span<const T> values, size_t n, const char* name, const char* first = "volume") {
    require_as_long_as(NamedLength{first, n}, NamedLength{name, values.size()});
}

// A NaN where values must be ordered ends the call with a ValueError.
template <class T>
void require_no_nan_value(std::span<const T> values, const char* name) {
    for (T v : values)
        if (std::isnan(v)) throw_value("'" + std::string(name) + "' holds NaN, which cannot be ordered");
}

}  // namespace korvanta::order_records
