# Rolling lagged regressions and cross-stock transfer regressions.
korvanta_kernels(
  dense.cpp
  lagged_regression.cpp
  cross_stock_stats.cpp
  cross_stock_regression.cpp
)
korvanta_entries(
  lagged_regression.cpp
  cross_stock_regression.cpp
)
