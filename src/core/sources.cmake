# Shared infrastructure: includes no subsystem.
korvanta_kernels(
  child_process.cpp
  msgpack.cpp
  parquet_writer.cpp
  pool.cpp
  utf8.cpp
)
