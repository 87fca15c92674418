// Python entry of the date-only task runner.

#include <algorithm>
#include <set>
#include <vector>

#include "backup/backup_reader.hpp"
#include "backup/backup_writer.hpp"
#include "runner/parallel_computing/collector.hpp"
#include "runner/parallel_computing/debug_logger.hpp"
#include "runner/parallel_computing/interpreter.hpp"
#include "runner/parallel_computing/supervision.hpp"
#include "runner/parallel_computing/text.hpp"
#include "runner/parallel_computing_date_only.hpp"
#include "py/binding.hpp"
#include "py/entries/runner/function_code.hpp"
#include "py/entries/runner/parallel_computing.hpp"

namespace korvanta::entries {

namespace {

// CPython reads a docstring that starts with the function's name and an argument list closed by
// "--" and a blank line as the text signature, so the name, the closing mark and the line breaks
// must keep this form.
constexpr char kRunPoolsQueueDateOnlyDoc[] =
    "run_pools_queue_date_only(python_function, dates, n_jobs, backup_file, expected_result_length, "
    "restart_interval=..., update_mode=..., task_timeout=..., health_check_interval=..., debug_monitor=..., "
    "backup_batch_size=..., debug_log=..., progress_log=..., dynamic_njobs=...)\n--\n\n";

// Needs a list already checked by require_list, since the PyList macros check nothing. Order and
// duplicates are kept; the first date that does not convert ends the call with its index and repr
// in the error.
std::vector<int64_t> convert_dates(PyObject* dates) {
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(dates)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dates); ++i) {
        // Held as an object of its own because the repr in an error message can run Python code,
        // which could change the list meanwhile.
        py::Object item = py::Object::borrow(PyList_GET_ITEM(dates, i));
        out.push_back(converted_task("dates", i, item.get(), [&] { return py::from_python<int64_t>(item.get()); }));
    }
    return out;
}

// Checks the arguments, takes the backup's writer, reads the stored dates and runs only those
// still pending. The writer comes before the read so that no second run can store dates between
// the two. Returns None; every failure is raised.
py::Object run_pools_queue_date_only_impl(const py::Args& args) {
    CallSignals signals;  // Ctrl-C is the call's from here to its end
    PyObject* function = args.get<PyObject*>("python_function");
    require_task_function(function, 1, "python_function(date)");
    PyObject* dates = args.get<PyObject*>("dates");
    require_list(dates, "dates");
    date_only::RunConfig c;
    // An alias into `c`, so it must not be read once `c` has been moved into the run.
    parallel::RunSettings& o = c.settings;
    o.n_jobs = args.get<uint64_t>("n_jobs");
    o.backup_file = args.get<std::string>("backup_file");
    o.expected_result_length = args.get<uint64_t>("expected_result_length");
    const std::optional<uint64_t> restart_interval = args.get<std::optional<uint64_t>>("restart_interval");
    const bool update_mode = args.get_or_none<bool>("update_mode", false);
    o.debug_monitor = args.get_or_none<bool>("debug_monitor", false);
    const bool debug_log = args.get_or_none<bool>("debug_log", false);
    o.progress_log = args.get_or_none<bool>("progress_log", false);
    o.dynamic_njobs = args.get_or_none<bool>("dynamic_njobs", false);
    parallel::require_returnable_result_length(o.expected_result_length);

    // Refused before any file is made, as the queue runner does.
    FunctionCode function_code = extract_python_function_code(function);
    c.function_code = std::move(function_code.text);
    o.bound_values = std::move(function_code.bound_values);
    check_run_paths(o.backup_file, "读取备份失败: ", debug_log, o.progress_log, o.dynamic_njobs);

    try {
        c.logger = parallel::DebugLogger::open(parallel::debug_log_path(o.backup_file), debug_log);
    } catch (const std::exception& e) {
        throw_io("创建日志文件失败 " + parallel::debug_log_path(o.backup_file) + ": " + e.what());
    }
    // None or a left-out value passes this check and becomes 200 below; only an explicit 0 is
    // refused.
    if (restart_interval && *restart_interval == 0) throw_value("restart_interval must be greater than 0");
    o.restart_interval = restart_interval.value_or(200);
    // As the queue runner: a zero interval, time-out or batch size would
    // spin, kill every task at once or divide by zero.
    o.task_timeout = positive_or_refuse(args, "task_timeout", 120);
    o.health_check_interval = positive_or_refuse(args, "health_check_interval", 300);
    o.backup_batch_size = positive_or_refuse(args, "backup_batch_size", 5000);
    parallel::ensure_fd_limit(parallel::fd_limit_for_workers(o.n_jobs));

    // Converted before the writer is taken, so a bad date fails the call without touching the
    // backup's lock.
    const std::vector<int64_t> all_dates = convert_dates(dates);
    std::optional<std::vector<int64_t>> filter;
    if (update_mode) {
        // std::unique drops only neighbouring duplicates, hence the sort: 3, 1, 3 becomes 1, 3.
        // `all_dates` keeps the caller's order for the plan. Without update mode the filter stays
        // empty and the read is not narrowed.
        std::vector<int64_t> distinct = all_dates;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        filter = std::move(distinct);
    }
    std::string busy;
    // A null writer is no error yet: `busy` is raised below only if dates are pending.
    auto writer = backup_writer_unless_busy(o.backup_file, o.expected_result_length, busy);
    backup::refuse_flat_backup(o.backup_file, [&] {
        // Counts distinct dates: a list of 5, 5, 7 gives 2.
        return static_cast<uint64_t>(std::set<int64_t>(all_dates.begin(), all_dates.end()).size());
    });
    backup::TaskKeySet stored;
    try {
        // The read of a large backup stops for the call's signals: no date runs.
        stored = backup::read_existing_backup_with_filter(o.backup_file, filter, run_interrupted_check(signals));
    } catch (const backup::ReadStopped&) {
        raise_heard_stop(signals);
    } catch (const std::exception& e) {
        throw_io(std::string("读取备份失败: ") + e.what());
    }
    stop_if_interrupted(signals);  // a Ctrl-C at the read's end
    date_only::ResumePlan plan = date_only::plan_resume(all_dates, stored);
    if (!plan.pending.empty()) {
        if (!writer) throw_io(busy);
        // Checked before any child starts, so that an unwritable backup does not cost computed
        // dates.
        writer->check_writable();
        o.success_stored = backup_success_stored(o.backup_file, "读取备份失败: ", &signals);
    }
    if (plan.pending.empty()) {
        writer.reset();  // nothing to write
        // A backup of another width is refused whether or not dates remain.
        backup::refuse_other_factor_count(o.backup_file, o.expected_result_length);
        parallel::print_line(parallel::stamped("✅ 所有日期任务都已完成"));
        finish_run_signals(signals);
        return py::none();
    }
    c.started = date_only::Clock::now();
    parallel::print_line(parallel::stamped("📋 总日期数: " + std::to_string(all_dates.size()) +
                         ", 待处理: " + std::to_string(plan.pending.size()) +
                         ", 已完成: " + std::to_string(plan.completed)));
    refuse_without_guardian(plan.pending.size(), "date");
    c.interpreter = parallel::detect_python_interpreter();
    // Copied, like the count and the path below, because raise_run_failures needs them after `c`
    // is gone.
    const std::string interpreter_used = c.interpreter;
    c.pending_dates = std::move(plan.pending);
    const uint64_t pending_count = c.pending_dates.size();
    const std::string backup_file = o.backup_file;  // `c` is handed to the run
    // The appender works on the same writer, so the lock taken before the read also covers the
    // run's saves.
    c.save = parallel::backup_appender(writer);
    stop_if_interrupted(signals);  // the last look before any child starts
    c.interrupted = run_interrupted_check(signals);
    const parallel::RunOutcome end = date_only::run_date_only(std::move(c));
    writer.reset();
    finish_run_signals(signals);
    // Ctrl-C: the collected dates are stored; the signal's exception is raised.
    if (end.interrupted) throw py::PythonError{};
    raise_run_failures(end, backup_file, interpreter_used, pending_count, "date",
                       "korvanta, numpy, pandas and msgpack");
    return py::none();
}

}  // namespace

// The docstring is a template argument, which a string literal cannot be; hence the named
// constexpr array.
const py::Function& run_pools_queue_date_only =
    py::fastcall<run_pools_queue_date_only_impl, kRunPoolsQueueDateOnlyDoc>();

}  // namespace korvanta::entries
