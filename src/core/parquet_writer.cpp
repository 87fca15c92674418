/*
 * Lays a date column and one flat block of doubles out as a table of borrowed columns and passes
 * it to the replacing writer; a wrong cell count or a failed module load ends the write earlier,
 * at the Batch step. The file name check stands apart: the write does not call it.
 */
#include "core/parquet_writer.hpp"

#include <cerrno>
#include <vector>

namespace korvanta::parquet_out {

std::optional<WriteFailure> write_wide_table(const std::string& path, std::span<const int64_t> dates,
                                             std::span<const std::string> column_names,
                                             std::span<const double> values,
                                             const file_paths::SweptFolder* swept) {
    const size_t rows = dates.size();
    // subspan below checks no bounds, so the count must match first: 3 dates and 2 names need 6
    // values.
    if (values.size() != rows * column_names.size())
        return WriteFailure{WriteStep::Batch, "Invalid: values hold " + std::to_string(values.size()) +
                                                  " cells, the table needs " +
                                                  std::to_string(rows * column_names.size())};
    if (auto problem = pq::load_module()) return WriteFailure{WriteStep::Batch, std::move(*problem)};
    // Every value is present, NaN included: the value columns carry no nulls.
    pq::WriteTable table{static_cast<int64_t>(rows), {}};
    table.columns.reserve(column_names.size() + 1);
    table.columns.push_back(pq::int64_column("date", dates, /*nullable=*/false));
    // With 3 dates, column 1 views values[3] to values[5].
    for (size_t j = 0; j < column_names.size(); ++j)
        table.columns.push_back(pq::float64_column(column_names[j], values.subspan(j * rows, rows), true));
    pq::WriteOptions options;
    options.store_schema = true;
    return pq::write_file_replacing(path, table, options, swept);
}

std::optional<std::string> file_name_problem(std::string_view name) {
    // A "/" would lead into another folder, and a NUL would end the name early in system calls.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return "因子名不能用作文件名（不得为空、\".\"、\"..\"，不得含 \"/\" 或 NUL）";
    return std::nullopt;
}

}  // namespace korvanta::parquet_out
