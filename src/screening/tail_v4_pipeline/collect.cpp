/*
 * Keeps the books of a candidate run: sources with a readable record are merged from disk, the
 * others become tasks, and each result that comes back is saved before it is counted. Both ways
 * feed the same aggregation and counters, so a resumed run shows and writes totals for old and new
 * sources together. restore must come before show_start and handle, which rely on the pending list
 * and count it sets.
 */
#include "screening/tail_v4_pipeline/collect.hpp"

#include <cstdio>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/local_time.hpp"
#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "screening/tail_v4_pipeline/status.hpp"

namespace korvanta::screening {

namespace {

std::string printf_text(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Hours are not folded into days: 90061 gives 25h1m1s.
std::string hms(uint64_t x) {
    return std::to_string(x / 3600) + "h" + std::to_string((x % 3600) / 60) + "m" + std::to_string(x % 60) + "s";
}

std::string windows_text(const RunCounters& c) {
    return "maj=" + std::to_string(c.maj_windows) + "w zero=" + std::to_string(c.zero_windows) +
           "w nan=" + std::to_string(c.nan_windows) + "w";
}

// Serves restored and live results alike. The sums stop at the maximum, so large counts read from
// a record cannot wrap the totals.
void add_windows(RunCounters& c, const TailTaskResult& r) {
    c.maj_windows = saturating_add(c.maj_windows, r.preflight_maj_failed_windows);
    c.zero_windows = saturating_add(c.zero_windows, r.preflight_zero_failed_windows);
    c.nan_windows = saturating_add(c.nan_windows, r.preflight_nan_failed_windows);
}

}  // namespace

std::optional<std::string> validate_candidate_arguments(std::span<const std::string> factor_names,
                                                        std::span<const std::string> factor_paths, uint64_t n_jobs,
                                                        bool ic_more_important_gap5_given,
                                                        bool ic_more_important_gap1_given) {
    if (factor_names.size() != factor_paths.size()) return "factor_names 和 factor_paths 长度必须一致";
    if (n_jobs == 0) return "n_jobs 必须大于 0";
    if (auto problem = pool::thread_count_problem(n_jobs, "n_jobs")) return problem;
    if (ic_more_important_gap5_given != ic_more_important_gap1_given)
        return "ic_more_important_gap5 和 ic_more_important_gap1 必须同时有值或同时为 None";
    for (const std::string& name : factor_names)
        if (auto err = source_name_error(name)) return *err;
    return std::nullopt;
}

StatusLines start_lines(const RunCounters& c, size_t pending, size_t total, const std::string& now) {
    const uint64_t restored = c.restored();
    // Integer division cuts off: 2 of 3 shows 66, where progress_lines rounds to 67. The zero test
    // avoids dividing by zero.
    const uint64_t pct = restored == 0 ? 0 : c.restored_passed * 100 / restored;
    return {
        "[" + now + "] Tail V4 启动，待处理 " + std::to_string(pending) + "/" + std::to_string(total) + " 个原始因子",
        "累计通过 " + std::to_string(c.restored_passed) + " (" + std::to_string(pct) + "%) | 淘汰 raw_cov=" +
            std::to_string(c.restored_raw_cov) + " preflight=" + std::to_string(c.restored_preflight) +
            " ret_ic=" + std::to_string(c.restored_ret_ic) + " 未知=" + std::to_string(c.restored_unclassified),
        windows_text(c) + " | 恢复 " + std::to_string(restored) + " 个 | 即将开始处理...",
    };
}

StatusLines progress_lines(const RunCounters& c, size_t pending, std::chrono::nanoseconds elapsed,
                           const std::string& now) {
    // Negative elapsed time counts as zero, since the cast to unsigned below would turn it into a
    // huge number.
    const int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
    const auto s = static_cast<uint64_t>(ns / 1'000'000'000);
    const double E = static_cast<double>(s) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    const double ratio = static_cast<double>(c.processed) / static_cast<double>(pending);
    // Assumes the rest goes at the pace so far: 3 of 12 sources in 60 s give ratio 0.25, T = 240
    // and 180 s left. With nothing processed T equals E, and the line shows no time left.
    const double T = ratio > 0.0 ? E / ratio : E / 1.0;
    const uint64_t r = T <= E ? 0 : saturating_cast<uint64_t>(T - E);
    const uint64_t restored = c.restored();
    const uint64_t passed = c.restored_passed + c.live_passed;
    const uint64_t seen = restored + c.processed;
    const double pct = seen == 0 ? 0.0 : static_cast<double>(passed) * 100.0 / static_cast<double>(seen);
    return {
        "[" + now + "] Tail V4 进度 " + std::to_string(c.processed) + "/" + std::to_string(pending) + " (" +
            printf_text("%.1f", ratio * 100.0) + "%)，已用" + hms(s) + "，预计剩余" + hms(r),
        "累计通过 " + std::to_string(passed) + " (" + printf_text("%.0f", pct) + "%) | 淘汰 raw_cov=" +
            std::to_string(c.restored_raw_cov + c.live_raw_cov) +
            " preflight=" + std::to_string(c.restored_preflight + c.live_preflight) +
            " ret_ic=" + std::to_string(c.restored_ret_ic + c.live_ret_ic) +
            " 未知=" + std::to_string(c.restored_unclassified),
        windows_text(c) + " | 本次 " + std::to_string(c.processed) + "(通过" + std::to_string(c.live_passed) +
            ") | 恢复 " + std::to_string(restored) + "(通过" + std::to_string(c.restored_passed) + ")",
    };
}

CandidateCollector::CandidateCollector(std::filesystem::path cache_root, Clock::time_point start)
    : cache_root_(std::move(cache_root)), start_(start) {}

std::vector<TailTask> CandidateCollector::restore(std::span<const std::string> factor_names,
                                                  std::span<const std::string> factor_paths, const RunStop* stop) {
    std::unordered_set<std::string> restored;
    for (const std::string& name : factor_names) {
        if (stop && stop->requested()) throw ScreeningStopped{};
        auto record = read_task_result(task_result_path(cache_root_, name));
        if (!record) continue;
        TailTaskResult& r = *record;
        // A record holding summary rows counts as passed whatever its flag says. The branches
        // below take the first match, so each record adds to exactly one counter and restored()
        // equals the number of records read.
        r.passed = r.passed || r.any_summary_row();
        if (r.passed) ++counters_.restored_passed;
        else if (r.eliminated_by_raw_cover) ++counters_.restored_raw_cov;
        else if (r.any_window_passed_preflight) ++counters_.restored_ret_ic;
        else if (r.preflight_maj_failed_windows > 0 || r.preflight_zero_failed_windows > 0 ||
                 r.preflight_nan_failed_windows > 0)
            ++counters_.restored_preflight;
        else ++counters_.restored_unclassified;
        // Counted before the merge, which is handed the record by move.
        add_windows(counters_, r);
        merge_task(agg_, std::move(r));
        restored.insert(name);
    }
    std::vector<TailTask> pending;
    pending_sources_.clear();
    for (size_t i = 0; i < factor_names.size() && i < factor_paths.size(); ++i) {
        // Matching goes by name, so one restored name removes every position that carries it.
        if (restored.contains(factor_names[i])) continue;
        pending.push_back({factor_names[i], factor_paths[i]});
        pending_sources_.push_back(factor_names[i]);
    }
    pending_ = pending.size();
    return pending;
}

void CandidateCollector::show_start(size_t total_sources) {
    if (pending_ == 0) return;
    init_status_line();
    const auto lines = start_lines(counters_, pending_, total_sources, timetext::now_text());
    update_status_line(lines.line1, lines.line2, lines.line3);
}

std::optional<std::string> CandidateCollector::handle(TaskOutcome outcome) {
    if (auto* failure = std::get_if<FailurePair>(&outcome)) {
        // A failure is neither saved nor counted, so this call leaves no record from which a later
        // run could restore the source.
        reset_status_line();
        return "处理因子 " + failure->name + " 失败: " + failure->error;
    }
    TailTaskResult& r = std::get<TailTaskResult>(outcome);
    // Done once, on the first result, and for the pending sources alone; the folder object is then
    // reused for each write.
    if (!task_results_) task_results_.emplace(sweep_task_results(cache_root_, pending_sources_));
    std::optional<std::string> err = write_task_result(cache_root_, r, &*task_results_);
    // The log is appended only after the record was written, so it does not name a source whose
    // save failed. restore goes by the records and does not read this log.
    if (!err) err = append_completed_source(completed_log_path(cache_root_), r.source_factor);
    if (err) {
        reset_status_line();
        return err;
    }
    ++counters_.processed;
    // Unlike restore, this has no unclassified branch: what matches nothing else counts as a
    // preflight elimination.
    if (r.passed) ++counters_.live_passed;
    else if (r.eliminated_by_raw_cover) ++counters_.live_raw_cov;
    else if (r.any_window_passed_preflight) ++counters_.live_ret_ic;
    else ++counters_.live_preflight;
    add_windows(counters_, r);
    merge_task(agg_, std::move(r));
    // Built last, since the lines need counters that include this result.
    const auto lines = progress_lines(counters_, pending_, Clock::now() - start_, timetext::now_text());
    update_status_line(lines.line1, lines.line2, lines.line3);
    return std::nullopt;
}

void CandidateCollector::finish_display() {
    // Matches the test in show_start: without pending tasks the status area was not set up.
    if (pending_ == 0) return;
    std::fwrite("\n", 1, 1, stdout);
    reset_status_line();
}

std::optional<std::string> CandidateCollector::write_outputs() const { return write_aggregated_outputs(cache_root_, agg_); }

CandidateCounts CandidateCollector::counts() const {
    // Positional, so the order must follow the fields of CandidateCounts: rolled before neu, gap 1
    // before gap 5.
    return {counters_.processed,     counters_.restored(),     agg_.rolled_gap1_rows.size(),
            agg_.rolled_gap5_rows.size(), agg_.neu_gap1_rows.size(), agg_.neu_gap5_rows.size()};
}

}  // namespace korvanta::screening
