// The date-only task runner: runs a user's Python function once per trading
// date in long-lived child interpreters and stores every per-stock record it
// returns as one `TaskResult` in the backup file, resumable by dates.
//
// The run is the queue runner's (supervised_run.hpp) with the date-only
// protocol: a worker hands the collector all records of one answered date as
// one `Answer`, and the collector keeps them in one append, so a date is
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
#include "runner/parallel_computing/supervised_run.hpp"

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
    // The text of the user's function's failure (the reply's optional
    // "error"), empty when it succeeded.
    std::string error;
    // How many values (Series) the function returned (the reply's optional "values").
    std::optional<uint64_t> values;
};

// Decodes the reply {"result": {"date", "timestamp", "records": [{"code", "facs"}]},
// and optionally "error": text, "values": count} (map or array forms); throws
// msgpack::DecodeError with the decoder's text.
DateOnlyWorkerResult decode_reply(std::span<const uint8_t> payload);

// ---- the collector ------------------------------------------------------------------

// All records of a date come as one answer and enter the batch together, so
// an append never splits a date; progress is counted in dates, and the run
// ends with the last dispatched date's answer (`total_tasks` counts the
// dispatched dates).
void run_collector(parallel::CollectorSetup setup);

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
    parallel::RunSettings settings;
    std::string function_code;
    std::string interpreter;
    parallel::DebugLogger logger;
    Clock::time_point started;
    // Polled while the run goes on; an interrupt stops the children at once,
    // stores what was collected and ends the run as at a normal end.
    interruption::InterruptCheck interrupted;
    // Replaces the backup append when set (tests).
    parallel::SaveBatch save;
};

// run_supervised with the date-only protocol: one date per request, every
// record of its reply stored in one append.
parallel::RunOutcome run_date_only(RunConfig config);

}  // namespace korvanta::date_only
