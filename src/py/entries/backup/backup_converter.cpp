// Python entries of the backup version converters.

#include "backup/backup_converter.hpp"
#include "py/binding.hpp"
#include "py/entries/stopped_by_interrupt.hpp"

namespace korvanta::entries {

namespace {

// What a conversion stopped by a SIGTERM or SIGHUP that the process survives kept.
constexpr char kConversionKept[] = "the source and the output are left as they were";

constexpr char kV2ToV3Doc[] =
    "convert_backup_v2_to_v3_inplace(backup_file, batch_size=5000)\n--\n\n"
    "将 v2 备份文件原地转换为 v3 格式，返回转换的记录数";

// Ctrl-C, SIGTERM and SIGHUP stop a conversion between its batches, up to
// the moment its file is put in place: its temporary goes, the files stay as
// they were. A conversion in place returns, as every call that finished.
uint64_t v2_to_v3_impl(const py::Args& args) {
    return run_holding_the_lock_until_stopped(
        [&](const InterruptLook& interrupted, const PublishedMark& published) {
            const auto backup_file = args.get<std::string>("backup_file");
            const auto batch_size = args.get_or_none<uint64_t>("batch_size", backup::kDefaultConvertBatchSize);
            return backup::convert_backup_v2_to_v3_inplace(backup_file, batch_size, stderr, interrupted, published);
        },
        kConversionKept);
}

constexpr char kV3ToV4Doc[] =
    "convert_backup_v3_to_v4(backup_file, output_file, batch_size=5000)\n--\n\n"
    "将 v3 备份文件转换为新的 v4 (zstd 压缩 chunk) 文件，返回转换的记录数";

uint64_t v3_to_v4_impl(const py::Args& args) {
    return run_holding_the_lock_until_stopped(
        [&](const InterruptLook& interrupted, const PublishedMark& published) {
            const auto backup_file = args.get<std::string>("backup_file");
            const auto output_file = args.get<std::string>("output_file");
            const auto batch_size = args.get_or_none<uint64_t>("batch_size", backup::kDefaultConvertBatchSize);
            return backup::convert_backup_v3_to_v4(backup_file, output_file, batch_size, stderr, interrupted,
                                                   published);
        },
        kConversionKept);
}

}  // namespace

const py::Function& convert_backup_v2_to_v3_inplace = py::fastcall<v2_to_v3_impl, kV2ToV3Doc>();
const py::Function& convert_backup_v3_to_v4 = py::fastcall<v3_to_v4_impl, kV3ToV4Doc>();

}  // namespace korvanta::entries
