// The style-data loader: the style file grouped by date into days with
// their regression operators.

#include "neutralization/factor_neutralization_io_optimized.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include <boost/container_hash/hash.hpp>

#include "core/file_paths.hpp"
#include "error.hpp"
#include "neutralization/dense_solve.hpp"
#include "neutralization/factor_neutralization_io_optimized/parquet_io.hpp"

namespace korvanta::io_neutralization {

using namespace detail;
namespace fs = std::filesystem;

// Hashing through a view gives a std::string and a std::string_view of the same bytes the same
// hash, so row_of can look up a code without building a string.
size_t StringHash::operator()(std::string_view s) const noexcept { return boost::hash<std::string_view>{}(s); }

// The index is valid for stocks, style_matrix and the operator's columns alike. Callers must test
// for -1 before converting it to an unsigned type.
ptrdiff_t IOOptimizedStyleDayData::row_of(std::string_view code) const {
    auto it = stock_rows.find(code);
    return it == stock_rows.end() ? -1 : static_cast<ptrdiff_t>(it->second);
}

namespace {

using GroupingMap = boost::unordered_flat_map<int64_t, std::vector<StyleRow>>;

// Value at a row of a Float64 or Float32 style column, NaN for a null cell.
struct StyleColumn {
    // Borrowed from the batch, which must outlive this view.
    const pq::Column* column = nullptr;
    // Any type other than Float64 is read as Float32, so the column type has to be checked
    // beforehand, as process_batch_vectorized does.
    double at(int64_t i) const {
        if (column->is_null(i)) return kNaN;
        const auto r = static_cast<size_t>(i);
        return column->type == pq::ColumnType::Float64 ? column->float64s[r] : column->float32s[r];
    }
};

// The type test runs when a cell is read, so a batch without rows does not reach it.
std::string_view code_at(const pq::Column& column, int64_t i) {
    if (column.type == pq::ColumnType::Utf8 || column.type == pq::ColumnType::LargeUtf8) return column.text(i);
    throw_runtime("股票代码列类型错误：期望StringArray或LargeStringArray类型");
}

// Column 0 is the date, column 1 the stock code, and exposure k is column 2 + k.
constexpr size_t kStyleFileColumns = 2 + kStyleCount;

// The date, the code and the 41 exposures; every column of a file too
// narrow for them, so that the batch check reports its width.
std::vector<int> style_columns(const pq::Schema& schema) {
    if (schema.fields.size() < kStyleFileColumns) return {};
    std::vector<int> columns(kStyleFileColumns);
    for (size_t c = 0; c < kStyleFileColumns; ++c) columns[c] = static_cast<int>(c);
    return columns;
}

// Appends the rows of one batch to the group of their date. Width and column types are checked
// before the row loop, so a bad batch adds nothing for those reasons. Batches must be passed one
// after another, since groups is changed without a lock; a date that spans batches keeps its rows
// in file order.
void process_batch_vectorized(const pq::Batch& batch, GroupingMap& groups) {
    if (batch.columns.size() < kStyleFileColumns)
        throw_runtime("风格数据列数不足：需要日期、股票代码和41个风格因子共43列，实际" +
                      std::to_string(batch.columns.size()) + "列");
    std::vector<int64_t> dates;
    dates.reserve(static_cast<size_t>(batch.rows));
    if (!read_dates(batch.columns[0], dates)) throw_runtime(kDateTypeError);
    std::array<StyleColumn, kStyleCount> styles;
    for (size_t k = 0; k < kStyleCount; ++k) {
        const pq::Column& column = batch.columns[2 + k];
        if (column.type != pq::ColumnType::Float64 && column.type != pq::ColumnType::Float32)
            throw_runtime("风格因子列" + std::to_string(k) + "类型错误：期望Float64或Float32");
        styles[k] = {&column};
    }
    const pq::Column& codes = batch.columns[1];
    for (int64_t i = 0; i < batch.rows; ++i) {
        StyleRow row;
        // The code is copied into the row, so the groups do not depend on the batch's text
        // storage.
        row.code = std::string(code_at(codes, i));
        for (size_t k = 0; k < kStyleCount; ++k) row.exposures[k] = styles[k].at(i);
        groups[dates[static_cast<size_t>(i)]].push_back(std::move(row));
    }
}

// Null cells were already turned into NaN by StyleColumn::at, so this one test covers both nulls
// and stored NaN values.
bool is_complete(const StyleRow& row) {
    return std::none_of(row.exposures.begin(), row.exposures.end(), [](double v) { return std::isnan(v); });
}

// The day of one date, or none when it is dropped (too few complete rows,
// or a matrix that cannot be inverted: `singular` is then set).
std::optional<IOOptimizedStyleDayData> convert_date(std::vector<StyleRow>& rows, bool& singular) {
    // A row with a missing exposure would turn the whole operator into NaN.
    std::erase_if(rows, [](const StyleRow& r) { return !is_complete(r); });
    // Counted after the incomplete rows are gone, so a date with enough rows in the file can still
    // be dropped.
    if (rows.size() < kMinStocksPerDate) return std::nullopt;
    try {
        // Moves the rows out of the group, so a date can be converted only once.
        return convert_date_data_optimized(std::move(rows));
    } catch (const Error&) {
        singular = true;
        return std::nullopt;
    }
}

// The days of every date, on the caller's pool; `stop` is looked at before
// each date (NeutralizationStopped once it is set).
void convert_groups(GroupingMap& groups, IOOptimizedStyleData& style, NeutralizationStop stop) {
    // One date's input and result. rows points into the grouping map, which must not gain or lose
    // entries while the slots are in use.
    struct Slot {
        int64_t date;
        std::vector<StyleRow>* rows;
        std::optional<IOOptimizedStyleDayData> day;
        bool singular = false;
    };
    std::vector<Slot> slots;
    slots.reserve(groups.size());
    for (auto& [date, rows] : groups) slots.push_back({date, &rows, std::nullopt});
    // Ten dates or fewer are converted on the calling thread, and only then is a line printed for
    // a matrix that could not be inverted; with more dates such a day is dropped silently.
    const bool few_dates = slots.size() <= 10;
    auto convert = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (stop && stop->load(std::memory_order_relaxed)) return;  // the pool's threads do not throw
            slots[i].day = convert_date(*slots[i].rows, slots[i].singular);
        }
    };
    if (few_dates) convert(0, slots.size());
    else parallel_for_current(slots.size(), convert);
    // After a stop the workers leave their remaining slots empty. Throwing here, before the slots
    // are moved into style.days, keeps a partial result from looking complete.
    end_if_stopped(stop);
    // The map is filled on the calling thread after the workers are done, so it needs no lock.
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
    // common_stocks runs a binary search on this list, so it must stay sorted; the duplicates come
    // from stocks present on several dates.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

}  // namespace

// Builds the matrix, the code list and the code lookup with one shared row index r, then derives
// the operator from the finished matrix. With 41 exposures, row 2 occupies elements 82 to 122.
// Rows must hold no NaN, which convert_date ensures by filtering first.
IOOptimizedStyleDayData convert_date_data_optimized(std::vector<StyleRow> rows) {
    IOOptimizedStyleDayData day;
    const size_t m = rows.size();
    day.stocks.reserve(m);
    day.style_matrix.reserve(m * kStyleCount);
    for (size_t r = 0; r < m; ++r) {
        day.style_matrix.insert(day.style_matrix.end(), rows[r].exposures.begin(), rows[r].exposures.end());
        // The code is copied into the map before the next line moves it away; swapping the two
        // lines would store emptied keys. If a code occurs twice on a date, the lookup leads to
        // the later row.
        day.stock_rows.insert_or_assign(rows[r].code, r);
        day.stocks.push_back(std::move(rows[r].code));
    }
    auto op = neutralization::compute_regression_operator(day.style_matrix, m, kStyleCount);
    // No operator means the matrix could not be inverted; convert_date catches this and drops the
    // date.
    if (!op) throw_runtime("风格因子矩阵不可逆，可能存在多重共线性");
    day.regression_operator = std::make_shared<const std::vector<double>>(std::move(*op));
    return day;
}

// Runs in stages: read the file, group the rows by date, convert the dates, then collect the stock
// codes. The stop is looked at between and within the stages, and nothing is returned unless all
// of them finish.
std::shared_ptr<const IOOptimizedStyleData> load_from_parquet_io_optimized(const std::string& path,
                                                                           NeutralizationStop stop) {
    const auto start = Clock::now();
    say("🔄 开始I/O优化版风格数据加载...\n");
    (void)file_paths::regular_or_missing(path, "打开风格数据文件失败: ");  // a missing file: the size's error
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec) throw_runtime("获取文件元数据失败: " + ec.message() + ", file=" + path);
    const double mib = static_cast<double>(size) / kMiB;
    say("📁 文件大小: %.2fMB\n", mib);
    end_if_stopped(stop);
    const BatchFile file = read_batches(path, "打开风格数据文件失败: ", style_columns, [&] { end_if_stopped(stop); });
    say("📊 读取完成: %lld行数据, %zu个批次\n", static_cast<long long>(file.rows), file.batches.size());

    GroupingMap groups;
    // Only a sizing guess of one date per 1000 rows: 5,000,000 rows reserve 5000 groups, and small
    // files reserve 100.
    groups.reserve(std::max<size_t>(100, static_cast<size_t>(file.rows) / 1000));
    const auto parse_start = Clock::now();
    for (const auto& batch : file.batches) {
        end_if_stopped(stop);
        process_batch_vectorized(batch, groups);
    }
    end_if_stopped(stop);
    say("⚡ 数据解析耗时: %.3fs\n", seconds_since(parse_start));

    auto style = std::make_shared<IOOptimizedStyleData>();
    const auto convert_start = Clock::now();
    convert_groups(groups, *style, stop);
    say("🔄 数据转换耗时: %.3fs\n", seconds_since(convert_start));
    if (style->days.empty()) throw_runtime("风格数据为空或所有日期的股票数量都少于12只");
    // Must follow the conversion, so that codes found only on dropped dates or in incomplete rows
    // stay out of the list.
    style->all_stocks = collect_all_stocks(*style);

    // Sums the rows of all days, so a stock counts once for each day it appears on.
    size_t stock_rows = 0;
    for (const auto& [date, day] : style->days) stock_rows += day.rows();
    const double total = seconds_since(start);
    say("✅ I/O优化版风格数据加载完成!\n");
    say("   📊 统计: %zu个交易日, %zu只股票\n", style->days.size(), stock_rows);
    say("   ⏱️  总耗时: %.3fs\n", total);
    say("   🚀 I/O速度: %.1fMB/s\n", mib / total);
    return style;
}

}  // namespace korvanta::io_neutralization
