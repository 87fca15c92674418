# Shared infrastructure: includes no subsystem.
korvanta_kernels(
  child_process.cpp
  local_time.cpp
  msgpack.cpp
  parquet_table.cpp
  parquet_writer.cpp
  pool.cpp
  utf8.cpp
)
