# Theme clustering factors.
korvanta_kernels(
  kernels.cpp
  kmeans.cpp
  alignment.cpp
  minute_block.cpp
  segment_features.cpp
  segment_clustering.cpp
  feature_expansion.cpp
  scatter.cpp
)
korvanta_entries(
  theme_feature_expansion.cpp
  theme_scatter.cpp
)
