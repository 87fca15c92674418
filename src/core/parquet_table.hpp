// Parquet files as plain columns: read a file's schema and its record
// batches, or write a plain table, without calling Arrow.
//
// The Arrow code is a module of its own (libkorvanta_parquet.so beside the
// binary that holds this code), loaded on first use: loading the Arrow
// libraries starts their allocator's background thread, and importing
// korvanta starts none.
//
// Failures come back as the step that failed and the library's (or the
// system's) text, so that each caller words its own messages.
//
// Reading:
//   pq::Reader reader;
//   if (auto f = reader.open(path)) ...;                  // f->step, f->detail
//   const int64_t rows = reader.schema().rows;            // from the footer
//   pq::ReadOptions options;
//   options.batch_rows = ...;
//   options.columns = {0, 3};
//   if (auto f = reader.read(options, [&](pq::Batch&& b) { ... })) ...;
//
// Writing:
//   pq::WriteTable table{rows, {pq::int64_column("date", dates, false),
//                                    pq::float64_column("x", xs, true, valid)}};
//   if (auto f = pq::write_file(fd, table, options)) ...;
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::file_paths {
class SweptFolder;
}

namespace korvanta::pq {

inline constexpr char kModuleFileName[] = "libkorvanta_parquet.so";

// Column types read into values; any other type is Other (its type_name
// says which, its values are not read). A Timestamp column holds its 64-bit
// counts of `time_unit` in `int64s` (a time zone of the column is not kept).
enum class ColumnType : int32_t { Int32, Int64, Float32, Float64, Utf8, LargeUtf8, Other, Timestamp };
enum class TimeUnit : int32_t { Second, Milli, Micro, Nano };

struct Field {
    std::string name;
    ColumnType type = ColumnType::Other;
    std::string type_name;  // the library's name of the type: "int64", "double", "string", "timestamp[ns]", ...
    bool nullable = true;
    TimeUnit time_unit = TimeUnit::Nano;  // Timestamp only
};

struct Schema {
    std::vector<Field> fields;  // top-level fields, in file order
    int64_t rows = 0;           // row count of the footer
};

// One column of a record batch. Exactly the vector of its type holds
// values (`length` of them); a null cell's value is whatever the file held.
struct Column {
    ColumnType type = ColumnType::Other;
    int64_t length = 0;
    std::vector<uint8_t> valid;  // 1 present, 0 null; empty when no cell is null
    TimeUnit time_unit = TimeUnit::Nano;  // Timestamp only
    std::vector<int32_t> int32s;
    std::vector<int64_t> int64s;  // Int64 and Timestamp
    std::vector<float> float32s;
    std::vector<double> float64s;
    // Utf8 and LargeUtf8: value i is chars[offsets[i], offsets[i + 1]).
    std::vector<int64_t> offsets;
    std::string chars;

    bool is_null(int64_t i) const { return !valid.empty() && valid[static_cast<size_t>(i)] == 0; }
    std::string_view text(int64_t i) const {
        const auto b = static_cast<size_t>(offsets[static_cast<size_t>(i)]);
        const auto e = static_cast<size_t>(offsets[static_cast<size_t>(i) + 1]);
        return std::string_view(chars).substr(b, e - b);
    }
};

struct Batch {
    int64_t rows = 0;
    std::vector<Column> columns;  // in the order of ReadOptions::columns
};

struct ReadOptions {
    int64_t batch_rows = 65536;  // rows per record batch (at least 1)
    std::vector<int> columns;    // field indices to read, in this order; empty: every field
    // Called before each column of a row group is decoded (a row group is
    // decoded whole before its first batch): a read that is to stop throws
    // from it, and nothing more of the file is decoded.
    std::function<void()> before_each_column;
};

enum class ReadStep : int32_t {
    Open,         // the file (or the Parquet module) could not be opened
    Reader,       // the Parquet reader could not be built from the footer
    BatchReader,  // the record batch reader could not be built
    Batch,        // a record batch could not be read
};

struct ReadFailure {
    ReadStep step;
    std::string detail;
};

// A Parquet file open for reading. Move-only; closes the file when destroyed.
class Reader {
public:
    Reader() = default;
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // Opens `path` and reads its footer; nothing on success. A path that is
    // not a regular file fails at the Open step without being opened, and
    // one that becomes a pipe after that check fails there at once (the open
    // never waits on a pipe).
    std::optional<ReadFailure> open(const std::string& path);
    const Schema& schema() const { return schema_; }

    // Reads the chosen columns of every row, in file order, handing each
    // record batch to `on_batch` (whose exceptions pass through and end the
    // read). May be called again to read the file anew.
    std::optional<ReadFailure> read(const ReadOptions& options, const std::function<void(Batch&&)>& on_batch);
    // The same, collecting the batches.
    std::optional<ReadFailure> read_all(const ReadOptions& options, std::vector<Batch>& batches);

private:
    void* handle_ = nullptr;
    Schema schema_;
};

// Loads the Parquet module now (the readers and writers load it on first
// use); why it cannot be loaded, or nothing. Once loaded it stays; a load
// that failed is tried again by the next call.
std::optional<std::string> load_module();

// ---- Writing -------------------------------------------------------------

// One column to write, borrowed from the caller for the write's duration.
struct WriteColumn {
    std::string name;
    ColumnType type = ColumnType::Float64;  // any type but Other
    bool nullable = true;
    size_t length = 0;
    const void* values = nullptr;         // Int32 .. Float64: `length` values of the type
    const std::string* texts = nullptr;   // Utf8, LargeUtf8: `length` strings
    const uint8_t* valid = nullptr;       // `length` bytes, 0 = null; nullptr: every cell present
};

WriteColumn int32_column(std::string name, std::span<const int32_t> values, bool nullable,
                         const uint8_t* valid = nullptr);
WriteColumn int64_column(std::string name, std::span<const int64_t> values, bool nullable,
                         const uint8_t* valid = nullptr);
WriteColumn float32_column(std::string name, std::span<const float> values, bool nullable,
                           const uint8_t* valid = nullptr);
WriteColumn float64_column(std::string name, std::span<const double> values, bool nullable,
                           const uint8_t* valid = nullptr);
WriteColumn utf8_column(std::string name, std::span<const std::string> values, bool nullable,
                        const uint8_t* valid = nullptr, bool large = false);

struct WriteTable {
    int64_t rows = 0;
    std::vector<WriteColumn> columns;  // each of `rows` cells
};

enum class Compression : int32_t { Uncompressed, Snappy, Gzip, Lz4Hadoop, Lz4Raw, Zstd, Brotli };
enum class Encoding : int32_t { Plain, DeltaBinaryPacked, ByteStreamSplit };

// Unset options keep the library's defaults.
struct WriteOptions {
    std::optional<Compression> compression;
    std::optional<Encoding> encoding;              // the encoding of pages not dictionary-encoded
    std::optional<int64_t> write_batch_size;
    std::optional<int64_t> max_row_group_length;  // also the rows handed to each row group
    // The Arrow schema in the file's metadata: without it a LargeUtf8 column
    // reads back as Utf8.
    bool store_schema = false;
};

enum class WriteStep : int32_t {
    Batch,   // the table was refused (lengths, types) or the Parquet module could not be loaded
    Create,  // the file could not be created
    Writer,  // the Parquet writer could not be opened
    Write,   // the table could not be written
    Close,   // the footer could not be written
};

struct WriteFailure {
    WriteStep step;
    std::string detail;
};

// Writes the table to the open descriptor `fd`, which it closes in every case.
std::optional<WriteFailure> write_file(int fd, const WriteTable& table, const WriteOptions& options);

// Writes the table to `target` through a scratch file beside it, synced and
// renamed into place on success (the folder synced after), so that a failed
// write never destroys a file already there; the file gets mode 0666 less
// the umask. A target that exists and is not a regular file fails at the
// Create step ("not a regular file: {target}") before anything is created;
// a symbolic link to a regular file is followed, the file it names replaced.
// Where the folder's sync fails after the rename, the file is taken away
// again (Create, "同步目录失败 {folder}: {why}"): a rerun writes it anew.
// The stale temporaries of its naming, "{target}.tmp-XXXXXX" left by killed
// runs, go first, unless `swept` (a SweptFolder made with kReplacingInfix by
// a writer of many files into one folder) covers them.
std::optional<WriteFailure> write_file_replacing(const std::string& target, const WriteTable& table,
                                                 const WriteOptions& options,
                                                 const file_paths::SweptFolder* swept = nullptr);

// The infix of write_file_replacing's temporaries.
inline constexpr char kReplacingInfix[] = ".tmp-";

}  // namespace korvanta::pq
