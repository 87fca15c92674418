# Shared infrastructure: includes no subsystem.
korvanta_kernels(
  child_process.cpp
  fd.cpp
  file_paths.cpp
  interruption.cpp
  local_time.cpp
  locks_kept_from_forks.cpp
  mapped_file.cpp
  msgpack.cpp
  own_entries.cpp
  parquet_table.cpp
  parquet_writer.cpp
  pool.cpp
  script_files.cpp
  utf8.cpp
  writer_lock.cpp
)
