// Ctrl-C during a run: the caller's check, polled by the driver while it
// waits, and the prompt stop of every child.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/child_process.hpp"

namespace korvanta::parallel {

// Polled on the calling thread of a run (which may hold the interpreter
// lock): true once the caller asks the run to stop, a pending SIGINT.
using InterruptCheck = std::function<bool()>;

// How often a waiting driver looks at its interrupt check.
inline constexpr std::chrono::milliseconds kInterruptPoll{20};

// A count of running threads that a driver can wait on: the last one to
// leave wakes it at once.
class Countdown {
public:
    void add() {
        std::lock_guard lk(m_);
        ++n_;
    }
    void leave() {
        std::lock_guard lk(m_);
        if (n_ > 0 && --n_ == 0) cv_.notify_all();
    }
    // True when the count is zero, waiting at most `limit` for it.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return n_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t n_ = 0;
};

// Waits until `countdown` reaches zero. With a check, looks at it every
// kInterruptPoll and returns false as soon as it reports an interrupt.
bool wait_unless_interrupted(Countdown& countdown, const InterruptCheck& interrupted);

// SIGTERM and SIGHUP for the length of a run: what a job scheduler sends
// before SIGKILL, or a closed terminal. While an object lives, these signals
// are caught (unless they were ignored before) and only noted, so that the
// run's interrupt check stops the run as it does for Ctrl-C; at its end the
// earlier actions come back and a noted signal is raised again in the
// calling thread, so the process ends (or handles it) as the sender asked.
// One run at a time in a process.
class TerminationSignals {
public:
    TerminationSignals();
    ~TerminationSignals() { restore_and_redeliver(); }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The first signal noted since the start, or 0.
    static int received();
    // Restores the earlier actions and raises the noted signal (once);
    // returns it, or 0. A later call does nothing and returns 0.
    int restore_and_redeliver();

private:
    static constexpr int kSignals[] = {SIGTERM, SIGHUP};
    bool restored_ = false;
    bool installed_[2] = {false, false};
    struct sigaction previous_[2] {};
};

// SIGTERM to every child at once, up to 2 seconds for them all to end, then
// SIGKILL to the rest. Reaping stays with their owners.
void stop_children(const std::vector<std::shared_ptr<proc::ProcessHandle>>& children);

}  // namespace korvanta::parallel
