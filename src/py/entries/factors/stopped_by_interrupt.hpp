// Long exports that Ctrl-C stops within moments. The work runs on a thread
// of its own without the interpreter lock, while the calling thread looks
// for Ctrl-C, SIGTERM and SIGHUP every few milliseconds, as the runs do
// (run_interrupted_without_gil, parallel::TerminationSignals).
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "py/entries/runner/parallel_computing.hpp"
#include "py/function.hpp"
#include "py/object.hpp"
#include "runner/parallel_computing/interrupt.hpp"

namespace korvanta::entries {

// Runs work(stop) and returns what it returns; its errors pass on. On
// Ctrl-C, SIGTERM or SIGHUP it sets `stop`, which the work looks at between
// its steps (finishing what it writes), waits for the work to end, calls
// say_stopped() and raises: KeyboardInterrupt (or what the Python handler
// raised), or the signal again.
template <class Work, class SayStopped>
auto run_stopped_by_interrupt(Work&& work, SayStopped&& say_stopped) {
    using Result = decltype(work(std::declval<const std::atomic<bool>&>()));
    CallSignals signals;
    std::atomic<bool> stop{false};
    std::optional<Result> result;
    std::exception_ptr failure;
    bool interrupted = false;
    py::without_gil([&] {
        parallel::RunWatch watch;
        std::thread thread = parallel::start_watched_thread(watch, [&] {
            try {
                result.emplace(work(stop));
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (!parallel::wait_unless_interrupted(watch, run_interrupted_without_gil_check(signals))) {
            interrupted = true;
            stop.store(true);
            parallel::wait_unless_interrupted(watch, nullptr);
        }
        thread.join();
    });
    if (interrupted) {
        say_stopped();
        finish_run_signals(signals);  // a SIGTERM or SIGHUP is raised again
        throw py::PythonError{};      // Ctrl-C: its KeyboardInterrupt is set
    }
    finish_run_signals(signals);  // a signal that arrived after the last look
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace korvanta::entries
