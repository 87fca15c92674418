// Per-factor Parquet files from a backup's column-block cache: one file per
// factor column, one row per date, one float64 column per stock code with
// its exchange suffix (the backup export's own rule: 0/3 ".SZ", 4/8 ".BJ",
// 6/9 ".SH", anything else bare).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "backup/backup_column_cache.hpp"
#include "core/file_paths.hpp"

namespace korvanta::backup {

// Code texts by code id; an id without an entry is named by its decimal value.
using CodeTexts = boost::unordered_flat_map<uint16_t, std::string>;

struct ExportItem {
    uint64_t column = 0;  // factor position in the backup's records
    std::string name;
};

// The column name of a code text under the backup export's suffix rule.
std::string backup_export_column_name(const std::string& code_text);

// Writes "{output_dir}/{name}.parquet" for factor column `column` of a
// checked cache (check_cache), or returns the failure text. A damaged block
// (short, a bad frame, a length not that of its cells) is a ValueError
// naming the block, thrown: the cache, not one factor, is at fault. The
// temporaries killed runs left for the file go first, unless `swept` covers
// them.
std::optional<std::string> export_single_column(const CheckedCache& cache, const CodeTexts& codes, uint64_t column,
                                                const std::string& name, const std::string& output_dir,
                                                const file_paths::SweptFolder* swept = nullptr);

// The sweep of output_dir (made with the Parquet writer's infix) for the
// temporaries killed exports left for the files of `names`: every name that
// can be a file name, exported now or not.
file_paths::SweptFolder sweep_export_folder(const std::string& output_dir, std::span<const std::string> names);

// Runs every item on the pool the caller is in, the leftovers of the items'
// files gone with `swept` (sweep_export_folder over output_dir); returns
// "{name}: {text}" of each failed item, in item order. Once `stop` is set no
// further item starts; the files being written are finished, whole.
std::vector<std::string> export_columns(std::span<const ExportItem> items, const CheckedCache& cache,
                                        const CodeTexts& codes,
                                        const std::string& output_dir, const file_paths::SweptFolder& swept,
                                        const std::atomic<bool>* stop = nullptr);

}  // namespace korvanta::backup
