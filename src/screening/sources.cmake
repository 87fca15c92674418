# Full-test queue (the full-test side of the screening folder).
korvanta_kernels(
  tail_v4_fulltest.cpp
  tail_v4_fulltest_worker.cpp
)
korvanta_entries(
  tail_v4_fulltest.cpp
)
