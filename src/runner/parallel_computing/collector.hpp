// The queue runner's result collector and its progress log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "backup/backup_reader.hpp"
#include "core/channel.hpp"
#include "runner/parallel_computing/run_state.hpp"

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

// One append of `batch`, retried once; true when it was stored. The first
// failure prints "{failure_prefix}{error}"; a second one prints
// "❌ 重试备份仍失败，{n} 个结果未保存: {error}" and adds n to `lost`.
bool append_with_retry(const SaveBatch& save, std::span<const backup::TaskResult> batch,
                       const std::string& failure_prefix, std::atomic<uint64_t>& lost);

// The default append: save_results_to_backup on `backup_file`.
SaveBatch backup_appender(std::string backup_file, uint64_t expected_result_length);

}  // namespace korvanta::parallel
