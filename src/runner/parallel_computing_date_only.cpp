#include "runner/parallel_computing_date_only.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/backup_writer.hpp"
#include "core/child_process.hpp"
#include "core/msgpack.hpp"
#include "core/numeric.hpp"
#include "embedded/runner/date_only_worker.py.hpp"
#include "runner/parallel_computing/collector.hpp"
#include "runner/parallel_computing/control.hpp"
#include "runner/parallel_computing/guarded_thread.hpp"
#include "runner/parallel_computing/monitor.hpp"
#include "runner/parallel_computing/script_files.hpp"
#include "runner/parallel_computing/supervision.hpp"
#include "runner/parallel_computing/text.hpp"
#include "runner/parallel_computing/worker.hpp"
#include "runner/parallel_computing/worker_script.hpp"

namespace korvanta::date_only {

namespace {

using namespace std::chrono_literals;
using parallel::now_text;
using parallel::print_line;
using parallel::stamped;

constexpr std::string_view kWrapperFields[] = {"result"};
constexpr std::string_view kResultFields[] = {"date", "timestamp", "records"};
constexpr std::string_view kCodeFacsFields[] = {"code", "facs"};
// A declared list length reserves at most this many records up front.
constexpr uint32_t kReserveBound = 1u << 14;

CodeFacs read_code_facs(msgpack::Reader& r) {
    CodeFacs out;
    msgpack::read_record(r, "CodeFacs", kCodeFacsFields, [&](size_t field, msgpack::Reader& rr) {
        if (field == 0) out.code = rr.read_string();
        else out.facs = rr.read_f32_list();
    });
    return out;
}

DateOnlyWorkerResult read_worker_result(msgpack::Reader& r) {
    DateOnlyWorkerResult out;
    msgpack::read_record(r, "DateOnlyWorkerResult", kResultFields, [&](size_t field, msgpack::Reader& rr) {
        switch (field) {
            case 0: out.date = rr.read_i64(); break;
            case 1: out.timestamp = rr.read_i64(); break;
            default: {
                const uint32_t n = rr.read_array_len();
                out.records.clear();
                out.records.reserve(std::min(n, kReserveBound));
                rr.enter();
                for (uint32_t i = 0; i < n; ++i) out.records.push_back(read_code_facs(rr));
                rr.leave();
            }
        }
    });
    return out;
}

}  // namespace

std::string_view child_script() {
    static const std::string text = parallel::with_child_common(embedded::date_only_worker_py);
    return text;
}

std::string encode_request(std::string_view function_code, int64_t date, uint64_t expected_result_length) {
    msgpack::Writer w;
    w.map_header(3);
    w.str("python_code");
    w.str(function_code);
    w.str("task");
    w.map_header(1);
    w.str("date");
    w.integer(date);
    w.str("expected_result_length");
    w.uinteger(expected_result_length);
    return w.take();
}

DateOnlyWorkerResult decode_reply(std::span<const uint8_t> payload) {
    msgpack::Reader r(payload);
    DateOnlyWorkerResult out;
    msgpack::read_record(r, "SingleDateOnlyResultWrapper", kWrapperFields,
                         [&](size_t, msgpack::Reader& rr) { out = read_worker_result(rr); });
    return out;
}

// ---- the worker ----------------------------------------------------------------------------

namespace {


class Worker {
public:
    Worker(uint64_t id, channel::Sender<DateReply> replies, std::shared_ptr<const RunShared> run)
        : id_(id),
          replies_(std::move(replies)),
          run_(std::move(run)),
          r_(*run_),
          tasks_(r_.tasks),
          requeue_(r_.requeue) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void run() { parallel::run_worker_rounds(*this, id_, *r_.restart_flag, *r_.manager, r_.logger); }

    // ---- the steps of the shared worker loop ----
    std::string restart_notice() const { return "Worker检测到重启信号"; }
    bool wanted() const {
        const uint64_t count = r_.worker_count->load();
        if (id_ < count) return true;
        log("INFO", "CONTROL", "n_jobs下调至" + std::to_string(count) + "，Worker退出");
        return false;
    }
    bool start_child(std::optional<std::string>& failure) {
        failure = parallel::start_worker_child(parallel::kDateOnlyChildStart, id_, child_script(), r_.interpreter,
                                               *r_.manager, r_.logger, slot_, nullptr);
        if (failure) return false;
        task_counter_ = 0;
        return true;
    }
    bool pause_after_start_failure(int failures, const std::string&) const {
        return parallel::pause_after_start_failure(failures, id_, *r_.stop, *r_.worker_count, r_.logger);
    }
    void child_started() {}
    bool next_child_wanted() const { return !r_.stop->load(); }

    void log(std::string_view level, std::string_view category, const std::string& message) const {
        r_.logger.log(level, id_, category, message);
    }

    // The task loop; true when the child is to be replaced.
    bool serve() {
        for (;;) {
            if (r_.stop->load()) return false;
            auto got = tasks_.recv_timeout(1s);
            if (got.status == channel::RecvStatus::Timeout) {
                // An idle worker is alive: without this its healthy child
                // would count as stuck once the queue ran dry for a while.
                r_.manager->update_heartbeat(id_);
                continue;
            }
            if (got.status == channel::RecvStatus::Disconnected) return false;
            // The driver's wake-up after the end of the run (or a date
            // taken just then: it stays pending for the next call).
            if (r_.stop->load()) return false;
            DateTask task = *got.value;
            if (r_.restart_flag->load()) {
                requeue_.send(task);
                return true;
            }
            if (!run_date(task)) return true;
        }
    }

    // Sends one date and hands its records on; false when the child failed
    // (the date is put back, or given up after repeated failures).
    bool run_date(DateTask task) {
        ++task_counter_;
        r_.manager->start_task(id_, {task.date, std::string()});
        r_.manager->update_heartbeat(id_);
        const std::string payload = encode_request(r_.function_code, task.date, r_.expected_result_length);
        std::string error;
        const int in = child_.stdin_fd.get(), out = child_.stdout_fd.get();
        if (!proc::write_all(in, proc::frame_prefix(static_cast<uint32_t>(payload.size())), error) ||
            !proc::write_all(in, payload, error)) {
            const std::string message = "发送任务失败, date=" + std::to_string(task.date);
            // A child that served dates before and then left (its idle exit)
            // is not the date's fault; one that never took a date is.
            if (task_counter_ > 1) {
                log("ERROR", "COMMUNICATION", message);
                requeue_.send(task);
                return false;
            }
            return child_failed(task, message);
        }
        const parallel::ReplyFrame reply = parallel::read_reply_frame(out);
        if (!reply.failure.empty()) return child_failed(task, reply.failure);
        // The child has read its script long before its first answer.
        slot_.script.remove();

        DateReply answered{task.date, {}};
        try {
            DateOnlyWorkerResult result = decode_reply(reply.payload);
            answered.results.reserve(result.records.size());
            for (CodeFacs& rec : result.records)
                answered.results.push_back({result.date, std::move(rec.code), result.timestamp, std::move(rec.facs)});
        } catch (const msgpack::DecodeError& e) {
            log("ERROR", "DESERIALIZE", "date=" + std::to_string(task.date) + " 反序列化失败: " + e.what());
        }
        if (!replies_.send(std::move(answered)))
            log("ERROR", "RESULT_SEND", "发送失败: sending on a disconnected channel");
        r_.manager->finish_task(id_);
        r_.manager->update_heartbeat(id_);
        return true;
    }

    // The child failed while it had the date.
    bool child_failed(DateTask task, const std::string& message) {
        log("ERROR", "COMMUNICATION", message);
        // A child stopped because the run ended is not the date's fault.
        if (r_.stop->load()) {
            requeue_.send(task);
            return false;
        }
        if (++task.failed_attempts >= parallel::kMaxTaskAttempts) {
            // Answered without records: the run can end, and the date stays
            // pending for the next call.
            log("ERROR", "TASK_ABANDONED",
                "date=" + std::to_string(task.date) + " 连续" + std::to_string(task.failed_attempts) + "次失败，跳过");
            parallel::eprint_line("❌ 日期 " + std::to_string(task.date) + " 的进程连续" +
                                  std::to_string(task.failed_attempts) + "次失败，本次运行跳过该日期");
            if (!replies_.send(DateReply{task.date, {}}))
                log("ERROR", "RESULT_SEND", "发送失败: sending on a disconnected channel");
        } else {
            requeue_.send(task);
        }
        return false;
    }

    void end_child() {
        slot_.end(*r_.manager, id_);
        log("INFO", "PROCESS_END", "共处理" + std::to_string(task_counter_) + "个任务");
        slot_.reset();
    }

private:
    const uint64_t id_;
    channel::Sender<DateReply> replies_;
    std::shared_ptr<const RunShared> run_;
    const RunShared& r_;
    channel::Receiver<DateTask> tasks_;
    channel::Sender<DateTask> requeue_;

    parallel::SupervisedChild slot_;
    proc::Child& child_ = slot_.child;
    int32_t task_counter_ = 0;
};

}  // namespace

void run_date_only_worker(uint64_t worker, channel::Sender<DateReply> replies, std::shared_ptr<const RunShared> run) {
    Worker(worker, std::move(replies), std::move(run)).run();
}

// ---- the collector -----------------------------------------------------------------------------

namespace {

// The date-only protocol: all records of a date come as one reply, progress
// is counted in dates, and the run ends with the last dispatched date's answer.
class DateCollecting {
public:
    using Item = DateReply;
    static constexpr bool kCreatesLogOnEveryRecord = false;

    explicit DateCollecting(const CollectorSetup& s) : s_(s) {}

    // A date's records enter the batch together, so an append never splits a date.
    // True once every dispatched date has been answered: no result can follow.
    bool take(Item&& reply, std::vector<backup::TaskResult>& batch) {
        ++answered_;
        const bool all_answered = answered_ >= s_.pending_dates;
        if (all_answered) s_.stop->store(true);
        collected_ += reply.results.size();
        for (backup::TaskResult& r : reply.results) batch.push_back(std::move(r));
        return all_answered;
    }
    uint64_t collected() const { return collected_; }
    uint64_t total() const { return s_.pending_dates; }

    std::string start_line() const { return "🔄 结果收集器启动..."; }
    std::string final_line(size_t n) const {
        return "\n[" + now_text() + "] 💾 保存最终剩余结果: " + std::to_string(n) + " 条";
    }
    std::string stats_line(uint64_t batches) const {
        return "📊 收集器: 总收集 " + std::to_string(collected_) + " 条记录，" + std::to_string(batches) + " 次备份";
    }

    void print_progress(uint64_t batches, double elapsed) const {
        const uint64_t total = s_.pending_dates;
        const uint64_t done = completed_dates();
        const double percent = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
        uint64_t remaining = 0;
        if (done > 0 && done < total)
            remaining = saturating_cast<uint64_t>(static_cast<double>(total - done) *
                                                  (elapsed / static_cast<double>(done)));
        char pct[32];
        std::snprintf(pct, sizeof pct, "%.1f", percent);
        std::string line = "\r[" + now_text() + "] 💾 第 " + std::to_string(batches) + " 次备份，已完成 " +
                           std::to_string(done) + "/" + std::to_string(total) + " 日期 (" + pct + "%), 已收集 " +
                           std::to_string(collected_) + " 条记录, 已用" +
                           parallel::hms_text(static_cast<uint64_t>(elapsed), "h", "m", "s") + ", 预计剩余" +
                           parallel::hms_text(remaining, "h", "m", "s");
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    nlohmann::json started_record() const {
        return {{"backup_batch_size", s_.backup_batch_size}, {"status", "started"}, {"total_dates", s_.pending_dates}};
    }
    nlohmann::json batch_record(uint64_t batches, double elapsed, double interval) const {
        return {{"batch", batches},       {"collected", collected_}, {"completed_dates", completed_dates()},
                {"elapsed", elapsed},     {"interval", interval},    {"total_dates", s_.pending_dates}};
    }

private:
    uint64_t completed_dates() const { return std::min(answered_, s_.pending_dates); }

    const CollectorSetup& s_;
    uint64_t answered_ = 0;
    uint64_t collected_ = 0;
};

}  // namespace

void run_collector(CollectorSetup setup) {
    DateCollecting protocol(setup);
    parallel::BatchRules rules{setup.backup_file,
                               setup.run_start,
                               setup.stop,
                               setup.restart_flag,
                               setup.backup_batch_size,
                               setup.task_timeout,
                               setup.restart_interval,
                               setup.progress_log,
                               setup.lost_results,
                               setup.save ? setup.save
                                          : parallel::backup_appender(setup.backup_file, setup.expected_result_length)};
    parallel::collect_in_batches(setup.replies, protocol, rules);
}

// ---- the run -----------------------------------------------------------------------------------

ResumePlan plan_resume(std::span<const int64_t> dates, const backup::TaskKeySet& stored) {
    boost::unordered_flat_set<int64_t> completed;
    for (const auto& key : stored) completed.insert(key.first);
    ResumePlan plan;
    plan.completed = completed.size();
    for (const int64_t d : dates)
        if (!completed.contains(d)) plan.pending.push_back(d);
    return plan;
}

namespace {

// One wake-up per worker waiting for a date: each leaves on seeing the stop flag.
void wake_workers(const RunShared& run, size_t workers) {
    channel::Sender<DateTask> wake = run.requeue;
    for (size_t i = 0; i < workers; ++i) wake.send(DateTask{});
}

}  // namespace

RunEnd run_date_only(RunConfig c) {
    parallel::remove_stale_child_scripts();
    c.n_jobs = parallel::started_worker_count(c.n_jobs, c.pending_dates.size());
    auto [task_tx, task_rx] = channel::unbounded<DateTask>();
    for (const int64_t d : c.pending_dates) task_tx.send(DateTask{d, 0});
    auto [reply_tx, reply_rx] = channel::unbounded<DateReply>();

    auto shared = std::make_shared<RunShared>();
    shared->tasks = task_rx;
    shared->requeue = task_tx;
    shared->stop = std::make_shared<std::atomic<bool>>(false);
    shared->restart_flag = std::make_shared<std::atomic<bool>>(false);
    shared->worker_count = std::make_shared<std::atomic<uint64_t>>(c.n_jobs);
    shared->manager = std::make_shared<parallel::WorkerMonitorManager>(
        parallel::capped_seconds(c.task_timeout), parallel::capped_seconds(c.health_check_interval), c.debug_monitor,
        parallel::MonitorStyle::DateOnly);
    shared->logger = c.logger;
    shared->function_code = std::move(c.function_code);
    shared->interpreter = std::move(c.interpreter);
    shared->expected_result_length = c.expected_result_length;
    task_tx.reset();
    task_rx.reset();
    const std::shared_ptr<const RunShared> run = shared;

    print_line(stamped("🚀 启动 " + std::to_string(c.n_jobs) + " 个worker处理 " +
                       std::to_string(c.pending_dates.size()) + " 个日期任务"));

    // The workers own the controller's handle on the result channel
    // together; the controller holds only a weak reference, so the channel
    // closes when the last worker leaves, and a raised count can start new
    // workers for as long as one is running.
    auto controller_replies = std::make_shared<channel::Sender<DateReply>>(reply_tx);
    std::weak_ptr<channel::Sender<DateReply>> controller_handle = controller_replies;

    auto start_worker = [run](uint64_t i, std::shared_ptr<channel::Sender<DateReply>> keepalive) {
        run->manager->add_worker(i);  // before the thread runs: the monitor never sees an empty table
        return parallel::GuardedThread::start([i, replies = *keepalive, keepalive, run]() mutable {
            try {
                run_date_only_worker(i, std::move(replies), run);
            } catch (...) {
                run->manager->remove_worker(i);
                throw;
            }
        });
    };
    auto handles_mutex = std::make_shared<std::mutex>();
    auto workers = std::make_shared<std::vector<parallel::GuardedThread>>();
    for (uint64_t i = 0; i < c.n_jobs; ++i) {
        parallel::GuardedThread w = start_worker(i, controller_replies);
        std::lock_guard lk(*handles_mutex);
        workers->push_back(std::move(w));
    }

    parallel::GuardedThread monitor = parallel::GuardedThread::start([manager = run->manager, restart = run->restart_flag, logger = c.logger] {
        parallel::worker_monitor_thread(manager, restart, logger);
    });

    std::optional<parallel::GuardedThread> controller;
    if (c.dynamic_njobs) {
        parallel::ControllerSetup setup;
        setup.control_path = c.backup_file + ".control";
        setup.all_done = run->stop;
        setup.target_n_jobs = run->worker_count;
        setup.current_n_jobs = c.n_jobs;
        setup.logger = c.logger;
        // The controller's own handle list stays empty: added workers go
        // to the driver's list, which is joined at the end.
        setup.handles_mutex = std::make_shared<std::mutex>();
        setup.worker_handles = std::make_shared<std::vector<std::thread>>();
        setup.start_worker = [start_worker, controller_handle, handles_mutex, workers,
                              stop = run->stop](uint64_t i) -> std::thread {
            std::shared_ptr<channel::Sender<DateReply>> keepalive = controller_handle.lock();
            if (!keepalive) {
                stop->store(true);  // every worker has left: the run is over, and so is the controller
                return {};
            }
            parallel::GuardedThread w = start_worker(i, std::move(keepalive));
            std::lock_guard lk(*handles_mutex);
            workers->push_back(std::move(w));
            return {};
        };
        controller = parallel::GuardedThread::start([setup = std::move(setup)]() mutable {
            parallel::njobs_controller_thread(std::move(setup));
        });
    }

    CollectorSetup cs;
    cs.replies = std::move(reply_rx);
    cs.backup_file = c.backup_file;
    cs.run_start = c.started;
    cs.stop = run->stop;
    cs.restart_flag = run->restart_flag;
    cs.pending_dates = c.pending_dates.size();
    cs.backup_batch_size = c.backup_batch_size;
    cs.task_timeout = c.task_timeout;
    cs.expected_result_length = c.expected_result_length;
    cs.restart_interval = c.restart_interval;
    cs.progress_log = c.progress_log;
    cs.save = std::move(c.save);
    const std::shared_ptr<std::atomic<uint64_t>> lost = cs.lost_results;
    auto collecting = std::make_shared<parallel::Countdown>();
    collecting->add();
    parallel::GuardedThread collector = parallel::GuardedThread::start([cs = std::move(cs), collecting]() mutable {
        struct Leave {
            parallel::Countdown& c;
            ~Leave() { c.leave(); }
        } leave{*collecting};
        run_collector(std::move(cs));
    });

    // Shutdown: the driver lets go of its sending ends, so that the result
    // channel closes with the last worker, and waits for the collector.
    reply_tx.reset();
    controller_replies.reset();
    const bool interrupted = !parallel::wait_unless_interrupted(*collecting, c.interrupted);
    if (interrupted) {
        // Ctrl-C: no further date is taken and no child restarted; the
        // children are stopped now, and the collector stores what came in
        // once the last worker has left.
        print_line(stamped("⚠️ 收到中断信号，正在停止所有worker..."));
        run->stop->store(true);
        const std::vector<std::shared_ptr<proc::ProcessHandle>> children = run->manager->recorded_children();
        wake_workers(*run, c.n_jobs);
        parallel::stop_children(children);
    }
    if (parallel::join_reporting(collector, "❌ 结果收集器异常: ")) {
        print_line(stamped("✅ 结果收集器已完成"));
        parallel::sync_to_disk(c.backup_file);
    }
    // The collector has ended: nothing more can be stored, so every thread
    // that still polls the stop flag may leave (the controller included);
    // workers waiting for a date are woken instead of noticing it later.
    run->stop->store(true);
    {
        std::lock_guard lk(*handles_mutex);
        wake_workers(*run, workers->size());
    }

    const std::string controller_failure = controller ? controller->join() : std::string();
    std::vector<parallel::GuardedThread> all_workers;
    {
        std::lock_guard lk(*handles_mutex);
        all_workers = std::move(*workers);
        workers->clear();
    }
    for (size_t i = 0; i < all_workers.size(); ++i)
        parallel::join_reporting(all_workers[i], "❌ Worker " + std::to_string(i) + " 异常: ");

    run->manager->should_stop.store(true);
    parallel::join_reporting(monitor, "❌ 监控线程异常: ");
    if (!controller_failure.empty()) parallel::eprint_line("❌ 控制线程异常: " + controller_failure);

    // Children still recorded (workers that failed unexpectedly).
    for (auto& p : run->manager->recorded_children()) parallel::terminate_process(*p);
    {
        std::lock_guard lk(run->manager->monitors_mutex);
        run->manager->monitors.clear();
    }
    {
        std::lock_guard lk(run->manager->stuck_mutex);
        run->manager->stuck_tasks.clear();
    }
    print_line("✅ 任务完成");
    return {interrupted, lost->load()};
}

}  // namespace korvanta::date_only
