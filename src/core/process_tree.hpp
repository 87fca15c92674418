// Who descends from whom, and the process groups a wrapper moved a child's
// program into, read from /proc; shared by the runner and the child guardian
// (which links nothing else).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvanta::proc {

// The numbers of a process that its "/proc/{pid}/stat" entry holds.
struct ProcessIds {
    pid_t pid = 0;
    pid_t parent = -1;
    pid_t group = -1;
    pid_t session = -1;
    char state = '?';         // 'R', 'S', ... 'Z' for a zombie
    unsigned long flags = 0;  // the kernel's PF_* flags
};

// Whether the process has ended: a zombie, or one being taken away.
inline bool has_ended(const ProcessIds& ids) { return ids.state == 'Z' || ids.state == 'X' || ids.state == 'x'; }

// PF_KTHREAD: a kernel thread, which has no environment.
inline constexpr unsigned long kKernelThreadFlag = 0x00200000;

// Reads the entry of `pid`; false when there is none (the process is gone).
// The one reader of these entries.
inline bool read_process_ids(pid_t pid, ProcessIds& ids) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char text[512];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // "{pid} ({name}) {state} {ppid} {pgrp} {session} ...": the name may hold
    // anything but is followed by the last ')'.
    const char* close = std::strrchr(text, ')');
    if (!close || std::strlen(close) < 5) return false;
    char* field = nullptr;
    ids.pid = pid;
    ids.state = close[2];
    ids.parent = static_cast<pid_t>(std::strtol(close + 4, &field, 10));
    ids.group = static_cast<pid_t>(std::strtol(field, &field, 10));
    ids.session = static_cast<pid_t>(std::strtol(field, &field, 10));
    std::strtol(field, &field, 10);  // tty_nr
    std::strtol(field, &field, 10);  // tpgid
    ids.flags = std::strtoul(field, nullptr, 10);
    return true;
}

// The parent of `pid`, or -1.
inline pid_t parent_of(pid_t pid) {
    ProcessIds ids;
    return read_process_ids(pid, ids) ? ids.parent : -1;
}

// Whether `pid` is `ancestor` or one of its descendants (a wrapper of a few
// programs deep at most).
inline bool descends_from(pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        if (pid == ancestor) return true;
        pid = parent_of(pid);
    }
    return false;
}

// Calls `visit(const ProcessIds&)` for every process /proc lists.
template <class Visit>
void for_each_process(Visit&& visit) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        ProcessIds ids;
        if (read_process_ids(static_cast<pid_t>(pid), ids)) visit(ids);
    }
    ::closedir(dir);
}

// A pidfd of `pid` (close-on-exec), or -1.
inline int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

// Whether the process behind `pidfd` has ended (polls readable from its exit on).
inline bool pidfd_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// Calls `take(leader)` for every group that a wrapper of `child` (the leader
// of a group of its own) moved a program into: a group led by a descendant of
// `child` whose parent is in `child`'s group. Used while the child's program
// has not yet named its own process; a group a task makes later is its own
// business, as it would be beside a plain wrapper.
template <class Take>
void for_each_group_moved_from(pid_t child, Take&& take) {
    for_each_process([&](const ProcessIds& ids) {
        if (ids.group != ids.pid || ids.group == child) return;
        ProcessIds parent;
        if (!read_process_ids(ids.parent, parent) || parent.group != child) return;
        if (descends_from(ids.parent, child)) take(ids.pid);
    });
}

// Sends `sig` to each process of group `group` in session `session`, one by
// one through a pidfd, so that a number read from /proc never reaches a
// process that took it later. For a group whose leader has ended: its number
// cannot be given to a new process while one of its members lives.
inline void signal_group_members(pid_t group, pid_t session, int sig) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    for_each_process([&](const ProcessIds& found) {
        if (found.group != group || found.session != session) return;
        const int pidfd = open_pidfd(found.pid);
        if (pidfd < 0) return;
        // Read again once the pidfd is open: a process still running after the
        // read is the one the pidfd names, so the read was of it.
        ProcessIds ids;
        if (read_process_ids(found.pid, ids) && ids.group == group && ids.session == session && !pidfd_ended(pidfd))
            ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
        ::close(pidfd);
    });
#else
    (void)group, (void)session, (void)sig;
#endif
}

// Each guarded child's environment holds this variable with a value of its
// own ("{name}={value}", its mark), inherited by whatever its program starts.
// The mark is read from the environment a process was started with
// (/proc/<pid>/environ): a program that drops the variable afterwards still
// carries it, and only what it starts later goes without. What an
// interpreter started before it named itself is found by it, also once the
// interpreter has ended and its group's leader with it (a group is found
// through a live leader only).
inline constexpr char kChildMarkVariable[] = "KORVANTA_CHILD_MARK";

// What the environment a process was started with says of an entry.
enum class EnvironmentRead { Holds, Lacks, Empty };

// Reads the environment of `pid` for the entry `entry` ("{name}={value}").
// Lacks where it cannot be read (a process of another user, one that has
// ended); Empty for one that reads empty: a kernel thread, a program started
// with no environment, or one between its exec and the set-up of its new
// image, which shows its environment a moment later.
inline EnvironmentRead read_environment_for(pid_t pid, const char* entry) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return EnvironmentRead::Lacks;
    const size_t length = std::strlen(entry);
    // Entries end with a NUL: `matched` counts the bytes of the current one
    // that agree with `entry`, `differs` tells that one did not.
    size_t matched = 0;
    bool differs = false;
    bool found = false;
    bool empty = true;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        empty = false;
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (buf[i] == '\0') {
                found = !differs && matched == length;
                matched = 0;
                differs = false;
            } else if (!differs && matched < length && buf[i] == entry[matched]) {
                ++matched;
            } else {
                differs = true;
            }
        }
        if (found) break;
    }
    ::close(fd);
    if (empty) return EnvironmentRead::Empty;
    return found || (!differs && matched == length && length > 0) ? EnvironmentRead::Holds : EnvironmentRead::Lacks;
}

// What reads the environment of a process for an entry: read_environment_for,
// or a test's stand-in.
using EnvironmentReader = EnvironmentRead (*)(pid_t pid, const char* entry);

// Whether the environment of `pid` holds `entry`; one that reads empty is
// read again for a while, as a process between its exec and its set-up
// shows it a moment later.
inline bool environment_holds(pid_t pid, const char* entry, EnvironmentReader read_environment = read_environment_for) {
    constexpr int kEmptyRereads = 5;
    constexpr timespec kRereadPause{0, 2'000'000};
    for (int read = 0;; ++read) {
        const EnvironmentRead r = read_environment(pid, entry);
        if (r != EnvironmentRead::Empty) return r == EnvironmentRead::Holds;
        ProcessIds ids;
        if (read == kEmptyRereads || !read_process_ids(pid, ids) || has_ended(ids) || (ids.flags & kKernelThreadFlag))
            return false;
        ::nanosleep(&kRereadPause, nullptr);
    }
}

// Sends `sig` to every process whose environment holds `mark` (see
// kChildMarkVariable), through a pidfd and checked again once that is open,
// so that a number read from /proc never reaches a process that took it
// later; returns how many were signalled.
inline int signal_marked_processes(const char* mark, int sig) {
    int signalled = 0;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    for_each_process([&](const ProcessIds& found) {
        if (!environment_holds(found.pid, mark)) return;
        const int pidfd = open_pidfd(found.pid);
        if (pidfd < 0) return;
        if (environment_holds(found.pid, mark) && !pidfd_ended(pidfd) &&
            ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0)
            ++signalled;
        ::close(pidfd);
    });
#else
    (void)mark, (void)sig;
#endif
    return signalled;
}

// Kills what carries `mark`; again while a pass found something, since what
// is found may have started another process behind the pass.
inline void kill_marked_processes(const char* mark) {
    for (int pass = 0; pass < 3 && signal_marked_processes(mark, SIGKILL) > 0; ++pass) {
    }
}

// A group a wrapper moved a child's program into: its number, its session,
// and a pidfd of its leader (owned by the holder).
struct MovedGroup {
    pid_t group = 0;
    pid_t session = 0;
    int leader = -1;
};

// Takes the group led by `leader` when the leader descends from `child` and
// still runs; false (and nothing held) otherwise.
inline bool take_moved_group(pid_t leader, pid_t child, MovedGroup& taken) {
    const int pidfd = open_pidfd(leader);
    if (pidfd < 0) return false;
    // Checked after the pidfd is open: it names the process found below the
    // child, whatever happens to the number later.
    ProcessIds ids;
    if (!read_process_ids(leader, ids) || ids.group != leader || !descends_from(leader, child) ||
        pidfd_ended(pidfd)) {
        ::close(pidfd);
        return false;
    }
    taken = {leader, ids.session, pidfd};
    return true;
}

// Signals a moved group: through its number while its leader lives (the
// number is the leader's), afterwards member by member. An interpreter that
// dies leaves what it started in its group, reparented away from the child.
inline void signal_moved_group(const MovedGroup& moved, int sig) {
    if (!pidfd_ended(moved.leader)) {
        ::kill(-moved.group, sig);
        return;
    }
    signal_group_members(moved.group, moved.session, sig);
}

}  // namespace korvanta::proc
