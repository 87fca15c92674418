// Where a file of appended frames ends: the one rule of every reader of the
// backup file and of the factor store, of the store's open and of the
// backup writer's resume.
//
// A writer appends one frame (a chunk: a head and its bytes) at the end of
// the file and only then counts it in the header. So an unfinished append
// can leave only two things: bytes after the last frame the header counts
// (the frame written, or half written, but not counted yet), or the last
// counted frame itself cut short (the header's update reached the disk
// before the frame's bytes). Such a torn tail is "not yet written": the
// whole frames before it are what the file holds. Everything else is damage,
// which is reported with its offset and never cut away: a counted frame
// before the last one that is cut short or missing (the header counting two
// or more frames past the whole ones), any frame whose bytes are there but
// do not form a frame, and a header whose record count neither torn state
// explains (`count_problem`).
//
// A factor store's chunks name entries of the dictionaries its idx holds, and
// an append writes its chunk and header before the idx that holds the
// entries the chunk adds. So the last counted chunk may also name the next
// entries the idx lacks: an append stopped before its idx, a torn tail like
// the others. No other chunk may: an append whose header, sync or idx fails
// is taken back whole (its chunk cut off, the header counting what the store
// held before) before the writer appends again, and a writer that cannot
// take one back appends nothing more.
#pragma once

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "core/numeric.hpp"

namespace korvanta::torn_tail {

// What a file holds at one offset.
struct Probe {
    enum Kind {
        Whole,  // a whole frame of `length` bytes, head included
        Cut,    // a frame that runs past the end, its bytes so far as an unfinished write leaves them
        Bad,    // bytes that do not form a frame: damage
    } kind;
    uint64_t length = 0;
};

struct Outcome {
    enum State {
        Complete,  // every counted frame is whole, and the file ends with the last one
        Torn,      // a torn tail: the whole frames before `offset` are what the file holds
        Damaged,   // the frame at `offset` is damage
    } state = Complete;
    uint64_t offset = 0;   // where the whole frames end, or where the damage stands
    uint64_t frames = 0;   // the whole frames visited
    bool last_cut = false; // Torn: the last counted frame is cut short (else: bytes after the counted frames)
};

// Walks the `counted` frames the header counts, from `start`; `end` is the
// file's length (or where an area that is no frame begins). probe(offset,
// last) says what stands at an offset before `end`; `last` is true for the
// last counted frame. visit(offset, length) sees each whole frame in order.
template <class ProbeFn, class Visit>
Outcome walk(uint64_t start, uint64_t end, uint64_t counted, ProbeFn&& probe, Visit&& visit) {
    Outcome out;
    uint64_t p = start;
    for (; out.frames < counted; ++out.frames) {
        const bool last = out.frames + 1 == counted;
        const Probe f = p < end ? probe(p, last) : Probe{Probe::Cut};
        if (f.kind == Probe::Whole) {
            visit(p, f.length);
            p += f.length;
            continue;
        }
        out.offset = p;
        out.state = f.kind == Probe::Cut && last ? Outcome::Torn : Outcome::Damaged;
        out.last_cut = out.state == Outcome::Torn;
        return out;
    }
    out.offset = p;
    out.state = p < end ? Outcome::Torn : Outcome::Complete;
    return out;
}

inline uint32_t leading_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // little-endian hosts only, as every file format here
}

// The record count a frame cut short states in its head: the u32 at
// `count_at` within a head of `head_size` bytes at `offset`, where the file
// holds that whole head (nullopt: it does not).
inline std::optional<uint64_t> stated_record_count(std::span<const uint8_t> file, uint64_t offset,
                                                   uint64_t head_size, uint64_t count_at) {
    if (offset > file.size() || file.size() - offset < head_size) return std::nullopt;
    return leading_u32(file.data() + offset + count_at);
}

// Why the header's record count disagrees with the frames a walk found
// whole, past its damage checks (nullopt: it agrees). An append counts its
// chunk's records together with the chunk, so a torn tail leaves one of two
// headers: one that counts exactly the whole frames, when bytes follow them
// (`last_cut` false); or one that counts a last frame cut short or missing
// as well, whose record count is the whole frames' plus the count that
// frame's head states where its head is there (at least one more where it
// is not). `whole_records` is the sum over the whole frames;
// `cut_head_records` is what the cut frame's head states, where it is there.
inline std::optional<std::string> count_problem(bool last_cut, uint64_t header_records, uint64_t whole_records,
                                                std::optional<uint64_t> cut_head_records = std::nullopt) {
    const auto disagree = [&](const std::string& expected) -> std::optional<std::string> {
        return "文件头记录数 " + std::to_string(header_records) + " 与 chunk 的记录数不符，应为 " + expected;
    };
    if (!last_cut) return header_records == whole_records ? std::nullopt : disagree(std::to_string(whole_records));
    if (cut_head_records) {
        const uint64_t expected = saturating_add<uint64_t>(whole_records, *cut_head_records);
        return header_records == expected ? std::nullopt
                                          : disagree(std::to_string(whole_records) + " + " +
                                                     std::to_string(*cut_head_records) + " = " +
                                                     std::to_string(expected));
    }
    return header_records > whole_records ? std::nullopt : disagree("大于 " + std::to_string(whole_records));
}

// ---- zstd frames: a chunk's own statement of its length ----------------------

// The most output one byte of a zstd frame can give: a 4-byte RLE block (a
// 3-byte head and the byte it repeats) stands for 128 KiB.
inline constexpr uint64_t kMaxZstdExpansion = 32768;

// The most a frame of `frame_bytes` bytes can decode to: its stated content
// size where it states one its bytes can hold, else what its bytes can hold.
inline uint64_t frame_content_bound(uint64_t frame_bytes, unsigned long long stated) {
    const uint64_t most = saturating_mul<uint64_t>(frame_bytes, kMaxZstdExpansion);
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR) return most;
    return std::min<uint64_t>(stated, most);
}

// Why the `size` bytes at `data` are not whole zstd frames back to back,
// filling them, whose contents make `content` bytes (nullopt: they are). A
// writer here makes one frame. Where every frame states its size, the sizes
// must add up to `content`; in any case `content` must not exceed what the
// frames can decode to (`frame_content_bound`), so that a count a damaged
// head states is refused before anything is sized by it.
inline std::optional<std::string> frame_problem(const uint8_t* data, uint64_t size, uint64_t content) {
    if (size < 4 || leading_u32(data) != ZSTD_MAGICNUMBER) return "不是一个 zstd 帧";
    uint64_t at = 0, stated_total = 0, most = 0;
    bool all_stated = true;
    while (at < size) {
        const size_t frame = ZSTD_findFrameCompressedSize(data + at, static_cast<size_t>(size - at));
        if (ZSTD_isError(frame))
            return "偏移 " + std::to_string(at) + " 处的 zstd 帧无效: " + ZSTD_getErrorName(frame);
        const unsigned long long stated = ZSTD_getFrameContentSize(data + at, frame);
        if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR) all_stated = false;
        else stated_total = saturating_add<uint64_t>(stated_total, stated);
        most = saturating_add<uint64_t>(most, frame_content_bound(frame, stated));
        at += frame;
    }
    if (all_stated && stated_total != content)
        return "zstd 帧内容 " + std::to_string(stated_total) + " 字节，应为 " + std::to_string(content) + " 字节";
    if (content > most)
        return "zstd 帧至多解出 " + std::to_string(most) + " 字节，应为 " + std::to_string(content) + " 字节";
    return std::nullopt;
}

// The same for bytes that must be exactly one frame stating its content
// size, as the writer makes a projection segment.
inline std::optional<std::string> single_frame_problem(const uint8_t* data, uint64_t size, uint64_t content) {
    if (auto problem = frame_problem(data, size, content)) return problem;
    if (ZSTD_findFrameCompressedSize(data, static_cast<size_t>(size)) != size) return "不止一个 zstd 帧";
    if (ZSTD_getFrameContentSize(data, static_cast<size_t>(size)) != content) return "zstd 帧未记内容长度";
    return std::nullopt;
}

// Why a frame whose stated size runs past the end of the file, `present` of
// its bytes there, cannot be a write cut short: the bytes do not start a
// zstd frame, or the frame they hold is complete and so shorter than the
// size says (nullopt: an unfinished write).
inline std::optional<std::string> cut_frame_problem(const uint8_t* data, uint64_t present) {
    if (present < 4) return std::nullopt;
    if (leading_u32(data) != ZSTD_MAGICNUMBER) return "不是一个 zstd 帧";
    const size_t frame = ZSTD_findFrameCompressedSize(data, static_cast<size_t>(present));
    if (!ZSTD_isError(frame))
        return "zstd 帧在 " + std::to_string(frame) + " 字节处结束，所记的长度越过文件末尾";
    if (ZSTD_getErrorCode(frame) != ZSTD_error_srcSize_wrong)
        return std::string("zstd 帧无效: ") + ZSTD_getErrorName(frame);
    return std::nullopt;
}

}  // namespace korvanta::torn_tail
