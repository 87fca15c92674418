# Shared infrastructure: includes no subsystem.
korvanta_kernels(
  child_process.cpp
  msgpack.cpp
  pool.cpp
  utf8.cpp
)
