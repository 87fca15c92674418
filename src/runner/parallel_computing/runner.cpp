#include "runner/parallel_computing/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "core/channel.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "runner/parallel_computing/control.hpp"
#include "runner/parallel_computing/guarded_thread.hpp"
#include "runner/parallel_computing/monitor.hpp"
#include "runner/parallel_computing/script_files.hpp"
#include "runner/parallel_computing/supervision.hpp"
#include "runner/parallel_computing/text.hpp"
#include "runner/parallel_computing/worker.hpp"

namespace korvanta::parallel {

namespace {

using namespace std::chrono_literals;

// Characters, not bytes: the table's widths count code points.
std::string pad_right(const std::string& s, size_t width) {
    const size_t n = utf8::code_point_count(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}
std::string pad_left(const std::string& s, size_t width) {
    const size_t n = utf8::code_point_count(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string runtime_text(std::chrono::nanoseconds d) {
    if (d >= 1s) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(d.count()) / 1e9);
        return buf;
    }
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

std::string reason_text(const std::string& reason) {
    if (reason == "task_timeout") return "任务超时";
    if (reason == "heartbeat_timeout") return "心跳超时";
    if (reason == "process_death") return "进程死亡";
    return reason;
}

void print_statistics(WorkerMonitorManager& m) {
    std::unique_lock lk(m.stats_mutex, std::try_to_lock);
    if (!lk.owns_lock()) return print_line("⚠️ 无法获取诊断统计锁，跳过统计输出");
    const DiagnosticStats& s = m.stats;
    if (s.total_stuck_detections == 0) return print_line(stamped("📊 监控器统计: 未检测到任何worker卡死"));
    print_line("");
    print_line("📊 监控器诊断统计:");
    print_line("   总卡死检测次数: " + std::to_string(s.total_stuck_detections));
    print_line("   任务超时导致: " + std::to_string(s.task_timeout_detections));
    print_line("   心跳超时导致: " + std::to_string(s.heartbeat_timeout_detections));
    print_line("   进程死亡导致: " + std::to_string(s.process_death_detections));
    print_line("   强制终止次数: " + std::to_string(s.force_kills));
    print_line("   重启次数: " + std::to_string(s.restarts));
}

void print_stuck_tasks(WorkerMonitorManager& m) {
    std::unique_lock lk(m.stuck_mutex, std::try_to_lock);
    if (!lk.owns_lock()) return print_line("⚠️ 无法获取卡死任务统计锁，跳过统计表打印");
    print_line("");
    if (m.stuck_tasks.empty()) return print_line("✅ 没有任务因超时被跳过");
    for (const std::string& line : stuck_task_table(m.stuck_tasks)) print_line(line);
}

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

void clean_up_manager(WorkerMonitorManager& m) {
    auto say = [&](const char* text) {
        if (m.debug_monitor) print_line(text);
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
    stop_children(ctx.manager->recorded_children());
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

}  // namespace

std::vector<std::string> stuck_task_table(const std::vector<StuckTaskInfo>& tasks) {
    std::vector<std::string> out = {
        "📋 卡死任务统计表",
        "┌──────────┬──────────┬─────────┬──────────────┬──────────────┐",
        "│   Date   │   Code   │ Worker  │   Runtime    │    Reason    │",
        "├──────────┼──────────┼─────────┼──────────────┼──────────────┤",
    };
    for (const StuckTaskInfo& t : tasks)
        out.push_back("│ " + pad_left(std::to_string(t.date), 8) + " │ " + pad_right(t.code, 8) + " │ " +
                      pad_left(std::to_string(t.worker_id), 7) + " │ " + pad_right(runtime_text(t.runtime), 12) +
                      " │ " + pad_right(reason_text(t.reason), 12) + " │");
    out.push_back("└──────────┴──────────┴─────────┴──────────────┴──────────────┘");
    out.push_back("共 " + std::to_string(tasks.size()) + " 个任务因超时被跳过");
    return out;
}

QueueRunOutcome run_task_queue(const QueueRunOptions& o, std::vector<TaskParam> pending, std::string function_code,
                               std::string interpreter, DebugLogger logger, Clock::time_point run_start,
                               SaveBatch save, const InterruptCheck& interrupted) {
    remove_stale_child_scripts();
    auto [task_tx, task_rx] = channel::unbounded<TaskParam>();
    auto [result_tx, result_rx] = channel::unbounded<backup::TaskResult>();
    const uint64_t pending_count = pending.size();
    const uint64_t n_jobs = started_worker_count(o.n_jobs, pending_count);
    for (TaskParam& t : pending) task_tx.send(std::move(t));
    channel::Sender<TaskParam> requeue_sender = task_tx;
    task_tx.reset();

    auto ctx = std::make_shared<WorkerContext>();
    ctx->all_done = std::make_shared<std::atomic<bool>>(false);
    ctx->restart_flag = std::make_shared<std::atomic<bool>>(false);
    ctx->target_n_jobs = std::make_shared<std::atomic<uint64_t>>(n_jobs);
    ctx->manager = std::make_shared<WorkerMonitorManager>(capped_seconds(o.task_timeout),
                                                          capped_seconds(o.health_check_interval),
                                                          o.debug_monitor);
    ctx->logger = logger;
    ctx->function_code = std::move(function_code);
    ctx->interpreter = std::move(interpreter);
    ctx->expected_result_length = o.expected_result_length;
    ctx->task_timeout = o.task_timeout;
    ctx->abandoned_tasks = std::make_shared<std::atomic<uint64_t>>(0);
    ctx->start_failures = std::make_shared<StartFailures>();
    auto collected = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<const WorkerContext> shared_ctx = ctx;
    WorkerMonitorManager& manager = *ctx->manager;
    auto lost = std::make_shared<std::atomic<uint64_t>>(0);

    print_line(stamped("🚀 启动 " + std::to_string(n_jobs) + " 个worker处理 " + std::to_string(pending_count) +
                     " 个任务"));
    auto handles_mutex = std::make_shared<std::mutex>();
    auto worker_handles = std::make_shared<std::vector<std::thread>>();
    // By reference: the driver's own ends are dropped at their steps below.
    auto worker_ends = [&] { return WorkerEnds{task_rx, requeue_sender, result_tx}; };

    GuardedThread monitor, controller, collector;
    try {
        for (uint64_t i = 0; i < n_jobs; ++i) {
            std::thread t = start_persistent_worker(i, worker_ends(), shared_ctx);
            std::lock_guard lk(*handles_mutex);
            worker_handles->push_back(std::move(t));
        }
        monitor = GuardedThread::start([m = ctx->manager, flag = ctx->restart_flag, logger] {
            worker_monitor_thread(m, flag, logger);
        });
        if (o.dynamic_njobs) {
            ControllerSetup cs;
            cs.control_path = o.backup_file + ".control";
            cs.all_done = ctx->all_done;
            cs.target_n_jobs = ctx->target_n_jobs;
            cs.current_n_jobs = n_jobs;
            cs.logger = logger;
            cs.handles_mutex = handles_mutex;
            cs.worker_handles = worker_handles;
            cs.start_worker = [ends = worker_ends(), shared_ctx](uint64_t i) {
                return start_persistent_worker(i, ends, shared_ctx);
            };
            controller =
                GuardedThread::start([cs = std::move(cs)]() mutable { njobs_controller_thread(std::move(cs)); });
        }
        CollectorSetup col;
        col.results = result_rx;
        col.backup_file = o.backup_file;
        col.run_start = run_start;
        col.all_done = ctx->all_done;
        col.restart_flag = ctx->restart_flag;
        col.total_tasks = pending_count;
        col.backup_batch_size = o.backup_batch_size;
        col.task_timeout = o.task_timeout;
        col.expected_result_length = o.expected_result_length;
        col.restart_interval = o.restart_interval;
        col.progress_log = o.progress_log;
        col.lost_results = lost;
        col.collected = collected;
        col.save = save ? save : backup_appender(o.backup_file, o.expected_result_length);
        collector = GuardedThread::start([col = std::move(col)]() mutable { run_result_collector(std::move(col)); });
    } catch (const std::system_error& e) {
        // A thread could not be started: end what runs, then fail the call.
        ctx->all_done->store(true);
        manager.should_stop.store(true);
        join_all(*handles_mutex, *worker_handles);
        for (GuardedThread* t : {&monitor, &controller, &collector}) t->join();
        throw_internal(std::string("failed to spawn thread: ") + e.what());
    }
    result_rx.reset();
    task_rx.reset();

    print_line(stamped("⏳ 等待所有worker完成..."));
    const bool was_interrupted = !wait_unless_interrupted(*ctx->running, interrupted);
    if (was_interrupted) stop_for_interrupt(*ctx);
    join_all(*handles_mutex, *worker_handles);
    // Every worker has left (done, or unable to start a child): the run is
    // over, and so is the controller, which would otherwise wait for a
    // collector that waits for it.
    ctx->all_done->store(true);

    if (o.debug_monitor) print_line("🔍 监控器: 所有worker已完成，立即停止监控");
    manager.should_stop.store(true);
    if (manager.debug_monitor) print_line("🔍 监控器: 接收到停止信号");
    print_line(stamped("⏳ 等待监控线程结束..."));
    if (join_reporting(monitor, "❌ 监控线程异常: ") && o.debug_monitor) print_line("✅ 监控线程已安全退出");

    join_reporting(controller, "❌ 控制线程异常: ");
    // Workers the controller added after the first join end by themselves
    // (the run is over); wait for them so that no child outlives the call.
    join_all(*handles_mutex, *worker_handles);
    requeue_sender.reset();
    result_tx.reset();

    print_line(stamped("⏳ 等待结果收集器完成..."));
    if (join_reporting(collector, "❌ 结果收集器异常: ")) {
        print_line(stamped("✅ 结果收集器已完成"));
        print_line(stamped("🔄 同步备份文件到磁盘..."));
        sync_to_disk(o.backup_file);
    }

    print_statistics(manager);
    print_stuck_tasks(manager);
    stop_leftover_children(manager);
    print_line(stamped("🧹 清理监控器资源..."));
    clean_up_manager(manager);
    print_line(stamped("⏳ 等待资源完全释放..."));
    std::this_thread::sleep_for(100ms);
    QueueRunOutcome out{lost->load(), ctx->abandoned_tasks->load(), collected->load(), 0, {}, was_interrupted};
    std::lock_guard lk(ctx->start_failures->m);
    out.workers_without_child = ctx->start_failures->workers;
    out.start_error = ctx->start_failures->last_error;
    return out;
}

}  // namespace korvanta::parallel
