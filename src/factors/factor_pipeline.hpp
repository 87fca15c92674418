// The native factor pipeline: one row of factor values per (date, code)
// task, computed on compute threads of this process or in external worker
// processes, written in batches through the run's sink (a backup file or the
// sharded factor store).
//
// No Python here: the entry converts the arguments and releases the
// interpreter lock around the runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backup/backup_reader.hpp"
#include "factors/factor_pipeline_protocol.hpp"
#include "factors/factor_store_v5_sinks.hpp"
#include "core/interruption.hpp"
#include "runner/parallel_computing/success_rule.hpp"

namespace korvanta::factors {

// ---- rows ------------------------------------------------------------------

enum class Pipeline { ObservableOrder, OrderPairHm90 };
inline constexpr char kObservableOrder[] = "observable_order";
inline constexpr char kOrderPairHm90[] = "order_pair_hm90";
std::optional<Pipeline> parse_pipeline(std::string_view name);
const char* pipeline_name(Pipeline p);

inline constexpr size_t kObservableBlockSize = 3834;  // 19*71 + 71*70/2
inline constexpr size_t kObservableRowSize = 16 * kObservableBlockSize;

// The 147 names of the observable order metric columns.
std::vector<std::string> build_col_names();
// rows x |cols| matrix of data[r*147 + cols[j]]; an index beyond data is an internal failure.
std::vector<float> filter_array2(std::span<const float> data, size_t rows, std::span<const size_t> cols);

struct RowConfig {
    Pipeline pipeline = Pipeline::ObservableOrder;
    PipelineParams params;
    std::vector<int64_t> trading_days;  // ascending
    uint64_t expected_result_length = 0;
};

// One task's row, and why it failed when its data could not be read (empty
// when it was computed).
struct TaskRow {
    std::vector<float> values;
    std::string failure;
};

// One task's row. Data that cannot be read or computed gives NaN values and
// the reason; never throws for the task's data.
TaskRow compute_row(int64_t date, const std::string& code, const RowConfig& config);
// The row of a failed task: expected_result_length NaN values.
backup::TaskResult failure_record(int64_t date, const std::string& code, uint64_t expected_result_length);

// ---- progress ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Progress {
    std::atomic<uint64_t> done_count{0};
    // Raised when the run stops before every task has been counted.
    std::atomic<bool> stopped{false};
    std::mutex batch_mutex;
    std::vector<double> batch_seconds;
    void add_batch_seconds(double s) {
        std::lock_guard lock(batch_mutex);
        batch_seconds.push_back(s);
    }
};

std::string fmt_eta(double seconds);
// Seconds from `from` to now (0 when the clock reads earlier).
double seconds_since(Clock::time_point from);
// Prints a line every ten seconds; ends once done_count reaches total or
// the run has stopped.
std::thread spawn_progress_monitor(std::shared_ptr<Progress> progress, uint64_t total, Clock::time_point start,
                                   size_t backup_batch_size);
// The progress line for the given state (exposed for tests).
std::string progress_line(uint64_t done, uint64_t total, double elapsed, size_t backup_batch_size,
                          std::span<const double> batch_seconds);

// ---- sinks and write failures ------------------------------------------------

// Batches whose append failed, kept by their keys: a failed append to the
// sharded store may still have stored some of its records (the shards that
// took their part), so what was lost is what the run's writers did not add.
class WriteFailures {
public:
    void note(std::span<const backup::TaskResult> batch, const std::string& error);
    uint64_t records() const;
    uint64_t batches() const;
    // The error of the first failed batch (empty when none failed).
    std::string first_error() const;

    struct Lost {
        std::vector<backup::TaskKey> keys;  // in the order noted
        uint64_t batches = 0;               // batches with at least one record not stored
        uint64_t records() const { return keys.size(); }
    };
    // The noted records whose keys (codes as a store keeps them) are not
    // among `written`, the keys the run's writers added.
    Lost lost(const backup::TaskKeySet& written) const;
    // "⚠️ {} 条结果写入失败（{} 批），首个错误: {}", or nothing when nothing was lost.
    std::optional<std::string> summary(const Lost& lost) const;

private:
    mutable std::mutex m_;
    std::vector<std::vector<backup::TaskKey>> batches_;
    uint64_t records_ = 0;
    std::string first_;
};

// The run's sink: the sharded store when present, else the backup file.
struct RunSink {
    std::optional<BackupSink> backup;
    std::optional<ShardedBackupSink> shards;
    // Appends one batch; a failure is noted, never thrown.
    void append(std::span<const backup::TaskResult> batch, WriteFailures& failures) const;
    // The keys the sink holds now.
    backup::TaskKeySet check_completed(const interruption::InterruptCheck& stopped = nullptr) const;
    // The noted failures that the run did not store after all; when that
    // cannot be read, every noted record.
    WriteFailures::Lost lost(const WriteFailures& failures) const;
};

using Task = std::pair<int64_t, std::string>;

// ---- refusals before a run -----------------------------------------------------

// The longest code that both sinks keep as it is given: a backup record's
// code field and a store's code entry are 16 bytes ending in NUL.
inline constexpr size_t kMaxTaskCodeBytes = kMaxCodeBytes;
static_assert(kMaxTaskCodeBytes == backup::kV3MaxCodeBytes);

// Refuses (ValueError naming the first such task) tasks whose code is longer
// than a sink can store: such a row would be dropped (backup file) or stored
// under a cut code (store), and every rerun would compute it again. (A code
// holding NUL is refused by the binding layer when the tasks are read.)
void refuse_unstorable_codes(std::span<const Task> tasks);

// Refuses (ValueError) the pending tasks of a run when one of them belongs to
// a shard the store has finished (projected): that shard takes no further
// results, so the run would compute rows it cannot write. (A shard that
// stayed empty is not finished: its tasks are taken.) The text says how to
// go on: when a finished shard lacks some of the tasks, a new store_dir for
// them (no rerun into this store can compute them); otherwise, with
// `update_mode` off, update_mode=True, which skips the tasks it holds.
void refuse_tasks_for_projected_shards(std::span<const Task> pending, const ShardedBackupSink& store,
                                       const std::string& store_dir, bool update_mode);

// Refuses, before anything is made, an existing backup file that the run
// could not append to: everything its writer refuses when it appends
// (ValueError naming the file), and a chunk that does not decode, read once
// as a resume reads it. A missing or empty file passes. With `keep_keys`,
// returns the keys that read found, the ones a resume skips; without, the
// chunks are decoded and no key is kept (nullopt). `stopped` ends that
// read as backup::ReadStopped (read_existing_backup_with_filter).
std::optional<backup::TaskKeySet> refuse_unwritable_backup(const std::string& backup_file,
                                                           uint64_t expected_result_length, bool keep_keys,
                                                           const std::function<bool()>& stopped = {});

// Why a rerun with update_mode=True could not write `lost`, the tasks a
// run's failed writes lost: the refusal that rerun would meet (naming the
// file or store), or nothing when it can write them.
std::optional<std::string> rerun_write_obstacle(std::span<const Task> lost, const RunSink& sink,
                                                const std::string& backup_file, uint64_t expected_result_length,
                                                const std::string& store_dir);

// The RuntimeError text of a run whose writes to `target` ("the backup file
// …", "the store …") lost `lost_records` results, the first failed append
// for `reason`: the advice to rerun with update_mode=True (on a full disk,
// once room is made), or, where `obstacle` says that rerun cannot write,
// the obstacle.
std::string lost_writes_text(uint64_t lost_records, const std::string& target, const std::string& reason,
                             const std::optional<std::string>& obstacle);

// Whether the store holds a success (parallel::row_holds_success): a value
// that is not NaN in a chunk of one of its shards.
bool store_holds_success(const ShardedBackupSink& store, const interruption::InterruptCheck& stopped = nullptr);

// "投影失败: {error}", with the advice to make room and rerun where the
// error is a full disk.
std::string projection_failure_text(std::string_view error);

struct RunOptions {
    RowConfig rows;
    size_t n_jobs = 1;
    bool bind_cores = true;
    size_t backup_batch_size = 500;
    // The backup or store already holds a success: the run works from the
    // start (parallel::SuccessRule).
    bool success_stored = false;
};

// Cores this process may run on, ascending; empty when unreadable.
std::vector<int> available_cores();
// Pins the calling thread to one core (any index).
void pin_current_thread(int core);

// The rows of failed tasks wait until the run works (parallel::SuccessRule:
// a success stored before, or the run's first), then go to the sink ahead of
// it like any other: a run in which nothing ever succeeded (a set-up mistake,
// most often: no day files, codes with their suffix) stores nothing, so that
// its rerun computes every task. Used by one thread at a time.
class FailedRowGate {
public:
    FailedRowGate(uint64_t expected_result_length, parallel::SuccessRule rule)
        : expected_result_length_(expected_result_length), rule_(rule) {}
    // Adds to `out` what may be stored now of a task's row (`failure` empty
    // when it succeeded): nothing for a failure before the run works; at the
    // first success the held rows, then this one.
    void pass(backup::TaskResult row, const std::string& failure, std::vector<backup::TaskResult>& out);
    uint64_t failed() const { return failed_; }
    uint64_t succeeded() const { return succeeded_; }
    const parallel::SuccessRule& rule() const { return rule_; }
    // "[20240108, "000001.SZ"]: {reason}", the first failed task.
    const std::string& first_failure() const { return first_failure_; }

private:
    uint64_t expected_result_length_;
    parallel::SuccessRule rule_;
    uint64_t failed_ = 0, succeeded_ = 0;
    std::string first_failure_;
    std::vector<backup::TaskKey> held_;
};

// The first failure that ended one of a run's threads early (memory the
// system refused, most often): the run stops, and the call raises it.
class ThreadFailure {
public:
    void note(std::string text) {
        std::lock_guard lock(m_);
        if (!first_) first_ = std::move(text);
    }
    // Runs `body`, noting what it throws; true when it ended normally.
    template <class Body>
    bool ran(Body&& body) noexcept {
        try {
            body();
            return true;
        } catch (const std::exception& e) {
            note_quietly(e.what());
        } catch (...) {
            note_quietly("unknown failure");
        }
        return false;
    }
    std::optional<std::string> first() const {
        std::lock_guard lock(m_);
        return first_;
    }

private:
    void note_quietly(const char* text) noexcept {
        try {
            note(text);
        } catch (...) {
            std::lock_guard lock(m_);
            if (!first_) first_.emplace();  // no memory even for the text
        }
    }
    mutable std::mutex m_;
    std::optional<std::string> first_;
};

// How a run of either mode ended.
struct RunEnd {
    uint64_t done = 0;         // results received, NaN rows included
    bool interrupted = false;  // stopped early by the caller's interrupt check
    uint64_t failed = 0;       // tasks whose row could not be computed
    uint64_t succeeded = 0;
    parallel::SuccessRule rule;
    std::string first_failure;
    std::optional<std::string> thread_failure;  // a thread of the run that stopped early
    void count(const FailedRowGate& gate) {
        failed = gate.failed();
        succeeded = gate.succeeded();
        rule = gate.rule();
        first_failure = gate.first_failure();
    }
    // Whether the rows of failed tasks went to the sink (none were held back).
    bool failures_stored() const { return rule.run_works(succeeded); }
    // The RuntimeError text of a finished run in which tasks failed and
    // nothing has ever succeeded (SuccessRule), out of `tasks` pending;
    // nothing otherwise.
    std::optional<std::string> nothing_succeeded(size_t tasks) const;
};

// Waits for the run's threads; with a check, looks at it every
// interruption::kInterruptPoll. True (the stop announced) once it reports an
// interrupt.
bool interrupted_while_waiting(interruption::RunWatch& watch, const interruption::InterruptCheck& interrupted);

// Thread mode. On an interrupt no further task is taken: the compute threads
// end after their current row, and every result made is written.
RunEnd run_thread_mode(const std::vector<Task>& tasks, const RunOptions& options, const RunSink& sink,
                       WriteFailures& failures, Clock::time_point start,
                       const interruption::InterruptCheck& interrupted = {});

// ---- process mode ----------------------------------------------------------

inline constexpr char kWorkerBinVariable[] = "KORVANTA_WORKER_BIN";
inline constexpr char kCoreAffinityVariable[] = "KORVANTA_CORE_AFFINITY_IDX";
inline constexpr char kWorkerFileName[] = "korvanta_worker";
// Consecutive failed starts or handshakes after which a slot gives up.
inline constexpr unsigned kMaxStartFailures = 5;

// KORVANTA_WORKER_BIN when it names an existing entry, else korvanta_worker
// beside the loaded extension module; none otherwise.
std::optional<std::string> locate_worker_binary();

// A task whose worker dies (or garbles its answer) this many times is
// stored as NaN values instead of being handed out again.
inline constexpr unsigned kMaxTaskAttempts = 3;

// Process mode; prints its closing line unless interrupted. A task whose
// worker fails goes back to the front of the queue for the next worker. On
// an interrupt the workers are stopped at once, their tasks stay unstored,
// and every result received is written.
RunEnd run_multiprocess_v2(const std::vector<Task>& tasks, const RunOptions& options, const RunSink& sink,
                           const std::string& worker_path, WriteFailures& failures,
                           const interruption::InterruptCheck& interrupted = {});

// ---- export ----------------------------------------------------------------

// Threads of the export's pool: export_n_jobs, at most the process-wide
// pool's thread count and the CPUs the process may use (that limit also for
// 0).
size_t export_threads(size_t export_n_jobs);
// Whether a factor name may become a file name inside the export folder.
bool is_safe_export_name(const std::string& name);
// The default export folder of a backup file below `root`.
std::string default_export_dir(const std::string& root, const std::string& backup_file);
// Refuses, before a run computes anything, the outside paths of a run that
// writes a backup file, where the path rules refuse them: the backup file
// (OSError "无法写入备份文件: not a regular file: {path}") and a folder on its
// way, and with an export folder that folder and the backup's column cache
// folder (NotADirectoryError "… not a directory: {path}").
void refuse_unusable_backup_run_paths(const std::string& backup_file, const std::optional<std::string>& export_dir);
// Whether some name that can be exported has no file in the export folder
// yet (no entry of any kind at "{export_dir}/{name}.parquet").
bool export_files_missing(std::span<const std::string> export_names, const std::string& export_dir);
// The per-factor Parquet files of a backup file's chosen columns; IOError on
// directory, cache, dictionary or pool failures, single factors reported as
// failure lines. The temporaries killed exports of the same names left in
// the folder go first (live ones, locked, stay). Once `stop` is set (looked
// at between the cache's chunks and before each factor) the export ends:
// the files written stay whole, a cache not finished is removed, and it
// returns false, having said nothing of its end.
bool export_backup_to_parquet_py(const std::string& backup_file, std::span<const std::string> export_names,
                                 const std::string& export_dir, size_t export_n_jobs,
                                 const std::atomic<bool>* stop = nullptr);

}  // namespace korvanta::factors
