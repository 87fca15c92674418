# Order-record peer statistics and trade-flow analyses.
korvanta_kernels(
  peer_groups.cpp
  order_price_statistics.cpp
  order_records_ultra_sorted.cpp
  order_contamination.cpp
  order_neighborhood.cpp
  long_order_analysis.cpp
)
korvanta_entries(
  order_price_statistics.cpp
  order_records_ultra_sorted.cpp
  order_contamination.cpp
  order_neighborhood.cpp
  long_order_analysis.cpp
)
