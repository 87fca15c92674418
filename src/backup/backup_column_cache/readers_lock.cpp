// The readers' lock of a column-block cache folder.
//
// A publish switches the old cache's files for the new ones name by name,
// so a reader must never see the switch half done. The simplest sound way
// is a lock that the readers share and a publish takes alone, only for the
// switch: a reader then reads one cache whole, a publish waits for the
// readers already running (never for a build), and readers wait only for a
// switch. (Checking after a read that the manifest is still the one read,
// as a reader does too (below), does not serve alone: a reader that arrives
// during a switch finds no manifest at all and would have to tell that from
// a missing cache.)
//
// A reader takes its share and nothing else: never this lock alone, never
// the cache's writer lock, and it waits (at a closed gate) holding no lock
// at all. It holds its share only while it finds, checks and opens the
// files it needs, never while it decodes them: the publish puts new files
// in place by name (link, rename, unlink) and never writes into a file a
// reader may hold open, so an open file keeps the old cache's bytes through
// a switch. A switch thus waits milliseconds for an export, not for its
// whole run, and a reader paused at any other moment holds up nobody. A
// reader that would hold more block files open than it may
// (kMaxBlocksHeldOpen) keeps its share for the whole read instead. Only
// builds, under the writer lock, change the folder or tidy what killed
// builds left in it.
//
// The locks are record locks of the open file description (F_OFD_SETLK):
// like `flock` they end with the descriptor and conflict between two
// descriptors of one process, and unlike it they lock byte ranges. Byte 0
// is the gate, byte 1 the readers' range. A publish closes the gate, which
// readers only look at (F_OFD_GETLK, holding nothing), then waits for the
// readers' range: a reader that finds the gate closed waits before it takes
// its share, so readers that follow one another without a pause never keep
// a publish waiting for ever.
//
// A share is a read lock, which needs the file open for reading: the lock
// file is made as readable as the cache's own files, its mode set at every
// switch from the new manifest's (never left to a builder's umask), and a
// reader that finds it but cannot open it gets that error, never an
// unlocked read.
//
// A lock is on the file the descriptor holds, and the file may be removed
// or replaced at any moment (a user's copy moved over it): both sides find
// it out. A reader looks after it took its share and again after its read,
// still holding it; a switch looks after it holds the lock alone and again
// before each change it makes. Either one that finds the path naming
// another file (or none) takes the lock the path now names and does its
// step again: the reader reads again, the switch waits for that file's
// readers before its next change. A reader that came in on a file the
// switch did not hold has then seen at most one change of the switch.
// Should the file go and come back between a reader's looks, the manifest
// tells: a switch takes the cache folder's manifest away before it changes
// any other file there and puts a new one in its place last, so a reader
// also looks, after its read, that the manifest it found once it held its
// share (held open, or none) is still the one there, and reads again where
// it is not. Under its share that never happens; without it, no mix of two
// caches is ever taken for a damaged one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "backup/backup_column_cache.hpp"
#include "core/file_paths.hpp"
#include "core/quoted.hpp"
#include "error.hpp"

namespace korvanta::backup {

namespace {

constexpr off_t kGate = 0;
constexpr off_t kReaders = 1;
// How often a waiting reader or publish looks again (and at its stop).
constexpr std::chrono::milliseconds kLookAgain{1};

struct flock byte_lock(short type, off_t at) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fl;
}

// Whether the lock was taken; false when another descriptor holds a
// conflicting one.
bool try_lock(int fd, short type, off_t at, const std::string& path) {
    struct flock fl = byte_lock(type, at);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return false;
        throw_errno(errno, "fcntl " + text::debug_quoted(path));
    }
}

bool gate_closed(int fd, const std::string& path) {
    struct flock fl = byte_lock(F_RDLCK, kGate);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) throw_errno(errno, "fcntl " + text::debug_quoted(path));
    return fl.l_type != F_UNLCK;
}

bool names_same_file(int fd, const std::string& path) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Whether the lock file's own entry can be seen (the folder searched).
bool entry_seen(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The lock file opened; none where a reader finds none (no file, no
// folder, a name no file can have, a folder it may not search: its read
// then fails as it would), or where a build cannot write in a read-only
// filesystem (its first change then fails, naming what it changes). A
// lock file that is there but cannot be opened is the reader's error.
proc::Fd open_lock_file(const std::string& path, int flags) {
    proc::Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644));
    if (!fd) {
        const int err = errno;
        const bool reader = !(flags & O_CREAT);
        if (reader && (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG)) return fd;
        if (reader && err == EACCES && !entry_seen(path)) return fd;
        if (!reader && err == EROFS) return fd;
        if (err == ELOOP) throw_io(file_paths::not_regular_text("", path));
        throw SystemError(err, "打开读者锁文件失败: " + proc::os_error_text(err) + file_named(path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw SystemError(errno, proc::os_error_text(errno) + file_named(path));
    if (!S_ISREG(st.st_mode)) throw_io(file_paths::not_regular_text("", path));
    fd.keep_lock_from_forks();
    return fd;
}

// Waits until `take` succeeds, looking at `stop` between the looks; false
// once the stop said yes.
template <class Take>
bool wait_until(const StopRequest& stop, Take&& take) {
    while (!take()) {
        if (stop.requested()) return false;
        std::this_thread::sleep_for(kLookAgain);
    }
    return true;
}

}  // namespace

std::string readers_lock_path(const std::string& cache_dir) {
    return cache_dir + "/" + std::string(kReadersLockName);
}

std::optional<ReadersLock> ReadersLock::shared(const std::string& cache_dir, const StopRequest& stop) {
    ReadersLock lock;
    lock.path_ = readers_lock_path(cache_dir);
    for (;;) {
        lock.fd_ = open_lock_file(lock.path_, O_RDONLY);
        if (!lock.fd_) break;
        const int fd = lock.fd_.get();
        const bool taken = wait_until(stop, [&] { return !gate_closed(fd, lock.path_) && try_lock(fd, F_RDLCK, kReaders, lock.path_); });
        if (!taken) return std::nullopt;
        // A failed first build takes the file away with its folder, holding it
        // alone: a share of a file no longer there holds nothing.
        if (names_same_file(fd, lock.path_)) break;
    }
    lock.manifest_ = ManifestSeen(cache_dir + "/manifest.bin");
    return lock;
}

std::optional<ReadersLock> ReadersLock::exclusive(const std::string& cache_dir, const StopRequest& stop) {
    ReadersLock lock;
    lock.dir_ = cache_dir;
    lock.path_ = readers_lock_path(cache_dir);
    for (;;) {
        lock.fd_ = open_lock_file(lock.path_, O_RDWR | O_CREAT);
        if (!lock.fd_) return lock;
        const int fd = lock.fd_.get();
        // The gate first (only a build, under the cache's writer lock, closes
        // it), then the readers running now finish.
        if (!wait_until(stop, [&] { return try_lock(fd, F_WRLCK, kGate, lock.path_); })) return std::nullopt;
        if (!wait_until(stop, [&] { return try_lock(fd, F_WRLCK, kReaders, lock.path_); })) return std::nullopt;
        // A file removed or replaced meanwhile locks out no reader.
        if (names_same_file(fd, lock.path_)) return lock;
    }
}

bool ReadersLock::appeared() const { return !fd_ && entry_seen(path_); }

bool ReadersLock::still_in_place() const {
    return (fd_ ? names_same_file(fd_.get(), path_) : !appeared()) && manifest_.still_there();
}

// The file at `path` is held (a path descriptor: nothing of the file is
// opened, a pipe or a device there included), so that its identity cannot
// pass to a file made after it was removed.
ReadersLock::ManifestSeen::ManifestSeen(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_PATH | O_CLOEXEC)) {
    struct stat st {};
    there_ = fd_ ? ::fstat(fd_.get(), &st) == 0 : ::stat(path.c_str(), &st) == 0;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

bool ReadersLock::ManifestSeen::still_there() const {
    if (path_.empty()) return true;
    struct stat st {};
    const bool there = ::stat(path_.c_str(), &st) == 0;
    return there == there_ && (!there || (st.st_dev == dev_ && st.st_ino == ino_));
}

void ReadersLock::readable_as(const std::string& file) noexcept {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    // The owner keeps writing it; the others read it as they read the cache.
    mode_ = S_IRUSR | S_IWUSR | (st.st_mode & (S_IRGRP | S_IROTH));
    apply_mode();
}

void ReadersLock::apply_mode() const noexcept {
    // Another user's lock file keeps its mode (fchmod then fails).
    if (fd_ && mode_) (void)::fchmod(fd_.get(), *mode_);
}

bool ReadersLock::still_alone(const StopRequest& stop) {
    if (!fd_ || names_same_file(fd_.get(), path_)) return true;
    std::optional<ReadersLock> again = exclusive(dir_, stop);
    if (!again) return false;
    fd_ = std::move(again->fd_);
    apply_mode();
    return true;
}

void ReadersLock::remove_file() noexcept {
    if (fd_ && names_same_file(fd_.get(), path_)) ::unlink(path_.c_str());
}

}  // namespace korvanta::backup
