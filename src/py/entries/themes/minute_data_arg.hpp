// The minute block argument of the theme entry points: shape checks before
// any copy, then one copy in logical order whatever the strides.
#pragma once

#include <vector>

#include "py/binding.hpp"
#include "themes/minute_block.hpp"

namespace korvanta::entries {

// The extents of a float64 array of any dimension count.
inline std::vector<size_t> array_dims(const py::Array<double, 0>& array) {
    std::vector<size_t> dims(static_cast<size_t>(array.ndim()));
    for (size_t d = 0; d < dims.size(); ++d) dims[d] = array.shape(static_cast<int>(d));
    return dims;
}

inline themes::MinuteBlock copy_minute_block(const py::Array<double, 0>& array, const themes::MinuteShape& shape) {
    return themes::MinuteBlock(shape, array.to_vector());
}

}  // namespace korvanta::entries
