# Theme clustering factors.
korvanta_kernels(
  kernels.cpp
  kmeans.cpp
  alignment.cpp
  minute_block.cpp
)
korvanta_entries(
)
