// The queue runner's result collector and its progress log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/backup_reader.hpp"
#include "backup/backup_writer.hpp"
#include "core/channel.hpp"
#include "runner/parallel_computing/run_state.hpp"
#include "runner/parallel_computing/text.hpp"

namespace korvanta::parallel {

// Appends one batch; returns the error text on failure.
using SaveBatch = std::function<std::optional<std::string>(std::span<const backup::TaskResult>)>;

struct CollectorSetup {
    channel::Receiver<backup::TaskResult> results;
    std::string backup_file;
    Clock::time_point run_start;
    std::shared_ptr<std::atomic<bool>> all_done;
    std::shared_ptr<std::atomic<bool>> restart_flag;
    uint64_t total_tasks = 0;
    uint64_t backup_batch_size = 5000;
    uint64_t task_timeout = 120;
    uint64_t expected_result_length = 0;
    uint64_t restart_interval = 200;
    bool progress_log = false;
    // Results lost because an append failed twice.
    std::shared_ptr<std::atomic<uint64_t>> lost_results;
    // Results received, for the caller's report.
    std::shared_ptr<std::atomic<uint64_t>> collected;
    // The backup append (save_results_to_backup by default).
    SaveBatch save;
};

// Appends one progress-log line: `record` with "ts" (local time with
// milliseconds) added, in compact form with its keys in ascending byte order
// (nlohmann's objects are ordered maps). Creates the file only with `create`;
// a file that cannot be opened or written is skipped silently.
void append_progress_record(const std::string& path, nlohmann::json record, bool create = true);

// Flushes a file to disk (fsync); a file that cannot be opened is skipped.
void sync_to_disk(const std::string& path);

// max(180, task_timeout + 60) seconds, the sum saturating.
uint64_t collector_idle_limit_seconds(uint64_t task_timeout);

void run_result_collector(CollectorSetup setup);

// The collectors' wait for the next item (a result, a date's records). When
// nothing is queued it lingers a moment first, so that items arriving
// together wake the collector once, not each. After `idle_seconds` without
// any it prints "⏰ 收集器: {idle}秒未收到新结果，自动退出 (已收集 {collected}/{total})",
// raises `run_over` and returns nullopt; nullopt too once every sender has left.
template <class T>
std::optional<T> next_for_collector(channel::Receiver<T>& items, uint64_t idle_seconds, uint64_t collected,
                                    uint64_t total, std::atomic<bool>& run_over) {
    auto got = items.try_recv();
    if (got.status == channel::RecvStatus::Timeout) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        got = items.recv_timeout(capped_seconds(idle_seconds));
    }
    if (got.status == channel::RecvStatus::Timeout) {
        print_line(stamped("⏰ 收集器: " + std::to_string(idle_seconds) + "秒未收到新结果，自动退出 (已收集 " +
                           std::to_string(collected) + "/" + std::to_string(total) + ")"));
        run_over.store(true);
        return std::nullopt;
    }
    if (got.status == channel::RecvStatus::Disconnected) return std::nullopt;
    return std::move(*got.value);
}

// One append of `batch`, retried once; true when it was stored. The first
// failure prints "{failure_prefix}{error}"; a second one prints
// "❌ 重试备份仍失败，{n} 个结果未保存: {error}" and adds n to `lost`.
bool append_with_retry(const SaveBatch& save, std::span<const backup::TaskResult> batch,
                       const std::string& failure_prefix, std::atomic<uint64_t>& lost);

// The default append: save_results_to_backup on `backup_file`.
SaveBatch backup_appender(std::string backup_file, uint64_t expected_result_length);
// The append through a writer opened (and so locked) before the run.
SaveBatch backup_appender(std::shared_ptr<backup::BackupWriter> writer);

}  // namespace korvanta::parallel
