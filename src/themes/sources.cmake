# Theme clustering factors.
korvanta_kernels(
  kernels.cpp
  kmeans.cpp
  alignment.cpp
  factor_set.cpp
  theme_cluster_factors_batch.cpp
  theme_cluster_factors.cpp
  theme_cluster_minute.cpp
  minute_block.cpp
)
korvanta_entries(
  theme_cluster_factors.cpp
  theme_cluster_factors_batch.cpp
)
