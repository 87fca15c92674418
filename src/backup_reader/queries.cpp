/*
 * Loads a backup file into in-memory tables. read_result_array opens the file and lets the
 * detected kind choose the route: a legacy file goes to read_legacy_result_table, which reads the
 * path again by itself. For other kinds it builds a record table, applies the filter, sizes the
 * output once and fills one row per kept record. A missing file is a normal result there, while a
 * file without records raises an error.
 */
#include "backup_reader/queries.hpp"

#include <cmath>
#include <limits>

#include "core/numeric.hpp"

namespace korvanta::backup {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pads every row to the widest one with NaN: rows of a legacy backup may
// hold different numbers of factor values.
void fill_padded_factors(QueryTable& t, const std::vector<TaskResult>& results,
                         const std::vector<std::pair<size_t, size_t>>& ranges) {
    // Rows of 3 and 5 factors give width 5, and the shorter row keeps NaN in its last two cells.
    // Entry i of ranges is the half-open slice of results[i].facs to copy, so both vectors must
    // stay in the same order.
    size_t width = 0;
    for (auto [begin, end] : ranges) width = std::max(width, end - begin);
    t.width = width;
    t.factors.assign(ranges.size() * width, kNaN);
    for (size_t i = 0; i < ranges.size(); ++i) {
        const auto [begin, end] = ranges[i];
        for (size_t k = begin; k < end; ++k) t.factors[i * width + (k - begin)] = results[i].facs[k];
    }
}

}  // namespace

QueryTable read_legacy_result_table(const std::string& path, const RecordFilter& filter) {
    bool empty = false;
    std::vector<TaskResult> results =
        read_legacy_results(path, filter, kEnglishMessages, "Failed to read backup file: ", &empty);
    if (empty) throw_value("Backup file is empty");
    if (results.empty()) throw_value("No valid results found in backup file");
    QueryTable t;
    t.rows = results.size();
    std::vector<std::pair<size_t, size_t>> ranges;
    ranges.reserve(t.rows);
    for (auto& r : results) {
        t.dates.push_back(r.date);
        t.codes.push_back(r.code);
        t.timestamps.push_back(r.timestamp);
        ranges.emplace_back(0, r.facs.size());
    }
    fill_padded_factors(t, results, ranges);
    return t;
}

ResultArray read_result_array(const std::string& path, const RecordFilter& filter) {
    ResultArray out;
    const Opened opened = open_backup(path, kEnglishMessages);
    // The default kind is Missing, so an untouched out tells the caller that there is no file.
    if (opened.kind == FileKind::Missing) return out;
    if (opened.kind == FileKind::Legacy) {
        out.kind = ResultArray::Kind::Legacy;
        out.legacy = read_legacy_result_table(path, filter);
        return out;
    }
    if (opened.header.record_count == 0) throw_value("No records found in backup file");
    on_current_pool([&] {
        const RecordTable table = make_table(opened, SizeRule::ByVersion, kEnglishMessages);
        const auto kept = select_records(table, filter);
        const size_t n = table.factor_count;
        const size_t width = n + 3;
        out.kind = ResultArray::Kind::Array;
        out.rows = selected_count(table, kept);
        out.width = width;
        // The buffer must reach its final size before emit_rows, because the callback writes into
        // it through raw pointers.
        out.values.resize(checked_mul(out.rows, width, "backup too large for memory", ErrorKind::Memory));
        emit_rows(table, kept, [&](size_t j, const RecordRef& r) {
            double* row = out.values.data() + j * width;
            row[0] = static_cast<double>(r.date());
            const std::optional<double> number = parse_code_number(r.code());
            // A code that parses as a number wins; otherwise a V1 record falls back on its numeric
            // code, and other layouts get NaN.
            row[1] = number ? *number
                     : r.layout == Layout::V1 ? static_cast<double>(r.numeric_code())
                                              : kNaN;
            row[2] = static_cast<double>(r.timestamp());
            double* facs = row + 3;
            if (r.layout == Layout::V1) {
                // With n = 5 and 3 stored factors, facs[3] and facs[4] become NaN. Clamping to n
                // keeps the writes inside this row.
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

}  // namespace korvanta::backup
