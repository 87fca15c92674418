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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace {

constexpr int kRunPidfd = 3;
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
    if (::syscall(SYS_close_range, kRunPidfd + 1, ~0U, 0) == 0) return;
#endif
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = kRunPidfd + 1; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
}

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
    for (;;) {
        if (::getppid() != run) break;
        pollfd fds[2] = {{run_watched ? kRunPidfd : -1, POLLIN, 0}, {leader, POLLIN, 0}};
        const int r = ::poll(fds, 2, kParentLookMs);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (fds[0].revents != 0 || fds[1].revents != 0)) break;
    }
    ::kill(0, SIGKILL);
    return 0;
}
