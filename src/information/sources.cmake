# Information and complexity measures.
korvanta_kernels(
  transfer_entropy.cpp
)
korvanta_entries(
  transfer_entropy.cpp
)
