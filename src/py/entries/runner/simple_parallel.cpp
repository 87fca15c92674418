// Python entry of the minimal task runner.

#include <chrono>
#include <string>
#include <vector>

#include "runner/parallel_computing/interpreter.hpp"
#include "runner/parallel_computing/text.hpp"
#include "py/binding.hpp"
#include "py/entries/runner/function_code.hpp"
#include "py/entries/runner/parallel_computing.hpp"
#include "runner/simple_parallel.hpp"

namespace korvanta::entries {

namespace {

namespace sp = korvanta::simple_parallel;
using py::Object;

constexpr char kRunPoolsSimpleDoc[] =
    "run_pools_simple(python_function, args, n_jobs, log_path=...)\n--\n\n"
    "极简版并行计算函数 - 只执行不返回\n\n"
    "在 n_jobs 个子进程中对每个任务调用 python_function(date, code)（两个参数均为文本），\n"
    "返回值被丢弃，不写备份文件，返回 None。任务失败、超时和子进程的标准错误写入 log_path。\n"
    "环境变量 SIMPLE_WORKER_TASK_TIMEOUT_SECS 设定每个任务等待确认的秒数（默认 1800）。";

std::string str_of(PyObject* value) {
    Object text = Object::checked(PyObject_Str(value));
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (!utf8) throw py::PythonError{};
    return std::string(utf8, static_cast<size_t>(n));
}

std::vector<sp::TaskParam> convert_tasks(PyObject* args) {
    if (!PyList_Check(args)) py::throw_cannot_convert(args, "PyList");
    std::vector<sp::TaskParam> tasks;
    tasks.reserve(static_cast<size_t>(PyList_GET_SIZE(args)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args); ++i) {
        Object item = Object::borrow(PyList_GET_ITEM(args, i));
        tasks.push_back(converted_task("args", i, item.get(), [&] {
            if (!PyList_Check(item.get())) py::throw_cannot_convert(item.get(), "PyList");
            if (PyList_GET_SIZE(item.get()) != 2) throw_value("Each task should have exactly 2 parameters");
            return sp::TaskParam{str_of(PyList_GET_ITEM(item.get(), 0)), str_of(PyList_GET_ITEM(item.get(), 1))};
        }));
    }
    return tasks;
}

// The tasks a run left unrun and why, in the words of the call's error.
std::string not_run_reasons(const sp::RunCounts& counts) {
    const sp::RunLosses& l = *counts.losses;
    std::vector<std::string> parts;
    auto add = [&](uint64_t n, const std::string& what) {
        if (n > 0) parts.push_back(std::to_string(n) + " " + what);
    };
    add(counts.not_loaded, "could not load python_function in the child (" + l.not_loaded_reason +
                               "; its module must be importable by the children's interpreter, see PYTHONPATH)");
    add(l.timed_out, "waited past the acknowledgement time-out (" + std::string(sp::kTaskTimeoutVariable) + ")");
    add(l.broken, "went with a child that ended or whose pipe broke");
    add(l.unexpected, "got an answer that was none");
    const uint64_t named = counts.not_loaded + l.timed_out + l.broken + l.unexpected;
    if (counts.unanswered > named) add(counts.unanswered - named, "were left when every worker had ended");
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// After a run that was not interrupted and had workers: RuntimeError when
// tasks were not run. No child could start: the queue runners' error with
// their advice. Otherwise how many tasks were not run, why, and the log.
void raise_unrun_tasks(const sp::RunCounts& counts, uint64_t total, const std::string& interpreter,
                       const std::string& log_path) {
    if (counts.unanswered == 0) return;
    const std::string not_run = not_run_text(counts.unanswered, "task");
    if (counts.losses->workers_without_child > 0 && counts.completed + counts.failed == 0 && counts.not_loaded == 0) {
        if (counts.losses->refused_by_system) raise_refused_start(interpreter, counts.losses->start_error, not_run);
        raise_start_failure(interpreter, counts.losses->start_error, not_run, "msgpack");
    }
    throw_runtime(std::to_string(counts.unanswered) + " of " + std::to_string(total) + " tasks were not run (" +
                  not_run_reasons(counts) + "); every error is in the log " + log_path);
}

Object run_pools_simple_impl(const py::Args& args) {
    // Ctrl-C is the call's from here to its end.
    CallSignals signals("the runner keeps no results; its log holds what the children reported");
    PyObject* function = args.get<PyObject*>("python_function");
    require_task_function(function, 2, "python_function(date, code)");
    PyObject* task_list = args.get<PyObject*>("args");
    require_list(task_list, "args");
    const uint64_t n_jobs = args.get<uint64_t>("n_jobs");
    const std::string log_path = args.get<std::string>("log_path", "run_pools_simple.log");

    sp::RunConfig config;
    config.tasks = convert_tasks(task_list);
    config.n_jobs = n_jobs;
    config.log_path = log_path;
    config.started = std::chrono::steady_clock::now();
    parallel::print_line(parallel::stamped("📋 总任务数: " + std::to_string(config.tasks.size())));

    // Refused before the log file is made: what the children cannot load.
    FunctionCode function_code = pickled_function_code(function);
    config.function_code = std::move(function_code.text);
    config.bound_values = std::move(function_code.bound_values);
    const uint64_t total = config.tasks.size();
    if (n_jobs > 0 && total > 0) refuse_without_guardian(total, "task");
    config.interpreter = parallel::detect_python_interpreter();
    const std::string interpreter = config.interpreter;
    stop_if_interrupted(signals);  // the last look before the log and the children
    std::shared_ptr<sp::SimpleLogger> logger = sp::SimpleLogger::create(log_path);
    config.interrupted = run_interrupted_check(signals);
    const sp::RunCounts counts = sp::run_tasks(std::move(config), std::move(logger));
    finish_run_signals(signals);
    // Ctrl-C: every child is stopped; the signal's exception is raised.
    if (counts.interrupted) throw py::PythonError{};
    // A run given no worker runs nothing, as asked.
    if (n_jobs > 0) raise_unrun_tasks(counts, total, interpreter, log_path);
    return py::none();
}

}  // namespace

const py::Function& run_pools_simple = py::fastcall<run_pools_simple_impl, kRunPoolsSimpleDoc>();

}  // namespace korvanta::entries
