# Peer meeting features: level-2 day files read by header name, per-minute loading.
korvanta_kernels(
  header_csv.cpp
  symbol_loader.cpp
  universe.cpp
)
