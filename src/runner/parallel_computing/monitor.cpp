#include "runner/parallel_computing/monitor.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "runner/parallel_computing/supervision.hpp"
#include "runner/parallel_computing/text.hpp"

namespace korvanta::parallel {

namespace {

constexpr auto kMonitorTick = std::chrono::milliseconds(10);

struct Detection {
    uint64_t worker;
    std::string reason;
    // The child found stuck: once its worker has moved on (another task,
    // another child), the detection no longer holds and nothing is stopped.
    std::shared_ptr<proc::ProcessHandle> process;
};

// Whether the record's child still runs: asked of its handle where it has
// one, so that a zombie (a child that has ended) is not alive.
bool child_alive(const WorkerMonitor& rec) {
    return rec.process ? rec.process->running() : is_process_alive(rec.process_id);
}

std::string reason_of(const WorkerMonitorManager& m, const WorkerMonitor& rec, Clock::time_point now) {
    std::optional<Clock::duration> since_start;
    if (rec.task_started_at) since_start = now - *rec.task_started_at;
    return stuck_reason(child_alive(rec), now - rec.last_heartbeat_at, since_start,
                        m.health_check_interval, m.monitored_timeout());
}

std::string ids_text(const std::map<uint64_t, WorkerMonitor>& monitors) {
    std::string out = "[";
    bool first = true;
    for (const auto& [id, rec] : monitors) {
        if (!first) out += ", ";
        out += std::to_string(id);
        first = false;
    }
    return out + "]";
}

// Scan of step 2, under the table lock.
std::vector<Detection> scan(WorkerMonitorManager& m) {
    std::vector<Detection> found;
    const auto now = Clock::now();
    std::lock_guard lk(m.monitors_mutex);
    for (const auto& [id, rec] : m.monitors) {
        if (!WorkerMonitorManager::judged(rec)) continue;
        std::string reason = reason_of(m, rec, now);
        if (reason.empty()) continue;
        if (m.debug_monitor && m.style == MonitorStyle::Queue) {
            print_line("⚠️ 监控器: 检测到Worker " + std::to_string(id) + " 卡死 (原因: " + reason + ")");
            if (rec.current_task)
                print_line("   正在处理任务: date=" + std::to_string(rec.current_task->date) +
                           ", code=" + rec.current_task->code);
            print_line("   最后心跳: " + format_duration(now - rec.last_heartbeat_at) + "前");
            if (rec.task_started_at) print_line("   任务运行时间: " + format_duration(now - *rec.task_started_at));
        }
        found.push_back({id, std::move(reason), rec.process});
    }
    return found;
}

// What became of the child of a stuck worker.
enum class Stop { Killed, Gone, KillFailed };

// Kills the record's child (under the table lock) and says how it went.
Stop stop_child(WorkerMonitorManager& m, WorkerMonitor& rec, const std::string& reason, Clock::duration runtime,
                bool detail) {
    const std::string wid = std::to_string(rec.worker_id);
    const std::string pid = std::to_string(*rec.process_id);
    auto mark_gone = [&] {
        rec.process_id.reset();
        rec.process.reset();
        rec.is_alive = false;
    };
    if (!child_alive(rec)) {
        if (detail)
            print_line("🔍 Worker " + wid + " 进程 " + pid + " 已不存在，保留监控记录等待worker线程收尾");
        mark_gone();
        return Stop::Gone;
    }
    if (detail) print_line("🔥 强制终止Worker " + wid + " 进程 (PID: " + pid + ")");
    const int err = rec.process ? rec.process->signal(SIGKILL) : ESRCH;
    if (err == ESRCH) {
        if (detail) print_line("🔍 进程 " + pid + " 已不存在，保留监控记录等待worker线程收尾");
        mark_gone();
        return Stop::Gone;
    }
    if (err != 0) {
        if (m.style == MonitorStyle::Queue) eprint_line("❌ 终止进程失败: " + proc::os_error_text(err));
        return Stop::KillFailed;
    }
    rec.kill_reason = reason;  // read by the worker once it has seen its child end
    rec.killed_after = runtime;
    reap_process(*rec.process);
    rec.process_id.reset();
    rec.process.reset();
    std::lock_guard sk(m.stats_mutex);
    ++m.stats.force_kills;
    return Stop::Killed;
}

// Steps of (3) for one detection: report, record the task, kill the child;
// false when the detection no longer holds. It is checked again, counted
// and acted on under one hold of the table lock: the table may have changed
// while earlier detections of the cycle were handled (a kill waits for its
// reap), and a worker that has answered since, or started its next task,
// must be neither stopped nor counted.
bool handle(WorkerMonitorManager& m, const Detection& d, const DebugLogger& logger) {
    const std::string wid = std::to_string(d.worker);
    const bool queue = m.style == MonitorStyle::Queue;
    const bool detail = m.debug_monitor && queue;
    Stop stop = Stop::KillFailed;
    {
        std::lock_guard lk(m.monitors_mutex);
        auto it = m.monitors.find(d.worker);
        if (it == m.monitors.end()) return false;
        WorkerMonitor& rec = it->second;
        const auto now = Clock::now();
        if (!WorkerMonitorManager::judged(rec) || rec.process != d.process || reason_of(m, rec, now) != d.reason)
            return false;
        m.count_detection(d.reason);
        const auto runtime = rec.task_started_at ? now - *rec.task_started_at : Clock::duration::zero();
        if (detail) {
            print_line("🚨 Worker " + wid + " 被标记为卡死并将重启");
            if (rec.current_task)
                print_line("   跳过任务: date=" + std::to_string(rec.current_task->date) + ", code=" +
                           rec.current_task->code + " (已运行 " + format_duration(runtime) + ")");
            print_line("   最后心跳时间: " + format_duration(now - rec.last_heartbeat_at) + "前");
            print_line("   进程ID: " + std::to_string(*rec.process_id));
        }
        if (rec.current_task) {
            std::lock_guard sk(m.stuck_mutex);
            m.stuck_tasks.push_back({rec.current_task->date, rec.current_task->code, d.worker,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(runtime), d.reason});
        }
        if (m.debug_monitor && !queue) {
            const std::string date = rec.current_task ? "Some(" + std::to_string(rec.current_task->date) + ")" : "None";
            print_line("⚠️ Worker " + wid + " 卡死 (原因: " + d.reason + "), date=" + date);
        }
        stop = stop_child(m, rec, d.reason, runtime, detail);
    }
    // The debug log has a lock of its own: written once the table is let go.
    if (queue) logger.log("ERROR", d.worker, "STUCK_DETECTED", "Worker卡死，原因: " + d.reason);
    else logger.log("WARN", d.worker, "STUCK_DETECTED", "原因: " + d.reason);
    if (stop == Stop::KillFailed) return true;
    logger.log("WARN", d.worker, "FORCE_KILL", queue ? "强制终止Worker进程" : "强制终止Worker");
    if (detail) print_line("🔄 已强制终止Worker " + wid + " (原因: " + d.reason + "), worker将自动重启");
    return true;
}

}  // namespace

size_t run_monitor_cycle(WorkerMonitorManager& m, std::atomic<bool>& restart_flag, const DebugLogger& logger) {
    size_t handled = 0;
    for (const Detection& d : scan(m)) handled += handle(m, d, logger) ? 1 : 0;
    if (handled > 0) {
        restart_flag.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        restart_flag.store(false);
    }
    return handled;
}

void worker_monitor_thread(std::shared_ptr<WorkerMonitorManager> manager,
                           std::shared_ptr<std::atomic<bool>> restart_flag, DebugLogger logger) {
    WorkerMonitorManager& m = *manager;
    const bool queue = m.style == MonitorStyle::Queue;
    auto stop_line = [queue] {
        if (queue) print_line(stamped("🔍 监控器: 接收到停止信号，正在退出监控循环"));
    };
    if (m.should_stop.load()) return stop_line();
    for (;;) {
        {
            std::lock_guard lk(m.monitors_mutex);
            if (m.monitors.empty()) {
                if (queue) print_line(stamped("🔍 监控器: 所有worker已完成，正在退出"));
                return;
            }
            if (m.debug_monitor && queue) print_line(stamped("🔍 监控器: 仍有活跃worker " + ids_text(m.monitors)));
        }
        Clock::time_point looked = Clock::now();
        run_monitor_cycle(m, *restart_flag, logger);
        // The next cycle comes one interval later; a task's time-out, or a
        // starting child's start-up limit, that falls before it is looked at
        // when it falls. The stop request is looked at every tick, so that
        // the end of a run is not held up.
        const Clock::time_point next_cycle = looked + m.health_check_interval;
        while (!m.should_stop.load() && Clock::now() < next_cycle) {
            std::this_thread::sleep_for(std::min<Clock::duration>(next_cycle - Clock::now(), kMonitorTick));
            const Clock::time_point now = Clock::now();
            if (!m.deadline_between(looked, now)) continue;
            looked = now;
            run_monitor_cycle(m, *restart_flag, logger);
        }
        if (m.should_stop.load()) return stop_line();
    }
}

}  // namespace korvanta::parallel
