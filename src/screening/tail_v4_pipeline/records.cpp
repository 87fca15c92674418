/*
 * Turns the screening records of one source into MessagePack bytes and back, and keeps them as
 * files under a cache root. A result going out passes through `encode_task_result` and is then put
 * in place by a whole-file replace; one coming back is read into memory and decoded, and any
 * failure on that way yields no record instead of an error. The encoder and decoder share no
 * schema object: the key strings, the field tables, the switch indices and the default masks have
 * to agree by hand. Most writing functions return an error text, while the path checks throw.
 */
#include "screening/tail_v4_pipeline/records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>

#include "core/file_paths.hpp"
#include "core/msgpack.hpp"
#include "core/numeric.hpp"
#include "core/quoted.hpp"

namespace korvanta::screening {

namespace {

using msgpack::DecodeError;
using msgpack::Reader;
using msgpack::Writer;

// Position in this table is the index that `read_summary` switches on, so a field added or moved
// here needs the same change in that switch and in the keys and count of `put_summary`.
constexpr std::string_view kSummaryFields[] = {
    "factor_name", "stage", "gap", "source_factor", "IC_mean", "IR", "annualized_return", "sharpe_ratio",
    "max_drawdown", "date_size", "ratio_mean", "hedge_annualized_return", "hedge_annualized_sharpe_ratio",
    "hedge_max_drawdown"};
constexpr std::string_view kIcFields[] = {"factor_name", "dates", "values"};
// Indices from this table drive the switch in `decode_task_result` and the bits of
// `kResultDefaults`. With "source_factor" at 0, "passed" lands on 10 and
// "preflight_nan_failed_windows" on 15; inserting a field before "passed" would shift the mask
// onto the wrong fields.
constexpr std::string_view kResultFields[] = {
    "source_factor", "raw_summary_gap1", "raw_summary_gap5", "neu_summary_gap1", "neu_summary_gap5",
    "raw_ic_gap1", "raw_ic_gap5", "neu_ic_gap1", "neu_ic_gap5", "derived_factor_count", "passed",
    "eliminated_by_raw_cover", "any_window_passed_preflight", "preflight_maj_failed_windows",
    "preflight_zero_failed_windows", "preflight_nan_failed_windows"};
// Fields 10 to 15 of a task result and `dates` of an IC record may be absent.
constexpr uint64_t kResultDefaults = 0x3fULL << 10;
// Bit 1 stands for index 1 of `kIcFields`, "dates"; "factor_name" and "values" have no bit and
// stay required.
constexpr uint64_t kIcDefaults = 1ULL << 1;

// ---- encoding -----------------------------------------------------------

void put_summary(Writer& w, const SummaryRowRecord& s) {
    // A MessagePack map states its number of pairs up front and has no end mark, so this count
    // must equal the key/value pairs written below. One too few and the reader would take the
    // leftover key for the start of the next item.
    w.map_header(14);
    w.str("factor_name"), w.str(s.factor_name);
    w.str("stage"), w.str(s.stage);
    w.str("gap"), w.integer(s.gap);
    w.str("source_factor"), w.str(s.source_factor);
    w.str("IC_mean"), w.float64(s.IC_mean);
    w.str("IR"), w.float64(s.IR);
    w.str("annualized_return"), w.float64(s.annualized_return);
    w.str("sharpe_ratio"), w.float64(s.sharpe_ratio);
    w.str("max_drawdown"), w.float64(s.max_drawdown);
    w.str("date_size"), w.integer(s.date_size);
    w.str("ratio_mean"), w.float64(s.ratio_mean);
    w.str("hedge_annualized_return"), w.float64(s.hedge_annualized_return);
    w.str("hedge_annualized_sharpe_ratio"), w.float64(s.hedge_annualized_sharpe_ratio);
    w.str("hedge_max_drawdown"), w.float64(s.hedge_max_drawdown);
}

void put_ic(Writer& w, const IcRecord& ic) {
    w.map_header(3);
    w.str("factor_name"), w.str(ic.factor_name);
    w.str("dates");
    // Each array carries its own count ahead of its elements; an empty list is written as a header
    // of 0, so the key is present even without dates.
    w.array_header(static_cast<uint32_t>(ic.dates.size()));
    for (int32_t d : ic.dates) w.integer(d);
    w.str("values");
    w.array_header(static_cast<uint32_t>(ic.values.size()));
    // Values stay 32-bit floats on disk, matching the element type of `IcRecord::values`, so
    // nothing is lost or widened on the round trip.
    for (float v : ic.values) w.float32(v);
}

// Writes one key and its array by handing each item to `put`, which must emit exactly one
// MessagePack value per call, because the header has already promised `items.size()` of them. Both
// `put_summary` and `put_ic` do so by writing a single map.
template <typename T, typename Put>
void put_list(Writer& w, std::string_view key, const std::vector<T>& items, Put put) {
    w.str(key);
    w.array_header(static_cast<uint32_t>(items.size()));
    for (const T& item : items) put(w, item);
}

// ---- decoding -----------------------------------------------------------

int32_t read_i32(Reader& r) {
    const int64_t v = r.read_i64();
    // The range is checked on the 64-bit value before the cast: 2147483647 passes, while
    // 2147483648 throws instead of wrapping to a negative number.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw DecodeError("invalid value: integer `" + std::to_string(v) + "`, expected i32");
    return static_cast<int32_t>(v);
}

template <typename T, typename Read>
std::vector<T> read_list(Reader& r, Read read) {
    const uint32_t n = r.read_array_len();
    // The count comes from the input, so nothing is reserved from it: the vector grows only as
    // elements really decode, and a huge count in a damaged file fails on the missing data rather
    // than on an allocation.
    std::vector<T> out;
    // `enter` and `leave` must stay paired around the elements. When `read` throws, `leave` is
    // skipped, which does no harm here because the exception also ends the `Reader` that
    // `decode_task_result` owns.
    r.enter();
    for (uint32_t i = 0; i < n; ++i) out.push_back(read(r));
    r.leave();
    return out;
}

SummaryRowRecord read_summary(Reader& r) {
    SummaryRowRecord s;
    msgpack::read_record(r, "SummaryRowRecord", kSummaryFields, [&](size_t i, Reader& rr) {
        switch (i) {
            case 0: s.factor_name = rr.read_string(); break;
            case 1: s.stage = rr.read_string(); break;
            case 2: s.gap = read_i32(rr); break;
            case 3: s.source_factor = rr.read_string(); break;
            case 4: s.IC_mean = rr.read_f64(); break;
            case 5: s.IR = rr.read_f64(); break;
            case 6: s.annualized_return = rr.read_f64(); break;
            case 7: s.sharpe_ratio = rr.read_f64(); break;
            case 8: s.max_drawdown = rr.read_f64(); break;
            case 9: s.date_size = read_i32(rr); break;
            case 10: s.ratio_mean = rr.read_f64(); break;
            case 11: s.hedge_annualized_return = rr.read_f64(); break;
            case 12: s.hedge_annualized_sharpe_ratio = rr.read_f64(); break;
            // The default label serves index 13, the last entry of `kSummaryFields`; a new field
            // appended to the table without its own case would land here and overwrite this value.
            default: s.hedge_max_drawdown = rr.read_f64(); break;
        }
    });
    return s;
}

IcRecord read_ic(Reader& r) {
    IcRecord ic;
    msgpack::read_record(
        r, "IcRecord", kIcFields,
        [&](size_t i, Reader& rr) {
            // When "dates" is absent, its branch is not needed and the vector keeps its initial
            // empty state, so a decoded record can hold values without dates.
            if (i == 0) ic.factor_name = rr.read_string();
            else if (i == 1) ic.dates = read_list<int32_t>(rr, read_i32);
            else ic.values = rr.read_f32_list();
        },
        kIcDefaults);
    return ic;
}

// Callers pass `errno` directly as the argument, before another call can change it. The message
// comes back as an owned string, unlike the shared buffer `strerror` may use.
std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

// Reports failures by value and separates opening from writing through `at_open`, which
// `append_completed_source` uses to choose its wording. Empty `bytes` skip the write loop but
// still create the file, or truncate it when not appending.
std::optional<FileWriteError> write_file_bytes(const std::filesystem::path& path, std::string_view bytes,
                                              bool append) {
    int fd = -1;
    try {
        // `release` gives up the handle's ownership, so from here on this function must close the
        // descriptor itself on each path.
        fd = file_paths::open_for_writing(path.string(), (append ? O_APPEND : O_TRUNC) | O_CREAT, "").release();
    } catch (const std::exception& e) {
        return FileWriteError{true, e.what()};
    }
    if (fd < 0) return FileWriteError{true, errno_text(errno)};
    std::optional<FileWriteError> failure;
    size_t done = 0;
    // One `write` may take only part of the data. With 10 bytes of which 4 are accepted, `done`
    // becomes 4 and the next call offers the remaining 6 from that offset.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal interrupted the call before any byte was transferred, so the same range is
        // offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = FileWriteError{false, errno_text(errno)};
            break;
        }
        done += static_cast<size_t>(n);
    }
    // `close` runs after a failed write too, and its own error counts because some file systems
    // report a delayed write failure only here. An earlier failure is kept, as it is the first
    // cause.
    if (::close(fd) != 0 && !failure) failure = FileWriteError{false, errno_text(errno)};
    return failure;
}

// The meaning of `row` is purely positional, so the producer of the ten values and the indices
// below must change together. The strings are taken by value and moved into the record.
SummaryRowRecord summary_from_row(std::string factor_name, std::string stage, int32_t gap,
                                  std::string source_factor, const std::array<double, 10>& row) {
    SummaryRowRecord s;
    s.factor_name = std::move(factor_name);
    s.stage = std::move(stage);
    s.gap = gap;
    s.source_factor = std::move(source_factor);
    s.IC_mean = row[0];
    s.IR = row[1];
    s.annualized_return = row[2];
    s.sharpe_ratio = row[3];
    s.max_drawdown = row[4];
    // The date count travels as a double among the other figures. A value of 250.0 becomes 250,
    // and 3e9 stops at 2147483647, where a plain cast out of range would be undefined behaviour.
    s.date_size = saturating_cast<int32_t>(row[5]);
    s.ratio_mean = row[6];
    s.hedge_annualized_return = row[7];
    s.hedge_annualized_sharpe_ratio = row[8];
    s.hedge_max_drawdown = row[9];
    return s;
}

std::string encode_task_result(const TailTaskResult& t) {
    Writer w;
    // Sixteen pairs follow: the source name, eight lists, and seven counters and flags. The key
    // names must match `kResultFields`, or a stored file would no longer decode as the same
    // record.
    w.map_header(16);
    w.str("source_factor"), w.str(t.source_factor);
    put_list(w, "raw_summary_gap1", t.raw_summary_gap1, put_summary);
    put_list(w, "raw_summary_gap5", t.raw_summary_gap5, put_summary);
    put_list(w, "neu_summary_gap1", t.neu_summary_gap1, put_summary);
    put_list(w, "neu_summary_gap5", t.neu_summary_gap5, put_summary);
    put_list(w, "raw_ic_gap1", t.raw_ic_gap1, put_ic);
    put_list(w, "raw_ic_gap5", t.raw_ic_gap5, put_ic);
    put_list(w, "neu_ic_gap1", t.neu_ic_gap1, put_ic);
    put_list(w, "neu_ic_gap5", t.neu_ic_gap5, put_ic);
    w.str("derived_factor_count"), w.uinteger(t.derived_factor_count);
    w.str("passed"), w.boolean(t.passed);
    w.str("eliminated_by_raw_cover"), w.boolean(t.eliminated_by_raw_cover);
    w.str("any_window_passed_preflight"), w.boolean(t.any_window_passed_preflight);
    w.str("preflight_maj_failed_windows"), w.uinteger(t.preflight_maj_failed_windows);
    w.str("preflight_zero_failed_windows"), w.uinteger(t.preflight_zero_failed_windows);
    w.str("preflight_nan_failed_windows"), w.uinteger(t.preflight_nan_failed_windows);
    return w.take();
}

TailTaskResult decode_task_result(std::string_view bytes) {
    Reader r(bytes);
    TailTaskResult t;
    // Fields 10 to 15 that the input lacks keep the initial values of `TailTaskResult`, false or
    // 0, so records without the trailing flags still load.
    msgpack::read_record(
        r, "TailTaskResult", kResultFields,
        [&](size_t i, Reader& rr) {
            switch (i) {
                case 0: t.source_factor = rr.read_string(); break;
                case 1: t.raw_summary_gap1 = read_list<SummaryRowRecord>(rr, read_summary); break;
                case 2: t.raw_summary_gap5 = read_list<SummaryRowRecord>(rr, read_summary); break;
                case 3: t.neu_summary_gap1 = read_list<SummaryRowRecord>(rr, read_summary); break;
                case 4: t.neu_summary_gap5 = read_list<SummaryRowRecord>(rr, read_summary); break;
                case 5: t.raw_ic_gap1 = read_list<IcRecord>(rr, read_ic); break;
                case 6: t.raw_ic_gap5 = read_list<IcRecord>(rr, read_ic); break;
                case 7: t.neu_ic_gap1 = read_list<IcRecord>(rr, read_ic); break;
                case 8: t.neu_ic_gap5 = read_list<IcRecord>(rr, read_ic); break;
                case 9: t.derived_factor_count = rr.read_u64(); break;
                case 10: t.passed = rr.read_bool(); break;
                case 11: t.eliminated_by_raw_cover = rr.read_bool(); break;
                case 12: t.any_window_passed_preflight = rr.read_bool(); break;
                case 13: t.preflight_maj_failed_windows = rr.read_u64(); break;
                case 14: t.preflight_zero_failed_windows = rr.read_u64(); break;
                // Serves index 15, the last entry of `kResultFields`.
                default: t.preflight_nan_failed_windows = rr.read_u64(); break;
            }
        },
        kResultDefaults);
    return t;
}

std::optional<std::string> source_name_error(std::string_view name) {
    // A slash would turn the name into a path through other folders, and a NUL would end it early
    // in the C calls that open files. Dots inside a name are fine: "a.b" passes, ".." does not.
    const bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
                     name.find('\0') != std::string_view::npos;
    if (!bad) return std::nullopt;
    return "因子名不能用作文件名: " + text::debug_quoted(name);
}

std::filesystem::path task_result_path(const std::filesystem::path& cache_root, std::string_view source) {
    // The suffix is joined as text rather than set as an extension, so a source "a.b" gives
    // "a.b.msgpack" instead of losing its ".b".
    return cache_root / "task_results" / (std::string(source) + ".msgpack");
}

std::filesystem::path completed_log_path(const std::filesystem::path& cache_root) {
    return cache_root / "logs" / "completed_sources.txt";
}

// Stops at the first failure; if "logs" cannot be made, the "task_results" folder created before
// it stays.
std::optional<std::string> create_cache_folders(const std::filesystem::path& cache_root) {
    std::error_code ec = file_paths::make_folders((cache_root / "task_results").string());
    if (ec) return "创建 task_results 目录失败: " + ec.message();
    ec = file_paths::make_folders((cache_root / "logs").string());
    if (ec) return "创建 logs 目录失败: " + ec.message();
    return std::nullopt;
}

// The return values are dropped because a refusal arrives as an exception. The prefixes repeat
// those of the later folder, log and result writes, so a problem reads the same whether it is
// found here or there.
void refuse_unusable_cache_paths(const std::filesystem::path& cache_root, std::span<const std::string> sources) {
    (void)file_paths::folder_or_missing((cache_root / "task_results").string(), "创建 task_results 目录失败: ");
    (void)file_paths::folder_or_missing((cache_root / "logs").string(), "创建 logs 目录失败: ");
    (void)file_paths::regular_or_missing(completed_log_path(cache_root).string(), "打开 completed log 失败: ");
    for (const auto& source : sources)
        if (!source_name_error(source))
            (void)file_paths::regular_or_missing(task_result_path(cache_root, source).string(), "写入任务结果失败: ");
}

file_paths::SweptFolder sweep_task_results(const std::filesystem::path& cache_root,
                                           std::span<const std::string> sources) {
    std::vector<std::string> records;
    records.reserve(sources.size());
    // Only the file name is kept, since the sweep is already bound to the folder: source "a"
    // contributes "a.msgpack". Going through `task_result_path` keeps the naming identical to what
    // `write_task_result` uses.
    for (const std::string& source : sources) records.push_back(task_result_path(cache_root, source).filename().string());
    return file_paths::SweptFolder((cache_root / "task_results").string(), file_paths::kReplaceTempInfix, records);
}

std::optional<std::string> write_task_result(const std::filesystem::path& cache_root, const TailTaskResult& result,
                                             const file_paths::SweptFolder* swept) {
    const std::filesystem::path final_path = task_result_path(cache_root, result.source_factor);
    std::string bytes;
    try {
        // The whole record is encoded in memory before the disk is touched, so an encoding failure
        // leaves any stored result as it was.
        bytes = encode_task_result(result);
    } catch (const std::exception& e) {
        return std::string("序列化任务结果失败: ") + e.what();
    }
    try {
        file_paths::replace_with_bytes(final_path.string(), bytes, "写入任务结果失败: ", swept);
    } catch (const SystemError& e) {
        // A system failure is worded afresh from its error number with the prefix added here,
        // whereas the text of an `Error` is returned unchanged.
        return "写入任务结果失败: " + errno_text(e.error_number());
    } catch (const Error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<std::string> append_completed_source(const std::filesystem::path& log_path, std::string_view name) {
    std::error_code ec;
    // A bare file name has no parent to create; `ec` then keeps its default of no error and the
    // check below passes.
    if (log_path.has_parent_path()) ec = file_paths::make_folders(log_path.parent_path().string());
    if (ec) return "创建日志目录失败: " + ec.message();
    // Name and newline go out as one buffer in append mode, so earlier entries are kept and the
    // line is normally written by a single call.
    if (auto err = write_file_bytes(log_path, std::string(name) + "\n", true))
        return (err->at_open ? "打开 completed log 失败: " : "写 completed log 失败: ") + err->text;
    return std::nullopt;
}

// Absence, a read error and undecodable content all look alike to the caller: an empty optional. A
// decoding error in one field discards the whole record, so no partly filled result is returned.
std::optional<TailTaskResult> read_task_result(const std::filesystem::path& path) {
    int fd = -1;
    try {
        fd = file_paths::open_regular(path.string(), "").release();
    } catch (const std::exception&) {
        return std::nullopt;  // not a readable record: the source is screened again
    }
    std::string bytes;
    // Reads in blocks of 65536 bytes. A 150000-byte file with full reads arrives as 65536, 65536
    // and 18928 bytes, and a further read returning 0 marks the end.
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    try {
        // The catch below covers `std::exception` rather than `DecodeError` alone, so a failed
        // allocation while decoding also counts as no record.
        return decode_task_result(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace korvanta::screening
