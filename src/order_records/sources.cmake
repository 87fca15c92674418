# Order-record peer statistics and trade-flow analyses.
korvanta_kernels(
  peer_groups.cpp
  order_price_statistics.cpp
  order_records_ultra_sorted.cpp
)
korvanta_entries(
  order_price_statistics.cpp
  order_records_ultra_sorted.cpp
)
