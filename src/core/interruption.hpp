// Ctrl-C, SIGTERM and SIGHUP during a long call: the caller's check, polled
// by the driver while it waits, and the prompt stop of every child. Shared by
// every subsystem whose calls stop within moments (the runs of the runners
// and the pipeline, the exports, the column cache's builds, the reads and
// the screening runs).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/child_process.hpp"

namespace korvanta::interruption {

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

// The signals of a call, for its whole length (made at its first moment).
//
// SIGTERM and SIGHUP: what a job scheduler sends before SIGKILL, or a closed
// terminal. While an object lives, these signals are caught (unless they
// were ignored before) and only noted, so that the call's interrupt check
// stops it as it does for Ctrl-C; at its end the earlier actions come back
// and a noted signal is raised again in the calling thread, so the process
// ends (or handles it) as the sender asked.
//
// SIGINT, when the call takes Ctrl-C (`takes_ctrl_c`: the interpreter's own
// handler is in place), is noted as well and held: the call stops first, on
// whichever thread it runs, and the signal goes on to the earlier handler
// only at the end (pass_on), so that the main thread's handler sees it once
// the call has stopped. Otherwise (a handler of the caller's own) SIGINT is
// left as it was.
//
// Calls that overlap (in several threads) share one scope: the first to
// start installs, every one of them sees a noted signal, and the last to
// end restores and raises it.
//
// An object belongs to the process that made it: the copy a fork child
// holds (a fork made on the thread of a running call, that lets the call
// end in the child) ends without touching the child's count or signal
// actions, which start afresh in the child.
class TerminationSignals {
public:
    explicit TerminationSignals(bool takes_ctrl_c = true);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The first signal noted since the first of the overlapping calls
    // started, or 0.
    static int received();
    // Whether the scope holds SIGINT for the calls (decided by the first).
    bool takes_ctrl_c() const;
    // True once a held SIGINT was noted since this object was made.
    bool interrupted_since_start() const;
    // The SIGINTs noted so far were answered on the main thread (a call
    // there raised KeyboardInterrupt for them): none is passed on for them.
    void answered_on_main_thread();
    // For the last overlapping call: restores the earlier actions, passes a
    // held SIGINT not answered on the main thread on to the earlier handler,
    // and raises the noted termination signal (once); returns that signal,
    // or 0. For the others, and for a later call, does nothing and returns 0.
    int restore_and_redeliver();

    // The interpreter exits (its exit handlers run): every call still
    // running stops as for Ctrl-C. Waits, without the interpreter lock,
    // until each of them has ended, so that none needs the lock once the
    // interpreter has gone (a thread asking for it then is ended where it
    // stands, its native frames unwound).
    static void stop_calls_for_exit();
    static bool interpreter_exiting();

private:
    // Whether this process made the object (not a fork child's copy).
    bool made_here() const;

    pid_t maker_;
    bool restored_ = false;
    uint64_t interrupts_at_start_ = 0;
};

// SIGTERM to every child at once, up to 2 seconds for them all to end, then
// SIGKILL to the rest. Reaping stays with their owners.
void stop_children(const std::vector<std::shared_ptr<proc::ProcessHandle>>& children);

}  // namespace korvanta::interruption
