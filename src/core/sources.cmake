# Shared infrastructure: includes no subsystem.
korvanta_kernels(
  child_process.cpp
  file_paths.cpp
  interrupt.cpp
  local_time.cpp
  mapped_file.cpp
  msgpack.cpp
  parquet_table.cpp
  parquet_writer.cpp
  pool.cpp
  utf8.cpp
  writer_lock.cpp
)
