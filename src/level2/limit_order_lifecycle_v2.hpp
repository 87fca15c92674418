// The second entry point of the limit-order lifecycle: the same computation,
// with its own text for a trade matrix that is too narrow.
#pragma once

#include "level2/limit_order_lifecycle.hpp"

namespace korvanta::limit_order_lifecycle_v2 {

extern const limit_order_lifecycle::LifecycleVariant kLifecycleVariant;

}  // namespace korvanta::limit_order_lifecycle_v2
