// The batch neutraliser of a folder of factor files: dedicated pool,
// progress reporter and final report.

#include "neutralization/factor_neutralization_io_optimized.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/file_paths.hpp"
#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"
#include "neutralization/factor_neutralization_io_optimized/parquet_io.hpp"

namespace korvanta::io_neutralization {

using namespace detail;
namespace fs = std::filesystem;

// Hours appear from 3600 seconds on and minutes from 60 on, and a smaller part that is zero is
// still written: 3725 gives "1小时2分钟5秒", 3600 gives "1小时0分钟0秒" and 59 gives "59秒".
std::string format_duration(uint64_t seconds) {
    const uint64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
    if (seconds >= 3600) return std::to_string(h) + "小时" + std::to_string(m) + "分钟" + std::to_string(s) + "秒";
    if (seconds % 3600 >= 60) return std::to_string(m) + "分钟" + std::to_string(s) + "秒";
    return std::to_string(s) + "秒";
}

namespace {

struct FactorFile {
    std::string path;
    uint64_t size;
};

// The "*.parquet" entries of a folder (not of its subfolders), largest first.
std::vector<FactorFile> list_factor_files(const std::string& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw_runtime("读取因子目录失败: " + ec.message() + ", file=" + dir);
    std::vector<FactorFile> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const size_t dot = name.rfind('.');
        // The match is case-sensitive and looks only at the text after the last dot, so
        // "a.b.parquet" counts, while "a.PARQUET" and a bare ".parquet" do not.
        if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "parquet") != 0) continue;
        std::error_code size_ec;
        const uintmax_t size = fs::file_size(it->path(), size_ec);
        // An entry whose size cannot be read stays in the list with size 0, so it sorts to the end
        // and is still processed.
        files.push_back({it->path().string(), size_ec ? 0 : static_cast<uint64_t>(size)});
    }
    // Starting with the largest files keeps a long one from being begun last while the other
    // threads have run out of work. The order among files of equal size is unspecified.
    std::sort(files.begin(), files.end(), [](const FactorFile& a, const FactorFile& b) { return a.size > b.size; });
    return files;
}

// One thread per 2 GiB (2097152 KiB) of total memory, capped by the global thread count, the
// number of files and 16. With 16777216 KiB the memory share is 8; below 2 GiB it is raised from 0
// to 1, and it is 4 when the total is unknown.
size_t automatic_thread_count(size_t files) {
    const uint64_t kib = meminfo_total_kib().value_or(0);
    const size_t by_memory = kib == 0 ? 4 : std::max<size_t>(1, static_cast<size_t>(kib / 2097152));
    return std::min({by_memory, pool::global_thread_count(), files, size_t{16}});
}

// `processed` counts finished files whether they succeeded or failed, so `failed` is a part of it.
struct Counters {
    std::atomic<uint64_t> processed{0}, failed{0};
};

// Prints a progress line every 60 seconds until every file is processed;
// wakes at once when the last file is done, or when stopped. A thread the
// system refuses is the call's RuntimeError "无法启动进度线程: {reason}".
class ProgressReporter {
public:
    ProgressReporter(size_t files, const Counters& counters, Clock::time_point start)
        : files_(files), counters_(counters), start_(start) {
        try {
            // Started in the constructor body, when the mutex, the condition variable and
            // `stopped_` already exist, because run() uses them at once.
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            throw_runtime("无法启动进度线程: " + e.code().message());
        }
    }
    // Joins the thread when an exception leaves the batch function too; destroying a joinable
    // std::thread would terminate the program.
    ~ProgressReporter() { stop(); }

    // Call it after raising `processed`. That counter changes outside the mutex, so taking the
    // lock here keeps the notification from falling between the reporter's check of finished() and
    // its wait, where it would be lost.
    void file_done() {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    }
    // May be called repeatedly, as the batch function and the destructor both do: the second call
    // finds nothing to join. The lock is released before the join because run() needs the mutex to
    // wake and return.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    // Call with `mutex_` held, since `stopped_` is a plain bool.
    bool finished() const { return stopped_ || counters_.processed.load() >= files_; }

    void run() {
        std::unique_lock lock(mutex_);
        while (!finished()) {
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            // True means finished, and no line is printed; false means the 60 seconds are over. A
            // wake-up by file_done() before the last file goes back to waiting for the same
            // deadline, so finished files do not bring lines forward.
            if (cv_.wait_until(lock, deadline, [&] { return finished(); })) break;
            print_line();
        }
    }

    void print_line() const {
        const uint64_t P = counters_.processed.load(), Q = counters_.failed.load();
        const double elapsed = seconds_since(start_);
        const uint64_t e = static_cast<uint64_t>(elapsed);
        const double t = elapsed / 60.0;
        const double pct = static_cast<double>(P) / static_cast<double>(files_) * 100.0;
        // Extrapolates from the share of files done, not their sizes: 25 of 100 files after 10
        // minutes give a total of 40 and 30 minutes remaining. With nothing processed the total is
        // 0 and the remainder is clamped to 0.
        const double total_minutes = pct > 0 ? t * 100.0 / pct : 0.0;
        const uint64_t remaining = saturating_cast<uint64_t>(std::max(total_minutes - t, 0.0) * 60.0);
        if (P == 0 && e < 5) return;
        char when[32] = "";
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
        // `failed` is read after `processed` and may already include a newer file, so the
        // subtraction saturates: P = 0 and Q = 1 show 0 successes instead of wrapping around.
        say("\r[%s] 📊 处理进度: %llu/%zu (%.1f%%) - 成功: %llu, 失败: %llu - 已用时间: %s - 预计剩余: %s", when,
            static_cast<unsigned long long>(P), files_, pct, static_cast<unsigned long long>(saturating_sub(P, Q)),
            static_cast<unsigned long long>(Q), format_duration(e).c_str(), format_duration(remaining).c_str());
    }

    const size_t files_;
    // The counters must outlive the reporter; the batch function declares them first, so they are
    // destroyed after it.
    const Counters& counters_;
    const Clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::thread thread_;
};

// N must not be 0, as it is a divisor; the batch function throws earlier for an empty list. For N
// = 3 and E = 90 the report shows 2.0 files per minute and 30.000 seconds per file.
void print_report(size_t N, size_t S, double E) {
    const size_t F = N - S;
    say("\n🎉 I/O优化版批量因子中性化处理完成!\n");
    say("%s\n", std::string(60, '=').c_str());
    say("📊 处理统计:\n");
    say("   总文件数: %zu\n", N);
    say("   成功处理: %zu (%.1f%%)\n", S, static_cast<double>(S) / static_cast<double>(N) * 100.0);
    say("   失败文件: %zu\n", F);
    say("   总用时: %.1f分钟 (%.1f秒)\n", E / 60.0, E);
    say("   平均处理速度: %.1f 文件/分钟\n", static_cast<double>(N) / (E / 60.0));
    say("   平均单文件用时: %.3f秒\n", E / static_cast<double>(N));
    say("   I/O优化效果: ⚡ 缓冲读取 + 🔄 批处理优化 + 📊 自适应配置\n");
    if (F > 0) say("⚠️  警告: %zu个文件处理失败，请检查错误日志\n", F);
}

}  // namespace

bool batch_factor_neutralization_io_optimized(const std::string& style_data_path,
                                              const std::string& factor_files_dir, const std::string& output_dir,
                                              std::optional<size_t> num_threads, bool log_detailed,
                                              NeutralizationStop stop) {
    const auto stopped = [&] { return stop && stop->load(std::memory_order_relaxed); };
    const auto start = Clock::now();
    say("🚀 开始I/O优化版批量因子中性化处理...\n");
    say("📖 正在使用I/O优化加载风格数据...\n");
    std::shared_ptr<const IOOptimizedStyleData> style;
    try {
        style = load_from_parquet_io_optimized(style_data_path, stop);
    } catch (const NeutralizationStopped&) {
        return false;
    }
    const std::vector<FactorFile> files = list_factor_files(factor_files_dir);
    const size_t N = files.size();
    say("📁 找到%zu个因子文件（已按大小排序）\n", N);
    if (N == 0) throw_runtime("未找到任何parquet因子文件");

    Counters counters;
    ProgressReporter reporter(N, counters, start);
    std::error_code ec;
    (void)file_paths::folder_or_missing(output_dir, "创建输出目录失败: ");
    ec = file_paths::make_folders(output_dir);
    if (ec) throw_runtime("创建输出目录失败: " + ec.message());  // the reporter stops on the way out
    // One pass over the folder for the leftovers of the files written into it,
    // each named as the factor file it comes from.
    std::vector<std::string> outputs;
    for (const FactorFile& file : files) outputs.push_back(fs::path(file.path).filename().string());
    const file_paths::SweptFolder swept(output_dir, pq::kReplacingInfix, outputs);
    const size_t T = num_threads ? (*num_threads == 0 ? pool::global_thread_count() : *num_threads)
                                 : automatic_thread_count(N);
    say("⚡ 使用%zu个线程进行I/O优化并行处理\n", T);
    // A thread per file at most: each takes whole files.
    pool::DedicatedPool workers(pool::threads_for_work(T, N, 1), "创建线程池失败: ");

    // Every worker takes the next file of the list, so the files are handed
    // out largest first and each exactly once.
    std::vector<uint8_t> succeeded(N, 0);
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic increment gives each index to one worker. An index taken once the stop flag
        // is seen is simply dropped.
        for (size_t i = next++; i < N && !stopped(); i = next++) {
            const auto task_start = Clock::now();
            std::string error;
            try {
                neutralize_factor_file(files[i].path, log_detailed, *style, output_dir, &swept, stop);
            } catch (const NeutralizationStopped&) {
                return;  // nothing of this file was written
            } catch (const std::exception& e) {
                error = std::string("RuntimeError: ") + e.what();
            }
            if (log_detailed) {
                const double secs = seconds_since(task_start);
                const std::string name = file_name_of(files[i].path);
                if (error.empty()) say("✅ I/O优化完成: %s (%.3fs)\n", name.c_str(), secs);
                else complain("❌ I/O优化处理失败: %s (%.3fs) - %s\n", name.c_str(), secs, error.c_str());
            }
            succeeded[i] = error.empty();
            if (!error.empty()) counters.failed.fetch_add(1);
            counters.processed.fetch_add(1);
            reporter.file_done();
        }
    };
    // The index range is ignored: each call runs the whole work() loop, and the files are shared
    // out through `next`.
    workers.run([&] { pool::parallel_for(workers.threads(), 1, [&](size_t, size_t) { work(); }); });
    // Joined before the report, so no progress line can land inside it.
    reporter.stop();
    if (stopped()) return false;

    const size_t S = static_cast<size_t>(std::count(succeeded.begin(), succeeded.end(), 1));
    print_report(N, S, seconds_since(start));
    // Failed files do not change the result; they show only in the report and the messages.
    return true;
}

}  // namespace korvanta::io_neutralization
