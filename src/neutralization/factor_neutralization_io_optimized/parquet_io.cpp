/*
 * Reads a Parquet file into record batches held in memory, writes a plain table back out, and
 * prints output as whole lines. read_batches takes the file size, opens the reader, lets the
 * caller choose columns from the schema and then collects the batches; size and row count together
 * set the batch length. Reader and writer report a failure as a step and a detail text, which are
 * turned here into exceptions with a prefix for that step.
 */
#include "neutralization/factor_neutralization_io_optimized/parquet_io.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/file_paths.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace korvanta::io_neutralization::detail {

namespace fs = std::filesystem;

namespace {

// The stream lock covers both the print and the flush, so another thread's line cannot come
// between them. The lock is recursive for its owner, so the locking inside vfprintf does not
// block.
void print_line_to(FILE* stream, const char* format, std::va_list args) {
    flockfile(stream);
    std::vfprintf(stream, format, args);
    std::fflush(stream);
    funlockfile(stream);
}

}  // namespace

void say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    print_line_to(stdout, format, args);
    va_end(args);
}

void complain(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    print_line_to(stderr, format, args);
    va_end(args);
}

int64_t batch_size_for(uint64_t file_size, int64_t rows) {
    // A 20 MiB file is above 10485760 bytes and gets 16384, but with 5000 rows the result is 5000.
    // A file with 0 rows gives 1.
    const int64_t size = file_size <= 10485760 ? 8192 : file_size <= 104857600 ? 16384 : 32768;
    return std::max<int64_t>(1, std::min(size, rows));
}

BatchFile read_batches(const std::string& path, const std::string& open_error, const ColumnChoice& choose,
                       const BatchLook& look) {
    BatchFile out;
    (void)file_paths::regular_or_missing(path, open_error);  // a missing file: the size's error below
    std::error_code ec;
    out.size = fs::file_size(path, ec);
    if (ec) throw_runtime("获取文件元数据失败: " + ec.message() + ", file=" + path);
    pq::Reader reader;
    auto failed = reader.open(path);
    // The schema exists only after a successful open, so choose does not run for a file that
    // failed to open.
    if (!failed) {
        out.schema = reader.schema();
        pq::ReadOptions options;
        options.batch_rows = batch_size_for(out.size, out.schema.rows);
        options.columns = choose(out.schema);
        options.before_each_column = look;
        failed = reader.read(options, [&](pq::Batch&& batch) {
            // Runs before the batch is counted and stored; an exception from it leaves
            // read_batches and discards the batches gathered so far.
            if (look) look();
            out.rows += batch.rows;
            out.batches.push_back(std::move(batch));
        });
    }
    if (failed) {
        const std::string file = ", file=" + path;
        // Each listed step throws, and the step picks the prefix; only the open failure uses the
        // caller's text.
        switch (failed->step) {
            case pq::ReadStep::Open: throw_runtime(open_error + failed->detail + file);
            case pq::ReadStep::Reader: throw_runtime("创建parquet读取器失败: " + failed->detail + file);
            case pq::ReadStep::BatchReader: throw_runtime("构建记录批次读取器失败: " + failed->detail + file);
            case pq::ReadStep::Batch: throw_runtime("读取记录批次失败: " + failed->detail + file);
        }
    }
    return out;
}

// Int64 or Int32 dates, widened; false for any other column type.
bool read_dates(const pq::Column& column, std::vector<int64_t>& dates) {
    if (column.type == pq::ColumnType::Int64) {
        dates.insert(dates.end(), column.int64s.begin(), column.int64s.end());
        return true;
    }
    if (column.type == pq::ColumnType::Int32) {
        dates.insert(dates.end(), column.int32s.begin(), column.int32s.end());
        return true;
    }
    return false;
}

void write_parquet(const pq::WriteTable& table, const fs::path& target, const file_paths::SweptFolder* swept) {
    pq::WriteOptions options;
    options.compression = pq::Compression::Lz4Hadoop;
    options.encoding = pq::Encoding::Plain;
    options.write_batch_size = 10000;
    options.max_row_group_length = 200000;
    const auto failed = pq::write_file_replacing(target.string(), table, options, swept);
    // An empty result means the file was written and put in place.
    if (!failed) return;
    switch (failed->step) {
        case pq::WriteStep::Batch: throw_runtime("创建RecordBatch失败: " + failed->detail);
        // Failing to create the file is raised through throw_io, the other steps through
        // throw_runtime, so callers can tell the two kinds apart.
        case pq::WriteStep::Create: throw_io("创建输出文件失败: " + failed->detail);
        case pq::WriteStep::Writer: throw_runtime("创建Arrow写入器失败: " + failed->detail);
        case pq::WriteStep::Write: throw_runtime("写入数据失败: " + failed->detail);
        case pq::WriteStep::Close: throw_runtime("关闭写入器失败: " + failed->detail);
    }
}

// The lossy conversion may replace bytes, so the result is for messages and must not be used to
// open a file.
std::string file_name_of(const std::string& path) { return utf8::lossy(fs::path(path).filename().string()); }

}  // namespace korvanta::io_neutralization::detail
