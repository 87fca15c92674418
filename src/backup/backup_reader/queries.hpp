// The query family over backup files, as plain native results. Each query
// configures the one scanning engine of scan.hpp: its filters, its columns,
// its record-size rule, its pool and its message texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup/backup_reader/scan.hpp"

namespace korvanta::backup {

// Columns of the selected records, in the form the returned arrays hold
// them. `factors` is rows x width in C order.
struct QueryTable {
    ResultBuffer<int64_t> dates;
    CodeTable codes;
    ResultBuffer<int64_t> timestamps;
    ResultBuffer<double> factors;
    size_t rows = 0;
    size_t width = 0;
};

// The result-array reader: one row of n + 3 values per selected record
// (date, the code as a number, timestamp, factors), or for a legacy backup
// the result table whose rows are padded with NaN to the widest one.
struct ResultArray {
    enum class Kind { Missing, Array, Legacy } kind = Kind::Missing;
    ResultBuffer<double> values;
    size_t rows = 0;
    size_t width = 0;
    QueryTable legacy;
};
ResultArray read_result_array(const std::string& path, const RecordFilter& filter, ReadStop stop = nullptr);

// Each query below reads to its end, or, once `stop` is set, throws
// ReadStopped within moments (scan.hpp).

// The legacy result table of the whole-table queries: "Backup file is empty"
// and "No valid results found in backup file" as ValueErrors naming the file.
QueryTable read_legacy_result_table(const std::string& path, const RecordFilter& filter, ReadStop stop = nullptr);

// query_backup_fast: dates, codes, timestamps and the n factors of every
// selected record; nullopt for a header with no records (a dict without
// keys). `num_threads` asks for a dedicated pool (0: the default count).
std::optional<QueryTable> query_fast(const std::string& path, const RecordFilter& filter,
                                     std::optional<size_t> num_threads, ReadStop stop = nullptr);

// One factor column with dates and codes (`factors` is rows x 1). The
// unfiltered reader keeps version 2 values as stored, the filtered one
// narrows them to 32 bits.
QueryTable query_single_column(const std::string& path, size_t column, bool use_single_thread,
                               ReadStop stop = nullptr);
QueryTable query_single_column_with_filter(const std::string& path, size_t column, const RecordFilter& filter,
                                           ReadStop stop = nullptr);

// One factor column alone, at 32-bit precision.
ResultBuffer<double> query_factor_only(const std::string& path, size_t column, const RecordFilter& filter,
                                       ReadStop stop = nullptr);
// One factor column of every record, version 2 values as stored.
ResultBuffer<double> query_factor_only_ultra_fast(const std::string& path, size_t column, ReadStop stop = nullptr);

// Factor columns column_start..column_end (inclusive) with dates and codes.
QueryTable query_columns_range(const std::string& path, size_t column_start, size_t column_end,
                               const RecordFilter& filter, ReadStop stop = nullptr);

}  // namespace korvanta::backup
