// The resume key-set reader: which (date, code) tasks a backup already holds.
#include "backup/backup_reader/scan.hpp"

namespace korvanta::backup {
namespace {

// The key-set reader passes the system's own text on without a prefix.
const ReaderMessages kKeySetMessages = {
    "", "", "", "", kEnglishMessages.size_mismatch, kEnglishMessages.truncated,
};

std::optional<boost::unordered_flat_set<int64_t>> date_set(const std::optional<std::vector<int64_t>>& dates) {
    if (!dates) return std::nullopt;
    return boost::unordered_flat_set<int64_t>(dates->begin(), dates->end());
}

TaskKeySet legacy_keys(std::span<const uint8_t> file, const std::optional<boost::unordered_flat_set<int64_t>>& dates) {
    TaskKeySet keys;
    for (TaskResult& r : scan_legacy_backup(file))
        if (!dates || dates->contains(r.date)) keys.emplace(r.date, std::move(r.code));
    return keys;
}

// Adds the keys of the records that lie wholly inside `body`, at most `count`.
void add_record_keys(TaskKeySet& keys, std::span<const uint8_t> body, uint64_t count, size_t stride, Layout layout,
                     const std::optional<boost::unordered_flat_set<int64_t>>& dates) {
    const uint64_t whole = stride ? body.size() / stride : 0;
    const uint64_t n = std::min(count, whole);
    for (uint64_t i = 0; i < n; ++i) {
        const RecordRef r{body.data() + i * stride, layout};
        const int64_t d = r.date();
        if (!dates || dates->contains(d)) keys.emplace(d, r.code());
    }
}

}  // namespace

TaskKeySet read_existing_backup_legacy_with_filter(const std::string& backup_file,
                                                   const std::optional<std::vector<int64_t>>& dates) {
    const std::vector<uint8_t> bytes = read_whole_file(backup_file, "", "");
    if (bytes.empty()) return {};
    return legacy_keys(bytes, date_set(dates));
}

TaskKeySet read_existing_backup_with_filter(const std::string& backup_file,
                                            const std::optional<std::vector<int64_t>>& dates) {
    const Opened opened = open_backup(backup_file, kKeySetMessages);
    if (opened.kind == FileKind::Missing) return {};
    // Files without a header are read whole, and never with the date filter.
    if (opened.kind == FileKind::Legacy) return read_existing_backup_legacy_with_filter(backup_file, std::nullopt);

    const Header& h = opened.header;
    const auto filter = date_set(dates);
    const auto file = opened.map.bytes();
    TaskKeySet keys;
    switch (h.version) {
        case 2:
        case 3: {
            // A stride other than the header's record size would take the
            // bytes of other fields for dates and codes.
            if (h.record_count != 0) check_record_size(opened, SizeRule::HeaderMustMatch, kKeySetMessages);
            const Layout layout = h.version == 2 ? Layout::V2 : Layout::V3;
            add_record_keys(keys, file.subspan(kHeaderSize), h.record_count,
                            expected_record_size(h, SizeRule::HeaderMustMatch), layout, filter);
            break;
        }
        case 4: {
            if (counts_no_records(opened)) break;
            check_record_size(opened, SizeRule::HeaderMustMatch, kKeySetMessages);
            const DecodedChunks d = decompress_all_chunks_v4(file, h, backup_file);
            add_record_keys(keys, d.records, d.record_count, d.record_size, Layout::V3, filter);
            break;
        }
        default:
            return legacy_keys(file, filter);
    }
    return keys;
}

}  // namespace korvanta::backup
