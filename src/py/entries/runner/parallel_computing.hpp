// Python-side helpers of the task runners that other runner entries reuse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/backup_writer.hpp"
#include "py/binding.hpp"
#include "runner/parallel_computing/interrupt.hpp"
#include "runner/parallel_computing/supervised_run.hpp"

namespace korvanta::entries {

// Refuses (OSError "{prefix}not a regular file: {path}") a run's own file
// that stands at its path and is not a regular file, before any file is
// made: the backup (with `backup_prefix`), and the debug log, progress log
// and control file when they are on.
void check_run_paths(const std::string& backup_file, const char* backup_prefix, bool debug_log, bool progress_log,
                     bool dynamic_njobs);

// Raises TypeError "argument '{argument}': ..." unless `value` is a list.
void require_list(PyObject* value, const char* argument);

// The value of task `index` of the list `argument` converted by `convert`;
// a TypeError or OverflowError it raises keeps its type and gets
// "argument '{argument}': task {index} ({task!r}): " in front.
template <class Convert>
auto converted_task(const char* argument, Py_ssize_t index, PyObject* task, Convert convert) -> decltype(convert());

// "argument '{argument}': task {index} ({task!r}): " (a long repr cut short).
std::string task_prefix(const char* argument, Py_ssize_t index, PyObject* task);
// Puts task_prefix in front of a pending TypeError or OverflowError.
void prefix_pending_task_error(const char* argument, Py_ssize_t index, PyObject* task);

template <class Convert>
auto converted_task(const char* argument, Py_ssize_t index, PyObject* task, Convert convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Type && e.kind() != ErrorKind::Overflow) throw;
        throw Error(e.kind(), task_prefix(argument, index, task) + e.what());
    } catch (const py::PythonError&) {
        prefix_pending_task_error(argument, index, task);
        throw;
    }
}

// Runs the pending Python signal handlers (on the main thread); true once
// one raised, with the exception left set for the caller to raise.
bool python_signal_pending();

// The value of an optional count argument (`fallback` when None or left
// out); ValueError "{name} must be greater than 0" for 0.
uint64_t positive_or_refuse(const py::Args& args, const char* name, uint64_t fallback);

// The signals of one call, made at its first moment (before its arguments
// are checked) and kept to its end, on whichever thread it runs. Ctrl-C is
// the call's while the interpreter's own SIGINT handler is in place: it is
// held, the call stops and raises KeyboardInterrupt, and only then does the
// main thread's handler see it. With a handler of the caller's own, Ctrl-C
// is left to that handler, which the interpreter runs on the main thread;
// what it raises there stops a call made on the main thread. The first
// call also has the interpreter's exit stop every call still running.
class CallSignals : public parallel::TerminationSignals {
public:
    CallSignals();
    // Whether the call runs on the main thread (the interpreter's own test,
    // made once: it needs the interpreter lock).
    const bool on_main_thread;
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
parallel::InterruptCheck run_interrupted_check(CallSignals& signals);
parallel::InterruptCheck run_interrupted_without_gil_check(CallSignals& signals);

// Between the steps of a call's set-up: ends the call as finish_run_signals
// does when it was interrupted, before anything starts.
void stop_if_interrupted(CallSignals& signals);

// After a run: restores the earlier signal actions and raises a noted
// SIGTERM or SIGHUP again (the process normally ends there). When it lives
// on (the caller handles the signal in Python, or another run that overlaps
// this one raises it at its end), runs the Python handlers and raises their
// exception, or RuntimeError when they raised none.
// Without such a signal: the call's own Ctrl-C is raised as
// KeyboardInterrupt (also one that came after the run's last look), before
// the held SIGINT goes on to the main thread's handler; so is what the
// handlers raised, or SystemExit at the interpreter's exit; an exception
// already set is raised.
void finish_run_signals(CallSignals& signals);

// The backup's writer, whose lock is held from before the stored keys are
// read to the end of the run, so that a second run writing the same file
// fails before it computes anything. When another run holds the lock now:
// nullptr, with the error's text in `busy` for the caller to raise once it
// knows there is something to write (a call that finds every task stored
// only reads, and readers take no lock).
std::shared_ptr<backup::BackupWriter> backup_writer_unless_busy(const std::string& backup_file,
                                                               uint64_t expected_result_length, std::string& busy);

// Whether the backup already holds a success (parallel::backup_holds_success):
// then the run works from the start and its failed tasks are stored. What
// the read refuses is OSError "{prefix}{error}".
bool backup_success_stored(const std::string& backup_file, const char* prefix);

// "1 task was", "3 tasks were" ({unit} "task", "date").
std::string not_run_text(uint64_t count, const char* unit);

// RuntimeError "Failed to start the worker processes: {missing_guardian_text};
// {count} {unit}s were not run" when the child guardian is missing: no child
// could be started by any interpreter.
void refuse_without_guardian(uint64_t count, const char* unit);

// RuntimeError "Failed to start the worker processes (interpreter
// '{interpreter}'): {reason}; {not_run} not run; {advice}", the advice to set
// PYTHON_INTERPRETER to an interpreter with `packages` (interpreter_advice).
[[noreturn]] void raise_start_failure(const std::string& interpreter, const std::string& reason,
                                      const std::string& not_run, const char* packages);

// After a run that was not interrupted: RuntimeError when no child answered,
// or workers gave up for want of a child that answers and {unit}s ("task",
// "date") stayed unanswered, ending with the advice to set
// PYTHON_INTERPRETER to an interpreter with `packages` (what the children
// import) and this process's own interpreter (sys.executable); when results
// could not be written (naming `backup_file` and the system's reason);
// OSError with RunOutcome::sync_error when the backup's last sync failed; or
// when the run failed without results (RunOutcome::failed_without_results),
// with its end-of-run lines.
void raise_run_failures(const parallel::RunOutcome& outcome, const std::string& backup_file,
                        const std::string& interpreter, uint64_t pending, const char* unit, const char* packages);

}  // namespace korvanta::entries
