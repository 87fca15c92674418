// The minute block argument of the theme entry points: shape checks first,
// then the values in logical order whatever the strides.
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

// The block in logical order: a C-contiguous array is read in place (the
// call holds the interpreter lock and the array for its whole duration, and
// nothing writes to it), any other layout is copied once.
inline themes::MinuteBlock minute_block_of(const py::Array<double, 0>& array, const themes::MinuteShape& shape) {
    if (array.is_contiguous()) return themes::MinuteBlock::borrowed(shape, array.span());
    return themes::MinuteBlock(shape, array.to_vector());
}

}  // namespace korvanta::entries
