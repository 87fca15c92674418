// The signals of one call of the module: Ctrl-C, SIGTERM and SIGHUP stop a
// long call within moments, on whichever thread it runs, and the
// interpreter's exit stops the calls still running. Shared by the entries of
// every subsystem whose calls stop so (the runners, the pipeline, the
// exports, the column cache's builds).
#pragma once

#include "core/interruption.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

// Runs the pending Python signal handlers (on the main thread); true once
// one raised, with the exception left set for the caller to raise.
bool python_signal_pending();

// What a run that stores its results keeps when a signal stops it.
inline constexpr char kArrivedResultsStored[] = "the results that arrived before it are stored";

// The signals of one call, made at its first moment (before its arguments
// are checked) and kept to its end, on whichever thread it runs. Ctrl-C is
// the call's while the interpreter's own SIGINT handler is in place: it is
// held, the call stops and raises KeyboardInterrupt, and only then does the
// main thread's handler see it. With a handler of the caller's own, Ctrl-C
// is left to that handler, which the interpreter runs on the main thread;
// what it raises there stops a call made on the main thread. The first
// call also has the interpreter's exit stop every call still running.
//
// `kept` says what a call stopped by a SIGTERM or SIGHUP that the process
// survives has kept, after "the run was stopped by signal N; "
// (finish_run_signals).
class CallSignals : public interruption::TerminationSignals {
public:
    explicit CallSignals(const char* kept = kArrivedResultsStored);
    // Whether the call runs on the main thread (the interpreter's own test,
    // made once: it needs the interpreter lock).
    const bool on_main_thread;
    const char* const kept;
};

// The interrupt check of a call inside its `signals` scope: its own Ctrl-C
// (KeyboardInterrupt set), what the Python handlers raised on the main
// thread, a noted SIGTERM or SIGHUP (no exception set), or the
// interpreter's exit (SystemExit set).
bool run_interrupted(CallSignals& signals);
// The same check for a call that released the interpreter lock: it takes
// the lock only on the main thread (to run the Python handlers); elsewhere
// it looks at what the signal handlers noted, and the exception is set by
// finish_run_signals.
bool run_interrupted_without_gil(CallSignals& signals);
// Either check as a run's InterruptCheck; `signals` outlives the run.
interruption::InterruptCheck run_interrupted_check(CallSignals& signals);
interruption::InterruptCheck run_interrupted_without_gil_check(CallSignals& signals);

// Between the steps of a call's set-up: ends the call as finish_run_signals
// does when it was interrupted, before anything starts.
void stop_if_interrupted(CallSignals& signals);

// Ends a call whose work was left because run_interrupted(signals) said
// yes (a read that threw backup::ReadStopped): raises what the check heard,
// as finish_run_signals does.
[[noreturn]] void raise_heard_stop(CallSignals& signals);

// After a run: restores the earlier signal actions and raises a noted
// SIGTERM or SIGHUP again (the process normally ends there). When it lives
// on (the caller handles the signal in Python, or another run that overlaps
// this one raises it at its end), runs the Python handlers and raises their
// exception, or RuntimeError "the run was stopped by signal N; {kept}"
// when they raised none.
// Without such a signal: the call's own Ctrl-C is raised as
// KeyboardInterrupt (also one that came after the run's last look), before
// the held SIGINT goes on to the main thread's handler; so is what the
// handlers raised, or SystemExit at the interpreter's exit; an exception
// already set is raised.
void finish_run_signals(CallSignals& signals);

}  // namespace korvanta::entries
