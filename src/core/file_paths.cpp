#include "core/file_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/child_process.hpp"
#include "core/own_entries.hpp"
#include "error.hpp"

namespace korvanta::file_paths {

namespace {

constexpr size_t kTempSuffixLength = 6;
// The characters of a temporary's suffix.
constexpr std::string_view kTempSuffixAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names tried before a full folder of temporaries is taken for a failure.
constexpr int kTempNameAttempts = 100;

const char* kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of an unknown kind";
}

[[noreturn]] void fail_with(std::string_view prefix, int err) { throw_io(std::string(prefix) + std::strerror(err)); }

// What a symbolic link at `path` points to, for the refusal's text.
std::string link_detail(const std::string& path) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
        if (errno == ENOENT) return " (a symbolic link to a missing file)";
        if (errno == ELOOP) return " (a loop of symbolic links)";
        return std::string(" (a symbolic link that cannot be followed: ") + std::strerror(errno) + ")";
    }
    return std::string(" (a symbolic link to ") + kind_of(target.st_mode) + ")";
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string parent_folder(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

std::string random_suffix() {
    unsigned char bytes[kTempSuffixLength] = {};
    ssize_t got = 0;
    while ((got = ::getrandom(bytes, sizeof bytes, 0)) < 0 && errno == EINTR) {
    }
    std::string out(kTempSuffixLength, 'A');
    for (size_t i = 0; i < kTempSuffixLength; ++i) out[i] = kTempSuffixAlphabet[bytes[i] % kTempSuffixAlphabet.size()];
    return out;
}

// The output a temporary "{output}{infix}XXXXXX" of a TempFile would be
// made for, when `name` is such a name (with a name before the infix).
std::optional<std::string_view> output_of_temporary(std::string_view name, std::string_view infix) {
    if (name.size() <= infix.size() + kTempSuffixLength) return std::nullopt;
    const size_t output_length = name.size() - infix.size() - kTempSuffixLength;
    const std::string_view tail = name.substr(output_length);
    if (!tail.starts_with(infix) || tail.substr(infix.size()).find_first_not_of(kTempSuffixAlphabet) != tail.npos)
        return std::nullopt;
    return name.substr(0, output_length);
}

proc::Fd open_folder(const std::string& path) {
    return proc::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

// Whether a record lock (fcntl or lockf, of any process) is on any byte of
// `fd`. A flock does not see such locks, nor they it: a file held that way
// is in use all the same. When this cannot be told the file counts as held.
bool has_record_lock(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;  // conflicts with every lock, shared or exclusive
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;
    return probe.l_type != F_UNLCK;
}

// One pass over the names of the folder open at `folder_fd`: every regular
// file whose name `is_stale_candidate` accepts and that nobody holds locked
// is removed (a live temporary is locked by the run writing it). A name of
// the file `held` (one the caller holds under its exclusive lock, so nobody
// else does) is removed as well. Returns whether a locked one is there.
template <class NameTest>
bool remove_unlocked_files(int folder_fd, NameTest is_stale_candidate, const struct stat* held = nullptr) {
    bool live = false;
    own_entries::for_each_entry(folder_fd, [&](const char* name) {
        if (!is_stale_candidate(std::string_view(name))) return true;
        proc::Fd fd(::openat(folder_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
        if (held && st.st_dev == held->st_dev && st.st_ino == held->st_ino) {
            ::unlinkat(folder_fd, name, 0);
        } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            live = live || errno == EWOULDBLOCK;
        } else if (has_record_lock(fd.get())) {
            live = true;
        } else {
            ::unlinkat(folder_fd, name, 0);
        }
        return true;
    });
    return live;
}

[[noreturn]] void refuse(std::string_view prefix, const std::string& path) {
    throw_io(not_regular_text(prefix, path));
}

// 0 when a regular file is at `path`; ENOENT or ENOTDIR when nothing is
// (a dangling link refused); refuses everything else.
int probe(const std::string& path, std::string_view prefix) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) refuse(prefix, path);
        return 0;
    }
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) throw SystemError(err, std::string(prefix) + std::strerror(err));
    if (is_link(path)) refuse(prefix, path);
    return err;
}

// Whether `path` names the file open as `fd`.
bool names_open_file(const std::string& path, int fd) {
    struct stat named {}, own {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &own) == 0 && named.st_dev == own.st_dev &&
           named.st_ino == own.st_ino;
}

// Takes the exclusive lock of the new file `fd` and tells whether `name`
// still names it: between its creation and the lock a cleaner of leftovers
// may open it, lock it first and remove it. Other lock failures are errors.
bool locked_under_name(int fd, const std::string& name) {
    struct stat own {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &own) != 0) {
        if (errno == EWOULDBLOCK) return false;
        const int err = errno;
        ::unlink(name.c_str());
        throw_errno(err, "无法锁定临时文件 " + name);
    }
    return names_open_file(name, fd);
}

// Syncs the filesystem holding the open `fd` (or `path`, opened for it):
// the way to make an entry durable in a folder that cannot be opened.
int sync_filesystem_of(const std::string& path, int fd) {
    proc::Fd own;
    if (fd < 0) {
        own = proc::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!own) return errno;
        fd = own.get();
    }
    while (::syncfs(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// The error of a folder that could not be made durable after `path` was
// put into it.
[[noreturn]] void fail_folder_sync(int err, const std::string& path) {
    throw FolderSyncError(err, "同步目录失败 " + parent_folder(path) + ": " + std::strerror(err));
}

// Renames the synced file `from` over `to` and syncs the folder: a call
// reports nothing written before the new entry is durable.
void rename_into_place(const std::string& from, const std::string& to, int held_fd = -1) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, "替换文件失败 " + to);
    if (const int err = sync_parent_folder(to, held_fd)) fail_folder_sync(err, to);
}

}  // namespace

std::string not_regular_text(std::string_view prefix, const std::string& path) {
    const std::string detail = is_link(path) ? link_detail(path) : std::string();
    return std::string(prefix) + "not a regular file: " + path + detail;
}

bool regular_or_missing(const std::string& path, std::string_view prefix) { return probe(path, prefix) == 0; }

void require_regular(const std::string& path, std::string_view prefix) {
    if (const int err = probe(path, prefix)) fail_with(prefix, err);
}

std::string output_name(const std::string& path, std::string_view prefix) {
    if (!regular_or_missing(path, prefix) || !is_link(path)) return path;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) fail_with(prefix, ec.value());
    return target.string();
}

proc::Fd open_without_waiting(const std::string& path, int flags, std::string_view prefix, struct stat* st) {
    // Non-blocking: should the path be a pipe (or become one after a check),
    // the open still returns at once and the check below refuses it.
    proc::Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd) return fd;
    struct stat own {};
    struct stat& meta = st ? *st : own;
    if (::fstat(fd.get(), &meta) != 0) fail_with(prefix, errno);
    if (!S_ISREG(meta.st_mode)) refuse(prefix, path);
    // Reads and writes on the file block again as usual.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

proc::Fd open_regular(const std::string& path, std::string_view prefix, int flags, struct stat* st) {
    require_regular(path, prefix);
    proc::Fd fd = open_without_waiting(path, O_RDONLY | flags, prefix, st);
    if (!fd) fail_with(prefix, errno);
    return fd;
}

proc::Fd open_for_writing(const std::string& path, int flags, std::string_view prefix) {
    (void)regular_or_missing(path, prefix);
    return open_without_waiting(path, O_WRONLY | flags, prefix);
}

int read_exact_at(int fd, uint64_t offset, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return kEndOfFile;
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::optional<std::string> read_small_file(const std::string& path) {
    const proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            return text;
        else if (errno != EINTR)
            return std::nullopt;
    }
}

int sync_fd(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

int sync_data_fd(int fd) {
    while (::fdatasync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

int sync_parent_folder(const std::string& path, int held_fd) {
    proc::Fd dir(::open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder the user may write and search but not read cannot be opened:
    // the filesystem holding it is synced instead, entries and all.
    if (!dir && (errno == EACCES || errno == EPERM)) return sync_filesystem_of(path, held_fd);
    if (!dir) return errno;
    const int err = sync_fd(dir.get());
    // Some file systems cannot sync a folder; the data itself is synced.
    return err == EINVAL || err == EROFS ? 0 : err;
}

TempFile::TempFile(const std::string& target, std::string_view infix, mode_t mode) {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::string name = target + std::string(infix) + random_suffix();
        proc::Fd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
        if (!fd && errno == EEXIST) continue;
        if (!fd) throw_errno(errno, "无法创建临时文件 " + name);
        // Taken by another run's cleaner before it was locked: that cleaner
        // removes it, so it is not ours; another name is tried.
        fd.keep_lock_from_forks();
        if (!locked_under_name(fd.get(), name)) continue;
        fd_ = std::move(fd);
        path_ = std::move(name);
        return;
    }
    throw_errno(EEXIST, "无法创建临时文件 " + target + std::string(infix) + "XXXXXX");
}

TempFile::~TempFile() {
    // Only while the name is still the file's: a fork child's copy holds
    // /dev/null instead (proc::Fd::keep_lock_from_forks) and leaves the
    // parent's temporary alone.
    if (!path_.empty() && (!fd_ || names_open_file(path_, fd_.get()))) ::unlink(path_.c_str());
}

void TempFile::replace(const std::string& target) {
    if (const int err = sync_fd(fd_.get())) throw_errno(err, "同步临时文件失败 " + path_);
    rename_into_place(path_, target, fd_.get());
    path_.clear();
}

void TempFile::replace_or_withdraw(const std::string& target) {
    try {
        replace(target);
    } catch (const FolderSyncError&) {
        if (names_open_file(target, fd_.get())) ::unlink(target.c_str());
        throw;
    }
}

bool TempFile::publish_new(const std::string& target) {
    if (const int err = sync_fd(fd_.get())) throw_errno(err, "同步临时文件失败 " + path_);
    if (::link(path_.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throw_errno(errno, "无法创建文件 " + target);
    }
    ::unlink(path_.c_str());
    path_.clear();
    if (const int err = sync_parent_folder(target, fd_.get())) {
        // Not durable: the call fails, and the file it linked goes again.
        if (names_open_file(target, fd_.get())) ::unlink(target.c_str());
        fail_folder_sync(err, target);
    }
    return true;
}

bool remove_stale_temporaries(const std::string& target, std::string_view infix, int held_fd) {
    struct stat held {};
    const bool holds = held_fd >= 0 && ::fstat(held_fd, &held) == 0;
    const proc::Fd folder = open_folder(parent_folder(target));
    if (!folder) return false;
    const std::string output = std::filesystem::path(target).filename().string();
    return remove_unlocked_files(
        folder.get(), [&](std::string_view name) { return output_of_temporary(name, infix) == output; },
        holds ? &held : nullptr);
}

SweptFolder::SweptFolder(const std::string& folder, std::string_view infix, std::span<const std::string> outputs)
    : infix_(infix), outputs_(outputs.begin(), outputs.end()) {
    if (outputs_.empty()) return;  // a call that writes nothing here removes nothing
    const proc::Fd open = open_folder(folder);
    struct stat st {};
    if (!open || ::fstat(open.get(), &st) != 0) return;
    // Each name is looked up once among this call's outputs: one pass, however many.
    (void)remove_unlocked_files(open.get(), [&](std::string_view name) {
        const auto output = output_of_temporary(name, infix_);
        return output && outputs_.contains(*output);
    });
    swept_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

bool SweptFolder::covers(const std::string& output, std::string_view infix) const {
    if (!swept_ || infix != infix_ || !outputs_.contains(std::filesystem::path(output).filename().string()))
        return false;
    // The same folder, whatever the path that names it: one stat per file.
    struct stat st {};
    return ::stat(parent_folder(output).c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

void remove_stale_temporaries_for(const std::string& output, std::string_view infix, const SweptFolder* swept) {
    if (!swept || !swept->covers(output, infix)) (void)remove_stale_temporaries(output, infix);
}

void replace_with_bytes(const std::string& target, std::string_view bytes, std::string_view prefix,
                        const SweptFolder* swept) {
    const std::string output = output_name(target, prefix);
    remove_stale_temporaries_for(output, kReplaceTempInfix, swept);
    TempFile temp(output, kReplaceTempInfix);
    if (const int err = proc::write_fully(temp.fd(), bytes.data(), bytes.size())) throw_errno(err, "写入 " + temp.path());
    temp.replace(output);
}

void replace_by_rename(const std::string& temp_path, const std::string& target) {
    {
        proc::Fd fd(::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) throw_errno(errno, "无法打开临时文件 " + temp_path);
        if (const int err = sync_fd(fd.get())) throw_errno(err, "同步临时文件失败 " + temp_path);
    }
    rename_into_place(temp_path, target);
}

proc::Fd create_afresh(const std::string& path, std::string_view prefix, mode_t mode) {
    // Another name may appear between the removal and the creation: the
    // creation then fails and both are tried again, never through it.
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        (void)regular_or_missing(path, prefix);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_with(prefix, errno);
        proc::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode & 07777));
        if (fd) return fd;
        if (errno != EEXIST) fail_with(prefix, errno);
    }
    fail_with(prefix, EEXIST);
}

std::string not_directory_text(std::string_view prefix, const std::string& path) {
    const std::string detail = is_link(path) ? link_detail(path) : std::string();
    return std::string(prefix) + "not a directory: " + path + detail;
}

bool folder_or_missing(const std::string& path, std::string_view prefix) {
    // From the path up to the first entry that exists: that one must be a
    // directory (a missing path is then one its caller may create).
    std::filesystem::path at(path.empty() ? "." : path);
    for (bool itself = true;; itself = false) {
        const std::string name = at.string();
        struct stat st {};
        if (::stat(name.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw Error(ErrorKind::NotADirectory, not_directory_text(prefix, name));
            return itself;
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;
        if (is_link(name)) throw Error(ErrorKind::NotADirectory, not_directory_text(prefix, name));
        const std::filesystem::path up = at.parent_path();
        if (up.empty() || up == at) return false;
        at = up;
    }
}

std::error_code make_folders(const std::string& path, mode_t mode, std::string* failed_at) {
    std::filesystem::path at;
    const auto failure = [&](int err) {
        if (failed_at) *failed_at = at.empty() ? path : at.string();
        return std::error_code(err, std::system_category());
    };
    // 0 for a directory, ENOTDIR for anything else, else why it cannot be seen.
    const auto directory_at = [](const std::filesystem::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return errno;
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    };
    for (const auto& part : std::filesystem::path(path.empty() ? "." : path)) {
        at /= part;
        if (part.empty() || part == "." || part == ".." || part == part.root_directory()) continue;
        int err = directory_at(at);
        if (err == ENOENT && ::mkdir(at.c_str(), mode & 07777) == 0) {
            // The new entry reaches the disk before anything is made in it:
            // its parent synced, or the filesystem where the user may write
            // and search the parent but not list it.
            if (const int synced = sync_parent_folder(at.string())) return failure(synced);
            continue;
        }
        if (err == ENOENT) err = errno == EEXIST ? directory_at(at) : errno;  // made meanwhile, or not makeable
        if (err) return failure(err);
    }
    return {};
}

void make_folders_or_fail(const std::string& path, std::string_view prefix) {
    std::string failed_at;
    if (const std::error_code ec = make_folders(path, 0777, &failed_at))
        throw_io(std::string(prefix) + failed_at + ": " + std::strerror(ec.value()));
}

}  // namespace korvanta::file_paths
