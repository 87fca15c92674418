// The Python side of the limit-order lifecycle, shared by its entry points.
#pragma once

#include "level2/limit_order_lifecycle.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

// Checks and copies `ticks_array` and `snaps_array`, then computes the
// lifecycle table with the interpreter lock released.
py::Object reconstruct_lifecycle(const py::Args& args, const limit_order_lifecycle::LifecycleVariant& variant);

}  // namespace korvanta::entries
