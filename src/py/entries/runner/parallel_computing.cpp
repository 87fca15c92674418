// run_pools_queue: a user's Python function over many (date, code) tasks in
// long-lived child interpreters, every result stored in a resumable backup.
//
// The call holds the interpreter lock from start to end; the run's threads
// never touch a Python object. Only the function source extraction and the
// reading back of results use the C API.

#include "py/entries/runner/parallel_computing.hpp"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "backup/backup_reader.hpp"
#include "backup/backup_writer.hpp"
#include "core/child_process.hpp"
#include "core/file_paths.hpp"
#include "core/quoted.hpp"
#include "core/writer_lock.hpp"
#include "runner/parallel_computing/debug_logger.hpp"
#include "runner/parallel_computing/interpreter.hpp"
#include "runner/parallel_computing/runner.hpp"
#include "runner/parallel_computing/success_rule.hpp"
#include "runner/parallel_computing/supervision.hpp"
#include "runner/parallel_computing/text.hpp"
#include "py/binding.hpp"
#include "py/entries/backup/backup_reader.hpp"
#include "py/entries/runner/function_code.hpp"

namespace korvanta::entries {

namespace {

using parallel::print_line;
using parallel::TaskParam;

constexpr char kRunPoolsQueueDoc[] =
    "run_pools_queue(python_function, args, n_jobs, backup_file, expected_result_length, restart_interval=..., "
    "update_mode=..., return_results=..., task_timeout=..., health_check_interval=..., debug_monitor=..., "
    "backup_batch_size=..., debug_log=..., progress_log=..., dynamic_njobs=...)\n--\n\n";

}  // namespace

void check_run_paths(const std::string& backup_file, const char* backup_prefix, bool debug_log, bool progress_log,
                     bool dynamic_njobs) {
    (void)file_paths::regular_or_missing(backup_file, backup_prefix);
    if (debug_log) (void)file_paths::regular_or_missing(parallel::debug_log_path(backup_file), "创建日志文件失败: ");
    if (progress_log) (void)file_paths::regular_or_missing(parallel::progress_log_path(backup_file), "");
    if (dynamic_njobs) (void)file_paths::regular_or_missing(parallel::control_file_path(backup_file), "");
}

void require_list(PyObject* value, const char* argument) {
    if (PyList_Check(value)) return;
    try {
        py::throw_cannot_convert(value, "PyList");
    } catch (const Error& e) {
        throw_type("argument '" + std::string(argument) + "': " + e.what());
    }
}

namespace {

// Enough of a task to find it in the list; a task that holds a large
// object is not written out whole.
constexpr size_t kShownTaskChars = 200;

}  // namespace

std::string task_prefix(const char* argument, Py_ssize_t index, PyObject* task) {
    std::string shown = "<repr() failed>";
    if (PyObject* r = PyObject_Repr(task)) {
        const py::Object owned = py::Object::steal(r);
        Py_ssize_t n = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(r, &n)) {
            shown.assign(utf8, static_cast<size_t>(n));
            if (PyUnicode_GET_LENGTH(r) > static_cast<Py_ssize_t>(kShownTaskChars)) {
                const py::Object head = py::Object::checked(PyUnicode_Substring(r, 0, kShownTaskChars));
                shown = py::from_python<std::string>(head.get()) + "...";
            }
        } else {
            py::clear_expected({PyExc_Exception});
        }
    } else {
        py::clear_expected({PyExc_Exception});  // the task's own __repr__ failed
    }
    return "argument '" + std::string(argument) + "': task " + std::to_string(index) + " (" + shown + "): ";
}

void prefix_pending_task_error(const char* argument, Py_ssize_t index, PyObject* task) {
    PyObject* type = PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError
                     : PyErr_ExceptionMatches(PyExc_TypeError)   ? PyExc_TypeError
                                                                 : nullptr;
    if (!type) return;
    const std::string text = py::fetch_error_text();
    const std::string message = task_prefix(argument, index, task) + text;
    PyErr_SetString(type, message.c_str());
}

uint64_t positive_or_refuse(const py::Args& args, const char* name, uint64_t fallback) {
    const uint64_t v = args.get_or_none<uint64_t>(name, fallback);
    if (v == 0) throw_value(std::string(name) + " must be greater than 0");
    return v;
}

std::shared_ptr<backup::BackupWriter> backup_writer_unless_busy(const std::string& backup_file,
                                                               uint64_t expected_result_length, std::string& busy) {
    try {
        return std::make_shared<backup::BackupWriter>(backup_file, expected_result_length);
    } catch (const writer_lock::HeldElsewhere& e) {
        busy = e.what();
        return nullptr;
    }
}

bool backup_success_stored(const std::string& backup_file, const char* prefix, CallSignals* signals) {
    try {
        return parallel::backup_holds_success(backup_file,
                                              signals ? run_interrupted_check(*signals) : interruption::InterruptCheck{});
    } catch (const backup::ReadStopped&) {
        raise_heard_stop(*signals);
    } catch (const std::exception& e) {
        throw_io(prefix + std::string(e.what()));
    }
}

namespace {

// sys.executable of this process; empty when it has none.
std::string own_interpreter() {
    PyObject* executable = PySys_GetObject("executable");  // borrowed
    if (!executable || !PyUnicode_Check(executable)) return {};
    return py::from_python<std::string>(executable);
}

}  // namespace

std::string not_run_text(uint64_t count, const char* unit) {
    return parallel::count_text(count, unit, std::string(unit) + "s") + (count == 1 ? " was" : " were");
}

void refuse_without_guardian(uint64_t count, const char* unit) {
    if (std::optional<std::string> missing = proc::guardian_missing())
        throw_runtime("Failed to start the worker processes: " + *missing + "; " + not_run_text(count, unit) +
                      " not run");
}

void raise_start_failure(const std::string& interpreter, const std::string& reason, const std::string& not_run,
                         const char* packages) {
    throw_runtime("Failed to start the worker processes (interpreter '" + interpreter + "'): " + reason + "; " +
                  not_run + " not run; " + parallel::interpreter_advice(packages, own_interpreter()));
}

void raise_refused_start(const std::string& interpreter, const std::string& reason, const std::string& not_run) {
    throw_runtime("Failed to start the worker processes (interpreter '" + interpreter + "'): " + reason + "; " +
                  not_run + " not run; a call with the same arguments runs them");
}

void raise_run_failures(const parallel::RunOutcome& outcome, const std::string& backup_file,
                        const std::string& interpreter, uint64_t pending, const char* unit, const char* packages) {
    const uint64_t unanswered = pending - std::min(pending, outcome.answered);
    const std::string not_run = not_run_text(unanswered, unit);
    // Workers that gave up, or a run whose children never answered (the
    // collector's idle limit ended it): the interpreter cannot run the child.
    if (outcome.no_child_answered || (outcome.workers_without_child > 0 && outcome.answered < pending)) {
        std::string reason = outcome.start_error;
        if (outcome.refused_by_system) raise_refused_start(interpreter, reason, not_run);
        if (reason.empty()) {
            reason = "no child process answered a request";
            if (!outcome.last_child_error.empty()) reason += " (" + outcome.last_child_error + ")";
            if (outcome.last_child_refused_by_system) raise_refused_start(interpreter, reason, not_run);
        }
        raise_start_failure(interpreter, reason, not_run, packages);
    }
    if (outcome.lost_results > 0)
        throw_runtime(std::to_string(outcome.lost_results) + " results could not be written to the backup file " +
                      backup_file + " (the append failed twice): " + outcome.lost_error + "; " +
                      parallel::rerun_advice(outcome.lost_error, " to compute them"));
    // What was stored stays in the file, but the call cannot vouch for it:
    // no rows, no success, as the pipeline's failed sync.
    if (!outcome.sync_error.empty()) throw_io(outcome.sync_error);
    // No run returns as if it succeeded while tasks were neither stored nor reported.
    if (unanswered > 0 && !outcome.not_run_reason.empty())
        throw_runtime(not_run + " not run: " + outcome.not_run_reason +
                      "; the results that arrived are stored, and a call with the same arguments runs the rest");
    if (outcome.failed_without_results) throw_runtime(outcome.end_report);
}



namespace {

// Noted by the stand-in SIGINT handler while the driver loads NumPy.
bool g_interrupt_held = false;

PyObject* hold_interrupt(PyObject*, PyObject*) {
    g_interrupt_held = true;
    Py_RETURN_NONE;
}

PyMethodDef kHoldInterrupt{"hold_interrupt", hold_interrupt, METH_VARARGS, nullptr};

// Python runs its signal handlers in the main thread only.
bool on_main_thread() {
    py::Object threading = py::Object::checked(PyImport_ImportModule("threading"));
    py::Object current = py::Object::checked(PyObject_CallMethod(threading.get(), "current_thread", nullptr));
    py::Object main = py::Object::checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    return current.get() == main.get();
}

// Loads NumPy for the results; false with the exception set when the load
// raised anything but ImportError. A Ctrl-C is held back over the load:
// raised inside it, its KeyboardInterrupt can come out as NumPy's
// ImportError (NumPy's C-level imports replace the pending error), which
// would pass for a missing NumPy and lose the stop. While NumPy loads, a
// stand-in for the Python SIGINT handler only notes the signal; the
// caller's own handler is put back and runs for it after the load.
bool load_numpy_holding_interrupts(const CallSignals& call_signals) {
    py::Object signals, own;
    try {
        // A Ctrl-C the call holds itself reaches no Python handler meanwhile.
        if (!call_signals.takes_ctrl_c() && on_main_thread()) {
            signals = py::Object::checked(PyImport_ImportModule("signal"));
            own = py::Object::checked(PyObject_CallMethod(signals.get(), "getsignal", "i", SIGINT));
        }
        // SIG_DFL and SIG_IGN act outside Python: nothing to hold back.
        if (own && !PyCallable_Check(own.get())) own = py::Object();
        if (own) {
            const py::Object stand_in = py::Object::checked(PyCFunction_New(&kHoldInterrupt, nullptr));
            g_interrupt_held = false;
            // Runs the pending handlers first: a Ctrl-C before the load raises here.
            const py::Object previous = py::Object::checked(
                PyObject_CallMethod(signals.get(), "signal", "iO", SIGINT, stand_in.get()));
        }
    } catch (const py::PythonError&) {
        return false;
    }
    bool loaded = true;
    try {
        py::ensure_numpy();
    } catch (const py::PythonError&) {
        loaded = false;
    }
    if (own) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        // The stand-in still runs for a signal pending until the caller's
        // handler is back.
        PyObject* stand_in = PyObject_CallMethod(signals.get(), "signal", "iO", SIGINT, own.get());
        if (!stand_in) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            return false;
        }
        Py_DECREF(stand_in);
        PyErr_Restore(type, value, traceback);
        if (g_interrupt_held) PyErr_SetInterruptEx(SIGINT);  // the caller's handler runs at the next check
    }
    return loaded || py::cleared_if_expected({PyExc_ImportError});
}

// The processes and threads of this process's real user, as the per-user
// process limit counts them.
uint64_t tasks_of_this_user() {
    uint64_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        std::error_code listed;
        for (auto it = std::filesystem::directory_iterator(entry.path() / "task", listed);
             !listed && it != std::filesystem::directory_iterator(); it.increment(listed))
            ++count;
    }
    return count;
}

// OpenBLAS, which NumPy loads, starts a thread per CPU at its load, raises
// SIGINT when the system refuses one and may then crash: under a per-user
// process limit the driver's import of NumPy would pass for a Ctrl-C, and
// its threads would take the room the run's children need. One thread (the
// calling one) where the limit leaves less room than kOpenBlasRoom plus
// four per CPU and the user has set no OpenBLAS thread count; none
// otherwise (root is not held to the limit). The driver only makes the
// result's arrays with NumPy.
constexpr uint64_t kOpenBlasRoom = 64;

std::optional<unsigned> openblas_threads_under_a_process_limit() {
    for (const char* set : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"})
        if (std::getenv(set)) return std::nullopt;
    struct rlimit processes {};
    if (::geteuid() == 0 || ::getrlimit(RLIMIT_NPROC, &processes) != 0 || processes.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    cpu_set_t cpus;
    const unsigned available =
        ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1;
    const uint64_t used = tasks_of_this_user();
    const uint64_t room = processes.rlim_cur > used ? processes.rlim_cur - used : 0;
    if (room >= kOpenBlasRoom + 4 * uint64_t{available}) return std::nullopt;
    return 1;
}

// Under a per-user process limit that leaves little room (see above), NumPy
// is loaded before the run's threads start, with OpenBLAS's thread count set
// for that import alone: the environment is changed while no other thread
// of the call reads it, and put back before any child starts. False, with
// the exception set, as load_numpy_holding_interrupts.
bool load_numpy_first_under_a_process_limit(const CallSignals& signals, bool& numpy_loaded) {
    if (numpy_loaded) return true;
    const py::Object name = py::Object::checked(PyUnicode_FromString("numpy"));
    PyObject* imported = PyImport_GetModule(name.get());
    if (!imported && PyErr_Occurred()) throw py::PythonError{};
    Py_XDECREF(imported);
    if (imported) return true;  // OpenBLAS has its threads
    const std::optional<unsigned> threads = openblas_threads_under_a_process_limit();
    if (!threads) return true;
    numpy_loaded = true;
    ::setenv("OPENBLAS_NUM_THREADS", std::to_string(*threads).c_str(), 1);
    const bool loaded = load_numpy_holding_interrupts(signals);
    ::unsetenv("OPENBLAS_NUM_THREADS");
    return loaded;
}

std::vector<TaskParam> convert_tasks(PyObject* list) {
    require_list(list, "args");
    std::vector<TaskParam> tasks;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    tasks.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::Object item = py::Object::borrow(PyList_GET_ITEM(list, i));
        tasks.push_back(converted_task("args", i, item.get(), [&] {
            if (!PyList_Check(item.get())) py::throw_cannot_convert(item.get(), "PyList");
            if (PyList_GET_SIZE(item.get()) != 2)
                throw_value("Each task should have exactly 2 parameters: date and code");
            PyObject* date = PyList_GET_ITEM(item.get(), 0);
            PyObject* code = PyList_GET_ITEM(item.get(), 1);
            return TaskParam{py::from_python<int64_t>(date), py::from_python<std::string>(code), 0};
        }));
        // Refused before any task runs: the backup could not hold its result.
        const TaskParam& t = tasks.back();
        if (t.code.size() > backup::kV3MaxCodeBytes)
            throw_value("task " + std::to_string(i) + " (date=" + std::to_string(t.date) + ", code=" +
                        text::debug_quoted(t.code) + "): the code is " + std::to_string(t.code.size()) +
                        " bytes long, and the backup stores codes of at most " +
                        std::to_string(backup::kV3MaxCodeBytes) + " bytes");
    }
    return tasks;
}

struct TaskFilter {
    std::vector<int64_t> dates;
    std::vector<std::string> codes;
};

TaskFilter distinct_dates_and_codes(const std::vector<TaskParam>& tasks) {
    std::set<int64_t> dates;
    std::set<std::string> codes;
    for (const TaskParam& t : tasks) {
        dates.insert(t.date);
        codes.insert(t.code);
    }
    return {{dates.begin(), dates.end()}, {codes.begin(), codes.end()}};
}

uint64_t distinct_task_count(const std::vector<TaskParam>& tasks) {
    std::set<std::pair<int64_t, std::string_view>> keys;
    for (const TaskParam& t : tasks) keys.emplace(t.date, t.code);
    return keys.size();
}

// Reads the stored results back, filtered by the tasks in update mode.
py::Object read_results(const std::string& backup_file, bool update_mode, const std::vector<TaskParam>& tasks,
                        bool announce_filter) {
    if (!update_mode) {
        if (announce_filter) print_line(parallel::stamped("🔍 读取完整备份文件"));
        return read_backup_results_with_filter(backup_file, std::nullopt, std::nullopt);
    }
    TaskFilter f = distinct_dates_and_codes(tasks);
    if (announce_filter)
        print_line(parallel::stamped("🔍 使用过滤模式读取 " + std::to_string(f.dates.size()) + " 个日期和 " +
                         std::to_string(f.codes.size()) + " 个代码"));
    return read_backup_results_with_filter(backup_file, f.dates, f.codes);
}

py::Object run_pools_queue_impl(const py::Args& args) {
    CallSignals signals;  // Ctrl-C is the call's from here to its end
    PyObject* function = args.get<PyObject*>("python_function");
    require_task_function(function, 2, "python_function(date, code)");
    PyObject* task_list = args.get<PyObject*>("args");
    const uint64_t n_jobs = args.get<uint64_t>("n_jobs");
    const std::string backup_file = args.get<std::string>("backup_file");
    const uint64_t expected_result_length = args.get<uint64_t>("expected_result_length");
    parallel::require_returnable_result_length(expected_result_length);
    const std::optional<uint64_t> restart_interval_arg = args.get<std::optional<uint64_t>>("restart_interval");
    const bool update_mode = args.get_or_none<bool>("update_mode", false);
    const bool return_results = args.get_or_none<bool>("return_results", true);
    const bool debug_monitor = args.get_or_none<bool>("debug_monitor", false);
    const bool debug_log = args.get_or_none<bool>("debug_log", false);
    const bool progress_log = args.get_or_none<bool>("progress_log", false);
    const bool dynamic_njobs = args.get_or_none<bool>("dynamic_njobs", false);

    // Refused before any file is made: a function the children cannot run,
    // and a run's own file that is not a regular file.
    FunctionCode function_code = extract_python_function_code(function);
    check_run_paths(backup_file, "Failed to read backup: ", debug_log, progress_log, dynamic_njobs);

    parallel::DebugLogger logger;
    try {
        logger = parallel::DebugLogger::open(parallel::debug_log_path(backup_file), debug_log);
    } catch (const SystemError& e) {
        throw_io("创建日志文件失败 " + parallel::debug_log_path(backup_file) + ": " + e.what());
    }
    if (debug_log)
        logger.log("INFO", std::nullopt, "INIT", "启动run_pools_queue, n_jobs=" + std::to_string(n_jobs) + ", debug_log=true");

    parallel::RunSettings o;
    o.n_jobs = n_jobs;
    o.backup_file = backup_file;
    o.expected_result_length = expected_result_length;
    o.restart_interval = restart_interval_arg.value_or(200);
    if (o.restart_interval == 0) throw_value("restart_interval must be greater than 0");
    // A zero interval, time-out or batch size would spin, kill every task at
    // once or divide by zero: refused before any child starts.
    o.task_timeout = positive_or_refuse(args, "task_timeout", 120);
    o.health_check_interval = positive_or_refuse(args, "health_check_interval", 300);
    o.backup_batch_size = positive_or_refuse(args, "backup_batch_size", 5000);
    o.debug_monitor = debug_monitor;
    o.progress_log = progress_log;
    o.dynamic_njobs = dynamic_njobs;
    o.bound_values = std::move(function_code.bound_values);

    parallel::ensure_fd_limit(parallel::fd_limit_for_workers(n_jobs));
    if (debug_monitor)
        print_line("🔍 监控配置: 任务超时=" + std::to_string(o.task_timeout) + "s, 健康检查间隔=" +
                   std::to_string(o.health_check_interval) + "s");

    const std::vector<TaskParam> tasks = convert_tasks(task_list);

    std::string busy;
    auto writer = backup_writer_unless_busy(backup_file, expected_result_length, busy);
    backup::refuse_flat_backup(backup_file, [&] { return distinct_task_count(tasks); });
    backup::TaskKeySet stored;
    try {
        std::optional<std::vector<int64_t>> dates;
        if (update_mode) dates = distinct_dates_and_codes(tasks).dates;
        // The read of a large backup stops for the call's signals: no task runs.
        stored = backup::read_existing_backup_with_filter(backup_file, dates, run_interrupted_check(signals));
    } catch (const backup::ReadStopped&) {
        raise_heard_stop(signals);
    } catch (const std::exception& e) {
        throw_io(std::string("Failed to read backup: ") + e.what());
    }
    stop_if_interrupted(signals);  // a Ctrl-C at the read's end
    std::vector<TaskParam> pending;
    for (const TaskParam& t : tasks)
        if (!stored.contains(backup::TaskKey{t.date, t.code})) pending.push_back(t);

    if (!pending.empty()) {
        if (!writer) throw_io(busy);
        writer->check_writable();
        o.success_stored = backup_success_stored(backup_file, "Failed to read backup: ", &signals);
    }
    if (pending.empty()) {
        writer.reset();  // nothing to write: a read needs no lock
        stored = {};     // nor the keys: freed before the results are read
        // Rows of another width are no answer to this call, stored or not.
        backup::refuse_other_factor_count(backup_file, expected_result_length);
        print_line(parallel::stamped("✅ 所有任务都已完成，从备份文件读取结果"));
        if (!return_results) {
            print_line("✅ 所有任务都已完成，不返回结果");
            finish_run_signals(signals);
            return py::none();
        }
        const auto t0 = parallel::Clock::now();
        print_line(parallel::stamped("🔍 开始读取备份文件: " + backup_file));
        try {
            py::Object result = read_results(backup_file, update_mode, tasks, true);
            stop_if_interrupted(signals);  // a Ctrl-C during the read
            print_line(parallel::stamped("✅ 备份文件读取完成，耗时: " + parallel::format_duration(parallel::Clock::now() - t0)));
            finish_run_signals(signals);
            return result;
        } catch (const py::PythonError&) {
            // A stop during the read is raised as it is.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            print_line(parallel::stamped("✅ 备份文件读取完成，耗时: " + parallel::format_duration(parallel::Clock::now() - t0)));
            throw_io("读取备份文件失败: " + py::fetch_error_text());
        }
    }

    const auto run_start = parallel::Clock::now();
    const std::string counts = "待处理: " + std::to_string(pending.size()) + ", 已完成: " + std::to_string(stored.size());
    if (update_mode) print_line(parallel::stamped("📋 传入任务数: " + std::to_string(tasks.size()) + ", " + counts));
    else print_line(parallel::stamped("📋 总任务数: " + std::to_string(stored.size() + pending.size()) + ", " + counts));
    stored = {};  // the keys are not needed past here: freed before the run and its read-back

    const uint64_t tasks_pending = pending.size();
    refuse_without_guardian(tasks_pending, "task");
    std::string interpreter = parallel::detect_python_interpreter();
    const std::string interpreter_used = interpreter;

    // While the workers run, the driver loads NumPy for the results it
    // returns (the first import takes a tenth of a second, seconds on a
    // loaded machine), then only looks for Ctrl-C. A NumPy that cannot be
    // imported is raised again when the results are read; a Ctrl-C during
    // the import (its KeyboardInterrupt) stops the run as at any moment.
    bool numpy_loaded = !return_results;
    if (!load_numpy_first_under_a_process_limit(signals, numpy_loaded)) {
        finish_run_signals(signals);
        throw py::PythonError{};
    }
    stop_if_interrupted(signals);  // the last look before any child starts
    auto while_waiting = [&numpy_loaded, &signals] {
        if (!numpy_loaded) {
            numpy_loaded = true;
            if (!load_numpy_holding_interrupts(signals)) return true;
        }
        return run_interrupted(signals);
    };
    const parallel::RunOutcome outcome =
        parallel::run_task_queue(o, std::move(pending), std::move(function_code.text), std::move(interpreter), logger,
                                 run_start, parallel::backup_appender(writer), while_waiting);
    writer.reset();
    // Ctrl-C: the collected results are stored; the signal's exception is raised.
    if (outcome.interrupted) {
        finish_run_signals(signals);
        throw py::PythonError{};
    }
    stop_if_interrupted(signals);  // a signal after the run's last look

    raise_run_failures(outcome, backup_file, interpreter_used, tasks_pending, "task", "korvanta, numpy and msgpack");

    if (!return_results) {
        print_line("✅ 任务完成，不返回结果");
        finish_run_signals(signals);
        return py::none();
    }
    print_line(parallel::stamped("📖 读取最终备份结果..."));
    print_line(parallel::stamped("🔍 开始读取备份文件: " + backup_file));
    const auto t0 = parallel::Clock::now();
    py::Object result = read_results(backup_file, update_mode, tasks, false);
    stop_if_interrupted(signals);  // a Ctrl-C during the read
    print_line(parallel::stamped("✅ 备份文件读取完成，耗时: " + parallel::format_duration(parallel::Clock::now() - t0)));
    finish_run_signals(signals);
    return result;
}

}  // namespace

const py::Function& run_pools_queue = py::fastcall<run_pools_queue_impl, kRunPoolsQueueDoc>();

}  // namespace korvanta::entries
