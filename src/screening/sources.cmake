# Full-test queue (the full-test side of the screening folder).
korvanta_kernels(
  tail_v4_fulltest.cpp
  tail_v4_fulltest_worker.cpp
)
korvanta_entries(
  tail_v4_fulltest.cpp
)
# Candidate screening: records, the per-source result cache and the group back-test.
korvanta_kernels(
  tail_v4_pipeline/records.cpp
  tail_v4_pipeline/backtest.cpp
  tail_v4_pipeline/neutralize.cpp
  tail_v4_pipeline/outputs.cpp
  tail_v4_pipeline/task.cpp
  tail_v4_pipeline/inputs.cpp
  tail_v4_pipeline/status.cpp
  tail_v4_pipeline/collect.cpp
  tail_v4_pipeline/run.cpp
)
korvanta_entries(
  tail_v4_pipeline.cpp
)
# Candidate screening, generation 5: store references, loader and compute threads, the run.
korvanta_kernels(
  tail_v5_pipeline_threads.cpp
  tail_v5_pipeline_run.cpp
)
# The full-test child program, embedded as it is.
korvanta_embed_text(tail_v4_fulltest_worker.py tail_v4_fulltest_worker_py)
