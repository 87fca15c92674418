# Order-book depth factors.
korvanta_kernels(
  orderbook_volume_cov_factors.cpp
  frontier_dist.cpp
  ghost_market_maker.cpp
  abnormal_asks_analyzer.cpp
)
korvanta_entries(
  orderbook_volume_cov_factors.cpp
  frontier_dist.cpp
  ghost_market_maker.cpp
  abnormal_asks_analyzer.cpp
)
