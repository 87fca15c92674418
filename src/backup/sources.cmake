# Backup file store.
korvanta_kernels(
  backup_writer.cpp
  backup_reader/format.cpp
  backup_reader/keyset.cpp
  backup_reader/queries.cpp
  backup_reader/scan.cpp
  backup_column_cache.cpp
  backup_converter.cpp
  backup_parquet_export.cpp
)
korvanta_entries(
  backup_reader.cpp
  backup_column_cache.cpp
  backup_converter.cpp
)
