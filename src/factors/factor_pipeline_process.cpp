// Process mode: one communication thread per worker slot, each owning one
// external worker process at a time, and one sink thread that writes every
// result.

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "error.hpp"

#include "core/channel.hpp"
#include "core/child_process.hpp"
#include "core/pool.hpp"
#include "factors/factor_pipeline.hpp"
#include "runner/parallel_computing/guarded_thread.hpp"

namespace korvanta::factors {

namespace {

bool entry_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The folder of the shared object this code is linked into (the extension).
std::optional<std::string> own_folder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&own_folder), &info) == 0 || !info.dli_fname) return std::nullopt;
    std::error_code ec;
    const auto path = std::filesystem::absolute(info.dli_fname, ec);
    if (ec) return std::nullopt;
    return path.parent_path().string();
}

// Waits for a child to end; the child has been signalled or told to stop.
void reap(proc::ProcessHandle& p) {
    while (p.poll().state == proc::PollState::Running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void kill_and_reap(proc::Child& child) {
    child.stdin_fd.close();
    child.stdout_fd.close();
    child.process->signal(SIGKILL);
    reap(*child.process);
}

// A task and the number of its workers that failed on it.
struct QueuedTask {
    Task task;
    unsigned failed_attempts = 0;
};

// The tasks of a process-mode run. A slot takes one task at a time and then
// either finishes it or gives it back; a slot that finds the queue empty
// waits while other slots hold tasks (one of them may come back), and the
// queue is over once no task is queued or held, or when the run stops.
class TaskQueue {
public:
    explicit TaskQueue(const std::vector<Task>& tasks) {
        for (const Task& t : tasks) queued_.push_back({t, 0});
    }

    // The next task, or none once the queue is over.
    std::optional<QueuedTask> take() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return stopped_ || !queued_.empty() || held_ == 0; });
        if (stopped_ || queued_.empty()) return std::nullopt;
        QueuedTask t = std::move(queued_.front());
        queued_.pop_front();
        ++held_;
        return t;
    }
    // A taken task has its result.
    void finish() { change([&] { --held_; }); }
    // A taken task goes back to the front, for the next worker.
    void give_back(QueuedTask t) {
        change([&] {
            --held_;
            queued_.push_front(std::move(t));
        });
    }
    void stop() { change([&] { stopped_ = true; }); }
    bool stopped() {
        std::lock_guard lk(m_);
        return stopped_;
    }
    // Waits up to `limit`; false when the run stopped meanwhile.
    bool pause_unless_stopped(std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        return !cv_.wait_for(lk, limit, [&] { return stopped_; });
    }

private:
    template <class Change>
    void change(Change c) {
        {
            std::lock_guard lk(m_);
            c();
        }
        cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<QueuedTask> queued_;
    size_t held_ = 0;
    bool stopped_ = false;
};

// A task's row on its way to the sink, and why it failed (empty when it
// succeeded).
struct TaskOutcome {
    backup::TaskResult row;
    std::string failure;
};

struct SlotShared {
    explicit SlotShared(const std::vector<Task>& tasks) : queue(tasks) {}
    TaskQueue queue;
    ThreadFailure thread_failure;
    std::atomic<size_t> live_slots{0};
    interruption::RunWatch watch;

    // The running workers, so that a stop reaches each of them at once.
    void add_worker(const std::shared_ptr<proc::ProcessHandle>& p) {
        std::lock_guard lk(workers_mutex);
        workers.push_back(p);
    }
    void remove_worker(const std::shared_ptr<proc::ProcessHandle>& p) {
        std::lock_guard lk(workers_mutex);
        std::erase(workers, p);
    }
    std::vector<std::shared_ptr<proc::ProcessHandle>> running_workers() {
        std::lock_guard lk(workers_mutex);
        return workers;
    }
    // Stopping: no task is handed out any more, and the workers are told
    // (SIGTERM, then SIGKILL). A worker started after this sees the stop
    // itself, once it is registered.
    void stop() {
        queue.stop();
        interruption::stop_children(running_workers());
    }
    // True once the run stops; a SIGTERM or SIGHUP noted for the run counts
    // at once, so that a worker that the same signal ended is not restarted.
    bool stopping() { return queue.stopped() || interruption::TerminationSignals::received() != 0; }

private:
    std::mutex workers_mutex;
    std::vector<std::shared_ptr<proc::ProcessHandle>> workers;
};

class Slot {
public:
    Slot(size_t index, std::optional<size_t> core_index, const std::string& worker_path, const RunOptions& options,
         SlotShared& shared, channel::Sender<TaskOutcome> results)
        : index_(index), core_index_(core_index), worker_path_(worker_path), options_(options), shared_(shared),
          results_(std::move(results)) {}

    // Serves until the queue is over, the run stops or the slot gives up,
    // then lets go of its end of the result channel.
    void run() {
        // A slot that fails stops the run: its worker is stopped with the others.
        if (!shared_.thread_failure.ran([&] { serve_slot(); })) shared_.stop();
        results_ = {};
    }

private:
    void serve_slot() {
        unsigned failures = 0;
        while (!shared_.stopping()) {
            std::optional<proc::Child> child = start_worker();
            if (!child) {
                if (shared_.stopping()) return;
                if (++failures >= kMaxStartFailures) return give_up(failures);
                if (!shared_.queue.pause_unless_stopped(std::chrono::seconds(3))) return;
                continue;
            }
            if (!handshake(*child)) {
                end_worker(*child, true);
                if (shared_.stopping()) return;
                if (++failures >= kMaxStartFailures) return give_up(failures);
                continue;
            }
            failures = 0;
            if (serve(*child)) return;  // queue over, worker shut down
        }
    }

    std::optional<proc::Child> start_worker() {
        proc::SpawnOptions spawn;
        // A bare name would be looked up in PATH; the located path is a file.
        spawn.program = worker_path_.find('/') == std::string::npos ? "./" + worker_path_ : worker_path_;
        spawn.inherit_stderr = true;
        spawn.extra_env = {{pool::kThreadCountVariable, "1"},
                           {"OMP_NUM_THREADS", "1"},
                           {"OPENBLAS_NUM_THREADS", "1"},
                           {"MKL_NUM_THREADS", "1"}};
        if (core_index_) spawn.extra_env.emplace_back(kCoreAffinityVariable, std::to_string(*core_index_));
        std::optional<proc::Child> child;
        try {
            child = proc::spawn_child(spawn);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "⚠️ worker%zu spawn 失败: %s, 3秒后重试\n", index_, e.what());
            return std::nullopt;
        }
        shared_.add_worker(child->process);
        // Started as the run stopped, after the stop reached the workers.
        if (shared_.stopping()) {
            end_worker(*child, true);
            return std::nullopt;
        }
        replies_ = 0;
        return child;
    }

    // Kills (or, after a shutdown message, waits for) the worker and reaps it.
    void end_worker(proc::Child& child, bool kill) {
        if (kill) kill_and_reap(child);
        else reap(*child.process);
        shared_.remove_worker(child.process);
    }

    bool handshake(proc::Child& child) {
        writer_.emplace(child.stdin_fd.get());
        reader_.emplace(child.stdout_fd.get());
        const RowConfig& rows = options_.rows;
        std::string error;
        const InitMessage init{pipeline_name(rows.pipeline), rows.params, rows.trading_days,
                               rows.expected_result_length};
        if (!ipc_write(*writer_, init, error)) return false;
        const auto answer = ipc_read_result(*reader_, error);
        return answer && std::holds_alternative<ReadyMessage>(*answer);
    }

    // Dropped once the sink is gone.
    void put(backup::TaskResult r, std::string failure = {}) { results_.send({std::move(r), std::move(failure)}); }
    void put_failure(const Task& task, std::string failure) {
        put(failure_record(task.first, task.second, options_.rows.expected_result_length), std::move(failure));
    }

    // Serves tasks until the queue is over (true) or the worker failed or
    // was stopped (false).
    bool serve(proc::Child& child) {
        const uint64_t n = options_.rows.expected_result_length;
        while (auto queued = shared_.queue.take()) {
            const auto& [date, code] = queued->task;
            std::string error;
            if (!ipc_write(*writer_, TaskRequest{date, code}, error)) {
                // A worker that answered before may have ended while idle:
                // the task is not to blame then.
                worker_failed(child, std::move(*queued), replies_ == 0, false);
                return false;
            }
            auto answer = ipc_read_result(*reader_, error);
            if (!answer || std::holds_alternative<ReadyMessage>(*answer)) {
                worker_failed(child, std::move(*queued), true, true);
                return false;
            }
            ++replies_;
            if (auto* r = std::get_if<backup::TaskResult>(&*answer)) {
                put(std::move(*r));
            } else if (auto* f = std::get_if<FailedRowMessage>(&*answer)) {
                put(failure_record(f->date, f->code, n), std::move(f->reason));
            } else {
                auto& e = std::get<ErrorMessage>(*answer);
                std::fprintf(stderr, "⚠️ worker%zu 计算错误 [%lld,%s]: %s\n", index_, static_cast<long long>(e.date),
                             e.code.c_str(), e.message.c_str());
                put_failure({e.date, e.code}, std::move(e.message));
            }
            shared_.queue.finish();
        }
        std::string error;
        ipc_write(*writer_, ShutdownMessage{}, error);
        end_worker(child, shared_.stopping());
        return !shared_.stopping();
    }

    // The worker died or garbled its answer during a task: killed, and the
    // task handed out again, unless this was its last attempt (a NaN row,
    // said on standard error) or the run stops (its worker was stopped: the
    // task stays unstored, for a resume).
    void worker_failed(proc::Child& child, QueuedTask queued, bool counts, bool seen_on_reading) {
        end_worker(child, true);
        if (shared_.stopping()) {
            shared_.queue.give_back(std::move(queued));
            return;
        }
        if (seen_on_reading) std::fprintf(stderr, "⚠️ worker%zu IPC 错误，重启中...\n", index_);
        if (counts && ++queued.failed_attempts >= kMaxTaskAttempts) {
            const auto& [date, code] = queued.task;
            std::fprintf(stderr, "❌ 任务(date=%lld, code=%s) 的 worker 进程连续%u次失败，结果记为NaN\n",
                         static_cast<long long>(date), code.c_str(), queued.failed_attempts);
            put_failure(queued.task, "its worker process failed " + std::to_string(queued.failed_attempts) + " times");
            shared_.queue.finish();
            return;
        }
        shared_.queue.give_back(std::move(queued));
    }

    // The slot stops; the last slot to stop answers every remaining task
    // with its failure record, so that the run ends.
    void give_up(unsigned failures) {
        std::fprintf(stderr, "⚠️ worker%zu 启动失败 %u 次，放弃该槽位\n", index_, failures);
        if (shared_.live_slots.fetch_sub(1) != 1) return;
        const std::string failure = "no worker process could be started or answered the handshake (" +
                                    worker_path_ + ")";
        while (auto queued = shared_.queue.take()) {
            put_failure(queued->task, failure);
            shared_.queue.finish();
        }
    }

    size_t index_;
    std::optional<size_t> core_index_;
    const std::string& worker_path_;
    const RunOptions& options_;
    SlotShared& shared_;
    channel::Sender<TaskOutcome> results_;
    std::optional<FrameWriter> writer_;
    std::optional<FrameReader> reader_;
    uint64_t replies_ = 0;  // answers of the current worker
};

void write_outcomes(channel::Receiver<TaskOutcome>& rx, Progress& progress, const RunSink& sink, size_t batch_size,
                    WriteFailures& failures, FailedRowGate& gate) {
    std::vector<backup::TaskResult> batch;
    batch.reserve(batch_size);
    auto last_write = Clock::now();
    while (auto r = rx.recv()) {
        gate.pass(std::move(r->row), r->failure, batch);
        progress.done_count.fetch_add(1);
        if (batch.size() >= batch_size) {
            sink.append(batch, failures);
            batch.clear();
            progress.add_batch_seconds(seconds_since(last_write));
            last_write = Clock::now();
        }
    }
    sink.append(batch, failures);
}

// The only writer of the run's sink; one that fails stops the run.
void sink_thread(channel::Receiver<TaskOutcome> rx, Progress& progress, const RunSink& sink, size_t batch_size,
                 WriteFailures& failures, FailedRowGate& gate, SlotShared& shared) {
    if (shared.thread_failure.ran([&] { write_outcomes(rx, progress, sink, batch_size, failures, gate); })) return;
    rx = {};
    shared.stop();
}

}  // namespace

std::optional<std::string> locate_worker_binary() {
    if (const char* env = std::getenv(kWorkerBinVariable); env && *env && entry_exists(env)) return std::string(env);
    if (auto folder = own_folder()) {
        const std::string path = *folder + "/" + kWorkerFileName;
        if (entry_exists(path)) return path;
    }
    return std::nullopt;
}

RunEnd run_multiprocess_v2(const std::vector<Task>& tasks, const RunOptions& options, const RunSink& sink,
                           const std::string& worker_path, WriteFailures& failures,
                           const interruption::InterruptCheck& interrupted) {
    const auto start = Clock::now();
    auto progress = std::make_shared<Progress>();
    SlotShared shared(tasks);
    auto [result_tx, result_rx] = channel::bounded<TaskOutcome>(std::max<size_t>(1, 2 * options.n_jobs));
    // The sink thread's.
    FailedRowGate gate(options.rows.expected_result_length, parallel::SuccessRule(options.success_stored));
    const std::vector<int> cores = options.bind_cores ? available_cores() : std::vector<int>{};
    shared.live_slots = options.n_jobs;

    // The sink starts first, so that the slots already running when a later
    // thread cannot be created can still hand over their results.
    std::thread sink_worker;
    try {
        sink_worker = std::thread(sink_thread, result_rx, std::ref(*progress), std::cref(sink),
                                  options.backup_batch_size, std::ref(failures), std::ref(gate), std::ref(shared));
    } catch (const std::system_error& e) {
        throw_runtime(std::string("创建写入线程失败: ") + e.what());
    }
    result_rx = {};
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::thread> threads;
    threads.reserve(options.n_jobs);
    std::thread monitor;
    // Every way out, unwinding included: the workers are stopped and each
    // thread joined, the sink's last (its channel closes with the slots).
    const parallel::OnScopeExit joined([&] {
        result_tx = {};
        if (threads.size() < slots.size()) slots.pop_back();  // never ran: let go of its channel end
        shared.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        slots.clear();
        if (sink_worker.joinable()) sink_worker.join();
        progress->stopped.store(true);
        if (monitor.joinable()) monitor.join();
    });
    try {
        for (size_t i = 0; i < options.n_jobs; ++i) {
            std::optional<size_t> core;
            if (!cores.empty()) core = i % cores.size();
            slots.push_back(std::make_unique<Slot>(i, core, worker_path, options, shared, result_tx));
            threads.push_back(interruption::start_watched_thread(shared.watch, [slot = slots.back().get()] { slot->run(); }));
        }
        monitor = spawn_progress_monitor(progress, tasks.size(), start, options.backup_batch_size);
    } catch (const std::system_error& e) {
        throw_runtime(std::string("创建通信线程失败: ") + e.what());  // what runs is stopped and joined
    }
    result_tx = {};  // the channel closes when the last slot lets go of it
    RunEnd end;
    end.interrupted = interrupted_while_waiting(shared.watch, interrupted);
    if (end.interrupted) shared.stop();
    for (auto& t : threads) t.join();
    sink_worker.join();
    progress->stopped.store(true);
    monitor.join();

    end.done = progress->done_count.load();
    end.count(gate);
    end.thread_failure = shared.thread_failure.first();
    // A run in which nothing succeeded, or that a failed thread ended, is the
    // caller's RuntimeError, not a success.
    if (end.interrupted || end.thread_failure || end.nothing_succeeded(tasks.size())) return end;
    const double elapsed = seconds_since(start);
    std::printf("✅ [多进程] 完成 %llu 任务, 总用时 %.1fs, 平均速度 %.1f 任务/秒\n",
                static_cast<unsigned long long>(end.done), elapsed, static_cast<double>(end.done) / elapsed);
    std::fflush(stdout);
    return end;
}

}  // namespace korvanta::factors
