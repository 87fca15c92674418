# Python task runners.
korvanta_kernels(
  parallel_computing/collector.cpp
  parallel_computing/control.cpp
  parallel_computing/debug_logger.cpp
  parallel_computing/interpreter.cpp
  parallel_computing/monitor.cpp
  parallel_computing/reply.cpp
  parallel_computing/run_state.cpp
  parallel_computing/runner.cpp
  parallel_computing/success_rule.cpp
  parallel_computing/supervised_run.cpp
  parallel_computing/supervision.cpp
  parallel_computing/text.cpp
  parallel_computing/worker.cpp
  parallel_computing/worker_child.cpp
  parallel_computing/worker_script.cpp
  parallel_computing_date_only.cpp
  simple_parallel.cpp
)
korvanta_entries(
  function_code.cpp
  parallel_computing.cpp
  parallel_computing_date_only.cpp
  simple_parallel.cpp
)
# The child programs, embedded as they are.
korvanta_embed_text(parallel_computing/child_common.py child_common_py)
korvanta_embed_text(parallel_computing/bound_values.py bound_values_py)
korvanta_embed_text(parallel_computing/persistent_worker.py persistent_worker_py)
korvanta_embed_text(date_only_worker.py date_only_worker_py)
korvanta_embed_text(simple_worker.py simple_worker_py)
