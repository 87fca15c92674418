#include "runner/parallel_computing/supervised_run.hpp"

#include <mutex>
#include <thread>

#include "core/channel.hpp"
#include "core/script_files.hpp"
#include "error.hpp"
#include "runner/parallel_computing/control.hpp"
#include "runner/parallel_computing/guarded_thread.hpp"
#include "runner/parallel_computing/monitor.hpp"
#include "runner/parallel_computing/supervision.hpp"
#include "runner/parallel_computing/text.hpp"

namespace korvanta::parallel {

namespace {

using namespace std::chrono_literals;

// Children still recorded (workers that failed unexpectedly, or workers
// not waited for): SIGTERM, then SIGKILL.
void stop_leftover_children(WorkerMonitorManager& m) {
    std::vector<std::pair<uint64_t, std::shared_ptr<proc::ProcessHandle>>> leftovers;
    {
        std::lock_guard lk(m.monitors_mutex);
        for (auto& [id, rec] : m.monitors)
            if (rec.process_id && rec.process) leftovers.emplace_back(id, rec.process);
    }
    for (auto& [id, process] : leftovers) {
        terminate_process(*process);
        std::lock_guard lk(m.monitors_mutex);
        m.monitors.erase(id);
    }
}

void clean_up_manager(WorkerMonitorManager& m, bool announce) {
    auto say = [&](const char* text) {
        if (announce && m.debug_monitor) print_line(text);
    };
    say("🧹 监控器: 开始清理资源...");
    {
        std::lock_guard lk(m.monitors_mutex);
        m.monitors.clear();
    }
    say("🧹 监控器: 已清理所有worker监控记录");
    {
        std::lock_guard lk(m.stuck_mutex);
        m.stuck_tasks.clear();
    }
    say("🧹 监控器: 已清理所有卡死任务记录");
    {
        std::lock_guard lk(m.stats_mutex);
        m.stats = {};
    }
    say("🧹 监控器: 已重置诊断统计信息");
    say("✅ 监控器: 资源清理完成");
}

// Ctrl-C: no further task is taken and no child restarted; the children
// still running are stopped now instead of after their current task.
void stop_for_interrupt(WorkerContext& ctx) {
    print_line(stamped("⚠️ 收到中断信号，正在停止所有worker..."));
    ctx.interrupted->store(true);
    ctx.all_done->store(true);
    interruption::stop_children(ctx.manager->recorded_children());
}

void join_all(std::mutex& m, std::vector<std::thread>& handles) {
    std::vector<std::thread> taken;
    {
        std::lock_guard lk(m);
        taken.swap(handles);
    }
    for (auto& t : taken)
        if (t.joinable()) t.join();
}

std::shared_ptr<WorkerContext> run_context(std::shared_ptr<const RunnerProtocol> protocol, const RunSettings& o,
                                           uint64_t n_jobs, std::string function_code, std::string interpreter,
                                           DebugLogger logger) {
    auto ctx = std::make_shared<WorkerContext>();
    ctx->all_done = std::make_shared<std::atomic<bool>>(false);
    ctx->restart_flag = std::make_shared<std::atomic<bool>>(false);
    ctx->target_n_jobs = std::make_shared<std::atomic<uint64_t>>(n_jobs);
    ctx->manager = std::make_shared<WorkerMonitorManager>(capped_seconds(o.task_timeout),
                                                          capped_seconds(o.health_check_interval), o.debug_monitor,
                                                          protocol->monitor_style());
    ctx->protocol = std::move(protocol);
    ctx->logger = std::move(logger);
    ctx->function_code = std::move(function_code);
    ctx->interpreter = std::move(interpreter);
    ctx->expected_result_length = o.expected_result_length;
    ctx->bound_values = o.bound_values;
    return ctx;
}


// The end-of-run lines about the tasks on standard error, and whether the
// call fails for them: nothing has ever succeeded (SuccessRule), where, for
// a runner whose failed tasks leave no row, a success is a stored row.
void report_task_outcomes(const RunnerProtocol& p, const RunSettings& o, TaskTally& tally, uint64_t tasks,
                          bool debug_log, RunOutcome& out) {
    std::vector<std::string> lines;
    {
        std::lock_guard lk(tally.m);
        out.failed_tasks = tally.failed.count + tally.no_list.count;
        const SuccessRule rule(o.success_stored);
        out.failed_without_results =
            !out.interrupted && (p.fails_without_results()
                                     ? rule.nothing_ever_succeeded(out.answered, out.stored_results)
                                     : rule.nothing_ever_succeeded(out.failed_tasks, out.succeeded_tasks));
        lines = end_of_run_lines(tally, tasks, p.task_unit(), o.expected_result_length, p.padding_text(),
                                 out.stored_results > 0, out.failed_without_results,
                                 debug_log_hint(o.backup_file, debug_log));
    }
    for (const std::string& line : lines) {
        eprint_line(line);
        if (!out.end_report.empty()) out.end_report += "\n";
        out.end_report += line;
    }
}

// Why a run ended with tasks unanswered: the idle limit, or workers that
// stopped (their failures are on standard error).
std::string not_run_reason(bool collector_gave_up, uint64_t task_timeout) {
    if (collector_gave_up)
        return "no result arrived for " + std::to_string(collector_idle_limit_seconds(task_timeout)) +
               "s while no task ran within its task_timeout and no child process was starting";
    return "the workers stopped before every task was answered (see the lines above)";
}

}  // namespace

CollectorSetup collector_setup(const RunSettings& o, const WorkerContext& ctx, uint64_t tasks,
                               Clock::time_point run_start, SaveBatch save) {
    CollectorSetup col;
    col.backup_file = o.backup_file;
    col.run_start = run_start;
    col.all_done = ctx.all_done;
    col.restart_flag = ctx.restart_flag;
    col.total_tasks = tasks;
    col.backup_batch_size = o.backup_batch_size;
    col.expected_result_length = o.expected_result_length;
    col.success_stored = o.success_stored;
    col.task_timeout = o.task_timeout;
    col.restart_interval = o.restart_interval;
    col.progress_log = o.progress_log;
    col.save = save ? std::move(save) : backup_appender(o.backup_file, o.expected_result_length);
    col.work_under_way = [manager = ctx.manager](Clock::time_point now) { return manager->work_within_limits(now); };
    return col;
}

RunOutcome run_supervised(std::shared_ptr<const RunnerProtocol> protocol, const RunSettings& o,
                          std::vector<TaskParam> pending, std::string function_code, std::string interpreter,
                          DebugLogger logger, Clock::time_point run_start, SaveBatch save,
                          const interruption::InterruptCheck& interrupted) {
    script_files::remove_stale_child_scripts();
    const RunnerProtocol& p = *protocol;
    const bool announce = p.reports_stop_steps();
    auto [task_tx, task_rx] = channel::unbounded<TaskParam>();
    auto [answer_tx, answer_rx] = channel::unbounded<Answer>();
    const uint64_t pending_count = pending.size();
    const uint64_t n_jobs = started_worker_count(o.n_jobs, pending_count);
    for (TaskParam& t : pending) task_tx.send(std::move(t));

    const std::shared_ptr<WorkerContext> ctx =
        run_context(protocol, o, n_jobs, std::move(function_code), std::move(interpreter), logger);
    const std::shared_ptr<const WorkerContext> shared_ctx = ctx;
    WorkerMonitorManager& manager = *ctx->manager;
    CollectorSetup col = collector_setup(o, *ctx, pending_count, run_start, std::move(save));
    col.answers = std::move(answer_rx);
    const std::shared_ptr<std::atomic<uint64_t>> lost = col.lost_results;
    const std::shared_ptr<std::string> lost_error = col.lost_error;
    const std::shared_ptr<std::atomic<uint64_t>> answered = col.answered;
    const std::shared_ptr<std::atomic<uint64_t>> stored = col.stored_results;
    const std::shared_ptr<std::atomic<uint64_t>> succeeded = col.succeeded;
    const std::shared_ptr<std::atomic<bool>> collector_gave_up = col.gave_up;

    print_line(stamped(p.start_line(n_jobs, pending_count)));
    auto handles_mutex = std::make_shared<std::mutex>();
    auto worker_handles = std::make_shared<std::vector<std::thread>>();
    // By reference: the driver's own ends are dropped once the threads run.
    auto worker_ends = [&] { return WorkerEnds{task_rx, task_tx, answer_tx}; };

    GuardedThread monitor, controller, collector;
    bool drained = false;
    // Every way out, a thread that could not be started or an unwinding
    // included: the run is ended and each of its threads joined.
    const OnScopeExit joined([&] {
        ctx->all_done->store(true);
        task_rx.end_for_receivers();
        manager.should_stop.store(true);
        if (!drained) interruption::stop_children(manager.recorded_children());
        join_all(*handles_mutex, *worker_handles);
        for (GuardedThread* t : {&monitor, &controller, &collector}) t->join();
        join_all(*handles_mutex, *worker_handles);
    });
    // Which thread the system refused, for the call's error.
    std::string starting;
    try {
        for (uint64_t i = 0; i < n_jobs; ++i) {
            starting = "worker " + std::to_string(i);
            std::thread t = start_task_worker(i, worker_ends(), shared_ctx);
            std::lock_guard lk(*handles_mutex);
            worker_handles->push_back(std::move(t));
        }
        starting = "the monitor";
        monitor = GuardedThread::start([m = ctx->manager, flag = ctx->restart_flag, logger] {
            worker_monitor_thread(m, flag, logger);
        });
        if (o.dynamic_njobs) {
            starting = "the controller";
            ControllerSetup cs;
            cs.control_path = control_file_path(o.backup_file);
            cs.all_done = ctx->all_done;
            cs.target_n_jobs = ctx->target_n_jobs;
            cs.current_n_jobs = n_jobs;
            cs.logger = logger;
            cs.handles_mutex = handles_mutex;
            cs.worker_handles = worker_handles;
            cs.start_worker = [ends = worker_ends(), shared_ctx](uint64_t i) {
                return start_task_worker(i, ends, shared_ctx);
            };
            controller =
                GuardedThread::start([cs = std::move(cs)]() mutable { njobs_controller_thread(std::move(cs)); });
        }
        starting = "the collector";
        collector = GuardedThread::start([protocol, col = std::move(col), watch = ctx->watch]() mutable {
            struct Ended {
                interruption::RunWatch& watch;
                ~Ended() { watch.collector_ended(); }
            } ended{*watch};
            protocol->collect(std::move(col));
        });
    } catch (const std::system_error& e) {
        // A thread could not be started: what runs is ended (`joined`), and the call fails.
        drained = true;  // no child has a task of the run's yet that must be cut short
        throw_runtime("failed to spawn thread: " + starting + ": " + proc::os_error_text(e.code().value()));
    }
    // The driver keeps no sending end: the answer channel closes once every
    // worker and the controller have let go of theirs. It keeps its
    // receiving end of the tasks to end the queue for every worker at once.
    task_tx.reset();
    answer_tx.reset();

    if (announce) print_line(stamped("⏳ 等待所有worker完成..."));
    const bool was_interrupted = !interruption::wait_unless_interrupted(*ctx->watch, interrupted);
    if (was_interrupted) stop_for_interrupt(*ctx);
    // The run is over: every worker leaves once the tasks it sent have
    // answered (a worker waiting for a task is woken now), and the
    // controller at its next look at the control file.
    ctx->all_done->store(true);
    task_rx.end_for_receivers();
    join_all(*handles_mutex, *worker_handles);

    if (announce && o.debug_monitor) print_line("🔍 监控器: 所有worker已完成，立即停止监控");
    manager.should_stop.store(true);
    if (announce && manager.debug_monitor) print_line("🔍 监控器: 接收到停止信号");
    if (announce) print_line(stamped("⏳ 等待监控线程结束..."));
    if (join_reporting(monitor, "❌ 监控线程异常: ") && announce && o.debug_monitor)
        print_line("✅ 监控线程已安全退出");
    join_reporting(controller, "❌ 控制线程异常: ");
    // Workers the controller added after the first join end by themselves
    // (the run is over); wait for them so that no child outlives the call.
    join_all(*handles_mutex, *worker_handles);

    if (announce) print_line(stamped("⏳ 等待结果收集器完成..."));
    std::string sync_error;
    if (join_reporting(collector, "❌ 结果收集器异常: ")) {
        print_line(stamped("✅ 结果收集器已完成"));
        if (announce) print_line(stamped("🔄 同步备份文件到磁盘..."));
        // The only sync of the header's last counts: a failure fails the call.
        if (std::optional<std::string> failed = sync_to_disk(o.backup_file)) {
            eprint_line("❌ " + *failed);
            sync_error = std::move(*failed);
        }
    }

    drained = true;
    p.report_end(manager);
    stop_leftover_children(manager);
    if (announce) print_line(stamped("🧹 清理监控器资源..."));
    clean_up_manager(manager, announce);
    if (announce) {
        print_line(stamped("⏳ 等待资源完全释放..."));
        std::this_thread::sleep_for(100ms);
    }

    RunOutcome out;
    out.lost_results = lost->load();
    out.lost_error = *lost_error;  // the collector has ended
    out.sync_error = std::move(sync_error);
    out.abandoned_tasks = ctx->abandoned_tasks->load();
    out.answered = answered->load();
    out.interrupted = was_interrupted;
    {
        std::lock_guard lk(ctx->start_failures->m);
        out.workers_without_child = ctx->start_failures->workers;
        out.start_error = ctx->start_failures->last_error;
        out.refused_by_system = ctx->start_failures->refused_by_system;
        out.last_child_error = ctx->start_failures->last_child_error;
        out.last_child_refused_by_system = ctx->start_failures->last_child_refused_by_system;
    }
    out.stored_results = stored->load();
    out.succeeded_tasks = succeeded->load();
    out.no_child_answered = n_jobs > 0 && !was_interrupted && !ctx->children_answered->load();
    // n_jobs=0 runs nothing, as asked.
    if (!was_interrupted && n_jobs > 0 && out.answered < pending_count)
        out.not_run_reason = not_run_reason(collector_gave_up->load(), o.task_timeout);
    report_task_outcomes(p, o, *ctx->tally, pending_count, logger.enabled(), out);
    // A stopped run never says it completed: neither one the wait ended
    // for a stop nor one a stop reached after the wait (the call raises it).
    const bool stopped = was_interrupted || (interrupted && interrupted());
    if (const std::string closing = p.closing_line();
        !closing.empty() && !stopped && !out.no_child_answered && !out.failed_without_results)
        print_line(closing);
    return out;
}

namespace {

std::string count_of(uint64_t n, uint64_t total, std::string_view unit) {
    return std::to_string(n) + " of " + std::to_string(total) + " " + std::string(unit);
}

// "1", or "0 to 1" when the tasks returned different counts.
std::string values_text(const TaskTally::Kind& k) {
    if (k.fewest_values == k.most_values) return std::to_string(k.fewest_values);
    return std::to_string(k.fewest_values) + " to " + std::to_string(k.most_values);
}

}  // namespace

std::vector<std::string> end_of_run_lines(const TaskTally& t, uint64_t total, std::string_view unit,
                                          uint64_t expected_values, std::string_view padding, bool stored,
                                          bool fails, const std::string& log_hint) {
    std::vector<std::string> lines;
    if (t.failed.count > 0)
        lines.push_back("❌ " + count_of(t.failed.count, total, unit) + " failed (first: " + t.failed.first + "); " +
                        log_hint);
    if (t.no_list.count > 0)
        lines.push_back("❌ " + count_of(t.no_list.count, total, unit) + " returned no list (" +
                        (stored ? "stored as NaN" : "nothing stored") + "; first: " + t.no_list.first + ")");
    const std::string expected = std::to_string(expected_values);
    if (t.short_rows.count > 0)
        lines.push_back("⚠️ " + count_of(t.short_rows.count, total, unit) + " returned " + values_text(t.short_rows) +
                        " of " + expected + " values (padded with " + std::string(padding) +
                        "; first: " + t.short_rows.first + ")");
    if (t.long_rows.count > 0)
        lines.push_back("⚠️ " + count_of(t.long_rows.count, total, unit) + " returned " + values_text(t.long_rows) +
                        " of " + expected + " values (cut to " + expected + "; first: " + t.long_rows.first + ")");
    // Rows the function's returns did not give: a failure when the call fails for them.
    const std::string marker = fails ? "❌ " : "⚠️ ";
    if (t.no_rows.count > 0)
        lines.push_back(marker + count_of(t.no_rows.count, total, unit) + " returned no rows (nothing stored; first: " +
                        t.no_rows.first + ")");
    if (t.long_codes.count > 0)
        lines.push_back(marker + count_of(t.long_codes.count, total, unit) + " returned codes longer than " +
                        std::to_string(backup::kV3MaxCodeBytes) + " bytes (" +
                        count_text(t.long_codes.rows, "row", "rows") + " not stored; first: " + t.long_codes.first +
                        ")");
    return lines;
}

void require_returnable_result_length(uint64_t expected_result_length) {
    if (expected_result_length <= kMaxExpectedResultLength) return;
    throw_value("expected_result_length must be at most " + std::to_string(kMaxExpectedResultLength) + ", got " +
                std::to_string(expected_result_length) + ": a task's padded row must come back in one reply of at most " +
                std::to_string(kMaxReplyBytes >> 20) + " MiB");
}

std::string debug_log_hint(const std::string& backup_file, bool debug_log) {
    const std::string log = debug_log_path(backup_file);
    return debug_log ? "every error is in the debug log " + log : "debug_log=True keeps every error in " + log;
}

}  // namespace korvanta::parallel
