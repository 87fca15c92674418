// The resume key-set reader: which (date, code) tasks a backup already holds.
#include "backup/backup_reader/scan.hpp"

namespace korvanta::backup {
namespace {

// The key-set reader passes the system's own text on without a prefix.
const ReaderMessages kKeySetMessages = {
    "", "", "", "", kEnglishMessages.size_mismatch, kEnglishMessages.truncated,
};

using DateSet = boost::unordered_flat_set<int64_t>;

std::optional<DateSet> date_set(const std::optional<std::vector<int64_t>>& dates) {
    if (!dates) return std::nullopt;
    return DateSet(dates->begin(), dates->end());
}

// Where a pass over a backup puts the keys it reads, restricted to `dates`
// when given: nowhere for a pass that only checks the file.
struct KeyCollector {
    TaskKeySet* keys;
    std::optional<DateSet> dates;
    const std::function<bool()>* stopped = nullptr;

    // Asked before each window of records and every kRecordsBetweenLooks.
    static constexpr size_t kRecordsBetweenLooks = 65536;
    void end_if_stopped() const {
        if (stopped && *stopped && (*stopped)()) throw ReadStopped{};
    }

    // Sizes the set once for `records` keys, as many as the file could
    // give: no rehash while it fills (the records of a file are its keys,
    // bar repeats). Under a date filter that keeps few of them, the slots
    // never filled are never touched, so they cost address space, not
    // memory.
    void expect(uint64_t records) {
        if (keys) keys->reserve(static_cast<size_t>(records));
    }
    void add(int64_t date, std::string&& code) {
        if (keys && (!dates || dates->contains(date))) keys->emplace(date, std::move(code));
    }
    // The keys of the records of `stride` bytes back to back in `body`.
    void add_records(std::span<const uint8_t> body, size_t stride, Layout layout) {
        end_if_stopped();
        if (!keys) return;
        size_t since_look = 0;
        for (size_t at = 0; at + stride <= body.size(); at += stride) {
            if (++since_look == kRecordsBetweenLooks) {
                since_look = 0;
                end_if_stopped();
            }
            const RecordRef r{body.data() + at, layout};
            const int64_t d = r.date();
            if (!dates || dates->contains(d)) keys->emplace(d, r.code());
        }
    }
};

void add_legacy_keys(std::span<const uint8_t> file, KeyCollector& out) {
    const ReadLook look = [&] { out.end_if_stopped(); };
    std::vector<TaskResult> results = scan_legacy_backup(file, look);
    for (size_t i = 0; i < results.size(); ++i) {
        if (i % kResultsBetweenLooks == kResultsBetweenLooks - 1) look();
        out.add(results[i].date, std::move(results[i].code));
    }
}

// A legacy backup read whole, the read looked at as the keys are.
std::vector<uint8_t> read_legacy_file(const std::string& backup_file, const KeyCollector& out) {
    return read_whole_file(backup_file, "", "", [&] { out.end_if_stopped(); });
}

// A flat file (version 2 or 3) is never appended to: one shorter than the
// records its header counts has lost some, and is refused as every reader
// refuses it.
void read_flat_keys(const Opened& opened, KeyCollector& out) {
    const Header& h = opened.header;
    if (h.record_count == 0) return;
    // A stride other than the header's record size would take the bytes of
    // other fields for dates and codes.
    check_record_size(opened, SizeRule::HeaderMustMatch, kKeySetMessages);
    const uint64_t stride = expected_record_size(h, SizeRule::HeaderMustMatch);
    const auto file = opened.map.bytes();
    if (!holds_counted_records(h, stride, file.size()))
        throw_value(kKeySetMessages.truncated + file_named(opened.path));
    out.expect(h.record_count);  // the records are there: the file holds them
    out.add_records(file.subspan(kHeaderSize, static_cast<size_t>(h.record_count * stride)),
                    static_cast<size_t>(stride), h.version == 2 ? Layout::V2 : Layout::V3);
}

void read_v4_keys(const Opened& opened, KeyCollector& out) {
    if (counts_no_records(opened)) return;
    check_record_size(opened, SizeRule::HeaderMustMatch, kKeySetMessages);
    const Header& h = opened.header;
    const auto file = opened.map.bytes();
    const ChunkWalk walked = walk_counted_v4_chunks(file, h, opened.path);
    // The chunks' heads state their records; a count the file's bytes could
    // not plausibly hold is not trusted for the reservation.
    out.expect(sizable_records(walked.records, h.record_size, file.size()));
    visit_v4_records(
        file, h, walked, opened.path,
        [&](std::span<const uint8_t> records) { out.add_records(records, h.record_size, Layout::V3); },
        kRecordWindowBytes, [&] { out.end_if_stopped(); });
}

void read_keys(const std::string& backup_file, KeyCollector& out) {
    const Opened opened = open_backup(backup_file, kKeySetMessages);
    if (opened.kind == FileKind::Missing) return;
    // Files without a header are read whole, and never with the date filter.
    if (opened.kind == FileKind::Legacy) {
        const std::vector<uint8_t> bytes = read_legacy_file(backup_file, out);
        KeyCollector unfiltered{out.keys, std::nullopt, out.stopped};
        add_legacy_keys(bytes, unfiltered);
        return;
    }
    opened.map.read([&] {
        switch (opened.header.version) {
            case 2:
            case 3:
                return read_flat_keys(opened, out);
            case 4:
                return read_v4_keys(opened, out);
            default:
                return add_legacy_keys(opened.map.bytes(), out);
        }
    });
}

}  // namespace

TaskKeySet read_existing_backup_legacy_with_filter(const std::string& backup_file,
                                                   const std::optional<std::vector<int64_t>>& dates,
                                                   const std::function<bool()>& stopped) {
    TaskKeySet keys;
    KeyCollector out{&keys, date_set(dates), &stopped};
    add_legacy_keys(read_legacy_file(backup_file, out), out);
    return keys;
}

TaskKeySet read_existing_backup_with_filter(const std::string& backup_file,
                                            const std::optional<std::vector<int64_t>>& dates,
                                            const std::function<bool()>& stopped) {
    TaskKeySet keys;
    KeyCollector out{&keys, date_set(dates), &stopped};
    read_keys(backup_file, out);
    return keys;
}

void check_existing_backup(const std::string& backup_file, const std::function<bool()>& stopped) {
    KeyCollector none{nullptr, std::nullopt, &stopped};
    read_keys(backup_file, none);
}

}  // namespace korvanta::backup
