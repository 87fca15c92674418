// Style data from the style-exposure Parquet file, and the neutralisation of
// factor Parquet files (one file, or a whole folder in parallel) against it.
//
// The style file: column 0 the trading date (Int64 or Int32, YYYYMMDD),
// column 1 the stock code (Utf8 or LargeUtf8), columns 2 .. 42 the 41 style
// exposures (Float64 or Float32); further columns are ignored.
//
// Every failure is a korvanta::Error of kind Runtime (a RuntimeError in
// Python) with the texts documented at each function.
//
// Regressing a cross-section y (over a subset R of a day's rows) on the
// day's exposures costs two small products:
//
//   const IOOptimizedStyleDayData* day = style->find(date);   // nullptr: no style data
//   beta[j] = sum over r in R of day->operator_at(j, r) * y[r]    (j < 41)
//   residual[r] = y[r] - sum over j of day->exposure_row(r)[j] * beta[j]
//
// Rows of the day outside R count as if their y were 0; with R all rows
// this is the least-squares fit of y on the 41 exposures.
#pragma once

#include <atomic>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace korvanta::file_paths {
class SweptFolder;
}

namespace korvanta::io_neutralization {

inline constexpr size_t kStyleCount = 41;        // exposures per row
inline constexpr size_t kMinStocksPerDate = 12;  // rows a date needs to be kept

// Hash and equality that look std::string keys up by std::string_view.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept;
};
struct StringEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// One trading date: m >= 41 rows (enough for an invertible X^T X), each with
// all 41 exposures present.
struct IOOptimizedStyleDayData {
    // Codes in file row order (a code stored twice on the date appears twice).
    std::vector<std::string> stocks;
    // Code -> row of `style_matrix` (for a repeated code, its last row).
    boost::unordered_flat_map<std::string, size_t, StringHash, StringEqual> stock_rows;
    // m x 41, row-major: row r holds the exposures of stocks[r].
    std::vector<double> style_matrix;
    // 41 x m, row-major: (X^T X)^-1 X^T with X = style_matrix; column r
    // belongs to row r. Shared so that every reader uses one copy.
    std::shared_ptr<const std::vector<double>> regression_operator;

    size_t rows() const { return stocks.size(); }
    const double* exposure_row(size_t row) const { return style_matrix.data() + row * kStyleCount; }
    double operator_at(size_t style, size_t row) const { return (*regression_operator)[style * rows() + row]; }
    // The row of `code`, or -1 when the date has no style row for it.
    ptrdiff_t row_of(std::string_view code) const;
};

// The style data of one file, immutable after loading; share it read-only.
struct IOOptimizedStyleData {
    // Date (as stored, widened to 64 bits) -> its day. Never empty.
    boost::unordered_flat_map<int64_t, IOOptimizedStyleDayData> days;
    // Every code of every day, unique, in ascending byte order.
    std::vector<std::string> all_stocks;

    const IOOptimizedStyleDayData* find(int64_t date) const {
        auto it = days.find(date);
        return it == days.end() ? nullptr : &it->second;
    }
};

// One row of the style file.
struct StyleRow {
    std::string code;
    std::array<double, kStyleCount> exposures;
};

// The flag by which the caller of a long neutralisation stops it within
// moments, and what the work throws once it is set.
using NeutralizationStop = const std::atomic<bool>*;
struct NeutralizationStopped {};
inline void end_if_stopped(NeutralizationStop stop) {
    if (stop && stop->load(std::memory_order_relaxed)) throw NeutralizationStopped{};
}

// Reads the style file; prints its progress lines to standard output.
// A row with a NaN (or null) exposure is left out of its date; a date with
// fewer than 12 remaining rows is dropped without a message; a date whose
// X^T X cannot be inverted (fewer than 41 rows, or an exactly zero pivot)
// is dropped with "警告: 日期{}数据转换失败" when the file holds at most ten
// dates. Errors: "获取文件元数据失败: {}", "打开风格数据文件失败: {}",
// "创建parquet读取器失败: {}", "构建记录批次读取器失败: {}",
// "读取记录批次失败: {}" (each followed by ", file={path}"), "日期列类型错误：期望Int64或Int32类型",
// "风格因子列{}类型错误：期望Float64或Float32",
// "股票代码列类型错误：期望StringArray或LargeStringArray类型",
// "风格数据为空或所有日期的股票数量都少于12只", and a text for a file of
// fewer than 43 columns.
// `stop` (none: the load goes to its end) is looked at as each record batch
// is read, between the batches' parsing and before each date's conversion;
// once it is set, NeutralizationStopped ends the load.
std::shared_ptr<const IOOptimizedStyleData> load_from_parquet_io_optimized(const std::string& path,
                                                                           NeutralizationStop stop = nullptr);

// The day of `rows` (complete rows only); "风格因子矩阵不可逆，可能存在多重共线性"
// when X^T X cannot be inverted.
IOOptimizedStyleDayData convert_date_data_optimized(std::vector<StyleRow> rows);

// Neutralises one factor file (one row per date, one Float64 column per
// stock code, the dates in the last column when it is named "date", else in
// the first) into output_dir / its file name: per row, the ordinal ranks of
// the stocks with a value and a style row, regressed through the day's
// operator; rows with fewer than 12 such stocks, or without style data, are
// null. Errors: RuntimeError with fixed texts for an empty file ("因子文件为空"),
// no columns, no dates or no stocks, a date column of another type, and a
// path without a file name. The temporaries killed runs left for the output
// go first, unless `swept` (output_dir swept by the batch) covers them.
// `stop` (none: the file goes to its end) is looked at between the steps,
// the record batches read and the dates; once it is set, NeutralizationStopped ends the file before
// anything of it is written (a file being written is finished whole).
void neutralize_factor_file(const std::string& path, bool log_detailed, const IOOptimizedStyleData& style,
                            const std::string& output_dir, const file_paths::SweptFolder* swept = nullptr,
                            NeutralizationStop stop = nullptr);

// The batch neutraliser: loads the style file once, neutralises every
// "*.parquet" entry of factor_files_dir into output_dir on a dedicated pool
// of threads (largest file first), reports progress every minute and prints
// a final report; the temporaries killed runs left in output_dir go before
// the first file is written. num_threads: absent -> automatic, 0 -> the pool's default.
// Once `stop` is set, no further file is begun and those begun end as
// neutralize_factor_file ends them: the files written are whole, the rest
// are left for the next call, and the call returns false without its report.
bool batch_factor_neutralization_io_optimized(const std::string& style_data_path,
                                              const std::string& factor_files_dir, const std::string& output_dir,
                                              std::optional<size_t> num_threads, bool log_detailed,
                                              NeutralizationStop stop = nullptr);

// "{}小时{}分钟{}秒", "{}分钟{}秒" or "{}秒".
std::string format_duration(uint64_t seconds);

}  // namespace korvanta::io_neutralization
