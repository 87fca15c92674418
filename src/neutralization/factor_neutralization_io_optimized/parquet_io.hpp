// Shared pieces of the style loader and the factor-file neutraliser: whole
// output lines, timing, the caller's pool, and Parquet files read into
// record batches of plain columns or written from a plain table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/parquet_table.hpp"
#include "core/pool.hpp"
#include "error.hpp"

namespace korvanta::io_neutralization::detail {

using Clock = std::chrono::steady_clock;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kMiB = 1048576.0;
inline constexpr char kDateTypeError[] = "日期列类型错误：期望Int64或Int32类型";

// Whole lines to standard output (say) or standard error (complain),
// flushed at once so that lines of several threads never mix.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void complain(const char* format, ...);

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs body(begin, end) over [0, n) on the pool the caller is in: the
// caller's own pool when it runs inside one, else the process-wide pool.
template <class Body>
void parallel_for_current(size_t n, Body&& body) {
    pool::parallel_for(n, 1, body);
}

// A Parquet file read whole, in record batches of batch_size_for rows.
struct BatchFile {
    uint64_t size = 0;
    pq::Schema schema;
    std::vector<pq::Batch> batches;
    int64_t rows = 0;
};

// Rows per record batch: 8192 up to 10 MiB, 16384 up to 100 MiB, 32768
// above; never more than the file's row count (and at least 1).
int64_t batch_size_for(uint64_t file_size, int64_t rows);

// The fields to read of a file, chosen from its schema (empty: every field).
using ColumnChoice = std::function<std::vector<int>(const pq::Schema&)>;

// Asked before each column of a row group is decoded and before each record
// batch is kept; what it throws ends the read (a stop of the caller's).
using BatchLook = std::function<void()>;

// `open_error` prefixes the text of a failed open (the other failures have
// fixed prefixes: "获取文件元数据失败: ", "创建parquet读取器失败: ",
// "构建记录批次读取器失败: ", "读取记录批次失败: "); every text ends in
// ", file={path}".
BatchFile read_batches(const std::string& path, const std::string& open_error, const ColumnChoice& choose,
                       const BatchLook& look = nullptr);

// Appends the Int64 or Int32 values of a date column (widened); false for
// any other column type.
bool read_dates(const pq::Column& column, std::vector<int64_t>& dates);

// Writes `table` as a Parquet file at `target` (LZ4, PLAIN, write batches
// of 10,000 rows, row groups of at most 200,000): beside it first, then
// renamed into place, so that a failed write never destroys a file already
// there. The stale temporaries of the target go first, unless `swept`
// covers them.
void write_parquet(const pq::WriteTable& table, const std::filesystem::path& target,
                   const file_paths::SweptFolder* swept);

// The last path component, shown lossily as UTF-8.
std::string file_name_of(const std::string& path);

}  // namespace korvanta::io_neutralization::detail
