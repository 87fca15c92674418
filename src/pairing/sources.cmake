# Cross-day order pairing metrics.
korvanta_kernels(
  order_pair_metrics.cpp
  order_pair_metrics_pipeline.cpp
)
korvanta_entries(
  order_pair_metrics.cpp
  order_pair_metrics_pipeline.cpp
)
