#include "runner/parallel_computing/success_rule.hpp"

#include <cstring>
#include <vector>

#include "backup/backup_reader.hpp"
#include "backup/backup_reader/scan.hpp"

namespace korvanta::parallel {

namespace {

// Ends the pass over a backup at its first success.
struct SuccessFound {};

}  // namespace

bool backup_holds_success(const std::string& backup_file, const std::function<bool()>& stopped) {
    using namespace backup;
    const Opened opened = open_backup(backup_file, kEnglishMessages);
    if (opened.kind != FileKind::Mapped) return false;
    const Header& h = opened.header;
    if (h.version != 4 || h.record_size != v3_record_size(h.factor_count)) return false;
    const std::span<const uint8_t> file = opened.map.bytes();
    std::vector<float> values(h.factor_count);
    const auto look = [&](std::span<const uint8_t> records) {
        // A backup without a success is read to its end.
        if (stopped && stopped()) throw backup::ReadStopped{};
        for (size_t at = 0; at + h.record_size <= records.size(); at += h.record_size) {
            if (!values.empty()) std::memcpy(values.data(), records.data() + at + kV3FactorOffset, 4 * values.size());
            if (row_holds_success(values)) throw SuccessFound{};
        }
    };
    try {
        // One chunk at a time: a run that works finds its success in the first.
        opened.map.read([&] {
            visit_v4_records(file, h, backup_file, look, 1, [&] {
                if (stopped && stopped()) throw backup::ReadStopped{};
            });
        });
    } catch (const SuccessFound&) {
        return true;
    }
    return false;
}

}  // namespace korvanta::parallel
