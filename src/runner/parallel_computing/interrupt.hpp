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
#include <thread>
#include <vector>

#include "core/child_process.hpp"

namespace korvanta::parallel {

// Polled on the calling thread of a run (which may hold the interpreter
// lock): true once the caller asks the run to stop, a pending SIGINT.
using InterruptCheck = std::function<bool()>;

// How often a waiting driver looks at its interrupt check.
inline constexpr std::chrono::milliseconds kInterruptPoll{20};

// What the driver of a run waits for: the run is over once its last worker
// has left or its collector has ended, whichever comes first (a collector
// that gave up or failed ends the run as well; so do workers that all left
// while a collector still waits for results).
class RunWatch {
public:
    void worker_started() {
        std::lock_guard lk(m_);
        ++workers_;
    }
    void worker_left() { change([&] { workers_ -= workers_ > 0 ? 1 : 0; }); }
    void collector_ended() { change([&] { collector_ended_ = true; }); }
    // True once the run is over, waiting at most `limit` for it.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return over(); });
    }

private:
    bool over() const { return workers_ == 0 || collector_ended_; }
    template <class Change>
    void change(Change c) {
        std::lock_guard lk(m_);
        c();
        if (over()) cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    uint64_t workers_ = 0;
    bool collector_ended_ = false;
};

// Starts a thread that `watch` counts as one of the run's workers: it leaves
// the watch when `body` ends (returning or throwing), or, when no thread can
// be started, at once after `undo_start` has run (std::system_error passes on).
template <class Body, class Undo>
std::thread start_watched_thread(RunWatch& watch, Body body, Undo undo_start) {
    watch.worker_started();
    try {
        return std::thread([&watch, body = std::move(body)]() mutable {
            struct Left {
                RunWatch& watch;
                ~Left() { watch.worker_left(); }
            } left{watch};
            body();
        });
    } catch (...) {
        undo_start();
        watch.worker_left();
        throw;
    }
}
template <class Body>
std::thread start_watched_thread(RunWatch& watch, Body body) {
    return start_watched_thread(watch, std::move(body), [] {});
}

// Waits until the run is over. With a check, looks at it every
// kInterruptPoll and returns false as soon as it reports an interrupt.
bool wait_unless_interrupted(RunWatch& watch, const InterruptCheck& interrupted);

// SIGTERM and SIGHUP for the length of a run: what a job scheduler sends
// before SIGKILL, or a closed terminal. While an object lives, these signals
// are caught (unless they were ignored before) and only noted, so that the
// run's interrupt check stops the run as it does for Ctrl-C; at its end the
// earlier actions come back and a noted signal is raised again in the
// calling thread, so the process ends (or handles it) as the sender asked.
// Runs that overlap (in several threads) share one scope: the first to start
// installs, every one of them sees a noted signal, and the last to end
// restores and raises it.
//
// SIGINT, when a handler function takes it, is noted as well and passed on
// at once to that handler (the interpreter's, which the main thread runs
// later): a run called on another thread cannot leave Ctrl-C to the main
// thread, which waits for the interpreter lock the run holds.
class TerminationSignals {
public:
    TerminationSignals();
    ~TerminationSignals() { restore_and_redeliver(); }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The first signal noted since the first of the overlapping runs
    // started, or 0.
    static int received();
    // True once a SIGINT was noted since this object was made.
    bool interrupted_since_start() const;
    // For the last overlapping run: restores the earlier actions and raises
    // the noted signal (once); returns it, or 0. For the others, and for a
    // later call, does nothing and returns 0.
    int restore_and_redeliver();

private:
    bool restored_ = false;
    uint64_t interrupts_at_start_ = 0;
};

// SIGTERM to every child at once, up to 2 seconds for them all to end, then
// SIGKILL to the rest. Reaping stays with their owners.
void stop_children(const std::vector<std::shared_ptr<proc::ProcessHandle>>& children);

}  // namespace korvanta::parallel
