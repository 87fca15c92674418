// Process mode: one communication thread per worker slot, each owning one
// external worker process at a time, and one sink thread that writes every
// result.

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "error.hpp"

#include "core/channel.hpp"
#include "core/child_process.hpp"
#include "core/pool.hpp"
#include "factors/factor_pipeline.hpp"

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

struct SlotShared {
    std::atomic<size_t> live_slots{0};
};

class Slot {
public:
    Slot(size_t index, std::optional<size_t> core_index, const std::string& worker_path, const RunOptions& options,
         SlotShared& shared, channel::Receiver<Task> tasks, channel::Sender<backup::TaskResult> results)
        : index_(index), core_index_(core_index), worker_path_(worker_path), options_(options), shared_(shared),
          tasks_(std::move(tasks)), results_(std::move(results)) {}

    // Serves until the queue is empty or the slot gives up, then lets go of
    // its ends of both channels.
    void run() {
        serve_slot();
        tasks_ = {};
        results_ = {};
    }

private:
    void serve_slot() {
        unsigned failures = 0;
        while (true) {
            std::optional<proc::Child> child = start_worker();
            if (!child) {
                if (++failures >= kMaxStartFailures) return give_up(failures);
                std::this_thread::sleep_for(std::chrono::seconds(3));
                continue;
            }
            if (!handshake(*child)) {
                kill_and_reap(*child);
                if (++failures >= kMaxStartFailures) return give_up(failures);
                continue;
            }
            failures = 0;
            if (serve(*child)) return;  // queue done, worker shut down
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
        try {
            return proc::spawn_child(spawn);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "⚠️ worker%zu spawn 失败: %s, 3秒后重试\n", index_, e.what());
            return std::nullopt;
        }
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

    void put(backup::TaskResult r) { results_.send(std::move(r)); }  // dropped once the sink is gone

    // Serves tasks until the queue is empty (true) or the worker failed (false).
    bool serve(proc::Child& child) {
        const uint64_t n = options_.rows.expected_result_length;
        while (auto task = tasks_.recv()) {
            auto& [date, code] = *task;
            std::string error;
            if (!ipc_write(*writer_, TaskRequest{date, code}, error)) {
                put(failure_record(date, code, n));
                kill_and_reap(child);
                return false;
            }
            auto answer = ipc_read_result(*reader_, error);
            if (!answer || std::holds_alternative<ReadyMessage>(*answer)) {
                std::fprintf(stderr, "⚠️ worker%zu IPC 错误，重启中...\n", index_);
                put(failure_record(date, code, n));
                kill_and_reap(child);
                return false;
            }
            if (auto* r = std::get_if<backup::TaskResult>(&*answer)) {
                put(std::move(*r));
            } else {
                const auto& e = std::get<ErrorMessage>(*answer);
                std::fprintf(stderr, "⚠️ worker%zu 计算错误 [%lld,%s]: %s\n", index_, static_cast<long long>(e.date),
                             e.code.c_str(), e.message.c_str());
                put(failure_record(e.date, e.code, n));
            }
        }
        std::string error;
        ipc_write(*writer_, ShutdownMessage{}, error);
        reap(*child.process);
        return true;
    }

    // The slot stops; the last slot to stop answers every remaining task
    // with its failure record, so that the run ends.
    void give_up(unsigned failures) {
        std::fprintf(stderr, "⚠️ worker%zu 启动失败 %u 次，放弃该槽位\n", index_, failures);
        if (shared_.live_slots.fetch_sub(1) != 1) return;
        while (auto task = tasks_.recv())
            put(failure_record(task->first, task->second, options_.rows.expected_result_length));
    }

    size_t index_;
    std::optional<size_t> core_index_;
    const std::string& worker_path_;
    const RunOptions& options_;
    SlotShared& shared_;
    channel::Receiver<Task> tasks_;
    channel::Sender<backup::TaskResult> results_;
    std::optional<FrameWriter> writer_;
    std::optional<FrameReader> reader_;
};

void sink_thread(channel::Receiver<backup::TaskResult> rx, Progress& progress, const RunSink& sink,
                 size_t batch_size, WriteFailures& failures) {
    std::vector<backup::TaskResult> batch;
    batch.reserve(batch_size);
    auto last_write = Clock::now();
    while (auto r = rx.recv()) {
        batch.push_back(std::move(*r));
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

}  // namespace

std::optional<std::string> locate_worker_binary() {
    if (const char* env = std::getenv(kWorkerBinVariable); env && *env && entry_exists(env)) return std::string(env);
    if (auto folder = own_folder()) {
        const std::string path = *folder + "/" + kWorkerFileName;
        if (entry_exists(path)) return path;
    }
    return std::nullopt;
}

uint64_t run_multiprocess_v2(const std::vector<Task>& tasks, const RunOptions& options, const RunSink& sink,
                             const std::string& worker_path, WriteFailures& failures) {
    const auto start = Clock::now();
    auto progress = std::make_shared<Progress>();
    SlotShared shared;
    auto [task_tx, task_rx] = channel::unbounded<Task>();
    for (const Task& t : tasks) task_tx.send(t);
    task_tx = {};
    auto [result_tx, result_rx] = channel::bounded<backup::TaskResult>(std::max<size_t>(1, 2 * options.n_jobs));
    const std::vector<int> cores = options.bind_cores ? available_cores() : std::vector<int>{};
    shared.live_slots = options.n_jobs;

    // The sink starts first, so that the slots already running when a later
    // thread cannot be created can still hand over their results.
    std::thread sink_worker(sink_thread, result_rx, std::ref(*progress), std::cref(sink), options.backup_batch_size,
                            std::ref(failures));
    result_rx = {};
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::thread> threads;
    std::thread monitor;
    try {
        for (size_t i = 0; i < options.n_jobs; ++i) {
            std::optional<size_t> core;
            if (!cores.empty()) core = i % cores.size();
            slots.push_back(std::make_unique<Slot>(i, core, worker_path, options, shared, task_rx, result_tx));
            threads.emplace_back([slot = slots.back().get()] { slot->run(); });
        }
        monitor = spawn_progress_monitor(progress, tasks.size(), start, options.backup_batch_size);
    } catch (const std::system_error& e) {
        result_tx = {};
        task_rx = {};
        if (slots.size() > threads.size()) slots.pop_back();  // never ran: let go of its channel ends
        for (auto& t : threads) t.join();
        slots.clear();
        sink_worker.join();
        throw_internal(std::string("创建通信线程失败: ") + e.what());
    }
    result_tx = {};  // the channel closes when the last slot lets go of it
    task_rx = {};
    for (auto& t : threads) t.join();
    sink_worker.join();
    monitor.join();

    const double elapsed = seconds_since(start);
    const uint64_t done = progress->done_count.load();
    std::printf("✅ [多进程] 完成 %llu 任务, 总用时 %.1fs, 平均速度 %.1f 任务/秒\n", static_cast<unsigned long long>(done),
                elapsed, static_cast<double>(done) / elapsed);
    std::fflush(stdout);
    return done;
}

}  // namespace korvanta::factors
