#include "neutralization/factor_neutralization_io_optimized/parquet_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "core/utf8.hpp"
#include "error.hpp"

namespace korvanta::io_neutralization::detail {

namespace fs = std::filesystem;

namespace {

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
    const int64_t size = file_size <= 10485760 ? 8192 : file_size <= 104857600 ? 16384 : 32768;
    return std::max<int64_t>(1, std::min(size, rows));
}

BatchFile read_batches(const std::string& path, const std::string& open_error) {
    BatchFile out;
    std::error_code ec;
    out.size = fs::file_size(path, ec);
    if (ec) throw_runtime("获取文件元数据失败: " + ec.message());
    auto file = arrow::io::ReadableFile::Open(path);
    if (!file.ok()) throw_runtime(open_error + file.status().ToString());
    parquet::arrow::FileReaderBuilder builder;
    arrow::Status st;
    try {
        st = builder.Open(*file);
    } catch (const std::exception& e) {  // the Parquet layer also throws
        st = arrow::Status::IOError(e.what());
    }
    if (!st.ok()) throw_runtime("创建parquet读取器失败: " + st.ToString());
    const int64_t rows = builder.raw_reader()->metadata()->num_rows();
    parquet::ArrowReaderProperties props;
    props.set_batch_size(batch_size_for(out.size, rows));
    auto reader = builder.properties(props)->Build();
    if (!reader.ok()) throw_runtime("创建parquet读取器失败: " + reader.status().ToString());
    auto batches = (*reader)->GetRecordBatchReader();
    if (!batches.ok()) throw_runtime("构建记录批次读取器失败: " + batches.status().ToString());
    while (true) {
        std::shared_ptr<arrow::RecordBatch> batch;
        arrow::Status next;
        try {
            next = (*batches)->ReadNext(&batch);
        } catch (const std::exception& e) {
            next = arrow::Status::IOError(e.what());
        }
        if (!next.ok()) throw_runtime("读取记录批次失败: " + next.ToString());
        if (!batch) break;
        out.rows += batch->num_rows();
        out.batches.push_back(std::move(batch));
    }
    return out;
}

// Int64 or Int32 dates, widened; false for any other column type.
bool read_dates(const arrow::Array& column, std::vector<int64_t>& dates) {
    const int64_t n = column.length();
    if (column.type_id() == arrow::Type::INT64) {
        const auto& a = static_cast<const arrow::Int64Array&>(column);
        for (int64_t i = 0; i < n; ++i) dates.push_back(a.Value(i));
        return true;
    }
    if (column.type_id() == arrow::Type::INT32) {
        const auto& a = static_cast<const arrow::Int32Array&>(column);
        for (int64_t i = 0; i < n; ++i) dates.push_back(a.Value(i));
        return true;
    }
    return false;
}

namespace {

mode_t file_creation_mask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

}  // namespace

void write_parquet(const std::shared_ptr<arrow::RecordBatch>& batch, const fs::path& target) {
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw_runtime(std::string("创建输出文件失败: ") + std::strerror(errno));
    ::fchmod(fd, 0666 & ~file_creation_mask());
    struct TempGuard {
        std::string path;
        bool keep = false;
        ~TempGuard() {
            if (!keep) ::unlink(path.c_str());
        }
    } guard{temp};
    auto sink = arrow::io::FileOutputStream::Open(fd);
    if (!sink.ok()) {
        ::close(fd);
        throw_runtime("创建输出文件失败: " + sink.status().ToString());
    }
    auto props = parquet::WriterProperties::Builder()
                     .compression(arrow::Compression::LZ4_HADOOP)
                     ->encoding(parquet::Encoding::PLAIN)
                     ->write_batch_size(10000)
                     ->max_row_group_length(200000)
                     ->build();
    auto writer = value_or_throw(
        parquet::arrow::FileWriter::Open(*batch->schema(), arrow::default_memory_pool(), *sink, props),
        "创建Arrow写入器失败: ");
    auto table = value_or_throw(arrow::Table::FromRecordBatches({batch}), "写入数据失败: ");
    ok_or_throw(writer->WriteTable(*table, 200000), "写入数据失败: ");
    ok_or_throw(writer->Close(), "关闭写入器失败: ");
    ok_or_throw((*sink)->Close(), "关闭写入器失败: ");
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) throw_runtime("创建输出文件失败: " + ec.message());
    guard.keep = true;
}

std::string file_name_of(const std::string& path) { return utf8::lossy(fs::path(path).filename().string()); }

}  // namespace korvanta::io_neutralization::detail
