// korvanta_guardian: ends a child process group with the process that
// started it.
//
// `spawn_child` starts it inside a guarded child's process group, as a
// child of the starting process (the run), with standard streams on
// /dev/null, the run's pid and the child's mark (process_tree.hpp) as its
// arguments and, where the system has them, a pidfd of the run on
// descriptor 3. It waits, without any interpreter, until
// the run's process has ended (SIGKILL included: the pidfd polls readable,
// or this process has been handed to another parent) or the group's leader
// has ended, then kills its whole process group, itself included. A
// parent-death signal would not do: it follows the thread that started the
// child, and no signal would reach what the child started. Polite stops of
// the group (SIGTERM, SIGINT, SIGHUP) leave it waiting for the leader's end.
//
// Descriptor 4 is a pipe from the run: a line "{pgid}" there names a group
// that a wrapper moved the child's program into (`exec setsid -w python`),
// and the line "named" tells that the program has named its pid. A moved
// group is killed first: through its number while its leader lives, member
// by member once it has ended. Where the program had not named itself when
// the wait ends (an interpreter hanging in its start, or one that died
// there), the groups a wrapper moved it into are looked for below the
// leader, and whatever carries the child's mark is killed as well
// (process_tree.hpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/process_tree.hpp"

namespace {

constexpr int kRunPidfd = 3;
constexpr int kNamesPipe = 4;
constexpr int kMaxMovedGroups = 8;
// How often the parent is looked at where no pidfd tells of its end.
constexpr int kParentLookMs = 500;

void close_inherited_descriptors() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, kNamesPipe + 1, ~0U, 0) == 0) return;
#endif
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = kNamesPipe + 1; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
}

// The groups named on the pipe or found below the leader, each with a pidfd
// of its leader.
struct MovedGroups {
    korvanta::proc::MovedGroup taken[kMaxMovedGroups];
    int count = 0;
    // Whether the child's program named itself (nothing is looked for then).
    bool named = false;
    char line[32];
    int line_length = 0;

    // Takes what the pipe holds; false once it is closed.
    bool read_names(pid_t own_group) {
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
            if (std::strcmp(line, "named") == 0) {
                named = true;
                continue;
            }
            const pid_t group = static_cast<pid_t>(std::strtol(line, nullptr, 10));
            if (group != own_group) add(group, own_group);
        }
        return true;
    }

    void add(pid_t pgid, pid_t own_group) {
        if (pgid <= 1 || count == kMaxMovedGroups) return;
        for (int i = 0; i < count; ++i)
            if (taken[i].group == pgid) return;
        if (korvanta::proc::take_moved_group(pgid, own_group, taken[count])) ++count;
    }

    void learn_unnamed(pid_t own_group) {
        if (named) return;
        korvanta::proc::for_each_group_moved_from(own_group, [&](pid_t leader) { add(leader, own_group); });
    }

    // `mark`: the child's (empty: none).
    void kill_all(const char* mark) {
        for (int i = 0; i < count; ++i) korvanta::proc::signal_moved_group(taken[i], SIGKILL);
        if (!named && *mark != '\0') korvanta::proc::kill_marked_processes(mark);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const char* mark = argc == 3 ? argv[2] : "";
    const pid_t run = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
    if (run <= 0) return 2;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    close_inherited_descriptors();
    // The leader's pid is the group's number; it stays ours while we live.
    const int leader = korvanta::proc::open_pidfd(::getpgrp());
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
    moved.learn_unnamed(::getpgrp());
    moved.kill_all(mark);
    ::kill(0, SIGKILL);
    return 0;
}
