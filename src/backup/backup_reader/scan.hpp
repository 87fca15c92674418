// The scanning engine shared by every reader of backup files.
//
// A query opens the file (`open_backup`), reads its records a window at a
// time (`RecordPass`: header checks, the torn tail, version 4 decoding),
// selects the records of each window that pass its filters
// (`select_records`) and lets `emit_selected` hand every selected record
// with its output slot to the query's own extraction. Records are processed
// in parallel, but each output slot is fixed before the work starts, so no
// result depends on the number of threads or on the window.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "backup/backup_reader.hpp"
#include "backup/backup_reader/result_buffer.hpp"
#include "core/mapped_file.hpp"
#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "core/string_hash.hpp"
#include "error.hpp"

namespace korvanta::backup {

// ---- files -----------------------------------------------------------------

using files::MappedFile;

// ---- stops -------------------------------------------------------------------

// The flag by which the caller of a long read stops it within moments (none:
// the read goes to its end). The read looks at it between its pieces and in
// every loop over records, on whichever pool thread runs it, and then
// throws ReadStopped (backup_reader.hpp), which ends the read through the
// pool with nothing returned.
using ReadStop = const std::atomic<bool>*;
inline void end_if_stopped(ReadStop stop) {
    if (stop && stop->load(std::memory_order_relaxed)) throw ReadStopped{};
}

// Message texts of one family of readers. The open, metadata and map texts
// are prefixes of the system's error text.
struct ReaderMessages {
    const char* not_found;  // path metadata unreadable
    const char* open_failed;
    const char* metadata_failed;
    const char* map_failed;
    const char* size_mismatch;  // two placeholders: header value, expected value
    const char* truncated;      // a flat file (not version 4) shorter than its header's records
};
extern const ReaderMessages kEnglishMessages;  // the whole-table queries
extern const ReaderMessages kChineseMessages;  // column and factor queries

enum class FileKind { Missing, Legacy, Mapped };

struct Opened {
    std::string path;
    FileKind kind = FileKind::Missing;
    MappedFile map;
    Header header;
};

// Metadata, open, size and mapping in this order. A missing path gives
// FileKind::Missing (callers that must fail raise `not_found` themselves), a
// file shorter than the header or without the magic FileKind::Legacy.
Opened open_backup(const std::string& path, const ReaderMessages& messages);
// The first kHeaderSize bytes of an open file; false when it holds fewer.
bool read_header_bytes(int fd, uint8_t (&head)[kHeaderSize]);

// Reads a whole file into memory (legacy backups); `read_failed` is the
// prefix of the error raised on a failed read. `look` is asked every
// megabyte read.
std::vector<uint8_t> read_whole_file(const std::string& path, const char* open_failed, const char* read_failed,
                                     const ReadLook& look = nullptr);

// "prefix: " + the system's error text, as an IOError.
[[noreturn]] void throw_io_with_errno(const char* prefix, int error_number);
// Replaces each "{}" of `pattern` in turn by the given texts.
std::string format_message(std::string_view pattern, std::initializer_list<std::string> values);

// ---- records -----------------------------------------------------------------------

// How a record's fields are laid out: version 3/4, version 2, or the 2116-byte
// version 1 record (used only by the result-array reader; every other
// reader reads version 1 with the version 2 layout).
enum class Layout { V3, V2, V1 };

struct RecordRef {
    const uint8_t* p;
    Layout layout;

    int64_t date() const { return load_le<int64_t>(p); }
    int64_t timestamp() const {
        return load_le<int64_t>(p + (layout == Layout::V3 ? kV3TimestampOffset : kV2TimestampOffset));
    }
    std::string code() const;
    // Factor k as stored: f32 widened (V3) or the f64 value itself (V2/V1).
    double factor_as_stored(size_t k) const {
        if (layout == Layout::V3) return load_le<float>(p + kV3FactorOffset + 4 * k);
        return load_le<double>(p + kV2FactorOffset + 8 * k);
    }
    // Factor k at 32-bit precision (the f64 values of V2/V1 narrowed).
    float factor_f32(size_t k) const {
        if (layout == Layout::V3) return load_le<float>(p + kV3FactorOffset + 4 * k);
        return static_cast<float>(load_le<double>(p + kV2FactorOffset + 8 * k));
    }
    uint64_t numeric_code() const { return load_le<uint64_t>(p + kV2NumericCodeOffset); }
    uint32_t stored_factor_count() const { return load_le<uint32_t>(p + kV2StoredCountOffset); }
};

// Which record size a reader expects and how it treats the header's.
enum class SizeRule {
    // Header `record_size` must equal 36 + 4n (v3/v4) or 68 + 8n (any other
    // version, read with the v2 layout).
    HeaderMustMatch,
    // The result-array reader: 36 + 4n (v3/v4), 68 + 8n (v2), 2116 for every
    // other version, read as version 1. The header value must match for
    // versions 2 to 4; version 1 has no record size of its own (its records
    // are 2116 bytes whatever the header says).
    ByVersion,
};

// Consecutive records of one layout: a whole flat file in its mapping, or a
// window of decoded version 4 records.
struct RecordTable {
    const uint8_t* base = nullptr;
    size_t count = 0;
    size_t stride = 0;
    Layout layout = Layout::V3;
    uint32_t version = 0;
    uint32_t factor_count = 0;

    RecordRef at(size_t i) const { return {base + i * stride, layout}; }
};

// The record size the rule expects for a header (64-bit: n is read from a file).
uint64_t expected_record_size(const Header& h, SizeRule rule);
// The one record-size check of every reader: the size the header's version
// and factor count give, when the header states another one (where the rule
// compares them); nullopt when they agree. A header whose factor count was
// changed, or whose record size was, would otherwise be read at a stride that
// cuts its records apart.
std::optional<uint64_t> record_size_problem(const Header& h, SizeRule rule);
// Whether a flat file (not version 4) of `file_size` bytes holds the
// `record_count` records of `stride` bytes its header counts.
bool holds_counted_records(const Header& h, uint64_t stride, uint64_t file_size);
// Throws `size_mismatch` naming the file when record_size_problem finds one.
void check_record_size(const Opened& opened, SizeRule rule, const ReaderMessages& messages);

// The records of a mapped file whose record_count is not 0, read a window at
// a time: a query holds its result and one window, never the decoded file.
// Made with the record size check, then the records: version 4 by the chunk
// walker's rule (a torn last chunk is not yet written: the whole chunks
// before it are the records), its chunks decoded `window_bytes` at a time
// as the pass reaches them; the flat versions in place in their mapping, as
// one piece. The flat versions are never appended to, so they cannot be
// torn: a file shorter than its header's records raises `truncated` naming
// the file.
class RecordPass {
public:
    RecordPass(const Opened& opened, SizeRule rule, const ReaderMessages& messages,
               uint64_t window_bytes = kRecordWindowBytes, ReadStop stop = nullptr);

    // The records the pass hands on, known before any is decoded.
    size_t count() const { return count_; }
    // As many of them as a result may be sized for before they are decoded
    // (`sizable_records`): the flat files hold theirs; beyond it, a result
    // grows with what the decoding really finds.
    size_t sizable_count() const { return sizable_; }
    uint32_t factor_count() const { return flat_.factor_count; }
    // The read's stop, looked at before each piece (and by emit_selected in its loops).
    ReadStop stop() const { return stop_; }
    // piece(records, first): records first..first + records.count - 1, in
    // file order, valid during the call. Damage is found as the decoding
    // reaches it.
    void run(const std::function<void(const RecordTable& records, size_t first)>& piece) const;

private:
    const Opened& opened_;
    RecordTable flat_;  // the whole file for the flat versions; the layout for version 4
    std::optional<ChunkWalk> walked_;
    size_t count_ = 0;
    size_t sizable_ = 0;
    uint64_t window_bytes_;
    ReadStop stop_;
};
// True when the header counts no records. A version 4 file's chunks are
// walked even then: chunks that hold records under such a header are damage,
// raised as the walker raises it.
bool counts_no_records(const Opened& opened);

// ---- filters and the scan ---------------------------------------------------------------

using text::StringHash;

struct RecordFilter {
    std::optional<boost::unordered_flat_set<int64_t>> dates;
    std::optional<boost::unordered_flat_set<std::string, StringHash, std::equal_to<>>> codes;

    static RecordFilter from(const std::optional<std::vector<int64_t>>& dates,
                             const std::optional<std::vector<std::string>>& codes);
    bool empty() const { return !dates && !codes; }
    bool date_passes(int64_t d) const { return !dates || dates->contains(d); }
    bool code_passes(std::string_view c) const { return !codes || codes->contains(c); }
    bool passes(const TaskResult& r) const { return date_passes(r.date) && code_passes(r.code); }
};

// Indices of the records that pass, in order; nullopt when there is no
// filter (every record is selected).
std::optional<std::vector<size_t>> select_records(const RecordTable& table, const RecordFilter& filter,
                                                  ReadStop stop = nullptr);

inline size_t selected_count(const RecordTable& table, const std::optional<std::vector<size_t>>& kept) {
    return kept ? kept->size() : table.count;
}

enum class Threads { Pool, Caller };

// emit(j, record) for the selected records j of [from, to). The bounds are
// plain values and the unfiltered case a loop of its own, so that the
// compiler keeps the records' loop as tight as a loop over an array.
template <class Emit>
void emit_range(const RecordTable& table, const std::optional<std::vector<size_t>>& kept, size_t from, size_t to,
                Emit& emit) {
    const RecordTable records = table;  // not reloaded after each write of emit's
    if (kept) {
        const size_t* index = kept->data();
        for (size_t j = from; j < to; ++j) emit(j, records.at(index[j]));
    } else {
        for (size_t j = from; j < to; ++j) emit(j, records.at(j));
    }
}

// Calls emit(slot, record) for every selected record, in parallel on the
// current pool (or in order on the calling thread); slot j is the j-th
// selected record in file order. `stop` is looked at every `grain` records.
template <class Emit>
void emit_rows(const RecordTable& table, const std::optional<std::vector<size_t>>& kept, Emit&& emit,
               Threads threads = Threads::Pool, size_t grain = 1024, ReadStop stop = nullptr) {
    const size_t rows = selected_count(table, kept);
    const auto run = [&](size_t begin, size_t end) {
        const size_t step = std::max<size_t>(grain, 1);
        for (size_t from = begin; from < end; from += step) {
            end_if_stopped(stop);
            emit_range(table, kept, from, std::min(end, from + step), emit);
        }
    };
    if (threads == Threads::Caller) run(0, rows);
    else pool::parallel_for(rows, grain, run);
}

// The records of a pass that pass `filter`, piece by piece: size(rows,
// records, kept) makes the result hold `rows` rows before emit(slot, record)
// writes the piece's selected ones (slot: the selected record's place in
// file order, as emit_rows gives it). Without a filter the result is sized
// once, to every record the pass may be sized for, before the first piece;
// with one it grows by each piece's selected records. Returns the rows.
template <class Size, class Emit>
size_t emit_selected(const RecordPass& pass, const RecordFilter& filter, Size&& size, Emit&& emit,
                     Threads threads = Threads::Pool, size_t grain = 1024) {
    size_t rows = 0;
    const bool everything = filter.empty();
    if (everything) size(pass.sizable_count(), nullptr, std::optional<std::vector<size_t>>{});
    pass.run([&](const RecordTable& records, size_t first) {
        const auto kept = select_records(records, filter, pass.stop());
        const size_t base = everything ? first : rows;
        rows = base + selected_count(records, kept);
        size(rows, &records, kept);
        emit_rows(records, kept, [&](size_t j, const RecordRef& r) { emit(base + j, r); }, threads, grain,
                  pass.stop());
    });
    return everything ? pass.count() : rows;
}

// ---- pools -----------------------------------------------------------------------------------

namespace detail {
// Depth of the readers' own pool entries on this thread: a reader called
// inside one of them stays on that pool.
inline thread_local int pool_depth = 0;

template <class F>
decltype(auto) entered(F& f) {
    struct Depth {
        Depth() { ++pool_depth; }
        ~Depth() { --pool_depth; }
    } depth;
    return f();
}
}  // namespace detail

// Whether this thread runs inside a reader's own pool entry (on_current_pool,
// on_dedicated_pool): not whether it does any pool's work.
inline bool inside_a_readers_pool() { return detail::pool_depth > 0; }

// Runs f on the pool the reader runs in, or on the process-wide pool.
template <class F>
decltype(auto) on_current_pool(F&& f) {
    if (inside_a_readers_pool()) return f();
    return pool::run_global([&]() -> decltype(auto) { return detail::entered(f); });
}

// Records a thread of a read's dedicated pool should get at least, by the
// work a record costs: about 80 microseconds of it, what it takes a worker
// lent by the process-wide pool to come on a busy machine; fewer gain
// nothing from one more thread.
enum class RecordWork : size_t {
    WholeRecord = 1024,    // every factor, the code and the keys (about 75 ns a record)
    OneValue = 1024,       // one factor with the keys (about 70 ns)
    OneFixedValue = 16384  // one factor at a fixed offset, nothing else (about 5 ns)
};

// The threads a read of the backup of header `h` gains from, at most
// `threads`: one per share of `work` records, and in version 4 at least one
// per chunk (a chunk is decoded whole by one thread, the most of its work).
inline size_t read_threads(size_t threads, const Header& h, RecordWork work) {
    const size_t share = static_cast<size_t>(work);
    const size_t records = static_cast<size_t>(h.record_count);
    const size_t units = h.version == 4 ? std::max(records, saturating_mul<size_t>(h.chunk_count, share)) : records;
    return pool::threads_for_work(threads, units, share);
}

// Runs f on a dedicated pool of `threads` threads (0: the default count);
// a pool that cannot be built raises RuntimeError with `error_prefix`.
template <class F>
decltype(auto) on_dedicated_pool(size_t threads, const char* error_prefix, F&& f) {
    pool::DedicatedPool dedicated(threads, error_prefix);
    return dedicated.run([&]() -> decltype(auto) { return detail::entered(f); });
}

// Thread count of the pool a read runs on: the pool of the reader's own
// entry it is called in, else the process-wide pool's count (without making
// that pool).
size_t read_pool_threads();

// Runs f on a dedicated pool of at most min(cap, read_pool_threads())
// threads, as many as the read of header `h` gains from.
template <class F>
decltype(auto) on_capped_pool(size_t cap, const Header& h, RecordWork work, const char* error_prefix, F&& f) {
    return on_dedicated_pool(read_threads(std::min(cap, read_pool_threads()), h, work), error_prefix,
                             std::forward<F>(f));
}

inline constexpr const char* kPoolErrorChinese = "创建线程池失败: ";

// The code text as a decimal number (optional sign, digits with optional
// fraction and exponent, or inf / infinity / nan in any case); nullopt for
// any other text.
std::optional<double> parse_code_number(std::string_view text);

// ---- legacy backups -----------------------------------------------------------------------------

// The results of a legacy backup that pass `filter`, in file order;
// `file_empty` tells an empty file apart from one where nothing passed.
// `stop` is looked at as the file is read, scanned and filtered.
std::vector<TaskResult> read_legacy_results(const std::string& path, const RecordFilter& filter,
                                            const ReaderMessages& messages, const char* read_failed,
                                            bool* file_empty, ReadStop stop = nullptr);

// The look of a read stopped by `stop`, for the legacy pieces (none without one).
inline ReadLook look_of(ReadStop stop) {
    if (!stop) return nullptr;
    return [stop] { end_if_stopped(stop); };
}

}  // namespace korvanta::backup
