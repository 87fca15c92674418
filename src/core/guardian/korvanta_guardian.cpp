// korvanta_guardian: ends a child process group with the process that
// started it.
//
// `spawn_child` starts it inside a guarded child's process group, as a
// child of the starting process (the run), with standard streams on
// /dev/null, the run's pid as its argument and, where the system has them, a
// pidfd of the run on descriptor 3. It waits, without any interpreter, until
// the run's process has ended (SIGKILL included: the pidfd polls readable,
// or this process has been handed to another parent) or the group's leader
// has ended, then kills its whole process group, itself included. A
// parent-death signal would not do: it follows the thread that started the
// child, and no signal would reach what the child started. Polite stops of
// the group (SIGTERM, SIGINT, SIGHUP) leave it waiting for the leader's end.
//
// Descriptor 4 is a pipe from the run: a line "{pgid}" there names a group
// that a wrapper moved the child's program into (`exec setsid -w python`);
// it is killed first, while its leader lives and descends from this group's
// leader.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "core/process_tree.hpp"

namespace {

constexpr int kRunPidfd = 3;
constexpr int kNamesPipe = 4;
constexpr int kMaxMovedGroups = 8;
// How often the parent is looked at where no pidfd tells of its end.
constexpr int kParentLookMs = 500;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

void close_inherited_descriptors() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, kNamesPipe + 1, ~0U, 0) == 0) return;
#endif
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = kNamesPipe + 1; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
}

// The groups named on the pipe, each with a pidfd of its leader.
struct MovedGroups {
    pid_t group[kMaxMovedGroups];
    int leader[kMaxMovedGroups];
    int count = 0;
    char line[32];
    int line_length = 0;

    // Takes what the pipe holds; false once it is closed.
    bool read_names(pid_t own_leader) {
        char buf[256];
        const ssize_t n = ::read(kNamesPipe, buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) return false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                if (line_length < static_cast<int>(sizeof line) - 1) line[line_length++] = buf[i];
                continue;
            }
            line[line_length] = '\0';
            line_length = 0;
            add(static_cast<pid_t>(std::strtol(line, nullptr, 10)), own_leader);
        }
        return true;
    }

    void add(pid_t pgid, pid_t own_leader) {
        if (pgid <= 1 || count == kMaxMovedGroups) return;
        const int pidfd = open_pidfd(pgid);
        // Checked after the pidfd is open: it names the process found below
        // the leader, whatever happens to the number later.
        if (pidfd < 0) return;
        if (!korvanta::proc::descends_from(pgid, own_leader) || ended(pidfd)) {
            ::close(pidfd);
            return;
        }
        group[count] = pgid;
        leader[count] = pidfd;
        ++count;
    }

    static bool ended(int pidfd) {
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
    }

    void kill_all() {
        for (int i = 0; i < count; ++i)
            if (!ended(leader[i])) ::kill(-group[i], SIGKILL);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const pid_t run = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
    if (run <= 0) return 2;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    close_inherited_descriptors();
    // The leader's pid is the group's number; it stays ours while we live.
    const int leader = open_pidfd(::getpgrp());
    const bool run_watched = ::fcntl(kRunPidfd, F_GETFD) >= 0;
    bool names_open = ::fcntl(kNamesPipe, F_GETFD) >= 0;
    MovedGroups moved;
    for (;;) {
        if (::getppid() != run) break;
        pollfd fds[3] = {{run_watched ? kRunPidfd : -1, POLLIN, 0},
                         {leader, POLLIN, 0},
                         {names_open ? kNamesPipe : -1, POLLIN, 0}};
        const int r = ::poll(fds, 3, kParentLookMs);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && fds[2].revents != 0) names_open = moved.read_names(::getpgrp());
        if (r > 0 && (fds[0].revents != 0 || fds[1].revents != 0)) break;
    }
    // A name the run wrote just before it ended is still in the pipe.
    if (names_open) {
        pollfd p{kNamesPipe, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && moved.read_names(::getpgrp())) {
        }
    }
    moved.kill_all();
    ::kill(0, SIGKILL);
    return 0;
}
