# Trade-sequence pattern and price-path features.
korvanta_kernels(
  microstructure_pattern_features.cpp
  microstructure_pattern_features_v2.cpp
  trade_peak_analysis.cpp
  price_breakthrough_stats.cpp
  illusion_liquidity_distance.cpp
  integer_small_peak_features.cpp
  price_cycle_b_segments_enhanced.cpp
)
korvanta_entries(
  microstructure_pattern_features.cpp
  trade_peak_analysis.cpp
  price_breakthrough_stats.cpp
  illusion_liquidity_distance.cpp
  integer_small_peak_features.cpp
  price_cycle_b_segments_enhanced.cpp
)
