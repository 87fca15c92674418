// The single append writer of backup files.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "backup/backup_reader.hpp"
#include "core/child_process.hpp"

namespace korvanta::backup {

// "同步备份文件失败: {reason}, file={path}": a sync of a backup (its records,
// its header, the folder entry that names it) that failed, so that what the
// file holds may not survive a power cut. The one text of every such sync,
// the writer's own and a run's last one alike.
std::string sync_failure_text(std::string_view reason, const std::string& path);

// The writer of one backup file: holds the file's writer lock from its
// construction to its end, so that a second run writing the same file fails
// at once ("另一个运行正在写入 ...", OSError) before it computes or changes
// anything. A missing file is created holding its header (no records):
// written under a temporary name beside it, locked, and linked under the
// name only when nothing appeared there meanwhile, so a reader never sees a
// file without its header. It is removed again at the end when nothing was
// appended to it. A path that exists and is not a regular file (a device, a
// pipe, a directory, a link to neither) is never opened for writing.
//
// An existing version 4 backup of this factor count is walked when it is
// opened: damage (a chunk that is not one, a header count that no unfinished
// append leaves) is a ValueError naming the file, raised before anything is
// written, so a run fails before it computes anything.
//
// A file that cannot be opened for writing (a directory, a missing folder,
// no permission) is not an error here: every append then fails as a one-shot
// append does, with the same text. A header that cannot be made is an
// OSError naming the file: "无法写入备份文件: {reason}, file={path}" (ending
// with rerun_advice on a full disk), or for a failed sync of it or of its
// folder entry sync_failure_text; no file is left under the name then.
class BackupWriter {
public:
    BackupWriter(std::string backup_file, size_t expected_result_length);
    ~BackupWriter();
    BackupWriter(const BackupWriter&) = delete;
    BackupWriter& operator=(const BackupWriter&) = delete;

    // Appends `results` as one zstd chunk of version 4 records with
    // `expected_result_length` factors each, creating the content when the
    // file is empty. Codes of 16 bytes or more are skipped with a warning line
    // on standard error; an empty batch touches nothing.
    //
    // Refuses (korvanta::Error, file unchanged) a file that is not a version
    // 4 backup of the same factor count, including legacy and foreign files;
    // the texts name the file (", file={path}", or after the foreign file's
    // text), and that of a version 2 or 3 file says how to convert it.
    // A failed append leaves the stored records as they were. The chunk is
    // synced before the header counts that count it are written, so that
    // after a power cut the header never counts a chunk that did not reach
    // the disk; when it replaces a cut last chunk, the header, made to count
    // only the whole chunks, reaches the disk before the new chunk is written.
    void append(std::span<const TaskResult> results);

    // Refuses now, as append would, a file this writer cannot append to:
    // one that cannot be opened (the system's error), a short or foreign
    // file, another version or factor count. A run calls it before it
    // computes anything, so a wrong path never costs the whole run.
    void check_writable();

    // Makes every append durable, the header's last counts included: an
    // append syncs its chunk before the counts, not the counts after it. A
    // run calls it before it returns; a failure is an OSError of
    // sync_failure_text.
    void sync();

    const std::string& path() const { return path_; }

private:
    void open_if_needed();
    // Creates the file with its header, unless another run created it first
    // (the file then stays closed here).
    void create_with_header();

    std::string path_;
    size_t factor_count_;
    proc::Fd fd_;           // the locked file; closed when it could not be opened
    bool created_ = false;  // created by this writer
};

// Refuses (ValueError naming the file), without opening it for writing or
// taking its lock, an existing file that a writer of `expected_result_length`
// factors would refuse when it appends: a short or foreign file, another
// version (the text says how to convert a version 2 or 3 file) or factor
// count, and a version 4 file whose chunks the writer's open-time walk
// refuses. A missing or empty file passes; nothing is changed. A run calls
// it before it makes anything. The chunks' frames are not decoded here.
void refuse_unappendable_backup(const std::string& backup_file, size_t expected_result_length);

// Refuses (ValueError "Factor count mismatch: file has {h}, expected {n},
// file={path}; pass expected_result_length={h} to add to this file, or give
// another backup_file") a backup whose header states another factor count; a file
// without a header (missing, legacy) passes. For runs that read a backup
// without appending to it.
void refuse_other_factor_count(const std::string& backup_file, size_t expected_result_length);
void refuse_other_factor_count(const Header& header, const std::string& backup_file, size_t expected_result_length);

// Refuses (ValueError, the writer's text for that version, with how to
// convert it) a version 2 or 3 backup from its header, before a run reads
// any of its keys, when its header counts fewer records than the run has
// distinct tasks (`distinct_tasks`, asked only then): some task is then
// pending, and a run could never append to the file. One that may hold
// every task passes, to be read back as before. A flat file that a resume
// read refuses first (a record size other than its version's, fewer records
// than its header counts) passes, as does every other file, to be read and
// refused as before.
void refuse_flat_backup(const std::string& backup_file, const std::function<uint64_t()>& distinct_tasks);

// One append under its own writer lock: BackupWriter(backup_file, n).append(results).
void save_results_to_backup(std::span<const TaskResult> results, const std::string& backup_file,
                            size_t expected_result_length);

// One stored version 4 record of `r` with n factor places.
void encode_v4_record(const TaskResult& r, size_t n, uint8_t* out);

}  // namespace korvanta::backup
