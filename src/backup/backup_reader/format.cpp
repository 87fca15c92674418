// Record decoders, the compact serialisation, the legacy scan and the
// version 4 chunk walker.
#include <zstd.h>
#include <zstd_errors.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <limits>
#include <optional>

#include "backup/backup_reader.hpp"
#include "core/utf8.hpp"
#include "backup/backup_reader/decoding_window.hpp"
#include "backup/backup_reader/scan.hpp"
#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "core/torn_tail.hpp"
#include "core/zstd_context.hpp"
#include "error.hpp"

namespace korvanta::backup {

Header parse_header(std::span<const uint8_t> file) {
    if (file.size() < kHeaderSize) throw_internal("backup header needs 64 bytes");
    const uint8_t* p = file.data();
    Header h;
    h.has_magic = std::memcmp(p, kMagic, sizeof kMagic) == 0;
    h.version = load_le<uint32_t>(p + kOffsetVersion);
    h.record_count = load_le<uint64_t>(p + kOffsetRecordCount);
    h.record_size = load_le<uint32_t>(p + kOffsetRecordSize);
    h.factor_count = load_le<uint32_t>(p + kOffsetFactorCount);
    h.chunk_count = load_le<uint32_t>(p + kOffsetChunkCount);
    return h;
}

std::string file_named(std::string_view file_name) {
    return file_name.empty() ? std::string() : ", file=" + std::string(file_name);
}

void throw_missing_file(std::string_view text, const std::string& path) {
    struct stat st {};
    const int reason = ::stat(path.c_str(), &st) != 0 ? errno : ENOENT;
    throw_not_found(std::string(text) + ": " + std::strerror(reason) + file_named(path));
}

// ---- record decoders ---------------------------------------------------------------

std::string read_v3_code(std::span<const uint8_t> record) {
    if (record.size() < kV3CodeOffset + kV3CodeWidth) throw_internal("v3 record shorter than 24 bytes");
    const char* field = reinterpret_cast<const char*>(record.data() + kV3CodeOffset);
    const void* nul = std::memchr(field, 0, kV3CodeWidth);
    const size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : kV3CodeWidth;
    return utf8::lossy(std::string_view(field, len));
}

std::vector<float> read_v3_factors_range(std::span<const uint8_t> record, size_t column_start,
                                         size_t column_end) {
    if (column_end < column_start) return {};
    if (record.size() < kV3FactorOffset + 4 * (column_end + 1)) throw_internal("v3 record too short");
    std::vector<float> out(column_end - column_start + 1);
    std::memcpy(out.data(), record.data() + kV3FactorOffset + 4 * column_start, 4 * out.size());
    return out;
}

std::vector<float> read_v3_all_factors(std::span<const uint8_t> record, size_t factor_count) {
    if (factor_count == 0) return {};
    return read_v3_factors_range(record, 0, factor_count - 1);
}

DynamicRecord DynamicRecord::from_bytes(std::span<const uint8_t> bytes, size_t factor_count) {
    uint64_t need;
    if (mul_overflows<uint64_t>(factor_count, 8, &need) || add_overflows<uint64_t>(need, kV2FixedBytes, &need) ||
        bytes.size() < need)
        throw_value("Insufficient bytes for record");
    const uint8_t* p = bytes.data();
    DynamicRecord r;
    r.date = load_le<int64_t>(p);
    r.numeric_code = load_le<uint64_t>(p + kV2NumericCodeOffset);
    r.timestamp = load_le<int64_t>(p + kV2TimestampOffset);
    r.stored_factor_count = load_le<uint32_t>(p + kV2StoredCountOffset);
    r.code_len = load_le<uint32_t>(p + kV2CodeLenOffset);
    std::memcpy(r.code_bytes, p + kV2CodeOffset, kV2CodeWidth);
    r.factors.resize(factor_count);
    for (size_t k = 0; k < factor_count; ++k)
        r.factors[k] = static_cast<float>(load_le<double>(p + kV2FactorOffset + 8 * k));
    r.checksum = load_le<uint32_t>(p + kV2FactorOffset + 8 * factor_count);
    return r;
}

std::string DynamicRecord::code() const {
    const size_t len = std::min<size_t>(code_len, kV2CodeWidth);
    return utf8::lossy(std::string_view(reinterpret_cast<const char*>(code_bytes), len));
}

uint32_t record_checksum(int64_t date, const uint8_t (&code_field)[kV3CodeWidth], int64_t timestamp,
                         std::span<const float> facs) {
    const auto halves = [](int64_t v) {
        const uint64_t u = static_cast<uint64_t>(v);
        return static_cast<uint32_t>(u) + static_cast<uint32_t>(u >> 32);
    };
    uint32_t sum = halves(date) + halves(timestamp);
    for (uint8_t b : code_field) sum += b;
    for (float f : facs) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        sum += bits;
    }
    return sum;
}

// ---- compact serialisation ---------------------------------------------------------

namespace {

class Cursor {
public:
    explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
    size_t pos() const { return pos_; }
    size_t remaining() const { return b_.size() - pos_; }
    bool u64(uint64_t* v) {
        if (remaining() < 8) return false;
        *v = load_le<uint64_t>(b_.data() + pos_);
        pos_ += 8;
        return true;
    }
    const uint8_t* take(size_t n) {
        if (remaining() < n) return nullptr;
        const uint8_t* p = b_.data() + pos_;
        pos_ += n;
        return p;
    }

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

bool decode_result(Cursor& in, TaskResult& r) {
    uint64_t date, code_len, ts, count;
    if (!in.u64(&date) || !in.u64(&code_len) || code_len > in.remaining()) return false;
    const char* code = reinterpret_cast<const char*>(in.take(code_len));
    std::string_view text(code, code_len);
    if (!utf8::is_valid(text)) return false;
    if (!in.u64(&ts) || !in.u64(&count) || count > in.remaining() / 4) return false;
    const uint8_t* facs = in.take(count * 4);
    r.date = static_cast<int64_t>(date);
    r.code.assign(text);
    r.timestamp = static_cast<int64_t>(ts);
    r.facs.resize(count);
    if (count) std::memcpy(r.facs.data(), facs, count * 4);
    return true;
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    const size_t at = out.size();
    out.resize(at + 8);
    std::memcpy(out.data() + at, &v, 8);
}

}  // namespace

std::optional<std::vector<TaskResult>> decode_result_list(std::span<const uint8_t> bytes, size_t* consumed,
                                                          const ReadLook& look) {
    Cursor in(bytes);
    uint64_t count;
    if (!in.u64(&count)) return std::nullopt;
    // Each element takes at least 32 bytes: the count cannot claim more.
    constexpr uint64_t kMinElement = 32;
    if (count > in.remaining() / kMinElement) return std::nullopt;
    std::vector<TaskResult> out(count);
    for (size_t i = 0; i < out.size(); ++i) {
        if (look && i % kResultsBetweenLooks == kResultsBetweenLooks - 1) look();
        if (!decode_result(in, out[i])) return std::nullopt;
    }
    if (consumed) *consumed = in.pos();
    return out;
}

void encode_result_list(std::span<const TaskResult> results, std::vector<uint8_t>& out) {
    put_u64(out, results.size());
    for (const auto& r : results) {
        put_u64(out, static_cast<uint64_t>(r.date));
        put_u64(out, r.code.size());
        out.insert(out.end(), r.code.begin(), r.code.end());
        put_u64(out, static_cast<uint64_t>(r.timestamp));
        put_u64(out, r.facs.size());
        const size_t at = out.size();
        out.resize(at + 4 * r.facs.size());
        if (!r.facs.empty()) std::memcpy(out.data() + at, r.facs.data(), 4 * r.facs.size());
    }
}

std::vector<TaskResult> scan_legacy_backup(std::span<const uint8_t> file, const ReadLook& look) {
    std::vector<TaskResult> results;
    // Also asked every so many lists or skips: a file of small lists, or of
    // bytes that decode as none, is looked at as often as one large list.
    size_t attempts = 0;
    const auto look_now_and_then = [&] {
        if (look && ++attempts % kResultsBetweenLooks == 0) look();
    };
    const auto take = [&](std::vector<TaskResult>&& list) {
        for (auto& r : list) results.push_back(std::move(r));
    };
    const size_t len = file.size();
    size_t m = 0;
    // Length-prefixed batches.
    while (len - m >= 8) {
        look_now_and_then();
        const uint64_t batch = load_le<uint64_t>(file.data() + m);
        if (batch > len - m - 8) break;
        auto list = decode_result_list(file.subspan(m + 8, batch), nullptr, look);
        if (!list) break;
        take(std::move(*list));
        m += 8 + batch;
    }
    // Bare lists, skipping 64 bytes past anything that does not decode.
    while (m < len) {
        look_now_and_then();
        size_t used = 0;
        auto list = decode_result_list(file.subspan(m), &used, look);
        if (list) {
            take(std::move(*list));
            m += used;
        } else {
            m += std::min<size_t>(64, len - m);
        }
    }
    return results;
}

// ---- version 4 chunks ------------------------------------------------------------------

namespace {

std::string u128_text(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return std::string(s.rbegin(), s.rend());
}

// Names the chunk that failed: its head's offset and the file.
[[noreturn]] void throw_zstd(size_t code, std::span<const uint8_t> file, const ChunkSpan& c,
                             std::string_view file_name) {
    const auto head = static_cast<uint64_t>(c.data - file.data()) - kChunkHeaderSize;
    throw_value(std::string("zstd 解压失败: ") + ZSTD_getErrorName(code) + ", offset=" + std::to_string(head) +
                file_named(file_name));
}

std::string size_mismatch(const Header& h, unsigned __int128 actual) {
    const unsigned __int128 expected = static_cast<unsigned __int128>(h.record_count) * h.record_size;
    return "解压后大小不匹配: 期望 " + u128_text(expected) + " (" + std::to_string(h.record_count) + " * " +
           std::to_string(h.record_size) + "), 实际 " + u128_text(actual);
}

[[noreturn]] void throw_size_mismatch(const Header& h, unsigned __int128 actual, std::string_view file_name) {
    throw_value(size_mismatch(h, actual) + file_named(file_name));
}

// Appending to and dropping from the two buffers decoded records go to: a
// whole file's bytes, or a pass's window.
void append_bytes(std::vector<uint8_t>& buffer, const uint8_t* bytes, size_t count) {
    buffer.insert(buffer.end(), bytes, bytes + count);
}
void append_bytes(DecodingWindow& buffer, const uint8_t* bytes, size_t count) { buffer.append(bytes, count); }
void drop_front(std::vector<uint8_t>& buffer, size_t count) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(count));
}
void drop_front(DecodingWindow& buffer, size_t count) { buffer.drop_front(count); }

// Where decoded records go: `buffer` holds those not yet handed on; once it
// holds `window` bytes or more, its whole records are handed to `take` and
// the buffer is reused. The records decoded last stay in the buffer.
template <class Bytes>
struct RecordPieces {
    Bytes& buffer;
    uint64_t window;
    const RecordVisitor* take;  // null: nothing is handed on (the window is never full)
    uint32_t record_size;
    const ReadLook* look = nullptr;  // asked within long decodings (null: never)

    void look_now() const {
        if (look && *look) (*look)();
    }

    void hand_on_if_full() {
        if (buffer.size() >= window) hand_on();
    }
    void hand_on() {
        if (!take || record_size == 0) return;
        const size_t whole = buffer.size() - buffer.size() % record_size;
        if (whole == 0) return;
        (*take)(std::span<const uint8_t>(buffer.data(), whole));
        drop_front(buffer, whole);
    }
};

// Decoded bytes between two looks within a long decoding.
constexpr uint64_t kDecodedBytesBetweenLooks = uint64_t{4} << 20;

// One chunk after another through a streaming decoder: memory grows only
// with real output. Output beyond the header's total marks the file as
// damaged at once: the rest is never decompressed (a small damaged file may
// claim far more output than it is worth decoding). `total` is what the
// chunks before these decoded to.
template <class Bytes>
void decompress_sequential(const Header& h, std::span<const ChunkSpan> chunks, std::span<const uint8_t> file,
                           std::string_view file_name, unsigned __int128 total, RecordPieces<Bytes>& out) {
    const unsigned __int128 expected = static_cast<unsigned __int128>(h.record_count) * h.record_size;
    const zstd::DecompressionContext d;
    std::vector<uint8_t> scratch(ZSTD_DStreamOutSize());
    // A pass that hands its records on holds at most a window, one piece of
    // output and a part record: reserved once, so that the buffer never
    // doubles past it (nor leaves the heap grown after the read).
    if (out.take) {
        const unsigned __int128 remaining = expected - std::min(expected, total);
        const uint64_t held = static_cast<uint64_t>(std::min<unsigned __int128>(remaining, out.window));
        out.buffer.reserve(out.buffer.size() + held + scratch.size() + h.record_size);
    }
    uint64_t since_look = 0;
    for (const ChunkSpan& c : chunks) {
        ZSTD_DCtx_reset(d.get(), ZSTD_reset_session_only);
        ZSTD_inBuffer in{c.data, c.size, 0};
        size_t pending = 0;  // non-zero: a frame is not finished
        for (;;) {
            if (since_look >= kDecodedBytesBetweenLooks) {
                since_look = 0;
                out.look_now();
            }
            since_look += scratch.size();
            ZSTD_outBuffer o{scratch.data(), scratch.size(), 0};
            pending = ZSTD_decompressStream(d.get(), &o, &in);
            if (ZSTD_isError(pending)) throw_zstd(pending, file, c, file_name);
            if (o.pos) {
                total += o.pos;
                if (total > expected) throw_size_mismatch(h, total, file_name);
                append_bytes(out.buffer, scratch.data(), o.pos);
                out.hand_on_if_full();
            }
            if (in.pos == in.size && o.pos < o.size) break;
        }
        if (pending != 0) throw_zstd(static_cast<size_t>(-ZSTD_error_srcSize_wrong), file, c, file_name);
    }
    if (total != expected) throw_size_mismatch(h, total, file_name);
}

// Where each chunk's records begin in the output, when every frame states
// its size, the sizes are possible for the bytes present and add up to
// `expected`: each chunk then has a fixed place and the chunks decompress in
// parallel. Nullopt otherwise.
std::optional<std::vector<uint64_t>> stated_offsets(std::span<const ChunkSpan> chunks, unsigned __int128 expected) {
    std::vector<uint64_t> offsets(chunks.size() + 1, 0);
    unsigned __int128 sum = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // One frame filling the chunk, as the writer makes it.
        const size_t frame = ZSTD_findFrameCompressedSize(chunks[i].data, chunks[i].size);
        const unsigned long long s = ZSTD_getFrameContentSize(chunks[i].data, chunks[i].size);
        if (ZSTD_isError(frame) || frame != chunks[i].size || s == ZSTD_CONTENTSIZE_ERROR ||
            s == ZSTD_CONTENTSIZE_UNKNOWN || s > torn_tail::frame_content_bound(frame, s))
            return std::nullopt;
        sum += s;
        if (sum > expected) return std::nullopt;
        offsets[i + 1] = static_cast<uint64_t>(sum);
    }
    if (sum != expected) return std::nullopt;
    return offsets;
}

// The decoder of whole frames this thread keeps for every window it decodes
// (its tables are a few hundred kilobytes, which the allocator would map and
// fault in anew for each); null when none can be made.
ZSTD_DCtx* kept_decoder() {
    thread_local std::optional<zstd::DecompressionContext> kept;
    try {
        if (!kept) kept.emplace();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    ZSTD_DCtx_reset(kept->get(), ZSTD_reset_session_only);
    return kept->get();
}

// Decompresses chunks [first, last) in parallel on the current pool,
// appended to `buffer`; false on any failure (the bytes appended are then
// of no use).
template <class Bytes>
bool decompress_window(std::span<const ChunkSpan> chunks, const std::vector<uint64_t>& offsets, size_t first,
                       size_t last, Bytes& buffer) {
    const size_t at = buffer.size();
    buffer.resize(at + static_cast<size_t>(offsets[last] - offsets[first]));
    uint8_t* window = buffer.data() + at;
    std::atomic<bool> failed{false};
    on_current_pool([&] { pool::parallel_for(last - first, 1, [&](size_t begin, size_t end) {
        ZSTD_DCtx* d = kept_decoder();
        if (!d) {
            failed = true;  // the one-by-one decoder reports it
            return;
        }
        for (size_t i = first + begin; i < first + end; ++i) {
            const size_t want = static_cast<size_t>(offsets[i + 1] - offsets[i]);
            uint8_t* into = window + (offsets[i] - offsets[first]);
            const size_t got = ZSTD_decompressDCtx(d, into, want, chunks[i].data, chunks[i].size);
            if (ZSTD_isError(got) || got != want) failed = true;
        }
    }); });
    return !failed;
}

// One chunk decoded straight into its place `into` (`want` bytes), a few
// megabytes at a time, asking out.look between them: alone in its window, a
// chunk is one task anyway, and a wide one takes long. False on any failure,
// which the one-by-one decoder then reports.
template <class Bytes>
bool decompress_in_pieces(const ChunkSpan& c, uint8_t* into, size_t want, const RecordPieces<Bytes>& out) {
    std::optional<zstd::DecompressionContext> d;
    try {
        d.emplace();
    } catch (const std::bad_alloc&) {
        return false;
    }
    ZSTD_inBuffer in{c.data, c.size, 0};
    size_t done = 0;
    for (;;) {
        out.look_now();
        const size_t read_before = in.pos;
        ZSTD_outBuffer o{into + done, std::min<size_t>(kDecodedBytesBetweenLooks, want - done), 0};
        const size_t pending = ZSTD_decompressStream(d->get(), &o, &in);
        if (ZSTD_isError(pending)) return false;
        done += o.pos;
        if (pending == 0) return done == want && in.pos == in.size;  // one frame filling the chunk
        if (o.pos == 0 && in.pos == read_before) return false;       // no way on: cut, or more than stated
    }
}

// Chunk `i` alone in its window, appended to out.buffer in pieces.
template <class Bytes>
bool decompress_one(const ChunkSpan& c, const std::vector<uint64_t>& offsets, size_t i, RecordPieces<Bytes>& out) {
    const size_t at = out.buffer.size();
    const size_t want = static_cast<size_t>(offsets[i + 1] - offsets[i]);
    out.buffer.resize(at + want);
    return decompress_in_pieces(c, out.buffer.data() + at, want, out);
}

// The one decoder of version 4 records: walks the chunks
// (`walk_counted_v4_chunks`) and decompresses the whole ones in file order
// into `out`, a window of chunks at a time. Any failure of the parallel path
// is reported exactly as the one-by-one decoder reports it: that decoder
// goes on from the window that failed. Returns the records the whole chunks
// hold.
template <class Bytes>
uint64_t decode_v4_records(std::span<const uint8_t> file, Header h, const ChunkWalk& walked,
                           std::string_view file_name, RecordPieces<Bytes>& out) {
    const std::span<const ChunkSpan> chunks = walked.chunks;
    // What the whole chunks hold: the header's count, or, past a torn last
    // chunk, the count without the chunk not yet written.
    h.record_count = walked.records;
    const unsigned __int128 expected = static_cast<unsigned __int128>(h.record_count) * h.record_size;
    const bool plausible = sizable_records(h.record_count, h.record_size, file.size()) == h.record_count;
    const std::optional<std::vector<uint64_t>> offsets =
        plausible ? stated_offsets(chunks, expected) : std::nullopt;
    if (!offsets) {
        decompress_sequential(h, chunks, file, file_name, 0, out);
        return h.record_count;
    }
    for (size_t first = 0; first < chunks.size();) {
        size_t last = first + 1;
        while (last < chunks.size() && (*offsets)[last + 1] - (*offsets)[first] <= out.window) ++last;
        const size_t held = out.buffer.size();
        const bool decoded = last == first + 1 ? decompress_one(chunks[first], *offsets, first, out)
                                               : decompress_window(chunks, *offsets, first, last, out.buffer);
        if (!decoded) {
            out.buffer.resize(held);
            decompress_sequential(h, chunks.subspan(first), file, file_name, (*offsets)[first], out);
            return h.record_count;
        }
        if (last < chunks.size()) out.hand_on();
        first = last;
    }
    return h.record_count;
}

}  // namespace

namespace {

std::string bound_failure(std::span<const uint8_t> file, uint64_t p, std::string_view file_name) {
    const size_t len = file.size();
    std::string text = len - p < kChunkHeaderSize
                           ? "chunk 头部越界: offset=" + std::to_string(p) + ", len=" + std::to_string(len)
                           : "chunk 数据越界: offset=" + std::to_string(p + kChunkHeaderSize) + ", compressed_size=" +
                                 std::to_string(load_le<uint32_t>(file.data() + p)) + ", len=" + std::to_string(len);
    return text + file_named(file_name);
}

std::string damage_failure(std::span<const uint8_t> file, uint64_t p, std::string_view file_name,
                           std::string_view why) {
    return "chunk 已损坏: offset=" + std::to_string(p) + ", compressed_size=" +
           std::to_string(load_le<uint32_t>(file.data() + p)) + ", chunk_record_count=" +
           std::to_string(load_le<uint32_t>(file.data() + p + 4)) + ", len=" + std::to_string(file.size()) +
           file_named(file_name) + ": " + std::string(why);
}

}  // namespace

ChunkWalk walk_v4_chunks(std::span<const uint8_t> file, const Header& h, std::string_view file_name) {
    const size_t len = file.size();
    ChunkWalk out;
    out.chunks.reserve(std::min<size_t>(h.chunk_count, (len - kHeaderSize) / kChunkHeaderSize + 1));
    std::optional<std::string> problem;
    const auto probe = [&](uint64_t p, bool) {
        using torn_tail::Probe;
        problem.reset();
        if (len - p < kChunkHeaderSize) return Probe{Probe::Cut};
        const uint32_t compressed = load_le<uint32_t>(file.data() + p);
        const uint32_t records = load_le<uint32_t>(file.data() + p + 4);
        const uint8_t* data = file.data() + p + kChunkHeaderSize;
        const size_t present = len - p - kChunkHeaderSize;
        if (compressed <= present) {
            problem = torn_tail::frame_problem(data, compressed, uint64_t{records} * h.record_size);
            return problem ? Probe{Probe::Bad} : Probe{Probe::Whole, kChunkHeaderSize + compressed};
        }
        problem = torn_tail::cut_frame_problem(data, present);
        return problem ? Probe{Probe::Bad} : Probe{Probe::Cut};
    };
    const torn_tail::Outcome walked =
        torn_tail::walk(kHeaderSize, len, h.chunk_count, probe, [&](uint64_t p, uint64_t length) {
            const uint8_t* head = file.data() + p;
            out.chunks.push_back({head + kChunkHeaderSize, load_le<uint32_t>(head), load_le<uint32_t>(head + 4)});
            out.records += out.chunks.back().record_count;
            out.end = p + length;
        });
    if (walked.state == torn_tail::Outcome::Damaged)
        throw_value(problem ? damage_failure(file, walked.offset, file_name, *problem)
                            : bound_failure(file, walked.offset, file_name));
    out.torn = walked.state == torn_tail::Outcome::Torn;
    out.last_cut = walked.last_cut;
    return out;
}

ChunkWalk walk_v4_chunks(std::span<const uint8_t> file, std::string_view file_name) {
    return walk_v4_chunks(file, parse_header(file), file_name);
}

ChunkWalk walk_counted_v4_chunks(std::span<const uint8_t> file, const Header& h, std::string_view file_name) {
    ChunkWalk out = walk_v4_chunks(file, h, file_name);
    // A last chunk cut short, where the whole ones end, states its records in
    // its head where that is there.
    const std::optional<uint64_t> cut_head_records =
        out.last_cut ? torn_tail::stated_record_count(file, out.end, kChunkHeaderSize, 4) : std::nullopt;
    const auto why = torn_tail::count_problem(out.last_cut, h.record_count, out.records, cut_head_records);
    if (!why) return out;
    // With every counted chunk whole, their records are what a decompression
    // finds: the header's total is refused as such.
    if (!out.last_cut)
        throw_value(size_mismatch(h, static_cast<unsigned __int128>(out.records) * h.record_size) +
                    file_named(file_name));
    throw_value(*why + ": chunk_count=" + std::to_string(h.chunk_count) + ", len=" + std::to_string(file.size()) +
                file_named(file_name));
}

DecodedChunks decompress_all_chunks_v4(std::span<const uint8_t> file, std::string_view file_name) {
    return decompress_all_chunks_v4(file, parse_header(file), file_name);
}

DecodedChunks decompress_all_chunks_v4(std::span<const uint8_t> file, Header h, std::string_view file_name) {
    DecodedChunks out;
    out.record_size = h.record_size;
    RecordPieces<std::vector<uint8_t>> all{out.records, std::numeric_limits<uint64_t>::max(), nullptr, h.record_size};
    out.record_count = decode_v4_records(file, h, walk_counted_v4_chunks(file, h, file_name), file_name, all);
    return out;
}

void visit_v4_records(std::span<const uint8_t> file, const Header& h, std::string_view file_name,
                      const RecordVisitor& visit, uint64_t window_bytes, const ReadLook& look) {
    visit_v4_records(file, h, walk_counted_v4_chunks(file, h, file_name), file_name, visit, window_bytes, look);
}

void visit_v4_records(std::span<const uint8_t> file, const Header& h, const ChunkWalk& walked,
                      std::string_view file_name, const RecordVisitor& visit, uint64_t window_bytes,
                      const ReadLook& look) {
    DecodingWindow buffer = take_kept_window();
    RecordPieces<DecodingWindow> pieces{buffer, window_bytes, &visit, h.record_size, &look};
    (void)decode_v4_records(file, h, walked, file_name, pieces);
    if (!buffer.empty()) visit(std::span<const uint8_t>(buffer.data(), buffer.size()));
    keep_window(std::move(buffer));
}

}  // namespace korvanta::backup
