#include "core/writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/file_paths.hpp"
#include "core/quoted.hpp"
#include "error.hpp"

namespace korvanta::writer_lock {

namespace {

// A file removed or renamed over between the open and the lock is opened again
// a few times; more changes than that are another writer's steady churn.
constexpr int kReopenAttempts = 16;

// How long a held lock is looked at again (every kLookAgain) before it is
// another run's: a fork child's copy of a writer's descriptor lets it go in
// the child's first moment, which a loaded machine may put off a little.
constexpr std::chrono::milliseconds kForkCopyMoment{100};
constexpr std::chrono::milliseconds kLookAgain{2};

bool names_same_file(int fd, const std::string& path) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::string held_elsewhere_text(const std::string& path) {
    return "另一个运行正在写入 " + text::debug_quoted(path) +
           "，请等它结束后再试 (another run is writing it)";
}

void lock_open_file(proc::Fd& fd, const std::string& path) {
    fd.keep_lock_from_forks();
    const auto deadline = std::chrono::steady_clock::now() + kForkCopyMoment;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw_errno(errno, "flock " + text::debug_quoted(path));
        if (std::chrono::steady_clock::now() >= deadline) throw HeldElsewhere(path);
        std::this_thread::sleep_for(kLookAgain);
    }
}

proc::Fd open_locked(const std::string& path) {
    for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
        proc::Fd fd = file_paths::open_without_waiting(path, O_RDWR, "");
        if (!fd) throw_errno(errno, text::debug_quoted(path));
        lock_open_file(fd, path);
        if (names_same_file(fd.get(), path)) return fd;
    }
    throw HeldElsewhere(path);
}

proc::Fd lock_directory(const std::string& dir) {
    for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
        proc::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) throw_errno(errno, text::debug_quoted(dir));
        lock_open_file(fd, dir);
        if (names_same_file(fd.get(), dir)) return fd;
    }
    throw HeldElsewhere(dir);
}

}  // namespace korvanta::writer_lock
