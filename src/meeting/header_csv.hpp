// Level-2 day files read by header name: the data root, the file paths, a
// streaming CSV reader, the header map and the field parsers shared by the
// peer meeting loaders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvanta::meeting {

enum class FileKind { Trade, Snapshot };

// KORVANTA_LEVEL2_PATH when set and valid UTF-8 (used unchanged), else the
// level-2 reader's built-in root. Read afresh on every call.
std::string data_root();

// root/date/"transaction"/{code}_{date}_transaction.csv, or the "market_data"
// counterpart. A code that is not plain ASCII letters, digits and "." is
// refused with ValueError, so that no code can name a path outside the root.
std::string file_path(FileKind kind, int32_t date, std::string_view code);

using Record = std::vector<std::string>;
using ColumnMap = std::unordered_map<std::string, size_t>;

// Streaming CSV reader: '"' quoting with doubled quotes, records ending at
// LF, CR or CRLF, a leading UTF-8 byte-order mark skipped, ragged records
// kept as they are. A read error ends the records silently.
class CsvReader {
public:
    explicit CsvReader(std::FILE* file) : file_(file) {}
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;
    ~CsvReader();

    // The next record into `out`; false at the end of the input or after a
    // read error. Empty lines are no records.
    bool next(Record& out);
    bool failed() const { return failed_; }
    int error_number() const { return error_number_; }

private:
    int get();
    void unget(int c) { pushback_ = c; }
    void append_run(std::string& field, bool quoted);

    std::FILE* file_;
    std::vector<char> buffer_ = std::vector<char>(1 << 16);
    size_t pos_ = 0;
    size_t end_ = 0;
    int pushback_ = -1;
    bool started_ = false;
    bool failed_ = false;
    int error_number_ = 0;
};

// An open file positioned after its header, with the header record.
struct OpenedCsv {
    std::string path;
    CsvReader reader;
    Record header;
    OpenedCsv(std::string p, std::FILE* f) : path(std::move(p)), reader(f) {}
};

// Opens `path` and reads its header; RuntimeError "打开交易CSV失败: file={path},
// err={why}" (盘口 for snapshots) when the file cannot be opened, and the
// header's text when its header cannot be read. A path that is not a regular
// file is refused at once ("err=not a regular file: {path}"; a pipe is never
// waited on), and so is a folder on its way that is not a directory.
std::unique_ptr<OpenedCsv> open_csv(FileKind kind, const std::string& path);

// Header text to 0-based column; a later duplicate wins. ValueError for a
// name that is not valid UTF-8.
ColumnMap csv_column_map(const Record& header, const std::string& path);

// ValueError "CSV缺少字段" when `name` is not in the map.
size_t column_index(const ColumnMap& map, std::string_view name, const std::string& path);

// A field as a number: nothing when absent, not UTF-8 or not a number. NaN
// and infinities are values.
std::optional<double> parse_row_f64(const Record& row, size_t index);

// A field as an integer: integer text, else a finite float within 1e-9 of
// an integer (rounded half away from zero, saturating).
std::optional<int64_t> parse_row_i64(const Record& row, size_t index);

// Text parsers behind the row parsers (after trimming Unicode white space).
std::optional<double> parse_f64_text(std::string_view text);
std::optional<int64_t> parse_i64_text(std::string_view text);

}  // namespace korvanta::meeting
