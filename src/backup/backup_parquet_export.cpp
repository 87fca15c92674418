#include "backup/backup_parquet_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "backup/backup_reader.hpp"
#include "core/child_process.hpp"
#include "core/parquet_writer.hpp"
#include "core/pool.hpp"
#include "core/quoted.hpp"
#include "error.hpp"

namespace korvanta::backup {

namespace {

// The keys and value of every row of one cached column.
struct Rows {
    std::vector<int64_t> dates;
    std::vector<uint16_t> code_ids;
    std::vector<double> values;
};

void require(std::span<const uint8_t> bytes, uint64_t needed, const char* what, const std::string& path) {
    if (bytes.size() < needed)
        throw_value(std::string(what) + " 长度不足: 需要 " + std::to_string(needed) + " 字节，实际 " +
                    std::to_string(bytes.size()) + " 字节" + file_named(path));
}

// The keys come from the checked cache: every id lies in its dictionary.
std::optional<std::string> read_generation2(const CheckedCache& cache, const ColumnPosition& pos, Rows& rows) {
    const uint64_t n = cache.manifest.record_count;
    try {
        rows.values = read_factor_from_v2_block_file(block_path(cache.dir, pos.block), n, pos.width, pos.column, {},
                                                     cache.block_file(pos.block));
    } catch (const SystemError& e) {
        return e.what();  // a block that cannot be read: this factor's failure
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::IO) throw;  // damage: the whole export's
        return e.what();
    }
    rows.dates.resize(n);
    rows.code_ids.resize(n);
    for (uint64_t r = 0; r < n; ++r) {
        rows.dates[r] = cache.dates[load_le<uint16_t>(cache.meta.data() + 4 * r)];
        rows.code_ids[r] = load_le<uint16_t>(cache.meta.data() + 4 * r + 2);
    }
    return std::nullopt;
}

// The cells of a generation-1 block open at `fd` (its metadata `st`).
std::optional<std::string> read_v1_cells(const CheckedCache& cache, const ColumnPosition& pos, int fd,
                                         const struct stat& st, const std::string& path, Rows& rows) {
    const uint64_t n = cache.manifest.record_count;
    MappedFile block;
    if (st.st_size > 0)
        if (int e = block.map(fd, static_cast<size_t>(st.st_size), path))
            return "映射块文件失败: " + proc::os_error_text(e) + file_named(path);
    const std::span<const uint8_t> cells = block.bytes();
    rows.dates.resize(n);
    rows.code_ids.resize(n);
    rows.values.resize(n);
    for (uint64_t r = 0; r < n; ++r) {
        rows.dates[r] = load_le<int64_t>(cache.meta.data() + 12 * r);
        // Below the code count, which the check holds to 16 bits.
        rows.code_ids[r] = static_cast<uint16_t>(load_le<uint32_t>(cache.meta.data() + 12 * r + 8));
        const uint64_t at = 8 * (r * pos.width + pos.column);
        require(cells, at + 8, "块文件", path);
        rows.values[r] = load_le<double>(cells.data() + at);
    }
    if (block.changed()) return block.changed_text();
    return std::nullopt;
}

std::optional<std::string> read_generation1(const CheckedCache& cache, const ColumnPosition& pos, Rows& rows) {
    const std::string path = block_path(cache.dir, pos.block);
    struct stat st {};
    if (const proc::Fd* held = cache.block_file(pos.block)) {
        // As the check opened it: its bytes, whatever a switch did since.
        if (::fstat(held->get(), &st) != 0) return "打开块文件失败: " + proc::os_error_text(errno) + file_named(path);
        return read_v1_cells(cache, pos, held->get(), st, path, rows);
    }
    proc::Fd fd;
    try {
        // Never waits on a pipe put at the block's name: it is refused.
        fd = file_paths::open_without_waiting(path, O_RDONLY, "打开块文件失败: ", &st);
    } catch (const Error& e) {
        return e.what() + file_named(path);
    }
    if (!fd) return "打开块文件失败: " + proc::os_error_text(errno) + file_named(path);
    return read_v1_cells(cache, pos, fd.get(), st, path, rows);
}

template <class T>
std::vector<T> sorted_distinct(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

template <class T>
size_t position_in(const std::vector<T>& sorted, T value) {
    return static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
}

// The writer's own texts do not name the file it writes (a descriptor of a
// scratch file beside it): the steps that write name the file it becomes.
std::string write_failure_text(const parquet_out::WriteFailure& f, const std::string& path) {
    using parquet_out::WriteStep;
    switch (f.step) {
        case WriteStep::Batch: return "构建 RecordBatch 失败: " + f.detail;
        case WriteStep::Create: return "创建文件 " + path + " 失败: " + f.detail;
        case WriteStep::Writer: return "创建 ArrowWriter 失败: " + f.detail + file_named(path);
        case WriteStep::Write: return "写入 parquet 失败: " + f.detail + file_named(path);
        case WriteStep::Close: return "关闭 parquet 失败: " + f.detail + file_named(path);
    }
    return f.detail;
}

// Why the column cannot be exported under `name`, before anything is read.
std::optional<std::string> export_refusal(const CacheManifest& m, uint64_t column, const std::string& name) {
    // The name becomes a file name: it must not leave the output directory.
    if (auto problem = parquet_out::file_name_problem(name)) return *problem + ": " + text::debug_quoted(name);
    if (column >= m.factor_count)
        return "列索引 " + std::to_string(column) + " 超出范围 " + std::to_string(m.factor_count);
    return std::nullopt;
}

}  // namespace

std::string backup_export_column_name(const std::string& code_text) {
    if (code_text.empty()) return code_text;
    switch (code_text.front()) {
        case '0':
        case '3': return code_text + ".SZ";
        case '4':
        case '8': return code_text + ".BJ";
        case '6':
        case '9': return code_text + ".SH";
        default: return code_text;
    }
}

std::optional<std::string> export_single_column(const CheckedCache& cache, const CodeTexts& codes, uint64_t column,
                                                const std::string& name, const std::string& output_dir,
                                                const file_paths::SweptFolder* swept) {
    const CacheManifest& m = cache.manifest;
    if (auto refusal = export_refusal(m, column, name)) return refusal;
    const ColumnPosition pos = column_position(m, column);
    Rows rows;
    if (auto e = m.is_generation2() ? read_generation2(cache, pos, rows) : read_generation1(cache, pos, rows))
        return e;

    const std::vector<int64_t> dates = sorted_distinct(rows.dates);
    const std::vector<uint16_t> ids = sorted_distinct(rows.code_ids);
    const size_t D = dates.size();
    // Column j of the grid holds code ids[j]; the last row of a cell wins.
    std::vector<double> grid(D * ids.size(), std::numeric_limits<double>::quiet_NaN());
    for (size_t r = 0; r < rows.values.size(); ++r)
        grid[position_in(ids, rows.code_ids[r]) * D + position_in(dates, rows.dates[r])] = rows.values[r];
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (uint16_t id : ids) {
        const auto it = codes.find(id);
        names.push_back(backup_export_column_name(it != codes.end() ? it->second : std::to_string(id)));
    }
    const std::string path = output_dir + "/" + name + ".parquet";
    if (auto f = parquet_out::write_wide_table(path, dates, names, grid, swept)) return write_failure_text(*f, path);
    return std::nullopt;
}

file_paths::SweptFolder sweep_export_folder(const std::string& output_dir, std::span<const std::string> names) {
    // One pass over the folder for the leftovers of all the names' files.
    std::vector<std::string> outputs;
    for (const std::string& name : names)
        if (!parquet_out::file_name_problem(name)) outputs.push_back(name + ".parquet");
    return file_paths::SweptFolder(output_dir, pq::kReplacingInfix, outputs);
}

std::vector<std::string> export_columns(std::span<const ExportItem> items, const CheckedCache& cache,
                                        const CodeTexts& codes,
                                        const std::string& output_dir, const file_paths::SweptFolder& swept,
                                        const std::atomic<bool>* stop) {
    std::vector<std::optional<std::string>> outcomes(items.size());
    pool::parallel_for(items.size(), 1, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (stop && stop->load(std::memory_order_relaxed)) return;
            outcomes[i] =
                export_single_column(cache, codes, items[i].column, items[i].name, output_dir, &swept);
        }
    });
    std::vector<std::string> failures;
    for (size_t i = 0; i < items.size(); ++i)
        if (outcomes[i]) failures.push_back(items[i].name + ": " + *outcomes[i]);
    return failures;
}

}  // namespace korvanta::backup
