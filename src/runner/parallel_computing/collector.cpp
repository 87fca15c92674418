/*
 * Supplies the queue runner's side of the shared collector loop, together with the helpers that
 * loop uses to store batches and log progress. run_result_collector pairs a QueueCollecting
 * protocol with collect_in_batches: the loop receives answers, the protocol counts them and moves
 * their rows into a batch, and append_with_retry passes full batches to the SaveBatch in the
 * setup. The backup_appender overloads build such a SaveBatch, turning exceptions into the error
 * text the retry logic expects. Protocol and loop work on the same CollectorSetup, which must
 * outlive both.
 */
#include "runner/parallel_computing/collector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_writer.hpp"
#include "core/child_process.hpp"
#include "core/file_paths.hpp"
#include "core/numeric.hpp"
#include "runner/parallel_computing/text.hpp"

namespace korvanta::parallel {

namespace {

// The queue runner's protocol: one result per task, progress counted in batches.
class QueueCollecting {
public:
    static constexpr bool kCreatesLogOnEveryRecord = true;

    // Rounds the batch count up: 12000 tasks in batches of 5000 give (12000 + 4999) / 5000 = 3. A
    // batch size of 0 gives 0 instead of dividing by zero, and the saturating sum cannot wrap
    // round to a tiny count.
    explicit QueueCollecting(const CollectorSetup& s)
        : s_(s),
          total_batches_(s.backup_batch_size == 0
                             ? 0
                             : saturating_add(s.total_tasks, s.backup_batch_size - 1) / s.backup_batch_size) {}

    // Counts results, not answers, and also those of failed tasks whose rows the loop is still
    // holding back, so collected_ can run ahead of what has been stored.
    bool take(Answer&& answer, std::vector<backup::TaskResult>& batch) {
        for (backup::TaskResult& r : answer.results) {
            ++collected_;
            batch.push_back(std::move(r));
        }
        if (collected_ >= s_.total_tasks) s_.all_done->store(true);
        return false;  // the run ends when the last worker has left
    }
    uint64_t collected() const { return collected_; }
    uint64_t total() const { return s_.total_tasks; }

    std::string start_line() const { return "🔄 结果收集器启动，等待worker结果..."; }
    std::string final_line(size_t n) const { return stamped("💾 保存最终剩余结果: " + std::to_string(n) + " 个"); }
    std::string stats_line(uint64_t batches) const {
        return "📊 收集器统计: 总收集" + std::to_string(collected_) + "个结果，进行了" + std::to_string(batches) + "次备份";
    }

    void print_progress(uint64_t batches, double elapsed) const {
        const double p = total_batches_ == 0 ? 1.0 : static_cast<double>(batches) / static_cast<double>(total_batches_);
        // Scales elapsed time by the share of batches done: 2 of 8 after 60 s gives q = 0.25, an
        // estimated total of 240 s and 180 s remaining. The cap at 1 keeps surplus batches from
        // pushing the estimate below the elapsed time.
        const double q = p > 0 ? std::min(p, 1.0) : 1.0;
        const double estimated_total = elapsed / q;
        const double remaining = estimated_total > elapsed ? estimated_total - elapsed : 0.0;
        const std::string line = "\r[" + now_text() + "] 💾 第 " + std::to_string(batches) + "/" +
                                 std::to_string(total_batches_) + " 次备份。已用" +
                                 hms_text(static_cast<uint64_t>(elapsed), "小时", "分钟", "秒") + "，预余" +
                                 hms_text(saturating_cast<uint64_t>(remaining), "小时", "分钟", "秒");
        print_progress_line(line);
    }

    nlohmann::json started_record() const {
        return {{"status", "started"},
                {"total_batches", total_batches_},
                {"total_tasks", s_.total_tasks},
                {"backup_batch_size", s_.backup_batch_size}};
    }
    // `elapsed` runs from the start of the run, `interval` from the previous full batch.
    nlohmann::json batch_record(uint64_t batches, double elapsed, double interval) const {
        return {{"batch", batches},     {"total_batches", total_batches_}, {"collected", collected_},
                {"total_tasks", s_.total_tasks}, {"elapsed", elapsed},   {"interval", interval}};
    }

private:
    const CollectorSetup& s_;
    const uint64_t total_batches_;
    uint64_t collected_ = 0;
};

}  // namespace

std::optional<std::string> sync_to_disk(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    int err = fd ? file_paths::sync_fd(fd.get()) : errno;
    if (err == ENOENT) err = 0;
    if (err == 0) return std::nullopt;
    return backup::sync_failure_text(std::strerror(err), path);
}

void append_progress_record(const std::string& path, nlohmann::json record, bool create) {
    record["ts"] = local_time("%Y-%m-%dT%H:%M:%S%.3f");
    // Compact dump escapes line breaks inside strings, so one record stays on one line.
    const std::string line = record.dump() + "\n";
    proc::Fd fd;
    try {
        fd = file_paths::open_for_writing(path, O_APPEND | (create ? O_CREAT : 0), "");
    } catch (const std::exception&) {
        return;  // not a file: the progress record is only a help, never waited for
    }
    if (!fd) return;
    std::string ignored;
    proc::write_all(fd.get(), line, ignored);
}

// A time-out of 120 s gives 180 s, one of 300 s gives 360 s; the limit stays above the time-out
// unless the sum saturates.
uint64_t collector_idle_limit_seconds(uint64_t task_timeout) {
    return std::max<uint64_t>(180, saturating_add<uint64_t>(task_timeout, 60));
}

void run_result_collector(CollectorSetup setup) {
    QueueCollecting protocol(setup);
    collect_in_batches(setup, protocol);
}

// Relies on `save` returning its error: an exception would skip both the retry and the loss count.
// The caller clears the batch whatever the result, so a second failure is final for these rows.
bool append_with_retry(const SaveBatch& save, std::span<const backup::TaskResult> batch,
                       const std::string& failure_prefix, std::atomic<uint64_t>& lost, std::string& lost_error) {
    std::optional<std::string> error = save(batch);
    if (!error) return true;
    eprint_line(failure_prefix + *error);
    error = save(batch);
    if (!error) return true;
    eprint_line("❌ 重试备份仍失败，" + std::to_string(batch.size()) + " 个结果未保存: " + *error);
    if (lost_error.empty()) lost_error = *error;
    lost.fetch_add(batch.size());
    return false;
}

namespace {

// Only exceptions derived from std::exception become text; others pass through. SaveBatch is a
// std::function, so `append` must be copyable.
template <class Append>
SaveBatch reporting_failures(Append append) {
    return [append = std::move(append)](std::span<const backup::TaskResult> batch) -> std::optional<std::string> {
        try {
            append(batch);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    };
}

}  // namespace

SaveBatch backup_appender(std::string backup_file, uint64_t expected_result_length) {
    return reporting_failures([backup_file = std::move(backup_file),
                               expected_result_length](std::span<const backup::TaskResult> batch) {
        backup::save_results_to_backup(batch, backup_file, expected_result_length);
    });
}

// The shared pointer makes the lambda copyable and keeps the writer alive as long as a copy of the
// SaveBatch exists.
SaveBatch backup_appender(std::shared_ptr<backup::BackupWriter> writer) {
    return reporting_failures(
        [writer = std::move(writer)](std::span<const backup::TaskResult> batch) { writer->append(batch); });
}

}  // namespace korvanta::parallel
