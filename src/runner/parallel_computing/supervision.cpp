/*
 * Stops child processes within a bounded time, tells whether a process still runs, and raises this
 * process's limit on open files. Stopping goes from SIGTERM to SIGKILL, with sleeps between polls
 * rather than a blocking wait. Trouble with the limit is only printed, so the caller carries on.
 */
#include "runner/parallel_computing/supervision.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace korvanta::parallel {

namespace {
constexpr auto kPollStep = std::chrono::milliseconds(50);
}

// Gives up silently after 10 polls 50 ms apart, about half a second, so the process may still be
// running on return.
void reap_process(proc::ProcessHandle& process) {
    for (int i = 0; i < 10; ++i) {
        if (process.poll().state != proc::PollState::Running) return;
        std::this_thread::sleep_for(kPollStep);
    }
}

void terminate_process(proc::ProcessHandle& process) {
    if (process.signal(SIGTERM) == 0) {
        for (int i = 0; i < 40; ++i) {
            const proc::PollResult r = process.poll();
            if (r.state == proc::PollState::Exited) return;
            if (r.state == proc::PollState::Failed) {
                // ECHILD means there is no such child left to wait for, so SIGKILL is skipped;
                // other poll errors go on to it.
                if (r.error == ECHILD) return;
                break;
            }
            std::this_thread::sleep_for(kPollStep);
        }
    }
    // Reached when SIGTERM could not be sent, polling failed, or about 2 s (40 × 50 ms) passed
    // without an exit.
    process.signal(SIGKILL);
    reap_process(process);
}

bool is_process_alive(std::optional<uint32_t> process_id) {
    // No recorded id counts as alive.
    if (!process_id) return true;
    return proc::process_running(*process_id);
}

void ensure_fd_limit(uint64_t wanted) {
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        std::fprintf(stderr, "⚠️ 无法获取RLIMIT_NOFILE: %s\n", proc::os_error_text(errno).c_str());
        return;
    }
    // An unprivileged process cannot exceed its hard limit: wanting 65536 under a hard limit of
    // 4096 gives 4096. A soft limit already at the target is never lowered.
    const uint64_t target = lim.rlim_max == RLIM_INFINITY ? wanted : std::min<uint64_t>(wanted, lim.rlim_max);
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= target) return;
    const uint64_t old_soft = lim.rlim_cur;
    lim.rlim_cur = static_cast<rlim_t>(target);
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
        std::printf("🔧 将RLIMIT_NOFILE从%llu提升到%llu\n", static_cast<unsigned long long>(old_soft),
                    static_cast<unsigned long long>(target));
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "⚠️ 提升RLIMIT_NOFILE失败: %s\n", proc::os_error_text(errno).c_str());
    }
}

}  // namespace korvanta::parallel
