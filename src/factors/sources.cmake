# Columnar factor store and factor pipeline.
korvanta_kernels(
  factor_store_v5.cpp
  factor_store_v5_format.cpp
  factor_store_v5_reader.cpp
  factor_store_v5_sinks.cpp
  factor_store_v5_writer.cpp
)
korvanta_entries(
  factor_store_v5.cpp
)
