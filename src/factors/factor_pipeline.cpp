// Runs of the factor pipeline: thread mode, process mode, the progress
// thread and the accounting of batches that could not be stored.

#include "factors/factor_pipeline.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>

#include "error.hpp"

#include "core/channel.hpp"
#include "core/child_process.hpp"
#include "core/pool.hpp"
#include "core/quoted.hpp"
#include "runner/parallel_computing/guarded_thread.hpp"
#include "runner/parallel_computing/text.hpp"

namespace korvanta::factors {

// ---- progress ----------------------------------------------------------------

std::string fmt_eta(double s) {
    char buf[64];
    if (std::isnan(s)) return "N/A";
    if (s < 60) std::snprintf(buf, sizeof buf, "%.0fs", s);
    else if (s < 3600) std::snprintf(buf, sizeof buf, "%.0fm", s / 60);
    else std::snprintf(buf, sizeof buf, "%.1fh", s / 3600);
    return buf;
}

double seconds_since(Clock::time_point from) {
    const auto now = Clock::now();
    return now < from ? 0.0 : std::chrono::duration<double>(now - from).count();
}

std::string progress_line(uint64_t done, uint64_t total, double elapsed, size_t backup_batch_size,
                          std::span<const double> batch_seconds) {
    const double d = static_cast<double>(done), t = static_cast<double>(total);
    const double share = d / t * 100.0, speed = d / elapsed;
    // Before the first task is done the speed is 0, or NaN if elapsed is 0 too; both fail the
    // test, so the estimate stays NaN and fmt_eta prints N/A.
    const double global = speed > 0 ? (t - d) / speed : NAN;
    double recent = NAN;
    if (batch_seconds.size() >= 2) {
        // At most the last five batches count. With a batch size of 500 and times of 2, 3 and 4
        // seconds the mean is 3 s, the rate about 167 rows per second, and 1000 rows left give 6
        // s.
        const size_t m = std::min<size_t>(batch_seconds.size(), 5);
        double sum = 0;
        for (double x : batch_seconds.last(m)) sum += x;
        const double rate = static_cast<double>(backup_batch_size) / (sum / static_cast<double>(m));
        if (rate > 0) recent = (t - d) / rate;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "📊 进度: %" PRIu64 "/%" PRIu64 " (%.1f%%), 速度: %.0f/s, 已用: %s, 预估剩余(全局): %s, "
                  "预估剩余(近5批): %s",
                  done, total, share, speed, fmt_eta(elapsed).c_str(), fmt_eta(global).c_str(),
                  fmt_eta(recent).c_str());
    return buf;
}

namespace {

// The progress thread's loop: a line every ten seconds until the run ends.
void print_progress_until_done(Progress& progress, uint64_t total, Clock::time_point start, size_t backup_batch_size) {
    for (uint64_t tick = 0;;) {
        // One tick is a second; the end of the run is noticed within a
        // slice of it, so that a short run does not wait out the second.
        const auto running = [&] { return progress.done_count.load() < total && !progress.stopped.load(); };
        for (int slice = 0; slice < 50 && running(); ++slice)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!running()) return;
        const uint64_t d = progress.done_count.load();
        if (++tick % 10 != 0) continue;
        std::vector<double> seconds;
        {
            // The times are copied under the lock and formatted outside it, so a compute thread
            // adding its batch time does not wait for the output to stdout.
            std::lock_guard lock(progress.batch_mutex);
            seconds = progress.batch_seconds;
        }
        const std::string line = progress_line(d, total, seconds_since(start), backup_batch_size, seconds);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

std::thread spawn_progress_monitor(std::shared_ptr<Progress> progress, uint64_t total, Clock::time_point start,
                                   size_t backup_batch_size) {
    // The thread owns a share of progress, so the counters outlive the caller's pointer. An
    // exception leaving a thread function would end the process, hence the catch-all.
    return std::thread([progress = std::move(progress), total, start, backup_batch_size]() noexcept {
        try {
            print_progress_until_done(*progress, total, start, backup_batch_size);
        } catch (...) {
            // Progress lines are not worth the run: without memory for one, they stop.
        }
    });
}

// ---- write failures --------------------------------------------------------

void WriteFailures::note(std::span<const backup::TaskResult> batch, const std::string& error) {
    // The keys are gathered before the lock is taken, so the copying of codes holds up no other
    // caller, and running out of memory here leaves the counts as they were.
    std::vector<backup::TaskKey> keys;
    keys.reserve(batch.size());
    for (const auto& r : batch) keys.emplace_back(r.date, r.code);
    std::lock_guard lock(m_);
    // Has to come before the push_back below: an empty batches_ is what marks the first failure,
    // and later errors leave first_ alone.
    if (batches_.empty()) first_ = error;
    records_ += batch.size();
    batches_.push_back(std::move(keys));
}
uint64_t WriteFailures::records() const {
    std::lock_guard lock(m_);
    return records_;
}
std::string WriteFailures::first_error() const {
    std::lock_guard lock(m_);
    return first_;
}
uint64_t WriteFailures::batches() const {
    std::lock_guard lock(m_);
    return batches_.size();
}
WriteFailures::Lost WriteFailures::lost(const backup::TaskKeySet& written) const {
    std::lock_guard lock(m_);
    Lost out;
    for (const auto& batch : batches_) {
        // A batch counts as lost when it added at least one key. Two noted batches, of 3 and 2
        // keys, with one key of the first missing from written, give 1 key and 1 batch.
        const size_t before = out.keys.size();
        // The lookup uses the code in its stored form, while the key returned keeps the code as
        // the task gave it.
        for (const auto& key : batch)
            if (!written.contains(backup::TaskKey{key.first, std::string(stored_code(key.second))}))
                out.keys.push_back(key);
        out.batches += out.keys.size() > before;
    }
    return out;
}
std::optional<std::string> WriteFailures::summary(const Lost& lost) const {
    std::lock_guard lock(m_);
    // Noted batches whose records all turn up as written give no message. The error quoted is that
    // of the first batch noted, even where that batch itself lost nothing.
    if (lost.records() == 0) return std::nullopt;
    return "⚠️ " + std::to_string(lost.records()) + " 条结果写入失败（" + std::to_string(lost.batches) +
           " 批），首个错误: " + first_;
}

void RunSink::append(std::span<const backup::TaskResult> batch, WriteFailures& failures) const {
    if (batch.empty()) return;
    try {
        if (shards) shards->append_batch(batch);
        else backup->append_batch(batch);
    } catch (const std::exception& e) {
        // A backup writer's system error gives the reason alone: the file goes with it.
        std::string text = e.what();
        // Left empty for the sharded store, so only a backup's error gets the file name, and only
        // when its text does not name it already.
        const std::string file = shards ? std::string() : backup->file_path();
        if (!file.empty() && text.find(file) == std::string::npos) text += backup::file_named(file);
        failures.note(batch, text);
    }
}

backup::TaskKeySet RunSink::check_completed(const interruption::InterruptCheck& stopped) const {
    return shards ? shards->check_completed(stopped) : backup->check_completed(stopped);
}

WriteFailures::Lost RunSink::lost(const WriteFailures& failures) const {
    if (failures.batches() == 0) return {};
    try {
        return failures.lost(shards ? shards->keys_written() : backup->keys_written());
    } catch (const std::exception&) {
        return failures.lost({});  // nothing known to be written: every noted record
    }
}

// ---- refusals before a run -----------------------------------------------------

namespace {

// [20240105, "000001"], the task as the caller wrote it.
std::string task_text(const Task& task) {
    std::string out = "[";
    out += std::to_string(task.first);
    out += ", ";
    out += text::debug_quoted(task.second);
    out += "]";
    return out;
}

}  // namespace

void refuse_unstorable_codes(std::span<const Task> tasks) {
    for (size_t i = 0; i < tasks.size(); ++i) {
        const size_t bytes = tasks[i].second.size();
        if (bytes <= kMaxTaskCodeBytes) continue;
        throw_value("tasks[" + std::to_string(i) + "] = " + task_text(tasks[i]) + ": its code is " +
                    std::to_string(bytes) + " bytes long (UTF-8), and a stored code holds at most " +
                    std::to_string(kMaxTaskCodeBytes) + " bytes");
    }
}

void refuse_tasks_for_projected_shards(std::span<const Task> pending, const ShardedBackupSink& store,
                                       const std::string& store_dir, bool update_mode) {
    // A task's shard follows from its date alone, so one flag per shard settles every task of that
    // date.
    const std::array<bool, kShardCount> projected = store.projected_shards();
    const auto finished = [&](const Task& t) { return projected[shard_of(t.first)]; };
    const auto first = std::find_if(pending.begin(), pending.end(), finished);
    if (first == pending.end()) return;
    // With update_mode on, the pending tasks are those the store lacks.
    const backup::TaskKeySet held = update_mode ? backup::TaskKeySet{} : store.check_completed();
    // With update_mode on, held is empty and each task in a finished shard counts as lacking; with
    // it off, tasks the store already holds are told apart from those it can no longer take.
    const auto lacking = [&](const Task& t) { return finished(t) && !held.contains(t); };
    const auto first_lacking = std::find_if(pending.begin(), pending.end(), lacking);
    const Task& named = first_lacking == pending.end() ? *first : *first_lacking;
    const std::string head = "the store " + text::debug_quoted(store_dir) + " is finished (projected): shard_" +
                             std::to_string(shard_of(named.first)) + " takes no further results";
    // Reached only with update_mode off, when the store holds each of the tasks that fall in its
    // finished shards; skipping them is then enough to go on.
    if (first_lacking == pending.end())
        throw_value(head + ". To go on, run the call again with update_mode=True, which skips the tasks the store "
                           "holds, or give a new store_dir");
    const auto count = std::count_if(pending.begin(), pending.end(), lacking);
    throw_value(head + ", and it lacks " + std::to_string(count) + " of the tasks given (the first: " +
                task_text(named) + "). Give a new store_dir for them");
}

namespace {

// `e`'s text naming `path`, as the backup's damage messages do.
[[noreturn]] void rethrow_naming(const Error& e, const std::string& path) {
    // The bare throw passes on the exception being handled, type and text unchanged, so this may
    // be called only from inside a catch block; elsewhere it would end the process.
    const std::string what = e.what();
    if (what.find(path) != std::string::npos) throw;
    throw Error(e.kind(), what + backup::file_named(path));
}

}  // namespace

std::optional<backup::TaskKeySet> refuse_unwritable_backup(const std::string& backup_file,
                                                           uint64_t expected_result_length, bool keep_keys,
                                                           const std::function<bool()>& stopped) {
    try {
        backup::refuse_unappendable_backup(backup_file, expected_result_length);
        // The writer walks the chunks but does not decode them: a chunk whose
        // frame does not decode would end every reader before the new rows.
        if (keep_keys) return backup::read_existing_backup_with_filter(backup_file, std::nullopt, stopped);
        backup::check_existing_backup(backup_file, stopped);
        return std::nullopt;
    } catch (const Error& e) {
        rethrow_naming(e, backup_file);
    }
}

std::optional<std::string> rerun_write_obstacle(std::span<const Task> lost, const RunSink& sink,
                                                const std::string& backup_file, uint64_t expected_result_length,
                                                const std::string& store_dir) {
    try {
        // update_mode is passed as true because the lost tasks are not in the store: one in a
        // finished shard is an obstacle without the store's keys being read.
        if (sink.shards) refuse_tasks_for_projected_shards(lost, *sink.shards, store_dir, true);
        else (void)refuse_unwritable_backup(backup_file, expected_result_length, false);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::string lost_writes_text(uint64_t lost_records, const std::string& target, const std::string& reason,
                             const std::optional<std::string>& obstacle) {
    const std::string head = std::to_string(lost_records) + " results could not be written to " + target + ": " +
                             reason + "; the results written are kept";
    if (!obstacle) return head + "; " + parallel::rerun_advice(reason, " with update_mode=True to compute the rest");
    return head + ", and a rerun could not write the rest: " + *obstacle;
}

std::string projection_failure_text(std::string_view error) {
    return "投影失败: " + std::string(error) + text::disk_full_advice(error, " with update_mode=True to project the store");
}

namespace {

// Whether one of the writer's chunks holds a value that is not NaN. The
// chunks were checked when the writer opened the store.
bool chunks_hold_success(const FactorStoreWriter& w, const interruption::InterruptCheck& stopped) {
    std::vector<float> values;
    return visit_chunk_payloads(w, 0, [&](const ChunkEntry& c, std::span<const uint8_t> p) {
        // A stop leaves as an exception because false would mean a chunk without a success.
        if (stopped && stopped()) throw backup::ReadStopped{};
        // The values follow the n date ids and the n code ids.
        const uint64_t ids = 8 * uint64_t{c.n};
        // Without this return the unsigned subtraction below would wrap for a payload shorter than
        // its ids.
        if (p.size() <= ids) return false;
        // Each row has 4 bytes of date id and 4 of code id. With n = 100 and a payload of 2800
        // bytes, 800 are ids and the other 2000 are 500 floats.
        values.resize(static_cast<size_t>((p.size() - ids) / 4));
        std::memcpy(values.data(), p.data() + ids, 4 * values.size());
        return parallel::row_holds_success(values);
    });
}

}  // namespace

bool store_holds_success(const ShardedBackupSink& store, const interruption::InterruptCheck& stopped) {
    for (const BackupSink& shard : store.shards())
        if (shard.shared_writer()->with_writer([&](FactorStoreWriter& w) { return chunks_hold_success(w, stopped); }))
            return true;
    return false;
}

// ---- failed tasks ------------------------------------------------------------


void FailedRowGate::pass(backup::TaskResult row, const std::string& failure, std::vector<backup::TaskResult>& out) {
    // Traced with nothing stored before: tasks A and B fail and add nothing, C succeeds and adds
    // the rows of A, B and C in that order, then a failing D is added at once. With a success
    // stored before, A would already go straight through.
    if (!failure.empty()) {
        // The text is built before row.code is moved into held_ below.
        if (failed_++ == 0) first_failure_ = task_text({row.date, row.code}) + ": " + failure;
        if (!rule_.run_works(succeeded_)) {
            // Only the key waits; the row of NaN values is built again by failure_record when the
            // gate opens, so a long stretch of failures costs little memory.
            held_.emplace_back(row.date, std::move(row.code));
            return;
        }
    } else if (succeeded_++ == 0) {
        for (auto& [date, code] : held_) out.push_back(failure_record(date, code, expected_result_length_));
        held_ = {};
    }
    out.push_back(std::move(row));
}

std::optional<std::string> RunEnd::nothing_succeeded(size_t tasks) const {
    // An interrupted run, or one with a failed thread, may have left tasks untried, so no verdict
    // is given on it.
    if (interrupted || thread_failure || !rule.nothing_ever_succeeded(failed, succeeded)) return std::nullopt;
    return "no task succeeded: " + std::to_string(failed) + " of " + std::to_string(tasks) +
           " tasks failed (first: " + first_failure +
           "); none of their rows was stored and no stored task has succeeded, so a run with the mistake "
           "mended computes them";
}

// ---- cores -----------------------------------------------------------------

std::vector<int> available_cores() {
    std::vector<int> cores;
    // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from
    // 1024 bits up to 65536. Any other error ends the loop, and the empty list leaves the compute
    // threads unpinned.
    for (size_t size = CPU_SETSIZE; size <= (1u << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        const size_t bytes = CPU_ALLOC_SIZE(size);
        if (sched_getaffinity(0, bytes, set) == 0) {
            for (size_t c = 0; c < size; ++c)
                if (CPU_ISSET_S(c, bytes, set)) cores.push_back(static_cast<int>(c));
            CPU_FREE(set);
            return cores;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    return cores;
}

void pin_current_thread(int core) {
    if (core < 0) return;
    const size_t size = static_cast<size_t>(core) + 1;
    cpu_set_t* set = CPU_ALLOC(size);
    const size_t bytes = CPU_ALLOC_SIZE(size);
    // CPU_ALLOC does not clear the memory, so without this stray bits could allow other cores.
    CPU_ZERO_S(bytes, set);
    CPU_SET_S(static_cast<size_t>(core), bytes, set);
    pthread_setaffinity_np(pthread_self(), bytes, set);  // best effort
    CPU_FREE(set);
}

// ---- waiting for a run ---------------------------------------------------------

bool interrupted_while_waiting(interruption::RunWatch& watch, const interruption::InterruptCheck& interrupted) {
    if (interruption::wait_unless_interrupted(watch, interrupted)) return false;
    std::printf("⚠️ 收到中断信号，正在停止所有worker...\n");
    std::fflush(stdout);
    return true;
}

// ---- thread mode ------------------------------------------------------------

RunEnd run_thread_mode(const std::vector<Task>& tasks, const RunOptions& options, const RunSink& sink,
                       WriteFailures& failures, Clock::time_point start, const interruption::InterruptCheck& interrupted) {
    auto [task_tx, task_rx] = channel::unbounded<Task>();
    for (const Task& t : tasks) task_tx.send(t);
    // Dropping the only sender lets recv report the end once the queue is empty; the compute loops
    // end on that answer and would otherwise wait for more tasks.
    task_tx = {};
    auto progress = std::make_shared<Progress>();
    interruption::RunWatch watch;
    // buffer_mutex covers the buffer and the gate, append_mutex the writing to the sink. They are
    // not held together, so other threads go on filling the buffer while a batch is written.
    std::mutex buffer_mutex, append_mutex;
    std::vector<backup::TaskResult> buffer;
    buffer.reserve(options.backup_batch_size);
    // Under buffer_mutex.
    FailedRowGate gate(options.rows.expected_result_length, parallel::SuccessRule(options.success_stored));
    const std::vector<int> cores = options.bind_cores ? available_cores() : std::vector<int>{};

    ThreadFailure thread_failure;
    const auto compute_tasks = [&](size_t index, channel::Receiver<Task>& rx) {
        if (!cores.empty()) pin_current_thread(cores[index % cores.size()]);
        const RowConfig config = options.rows;
        auto last_write = Clock::now();
        while (auto got = rx.recv()) {
            auto& [date, code] = *got;
            backup::TaskResult result{date, code, 0, {}};
            std::string failure;
            const auto failed = [&](const char* why) {
                failure = why;
                // Building the NaN row allocates and can fail as well; caught here, the task still
                // ends as one failed row instead of ending the thread.
                try {
                    result = failure_record(date, code, config.expected_result_length);
                } catch (...) {
                    result = {date, code, 0, {}};  // the sink fills the missing values
                }
            };
            try {
                TaskRow row = compute_row(date, code, config);
                result.facs = std::move(row.values);
                failure = std::move(row.failure);
            } catch (const std::exception& e) {
                failed(e.what());
            } catch (...) {
                failed("unknown failure");
            }
            std::vector<backup::TaskResult> full;
            {
                std::lock_guard lock(buffer_mutex);
                gate.pass(std::move(result), failure, buffer);
                // The gate can add many held rows at once, so the buffer may jump past the batch
                // size, and a batch may be larger than it.
                if (buffer.size() >= options.backup_batch_size) {
                    full.swap(buffer);
                    buffer.reserve(options.backup_batch_size);
                }
            }
            if (!full.empty()) {
                {
                    std::lock_guard lock(append_mutex);
                    sink.append(full, failures);
                }
                progress->add_batch_seconds(seconds_since(last_write));
                last_write = Clock::now();
            }
            // Raised for failed tasks too, and after the append, so the monitor's total is reached
            // only when each full batch has been handed to the sink.
            progress->done_count.fetch_add(1);
        }
    };
    // A thread that fails ends the run: no further task is taken.
    const auto compute_thread = [&](size_t index, channel::Receiver<Task> rx) {
        if (!thread_failure.ran([&] { compute_tasks(index, rx); })) rx.end_for_receivers();
    };

    std::vector<std::thread> threads;
    // With the room reserved, push_back does not reallocate and cannot throw between starting a
    // thread and storing it; a joinable std::thread destroyed there would end the process.
    threads.reserve(options.n_jobs);
    // Declared before the scope guard below, like the threads and what they use, so the guard runs
    // while all of them still exist.
    std::thread monitor;
    // Every way out, unwinding included: the threads take no further task
    // and each is joined (the rows being computed are finished).
    const parallel::OnScopeExit joined([&] {
        // Ending the queue comes before the joins; otherwise they would wait until the threads had
        // worked through every task left.
        task_rx.end_for_receivers();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        progress->stopped.store(true);
        if (monitor.joinable()) monitor.join();
    });
    try {
        for (size_t i = 0; i < options.n_jobs; ++i)
            threads.push_back(interruption::start_watched_thread(watch, [&compute_thread, i, rx = task_rx]() mutable {
                compute_thread(i, std::move(rx));
            }));
        monitor = spawn_progress_monitor(progress, tasks.size(), start, options.backup_batch_size);
    } catch (const std::system_error& e) {
        throw_runtime(std::string("创建计算线程失败: ") + e.what());  // the threads running are joined
    }
    RunEnd end;
    end.interrupted = interrupted_while_waiting(watch, interrupted);
    // The rows being computed are finished and written; no further task is taken.
    if (end.interrupted) task_rx.end_for_receivers();
    // From here on no compute thread runs, so buffer and gate are read below without buffer_mutex.
    for (auto& t : threads) t.join();
    // After an interrupt or a failed thread done_count may stay below the total, so the monitor
    // needs this flag to end.
    progress->stopped.store(true);
    monitor.join();
    // Writes the rows that did not fill a batch; append ignores an empty one.
    sink.append(buffer, failures);
    end.done = progress->done_count.load();
    // Failed tasks the gate still holds were never put in the buffer; they stay unstored, and the
    // counts let nothing_succeeded report them.
    end.count(gate);
    end.thread_failure = thread_failure.first();
    return end;
}

}  // namespace korvanta::factors
