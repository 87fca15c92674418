// The result collector of the queue and date-only runners and its progress log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_reader.hpp"
#include "backup/backup_writer.hpp"
#include "core/channel.hpp"
#include "runner/parallel_computing/run_state.hpp"
#include "runner/parallel_computing/success_rule.hpp"
#include "runner/parallel_computing/text.hpp"

namespace korvanta::parallel {

// Appends one batch; returns the error text on failure.
using SaveBatch = std::function<std::optional<std::string>(std::span<const backup::TaskResult>)>;

// What a run's collector needs: where and how batches are appended, and the
// flags it raises.
struct CollectorSetup {
    channel::Receiver<Answer> answers;
    std::string backup_file;  // the progress log lies beside it
    Clock::time_point run_start;
    // Raised when every dispatched task has been answered and at the idle limit.
    std::shared_ptr<std::atomic<bool>> all_done;
    std::shared_ptr<std::atomic<bool>> restart_flag;
    uint64_t total_tasks = 0;  // dispatched tasks (dates for the date-only runner), duplicates counted
    uint64_t backup_batch_size = 5000;
    // Values per row: the rows of failed tasks are written as this many NaN values.
    uint64_t expected_result_length = 0;
    // The backup already holds a success: failed tasks are stored from the
    // start (SuccessRule).
    bool success_stored = false;
    uint64_t task_timeout = 120;
    uint64_t restart_interval = 200;
    bool progress_log = false;
    // Results lost because an append failed twice, and the first such
    // append's error.
    std::shared_ptr<std::atomic<uint64_t>> lost_results = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::string> lost_error = std::make_shared<std::string>();
    // Answers received, for the caller's report.
    std::shared_ptr<std::atomic<uint64_t>> answered = std::make_shared<std::atomic<uint64_t>>(0);
    // Results appended to the backup.
    std::shared_ptr<std::atomic<uint64_t>> stored_results = std::make_shared<std::atomic<uint64_t>>(0);
    // Answers of tasks that succeeded.
    std::shared_ptr<std::atomic<uint64_t>> succeeded = std::make_shared<std::atomic<uint64_t>>(0);
    // The backup append.
    SaveBatch save;
    // Whether work is under way within its limits at a moment (a task
    // within its time-out on a ready child, a child within its start-up
    // limit): the idle limit does not run meanwhile. None: never.
    std::function<bool(Clock::time_point)> work_under_way;
    // The clock of the idle limit, and how often it is looked at.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    Clock::duration idle_poll = std::chrono::seconds(1);
    // Raised when the collector gave up at its idle limit.
    std::shared_ptr<std::atomic<bool>> gave_up = std::make_shared<std::atomic<bool>>(false);
};

// Appends one progress-log line: `record` with "ts" (local time with
// milliseconds) added, in compact form with its keys in ascending byte order
// (nlohmann's objects are ordered maps). Creates the file only with `create`;
// a file that cannot be opened or written is skipped silently.
void append_progress_record(const std::string& path, nlohmann::json record, bool create = true);

// Flushes a run's backup to disk (fsync), the header's last counts
// included. Returns the failure (backup::sync_failure_text, naming the file)
// when it cannot be opened or synced; a file that is not there (the run
// stored nothing) has nothing to sync.
std::optional<std::string> sync_to_disk(const std::string& path);

// max(180, task_timeout + 60) seconds, the sum saturating.
uint64_t collector_idle_limit_seconds(uint64_t task_timeout);

// The queue runner's collector: one result per task, progress counted in
// batches; it ends when the last worker has left.
void run_result_collector(CollectorSetup setup);

// The collector's idle limit: it runs only while no result arrives and no
// work is under way within its limits, so that a long task within its
// time-out, or a slow start within the start-up limit, is never given up on.
class IdleLimit {
public:
    IdleLimit(Clock::duration limit, Clock::time_point now) : limit_(limit), since_(now) {}
    // A result arrived, or work is under way.
    void progress(Clock::time_point now) { since_ = now; }
    bool reached(Clock::time_point now) const { return now - since_ >= limit_; }

private:
    Clock::duration limit_;
    Clock::time_point since_;
};

// The collectors' wait for the next item (a result, a date's records). When
// nothing is queued it lingers a moment first, so that items arriving
// together wake the collector once, not each. At the idle limit it prints
// "⏰ 收集器: {idle}秒未收到新结果，自动退出 (已收集 {collected}/{total})" and
// raises `run_over` and `setup.gave_up`; from then on it waits without a
// limit, so that no answer of the workers still finishing is dropped.
// Nullopt once every sender has left.
template <class T>
std::optional<T> next_for_collector(channel::Receiver<T>& items, const CollectorSetup& setup, IdleLimit& idle,
                                    uint64_t idle_seconds, uint64_t collected, uint64_t total,
                                    std::atomic<bool>& run_over) {
    auto got = items.try_recv();
    if (got.status == channel::RecvStatus::Timeout) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while ((got = items.recv_timeout(setup.idle_poll)).status == channel::RecvStatus::Timeout) {
            if (setup.gave_up->load()) continue;
            const Clock::time_point now = setup.clock();
            if (setup.work_under_way && setup.work_under_way(now)) idle.progress(now);
            if (!idle.reached(now)) continue;
            print_line(stamped("⏰ 收集器: " + std::to_string(idle_seconds) + "秒未收到新结果，自动退出 (已收集 " +
                               std::to_string(collected) + "/" + std::to_string(total) + ")"));
            setup.gave_up->store(true);
            run_over.store(true);
        }
    }
    if (got.status == channel::RecvStatus::Disconnected) return std::nullopt;
    idle.progress(setup.clock());
    return std::move(*got.value);
}

// One append of `batch`, retried once; true when it was stored. The first
// failure prints "{failure_prefix}{error}"; a second one prints
// "❌ 重试备份仍失败，{n} 个结果未保存: {error}", adds n to `lost` and, when
// `lost_error` is still empty, keeps the error there.
bool append_with_retry(const SaveBatch& save, std::span<const backup::TaskResult> batch,
                       const std::string& failure_prefix, std::atomic<uint64_t>& lost, std::string& lost_error);

// ---- the one collector loop ---------------------------------------------------------

// A failed task's row while it waits for the run's first success: its
// values are NaN, so only its key and time are kept.
struct HeldRow {
    int64_t date = 0;
    std::string code;
    int64_t timestamp = 0;
};

// The collector of every runner: waits for items, lets the runner's
// `Protocol` put each into the batch, appends each full batch (retried once;
// every `restart_interval` of them asks the children to be replaced) and the
// rest at the end, and keeps the progress log. Until the run works
// (SuccessRule: a success stored before, or the run's first), the rows of
// failed tasks are held back, then written ahead of it in batches as any
// other rows: a run in which nothing ever succeeded stores nothing, so that
// its rerun computes every task. What differs between the runners is the
// protocol's:
//   using Item;                                  what a worker hands on
//   bool take(Item&&, std::vector<TaskResult>&)  into the batch; true when it was the last
//   uint64_t collected(), total()                for the idle-limit line
//   std::string start_line(), final_line(n), stats_line(batches)
//   void print_progress(batches, elapsed)        the line after each full batch
//   json started_record(), batch_record(batches, elapsed, interval)
//   static bool kCreatesLogOnEveryRecord         only the start creates the log when false
template <class Protocol>
void collect_in_batches(CollectorSetup& setup, Protocol& p) {
    const std::string run_id = local_time("%Y%m%d_%H%M%S");
    const std::string progress_path = progress_log_path(setup.backup_file);
    auto log_progress = [&](nlohmann::json record, bool create) {
        if (!setup.progress_log) return;
        record["run_id"] = run_id;
        append_progress_record(progress_path, std::move(record), create);
    };
    std::vector<backup::TaskResult> batch;
    batch.reserve(static_cast<size_t>(std::min<uint64_t>(setup.backup_batch_size, 1 << 20)));
    std::vector<backup::TaskResult> failed_rows;  // one failed answer's rows, before they are held
    std::vector<HeldRow> held_back;               // rows of failed tasks before the run works
    const SuccessRule rule(setup.success_stored);
    uint64_t succeeded = 0;
    uint64_t batches = 0;
    uint64_t since_restart = 0;
    Clock::time_point last_batch = Clock::now();
    auto append = [&](const std::string& failure_prefix) {
        const bool stored =
            append_with_retry(setup.save, batch, failure_prefix, *setup.lost_results, *setup.lost_error);
        if (stored) setup.stored_results->fetch_add(batch.size());
        return stored;
    };
    auto save_if_full = [&] {
        if (batch.empty() || batch.size() < setup.backup_batch_size) return;
        ++batches;
        const double elapsed = seconds_since(setup.run_start);
        p.print_progress(batches, elapsed);
        append("❌ 第" + std::to_string(batches) + "次备份失败: ");
        batch.clear();
        if (setup.progress_log)
            log_progress(p.batch_record(batches, elapsed, seconds_since(last_batch)),
                         Protocol::kCreatesLogOnEveryRecord);
        last_batch = Clock::now();
        if (++since_restart >= setup.restart_interval) {
            setup.restart_flag->store(true);
            since_restart = 0;
        }
    };
    auto release_held_back = [&] {
        const std::vector<float> nan_values(static_cast<size_t>(setup.expected_result_length),
                                            std::numeric_limits<float>::quiet_NaN());
        for (HeldRow& row : held_back) {
            batch.push_back({row.date, std::move(row.code), row.timestamp, nan_values});
            save_if_full();
        }
        held_back = {};
    };

    if (setup.progress_log) log_progress(p.started_record(), true);
    print_line(stamped(p.start_line()));
    const uint64_t idle_seconds = collector_idle_limit_seconds(setup.task_timeout);
    IdleLimit idle(capped_seconds(idle_seconds), setup.clock());
    for (;;) {
        std::optional<Answer> got = next_for_collector(setup.answers, setup, idle, idle_seconds, p.collected(),
                                                       p.total(), *setup.all_done);
        if (!got) break;
        setup.answered->fetch_add(1);
        bool last = false;
        if (got->failed && !rule.run_works(succeeded)) {
            last = p.take(std::move(*got), failed_rows);
            for (backup::TaskResult& r : failed_rows) held_back.push_back({r.date, std::move(r.code), r.timestamp});
            failed_rows.clear();
        } else {
            if (!got->failed) {
                setup.succeeded->fetch_add(1);
                if (succeeded++ == 0) release_held_back();
            }
            last = p.take(std::move(*got), batch);
            save_if_full();
        }
        if (last) break;
    }
    if (!batch.empty()) {
        ++batches;
        print_line(p.final_line(batch.size()));
        if (append("❌ 最终备份失败: ")) print_line(stamped("✅ 最终备份成功！"));
        batch.clear();
    }
    print_line(stamped(p.stats_line(batches)));
    log_progress({{"status", "completed"}, {"total_collected", p.collected()}, {"total_batches_done", batches}},
                 Protocol::kCreatesLogOnEveryRecord);
}

// The default append: save_results_to_backup on `backup_file`.
SaveBatch backup_appender(std::string backup_file, uint64_t expected_result_length);
// The append through a writer opened (and so locked) before the run.
SaveBatch backup_appender(std::shared_ptr<backup::BackupWriter> writer);

}  // namespace korvanta::parallel
