// The query family over backup files, as plain native results. Each query
// configures the one scanning engine of scan.hpp: its filters, its columns,
// its record-size rule, its pool and its message texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup_reader/scan.hpp"

namespace korvanta::backup {

// Columns of the selected records. `factors` is rows x width in C order.
struct QueryTable {
    std::vector<int64_t> dates;
    std::vector<std::string> codes;
    std::vector<int64_t> timestamps;
    std::vector<double> factors;
    size_t rows = 0;
    size_t width = 0;
};

// The result-array reader: one row of n + 3 values per selected record
// (date, the code as a number, timestamp, factors), or for a legacy backup
// the result table whose rows are padded with NaN to the widest one.
struct ResultArray {
    enum class Kind { Missing, Array, Legacy } kind = Kind::Missing;
    std::vector<double> values;
    size_t rows = 0;
    size_t width = 0;
    QueryTable legacy;
};
ResultArray read_result_array(const std::string& path, const RecordFilter& filter);

// The legacy result table of the whole-table queries: "Backup file is empty"
// and "No valid results found in backup file" as ValueErrors.
QueryTable read_legacy_result_table(const std::string& path, const RecordFilter& filter);

}  // namespace korvanta::backup
