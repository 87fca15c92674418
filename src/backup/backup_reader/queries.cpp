/*
 * Answers the table queries over a backup file. A query opens the path, sends a legacy backup down
 * its own route, and for a file with a header checks the record count before it builds a
 * RecordPass and runs it through emit_selected. That engine calls back twice: a size callback
 * grows the output buffers, then a row callback fills row j, so rows are placed by index and not
 * appended. Legacy results are instead loaded as TaskResult values first and turned into rows one
 * after another, with NaN where a result has no value. The stop signal is handed to the passes and
 * to the legacy loops alike.
 */
#include "backup/backup_reader/queries.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "core/utf8.hpp"

namespace korvanta::backup {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Kept = std::optional<std::vector<size_t>>;

// Pads every row to the widest one with NaN: rows of a legacy backup may
// hold different numbers of factor values.
// Looked at every so many results of a loop over a legacy backup's results.
void look_at(size_t i, ReadStop stop) {
    // The look comes at the end of each block, so index 0 never triggers it: with a block of 1000
    // it would come at i = 999, 1999 and so on, and a shorter loop runs through without one.
    if (i % kResultsBetweenLooks == kResultsBetweenLooks - 1) end_if_stopped(stop);
}

// The width has to be known before the block is sized, hence a first pass over the rows. Rows of 3
// and 5 values give width 5 and 10 cells, the first row ending in two NaNs. With no rows the width
// is 0 and nothing is written.
void fill_padded_factors(QueryTable& t, const std::vector<std::span<const float>>& rows, ReadStop stop) {
    size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.size());
    t.width = width;
    t.factors.resize(rows.size() * width);
    // Filling the whole block first means the copies below need not deal with the tail of a short
    // row.
    std::fill_n(t.factors.data(), rows.size() * width, kNaN);
    for (size_t i = 0; i < rows.size(); ++i) {
        look_at(i, stop);
        // Row i starts at i * width whatever its own length, and each float is widened to double
        // by the copy.
        std::copy(rows[i].begin(), rows[i].end(), t.factors.data() + i * width);
    }
}

// Appends the date and code of a legacy result (its code is valid UTF-8).
void add_legacy_key(QueryTable& t, const TaskResult& r) {
    // Taken before the date is appended, so the date and the code land at the same index. Callers
    // that append timestamps or factors do so once per call to keep the columns in step.
    const size_t i = t.dates.size();
    t.dates.push_back(r.date);
    t.codes.widen(utf8::code_point_count(r.code));
    t.codes.grow(i + 1);
    t.codes.set(i, r.code);
}

// Values of a result array: the width comes from the header, and for
// version 1 (whose 256 slots are padded with NaN up to the header's factor
// count) it is not bounded by the file's size. A table larger than the
// machine's memory is refused before anything is allocated.
size_t result_array_values(size_t rows, size_t width) {
    return table_cells_in_memory(rows, width, sizeof(double), "backup too large for memory", ErrorKind::Memory);
}

}  // namespace

QueryTable read_legacy_result_table(const std::string& path, const RecordFilter& filter, ReadStop stop) {
    bool empty = false;
    // The `empty` flag separates a file without content from one whose results were all filtered
    // out or unusable; the two get different errors, and the flag is tested first.
    std::vector<TaskResult> results =
        read_legacy_results(path, filter, kEnglishMessages, "Failed to read backup file: ", &empty, stop);
    if (empty) throw_value("Backup file is empty" + file_named(path));
    if (results.empty()) throw_value("No valid results found in backup file" + file_named(path));
    QueryTable t;
    t.rows = results.size();
    std::vector<std::span<const float>> rows;
    rows.reserve(t.rows);
    for (size_t i = 0; i < results.size(); ++i) {
        look_at(i, stop);
        const TaskResult& r = results[i];
        add_legacy_key(t, r);
        t.timestamps.push_back(r.timestamp);
        // Only a view of the result's factors: `results` must stay alive and unchanged until
        // fill_padded_factors has copied them.
        rows.emplace_back(r.facs);
    }
    fill_padded_factors(t, rows, stop);
    return t;
}

ResultArray read_result_array(const std::string& path, const RecordFilter& filter, ReadStop stop) {
    ResultArray out;
    const Opened opened = open_backup(path, kEnglishMessages);
    // A missing path is no error here: the caller gets the default Kind::Missing with no rows,
    // unlike the queries that go through open_existing.
    if (opened.kind == FileKind::Missing) return out;
    if (opened.kind == FileKind::Legacy) {
        out.kind = ResultArray::Kind::Legacy;
        out.legacy = read_legacy_result_table(path, filter, stop);
        return out;
    }
    if (counts_no_records(opened)) throw_value("No records found in backup file" + file_named(path));
    on_current_pool([&] {
        const RecordPass pass(opened, SizeRule::ByVersion, kEnglishMessages, kRecordWindowBytes, stop);
        const size_t n = pass.factor_count();
        // Three leading cells hold date, code and timestamp, so 5 factors make rows of 8 values
        // and row 2 starts at cell 16.
        const size_t width = n + 3;
        out.kind = ResultArray::Kind::Array;
        out.width = width;
        const auto size = [&](size_t rows, const RecordTable*, const Kept&) {
            out.values.grow(result_array_values(rows, width));
        };
        out.rows = emit_selected(pass, filter, size, [&](size_t j, const RecordRef& r) {
            // The pointer is worked out afresh for each record from the current buffer, since the
            // size callback grows that buffer and an older pointer might not survive it.
            double* row = out.values.data() + j * width;
            // Integers up to 2^53 in magnitude survive the conversion to double exactly; the same
            // holds for the timestamp below.
            row[0] = static_cast<double>(r.date());
            const std::optional<double> number = parse_code_number(r.code());
            // The code's text is tried as a number first. Only when that fails does a version 1
            // record fall back to its numeric code, while the other layouts get NaN.
            row[1] = number ? *number
                     : r.layout == Layout::V1 ? static_cast<double>(r.numeric_code())
                                              : kNaN;
            row[2] = static_cast<double>(r.timestamp());
            double* facs = row + 3;
            if (r.layout == Layout::V1) {
                // Three limits apply: what the record says it stores, the slots it physically has,
                // and the row's width. With n = 300, a record storing 10 yields 10 values and 290
                // NaNs; one claiming 400 is cut to its 256 slots and gets 44 NaNs. Dropping a
                // limit would read past the slots or write into the next row.
                const size_t stored = std::min<size_t>({r.stored_factor_count(), kV1FactorSlots, n});
                for (size_t k = 0; k < stored; ++k) facs[k] = r.factor_as_stored(k);
                for (size_t k = stored; k < n; ++k) facs[k] = kNaN;
            } else {
                for (size_t k = 0; k < n; ++k) facs[k] = r.factor_f32(k);
            }
        });
    });
    return out;
}

namespace {

constexpr const char* kChineseReadFailed = "无法读取备份文件: ";

// Opens a backup for the readers that insist on the file: FileNotFoundError
// for a missing path, nullopt for a legacy backup.
std::optional<Opened> open_existing(const std::string& path, const ReaderMessages& messages) {
    Opened opened = open_backup(path, messages);
    if (opened.kind == FileKind::Missing) throw_missing_file(messages.not_found, path);
    // Callers take nullopt as the sign to start again from the path with a legacy reader, so it
    // must not be used for a missing file.
    if (opened.kind == FileKind::Legacy) return std::nullopt;
    return opened;
}

// `what` is a message template with two placeholders, filled with the column first and the count
// second.
[[noreturn]] void throw_column_out_of_range(const char* what, size_t column, size_t count) {
    throw_value(format_message(what, {std::to_string(column), std::to_string(count)}));
}
constexpr const char* kColumnOutOfRange = "列索引 {} 超出范围，因子列数为 {}";

// Columns count from 0: with 5 factor columns, 4 passes and 5 is refused.
void check_column(size_t column, const Header& h) {
    if (column >= h.factor_count) throw_column_out_of_range(kColumnOutOfRange, column, h.factor_count);
}

// Legacy backups for the column queries: the passing results, and one value
// per result from `column` (NaN where a result holds fewer values), bounded
// by the first passing result.
QueryTable legacy_column(const std::string& path, size_t column, const RecordFilter& filter, ReadStop stop) {
    bool empty = false;
    const std::vector<TaskResult> results =
        read_legacy_results(path, filter, kChineseMessages, kChineseReadFailed, &empty, stop);
    if (empty) throw_value("备份文件为空" + file_named(path));
    if (results.empty()) throw_value("备份文件中没有找到有效结果" + file_named(path));
    // The first result that passes the filter sets the bound, so the same column can be accepted
    // under one filter and refused under another. If that result holds 3 values, column 3 is
    // refused even when a later one holds 10; column 2 is accepted and reads NaN from a later
    // result with only 2. The check for no results above keeps front() valid.
    if (column >= results.front().facs.size())
        throw_column_out_of_range(kColumnOutOfRange, column, results.front().facs.size());
    QueryTable t;
    t.rows = results.size();
    t.width = 1;
    for (size_t i = 0; i < results.size(); ++i) {
        look_at(i, stop);
        const TaskResult& r = results[i];
        add_legacy_key(t, r);
        t.factors.push_back(column < r.facs.size() ? r.facs[column] : kNaN);
    }
    return t;
}

// The filtered column readers scan versions 3 and 4 on the current pool and
// build a pool of at most 8 threads for the version 2 layout.
template <class F>
auto on_filtered_scan_pool(const Header& h, RecordWork work, F&& scan) {
    if (h.version == 3 || h.version == 4) return on_current_pool(scan);
    return on_capped_pool(8, h, work, kPoolErrorChinese, scan);
}

// Chooses the precision for records not in the V3 layout: the value as the file stores it, or
// passed through 32 bits. V3 factors are read as floats either way.
enum class V2Values { AsStored, Narrowed };

// The longest code text, in code points (at least 1), of the selected
// records of a piece.
size_t longest_code(const RecordTable& records, const Kept& kept, Threads threads, ReadStop stop) {
    // Starting from 1 keeps the text width nonzero when no record is selected or the codes are
    // empty.
    std::atomic<size_t> longest{1};
    emit_rows(
        records, kept,
        [&](size_t, const RecordRef& r) {
            const size_t w = utf8::code_point_count(r.code());
            size_t seen = longest.load(std::memory_order_relaxed);
            // A failed exchange reloads `seen`, so the loop retries only while this code is still
            // longer. If w is 6 and seen is 4 but another thread has just stored 8, the exchange
            // fails, seen becomes 8 and the loop ends. Relaxed order is enough, as the number
            // guards no other data.
            while (w > seen && !longest.compare_exchange_weak(seen, w, std::memory_order_relaxed)) {
            }
        },
        threads, 4096, stop);
    return longest.load();
}

// Dates, codes (and timestamps) of the selected records with factors
// first..first + width - 1 of each, in one C-ordered block.
QueryTable factor_rows(const RecordPass& pass, const RecordFilter& filter, size_t first, size_t width,
                       bool with_timestamps, V2Values v2, Threads threads = Threads::Pool) {
    QueryTable t;
    t.width = width;
    // Runs before the rows it makes room for are written. The codes are measured and widened
    // first, because the row callback may run on several threads and only sets slots, never
    // resizing the table.
    const auto size = [&](size_t rows, const RecordTable* records, const Kept& kept) {
        t.dates.grow(rows);
        if (records) t.codes.widen(longest_code(*records, kept, threads, pass.stop()));
        t.codes.grow(rows);
        if (with_timestamps) t.timestamps.grow(rows);
        // The multiplication is checked, so a product too large for size_t becomes a memory error
        // instead of a short buffer.
        t.factors.grow(checked_mul(rows, width, "backup too large for memory", ErrorKind::Memory));
    };
    const bool as_stored = v2 == V2Values::AsStored;
    t.rows = emit_selected(
        pass, filter, size,
        [&](size_t j, const RecordRef& r) {
            t.dates[j] = r.date();
            t.codes.set(j, r.code());
            if (with_timestamps) t.timestamps[j] = r.timestamp();
            double* row = t.factors.data() + j * width;
            if (r.layout == Layout::V3) {
                // Skips straight to the first wanted factor, 4 bytes each: with first = 2 the row
                // starts 8 bytes into the factors, and k = 1 reads bytes 12 to 15. Columns before
                // and after the range are not loaded.
                const uint8_t* p = r.p + kV3FactorOffset + 4 * first;
                for (size_t k = 0; k < width; ++k) row[k] = load_le<float>(p + 4 * k);
            } else if (as_stored) {
                for (size_t k = 0; k < width; ++k) row[k] = r.factor_as_stored(first + k);
            } else {
                for (size_t k = 0; k < width; ++k) row[k] = r.factor_f32(first + k);
            }
        },
        threads);
    return t;
}

// One value per selected record.
template <class Value>
ResultBuffer<double> column_values(const RecordPass& pass, const RecordFilter& filter, Value&& value,
                                   size_t grain = 1024) {
    // `value` is called from the pool's threads, so it must not change shared state; each call's
    // result goes to its own slot j.
    ResultBuffer<double> out;
    const auto size = [&](size_t rows, const RecordTable*, const Kept&) { out.grow(rows); };
    emit_selected(pass, filter, size, [&](size_t j, const RecordRef& r) { out[j] = value(r); }, Threads::Pool, grain);
    return out;
}

}  // namespace

std::optional<QueryTable> query_fast(const std::string& path, const RecordFilter& filter,
                                     std::optional<size_t> num_threads, ReadStop stop) {
    const std::optional<Opened> opened = open_existing(path, kEnglishMessages);
    // A legacy backup is read on the calling thread, and `num_threads` has no effect on it.
    if (!opened) return read_legacy_result_table(path, filter, stop);
    const auto read = [&]() -> std::optional<QueryTable> {
        if (counts_no_records(*opened)) return std::nullopt;
        const RecordPass pass(*opened, SizeRule::HeaderMustMatch, kEnglishMessages, kRecordWindowBytes, stop);
        return factor_rows(pass, filter, 0, pass.factor_count(), true, V2Values::Narrowed);
    };
    // No thread count and a count of 0 differ: the first runs on the current pool, the second goes
    // on to a dedicated pool of the default size.
    if (!num_threads) return on_current_pool(read);
    // 0 asks for the default count, the same as the process-wide pool's.
    const size_t threads = *num_threads == 0 ? pool::global_thread_count() : *num_threads;
    return on_dedicated_pool(read_threads(threads, opened->header, RecordWork::WholeRecord),
                             "Failed to create thread pool: ", read);
}

QueryTable query_single_column_with_filter(const std::string& path, size_t column, const RecordFilter& filter,
                                           ReadStop stop) {
    const std::optional<Opened> opened = open_existing(path, kChineseMessages);
    if (!opened) return legacy_column(path, column, filter, stop);
    // Tested before the column, so a backup whose header counts no records gives an empty table
    // even for a column that is out of range.
    if (counts_no_records(*opened)) return {};
    check_column(column, opened->header);
    // Settles a wrong record size on the calling thread, before a pool is chosen or built for the
    // scan.
    check_record_size(*opened, SizeRule::HeaderMustMatch, kChineseMessages);
    const auto scan = [&] {
        const RecordPass pass(*opened, SizeRule::HeaderMustMatch, kChineseMessages, kRecordWindowBytes, stop);
        return factor_rows(pass, filter, column, 1, false, V2Values::Narrowed);
    };
    return on_filtered_scan_pool(opened->header, RecordWork::OneValue, scan);
}

QueryTable query_single_column(const std::string& path, size_t column, bool use_single_thread, ReadStop stop) {
    const std::optional<Opened> opened = open_existing(path, kChineseMessages);
    if (!opened) return legacy_column(path, column, RecordFilter{}, stop);
    // Only the single-threaded scan reads the mapping front to back, so the hint is left out when
    // several threads share the work.
    if (use_single_thread) opened->map.advise_sequential();
    if (counts_no_records(*opened)) return {};
    check_column(column, opened->header);
    const auto scan = [&](Threads threads) {
        const RecordPass pass(*opened, SizeRule::HeaderMustMatch, kChineseMessages, kRecordWindowBytes, stop);
        return factor_rows(pass, RecordFilter{}, column, 1, false, V2Values::AsStored, threads);
    };
    // Threads::Caller reaches both the code measuring and the row writing in factor_rows, and no
    // pool is built.
    if (use_single_thread) return scan(Threads::Caller);
    return on_capped_pool(16, opened->header, RecordWork::OneValue, kPoolErrorChinese,
                          [&] { return scan(Threads::Pool); });
}

ResultBuffer<double> query_factor_only(const std::string& path, size_t column, const RecordFilter& filter,
                                       ReadStop stop) {
    const std::optional<Opened> opened = open_existing(path, kChineseMessages);
    // The legacy reader builds dates and codes as well; only the factors are moved out and the
    // rest is dropped with the temporary table.
    if (!opened) return std::move(legacy_column(path, column, filter, stop).factors);
    if (counts_no_records(*opened)) return {};
    check_column(column, opened->header);
    check_record_size(*opened, SizeRule::HeaderMustMatch, kChineseMessages);
    const auto scan = [&] {
        const RecordPass pass(*opened, SizeRule::HeaderMustMatch, kChineseMessages, kRecordWindowBytes, stop);
        return column_values(pass, filter, [&](const RecordRef& r) { return double(r.factor_f32(column)); });
    };
    return on_filtered_scan_pool(opened->header, RecordWork::OneValue, scan);
}

ResultBuffer<double> query_factor_only_ultra_fast(const std::string& path, size_t column, ReadStop stop) {
    const std::optional<Opened> opened = open_existing(path, kChineseMessages);
    // The empty filter selects every result, and the path is opened again there, so legacy errors
    // and column bounds match those of query_factor_only.
    if (!opened) return query_factor_only(path, column, RecordFilter{}, stop);
    opened->map.advise_sequential();
    if (counts_no_records(*opened)) return {};
    check_column(column, opened->header);
    return on_capped_pool(16, opened->header, RecordWork::OneFixedValue, kPoolErrorChinese, [&] {
        const RecordPass pass(*opened, SizeRule::HeaderMustMatch, kChineseMessages, kRecordWindowBytes, stop);
        // Every record, no filter: each slot is written by its own piece.
        return column_values(
            pass, RecordFilter{}, [&](const RecordRef& r) { return r.factor_as_stored(column); }, 4096);
    });
}

QueryTable query_columns_range(const std::string& path, size_t column_start, size_t column_end,
                               const RecordFilter& filter, ReadStop stop) {
    const std::optional<Opened> opened = open_existing(path, kChineseMessages);
    if (!opened) {
        bool empty = false;
        const std::vector<TaskResult> results =
            read_legacy_results(path, filter, kChineseMessages, kChineseReadFailed, &empty, stop);
        QueryTable t;
        std::vector<std::span<const float>> rows;
        for (size_t i = 0; i < results.size(); ++i) {
            look_at(i, stop);
            const TaskResult& r = results[i];
            // Such a result gets no row at all, not a row of NaN. The skip also guarantees at
            // least one factor below, so size() - 1 cannot wrap.
            if (column_start >= r.facs.size()) continue;  // nothing of the range
            add_legacy_key(t, r);
            // Turns the inclusive end into an exclusive one, clipped to the result's own length:
            // columns 2 to 9 of a result with 6 factors give end = 6 and 4 values. Taking the
            // minimum before adding 1 keeps a huge column_end from overflowing.
            const size_t end = std::min(column_end, r.facs.size() - 1) + 1;
            rows.push_back(std::span<const float>(r.facs).subspan(column_start, end - column_start));
        }
        // Counted from the rows kept, since skipped results make this smaller than results.size().
        t.rows = rows.size();
        fill_padded_factors(t, rows, stop);
        return t;
    }
    const Header& h = opened->header;
    if (counts_no_records(*opened)) return {};
    // With a header, both ends must lie inside the factor count and neither is clipped, unlike the
    // legacy branch, where a range running past a result's factors is shortened.
    if (column_start >= h.factor_count)
        throw_column_out_of_range("起始列索引 {} 超出范围，因子列数为 {}", column_start, h.factor_count);
    if (column_end >= h.factor_count)
        throw_column_out_of_range("结束列索引 {} 超出范围，因子列数为 {}", column_end, h.factor_count);
    return on_current_pool([&] {
        const RecordPass pass(*opened, SizeRule::HeaderMustMatch, kChineseMessages, kRecordWindowBytes, stop);
        // Both ends are included, hence the + 1: columns 3 to 5 make rows of 3 values.
        return factor_rows(pass, filter, column_start, column_end - column_start + 1, false, V2Values::Narrowed);
    });
}

}  // namespace korvanta::backup
