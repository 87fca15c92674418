// Python-side helpers of the task runners that other runner entries reuse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/backup_writer.hpp"
#include "py/binding.hpp"
#include "py/entries/call_signals.hpp"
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

// The value of an optional count argument (`fallback` when None or left
// out); ValueError "{name} must be greater than 0" for 0.
uint64_t positive_or_refuse(const py::Args& args, const char* name, uint64_t fallback);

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
// the read refuses is OSError "{prefix}{error}". With the call's `signals`,
// the read of a large backup stops for them (raise_heard_stop).
bool backup_success_stored(const std::string& backup_file, const char* prefix, CallSignals* signals = nullptr);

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
// The same for a start a limit of the system refused (a process, a thread,
// memory), which no other interpreter would mend: "...; {not_run} not run; a
// call with the same arguments runs them", without the advice.
[[noreturn]] void raise_refused_start(const std::string& interpreter, const std::string& reason,
                                      const std::string& not_run);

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
