# Theme clustering factors.
korvanta_kernels(
  kernels.cpp
  kmeans.cpp
  alignment.cpp
)
korvanta_entries(
)
