# Information and complexity measures.
korvanta_kernels(
  transfer_entropy.cpp
  lz_complexity.cpp
  effective_memory_length.cpp
  entropy_analysis.cpp
  time_irreversibility.cpp
  mutual_information.cpp
)
korvanta_entries(
  transfer_entropy.cpp
  lz_complexity.cpp
  effective_memory_length.cpp
  entropy_analysis.cpp
  time_irreversibility.cpp
  mutual_information.cpp
)
