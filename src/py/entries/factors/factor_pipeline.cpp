// Python entry of the native factor pipeline. The interpreter lock is held
// while the arguments are read, the store is opened, stored keys are read,
// and at the end for the projection; the runs and the export release it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/pool.hpp"
#include "core/quoted.hpp"
#include "factors/factor_pipeline.hpp"
#include "py/binding.hpp"
#include "py/entries/stopped_by_interrupt.hpp"
#include "py/entries/runner/parallel_computing.hpp"

namespace korvanta::entries {

namespace {

namespace fp = factors;

constexpr char kRunFactorPipelineDoc[] =
    "run_factor_pipeline(pipeline, tasks, n_jobs, backup_file, expected_result_length, trading_days, params=..., "
    "update_mode=..., bind_cores=..., backup_batch_size=..., progress_log=..., mode=..., export_names=..., "
    "export_dir=..., export_n_jobs=..., store_dir=..., store_factor_names=...)\n--\n\n"
    "在原生流水线中计算因子。\n\n"
    "tasks: [[date, code], ...] 任务列表\n"
    "n_jobs: 计算线程数（线程模式）或 worker 进程数（多进程模式）\n"
    "backup_file: 备份文件路径\n"
    "expected_result_length: 每个任务的因子个数\n"
    "trading_days: 升序的交易日列表（YYYYMMDD）\n"
    "params: 流水线参数字典\n"
    "update_mode: 为 True 时跳过已存储的任务\n"
    "bind_cores: 是否绑定 CPU 核心";

constexpr char kExportRootVariable[] = "KORVANTA_EXPORT_ROOT";

void read_float(PyObject* dict, const char* key, double& out) {
    PyObject* v = PyDict_GetItemString(dict, key);
    if (v && v != Py_None) out = py::from_python<double>(v);
}
void read_count(PyObject* dict, const char* key, uint64_t& out) {
    PyObject* v = PyDict_GetItemString(dict, key);
    if (v && v != Py_None) out = py::from_python<uint64_t>(v);
}

fp::PipelineParams read_params(PyObject* params, fp::Pipeline pipeline) {
    fp::PipelineParams p;
    if (!params || !PyDict_Check(params)) return p;
    if (pipeline == fp::Pipeline::OrderPairHm90) {
        read_float(params, "tolerance_v1", p.tolerance_v1);
        read_float(params, "tolerance_v2", p.tolerance_v2);
    } else {
        read_float(params, "q", p.q);
        read_count(params, "drop_min", p.drop_min);
        read_float(params, "forward_sec", p.forward_sec);
        read_float(params, "pre_minutes", p.pre_minutes);
        read_count(params, "rolling_n", p.rolling_n);
        read_count(params, "autocorr_lag", p.autocorr_lag);
    }
    return p;
}

std::vector<fp::Task> read_tasks(PyObject* list) {
    std::vector<fp::Task> tasks;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    tasks.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::Object item = py::Object::borrow(PyList_GET_ITEM(list, i));
        tasks.push_back(converted_task("tasks", i, item.get(), [&] {
            if (!PyList_Check(item.get())) py::throw_cannot_convert(item.get(), "PyList");
            if (PyList_GET_SIZE(item.get()) != 2)
                throw_value(task_prefix("tasks", i, item.get()) + "每个任务应为 [date, code]");
            const auto date = py::from_python<int64_t>(PyList_GET_ITEM(item.get(), 0));
            return fp::Task{date, py::from_python<std::string>(PyList_GET_ITEM(item.get(), 1))};
        }));
    }
    return tasks;
}

// The previous trading day is found by bisection: a calendar out of order
// would pair a day with another than the one before it.
void refuse_unordered_calendar(const std::vector<int64_t>& days) {
    for (size_t i = 1; i < days.size(); ++i)
        if (days[i] < days[i - 1])
            throw_value("argument 'trading_days' must be ascending: trading_days[" + std::to_string(i) + "] = " +
                        std::to_string(days[i]) + " comes after " + std::to_string(days[i - 1]));
}

void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The keys the sink's store holds, for a resume; the read of a large store
// stops for the run's signals.
backup::TaskKeySet keys_stored(const fp::RunSink& sink, CallSignals& signals) {
    try {
        return sink.check_completed(run_interrupted_check(signals));
    } catch (const backup::ReadStopped&) {
        raise_heard_stop(signals);
    } catch (const std::exception& e) {
        throw_io(std::string("读取备份失败: ") + e.what());
    }
}

// What a store holds, read without its writer locks (another run holds them).
fp::StoreReadWithoutLock read_store_without_lock(const std::string& store_dir, CallSignals& signals) {
    try {
        return fp::read_sharded_store_without_lock(store_dir, run_interrupted_check(signals));
    } catch (const backup::ReadStopped&) {
        raise_heard_stop(signals);
    } catch (const std::exception& e) {
        throw_io(std::string("读取备份失败: ") + e.what());
    }
}

// A store whose writers could not take the run's results or its projection:
// refused before any task is computed.
void refuse_unwritable_store(const fp::ShardedBackupSink& store, const std::string& store_dir) {
    try {
        store.check_writable();
    } catch (const std::exception& e) {
        throw_io("the store " + text::debug_quoted(store_dir) + " cannot take this call's results: " + e.what() +
                 "; nothing was computed");
    }
}

// Whether the sink already holds a success: a run into it works from the start.
// The read of a large backup stops for the run's signals.
bool holds_success(const fp::RunSink& sink, const std::string& backup_file, CallSignals& signals) {
    if (!sink.shards) return backup_success_stored(backup_file, "读取备份失败: ", &signals);
    try {
        return fp::store_holds_success(*sink.shards, run_interrupted_check(signals));
    } catch (const backup::ReadStopped&) {
        raise_heard_stop(signals);
    } catch (const std::exception& e) {
        throw_io(std::string("读取备份失败: ") + e.what());
    }
}

// Prints what failed to be written, if anything.
fp::WriteFailures::Lost report_lost_writes(const fp::RunSink& sink, const fp::WriteFailures& failures) {
    const fp::WriteFailures::Lost lost = sink.lost(failures);
    if (auto summary = failures.summary(lost)) {
        std::fprintf(stderr, "%s\n", summary->c_str());
        std::fflush(stderr);
    }
    return lost;
}

// A run stopped by a signal: what arrived is written; nothing is projected
// (a projected store takes no further appends, and the resume appends the
// rest) or exported. The writers are closed, then SIGTERM and SIGHUP are
// raised again, or Ctrl-C's KeyboardInterrupt is raised.
[[noreturn]] void end_interrupted_run(fp::RunSink& sink, const fp::WriteFailures& failures, uint64_t done,
                                      size_t pending, CallSignals& signals) {
    report_lost_writes(sink, failures);
    print_line("⚠️ 运行已中断: 已收到 " + std::to_string(done) + "/" + std::to_string(pending) +
               " 个任务的结果并已保存，用 update_mode=True 重新运行可计算其余任务");
    sink = {};
    finish_run_signals(signals);
    throw py::PythonError{};
}

// The first failed write's error without the ", file={backup}" it ends with,
// where the text around it names that file already.
std::string reason_without_the_file(std::string reason, const std::string& backup_file) {
    const std::string named = ", file=" + backup_file;
    if (!backup_file.empty() && reason.ends_with(named)) reason.resize(reason.size() - named.size());
    return reason;
}

// The store's projection; a failure names its file (and a full disk). The
// call's signals stop it within moments: the shard being projected is left
// unprojected, as a kill leaves it, the writers are closed and the stop is
// raised (the resume projects it).
void project_store(fp::RunSink& sink, CallSignals& signals) {
    bool whole = false;
    try {
        whole = sink.shards->finish_and_project(run_interrupted_check(signals));
    } catch (const std::exception& e) {
        throw_io(fp::projection_failure_text(e.what()));
    }
    if (whole) return;
    print_line("⚠️ 投影已中断: 任务结果已保存，用 update_mode=True 重新运行即可完成投影");
    sink = {};
    finish_run_signals(signals);
    throw py::PythonError{};
}

// A store that holds every task but no projection (a run killed before its
// projection, or a projection left unfinished and cut back by the opening) is
// projected as at the end of a run; a store of empty shards stays unprojected.
void project_store_left_unprojected(fp::RunSink& sink, CallSignals& signals) {
    if (sink.shards && sink.shards->awaits_projection()) project_store(sink, signals);
}

// The export of the run's backup, which Ctrl-C stops: the files written
// stay, and a resume writes the rest.
void export_backup(const std::string& backup_file, const std::vector<std::string>& names, const std::string& folder,
                   uint64_t n_jobs) {
    // The export's refused thread is an OSError with its pool's text, naming the thread.
    run_stopped_by_interrupt(
        {ErrorKind::IO, "创建线程池失败: ", "the thread that runs the export"},
        [&](const std::atomic<bool>& stop) {
            return fp::export_backup_to_parquet_py(backup_file, names, folder, n_jobs, &stop);
        },
        [] { print_line("⚠️ 导出已中断: 已写出的因子文件完整保留，用 update_mode=True 重新运行可导出其余因子"); });
}

// Where a backup's export goes without `export_dir`.
std::string default_export_folder(const std::string& backup_file) {
    const char* root = std::getenv(kExportRootVariable);
    const std::string parent = root && *root ? std::string(root) : std::filesystem::path(backup_file).parent_path().string();
    return fp::default_export_dir(parent.empty() ? "." : parent, backup_file);
}

py::Object run_factor_pipeline_impl(const py::Args& args) {
    CallSignals signals;  // Ctrl-C is the call's from here to its end
    const auto pipeline_text = args.get<std::string>("pipeline");
    const std::optional<fp::Pipeline> pipeline = fp::parse_pipeline(pipeline_text);
    if (!pipeline)
        throw_value("未知流水线: " + pipeline_text + "（支持: [\"order_pair_hm90\", \"observable_order\"]）");
    PyObject* tasks_obj = args.raw("tasks");
    if (!PyList_Check(tasks_obj)) {
        try {
            py::throw_cannot_convert(tasks_obj, "PyList");
        } catch (const Error& e) {
            throw_type(std::string("argument 'tasks': ") + e.what());
        }
    }
    const auto n_jobs = args.get<uint64_t>("n_jobs");
    // No compute thread or worker would ever take a task.
    if (n_jobs == 0) throw_value("n_jobs 必须大于 0");
    // More than the machine could ever start: refused before anything is made.
    if (auto problem = pool::thread_count_problem(n_jobs, "n_jobs")) throw_value(*problem);
    const auto backup_file = args.get<std::string>("backup_file");
    const auto expected = args.get<uint64_t>("expected_result_length");
    // The runners' bound: a row of it fits one reply of the worker program too.
    static_assert(parallel::kMaxExpectedResultLength * sizeof(float) + 1024 <= fp::kMaxFramePayload);
    parallel::require_returnable_result_length(expected);
    const auto trading_days = args.get<std::vector<int64_t>>("trading_days");
    refuse_unordered_calendar(trading_days);
    PyObject* params_obj = args.raw("params");
    const auto update_mode = args.get<std::optional<bool>>("update_mode");
    const auto bind_cores = args.get<bool>("bind_cores", true);
    const auto batch_size = args.get_or_none<uint64_t>("backup_batch_size", 500);
    (void)args.get<std::optional<bool>>("progress_log");  // accepted, without effect
    const auto mode = args.get_or_none<std::string>("mode", "multiprocess");
    const auto export_names = args.get<std::optional<std::vector<std::string>>>("export_names");
    const auto export_dir = args.get<std::optional<std::string>>("export_dir");
    const auto export_n_jobs = args.get<uint64_t>("export_n_jobs", 80);
    const auto store_dir = args.get<std::optional<std::string>>("store_dir");
    const auto store_factor_names = args.get<std::optional<std::vector<std::string>>>("store_factor_names");

    // The tasks and parameters are read, and codes no sink could store are
    // refused, before any file or folder is made.
    const fp::PipelineParams params = read_params(params_obj, *pipeline);
    std::vector<fp::Task> tasks = read_tasks(tasks_obj);
    fp::refuse_unstorable_codes(tasks);

    // Without a store the results go to the backup file and the export from
    // it; with one, only to the store's shards, whose paths its opening checks.
    std::optional<std::string> export_folder;
    if (!store_dir && export_names) export_folder = export_dir ? *export_dir : default_export_folder(backup_file);
    if (!store_dir) fp::refuse_unusable_backup_run_paths(backup_file, export_folder);

    // The sink holds its writer lock from here: a second run writing the same
    // backup file or store fails now, before anything is read or computed.
    // Forming a backup's writer makes nothing where a file stands; what the
    // writer could not append to is refused next, and the keys that check
    // decodes, read under the lock, are the ones a resume skips.
    // A writer lock another run holds is no obstacle to a resume that finds
    // every task stored: `busy` keeps its refusal for when a task is pending.
    fp::RunSink sink;
    std::optional<backup::TaskKeySet> stored_in_backup;
    std::string busy;
    if (!store_dir) {
        if (auto writer = backup_writer_unless_busy(backup_file, expected, busy))
            sink.backup = fp::BackupSink::backup_file(std::move(writer));
        else if (!update_mode.value_or(false)) throw_io(busy);  // only a resume may go on without it
        // Only a resume skips stored tasks: without update_mode no key is
        // kept. The read of a large backup stops for the call's signals.
        try {
            stored_in_backup = fp::refuse_unwritable_backup(backup_file, expected, update_mode.value_or(false),
                                                            run_interrupted_check(signals));
        } catch (const backup::ReadStopped&) {
            raise_heard_stop(signals);
        }
    }
    if (store_dir) {
        std::vector<std::string> names;
        if (store_factor_names) names = *store_factor_names;
        else
            for (uint64_t i = 0; i < expected; ++i) names.push_back("factor_" + std::to_string(i));
        try {
            sink.shards = fp::ShardedBackupSink::open(*store_dir, names, run_interrupted_check(signals));
        } catch (const backup::ReadStopped&) {
            raise_heard_stop(signals);  // the opening of a large store walks its chunks
        } catch (const fp::StoreBusyError& e) {
            busy = std::string("打开 colblk 存储失败: ") + e.what();
            if (!update_mode.value_or(false)) throw_io(busy);
        } catch (const Error& e) {
            // A store folder that is something else stays NotADirectoryError.
            const bool not_a_folder = e.kind() == ErrorKind::NotADirectory;
            throw Error(not_a_folder ? e.kind() : ErrorKind::IO, std::string("打开 colblk 存储失败: ") + e.what());
        } catch (const std::exception& e) {
            throw_io(std::string("打开 colblk 存储失败: ") + e.what());
        }
    }

    fp::RunOptions options;
    options.rows.pipeline = *pipeline;
    options.rows.params = params;
    options.rows.trading_days = trading_days;
    options.rows.expected_result_length = expected;
    options.n_jobs = n_jobs;
    options.bind_cores = bind_cores;
    options.backup_batch_size = batch_size;

    // A resume of given tasks: when it finds every one stored, an earlier run
    // computed them and may have stopped before its export ended.
    const bool resuming = update_mode.value_or(false) && !tasks.empty();
    bool left_to_the_writing_run = false;  // a projection the run holding the lock makes
    if (update_mode.value_or(false)) {
        backup::TaskKeySet stored;
        if (stored_in_backup) stored = std::move(*stored_in_backup);
        else if (busy.empty()) stored = keys_stored(sink, signals);
        else {
            fp::StoreReadWithoutLock read = read_store_without_lock(*store_dir, signals);
            stored = std::move(read.keys);
            left_to_the_writing_run = read.awaits_projection;
        }
        std::erase_if(tasks, [&](const fp::Task& t) { return stored.contains(t); });
    }
    stop_if_interrupted(signals);  // a Ctrl-C during a long resume read: no task runs
    if (!tasks.empty() && !busy.empty()) throw_io(busy);
    if (tasks.empty()) {
        project_store_left_unprojected(sink, signals);
        print_line("✅ 所有任务都已完成");
        if (left_to_the_writing_run)
            print_line("⚠️ 存储尚未投影: 另一个运行正在写入 " + text::debug_quoted(*store_dir) + "，由它在结束时投影");
        // A run stopped after its last batch was stored and before its export
        // ended left files missing, which no other call writes: they are
        // written now (the files there stay as they are).
        if (resuming && export_folder && fp::export_files_missing(*export_names, *export_folder))
            export_backup(backup_file, *export_names, *export_folder, export_n_jobs);
        finish_run_signals(signals);
        return py::none();
    }
    // Only now that tasks need it is the backup opened for writing (a file
    // that cannot be opened so is refused before any task runs): a resume
    // with nothing to do only reads.
    if (sink.backup) sink.backup->check_writable();
    // A finished store takes no further results, and one its writers could
    // not write is refused: both before any task runs.
    if (sink.shards) {
        fp::refuse_tasks_for_projected_shards(tasks, *sink.shards, *store_dir, update_mode.value_or(false));
        refuse_unwritable_store(*sink.shards, *store_dir);
    }
    options.success_stored = holds_success(sink, backup_file, signals);
    print_line("📋 待处理任务: " + std::to_string(tasks.size()) + ", n_jobs=" + std::to_string(n_jobs));

    fp::WriteFailures failures;
    std::optional<std::string> worker;
    if (mode == "multiprocess") {
        worker = fp::locate_worker_binary();
        if (!worker) print_line("⚠️ 找不到 korvanta_worker 二进制，回退到线程模式。可用 mode=thread 显式指定。");
    }
    // The run looks for Ctrl-C, SIGTERM and SIGHUP while it waits for its
    // threads; on any of them it stops its workers and writes what arrived.
    stop_if_interrupted(signals);
    const interruption::InterruptCheck interrupted = run_interrupted_without_gil_check(signals);
    fp::RunEnd end;
    if (worker) {
        end = py::without_gil([&] {
            return fp::run_multiprocess_v2(tasks, options, sink, *worker, failures, interrupted);
        });
    } else {
        const auto start = fp::Clock::now();
        end = py::without_gil(
            [&] { return fp::run_thread_mode(tasks, options, sink, failures, start, interrupted); });
        if (!end.interrupted && !end.thread_failure && !end.nothing_succeeded(tasks.size())) {
            const double elapsed = fp::seconds_since(start);
            char line[256];
            std::snprintf(line, sizeof line, "✅ 完成 %llu/%zu 任务, 总用时 %.1fs, 平均速度 %.1f 任务/秒",
                          static_cast<unsigned long long>(end.done), tasks.size(), elapsed,
                          static_cast<double>(end.done) / elapsed);
            print_line(line);
        }
    }
    // What the run appended reaches the disk before the call returns, the
    // backup's last header counts included.
    if (sink.backup) sink.backup->sync();
    // The rows of failed tasks wait until the run works: before, nothing was stored.
    if (end.interrupted)
        end_interrupted_run(sink, failures, end.failures_stored() ? end.done : 0, tasks.size(), signals);
    stop_if_interrupted(signals);  // a signal that arrived after the run's last look
    // Nothing has ever succeeded and nothing was stored: no projection, no
    // export, and the rerun computes every task.
    if (auto text = end.nothing_succeeded(tasks.size())) throw_runtime(*text);
    // A thread of the run stopped early: what arrived is stored, nothing is
    // projected (the resume appends the rest) or exported.
    if (end.thread_failure) {
        report_lost_writes(sink, failures);
        throw_runtime("a thread of the run stopped: " + *end.thread_failure +
                      "; the results computed before it are stored, and a call with update_mode=True computes the "
                      "rest");
    }

    // A store that lost results stays unprojected: a projected shard takes no
    // further appends, and the rerun writes them and projects.
    const fp::WriteFailures::Lost lost = report_lost_writes(sink, failures);
    if (lost.records() > 0)
        throw_runtime(fp::lost_writes_text(
            lost.records(), sink.shards ? "the store " + *store_dir : "the backup file " + backup_file,
            reason_without_the_file(failures.first_error(), sink.shards ? "" : backup_file),
            fp::rerun_write_obstacle(lost.keys, sink, backup_file, expected, store_dir.value_or(""))));
    if (sink.shards) project_store(sink, signals);

    if (export_folder) export_backup(backup_file, *export_names, *export_folder, export_n_jobs);
    finish_run_signals(signals);
    return py::none();
}

}  // namespace

const py::Function& run_factor_pipeline = py::fastcall<run_factor_pipeline_impl, kRunFactorPipelineDoc>();

}  // namespace korvanta::entries
