#include "core/locks_kept_from_forks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>

namespace korvanta::locks_kept_from_forks {

// One descriptor in a list linked through its entries: made and freed
// outside the list's mutex, so nothing is allocated while it is held (a fork
// waits for it, and an allocator may be held for the fork).
struct Entry {
    int fd;
    Entry* before = nullptr;
    Entry* after = nullptr;
};

namespace {

// Held across a fork (from the prepare handler to the parent's and the
// child's), so no descriptor is listed or closed meanwhile: the child's list
// names exactly the copies it holds. Both are constant-initialized and have
// nothing to destroy: a descriptor may be closed, or the process forks, at
// any moment of the exit.
std::mutex g_lock_fds_mutex;
Entry* g_lock_fds = nullptr;

void list_lock_fd(Entry* entry) {
    entry->after = g_lock_fds;
    if (g_lock_fds) g_lock_fds->before = entry;
    g_lock_fds = entry;
}

void unlist_lock_fd(Entry* entry) {
    (entry->before ? entry->before->after : g_lock_fds) = entry->after;
    if (entry->after) entry->after->before = entry->before;
}

void hold_lock_fds_across_fork() { g_lock_fds_mutex.lock(); }
void release_lock_fds_after_fork() { g_lock_fds_mutex.unlock(); }

// In the child, which has one thread: only async-signal-safe calls. A copy
// that cannot be covered is closed: the lock matters more than the number.
void put_lock_fd_copies_out_of_use() {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const Entry* entry = g_lock_fds; entry; entry = entry->after)
        if (null < 0 || ::dup3(null, entry->fd, O_CLOEXEC) < 0) ::close(entry->fd);
    if (null >= 0) ::close(null);
    g_lock_fds_mutex.unlock();
}

// Registered as the module is loaded, before any lock can be taken.
[[maybe_unused]] const int g_lock_fork_handlers =
    ::pthread_atfork(hold_lock_fds_across_fork, release_lock_fds_after_fork, put_lock_fd_copies_out_of_use);

}  // namespace

Entry* keep(int fd) {
    auto* entry = new Entry{fd};
    std::lock_guard lk(g_lock_fds_mutex);
    list_lock_fd(entry);
    return entry;
}

void forget(Entry* entry) {
    {
        std::lock_guard lk(g_lock_fds_mutex);
        unlist_lock_fd(entry);
    }
    delete entry;
}

void close(Entry* entry) {
    {
        // Closed under the mutex: a fork meanwhile never finds the number
        // listed once it names something else.
        std::lock_guard lk(g_lock_fds_mutex);
        unlist_lock_fd(entry);
        ::close(entry->fd);
    }
    delete entry;
}

}  // namespace korvanta::locks_kept_from_forks
