// The date-only task runner: runs a user's Python function once per trading
// date in long-lived child interpreters and stores every per-stock record it
// returns as one `TaskResult` in the backup file, resumable by dates.
//
// Threads of a run: workers (one child each), the monitor, the worker-count
// controller (on request) and the collector, the only writer of the backup.
// A worker hands the collector all records of one answered date as one
// `DateReply`, and the collector keeps them in one append, so a date is
// either stored whole or not at all and resuming never skips half a date.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_reader.hpp"
#include "core/channel.hpp"
#include "runner/parallel_computing/collector.hpp"
#include "runner/parallel_computing/debug_logger.hpp"
#include "runner/parallel_computing/interrupt.hpp"
#include "runner/parallel_computing/run_state.hpp"

namespace korvanta::date_only {

using Clock = std::chrono::steady_clock;

// ---- the child protocol ------------------------------------------------------------

// The child program (date_only_worker.py with the shared part of
// child_common.py; Python 3, needs msgpack, pandas and numpy).
std::string_view child_script();

// Payload of a request frame: {"python_code", "task": {"date"}, "expected_result_length"}.
std::string encode_request(std::string_view function_code, int64_t date, uint64_t expected_result_length);

struct CodeFacs {
    std::string code;
    std::vector<float> facs;
};

struct DateOnlyWorkerResult {
    int64_t date = 0;
    int64_t timestamp = 0;
    std::vector<CodeFacs> records;
};

// Decodes the reply {"result": {"date", "timestamp", "records": [{"code", "facs"}]}}
// (map or array forms); throws msgpack::DecodeError with the decoder's text.
DateOnlyWorkerResult decode_reply(std::span<const uint8_t> payload);

// ---- run state --------------------------------------------------------------------------

// A pending date and how often a child failed while working on it.
struct DateTask {
    int64_t date = 0;
    uint32_t failed_attempts = 0;
};

// Everything a worker learned from one dispatched date: the records to
// store (none for a failed, empty or undecodable answer). Every dispatched
// date produces exactly one, which is how the collector knows the run is over.
struct DateReply {
    int64_t date = 0;
    std::vector<backup::TaskResult> results;
};

// What every thread of one run shares.
struct RunShared {
    channel::Receiver<DateTask> tasks;
    channel::Sender<DateTask> requeue;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> restart_flag;
    std::shared_ptr<std::atomic<uint64_t>> worker_count;
    std::shared_ptr<parallel::WorkerMonitorManager> manager;
    parallel::DebugLogger logger;
    std::string function_code;
    std::string interpreter;
    uint64_t expected_result_length = 0;
};

// The worker body of slot `worker`; the slot must be registered with the
// manager already. Returns when the stop flag is seen, the worker count
// falls to or below its index, the queue closes or its child keeps failing.
void run_date_only_worker(uint64_t worker, channel::Sender<DateReply> replies, std::shared_ptr<const RunShared> run);

// ---- the collector ------------------------------------------------------------------

struct CollectorSetup {
    channel::Receiver<DateReply> replies;
    std::string backup_file;
    Clock::time_point run_start;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> restart_flag;
    uint64_t pending_dates = 0;  // dispatched dates, duplicates counted
    uint64_t backup_batch_size = 5000;
    uint64_t task_timeout = 120;
    uint64_t expected_result_length = 0;
    uint64_t restart_interval = 200;
    bool progress_log = false;
    // Results lost because an append failed twice.
    std::shared_ptr<std::atomic<uint64_t>> lost_results = std::make_shared<std::atomic<uint64_t>>(0);
    // The backup append (save_results_to_backup by default; tests).
    parallel::SaveBatch save;
};

void run_collector(CollectorSetup setup);

// ---- the run --------------------------------------------------------------------------

// The pending dates (input order, duplicates kept) and the number of
// distinct completed dates among the stored keys.
struct ResumePlan {
    std::vector<int64_t> pending;
    size_t completed = 0;
};
ResumePlan plan_resume(std::span<const int64_t> dates, const backup::TaskKeySet& stored);

struct RunConfig {
    std::vector<int64_t> pending_dates;
    std::string backup_file;
    std::string function_code;
    std::string interpreter;
    uint64_t n_jobs = 0;
    uint64_t expected_result_length = 0;
    uint64_t restart_interval = 200;
    uint64_t task_timeout = 120;
    uint64_t health_check_interval = 300;
    uint64_t backup_batch_size = 5000;
    bool debug_monitor = false;
    bool progress_log = false;
    bool dynamic_njobs = false;
    parallel::DebugLogger logger;
    Clock::time_point started;
    // Polled while the run goes on; an interrupt stops the children at once,
    // stores what was collected and ends the run as at a normal end.
    parallel::InterruptCheck interrupted;
    // Replaces the backup append when set (tests).
    parallel::SaveBatch save;
};

struct RunEnd {
    bool interrupted = false;   // the interrupt check ended the run
    uint64_t lost_results = 0;  // records whose append failed twice
};

// Starts the threads, waits for the run to end and cleans up; never raises
// once the threads are running.
RunEnd run_date_only(RunConfig config);

}  // namespace korvanta::date_only
