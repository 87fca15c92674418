# Trade-sequence pattern and price-path features.
korvanta_kernels(
  microstructure_pattern_features.cpp
  microstructure_pattern_features_v2.cpp
)
korvanta_entries(
  microstructure_pattern_features.cpp
)
