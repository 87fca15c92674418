// Version converters of backup files: version 2 to version 3 (the same
// path), and version 3 to a new version 4 file. Both report their plan,
// progress and summary on `log` (standard error for the Python functions)
// and return the number of records written. `stopped` (none: the conversion
// goes to its end) is asked before each batch, every few tens of thousands
// of records and once more when the converted file is synced, before it is
// put in place: once it says yes, the temporary goes, the source and the
// output are left as they were, "⚠️ 转换已中断: …" is said on `log`, and
// nothing is returned. `published` (none: nothing) is called once the
// converted file is in place, before the summary: the conversion is done and
// is not asked again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace korvanta::backup {

inline constexpr uint64_t kDefaultConvertBatchSize = 5000;

// Rewrites a version-2 backup as version 3. The converted file is written
// beside the source and renamed over it in one step, so an interruption at
// any point leaves either the untouched version-2 file or the complete
// version-3 file. Records whose code is longer than 15 bytes are dropped.
// The conversion holds the backup's writer lock (another writer of it fails
// at once) and first removes the temporaries ("{backup}.v3-converting.*")
// that earlier killed conversions of the same backup left.
std::optional<uint64_t> convert_backup_v2_to_v3_inplace(const std::string& backup_file, uint64_t batch_size,
                                                        std::FILE* log = stderr,
                                                        const std::function<bool()>& stopped = {},
                                                        const std::function<void()>& published = {});

// Writes a version-4 file of `batch_size` records per chunk from a version-3
// backup; the records are compressed as they are. The output must not be
// the source file itself. It is written under a temporary name beside it
// ("{output}.v4-converting.*") and renamed over it at the end, under the
// output's writer lock; temporaries of earlier killed conversions to the
// same output are removed first.
std::optional<uint64_t> convert_backup_v3_to_v4(const std::string& backup_file, const std::string& output_file,
                                                uint64_t batch_size, std::FILE* log = stderr,
                                                const std::function<bool()>& stopped = {},
                                                const std::function<void()>& published = {});

}  // namespace korvanta::backup
