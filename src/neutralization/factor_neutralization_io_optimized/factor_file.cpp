// Neutralisation of one factor file against the style data.

#include "neutralization/factor_neutralization_io_optimized.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <span>

#include "error.hpp"
#include "neutralization/factor_neutralization_io_optimized/parquet_io.hpp"
#include "neutralization/ranks.hpp"

namespace korvanta::io_neutralization {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// The factor file's rows: one date and one value per stock position.
struct FactorRows {
    // dates[i] belongs to values[i * n] through values[i * n + n - 1]. Rows keep the file's order
    // and are not merged by date, so a repeated date yields repeated output rows.
    std::vector<int64_t> dates;
    std::vector<double> values;  // rows x n, row-major, NaN where nothing is read
};

// Stock columns of the file's schema: the date column is the last one when
// it is named exactly "date", else the first.
struct FactorLayout {
    int date_column = 0;
    std::vector<std::string> names;          // per stock position, schema order
    // A name that occurs twice has two positions, and both point at its first column; the data of
    // the later column is not read.
    std::vector<int> position_columns;       // position -> first column of its name
    boost::unordered_flat_map<std::string, size_t, StringHash, StringEqual> position_of;  // last position
    std::vector<int> read_columns;           // the date column, then every Float64 position column once
    std::vector<int> batch_column;           // schema column -> its column in a read batch, or -1
};

// Example with fields date, A, B, A, all stocks Float64: the last field is not "date", so
// date_column is 0, names is {A, B, A}, position_columns {1, 2, 1}, position_of maps A to 2 and B
// to 1, read_columns is {0, 1, 2} and batch_column {0, 1, 2, -1}.
FactorLayout layout_of(const pq::Schema& schema) {
    FactorLayout layout;
    const int columns = static_cast<int>(schema.fields.size());
    // Without fields the index columns - 1 below would be out of range; neutralize_factor_file
    // rejects such a schema after the read.
    if (columns == 0) return layout;
    layout.date_column = schema.fields[static_cast<size_t>(columns - 1)].name == "date" ? columns - 1 : 0;
    boost::unordered_flat_map<std::string, int, StringHash, StringEqual> first_column;
    for (int c = 0; c < columns; ++c) {
        if (c == layout.date_column) continue;
        const std::string& name = schema.fields[static_cast<size_t>(c)].name;
        // emplace keeps the first column of a repeated name, while insert_or_assign on the next
        // line lets the last position win.
        first_column.emplace(name, c);
        layout.position_of.insert_or_assign(name, layout.names.size());
        layout.names.push_back(name);
    }
    for (const std::string& name : layout.names) layout.position_columns.push_back(first_column.at(name));
    // Only Float64 stock columns are read; the others stay NaN.
    layout.batch_column.assign(static_cast<size_t>(columns), -1);
    // Adds a column once and records its place. process_factor_batch_optimized indexes
    // batch.columns with that place, so batches must deliver the columns in the order of
    // read_columns.
    auto read = [&](int c) {
        if (layout.batch_column[static_cast<size_t>(c)] >= 0) return;
        layout.batch_column[static_cast<size_t>(c)] = static_cast<int>(layout.read_columns.size());
        layout.read_columns.push_back(c);
    };
    // The date column is requested whatever its type; the type is checked later by read_dates.
    read(layout.date_column);
    for (int c : layout.position_columns)
        if (schema.fields[static_cast<size_t>(c)].type == pq::ColumnType::Float64) read(c);
    return layout;
}

// Spreads the columns of one batch into a row-major block. The block starts as NaN, so null cells
// and positions without a readable column need no write of their own. With n = 3, row 1 of
// position 1 lands at index 1 * 3 + 1 = 4.
FactorRows process_factor_batch_optimized(const pq::Batch& batch, const FactorLayout& layout) {
    FactorRows out;
    if (!read_dates(batch.columns[static_cast<size_t>(layout.batch_column[static_cast<size_t>(layout.date_column)])],
                    out.dates))
        throw_runtime(kDateTypeError);
    const size_t n = layout.names.size();
    std::vector<std::pair<size_t, const pq::Column*>> readable;
    for (size_t p = 0; p < n; ++p) {
        // Positions that share a name resolve to the same batch column and so receive identical
        // values.
        const int c = layout.batch_column[static_cast<size_t>(layout.position_columns[p])];
        if (c >= 0) readable.emplace_back(p, &batch.columns[static_cast<size_t>(c)]);
    }
    const size_t rows = static_cast<size_t>(batch.rows);
    out.values.assign(rows * n, kNaN);
    for (auto [p, column] : readable)
        for (size_t i = 0; i < rows; ++i)
            if (!column->is_null(static_cast<int64_t>(i))) out.values[i * n + p] = column->float64s[i];
    return out;
}

// Converts the batches into slots numbered like the batches and joins them afterwards in that
// order, so the row order does not depend on how the pool schedules the work.
FactorRows rows_of(const BatchFile& file, const FactorLayout& layout) {
    std::vector<FactorRows> parts(file.batches.size());
    std::vector<std::string> errors(file.batches.size());
    auto convert = [&](size_t begin, size_t end) {
        for (size_t b = begin; b < end; ++b) {
            // An Error is stored as text in the batch's own slot instead of leaving the pool's
            // body; the join below raises it on the calling thread.
            try {
                parts[b] = process_factor_batch_optimized(file.batches[b], layout);
            } catch (const Error& e) {
                errors[b] = e.what();
            }
        }
    };
    // Fewer than five batches are converted on the calling thread, without the pool.
    if (file.batches.size() < 5) convert(0, file.batches.size());
    else parallel_for_current(file.batches.size(), convert);
    FactorRows all;
    for (size_t b = 0; b < parts.size(); ++b) {
        // Slots are checked in batch order, so with several failures the earliest batch decides
        // the message.
        if (!errors[b].empty()) throw_runtime(errors[b]);
        all.dates.insert(all.dates.end(), parts[b].dates.begin(), parts[b].dates.end());
        all.values.insert(all.values.end(), parts[b].values.begin(), parts[b].values.end());
    }
    return all;
}

// The file's stocks that occur in the style data, unique, in byte order.
std::vector<std::string> common_stocks(const FactorLayout& layout, const IOOptimizedStyleData& style) {
    // The binary search relies on style.all_stocks being sorted, which collect_all_stocks ensures.
    // The hash map yields its names in no fixed order, so the final sort is what makes the output
    // column order repeatable.
    std::vector<std::string> common;
    for (const auto& [name, position] : layout.position_of)
        if (std::binary_search(style.all_stocks.begin(), style.all_stocks.end(), name)) common.push_back(name);
    std::sort(common.begin(), common.end());
    return common;
}

// Residuals (rows x common, row-major), NaN where none was computed.
std::vector<double> residuals_of(const FactorRows& rows, size_t n, const std::vector<std::string>& common,
                                 const std::vector<size_t>& common_position, const IOOptimizedStyleData& style,
                                 NeutralizationStop stop) {
    // For each row, the stocks with both a style row and a factor value are ranked, beta is the
    // regression operator times the ranks, and the residual is rank minus exposures times beta.
    // stock[i] and style_row[i] lead from the i-th gathered stock back to its output column and
    // its row in the day's matrix.
    const size_t R = rows.dates.size(), C = common.size();
    std::vector<double> out(R * C, kNaN);
    // Without common stocks there is nothing to compute; the output then consists of the date
    // column alone.
    if (C == 0) return out;
    std::vector<size_t> stock, style_row;
    std::vector<double> values, ranks, beta(kStyleCount);
    std::vector<uint32_t> order;
    for (size_t d = 0; d < R; ++d) {
        end_if_stopped(stop);
        const IOOptimizedStyleDayData* day = style.find(rows.dates[d]);
        // A date missing from the style data keeps its NaN row, so it is still written, with
        // nulls.
        if (!day) continue;
        stock.clear();
        style_row.clear();
        values.clear();
        for (size_t k = 0; k < C; ++k) {
            // common is drawn from all style dates together, so a stock may be absent on this one;
            // row_of then gives -1, which must be tested before the cast to size_t.
            const ptrdiff_t r = day->row_of(common[k]);
            const double v = rows.values[d * n + common_position[k]];
            if (r < 0 || std::isnan(v)) continue;
            stock.push_back(k);
            style_row.push_back(static_cast<size_t>(r));
            values.push_back(v);
        }
        if (values.size() < kMinStocksPerDate) continue;
        // ordinal_ranks writes into ranks without resizing it, so the size must be set here; order
        // is resized by the callee.
        ranks.resize(values.size());
        neutralization::ordinal_ranks(values, ranks, order);
        // beta is reused from date to date and accumulated with +=, so it must start from zero.
        std::fill(beta.begin(), beta.end(), 0.0);
        // Only the operator columns of stocks that have a factor value on this date enter the sum.
        for (size_t i = 0; i < values.size(); ++i)
            for (size_t j = 0; j < kStyleCount; ++j) beta[j] += day->operator_at(j, style_row[i]) * ranks[i];
        for (size_t i = 0; i < values.size(); ++i) {
            const double* x = day->exposure_row(style_row[i]);
            double fit = 0.0;
            for (size_t j = 0; j < kStyleCount; ++j) fit += x[j] * beta[j];
            // Values 0.3, 0.1, 0.2 have ranks 3, 1, 2; if the fit of the first is 2.4, its
            // residual is 0.6. Stocks that were not gathered keep NaN.
            out[d * C + stock[i]] = ranks[i] - fit;
        }
    }
    return out;
}

// The output columns, one per common stock: residuals and validity bytes
// (a residual not computed is null).
struct OutputColumns {
    std::vector<double> values;  // C x R, column-major
    // Bytes rather than std::vector<bool>, whose packed bits could not be written by several
    // threads at once nor handed over through data().
    std::vector<uint8_t> valid;
};

// Transposes the residuals so that each stock's values are contiguous. With R = 3 and C = 2, date
// 1 of stock 1 moves from index 3 to index 4. The ranges split the stocks, so no two threads write
// the same element.
OutputColumns output_columns(size_t R, size_t C, const std::vector<double>& residuals) {
    OutputColumns out;
    out.values.resize(R * C);
    out.valid.resize(R * C);
    parallel_for_current(C, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k)
            for (size_t d = 0; d < R; ++d) {
                const double v = residuals[d * C + k];
                out.values[k * R + d] = v;
                out.valid[k * R + d] = !std::isnan(v);
            }
    });
    return out;
}

// Column k of the table takes the slice of R elements starting at k * R from both values and
// valid, so columns must have been built with the same R and the same stock order as common.
pq::WriteTable output_table(const FactorRows& rows, const std::vector<std::string>& common,
                            const OutputColumns& columns) {
    const size_t R = rows.dates.size();
    pq::WriteTable table{static_cast<int64_t>(R), {}};
    table.columns.reserve(common.size() + 1);
    // The output's date column comes first and is named "date", whatever the input called it, and
    // holds the dates widened to 64 bits.
    table.columns.push_back(pq::int64_column("date", rows.dates, /*nullable=*/false));
    for (size_t k = 0; k < common.size(); ++k)
        table.columns.push_back(pq::float64_column(common[k], std::span(columns.values).subspan(k * R, R), true,
                                                   columns.valid.data() + k * R));
    return table;
}

}  // namespace

// Reads the file, converts its batches to rows, restricts them to the stocks known to the style
// data, computes the residuals and writes them under the input's own file name in output_dir. The
// write is the last step, so an earlier failure or stop leaves the output untouched.
void neutralize_factor_file(const std::string& path, bool log_detailed, const IOOptimizedStyleData& style,
                            const std::string& output_dir, const file_paths::SweptFolder* swept,
                            NeutralizationStop stop) {
    const auto start = Clock::now();
    end_if_stopped(stop);
    // Filled inside read_batches by the column choice, before any batch is read; the conversion
    // needs the same layout that selected the columns.
    FactorLayout layout;
    const BatchFile file = read_batches(
        path, "打开因子文件失败 " + path + ": ",
        [&](const pq::Schema& schema) {
            layout = layout_of(schema);
            return layout.read_columns;
        },
        [&] { end_if_stopped(stop); });
    if (file.batches.empty()) throw_runtime("因子文件为空");
    // rows_of uses layout.date_column as an index into batch_column, which is empty for a schema
    // without fields.
    if (file.schema.fields.empty()) throw_runtime("因子文件没有任何列");
    end_if_stopped(stop);
    const FactorRows rows = rows_of(file, layout);
    const size_t n = layout.names.size();
    if (log_detailed) {
        const double secs = seconds_since(start);
        say("✅ I/O优化因子文件加载: %s, %zu行x%zu列, %.3fs, %.1fMB/s\n", file_name_of(path).c_str(), rows.dates.size(),
            n, secs, static_cast<double>(file.size) / kMiB / secs);
    }
    if (rows.dates.empty()) throw_runtime("因子数据为空：没有日期数据");
    if (n == 0) throw_runtime("因子数据为空：没有股票数据");

    const std::vector<std::string> common = common_stocks(layout, style);
    std::vector<size_t> common_position;
    // at() cannot miss, because common was taken from the keys of this same map.
    for (const std::string& code : common) common_position.push_back(layout.position_of.at(code));
    const std::vector<double> residuals = residuals_of(rows, n, common, common_position, style, stop);

    const fs::path input(path);
    // A path that ends in a separator has no file name, and the target would then be the output
    // directory itself.
    if (!input.has_filename()) throw_runtime("无效的文件名");
    const OutputColumns columns = output_columns(rows.dates.size(), common.size(), residuals);
    end_if_stopped(stop);  // the last look: a file begun to be written is finished
    write_parquet(output_table(rows, common, columns), fs::path(output_dir) / input.filename(), swept);
}

}  // namespace korvanta::io_neutralization
