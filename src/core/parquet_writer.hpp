// The one Parquet writer of the per-factor layout: a required Int64 "date"
// column followed by nullable Float64 value columns (missing values are NaN,
// never null), written as one record batch with the writer's default
// properties and the Arrow schema stored in the file's metadata.
//
// Written through core/parquet_table (the Arrow code is a module of its own,
// loaded on first use); failures come back as the step that failed and the
// library's or the system's text, so that each caller words its own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/parquet_table.hpp"

namespace korvanta::parquet_out {

using WriteStep = pq::WriteStep;
using WriteFailure = pq::WriteFailure;

// Writes the table as the file `path` (mode 0666 before the umask), through
// pq::write_file_replacing (`swept` passed on); nothing on success. `values` holds the value
// columns one after the other (column j at j * dates.size()), and is read in place, not copied.
std::optional<WriteFailure> write_wide_table(const std::string& path, std::span<const int64_t> dates,
                                             std::span<const std::string> column_names,
                                             std::span<const double> values,
                                             const file_paths::SweptFolder* swept = nullptr);

// Why `name` cannot name a file inside an output directory (empty, ".",
// "..", or holding "/" or NUL), or nothing when it can.
std::optional<std::string> file_name_problem(std::string_view name);

}  // namespace korvanta::parquet_out
