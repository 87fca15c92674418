#include "screening/tail_v4_fulltest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/channel.hpp"
#include "core/child_process.hpp"
#include "core/file_paths.hpp"
#include "core/local_time.hpp"
#include "core/numeric.hpp"
#include "core/progress_output.hpp"
#include "error.hpp"

namespace korvanta::fulltest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long the run waits for a result before it looks at the idle limit
// and at the caller's stop.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

// A JSON string as RFC 8259 escapes it and no further (non-ASCII stays
// UTF-8; control characters take their short form or \u00xx).
std::string json_string(std::string_view s) { return nlohmann::json(s).dump(); }

// Writes `text` to standard output and flushes it; the system's error text
// when either fails.
std::optional<std::string> print_flushed(std::string_view text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    if (written && flushed) return std::nullopt;
    const int error = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    return proc::os_error_text(error);
}

std::string error_code_text(const std::error_code& ec) { return proc::os_error_text(ec.value()); }

using text::stdout_is_terminal;

// A progress line as standard output takes it (core/progress_output.hpp).
std::optional<std::string> print_progress(std::string_view line) {
    return print_flushed(text::progress_output(line, stdout_is_terminal()));
}

// The end of the progress display: a terminal's rewritten line is ended; in a
// file or a pipe every line already is.
void end_progress() { print_flushed(stdout_is_terminal() ? "\n" : ""); }

}  // namespace

// ---- keys, buckets, progress -------------------------------------------------------

std::string fulltest_task_key(std::string_view stage, int32_t gap, std::string_view factor_name) {
    std::string key;
    key.append(stage).append("_gap").append(std::to_string(gap)).push_back('_');
    for (const char ch : factor_name) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xc0) == 0x80) continue;  // a continuation byte: same character
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        key.push_back(kept ? ch : '_');
    }
    return key;
}

void increment_fulltest_bucket(BucketCounts& counts, std::string_view stage, int32_t gap) {
    const char* bucket = nullptr;
    if (gap == 5 && stage == "raw") bucket = "g5-raw";
    else if (gap == 5 && stage == "neu") bucket = "g5-neu";
    else if (gap == 1 && stage == "raw") bucket = "g1-raw";
    else if (gap == 1 && stage == "neu") bucket = "g1-neu";
    if (bucket) ++counts[bucket];
}

std::string fulltest_progress_line(uint64_t processed, uint64_t restored, uint64_t total,
                                   std::chrono::nanoseconds elapsed, const BucketCounts& counts,
                                   std::string_view time_text) {
    const uint64_t done = saturating_add(processed, restored);
    const double ratio = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    const int64_t ns = std::max<int64_t>(elapsed.count(), 0);
    const uint64_t elapsed_secs = static_cast<uint64_t>(ns / 1000000000);
    const double elapsed_value = static_cast<double>(elapsed_secs) + static_cast<double>(ns % 1000000000) / 1e9;
    const double estimate = elapsed_value / (ratio > 0 ? ratio : 1.0);
    const uint64_t remaining = estimate > elapsed_value ? saturating_cast<uint64_t>(estimate - elapsed_value) : 0;

    char percent[64];
    std::snprintf(percent, sizeof percent, "%.1f", ratio * 100.0);
    auto count_of = [&](const char* bucket) {
        const auto it = counts.find(bucket);
        return std::to_string(it == counts.end() ? 0 : it->second);
    };
    std::string line = "\r[";
    line.append(time_text).append("] Fulltest 进度 ").append(std::to_string(done)).append("/");
    line.append(std::to_string(total)).append(" (").append(percent).append("%)，已恢复 ");
    line.append(std::to_string(restored)).append(" 个，g5-raw ").append(count_of("g5-raw"));
    line.append("，g5-neu ").append(count_of("g5-neu")).append("，g1-raw ").append(count_of("g1-raw"));
    line.append("，g1-neu ").append(count_of("g1-neu")).append("，已用");
    line.append(timetext::hms_text(elapsed_secs, "h", "m", "s")).append("，预计剩余");
    line.append(timetext::hms_text(remaining, "h", "m", "s"));
    return line;
}

std::optional<std::string> render_fulltest_progress(uint64_t processed, uint64_t restored, uint64_t total,
                                                    Clock::time_point run_start, const BucketCounts& counts) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - run_start);
    const std::string line = fulltest_progress_line(processed, restored, total, elapsed, counts, timetext::now_text());
    if (std::optional<std::string> error = print_progress(line)) return "刷新 fulltest 进度失败: " + *error;
    return std::nullopt;
}

uint64_t fulltest_idle_limit(const char* value) {
    const std::optional<uint64_t> seconds = value ? parse_decimal_u64(value) : std::nullopt;
    return seconds && *seconds != 0 ? *seconds : kDefaultIdleLimitSecs;
}

// ---- tasks, configuration, markers ---------------------------------------------------

std::vector<std::string> unique_fulltest_names(const std::vector<std::string>& gap5,
                                               const std::vector<std::string>& gap1) {
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    for (const auto* list : {&gap5, &gap1})
        for (const std::string& name : *list)
            if (seen.insert(name).second) names.push_back(name);
    return names;
}

std::vector<TailV4FulltestTask> build_fulltest_tasks(const std::vector<std::string>& gap5,
                                                     const std::vector<std::string>& gap1) {
    const std::unordered_set<std::string_view> in5(gap5.begin(), gap5.end());
    const std::unordered_set<std::string_view> in1(gap1.begin(), gap1.end());
    std::vector<TailV4FulltestTask> tasks;
    auto add = [&](const std::string& name, const char* stage, int32_t gap) {
        tasks.push_back({fulltest_task_key(stage, gap, name), name, stage, gap});
    };
    for (const std::string& name : unique_fulltest_names(gap5, gap1)) {
        if (in5.count(name)) {
            add(name, "raw", 5);
            add(name, "neu", 5);
        }
        if (in1.count(name)) {
            add(name, "raw", 1);
            add(name, "neu", 1);
        }
    }
    return tasks;
}

std::string fulltest_worker_config_json(const FulltestTestParams& p, const std::vector<std::string>& factor_names) {
    std::string names = "[";
    for (size_t i = 0; i < factor_names.size(); ++i) {
        if (i > 0) names += ",";
        names += json_string(factor_names[i]);
    }
    names += "]";
    const std::pair<const char*, std::string> fields[] = {
        {"ver", json_string(p.ver)},
        {"temp_root", json_string(p.temp_root)},
        {"source_dir", json_string(p.source_dir)},
        {"factor_names", names},
        {"start_date", json_string(p.start_date)},
        {"backtest_start_date", json_string(p.backtest_start_date)},
        {"end_date", json_string(p.end_date)},
        {"style_data_path", json_string(p.style_data_path)},
        {"min_valid", std::to_string(p.min_valid)},
        {"index_name", json_string(p.index_name)},
    };
    std::string out = "{";
    for (const auto& [name, value] : fields) {
        if (out.size() > 1) out += ",";
        out.append("\"").append(name).append("\":").append(value);
    }
    out += "}";
    return out;
}

std::string fulltest_done_marker_text(const TailV4FulltestWorkerResult& reply) {
    return "{\n  \"factor_name\": " + json_string(reply.factor_name) + ",\n  \"gap\": " + std::to_string(reply.gap) +
           ",\n  \"stage\": " + json_string(reply.stage) + ",\n  \"task_key\": " + json_string(reply.task_key) + "\n}";
}

std::string fulltest_project_root() {
    const char* root = std::getenv("TAIL_V4_PROJECT_ROOT");
    if (root && *root) return root;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

// ---- one run ----------------------------------------------------------------------------

namespace {

fs::path marker_path(const fs::path& done_dir, const std::string& task_key) { return done_dir / (task_key + ".json"); }

// Writes the marker whole under its temporary name and moves it over the
// marker in one rename; the error text when a step fails. `swept` is the
// marker folder, swept once by the run.
std::optional<std::string> write_done_marker(const fs::path& done_dir, const TailV4FulltestWorkerResult& reply,
                                             const file_paths::SweptFolder& swept) {
    std::string text;
    try {
        text = fulltest_done_marker_text(reply);
    } catch (const std::exception& e) {
        return std::string("序列化 fulltest done 失败: ") + e.what();
    }
    const fs::path path = marker_path(done_dir, reply.task_key);
    try {
        file_paths::replace_with_bytes(path.string(), text, "写入 fulltest done 失败: ", &swept);
    } catch (const SystemError& e) {
        return "写入 fulltest done 失败: " + proc::os_error_text(e.error_number());
    } catch (const Error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// The workers of a run and what they share with it.
class WorkerSet {
public:
    explicit WorkerSet(std::deque<TailV4FulltestTask> tasks)
        : queue_(std::make_shared<FulltestTaskQueue>(std::move(tasks))),
          stop_(std::make_shared<std::atomic<bool>>(false)),
          pids_(std::make_shared<WorkerPidRegistry>()) {}
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;
    // Left by an unexpected exception: no worker or child outlives the run.
    ~WorkerSet() {
        stop_->store(true);
        pids_->kill_all();
        join();
    }

    // Starts `count` workers numbered from 0; returns the receiving end of
    // their results, which reports closed once every worker has ended.
    channel::Receiver<FulltestMessage> start(size_t count, const FulltestRunOptions& o, const std::string& config) {
        auto ends = channel::unbounded<FulltestMessage>();
        channel::Sender<FulltestMessage>& sender = ends.first;
        const std::string root = fulltest_project_root();
        try {
            for (size_t i = 0; i < count; ++i) {
                threads_.emplace_back([i, queue = queue_, sender, stop = stop_, pids = pids_, python = o.python_path,
                                       config, verbose = o.verbose, root]() mutable {
                    try {
                        run_tail_v4_fulltest_worker_process(i, std::move(queue), std::move(sender), std::move(stop),
                                                            std::move(pids), std::move(python), std::move(config),
                                                            verbose, std::move(root));
                    } catch (...) {
                        // An internal failure ends this worker alone; its child is already reaped.
                    }
                });
            }
        } catch (const std::system_error& e) {
            // A limit of the system, not a fault of the module: the call's own error.
            sender.reset();
            fail("启动 fulltest worker 线程失败: worker " + std::to_string(threads_.size()) + ": " +
                 proc::os_error_text(e.code().value()));
        }
        return std::move(ends.second);
    }

    // The normal exit: the workers end by themselves once the queue is empty.
    void finish() {
        join();
        end_progress();
    }

    // The failure exit: stop flag, SIGKILL to every registered child, wait
    // for every worker, then the error.
    [[noreturn]] void fail(const Error& error) {
        stop_->store(true);
        pids_->kill_all();
        join();
        end_progress();
        throw error;
    }
    [[noreturn]] void fail(std::string text) { fail(Error(ErrorKind::Runtime, std::move(text))); }

    // The caller's stop: ends as the failure exit does, without an error of the run's.
    [[noreturn]] void stop_for_caller() {
        stop_->store(true);
        pids_->kill_all();
        join();
        end_progress();
        throw FulltestStopped{};
    }

private:
    void join() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

    std::shared_ptr<FulltestTaskQueue> queue_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<WorkerPidRegistry> pids_;
    std::vector<std::thread> threads_;
};

}  // namespace

FulltestRunSummary run_fulltest_queue(const FulltestRunOptions& o) {
    if (o.fulltest_jobs == 0) throw_value("fulltest_jobs 必须大于 0");
    // The system would read these only up to a NUL: another directory to
    // delete, another program to start.
    for (const auto& [name, text] : {std::pair{"cache_root", &o.cache_root}, std::pair{"python_path", &o.python_path}})
        if (text->find('\0') != std::string::npos)
            throw_value("argument '" + std::string(name) + "': embedded null byte");
    const auto run_start = Clock::now();
    const fs::path recovery = fs::path(o.cache_root) / "postprocess_fulltest";
    const fs::path done_dir = recovery / "done";
    std::error_code ec;
    // Only folders are taken (and, without resume, removed) on the way to
    // the done markers: anything else there is refused untouched.
    (void)file_paths::folder_or_missing(done_dir.string(), "创建 fulltest done 目录失败: ");
    if (!o.resume && proc::path_exists(recovery.string())) {
        fs::remove_all(recovery, ec);
        if (ec) throw_runtime("删除旧 fulltest 恢复目录失败: " + error_code_text(ec));
    }
    ec = file_paths::make_folders(done_dir.string());
    if (ec) throw_runtime("创建 fulltest done 目录失败: " + error_code_text(ec));

    const std::vector<TailV4FulltestTask> tasks = build_fulltest_tasks(o.gap5_selected, o.gap1_selected);
    const uint64_t total = tasks.size();
    FulltestRunSummary summary;
    std::deque<TailV4FulltestTask> pending_tasks;
    for (const TailV4FulltestTask& task : tasks) {
        if (o.resume && proc::path_exists(marker_path(done_dir, task.task_key).string())) {
            ++summary.restored;
            increment_fulltest_bucket(summary.bucket_counts, task.stage, task.gap);
        } else {
            pending_tasks.push_back(task);
        }
    }
    const uint64_t pending = pending_tasks.size();
    if (auto error = print_progress("\r[" + timetext::now_text() + "] Fulltest 启动，待处理 " + std::to_string(pending) +
                                   "/" + std::to_string(total) + " 个任务，已恢复 " +
                                   std::to_string(summary.restored) + " 个"))
        throw_runtime("刷新 fulltest 启动进度失败: " + *error);

    if (pending == 0) {
        if (auto error = render_fulltest_progress(0, summary.restored, total, run_start, summary.bucket_counts))
            throw_runtime(*error);
        end_progress();
        return summary;
    }

    std::string config;
    try {
        config = fulltest_worker_config_json(o.params, unique_fulltest_names(o.gap5_selected, o.gap1_selected));
    } catch (const std::exception& e) {
        throw_runtime(std::string("序列化 worker 配置失败: ") + e.what());
    }

    // One pass over the marker folder for the leftovers of the markers this run writes.
    std::vector<std::string> markers;
    for (const TailV4FulltestTask& task : pending_tasks)
        markers.push_back(marker_path(done_dir, task.task_key).filename().string());
    const file_paths::SweptFolder marker_folder(done_dir.string(), file_paths::kReplaceTempInfix, markers);
    auto stopped = [&] { return o.stop && o.stop->load(); };
    if (stopped()) throw FulltestStopped{};
    remove_stale_fulltest_script_folders();
    WorkerSet workers(std::move(pending_tasks));
    channel::Receiver<FulltestMessage> results = workers.start(std::min(pending, o.fulltest_jobs), o, config);
    const uint64_t idle_limit = fulltest_idle_limit(std::getenv(kIdleLimitVariable));
    auto last_progress = Clock::now();
    while (summary.processed < pending) {
        // Before each result: what arrives after the stop (a killed child's
        // failure among it) is not the run's.
        if (stopped()) workers.stop_for_caller();
        channel::Received<FulltestMessage> got = results.recv_timeout(kWaitSlice);
        if (got.status == channel::RecvStatus::Disconnected) workers.fail("fulltest worker 通道提前关闭");
        if (got.status == channel::RecvStatus::Timeout) {
            const auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_progress);
            if (static_cast<uint64_t>(std::max<int64_t>(idle.count(), 0)) >= idle_limit)
                workers.fail("fulltest 超过 " + std::to_string(idle_limit) + " 秒无进度，已强制终止 worker");
            continue;
        }
        if (std::string* text = std::get_if<std::string>(&*got.value)) workers.fail(std::move(*text));
        const auto& reply = std::get<TailV4FulltestWorkerResult>(*got.value);
        if (auto error = write_done_marker(done_dir, reply, marker_folder)) workers.fail(std::move(*error));
        last_progress = Clock::now();
        increment_fulltest_bucket(summary.bucket_counts, reply.stage, reply.gap);
        ++summary.processed;
        if (auto error = render_fulltest_progress(summary.processed, summary.restored, total, run_start,
                                                  summary.bucket_counts))
            workers.fail(std::move(*error));
    }
    workers.finish();
    return summary;
}

}  // namespace korvanta::fulltest
