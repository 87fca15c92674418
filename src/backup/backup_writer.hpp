// The single append writer of backup files.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "backup/backup_reader.hpp"

namespace korvanta::backup {

// Appends `results` as one zstd chunk of version 4 records with
// `expected_result_length` factors each, creating the file when there is
// none (or when it is empty). Codes of 16 bytes or more are skipped with a
// warning line on standard error; an empty batch touches nothing.
//
// Refuses (korvanta::Error, file unchanged) a file that is not a version 4
// backup of the same factor count, including legacy and foreign files. A
// failed append leaves the stored records as they were. Takes no lock and
// never syncs: one writer per file at a time.
void save_results_to_backup(std::span<const TaskResult> results, const std::string& backup_file,
                            size_t expected_result_length);

// One stored version 4 record of `r` with n factor places.
void encode_v4_record(const TaskResult& r, size_t n, uint8_t* out);

}  // namespace korvanta::backup
