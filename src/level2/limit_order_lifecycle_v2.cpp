/*
 * Defines just the variant's error text, which lists the seven trade columns, for the shared
 * column check.
 */
#include "level2/limit_order_lifecycle_v2.hpp"

namespace korvanta::limit_order_lifecycle_v2 {

const limit_order_lifecycle::LifecycleVariant kLifecycleVariant{
    "ticks_array需要至少7列 (exchtime, price, volume, turnover, flag, ask_order, bid_order)"};

}  // namespace korvanta::limit_order_lifecycle_v2
