// Python entry of the minimal task runner.

#include <chrono>
#include <cstring>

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

// "{type name}: {text}" of the pending exception; clears it.
std::string pending_exception_summary() {
    PyObject *type_raw = nullptr, *value_raw = nullptr, *trace_raw = nullptr;
    PyErr_Fetch(&type_raw, &value_raw, &trace_raw);
    PyErr_NormalizeException(&type_raw, &value_raw, &trace_raw);
    Object type_owned = Object::steal(type_raw), trace_owned = Object::steal(trace_raw);
    Object exc = Object::steal(value_raw);
    std::string type = exc ? Py_TYPE(exc.get())->tp_name : "Exception";
    if (const char* dot = std::strrchr(type.c_str(), '.')) type = dot + 1;
    std::string text = "<exception str() failed>";
    if (exc) {
        if (PyObject* s = PyObject_Str(exc.get())) {
            Object owned = Object::steal(s);
            if (const char* u = PyUnicode_AsUTF8(s)) text = u;
            else PyErr_Clear();
        } else {
            PyErr_Clear();
        }
    }
    return type + ": " + text;
}

// The loader the child executes: the function rebuilt from its pickled bytes
// under the name `user_function`. The function's source is never used.
std::string pickled_function_code(PyObject* function) {
    Object pickle = Object::checked(PyImport_ImportModule("pickle"));
    Object pickled = Object::steal(PyObject_CallMethod(pickle.get(), "dumps", "O", function));
    if (!pickled) throw_value("Cannot pickle the Python function: " + pending_exception_summary());
    return pickle_loader_code(pickled.get());
}

Object run_pools_simple_impl(const py::Args& args) {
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

    config.function_code = pickled_function_code(function);
    config.interpreter = parallel::detect_python_interpreter();
    config.interrupted = run_interrupted;
    std::shared_ptr<sp::SimpleLogger> logger = sp::SimpleLogger::create(log_path);
    parallel::TerminationSignals signals;
    const bool interrupted = sp::run_tasks(std::move(config), std::move(logger)).interrupted;
    finish_run_signals(signals);
    // Ctrl-C: every child is stopped; the signal's exception is raised.
    if (interrupted) throw py::PythonError{};
    return py::none();
}

}  // namespace

const py::Function& run_pools_simple = py::fastcall<run_pools_simple_impl, kRunPoolsSimpleDoc>();

}  // namespace korvanta::entries
