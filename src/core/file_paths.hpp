// The rules every reader and writer of outside files follows.
//
// A path the module reads or writes is a regular file, or nothing yet. An
// existing path that is anything else (a device, a named pipe, a socket, a
// directory where a file is meant) is refused before anything is opened for
// long, created or written, and a named pipe is never waited on. A symbolic
// link that names a regular file is followed; any other link is refused with
// a text that says what it points to.
//
// Files written whole are written under a temporary name beside their
// output, synced, and only then renamed (or linked) under the output name,
// whose folder is synced after: nothing ever appears under an output name
// before it is complete, and a power cut leaves the old file or the new one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/fd.hpp"
#include "error.hpp"

namespace korvanta::file_paths {

// "{prefix}not a regular file: {path}", followed for a symbolic link by what
// it points to (" (a symbolic link to a missing file)", "... to a named
// pipe", ...): the OSError text of a path that is not a regular file.
std::string not_regular_text(std::string_view prefix, const std::string& path);

// Refuses (OSError, the text above) an existing path that is not a regular
// file, links followed, and a link to nothing. Returns whether a regular
// file is there; false means nothing is at the path (nor can be: a folder on
// the way is missing or a file). Metadata that cannot be read is
// SystemError(errno) "{prefix}{system text}". Opens nothing.
bool regular_or_missing(const std::string& path, std::string_view prefix);

// As regular_or_missing, for a path that must exist: a missing one is
// OSError "{prefix}{system text}".
void require_regular(const std::string& path, std::string_view prefix);

// The name an output is written under: `path` itself, or the file a
// symbolic link at `path` names when that is a regular file (so replacing
// the output replaces the file, not the link). Refuses what
// regular_or_missing refuses.
std::string output_name(const std::string& path, std::string_view prefix);

// Opens `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, and more; mode
// 0666 before the umask where O_CREAT creates it) without waiting on a named
// pipe, refuses (OSError, the text above) what the open descriptor shows is
// not a regular file, and lets reads and writes block again. A failed open
// gives an empty Fd with errno set. `st`, when given, receives its metadata.
proc::Fd open_without_waiting(const std::string& path, int flags, std::string_view prefix,
                              struct stat* st = nullptr);

// Opens an existing regular file for reading (with `flags` added, e.g.
// O_RDWR in place of O_RDONLY) without waiting on a named pipe, and refuses
// it unless it is a regular file. `st`, when given, receives its metadata.
// A failed open is OSError "{prefix}{system text}".
proc::Fd open_regular(const std::string& path, std::string_view prefix, int flags = 0,
                      struct stat* st = nullptr);

// Opens `path` for writing in place (a log, a record appended to):
// O_WRONLY with `flags` (O_CREAT, O_TRUNC, O_APPEND, ...), mode 0666 before
// the umask, never waiting on a named pipe. An existing path that is not a
// regular file is refused (OSError, the text above); a failed open gives an
// empty Fd with errno set.
proc::Fd open_for_writing(const std::string& path, int flags, std::string_view prefix);

// Reads exactly out.size() bytes of `fd` at `offset`: 0, an errno value, or
// kEndOfFile when the file ends first.
inline constexpr int kEndOfFile = -1;
int read_exact_at(int fd, uint64_t offset, std::span<uint8_t> out);

// The whole of a small file (a control file, an entry of /proc or /sys),
// read through a close-on-exec descriptor (a stream's open is not), never
// waiting on a named pipe; nullopt where it cannot be opened or read, or is
// not a regular file.
std::optional<std::string> read_small_file(const std::string& path);

// Makes the data of `fd` durable; returns 0 or errno.
int sync_fd(int fd);
// Makes the data of `fd` durable, and of its metadata only what reading the
// data needs (its size); returns 0 or errno.
int sync_data_fd(int fd);
// Makes the entries of the folder holding `path` durable (a rename or link
// into it); returns 0 or errno. A folder the user may not open (write and
// search rights without read) is made durable by syncing the filesystem that
// holds it, through `held_fd` (an open descriptor of what `path` names) or
// else `path` itself, opened for reading.
int sync_parent_folder(const std::string& path, int held_fd = -1);

// The failure to make a folder's entries durable after a file was put into
// it (SystemError "同步目录失败 {folder}: {system text}"): the file is there
// under its name, the folder's sync failed.
class FolderSyncError : public SystemError {
public:
    using SystemError::SystemError;
};

// A new file beside `target`, "{target}{infix}{six characters}", created
// exclusively with `mode` (before the umask) and held under an exclusive
// `flock` while it lives, so that a cleaner of leftovers can tell a live
// temporary from one a killed run left. Removed at the end unless published.
// It removes no leftovers itself: a writer first runs
// remove_stale_temporaries for its output, or sweeps its output folder once
// for all its outputs (SweptFolder) when it writes many files there.
class TempFile {
public:
    TempFile(const std::string& target, std::string_view infix, mode_t mode = 0666);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // The descriptor, for use after publishing (its lock goes with it).
    proc::Fd take_fd() { return std::move(fd_); }

    // Syncs the file, renames it over `target` and syncs the folder:
    // whatever regular file stood there is replaced in one step. A folder
    // sync that fails is a FolderSyncError: the file is under `target`, not
    // durable.
    void replace(const std::string& target);
    // The same for an output that a rerun writes again when it is missing
    // (an export's file): where the folder sync fails, the file is taken
    // away from `target` again (when it is still the one renamed there)
    // before the FolderSyncError, so that no file stands under its final
    // name unless the call reports it written.
    void replace_or_withdraw(const std::string& target);
    // Syncs the file and links it under `target` only when nothing is there
    // (the temporary name is then removed and the folder synced); returns
    // false, keeping the temporary, when something appeared there meanwhile.
    bool publish_new(const std::string& target);

private:
    proc::Fd fd_;
    std::string path_;  // empty once published
};

// Removes the temporaries "{target}{infix}XXXXXX" of earlier runs that were
// killed: regular files whose lock nobody holds (neither the `flock` of a
// run writing it now nor a record lock, `fcntl` or `lockf`, of any process).
// Returns whether a live one (locked) is there. Reads the whole folder: a
// writer of many files into one folder sweeps it once instead (SweptFolder).
// `held_fd`, when given, is an open descriptor of `target` whose exclusive
// `flock` the caller holds: a temporary that is another name of that file
// (one a killed run linked into place and never unlinked) is stale too.
bool remove_stale_temporaries(const std::string& target, std::string_view infix, int held_fd = -1);

// One output folder swept once for the leftovers of the outputs one call is
// about to write there: "{output}{infix}XXXXXX" for each of `outputs` (file
// names inside the folder). The unlocked regular files among them, left by
// killed runs, are removed in a single pass over the folder when it is
// constructed; live ones (locked) and every other name stay, whatever they end
// with. With no outputs the folder is not read. A writer of many files into
// the folder sweeps it before its first write and hands it to each write,
// which then needs no sweep of its own (see remove_stale_temporaries_for).
// Lives for one call: nothing is remembered between calls.
class SweptFolder {
public:
    SweptFolder(const std::string& folder, std::string_view infix, std::span<const std::string> outputs);

    // Whether the temporaries of `output`, made with `infix`, were swept: the
    // infix is this sweep's, and `output` lies in the swept folder under one
    // of its output names.
    bool covers(const std::string& output, std::string_view infix) const;

private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };

    std::string infix_;
    std::unordered_set<std::string, NameHash, std::equal_to<>> outputs_;
    bool swept_ = false;  // false when the folder could not be read, or had no outputs
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// What a writer runs before it makes the temporary of `output` with
// `infix`: nothing when `swept` covers it, else remove_stale_temporaries
// (a writer of one file, or a file written through a link elsewhere).
void remove_stale_temporaries_for(const std::string& output, std::string_view infix, const SweptFolder* swept);

// The infix of replace_with_bytes' temporaries, "{target}.tmp.XXXXXX".
inline constexpr char kReplaceTempInfix[] = ".tmp.";

// Writes `bytes` as the whole new content of `target` (a link to a regular
// file followed): a temporary beside it, synced, renamed over it, the folder
// synced. The stale temporaries of its naming go first (those of `target`,
// or none when `swept`, made with kReplaceTempInfix, covers them). Refuses
// what regular_or_missing refuses; other failures are SystemError(errno).
void replace_with_bytes(const std::string& target, std::string_view bytes, std::string_view prefix,
                        const SweptFolder* swept = nullptr);

// A scratch file of the caller's own under a fixed name, kept after its use
// and made anew by the next: a new file created exclusively at `path`
// (O_RDWR, `mode` before the umask), never opened through a link. What stands
// there first is removed when it is a regular file or a symbolic link to one
// (the link itself: the file it names stays as it is); anything else is
// refused as regular_or_missing refuses it. Failures are OSError
// "{prefix}{system text}".
proc::Fd create_afresh(const std::string& path, std::string_view prefix, mode_t mode = 0666);

// Replaces `target` by the complete file at `temp_path` (written by someone
// else, e.g. a library writing to a path): syncs it, renames it over
// `target` and syncs the folder. Failures are SystemError(errno).
void replace_by_rename(const std::string& temp_path, const std::string& target);


// ---- folders ----------------------------------------------------------------

// "{prefix}not a directory: {path}", followed for a symbolic link by what it
// points to, as not_regular_text: the text of a path that is not a folder.
std::string not_directory_text(std::string_view prefix, const std::string& path);

// The rule for a path the module reads as a folder or creates as one (with
// its missing parents). Refuses (korvanta::Error of kind NotADirectory, a
// NotADirectoryError in Python, with the text above) `path`
// when it exists and is not a directory, links followed, and a link to
// nothing; when `path` is missing, refuses in the same way the nearest
// entry on its way that exists and is not a directory, so that no folder
// of it is made before the refusal. Returns whether a directory is at
// `path`; false means nothing is there yet. Metadata that cannot be read
// gives false: the caller's own open or create reports it. Opens nothing.
bool folder_or_missing(const std::string& path, std::string_view prefix);

// Makes the folder `path` and its missing parents (`mode` before the umask),
// as std::filesystem::create_directories does, and syncs each folder it
// makes into its parent before it makes the next one inside it, so that a
// power cut after the call keeps every folder the call made (and what is
// synced inside them later). A parent the user may not open (write and
// search rights without read) is made durable by syncing its filesystem
// through the new folder; a sync that fails is the call's failure. An
// existing directory is fine; an entry on the way that is not one is
// ENOTDIR. Returns the failure, as create_directories' error code does;
// `failed_at`, when given, receives the folder it stopped at (the one not
// made, not a directory, or not synced into its parent).
std::error_code make_folders(const std::string& path, mode_t mode = 0777, std::string* failed_at = nullptr);
// make_folders, failing with an IO Error "{prefix}{folder}: {system text}"
// that names the folder where it stopped.
void make_folders_or_fail(const std::string& path, std::string_view prefix);

}  // namespace korvanta::file_paths
