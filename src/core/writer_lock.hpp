// The exclusive lock of one writer of a file.
//
// Every run that changes a backup file, a factor store or a column-block
// cache holds an advisory `flock` on what it writes (the file, or the folder
// of a store kept as several files) for as long as it writes. The lock belongs to
// the open file: it ends with the descriptor, so a killed writer never leaves
// a stale lock behind. Readers take no writer lock (a column-block cache's
// readers share a lock of their own, which its publish holds alone only for
// the switch: backup::ReadersLock).
//
// A fork child's copy of the descriptor would share the lock: every locked
// descriptor is kept from forks (proc::Fd::keep_lock_from_forks), so the
// lock stays with the writer's process. Between the fork and the child's
// first moment (or a vfork child's exec) the copy still shares it, so a lock
// found held is looked at again for a moment before it counts as another
// run's.
#pragma once

#include <string>

#include "core/child_process.hpp"
#include "error.hpp"

namespace korvanta::writer_lock {

// Opens the existing regular file `path` for reading and writing and takes
// the exclusive lock without waiting. Another writer holding it is an OSError
// "另一个运行正在写入 {path}，请等它结束后再试 (another run is writing it)",
// raised before anything is changed; a path that is not a regular file is the
// OSError of file_paths::not_regular_text (a named pipe is never waited on);
// any other failure is a SystemError with the system's text. The file locked
// is the one at `path` when the call returns, even when another writer
// removed or replaced it meanwhile (a path that no longer exists then is
// SystemError ENOENT).
proc::Fd open_locked(const std::string& path);

// The same lock on a directory (a store kept as several files), which must
// exist.
proc::Fd lock_directory(const std::string& dir);

// Takes the lock on `fd`, an open descriptor of `path` (the same failures),
// keeping it from forks.
void lock_open_file(proc::Fd& fd, const std::string& path);

// The failure's text when another writer holds the lock of `path`.
std::string held_elsewhere_text(const std::string& path);

// Another writer holds the lock of a path: an OSError in Python with
// held_elsewhere_text, and a type of its own for callers that can do
// without writing (a run that finds nothing to compute).
class HeldElsewhere : public Error {
public:
    explicit HeldElsewhere(const std::string& path) : Error(ErrorKind::IO, held_elsewhere_text(path)) {}
};

}  // namespace korvanta::writer_lock
