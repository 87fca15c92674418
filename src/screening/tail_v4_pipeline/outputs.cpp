/*
 * Collects the screening results of many tasks and writes them as JSON summaries and NumPy arrays.
 * Task results are merged into four row lists and four maps of IC records, one of each per stage
 * and gap; the final write then walks both groups in a fixed order, building each file's bytes in
 * memory before writing them. Failures while writing come back as a text made of a fixed prefix
 * and the system's message, and the first one ends the run of files, leaving those already written
 * in place. The path check uses the same names and prefixes as the writers and is meant to be
 * called before them.
 */
#include "screening/tail_v4_pipeline/outputs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>

#include "core/file_paths.hpp"
#include "core/numeric.hpp"

namespace korvanta::screening {

namespace {

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        // Where char is signed, a UTF-8 byte would be negative and fall into the control-character
        // branch below; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_summary(std::string& out, const SummaryRowRecord& s) {
    // Keys are written without escaping, so they must be plain literals.
    auto key = [&](const char* k) { out += '"', out += k, out += "\":"; };
    auto num = [&](const char* k, double v) { key(k), out += json_number(v), out += ','; };
    out += '{';
    key("factor_name"), append_json_string(out, s.factor_name), out += ',';
    key("stage"), append_json_string(out, s.stage), out += ',';
    key("gap"), out += std::to_string(s.gap), out += ',';
    key("source_factor"), append_json_string(out, s.source_factor), out += ',';
    num("IC_mean", s.IC_mean);
    num("IR", s.IR);
    num("annualized_return", s.annualized_return);
    num("sharpe_ratio", s.sharpe_ratio);
    num("max_drawdown", s.max_drawdown);
    key("date_size"), out += std::to_string(s.date_size), out += ',';
    num("ratio_mean", s.ratio_mean);
    num("hedge_annualized_return", s.hedge_annualized_return);
    num("hedge_annualized_sharpe_ratio", s.hedge_annualized_sharpe_ratio);
    // Written without `num`, which would leave a comma before the closing brace. A field added
    // after this one has to move that exception along.
    key("hedge_max_drawdown"), out += json_number(s.hedge_max_drawdown);
    out += '}';
}

// NumPy .npy 1.0: header padded with spaces so the data starts at a multiple of 64.
std::string npy_bytes(const char* descr, const std::string& shape, const void* data, size_t bytes) {
    std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // Counts the 8 bytes of magic and version, the 2 length bytes and the final newline. Descr
    // "<f4" with shape "(2, 3)" gives a 59-byte header, so 70 in all; 58 spaces bring it to 128.
    // The outer % 64 below yields no padding when the sum is already a multiple.
    const size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    // The explicit length keeps the version's trailing zero byte, at which a plain C string would
    // end.
    std::string out("\x93NUMPY\x01\x00", 8);
    // The header length, low byte first, in two bytes: format 1.0 allows at most 65535.
    out += static_cast<char>(header.size() & 0xff);
    out += static_cast<char>(header.size() >> 8);
    out += header;
    // The data is copied as it lies in memory, so `descr` has to name the host's byte order.
    out.append(static_cast<const char*>(data), bytes);
    return out;
}

std::optional<std::string> write_with(const std::filesystem::path& path, const std::string& bytes,
                                      const char* open_text, const char* write_text) {
    if (auto err = write_file_bytes(path, bytes)) return (err->at_open ? open_text : write_text) + err->text;
    return std::nullopt;
}

std::optional<std::string> create_parent(const std::filesystem::path& path, const char* text) {
    std::error_code ec;
    // A bare file name has no parent; `ec` then stays clear and nothing is created.
    if (path.has_parent_path()) ec = file_paths::make_folders(path.parent_path().string());
    if (ec) return text + ec.message();
    return std::nullopt;
}

}  // namespace

// Takes the result by value so that its rows and records can be moved out. The order of calls
// matters: it sets the row order in the summaries and which of two IC records with the same name
// is kept.
void merge_task(AggregatedCandidates& agg, TailTaskResult t) {
    auto append = [](std::vector<SummaryRowRecord>& to, std::vector<SummaryRowRecord>& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    auto insert = [](IcMap& to, std::vector<IcRecord>& from) {
        for (IcRecord& ic : from) {
            // Copied first, because the record that holds the name is itself moved in the same
            // call.
            std::string name = ic.factor_name;
            to.insert_or_assign(std::move(name), std::move(ic));
        }
    };
    append(agg.rolled_gap1_rows, t.raw_summary_gap1);
    append(agg.rolled_gap5_rows, t.raw_summary_gap5);
    append(agg.neu_gap1_rows, t.neu_summary_gap1);
    append(agg.neu_gap5_rows, t.neu_summary_gap5);
    insert(agg.rolled_gap1_ic, t.raw_ic_gap1);
    insert(agg.rolled_gap5_ic, t.raw_ic_gap5);
    insert(agg.neu_gap1_ic, t.neu_ic_gap1);
    insert(agg.neu_gap5_ic, t.neu_ic_gap5);
}

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    // Zero lies below the plain range and would otherwise come out as "0e0"; the sign of a
    // negative zero is kept.
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // code below only rearranges them: 1234.5 arrives as 1.2345e+03 and is split into the digits
    // 12345 and the exponent 3.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const size_t e = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exp = std::stoi(sci.substr(e + 1));
    std::string out = negative ? "-" : "";
    const double mag = std::abs(v);
    if (mag >= 1e-5 && mag < 1e16) {
        if (exp >= 0) {
            const size_t int_len = static_cast<size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                // 1200 has digits 12 and exponent 3, so two zeros fill the four integer places:
                // "1200.0".
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                // 1234.5 is cut after exp + 1 = 4 digits.
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            // 0.00012 has digits 12 and exponent -4, so three zeros follow the point.
            out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
        }
        return out;
    }
    // Exponents carry no plus sign or leading zero: 1.5e-07 becomes "1.5e-7", and 1e16 becomes
    // "1e16".
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append("e").append(std::to_string(exp));
    return out;
}

// No rows still give a valid file, "[]".
std::optional<std::string> write_summary_json(const std::filesystem::path& path,
                                              const std::vector<SummaryRowRecord>& rows) {
    if (auto err = create_parent(path, "创建 metrics 目录失败: ")) return err;
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        append_summary(out, rows[i]);
    }
    out += ']';
    return write_with(path, out, "创建 summary json 失败: ", "写 summary json 失败: ");
}

std::optional<std::string> write_ic_outputs(const std::filesystem::path& matrix_path,
                                            const std::filesystem::path& names_path,
                                            const std::filesystem::path& dates_path, const IcMap& ics) {
    // Only the matrix's folder is created; the names and dates files must go there too or to a
    // folder that exists.
    if (auto err = create_parent(matrix_path, "创建 ic 目录失败: ")) return err;
    std::vector<const IcRecord*> records;
    for (const auto& [name, ic] : ics) records.push_back(&ic);
    // The map has no useful order, so sorting by name makes the columns repeatable. Column n of
    // the matrix and entry n of the names file both come from records[n].
    std::sort(records.begin(), records.end(),
              [](const IcRecord* a, const IcRecord* b) { return a->factor_name < b->factor_name; });
    std::vector<int32_t> dates;
    for (const IcRecord* r : records) dates.insert(dates.end(), r->dates.begin(), r->dates.end());
    std::sort(dates.begin(), dates.end());
    // The matrix rows are the sorted union of all records' dates; a record without a value on one
    // of them keeps NaN there.
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    const size_t T = dates.size(), N = records.size();
    std::vector<float> matrix(checked_mul(T, N), std::numeric_limits<float>::quiet_NaN());
    for (size_t n = 0; n < N; ++n) {
        const IcRecord& r = *records[n];
        for (size_t k = 0; k < std::min(r.dates.size(), r.values.size()); ++k) {
            // The search always hits, since each record's dates went into the union. With the
            // union 3, 5, 8 and two records, date 5 of record 1 goes to row 1, cell 1 * 2 + 1 = 3.
            // A date repeated within a record keeps its last value.
            const size_t t = static_cast<size_t>(std::lower_bound(dates.begin(), dates.end(), r.dates[k]) - dates.begin());
            matrix[t * N + n] = r.values[k];
        }
    }
    std::string shape2 = "(";
    shape2.append(std::to_string(T)).append(", ").append(std::to_string(N)).append(")");
    if (auto err = write_with(matrix_path, npy_bytes("<f4", shape2, matrix.data(), matrix.size() * 4), "写 ic npy 失败: ",
                              "写 ic npy 失败: "))
        return err;
    std::string names = "[";
    for (size_t n = 0; n < N; ++n) {
        if (n) names += ',';
        append_json_string(names, records[n]->factor_name);
    }
    names += ']';
    if (auto err = write_with(names_path, names, "创建 ic names json 失败: ", "写 ic names json 失败: ")) return err;
    std::string shape1 = "(";
    // The trailing comma makes the shape a one-element Python tuple.
    shape1.append(std::to_string(T)).append(",)");
    return write_with(dates_path, npy_bytes("<i4", shape1, dates.data(), dates.size() * 4), "写 ic dates npy 失败: ",
                      "写 ic dates npy 失败: ");
}

namespace {

// Matched by position with `summaries` in write_aggregated_outputs, whose loop runs over this
// array's length: a name added here needs its row list at the same index there.
constexpr const char* kSummaryFiles[] = {"summary_rolled_gap1_candidates.json", "summary_rolled_gap5_candidates.json",
                                         "summary_neu_gap1_candidates.json", "summary_neu_gap5_candidates.json"};
// Paired by position with `ic_sets` in the same way.
constexpr const char* kIcStems[] = {"ic_rolled_gap1", "ic_rolled_gap5", "ic_neu_gap1", "ic_neu_gap5"};

// Shared by the writer and the path check so that both mean the same file, for example
// ic_ts/ic_neu_gap5_names.json.
std::filesystem::path ic_file(const std::filesystem::path& cache_root, const char* stem, const char* tail) {
    return cache_root / "ic_ts" / (std::string(stem) + tail);
}

}  // namespace

std::optional<std::string> write_aggregated_outputs(const std::filesystem::path& cache_root,
                                                    const AggregatedCandidates& agg) {
    const std::vector<SummaryRowRecord>* summaries[] = {&agg.rolled_gap1_rows, &agg.rolled_gap5_rows,
                                                        &agg.neu_gap1_rows, &agg.neu_gap5_rows};
    for (size_t i = 0; i < std::size(kSummaryFiles); ++i)
        if (auto err = write_summary_json(cache_root / "metrics" / kSummaryFiles[i], *summaries[i])) return err;
    const IcMap* ic_sets[] = {&agg.rolled_gap1_ic, &agg.rolled_gap5_ic, &agg.neu_gap1_ic, &agg.neu_gap5_ic};
    for (size_t i = 0; i < std::size(kIcStems); ++i) {
        const char* stem = kIcStems[i];
        if (auto err = write_ic_outputs(ic_file(cache_root, stem, ".npy"), ic_file(cache_root, stem, "_names.json"),
                                        ic_file(cache_root, stem, "_dates.npy"), *ic_sets[i]))
            return err;
    }
    return std::nullopt;
}

// The helpers' results are dropped, so a refusal can reach the caller only as an exception, unlike
// the writers' returned texts.
void refuse_unusable_output_paths(const std::filesystem::path& cache_root) {
    (void)file_paths::folder_or_missing((cache_root / "metrics").string(), "创建 metrics 目录失败: ");
    (void)file_paths::folder_or_missing((cache_root / "ic_ts").string(), "创建 ic 目录失败: ");
    for (const char* file : kSummaryFiles)
        (void)file_paths::regular_or_missing((cache_root / "metrics" / file).string(), "创建 summary json 失败: ");
    // Each tail goes with the text write_ic_outputs uses when that file cannot be opened, so an
    // early refusal begins like the late failure. Four stems with three tails make twelve paths.
    const std::pair<const char*, const char*> ic_files[] = {
        {".npy", "写 ic npy 失败: "}, {"_names.json", "创建 ic names json 失败: "}, {"_dates.npy", "写 ic dates npy 失败: "}};
    for (const char* stem : kIcStems)
        for (const auto& [tail, refusal] : ic_files)
            (void)file_paths::regular_or_missing(ic_file(cache_root, stem, tail).string(), refusal);
}

}  // namespace korvanta::screening
