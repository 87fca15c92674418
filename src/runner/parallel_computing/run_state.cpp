/*
 * Keeps a table with one record per worker and judges from the times in it whether a child is
 * stuck. A child passes through its record in order: set_process marks it as starting, child_ready
 * ends the start-up, start_task and finish_task bracket a task, and end_child and clear_process
 * take the child out again. The table is read and changed under monitors_mutex, and apart from
 * add_worker a call for a worker without a record changes nothing. record_child_timeout takes the
 * statistics and stuck-list locks while it holds monitors_mutex, so code that took them in the
 * reverse order could deadlock.
 */
#include "runner/parallel_computing/run_state.hpp"

#include "runner/parallel_computing/text.hpp"

#include <utility>

namespace korvanta::parallel {

// A missing child outranks an expired task, and a running task hides the heartbeat. The limits are
// strict: with a health-check interval of 10 s, a heartbeat exactly 30 s old still passes and one
// a moment older is stuck.
std::string stuck_reason(bool process_exists, Clock::duration since_heartbeat,
                         std::optional<Clock::duration> since_task_start, Clock::duration health_check_interval,
                         Clock::duration task_timeout) {
    if (!process_exists) return "process_death";
    // A worker waits for its child's answer without a heartbeat: a running
    // task is limited by its time-out alone, however long that is.
    if (since_task_start) return *since_task_start > task_timeout ? "task_timeout" : std::string();
    if (since_heartbeat > 3 * health_check_interval) return "heartbeat_timeout";
    return {};
}

void WorkerMonitorManager::add_worker(uint64_t worker) {
    std::lock_guard lk(monitors_mutex);
    WorkerMonitor rec;
    rec.worker_id = worker;
    // A default time point could look like a very old heartbeat, so the record starts from now.
    rec.last_heartbeat_at = Clock::now();
    monitors[worker] = std::move(rec);
    if (table_lines()) print_line("🔍 监控器: 添加worker " + std::to_string(worker));
}

void WorkerMonitorManager::set_process(uint64_t worker, std::shared_ptr<proc::ProcessHandle> process) {
    std::lock_guard lk(monitors_mutex);
    auto it = monitors.find(worker);
    if (it == monitors.end()) return;
    // Read before the handle is moved into the record, which leaves `process` null; the caller
    // must pass a handle that is not null.
    const auto pid = static_cast<uint32_t>(process->pid());
    it->second.process_id = pid;
    it->second.process = std::move(process);
    // What the former child left is wiped, or its kill reason and task start would be charged to
    // the new one.
    it->second.kill_reason.clear();
    it->second.current_task.reset();
    it->second.task_started_at.reset();
    it->second.starting = true;
    it->second.stopping = false;
    if (table_lines()) print_line("🔍 监控器: Worker " + std::to_string(worker) + " 设置进程ID: " + std::to_string(pid));
}

void WorkerMonitorManager::child_stopping(uint64_t worker, uint32_t pid) {
    std::lock_guard lk(monitors_mutex);
    auto it = monitors.find(worker);
    // The pid check keeps a late call about a former child from marking its replacement; an empty
    // process_id equals no pid.
    if (it != monitors.end() && it->second.process_id == pid) it->second.stopping = true;
}

void WorkerMonitorManager::clear_process(uint64_t worker, uint32_t pid) {
    std::lock_guard lk(monitors_mutex);
    auto it = monitors.find(worker);
    if (it == monitors.end() || it->second.process_id != pid) return;
    it->second.process_id.reset();
    // Drops the table's share of the handle only: a copy given out by recorded_children stays
    // valid.
    it->second.process.reset();
}

void WorkerMonitorManager::child_ready(uint64_t worker) {
    std::lock_guard lk(monitors_mutex);
    auto it = monitors.find(worker);
    if (it == monitors.end()) return;
    it->second.starting = false;
    // The heartbeat limit of an idle child counts from here, so the time spent starting up is not
    // held against it.
    it->second.last_heartbeat_at = Clock::now();
    it->second.is_alive = true;
}

void WorkerMonitorManager::start_task(uint64_t worker, const TaskParam& task) {
    std::lock_guard lk(monitors_mutex);
    auto it = monitors.find(worker);
    if (it == monitors.end()) return;
    it->second.current_task = task;
    it->second.task_started_at = Clock::now();
    if (table_lines())
        print_line("🔍 监控器: Worker " + std::to_string(worker) + " 开始任务 date=" + std::to_string(task.date) +
                   ", code=" + task.code);
}

void WorkerMonitorManager::finish_task(uint64_t worker) {
    std::lock_guard lk(monitors_mutex);
    auto it = monitors.find(worker);
    if (it != monitors.end()) finish_task_locked(it->second);
}

// The caller holds monitors_mutex. That mutex is not recursive, so code already under the lock
// must call this and not finish_task.
void WorkerMonitorManager::finish_task_locked(WorkerMonitor& rec) {
    if (table_lines() && rec.current_task)
        print_line("🔍 监控器: Worker " + std::to_string(rec.worker_id) + " 完成任务 date=" +
                   std::to_string(rec.current_task->date) + ", code=" + rec.current_task->code);
    rec.current_task.reset();
    rec.task_started_at.reset();
}

void WorkerMonitorManager::update_heartbeat(uint64_t worker) {
    std::lock_guard lk(monitors_mutex);
    auto it = monitors.find(worker);
    if (it == monitors.end()) return;
    it->second.last_heartbeat_at = Clock::now();
    it->second.is_alive = true;
}

void WorkerMonitorManager::remove_worker(uint64_t worker) {
    std::lock_guard lk(monitors_mutex);
    if (monitors.erase(worker) == 0) return;
    if (table_lines()) print_line("🔍 监控器: 移除worker " + std::to_string(worker));
}

ChildKill WorkerMonitorManager::end_child(uint64_t worker) {
    std::lock_guard lk(monitors_mutex);
    auto it = monitors.find(worker);
    if (it == monitors.end()) return {};
    WorkerMonitor& rec = it->second;
    // The task went with its child: it is put back or answered by the
    // worker, and a replacement is not judged by its start time.
    rec.current_task.reset();
    rec.task_started_at.reset();
    rec.starting = false;
    // The exchange empties the stored reason, so a kill is reported once and a second call returns
    // an empty reason. The process id stays until clear_process.
    return {std::exchange(rec.kill_reason, {}), std::exchange(rec.killed_after, {})};
}

void WorkerMonitorManager::count_detection(const std::string& reason) {
    std::lock_guard lk(stats_mutex);
    ++stats.total_stuck_detections;
    // A reason other than these three raises the total alone.
    if (reason == "task_timeout") ++stats.task_timeout_detections;
    else if (reason == "heartbeat_timeout") ++stats.heartbeat_timeout_detections;
    else if (reason == "process_death") ++stats.process_death_detections;
}

void WorkerMonitorManager::record_child_timeout(uint64_t worker) {
    std::lock_guard lk(monitors_mutex);
    auto it = monitors.find(worker);
    // Without a current task there is nothing to charge, so a repeated call for the same task
    // counts nothing.
    if (it == monitors.end() || !it->second.current_task) return;
    WorkerMonitor& rec = it->second;
    if (rec.kill_reason.empty()) {
        const auto runtime = rec.task_started_at ? Clock::now() - *rec.task_started_at : Clock::duration::zero();
        count_detection("task_timeout");
        std::lock_guard sk(stuck_mutex);
        stuck_tasks.push_back({rec.current_task->date, rec.current_task->code, worker,
                               std::chrono::duration_cast<std::chrono::nanoseconds>(runtime), "task_timeout"});
    }
    // Ended under the same hold of the lock: the monitor cannot find the
    // task timed out once more before the worker finishes it.
    finish_task_locked(rec);
}

bool WorkerMonitorManager::deadline_between(Clock::time_point after, Clock::time_point now) {
    std::lock_guard lk(monitors_mutex);
    for (const auto& [id, rec] : monitors) {
        if (!judged(rec)) continue;
        std::optional<Clock::time_point> due;
        // For the queue runner, a task started at 100 s with a time-out of 10 s is due at 110.5 s,
        // so a look covering 110 s to 111 s returns true. A ready child without a task gets no due
        // time here.
        if (rec.task_started_at) due = *rec.task_started_at + monitored_timeout();
        else if (rec.starting) due = rec.last_heartbeat_at + 3 * health_check_interval;
        if (due && after < *due && *due < now) return true;
    }
    return false;
}

bool WorkerMonitorManager::work_within_limits(Clock::time_point now) {
    std::lock_guard lk(monitors_mutex);
    for (const auto& [id, rec] : monitors) {
        // judged() is not asked here: a child that its worker is stopping still counts while its
        // task is within the limit.
        if (!rec.process_id) continue;
        // Inclusive where stuck_reason is strict, so a task exactly at its limit is still work
        // under way and not yet stuck.
        if (rec.task_started_at && now - *rec.task_started_at <= monitored_timeout()) return true;
        if (rec.starting && now - rec.last_heartbeat_at <= 3 * health_check_interval) return true;
    }
    return false;
}

bool WorkerMonitorManager::has_workers() {
    std::lock_guard lk(monitors_mutex);
    return !monitors.empty();
}

std::vector<std::shared_ptr<proc::ProcessHandle>> WorkerMonitorManager::recorded_children() {
    std::vector<std::shared_ptr<proc::ProcessHandle>> out;
    std::lock_guard lk(monitors_mutex);
    for (auto& [id, rec] : monitors)
        if (rec.process) out.push_back(rec.process);
    return out;
}

}  // namespace korvanta::parallel
