// Long calls that Ctrl-C, SIGTERM and SIGHUP stop within moments, on any
// thread, through the signals of a call (CallSignals,
// interruption::TerminationSignals): an export whose work runs on a thread of
// its own without the interpreter lock, or a call that holds the lock on the
// calling thread and looks between its steps, as the runners' drivers do.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/interruption.hpp"
#include "error.hpp"
#include "py/entries/call_signals.hpp"
#include "py/function.hpp"
#include "py/object.hpp"

namespace korvanta::entries {

// What a call raises when the system refuses the thread it starts for its
// work: `prefix`, the thread's name and the system's reason, as an exception
// of `kind` (the call's pool text where it has one, and the type of the
// call's failures). `work_thread` names the thread that runs the work where
// the prefix does not (a pool's text); the process's stop watch always says
// it is the one refused.
struct ThreadRefusal {
    ErrorKind kind;
    const char* prefix;
    const char* work_thread = nullptr;

    Error error_for(const char* thread, const std::system_error& e) const {
        std::string text = prefix;
        if (thread) text.append(thread).append(": ");
        return Error(kind, text + e.code().message());
    }
};

// The name of the process's stop watch in a refusal.
inline constexpr char kStopWatchThread[] = "the thread that watches for a stop";

namespace detail {

// While it lives, a process-wide watch thread looks every kInterruptPoll at
// what the signal handlers noted for `signals` (its Ctrl-C, a SIGTERM or
// SIGHUP, the interpreter's exit) and sets `stop` once they noted one. The
// watch needs no interpreter lock, so the call's work runs on the calling
// thread, which holds it: no thread is started or woken for the work, and a
// small call costs what its work costs. The watch thread is started by the
// first call that needs it (a refused one is `refused`'s exception) and
// sleeps a second after the last call; a fork child starts its own.
class WatchedCall {
public:
    WatchedCall(const CallSignals& signals, std::atomic<bool>& stop, const ThreadRefusal& refused);
    ~WatchedCall();
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

private:
    uint64_t id_;
};

// Runs `run` on a thread of its own while the calling thread looks at
// `interrupted` every kInterruptPoll; once it says yes, sets `stop`, which
// the work looks at between its steps, and waits for the run to end.
// Whether it did. A thread the system refuses is `refused`'s exception.
template <class Run>
bool run_watched(std::atomic<bool>& stop, const interruption::InterruptCheck& interrupted, const ThreadRefusal& refused,
                 Run&& run) {
    bool stopped = false;
    interruption::RunWatch watch;
    std::thread thread;
    try {
        thread = interruption::start_watched_thread(watch, std::forward<Run>(run));
    } catch (const std::system_error& e) {
        throw refused.error_for(refused.work_thread, e);
    }
    if (!interruption::wait_unless_interrupted(watch, interrupted)) {
        stopped = true;
        stop.store(true);
        interruption::wait_unless_interrupted(watch, nullptr);
    }
    thread.join();
    return stopped;
}

// run_watched over work(stop), its result or error kept in `result` and
// `failure`.
template <class Result, class Work>
bool run_watched_work(Work& work, const interruption::InterruptCheck& interrupted, const ThreadRefusal& refused,
                      std::optional<Result>& result, std::exception_ptr& failure) {
    std::atomic<bool> stop{false};
    return run_watched(stop, interrupted, refused, [&] {
        try {
            result.emplace(work(stop));
        } catch (...) {
            failure = std::current_exception();
        }
    });
}

// The end of a call whose work run_watched_work ran, under the interpreter lock.
template <class Result, class SayStopped>
Result end_watched_call(bool interrupted, CallSignals& signals, SayStopped& say_stopped,
                        std::optional<Result>& result, std::exception_ptr& failure) {
    if (interrupted) {
        say_stopped();
        finish_run_signals(signals);  // a SIGTERM or SIGHUP is raised again
        throw py::PythonError{};      // Ctrl-C: its KeyboardInterrupt is set
    }
    finish_run_signals(signals);  // a signal that arrived after the last look
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// The end of a call whose work said whether it acted on a stop: raises as a
// stopped call does when it did (`result` empty); else returns the result,
// a held Ctrl-C going on to the earlier handler and a SIGTERM or SIGHUP
// raised again (restore_and_redeliver does nothing when the work called it).
template <class Result>
Result end_call_that_said_whether_it_stopped(CallSignals& signals, std::optional<Result>& result) {
    if (!result) {
        finish_run_signals(signals);  // a SIGTERM or SIGHUP is raised again
        throw py::PythonError{};      // Ctrl-C: its KeyboardInterrupt is set
    }
    signals.restore_and_redeliver();
    if (PyErr_Occurred()) throw py::PythonError{};
    return std::move(*result);
}

}  // namespace detail

// Runs work(stop) and returns what it returns; its errors pass on. On
// Ctrl-C, SIGTERM or SIGHUP it sets `stop`, which the work looks at between
// its steps (finishing what it writes), waits for the work to end, calls
// say_stopped() and raises: KeyboardInterrupt (or what the Python handler
// raised), or the signal again.
// `kept` as for CallSignals.
template <class Work, class SayStopped>
auto run_stopped_by_interrupt(const ThreadRefusal& refused, Work&& work, SayStopped&& say_stopped,
                              const char* kept = kArrivedResultsStored) {
    using Result = decltype(work(std::declval<const std::atomic<bool>&>()));
    CallSignals signals(kept);
    std::optional<Result> result;
    std::exception_ptr failure;
    const bool interrupted = py::without_gil([&] {
        return detail::run_watched_work(work, run_interrupted_without_gil_check(signals), refused, result, failure);
    });
    return detail::end_watched_call(interrupted, signals, say_stopped, result, failure);
}

// The same for a call that keeps the interpreter lock to its end, whose
// work runs on pool threads that cannot ask the call's check: the work runs
// on a thread of its own, and the calling thread, holding the lock, asks
// the check of `signals` (run_interrupted, the Python handlers included on
// the main thread) while it waits. A call that makes Python objects of the
// result keeps `signals` until they are made: the interpreter's exit waits
// for it meanwhile (an import on the way lets go of the lock).
template <class Work, class SayStopped>
auto run_holding_the_lock_beside_work_stopped_by_interrupt(CallSignals& signals, const ThreadRefusal& refused,
                                                           Work&& work, SayStopped&& say_stopped) {
    using Result = decltype(work(std::declval<const std::atomic<bool>&>()));
    std::optional<Result> result;
    std::exception_ptr failure;
    const bool interrupted = detail::run_watched_work(work, run_interrupted_check(signals), refused, result, failure);
    return detail::end_watched_call(interrupted, signals, say_stopped, result, failure);
}
template <class Work, class SayStopped>
auto run_holding_the_lock_beside_work_stopped_by_interrupt(const ThreadRefusal& refused, Work&& work,
                                                           SayStopped&& say_stopped, const char* kept) {
    CallSignals signals(kept);
    return run_holding_the_lock_beside_work_stopped_by_interrupt(signals, refused, std::forward<Work>(work),
                                                                 std::forward<SayStopped>(say_stopped));
}

// The same for a call that keeps the interpreter lock to its end and runs
// its work on the calling thread (and the pools it starts): the signals'
// watch (detail::WatchedCall) sets `stop` within moments of a Ctrl-C,
// SIGTERM, SIGHUP or the interpreter's exit; what the Python handlers of
// other signals raise is the call's once its work ends.
template <class Work, class SayStopped>
auto run_on_the_calling_thread_stopped_by_interrupt(CallSignals& signals, const ThreadRefusal& refused, Work&& work,
                                                    SayStopped&& say_stopped) {
    using Result = decltype(work(std::declval<const std::atomic<bool>&>()));
    std::atomic<bool> stop{false};
    std::optional<Result> result;
    std::exception_ptr failure;
    {
        const detail::WatchedCall watched(signals, stop, refused);
        try {
            result.emplace(work(stop));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    return detail::end_watched_call(stop.load(), signals, say_stopped, result, failure);
}

// As run_stopped_by_interrupt, for work that says whether it acted on the
// stop: work(stop) returns std::optional<Result>, nothing when it left its
// work unfinished for the stop. Such a call raises as a stopped one does; a
// work that finished returns its result even when a signal came meanwhile,
// as the stop was not acted on: a held Ctrl-C goes on to the earlier handler
// (the main thread's), a SIGTERM or SIGHUP is raised again, and only an
// exception a Python handler of the caller's raised is the call's. An error
// of a work that was asked to stop is taken as its stop. `signals` are the
// call's, made at its first moment; they end with this function.
template <class Work>
auto run_until_stopped(CallSignals& signals, const ThreadRefusal& refused, Work&& work) {
    using Result = typename decltype(work(std::declval<const std::atomic<bool>&>()))::value_type;
    stop_if_interrupted(signals);  // a stop during the call's set-up: nothing starts
    std::atomic<bool> stop{false};
    std::optional<Result> result;
    std::exception_ptr failure;
    py::without_gil([&] {
        detail::run_watched(stop, run_interrupted_without_gil_check(signals), refused, [&] {
            try {
                result = work(stop);
            } catch (...) {
                failure = std::current_exception();
            }
        });
    });
    if (failure && !stop.load()) {
        finish_run_signals(signals);  // a signal that arrived after the last look
        std::rethrow_exception(failure);
    }
    return detail::end_call_that_said_whether_it_stopped(signals, result);
}

// The call's own interrupt check, for work that asks it between its steps.
using InterruptLook = std::function<bool()>;

// Runs work(interrupted) on the calling thread, which holds the interpreter
// lock throughout, and returns what it returns. `interrupted()` is the
// call's check (run_interrupted: Ctrl-C, SIGTERM, SIGHUP, what the Python
// handlers raised on the main thread, the interpreter's exit); once it said
// yes, the work ends as for a stop (returning or throwing, having removed
// what it leaves unfinished) and the call raises KeyboardInterrupt (or what
// the handlers raised), or the signal again (`kept` as for CallSignals).
// The signals are the call's from before `work` reads its arguments.
template <class Work>
auto run_holding_the_lock_stopped_by_interrupt(Work&& work, const char* kept) {
    using Result = decltype(work(std::declval<const InterruptLook&>()));
    CallSignals signals(kept);
    bool interrupted = false;
    const InterruptLook look = [&] { return interrupted = interrupted || run_interrupted(signals); };
    std::optional<Result> result;
    try {
        result.emplace(work(look));
    } catch (...) {
        if (!interrupted) throw;  // a stop's end, as the work has it, is the stop
    }
    finish_run_signals(signals);  // also a signal that arrived after the last look
    if (interrupted) throw py::PythonError{};
    return std::move(*result);
}

// As run_holding_the_lock_stopped_by_interrupt, for work that publishes what
// it made (a file converted in place): work(interrupted, published) returns
// std::optional<Result>, nothing when it left its work for a stop that
// interrupted() reported, having removed what it made; the call then raises
// as a stopped one. A work that has put its result in place calls
// published() before it says so, and looks no more: from then on a signal
// is not the call's stop but what it is for a call that finished. A held
// Ctrl-C goes on to the earlier handler (the main thread's), a SIGTERM or
// SIGHUP is raised again there, and the call returns the work's result.
using PublishedMark = std::function<void()>;
template <class Work>
auto run_holding_the_lock_until_stopped(Work&& work, const char* kept) {
    using Result = typename decltype(work(std::declval<const InterruptLook&>(),
                                          std::declval<const PublishedMark&>()))::value_type;
    CallSignals signals(kept);
    bool interrupted = false;
    const InterruptLook look = [&] { return interrupted = interrupted || run_interrupted(signals); };
    const PublishedMark published = [&] { signals.restore_and_redeliver(); };
    std::optional<Result> result;
    try {
        result = work(look, published);
    } catch (...) {
        if (!interrupted) throw;  // a stop's end, as the work has it, is the stop
    }
    if (interrupted) result.reset();  // a look that said yes is acted on
    return detail::end_call_that_said_whether_it_stopped(signals, result);
}

}  // namespace korvanta::entries
