/*
 * Removes style exposures from the factor values in a folder of Parquet files: per date, the
 * values are ranked, the ranks are regressed on the exposures, and the residuals are written out.
 * The style file is read first and turned into one exposure matrix and regression operator per
 * date, which the workers then share read-only. Workers take factor files from a common counter
 * and write each result under its input's file name. A failed factor file is counted and the batch
 * goes on, while a failure in the style data, the folders or the thread pool ends it with an
 * exception.
 */
#include "neutralization/factor_neutralization_io_optimized.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <boost/container_hash/hash.hpp>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "neutralization/dense_solve.hpp"
#include "neutralization/ranks.hpp"

namespace korvanta::io_neutralization {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Hashes through a view, so a std::string key and a string_view of the same text give the same
// value; row_of depends on this when it searches by view.
size_t StringHash::operator()(std::string_view s) const noexcept { return boost::hash<std::string_view>{}(s); }

// Gives the row of the code in the day's matrix, or -1 when the day lacks it; the sign has to be
// tested before the result is cast to an unsigned index.
ptrdiff_t IOOptimizedStyleDayData::row_of(std::string_view code) const {
    auto it = stock_rows.find(code);
    return it == stock_rows.end() ? -1 : static_cast<ptrdiff_t>(it->second);
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMiB = 1048576.0;

// Whole lines to a standard stream, flushed at once so that they reach the
// terminal in the order they were printed.
void print_line_to(FILE* stream, const char* format, std::va_list args) {
    // The stream lock is held over both the print and the flush, so lines from parallel workers
    // cannot interleave. The calls below lock the stream again themselves, which works because the
    // lock is recursive.
    flockfile(stream);
    std::vfprintf(stream, format, args);
    std::fflush(stream);
    funlockfile(stream);
}
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    print_line_to(stdout, format, args);
    va_end(args);
}
[[gnu::format(printf, 1, 2)]] void complain(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    print_line_to(stderr, format, args);
    va_end(args);
}

// Uses the steady clock, so a change of the wall clock does not distort durations.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs body(begin, end) over [0, n) on the pool the caller is in: the
// caller's own arena when it runs inside one, else the process-wide pool.
template <class Body>
void parallel_for_current(size_t n, Body&& body) {
    // In a batch run the workers are inside an arena, so the loops over batches and columns of one
    // factor file stay there; the style data is loaded before that arena exists.
    if (tbb::this_task_arena::current_thread_index() == tbb::task_arena::not_initialized)
        pool::parallel_for_global(n, 1, body);
    else
        pool::parallel_for(n, 1, body);
}

// ---- reading a Parquet file into record batches ---------------------------

struct BatchFile {
    // Bytes on disk, used to choose the batch size and to log the read speed.
    uint64_t size = 0;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    int64_t rows = 0;
};

// Rows per batch grow with the file size and are capped by the row count: a 50 MiB file falls in
// the 16384 class, but with 12000 rows it gets min(16384, 12000) = 12000. For a file without rows
// the lower bound gives 1, which keeps the size positive.
int64_t batch_size_for(uint64_t file_size, int64_t rows) {
    int64_t size = file_size <= 10485760 ? 8192 : file_size <= 104857600 ? 16384 : 32768;
    return std::max<int64_t>(1, std::min(size, rows));
}

// The file's record batches, in file order. `open_error` formats the text
// of a failed open from the path and the error.
template <class OpenError>
BatchFile read_batches(const std::string& path, OpenError open_error) {
    BatchFile out;
    std::error_code ec;
    out.size = fs::file_size(path, ec);
    if (ec) throw_runtime("获取文件元数据失败: " + ec.message());
    auto file = arrow::io::ReadableFile::Open(path);
    if (!file.ok()) throw_runtime(open_error(file.status().ToString()));
    parquet::arrow::FileReaderBuilder builder;
    arrow::Status st;
    try {
        st = builder.Open(*file);
    } catch (const std::exception& e) {  // the Parquet layer also throws
        st = arrow::Status::IOError(e.what());
    }
    if (!st.ok()) throw_runtime("创建parquet读取器失败: " + st.ToString());
    // The row count comes from the file's metadata, so the batch size can be set before any column
    // data is read.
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
        // Arrow signals the end of the stream with an OK status and a null batch, so the status
        // has to be checked first.
        if (!batch) break;
        out.rows += batch->num_rows();
        out.batches.push_back(std::move(batch));
    }
    return out;
}

// Int64 or Int32 dates, widened; false for any other column type.
bool read_dates(const arrow::Array& column, std::vector<int64_t>& dates) {
    // Values are appended, so the caller starts with an empty vector; for an unsupported type
    // nothing is added.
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

constexpr char kDateTypeError[] = "日期列类型错误：期望Int64或Int32类型";

// ---- style data ------------------------------------------------------------

using GroupingMap = boost::unordered_flat_map<int64_t, std::vector<StyleRow>>;

// Value at a row of a Float64 or Float32 style column, NaN for a null cell.
struct StyleColumn {
    // Borrowed from the batch, which must outlive this view.
    const arrow::Array* array = nullptr;
    bool is_f64 = true;
    double at(int64_t i) const {
        // The null test comes first because the value slot under a null cell has no defined
        // content.
        if (array->IsNull(i)) return kNaN;
        if (is_f64) return static_cast<const arrow::DoubleArray*>(array)->Value(i);
        return static_cast<const arrow::FloatArray*>(array)->Value(i);
    }
};

// The view points into the column's buffer, so process_batch_vectorized copies it into the row.
// The type is tested on each call: a wrong type throws at the first row, and a batch without rows
// passes.
std::string_view code_at(const arrow::Array& column, int64_t i) {
    if (column.type_id() == arrow::Type::STRING) return static_cast<const arrow::StringArray&>(column).GetView(i);
    if (column.type_id() == arrow::Type::LARGE_STRING)
        return static_cast<const arrow::LargeStringArray&>(column).GetView(i);
    throw_runtime("股票代码列类型错误：期望StringArray或LargeStringArray类型");
}

// Turns a columnar batch into one StyleRow per row and appends it to the group of its date.
// Columns are taken by position, not by name: 0 is the date, 1 the code and 2 + k style k. Rows of
// one date may be spread over several batches, since the groups outlive the call, and they keep
// the order of the file.
void process_batch_vectorized(const arrow::RecordBatch& batch, GroupingMap& groups) {
    if (batch.num_columns() < static_cast<int>(2 + kStyleCount))
        throw_runtime("风格数据列数不足：需要日期、股票代码和41个风格因子共43列，实际" +
                      std::to_string(batch.num_columns()) + "列");
    std::vector<int64_t> dates;
    dates.reserve(static_cast<size_t>(batch.num_rows()));
    if (!read_dates(*batch.column(0), dates)) throw_runtime(kDateTypeError);
    std::array<StyleColumn, kStyleCount> styles;
    // Every style column is type-checked before any row is built, because StyleColumn::at casts
    // without a test of its own.
    for (size_t k = 0; k < kStyleCount; ++k) {
        const arrow::Array* column = batch.column(static_cast<int>(2 + k)).get();
        const auto type = column->type_id();
        if (type != arrow::Type::DOUBLE && type != arrow::Type::FLOAT)
            throw_runtime("风格因子列" + std::to_string(k) + "类型错误：期望Float64或Float32");
        styles[k] = {column, type == arrow::Type::DOUBLE};
    }
    const auto codes = batch.column(1);
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
        StyleRow row;
        row.code = std::string(code_at(*codes, i));
        for (size_t k = 0; k < kStyleCount; ++k) row.exposures[k] = styles[k].at(i);
        groups[dates[static_cast<size_t>(i)]].push_back(std::move(row));
    }
}

// Null cells count as missing too, since StyleColumn::at has turned them into NaN.
bool is_complete(const StyleRow& row) {
    return std::none_of(row.exposures.begin(), row.exposures.end(), [](double v) { return std::isnan(v); });
}

// The day of one date, or none when it is dropped (too few complete rows,
// or a matrix that cannot be inverted: `singular` is then set).
std::optional<IOOptimizedStyleDayData> convert_date(std::vector<StyleRow>& rows, bool& singular) {
    // A row with a missing exposure would turn the whole operator into NaN.
    std::erase_if(rows, [](const StyleRow& r) { return !is_complete(r); });
    // Counted after the incomplete rows are gone, so a date with enough raw rows can still be
    // dropped here. singular stays false, and no warning follows.
    if (rows.size() < kMinStocksPerDate) return std::nullopt;
    try {
        return convert_date_data_optimized(std::move(rows));
    } catch (const Error&) {
        // Only Error is taken to mean that the date is unusable; other exceptions, such as a
        // failed allocation, pass through.
        singular = true;
        return std::nullopt;
    }
}

// Converts each date in a slot of its own, then moves the results into the map on the calling
// thread. As no two ranges share a slot, the conversion needs no lock.
void convert_groups(GroupingMap& groups, IOOptimizedStyleData& style) {
    struct Slot {
        int64_t date;
        // Points into the groups map, which must not gain or lose entries while the slots are in
        // use, since a flat map moves its elements.
        std::vector<StyleRow>* rows;
        std::optional<IOOptimizedStyleDayData> day;
        bool singular = false;
    };
    std::vector<Slot> slots;
    slots.reserve(groups.size());
    for (auto& [date, rows] : groups) slots.push_back({date, &rows, std::nullopt});
    // Decides two things: up to 10 dates are converted on the calling thread and get a warning
    // when singular; with more, the loop is parallel and singular dates are dropped without a
    // message.
    const bool few_dates = slots.size() <= 10;
    auto convert = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) slots[i].day = convert_date(*slots[i].rows, slots[i].singular);
    };
    if (few_dates) convert(0, slots.size());
    else parallel_for_current(slots.size(), convert);
    for (Slot& s : slots) {
        if (s.day) style.days.emplace(s.date, std::move(*s.day));
        else if (s.singular && few_dates) say("警告: 日期%lld数据转换失败\n", static_cast<long long>(s.date));
    }
}

std::vector<std::string> collect_all_stocks(const IOOptimizedStyleData& style) {
    std::vector<std::string> codes;
    for (const auto& [date, day] : style.days) {
        (void)date;
        codes.insert(codes.end(), day.stocks.begin(), day.stocks.end());
    }
    // The sort has to come first, as unique removes only neighbouring duplicates. common_stocks
    // also relies on the order for its binary search.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

}  // namespace

// Builds the day's row-major matrix, the index from code to row and the regression operator, all
// with the same row numbering. Throws when no operator can be formed, which happens for a singular
// matrix and also for fewer rows than kStyleCount. The rows should be free of NaN, which
// convert_date ensures by filtering them.
IOOptimizedStyleDayData convert_date_data_optimized(std::vector<StyleRow> rows) {
    IOOptimizedStyleDayData day;
    const size_t m = rows.size();
    day.stocks.reserve(m);
    day.style_matrix.reserve(m * kStyleCount);
    for (size_t r = 0; r < m; ++r) {
        day.style_matrix.insert(day.style_matrix.end(), rows[r].exposures.begin(), rows[r].exposures.end());
        // Has to run before the code is moved out below. If a code occurs twice on a date, the
        // index keeps the later row, while both rows stay in the matrix and in stocks.
        day.stock_rows.insert_or_assign(rows[r].code, r);
        day.stocks.push_back(std::move(rows[r].code));
    }
    // The operator depends on the exposures alone, so it is computed once per date here and reused
    // for every factor file.
    auto op = neutralization::compute_regression_operator(day.style_matrix, m, kStyleCount);
    if (!op) throw_runtime("风格因子矩阵不可逆，可能存在多重共线性");
    day.regression_operator = std::make_shared<const std::vector<double>>(std::move(*op));
    return day;
}

// Reads the whole file, groups its rows by date, converts each date and then lists the stocks of
// the dates that were kept. The result is handed out as const so that the workers can read it
// together.
std::shared_ptr<const IOOptimizedStyleData> load_from_parquet_io_optimized(const std::string& path) {
    const auto start = Clock::now();
    say("🔄 开始I/O优化版风格数据加载...\n");
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec) throw_runtime("获取文件元数据失败: " + ec.message());
    const double mib = static_cast<double>(size) / kMiB;
    say("📁 文件大小: %.2fMB\n", mib);
    const BatchFile file = read_batches(path, [](const std::string& e) { return "打开风格数据文件失败: " + e; });
    say("📊 读取完成: %lld行数据, %zu个批次\n", static_cast<long long>(file.rows), file.batches.size());

    GroupingMap groups;
    // Estimates one date per 1000 rows, at least 100, to save rehashing: 5,000,000 rows reserve
    // 5000 entries. A poor estimate costs time or memory but does not change the result.
    groups.reserve(std::max<size_t>(100, static_cast<size_t>(file.rows) / 1000));
    const auto parse_start = Clock::now();
    // Runs serially, because all batches append to the same map.
    for (const auto& batch : file.batches) process_batch_vectorized(*batch, groups);
    say("⚡ 数据解析耗时: %.3fs\n", seconds_since(parse_start));

    auto style = std::make_shared<IOOptimizedStyleData>();
    const auto convert_start = Clock::now();
    convert_groups(groups, *style);
    say("🔄 数据转换耗时: %.3fs\n", seconds_since(convert_start));
    // Checked after the conversion, so it also covers the case where every date was dropped as
    // singular.
    if (style->days.empty()) throw_runtime("风格数据为空或所有日期的股票数量都少于12只");
    style->all_stocks = collect_all_stocks(*style);

    size_t stock_rows = 0;
    for (const auto& [date, day] : style->days) stock_rows += day.rows();
    const double total = seconds_since(start);
    say("✅ I/O优化版风格数据加载完成!\n");
    say("   📊 统计: %zu个交易日, %zu只股票\n", style->days.size(), stock_rows);
    say("   ⏱️  总耗时: %.3fs\n", total);
    say("   🚀 I/O速度: %.1fMB/s\n", mib / total);
    return style;
}

// ---- one factor file -----------------------------------------------------------

namespace {

// The factor file's rows: one date and one value per stock position.
struct FactorRows {
    // Row i of values belongs to dates[i]; dates may repeat and keep the order of the file.
    std::vector<int64_t> dates;
    std::vector<double> values;  // rows x n, row-major, NaN where nothing is read
};

// Copies a batch from columns into rows. The matrix starts as NaN and only non-null Float64 cells
// are written, so a stock column of another type stays NaN instead of failing the file; an
// unsupported date type does throw. Position p of row i lands at i * n + p: with n = 4, row 2 and
// position 1 give 9.
FactorRows process_factor_batch_optimized(const arrow::RecordBatch& batch, int date_column,
                                          const std::vector<int>& position_columns, size_t n) {
    FactorRows out;
    if (!read_dates(*batch.column(date_column), out.dates)) throw_runtime(kDateTypeError);
    std::vector<std::pair<size_t, const arrow::DoubleArray*>> readable;
    for (size_t p = 0; p < n; ++p) {
        const auto& column = batch.column(position_columns[p]);
        if (column->type_id() == arrow::Type::DOUBLE)
            readable.emplace_back(p, static_cast<const arrow::DoubleArray*>(column.get()));
    }
    const size_t rows = static_cast<size_t>(batch.num_rows());
    out.values.assign(rows * n, kNaN);
    for (auto [p, column] : readable)
        for (size_t i = 0; i < rows; ++i)
            if (!column->IsNull(static_cast<int64_t>(i))) out.values[i * n + p] = column->Value(static_cast<int64_t>(i));
    return out;
}

// Stock columns of the first batch's schema: the date column is the last
// one when it is named exactly "date", else the first.
struct FactorLayout {
    int date_column = 0;
    std::vector<std::string> names;          // per stock position, schema order
    std::vector<int> position_columns;       // position -> first column of its name
    boost::unordered_flat_map<std::string, size_t, StringHash, StringEqual> position_of;  // last position
};

// Splits the columns into the date column and the stock positions. A repeated name gets one
// position per occurrence, but all of them read the first column of that name. For columns date,
// A, B, A the names are A, B, A, position_columns is 1, 2, 1, and position_of maps A to 2 and B to
// 1.
FactorLayout layout_of(const arrow::Schema& schema) {
    const int columns = schema.num_fields();
    if (columns == 0) throw_runtime("因子文件没有任何列");
    FactorLayout layout;
    layout.date_column = schema.field(columns - 1)->name() == "date" ? columns - 1 : 0;
    boost::unordered_flat_map<std::string, int, StringHash, StringEqual> first_column;
    for (int c = 0; c < columns; ++c) {
        if (c == layout.date_column) continue;
        const std::string& name = schema.field(c)->name();
        // emplace leaves an existing entry alone, while insert_or_assign replaces it; this is what
        // makes one map keep the first column and the other the last position.
        first_column.emplace(name, c);
        layout.position_of.insert_or_assign(name, layout.names.size());
        layout.names.push_back(name);
    }
    for (const std::string& name : layout.names) layout.position_columns.push_back(first_column.at(name));
    return layout;
}

// Converts the batches, in parallel from 5 upwards, and joins them in file order, so the output
// rows follow the input whatever thread finished first.
FactorRows rows_of(const BatchFile& file, const FactorLayout& layout) {
    const size_t n = layout.names.size();
    std::vector<FactorRows> parts(file.batches.size());
    // Errors are kept per batch and raised after the loop, so the message is that of the first bad
    // batch in file order, not of the first thread to fail.
    std::vector<std::string> errors(file.batches.size());
    auto convert = [&](size_t begin, size_t end) {
        for (size_t b = begin; b < end; ++b) {
            try {
                parts[b] = process_factor_batch_optimized(*file.batches[b], layout.date_column,
                                                          layout.position_columns, n);
            } catch (const Error& e) {
                errors[b] = e.what();
            }
        }
    };
    if (file.batches.size() < 5) convert(0, file.batches.size());
    else parallel_for_current(file.batches.size(), convert);
    FactorRows all;
    for (size_t b = 0; b < parts.size(); ++b) {
        if (!errors[b].empty()) throw_runtime(errors[b]);
        all.dates.insert(all.dates.end(), parts[b].dates.begin(), parts[b].dates.end());
        all.values.insert(all.values.end(), parts[b].values.begin(), parts[b].values.end());
    }
    return all;
}

// The file's stocks that occur in the style data, unique, in byte order.
std::vector<std::string> common_stocks(const FactorLayout& layout, const IOOptimizedStyleData& style) {
    std::vector<std::string> common;
    for (const auto& [name, position] : layout.position_of)
        if (std::binary_search(style.all_stocks.begin(), style.all_stocks.end(), name)) common.push_back(name);
    // The map has no useful order of its own; this sort fixes the order of the output columns.
    std::sort(common.begin(), common.end());
    return common;
}

// Residuals (rows x common, row-major), NaN where none was computed.
std::vector<double> residuals_of(const FactorRows& rows, size_t n, const std::vector<std::string>& common,
                                 const std::vector<size_t>& common_position, const IOOptimizedStyleData& style) {
    const size_t R = rows.dates.size(), C = common.size();
    std::vector<double> out(R * C, kNaN);
    // Without a common stock the output still gets its date column, but no stock columns.
    if (C == 0) return out;
    // Declared outside the loop so that later dates reuse the memory. stock, style_row and values
    // run in step: entry i of each describes the same usable stock.
    std::vector<size_t> stock, style_row;
    std::vector<double> values, ranks, beta(kStyleCount);
    std::vector<uint32_t> order;
    for (size_t d = 0; d < R; ++d) {
        // A date without style data keeps its row of NaN, as does one with too few usable stocks
        // below; the row itself stays in the output.
        const IOOptimizedStyleDayData* day = style.find(rows.dates[d]);
        if (!day) continue;
        stock.clear();
        style_row.clear();
        values.clear();
        for (size_t k = 0; k < C; ++k) {
            const ptrdiff_t r = day->row_of(common[k]);
            const double v = rows.values[d * n + common_position[k]];
            // A stock takes part only with both a style row and a factor value. The test also
            // keeps a negative r from reaching the cast below.
            if (r < 0 || std::isnan(v)) continue;
            stock.push_back(k);
            style_row.push_back(static_cast<size_t>(r));
            values.push_back(v);
        }
        if (values.size() < kMinStocksPerDate) continue;
        ranks.resize(values.size());
        neutralization::ordinal_ranks(values, ranks, order);
        // beta is a running sum and is reused across dates, so it must be cleared for each one.
        std::fill(beta.begin(), beta.end(), 0.0);
        // beta is the operator times the ranks, using the operator column of each stock's style
        // row. The operator was built from all rows of the style day; stocks left out here add no
        // term.
        for (size_t i = 0; i < values.size(); ++i)
            for (size_t j = 0; j < kStyleCount; ++j) beta[j] += day->operator_at(j, style_row[i]) * ranks[i];
        for (size_t i = 0; i < values.size(); ++i) {
            const double* x = day->exposure_row(style_row[i]);
            double fit = 0.0;
            for (size_t j = 0; j < kStyleCount; ++j) fit += x[j] * beta[j];
            // stock[i] leads from the packed list back to the output column. With C = 3, date row
            // 2 and stock 1 this is element 2 * 3 + 1 = 7.
            out[d * C + stock[i]] = ranks[i] - fit;
        }
    }
    return out;
}

template <class T>
T value_or_throw(arrow::Result<T> r, const char* prefix) {
    if (!r.ok()) throw_runtime(prefix + r.status().ToString());
    // The unchecked access is allowed because the status was tested just above.
    return std::move(r).ValueUnsafe();
}
void ok_or_throw(const arrow::Status& st, const char* prefix) {
    if (!st.ok()) throw_runtime(prefix + st.ToString());
}

// Turns the row-major residuals into one nullable column per stock, with NaN becoming a null cell,
// after a date column declared non-null. Slot 0 of columns and errors belongs to the date and slot
// k + 1 to stock k, so the threads write to separate slots.
std::shared_ptr<arrow::RecordBatch> output_batch(const FactorRows& rows, const std::vector<std::string>& common,
                                                 const std::vector<double>& residuals) {
    const size_t R = rows.dates.size(), C = common.size();
    arrow::FieldVector fields{arrow::field("date", arrow::int64(), false)};
    for (const std::string& code : common) fields.push_back(arrow::field(code, arrow::float64(), true));
    std::vector<std::shared_ptr<arrow::Array>> columns(C + 1);
    std::vector<std::string> errors(C + 1);
    {
        arrow::Int64Builder b;
        const arrow::Status st = b.AppendValues(rows.dates);
        if (st.ok()) columns[0] = value_or_throw(b.Finish(), "创建RecordBatch失败: ");
        else errors[0] = st.ToString();
    }
    parallel_for_current(C, [&](size_t begin, size_t end) {
        // Allocated once per range and refilled for each stock in it.
        std::vector<double> column(R);
        std::vector<uint8_t> valid(R);
        for (size_t k = begin; k < end; ++k) {
            for (size_t d = 0; d < R; ++d) {
                column[d] = residuals[d * C + k];
                valid[d] = !std::isnan(column[d]);
            }
            arrow::DoubleBuilder b;
            arrow::Status st = b.AppendValues(column, std::vector<bool>(valid.begin(), valid.end()));
            std::shared_ptr<arrow::Array> array;
            if (st.ok()) st = b.Finish(&array);
            if (st.ok()) columns[k + 1] = std::move(array);
            else errors[k + 1] = st.ToString();
        }
    });
    // Raised only after the parallel loop, the lowest column first.
    for (const std::string& e : errors)
        if (!e.empty()) throw_runtime("创建RecordBatch失败: " + e);
    auto batch = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(R), columns);
    // Catches a column whose length or type does not fit the schema before anything is written.
    ok_or_throw(batch->Validate(), "创建RecordBatch失败: ");
    return batch;
}

// Reads the mask from /proc because umask() reports it only by setting a new one, which would
// affect files that other threads create meanwhile. The digits are octal, and strtoul skips the
// blank before them; if the line is not found, 022 is assumed.
mode_t file_creation_mask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// Writes the batch beside `target` and renames it into place, so that a
// failed write never destroys a file already there (the input itself when
// the output folder is the factor folder).
void write_parquet(const std::shared_ptr<arrow::RecordBatch>& batch, const fs::path& target) {
    // The temporary file lies in the target's folder, since a rename replaces a file atomically
    // only within one file system. Its extension is not "parquet", so list_factor_files would not
    // pick it up.
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    // mkstemp fills in the XXXXXX in place and creates the file with mode 0600. The mode is then
    // set to what a plain create would give, for example 0666 & ~022 = 0644.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw_runtime(std::string("创建输出文件失败: ") + std::strerror(errno));
    ::fchmod(fd, 0666 & ~file_creation_mask());
    struct TempGuard {
        std::string path;
        // Set only after the rename; on every earlier exit the destructor removes the temporary
        // file.
        bool keep = false;
        ~TempGuard() {
            if (!keep) ::unlink(path.c_str());
        }
    } guard{temp};
    // From here the stream owns the descriptor, which is closed by hand only when no stream could
    // be made.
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
    // Closing the writer writes the Parquet footer and closing the sink ends the file, so both
    // have to succeed before the rename puts the file in place.
    ok_or_throw(writer->Close(), "关闭写入器失败: ");
    ok_or_throw((*sink)->Close(), "关闭写入器失败: ");
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) throw_runtime("创建输出文件失败: " + ec.message());
    guard.keep = true;
}

std::string file_name_of(const std::string& path) { return utf8::lossy(fs::path(path).filename().string()); }

}  // namespace

// Takes one file from reading to writing and throws on failure, leaving it to the caller to count
// it. Parallel calls share the read-only style data, so they need no lock as long as their output
// names differ.
void neutralize_factor_file(const std::string& path, bool log_detailed, const IOOptimizedStyleData& style,
                            const std::string& output_dir) {
    const auto start = Clock::now();
    const BatchFile file = read_batches(path, [&](const std::string& e) { return "打开因子文件失败 " + path + ": " + e; });
    if (file.batches.empty()) throw_runtime("因子文件为空");
    const FactorLayout layout = layout_of(*file.batches.front()->schema());
    const FactorRows rows = rows_of(file, layout);
    const size_t n = layout.names.size();
    // Logged before the checks for empty data, so a file rejected by them still shows its
    // dimensions.
    if (log_detailed) {
        const double secs = seconds_since(start);
        say("✅ I/O优化因子文件加载: %s, %zu行x%zu列, %.3fs, %.1fMB/s\n", file_name_of(path).c_str(), rows.dates.size(),
            n, secs, static_cast<double>(file.size) / kMiB / secs);
    }
    if (rows.dates.empty()) throw_runtime("因子数据为空：没有日期数据");
    if (n == 0) throw_runtime("因子数据为空：没有股票数据");

    const std::vector<std::string> common = common_stocks(layout, style);
    std::vector<size_t> common_position;
    // Kept in the order of common, so index k means the same stock in both lists. For a repeated
    // name this is its last position.
    for (const std::string& code : common) common_position.push_back(layout.position_of.at(code));
    const std::vector<double> residuals = residuals_of(rows, n, common, common_position, style);

    const fs::path input(path);
    if (!input.has_filename()) throw_runtime("无效的文件名");
    write_parquet(output_batch(rows, common, residuals), fs::path(output_dir) / input.filename());
}

// ---- the batch over a folder ------------------------------------------------------

std::string format_duration(uint64_t seconds) {
    // 3725 seconds give h = 1, m = 125 / 60 = 2 and s = 5. Smaller units are printed even when
    // zero, so 3600 shows one hour, zero minutes and zero seconds.
    const uint64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
    if (seconds >= 3600) return std::to_string(h) + "小时" + std::to_string(m) + "分钟" + std::to_string(s) + "秒";
    if (seconds % 3600 >= 60) return std::to_string(m) + "分钟" + std::to_string(s) + "秒";
    return std::to_string(s) + "秒";
}

namespace {

struct FactorFile {
    std::string path;
    uint64_t size;
};

// The "*.parquet" entries of a folder (not of its subfolders), largest first.
std::vector<FactorFile> list_factor_files(const std::string& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw_runtime("读取因子目录失败: " + ec.message());
    std::vector<FactorFile> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const size_t dot = name.rfind('.');
        // Needs a non-empty stem, so a file named just ".parquet" is skipped. The comparison is
        // case-sensitive.
        if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "parquet") != 0) continue;
        std::error_code size_ec;
        const uintmax_t size = fs::file_size(it->path(), size_ec);
        // A file whose size cannot be read is kept with size 0 and so sorts to the end.
        files.push_back({it->path().string(), size_ec ? 0 : static_cast<uint64_t>(size)});
    }
    std::sort(files.begin(), files.end(), [](const FactorFile& a, const FactorFile& b) { return a.size > b.size; });
    return files;
}

// Total physical memory in KiB, or 0 when it cannot be read.
uint64_t total_memory_kib() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    // Each line is read as a key and a number, and the rest, such as the unit, is skipped so that
    // the next read starts at a key. A line of another form ends the loop.
    while (meminfo >> key >> value) {
        if (key == "MemTotal:") return value;
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// Allows one thread per 2 GiB of memory, or 4 when the memory is unknown, then takes the smallest
// of that, the global pool's count, the number of files and 16. With 16 GiB, 16777216 / 2097152
// gives 8, and 5 files bring it down to 5. files must not be 0, or the result would be 0.
size_t automatic_thread_count(size_t files) {
    const uint64_t kib = total_memory_kib();
    const size_t by_memory = kib == 0 ? 4 : std::max<size_t>(1, static_cast<size_t>(kib / 2097152));
    return std::min({by_memory, pool::global_thread_count(), files, size_t{16}});
}

struct Counters {
    std::atomic<uint64_t> processed{0}, failed{0};
};

// Prints a progress line every 60 seconds until every file is processed;
// wakes at once when the last file is done, or when stopped.
class ProgressReporter {
public:
    ProgressReporter(size_t files, const Counters& counters, Clock::time_point start)
        : files_(files), counters_(counters), start_(start), thread_([this] { run(); }) {}
    ~ProgressReporter() { stop(); }

    void file_done() {
        // The worker raises processed without this mutex. Taking it here keeps the notification
        // from falling between the reporter's test of finished() and its going to sleep, where it
        // would be lost until the 60 seconds are over.
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    }
    // May be called more than once: the batch calls it before the report and the destructor
    // repeats it, by which time the thread is no longer joinable.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        cv_.notify_all();
        // Joined after the lock is released, because run() needs the mutex to wake up and leave;
        // holding it here would deadlock.
        if (thread_.joinable()) thread_.join();
    }

private:
    // Called with the mutex held, which guards stopped_.
    bool finished() const { return stopped_ || counters_.processed.load() >= files_; }

    void run() {
        std::unique_lock lock(mutex_);
        while (!finished()) {
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            // Wakes after each file but goes back to sleep unless finished() holds. A true result
            // therefore means the end, and only a timeout reaches the print.
            if (cv_.wait_until(lock, deadline, [&] { return finished(); })) break;
            print_line();
        }
    }

    void print_line() const {
        // processed is read before failed, while the workers raise failed first, so the failures
        // among the P files are all in Q. Q may run ahead of P, as with P = 0 and Q = 1; the
        // saturating subtraction then shows 0 successes.
        const uint64_t P = counters_.processed.load(), Q = counters_.failed.load();
        const double elapsed = seconds_since(start_);
        const uint64_t e = static_cast<uint64_t>(elapsed);
        const double t = elapsed / 60.0;
        const double pct = static_cast<double>(P) / static_cast<double>(files_) * 100.0;
        // Extends the elapsed time linearly: 25 of 100 files in 10 minutes give 25%, a total of 10
        // * 100 / 25 = 40 minutes and 30 left. With nothing processed the estimate is 0, which
        // avoids a division by zero.
        const double total_minutes = pct > 0 ? t * 100.0 / pct : 0.0;
        const uint64_t remaining = saturating_cast<uint64_t>(std::max(total_minutes - t, 0.0) * 60.0);
        if (P == 0 && e < 5) return;
        char when[32] = "";
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
        // The carriage return without a newline lets each progress line overwrite the one before;
        // print_report starts with a newline to get off it.
        say("\r[%s] 📊 处理进度: %llu/%zu (%.1f%%) - 成功: %llu, 失败: %llu - 已用时间: %s - 预计剩余: %s", when,
            static_cast<unsigned long long>(P), files_, pct, static_cast<unsigned long long>(saturating_sub(P, Q)),
            static_cast<unsigned long long>(Q), format_duration(e).c_str(), format_duration(remaining).c_str());
    }

    const size_t files_;
    // Borrowed, so the counters must outlive the reporter.
    const Counters& counters_;
    const Clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    // Declared last because members are built in this order, and run() uses the mutex, the
    // condition variable and the flag as soon as the thread starts.
    std::thread thread_;
};

// Names the pool's threads "io-optimized-worker-{i}" while they work in it
// (cut to the 15 bytes a Linux thread name holds) and gives them their
// previous names back when they leave.
class WorkerNames : public tbb::task_scheduler_observer {
public:
    // Observation is switched on here and off in the destructor, not in the base class, because
    // TBB calls the overrides while it is on and they need a complete object.
    explicit WorkerNames(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
    ~WorkerNames() override { observe(false); }

    void on_scheduler_entry(bool) override {
        char old[16] = "";
        pthread_getname_np(pthread_self(), old, sizeof old);
        previous_name() = old;
        const std::string name = "io-optimized-worker-" + std::to_string(tbb::this_task_arena::current_thread_index());
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    }
    void on_scheduler_exit(bool) override { pthread_setname_np(pthread_self(), previous_name().c_str()); }

private:
    // Thread-local, since entry and exit are called on the worker thread itself; each thread finds
    // its own old name without a lock.
    static std::string& previous_name() {
        thread_local std::string name;
        return name;
    }
};

// N must be above 0, as it is a divisor; the batch throws earlier when there are no files. E is
// wall time in seconds: 120 files in 300 seconds give 24 files a minute and 2.5 seconds per file,
// which is not the time one file took when several ran at once.
void print_report(size_t N, size_t S, double E) {
    const size_t F = N - S;
    say("\n🎉 I/O优化版批量因子中性化处理完成!\n");
    say("%s\n", std::string(60, '=').c_str());
    say("📊 处理统计:\n");
    say("   总文件数: %zu\n", N);
    say("   成功处理: %zu (%.1f%%)\n", S, static_cast<double>(S) / static_cast<double>(N) * 100.0);
    say("   失败文件: %zu\n", F);
    say("   总用时: %.1f分钟 (%.1f秒)\n", E / 60.0, E);
    say("   平均处理速度: %.1f 文件/分钟\n", static_cast<double>(N) / (E / 60.0));
    say("   平均单文件用时: %.3f秒\n", E / static_cast<double>(N));
    say("   I/O优化效果: ⚡ 缓冲读取 + 🔄 批处理优化 + 📊 自适应配置\n");
    if (F > 0) say("⚠️  警告: %zu个文件处理失败，请检查错误日志\n", F);
}

}  // namespace

void batch_factor_neutralization_io_optimized(const std::string& style_data_path,
                                              const std::string& factor_files_dir, const std::string& output_dir,
                                              std::optional<size_t> num_threads, bool log_detailed) {
    const auto start = Clock::now();
    say("🚀 开始I/O优化版批量因子中性化处理...\n");
    say("📖 正在使用I/O优化加载风格数据...\n");
    // Loaded before the folder is listed and any worker starts, so unusable style data ends the
    // batch before any output is written.
    const std::shared_ptr<const IOOptimizedStyleData> style = load_from_parquet_io_optimized(style_data_path);
    const std::vector<FactorFile> files = list_factor_files(factor_files_dir);
    const size_t N = files.size();
    say("📁 找到%zu个因子文件（已按大小排序）\n", N);
    if (N == 0) throw_runtime("未找到任何parquet因子文件");

    Counters counters;
    ProgressReporter reporter(N, counters, start);
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) throw_runtime("创建输出目录失败: " + ec.message());  // the reporter stops on the way out
    // A given count is used as it is, a given 0 means the global pool's count, and no value leaves
    // the choice to automatic_thread_count.
    const size_t T = num_threads ? (*num_threads == 0 ? pool::global_thread_count() : *num_threads)
                                 : automatic_thread_count(N);
    say("⚡ 使用%zu个线程进行I/O优化并行处理\n", T);
    // The clamp keeps the cast to int in range for any T. A larger T is then rejected inside the
    // try block, so it gets the same message prefix as a pool that fails to start.
    tbb::task_arena workers(static_cast<int>(std::min<size_t>(T, 4096)));
    try {
        if (T > 4096) throw std::runtime_error("too many threads requested");
        workers.initialize();
    } catch (const std::exception& e) {
        throw_runtime(std::string("创建线程池失败: ") + e.what());
    }

    // Bytes rather than vector<bool>, whose packed bits would turn writes to neighbouring entries
    // from different threads into a data race.
    std::vector<uint8_t> succeeded(N, 0);
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic counter hands out each index once. As the list is sorted, the large files
        // start first, and workers that finish early go on with the smaller ones.
        for (size_t i = next++; i < N; i = next++) {
            const auto task_start = Clock::now();
            std::string error;
            // A bad file ends here as a message, and the loop goes on with the next one.
            try {
                neutralize_factor_file(files[i].path, log_detailed, *style, output_dir);
            } catch (const std::exception& e) {
                error = std::string("RuntimeError: ") + e.what();
            }
            if (log_detailed) {
                const double secs = seconds_since(task_start);
                const std::string name = file_name_of(files[i].path);
                if (error.empty()) say("✅ I/O优化完成: %s (%.3fs)\n", name.c_str(), secs);
                else complain("❌ I/O优化处理失败: %s (%.3fs) - %s\n", name.c_str(), secs, error.c_str());
            }
            succeeded[i] = error.empty();
            if (!error.empty()) counters.failed.fetch_add(1);
            // Raised after succeeded and failed are set and before the wake-up, so the call for
            // the last file finds processed equal to N and lets the reporter finish.
            counters.processed.fetch_add(1);
            reporter.file_done();
        }
    };
    {
        // Lives only in this block, so observation ends before the arena is destroyed.
        WorkerNames names(workers);
        // The body ignores its range: each call takes files until the counter runs out, and a call
        // that starts late finds none and returns.
        workers.execute([&] { pool::parallel_for(T, 1, [&](size_t, size_t) { work(); }); });
    }
    // Waits for the reporter thread, so that no progress line lands inside the report.
    reporter.stop();

    const size_t S = static_cast<size_t>(std::count(succeeded.begin(), succeeded.end(), 1));
    print_report(N, S, seconds_since(start));
}

}  // namespace korvanta::io_neutralization
