#include "runner/parallel_computing/collector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_writer.hpp"
#include "core/child_process.hpp"
#include "core/numeric.hpp"
#include "runner/parallel_computing/text.hpp"

namespace korvanta::parallel {

namespace {

class Collector {
public:
    explicit Collector(CollectorSetup s) : s_(std::move(s)) {
        run_id_ = local_time("%Y%m%d_%H%M%S");
        progress_path_ = s_.backup_file + ".progress.jsonl";
        last_batch_ = Clock::now();
        total_batches_ = s_.backup_batch_size == 0
                             ? 0
                             : saturating_add(s_.total_tasks, s_.backup_batch_size - 1) / s_.backup_batch_size;
    }

    void run() {
        if (s_.progress_log)
            append_progress_record(progress_path_, {{"run_id", run_id_},
                                                    {"status", "started"},
                                                    {"total_batches", total_batches_},
                                                    {"total_tasks", s_.total_tasks},
                                                    {"backup_batch_size", s_.backup_batch_size}});
        print_line(stamped("🔄 结果收集器启动，等待worker结果..."));
        const uint64_t idle_seconds = collector_idle_limit_seconds(s_.task_timeout);
        batch_.reserve(static_cast<size_t>(std::min<uint64_t>(s_.backup_batch_size, 1 << 20)));
        for (;;) {
            std::optional<backup::TaskResult> got =
                next_for_collector(s_.results, idle_seconds, collected_, s_.total_tasks, *s_.all_done);
            if (!got) break;
            ++collected_;
            if (s_.collected) s_.collected->store(collected_);
            if (collected_ >= s_.total_tasks) s_.all_done->store(true);
            batch_.push_back(std::move(*got));
            if (batch_.size() >= s_.backup_batch_size) save_full_batch();
        }
        if (!batch_.empty()) save_final_batch();
        print_line(stamped("📊 收集器统计: 总收集" + std::to_string(collected_) + "个结果，进行了" +
                           std::to_string(batches_saved_) + "次备份"));
        if (s_.progress_log)
            append_progress_record(progress_path_, {{"run_id", run_id_},
                                                    {"status", "completed"},
                                                    {"total_collected", collected_},
                                                    {"total_batches_done", batches_saved_}});
    }

private:
    bool append(const std::string& failure_prefix) {
        return append_with_retry(s_.save, batch_, failure_prefix, *s_.lost_results);
    }

    void save_full_batch() {
        ++batches_saved_;
        const double elapsed = seconds_since(s_.run_start);
        print_progress_line(elapsed);
        append("❌ 第" + std::to_string(batches_saved_) + "次备份失败: ");
        batch_.clear();
        if (s_.progress_log)
            append_progress_record(progress_path_, {{"run_id", run_id_},
                                                    {"batch", batches_saved_},
                                                    {"total_batches", total_batches_},
                                                    {"collected", collected_},
                                                    {"total_tasks", s_.total_tasks},
                                                    {"elapsed", elapsed},
                                                    {"interval", seconds_since(last_batch_)}});
        last_batch_ = Clock::now();
        if (++restart_counter_ >= s_.restart_interval) {
            s_.restart_flag->store(true);
            restart_counter_ = 0;
        }
    }

    void print_progress_line(double elapsed) {
        const double p = total_batches_ == 0 ? 1.0
                                             : static_cast<double>(batches_saved_) / static_cast<double>(total_batches_);
        const double q = p > 0 ? std::min(p, 1.0) : 1.0;
        const double estimated_total = elapsed / q;
        const double remaining = estimated_total > elapsed ? estimated_total - elapsed : 0.0;
        const std::string line = "\r[" + now_text() + "] 💾 第 " + std::to_string(batches_saved_) + "/" +
                                 std::to_string(total_batches_) + " 次备份。已用" +
                                 hms_text(static_cast<uint64_t>(elapsed), "小时", "分钟", "秒") + "，预余" +
                                 hms_text(saturating_cast<uint64_t>(remaining), "小时", "分钟", "秒");
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    void save_final_batch() {
        ++batches_saved_;
        print_line(stamped("💾 保存最终剩余结果: " + std::to_string(batch_.size()) + " 个"));
        if (append("❌ 最终备份失败: ")) print_line(stamped("✅ 最终备份成功！"));
        batch_.clear();
    }

    CollectorSetup s_;
    std::string run_id_;
    std::string progress_path_;
    std::vector<backup::TaskResult> batch_;
    uint64_t collected_ = 0;
    int32_t batches_saved_ = 0;
    uint64_t restart_counter_ = 0;
    uint64_t total_batches_ = 0;
    Clock::time_point last_batch_;
};

}  // namespace

void sync_to_disk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void append_progress_record(const std::string& path, nlohmann::json record, bool create) {
    record["ts"] = local_time("%Y-%m-%dT%H:%M:%S%.3f");
    const std::string line = record.dump() + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) return;
    std::string ignored;
    proc::write_all(fd, line, ignored);
    ::close(fd);
}

uint64_t collector_idle_limit_seconds(uint64_t task_timeout) {
    return std::max<uint64_t>(180, saturating_add<uint64_t>(task_timeout, 60));
}

void run_result_collector(CollectorSetup setup) { Collector(std::move(setup)).run(); }

bool append_with_retry(const SaveBatch& save, std::span<const backup::TaskResult> batch,
                       const std::string& failure_prefix, std::atomic<uint64_t>& lost) {
    std::optional<std::string> error = save(batch);
    if (!error) return true;
    eprint_line(failure_prefix + *error);
    error = save(batch);
    if (!error) return true;
    eprint_line("❌ 重试备份仍失败，" + std::to_string(batch.size()) + " 个结果未保存: " + *error);
    lost.fetch_add(batch.size());
    return false;
}

namespace {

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

SaveBatch backup_appender(std::shared_ptr<backup::BackupWriter> writer) {
    return reporting_failures(
        [writer = std::move(writer)](std::span<const backup::TaskResult> batch) { writer->append(batch); });
}

}  // namespace korvanta::parallel
