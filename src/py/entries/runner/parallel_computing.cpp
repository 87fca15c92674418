// run_pools_queue: a user's Python function over many (date, code) tasks in
// long-lived child interpreters, every result stored in a resumable backup.
//
// The call holds the interpreter lock from start to end; the run's threads
// never touch a Python object. Only the function source extraction and the
// reading back of results use the C API.

#include "py/entries/runner/parallel_computing.hpp"

#include <algorithm>
#include <set>

#include "backup/backup_reader.hpp"
#include "backup/backup_writer.hpp"
#include "core/file_paths.hpp"
#include "core/quoted.hpp"
#include "core/writer_lock.hpp"
#include "runner/parallel_computing/debug_logger.hpp"
#include "runner/parallel_computing/interpreter.hpp"
#include "runner/parallel_computing/runner.hpp"
#include "runner/parallel_computing/supervision.hpp"
#include "runner/parallel_computing/text.hpp"
#include "py/binding.hpp"
#include "py/entries/backup/backup_reader.hpp"
#include "py/entries/runner/parallel_computing.hpp"

namespace korvanta::entries {

namespace {

using parallel::print_line;
using parallel::TaskParam;

constexpr char kRunPoolsQueueDoc[] =
    "run_pools_queue(python_function, args, n_jobs, backup_file, expected_result_length, restart_interval=..., "
    "update_mode=..., return_results=..., task_timeout=..., health_check_interval=..., debug_monitor=..., "
    "backup_batch_size=..., debug_log=..., progress_log=..., dynamic_njobs=...)\n--\n\n";

py::Object import_module(const char* name) { return py::Object::checked(PyImport_ImportModule(name)); }

py::Object call_method(const py::Object& module, const char* method, PyObject* arg) {
    py::Object f = py::Object::checked(PyObject_GetAttrString(module.get(), method));
    return py::Object::checked(PyObject_CallOneArg(f.get(), arg));
}

std::string str_of(PyObject* o) { return py::from_python<std::string>(o); }

py::Object attribute(PyObject* o, const char* name) { return py::Object::checked(PyObject_GetAttrString(o, name)); }

// Whether `o` has the text attribute `name` equal to `text` (a missing one
// is not).
bool attribute_is(PyObject* o, const char* name, const char* text) {
    PyObject* value = PyObject_GetAttrString(o, name);
    if (!value) PyErr_Clear();
    const py::Object owned = py::Object::steal(value);
    return value && PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

constexpr char kDefInAModule[] = "define the function with def in a module file";

[[noreturn]] void refuse_function(const std::string& why, const std::string& instead = kDefInAModule) {
    throw_type("python_function cannot be given to the worker processes: " + why + "; " + instead);
}

bool is_node(PyObject* node, const py::Object& ast, const char* type) {
    const int r = PyObject_IsInstance(node, attribute(ast.get(), type).get());
    py::check_status(r);
    return r == 1;
}

// The names the children may call the function by: those a def (or class)
// statement or an assignment of one lambda binds. Empty when the statement
// does not define the function on its own (the line of a lambda passed
// inside a call would run the whole call).
std::vector<std::string> names_defined_alone(PyObject* statement, const py::Object& ast) {
    for (const char* type : {"FunctionDef", "AsyncFunctionDef", "ClassDef"})
        if (is_node(statement, ast, type)) return {str_of(attribute(statement, "name").get())};
    if (!is_node(statement, ast, "Assign") || !is_node(attribute(statement, "value").get(), ast, "Lambda"))
        return {};
    const py::Object targets = attribute(statement, "targets");
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(targets.get()); ++i) {
        PyObject* target = PyList_GET_ITEM(targets.get(), i);
        if (!is_node(target, ast, "Name")) return {};
        names.push_back(str_of(attribute(target, "id").get()));
    }
    return names;
}

// A lambda alone in its statement that its source line does not name (it
// was assigned on the line before, after a backslash, or passed on a line
// of its own): the children call it by this name.
constexpr char kUnnamedLambda[] = "user_function";

// Binds the lambda of the expression statement `statement` of `source` to
// kUnnamedLambda, at the statement's start.
void name_the_lambda(std::string& source, PyObject* statement) {
    const auto line = py::from_python<int64_t>(attribute(statement, "lineno").get());
    const auto column = py::from_python<int64_t>(attribute(statement, "col_offset").get());  // in UTF-8 bytes
    size_t at = 0;
    for (int64_t l = 1; l < line; ++l) at = source.find('\n', at) + 1;
    source.insert(at + static_cast<size_t>(column), std::string(kUnnamedLambda) + " = ");
}

// The function whose source inspect.getsource returns (it follows
// __wrapped__ through decorators).
py::Object unwrapped(PyObject* function) {
    return call_method(import_module("inspect"), "unwrap", function);
}

// A method: the children would call it without its class or object.
void refuse_methods(PyObject* function) {
    if (!PyMethod_Check(function)) return;
    if (PyType_Check(PyMethod_GET_SELF(function)))
        refuse_function("it is a @classmethod, which the children would call without its class");
    refuse_function("it is a method bound to an object, which the children would call without the object");
}

// Whether the closure cell `cell` holds `function` or `target`.
bool cell_holds(PyObject* cell, PyObject* function, PyObject* target) {
    if (!PyCell_Check(cell)) return false;
    PyObject* held = PyCell_GET(cell);
    return held && (held == function || held == target);
}

// A closure: the children do not have the variables of the function it is
// defined in. One only they can give it: the name a nested function calls
// itself by, which the children bind when they run its source, `defined`
// holding the names that source binds. Such a variable must hold the
// function itself, or the children would call something else.
void refuse_outside_variables(PyObject* function, const std::vector<std::string>& defined) {
    const py::Object target = unwrapped(function);
    PyObject* code = PyObject_GetAttrString(target.get(), "__code__");
    if (!code) {
        PyErr_Clear();
        return;
    }
    const py::Object owned = py::Object::steal(code);
    const py::Object free = attribute(code, "co_freevars");
    if (!PyTuple_Check(free.get()) || PyTuple_GET_SIZE(free.get()) == 0) return;
    PyObject* raw_cells = PyObject_GetAttrString(target.get(), "__closure__");
    if (!raw_cells) PyErr_Clear();
    const py::Object cells = py::Object::steal(raw_cells);
    const bool readable =
        raw_cells && PyTuple_Check(raw_cells) && PyTuple_GET_SIZE(raw_cells) == PyTuple_GET_SIZE(free.get());
    std::string names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(free.get()); ++i) {
        const std::string name = str_of(PyTuple_GET_ITEM(free.get(), i));
        const bool own_name = readable && std::find(defined.begin(), defined.end(), name) != defined.end() &&
                              cell_holds(PyTuple_GET_ITEM(raw_cells, i), function, target.get());
        if (!own_name) names += (names.empty() ? "" : ", ") + name;
    }
    if (!names.empty())
        refuse_function("it uses variables of the function it is defined in (" + names +
                        "), which the children do not have");
}

// The one statement of `source` (inside its "if True:" block where
// `indented`); none when the text does not parse or holds more.
py::Object sole_statement(const std::string& source, bool indented, const py::Object& ast) {
    const py::Object text =
        py::Object::checked(PyUnicode_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
    PyObject* parsed = PyObject_CallOneArg(attribute(ast.get(), "parse").get(), text.get());
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) throw py::PythonError{};
        PyErr_Clear();
        return {};
    }
    const py::Object tree = py::Object::steal(parsed);
    py::Object body = attribute(tree.get(), "body");
    if (indented) body = attribute(PyList_GET_ITEM(body.get(), 0), "body");
    if (PyList_GET_SIZE(body.get()) != 1) return {};
    return py::Object::borrow(PyList_GET_ITEM(body.get(), 0));
}

bool is_bare_lambda(PyObject* statement, const py::Object& ast) {
    return is_node(statement, ast, "Expr") && is_node(attribute(statement, "value").get(), ast, "Lambda");
}

// The source text as the children run it. Indented source (a function
// defined in an if block, a class or another function) runs inside an
// "if True:" block, which keeps its text, strings included, as written.
// Refused unless it is the one statement that defines the function under a
// name the children call (one not beginning with "_"), with def rather than
// async def, needing no variable of the function it is defined in.
std::string runnable_source(PyObject* function, std::string source) {
    refuse_methods(function);
    const bool indented = !source.empty() && (source[0] == ' ' || source[0] == '\t');
    if (indented) source.insert(0, "if True:\n");
    const bool lambda = attribute_is(function, "__name__", "<lambda>");
    const py::Object ast = import_module("ast");
    const py::Object statement = sole_statement(source, indented, ast);
    const bool unnamed_lambda = statement && lambda && is_bare_lambda(statement.get(), ast);
    const std::vector<std::string> names = !statement       ? std::vector<std::string>{}
                                           : unnamed_lambda ? std::vector<std::string>{kUnnamedLambda}
                                                            : names_defined_alone(statement.get(), ast);
    refuse_outside_variables(function, names);
    if (names.empty())
        refuse_function(lambda ? "the source line of this lambda holds more than the lambda"
                               : "its source does not define it on its own");
    if (unnamed_lambda) {
        name_the_lambda(source, statement.get());
        return source;
    }
    if (is_node(statement.get(), ast, "AsyncFunctionDef"))
        refuse_function("it is an async def, whose calls give a coroutine instead of the values",
                        "define the function with def (not async def) in a module file");
    // The children call the first name that does not begin with "_".
    if (std::all_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with('_'); }))
        refuse_function("its name '" + names.front() + "' begins with \"_\", and the children call no such name",
                        std::string(kDefInAModule) + ", under a name that does not begin with \"_\"");
    return source;
}

// The child's __main__ is its worker program: a function of the caller's
// __main__ without a source file (defined with python -c or at the
// interactive prompt) pickles as a reference the child cannot resolve.
bool from_main_module(PyObject* function) { return attribute_is(function, "__module__", "__main__"); }

}  // namespace

std::string extract_python_function_code(PyObject* function) {
    py::Object inspect = import_module("inspect");
    if (PyObject* src = PyObject_CallOneArg(attribute(inspect.get(), "getsource").get(), function)) {
        py::Object source = py::Object::steal(src);
        if (!PyUnicode_Check(source.get())) py::throw_cannot_convert(source.get(), "PyString");
        return runnable_source(function, str_of(source.get()));
    }
    PyErr_Clear();
    if (from_main_module(function))
        refuse_function("it has no source file (it was defined with python -c or at the interactive prompt)");
    py::Object pickle = import_module("pickle");
    PyObject* dumped = PyObject_CallOneArg(py::Object::checked(PyObject_GetAttrString(pickle.get(), "dumps")).get(),
                                           function);
    if (!dumped) {
        PyErr_Clear();
        throw_value(
            "Cannot serialize the Python function. Please ensure the function can be pickled or provide source code.");
    }
    py::Object data = py::Object::steal(dumped);
    return pickle_loader_code(data.get());
}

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

std::string pickle_loader_code(PyObject* pickled) {
    py::Object encoded = call_method(import_module("base64"), "b64encode", pickled);
    py::Object text = py::Object::checked(PyObject_CallMethod(encoded.get(), "decode", nullptr));
    const std::string base64_text = str_of(text.get());
    std::string out = "\nimport pickle\nimport base64\n_func_data = base64.b64decode('";
    out.append(base64_text).append("')\nuser_function = pickle.loads(_func_data)\n");
    return out;
}

bool python_signal_pending() { return PyErr_CheckSignals() != 0; }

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

void raise_run_failures(const parallel::RunOutcome& outcome, const std::string& interpreter, uint64_t pending,
                        const char* unit) {
    const uint64_t unanswered = pending - std::min(pending, outcome.answered);
    const std::string not_run =
        parallel::count_text(unanswered, unit, std::string(unit) + "s") + (unanswered == 1 ? " was" : " were");
    // Workers that gave up, or a run whose children never answered (the
    // collector's idle limit ended it): the interpreter cannot run the child.
    if (outcome.no_child_answered || (outcome.workers_without_child > 0 && outcome.answered < pending)) {
        std::string reason = outcome.start_error;
        if (reason.empty()) {
            reason = "no child process answered a request";
            if (!outcome.last_child_error.empty()) reason += " (" + outcome.last_child_error + ")";
        }
        throw_runtime("Failed to start the worker processes (interpreter '" + interpreter + "'): " + reason + "; " +
                      not_run + " not run");
    }
    if (outcome.lost_results > 0)
        throw_runtime(std::to_string(outcome.lost_results) +
                      " results could not be written to the backup file (the append failed twice); run the call "
                      "again to compute them");
    if (outcome.failed_without_results) throw_runtime(outcome.end_report);
}

bool run_interrupted() { return python_signal_pending() || parallel::TerminationSignals::received() != 0; }

bool run_interrupted_without_gil() {
    if (parallel::TerminationSignals::received() != 0) return true;
    const PyGILState_STATE held = PyGILState_Ensure();
    const bool pending = python_signal_pending();
    PyGILState_Release(held);
    return pending;
}

void finish_run_signals(parallel::TerminationSignals& signals) {
    int noted = signals.restore_and_redeliver();
    // Noted while another run still goes on: that run raises it at its end.
    if (noted == 0) noted = parallel::TerminationSignals::received();
    if (noted == 0) return;
    if (PyErr_CheckSignals() != 0) throw py::PythonError{};
    throw_runtime("the run was stopped by signal " + std::to_string(noted) +
                  "; the results that arrived before it are stored");
}

void require_task_function(PyObject* function, int arguments, const char* call_text) {
    if (!PyCallable_Check(function))
        throw_type(std::string("python_function must be callable, got ") + Py_TYPE(function)->tp_name);
    py::Object inspect = import_module("inspect");
    PyObject* signature = PyObject_CallOneArg(
        py::Object::checked(PyObject_GetAttrString(inspect.get(), "signature")).get(), function);
    if (!signature) {
        // Builtins without a readable signature are taken as they are.
        PyErr_Clear();
        return;
    }
    py::Object sig = py::Object::steal(signature);
    py::Object bind = py::Object::checked(PyObject_GetAttrString(sig.get(), "bind"));
    py::Object placeholders = py::Object::checked(PyTuple_New(arguments));
    for (int i = 0; i < arguments; ++i) {
        Py_INCREF(Py_None);
        PyTuple_SET_ITEM(placeholders.get(), i, Py_None);
    }
    PyObject* bound = PyObject_Call(bind.get(), placeholders.get(), nullptr);
    if (bound) {
        Py_DECREF(bound);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::PythonError{};
    const std::string reason = py::fetch_error_text();
    throw_type(std::string("python_function cannot be called as ") + call_text + ": " + reason);
}

namespace {

std::vector<TaskParam> convert_tasks(PyObject* list) {
    require_list(list, "args");
    std::vector<TaskParam> tasks;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    tasks.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::Object item = py::Object::borrow(PyList_GET_ITEM(list, i));
        if (!PyList_Check(item.get())) py::throw_cannot_convert(item.get(), "PyList");
        if (PyList_GET_SIZE(item.get()) != 2) throw_value("Each task should have exactly 2 parameters: date and code");
        py::Object date = py::Object::borrow(PyList_GET_ITEM(item.get(), 0));
        py::Object code = py::Object::borrow(PyList_GET_ITEM(item.get(), 1));
        tasks.push_back({py::from_python<int64_t>(date.get()), py::from_python<std::string>(code.get()), 0});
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
    PyObject* function = args.get<PyObject*>("python_function");
    require_task_function(function, 2, "python_function(date, code)");
    PyObject* task_list = args.get<PyObject*>("args");
    const uint64_t n_jobs = args.get<uint64_t>("n_jobs");
    const std::string backup_file = args.get<std::string>("backup_file");
    const uint64_t expected_result_length = args.get<uint64_t>("expected_result_length");
    const std::optional<uint64_t> restart_interval_arg = args.get<std::optional<uint64_t>>("restart_interval");
    const bool update_mode = args.get_or_none<bool>("update_mode", false);
    const bool return_results = args.get_or_none<bool>("return_results", true);
    const bool debug_monitor = args.get_or_none<bool>("debug_monitor", false);
    const bool debug_log = args.get_or_none<bool>("debug_log", false);
    const bool progress_log = args.get_or_none<bool>("progress_log", false);
    const bool dynamic_njobs = args.get_or_none<bool>("dynamic_njobs", false);

    // Refused before any file is made: a function the children cannot run,
    // and a run's own file that is not a regular file.
    std::string function_code = extract_python_function_code(function);
    check_run_paths(backup_file, "Failed to read backup: ", debug_log, progress_log, dynamic_njobs);

    parallel::DebugLogger logger;
    try {
        logger = parallel::DebugLogger::open(parallel::debug_log_path(backup_file), debug_log);
    } catch (const SystemError& e) {
        throw_io(std::string("创建日志文件失败: ") + e.what());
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
        stored = backup::read_existing_backup_with_filter(backup_file, dates);
    } catch (const std::exception& e) {
        throw_io(std::string("Failed to read backup: ") + e.what());
    }
    std::vector<TaskParam> pending;
    for (const TaskParam& t : tasks)
        if (!stored.contains(backup::TaskKey{t.date, t.code})) pending.push_back(t);

    if (!pending.empty()) {
        if (!writer) throw_io(busy);
        writer->check_writable();
    }
    if (pending.empty()) {
        writer.reset();  // nothing to write: a read needs no lock
        stored = {};     // nor the keys: freed before the results are read
        // Rows of another width are no answer to this call, stored or not.
        backup::refuse_other_factor_count(backup_file, expected_result_length);
        print_line(parallel::stamped("✅ 所有任务都已完成，从备份文件读取结果"));
        if (!return_results) {
            print_line("✅ 所有任务都已完成，不返回结果");
            return py::none();
        }
        const auto t0 = parallel::Clock::now();
        print_line(parallel::stamped("🔍 开始读取备份文件: " + backup_file));
        try {
            py::Object result = read_results(backup_file, update_mode, tasks, true);
            print_line(parallel::stamped("✅ 备份文件读取完成，耗时: " + parallel::format_duration(parallel::Clock::now() - t0)));
            return result;
        } catch (const py::PythonError&) {
            print_line(parallel::stamped("✅ 备份文件读取完成，耗时: " + parallel::format_duration(parallel::Clock::now() - t0)));
            throw_io("读取备份文件失败: " + py::fetch_error_text());
        }
    }

    const auto run_start = parallel::Clock::now();
    const std::string counts = "待处理: " + std::to_string(pending.size()) + ", 已完成: " + std::to_string(stored.size());
    if (update_mode) print_line(parallel::stamped("📋 传入任务数: " + std::to_string(tasks.size()) + ", " + counts));
    else print_line(parallel::stamped("📋 总任务数: " + std::to_string(stored.size() + pending.size()) + ", " + counts));
    stored = {};  // the keys are not needed past here: freed before the run and its read-back

    std::string interpreter = parallel::detect_python_interpreter();
    const std::string interpreter_used = interpreter;
    const uint64_t tasks_pending = pending.size();

    // While the workers run, the driver loads NumPy for the results it
    // returns (the first import takes a tenth of a second), then only looks
    // for Ctrl-C.
    bool numpy_loaded = !return_results;
    auto while_waiting = [&numpy_loaded] {
        if (!numpy_loaded) {
            numpy_loaded = true;
            try {
                py::ensure_numpy();
            } catch (const py::PythonError&) {
                PyErr_Clear();  // raised again when the results are read
            }
        }
        return run_interrupted();
    };
    parallel::TerminationSignals signals;
    const parallel::RunOutcome outcome =
        parallel::run_task_queue(o, std::move(pending), std::move(function_code), std::move(interpreter), logger,
                                 run_start, parallel::backup_appender(writer), while_waiting);
    writer.reset();
    finish_run_signals(signals);
    // Ctrl-C: the collected results are stored; the signal's exception is raised.
    if (outcome.interrupted) throw py::PythonError{};

    raise_run_failures(outcome, interpreter_used, tasks_pending, "task");

    if (!return_results) {
        print_line("✅ 任务完成，不返回结果");
        return py::none();
    }
    print_line(parallel::stamped("📖 读取最终备份结果..."));
    print_line(parallel::stamped("🔍 开始读取备份文件: " + backup_file));
    const auto t0 = parallel::Clock::now();
    py::Object result = read_results(backup_file, update_mode, tasks, false);
    print_line(parallel::stamped("✅ 备份文件读取完成，耗时: " + parallel::format_duration(parallel::Clock::now() - t0)));
    return result;
}

}  // namespace

const py::Function& run_pools_queue = py::fastcall<run_pools_queue_impl, kRunPoolsQueueDoc>();

}  // namespace korvanta::entries
