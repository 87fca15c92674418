# Level-2 stock-day reader and order-snapshot features.
korvanta_kernels(
  fast_csv_reader.cpp
  observable_order_metrics.cpp
  passive_order_features.cpp
  limit_order_lifecycle.cpp
  limit_order_lifecycle_v2.cpp
)
korvanta_entries(
  fast_csv_reader.cpp
  observable_order_metrics.cpp
  passive_order_features.cpp
  limit_order_lifecycle.cpp
  limit_order_lifecycle_v2.cpp
)
