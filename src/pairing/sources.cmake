# Cross-day order pairing metrics.
korvanta_kernels(
  order_pair_metrics.cpp
  order_pair_windows.cpp
  order_pair_shadows.cpp
  order_pair_market.cpp
  order_pair_metrics_pipeline.cpp
)
korvanta_entries(
  order_pair_metrics.cpp
  order_pair_metrics_pipeline.cpp
)
