/*
 * Runs a Python function once per date on the shared supervised runner and gathers the rows of
 * each reply. A request is packed as msgpack, the reply is decoded into a result, and DateTasks
 * turns that into an Answer whose rows DateCollecting moves into the current batch. The collector
 * ends the run by counting answers, not rows, so a date that failed must still produce an Answer,
 * if an empty one. Planning a resume is separate: it compares the requested dates with the stored
 * keys before a run is started.
 */
#include "runner/parallel_computing_date_only.hpp"

#include <algorithm>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/msgpack.hpp"
#include "core/numeric.hpp"
#include "embedded/runner/date_only_worker.py.hpp"
#include "runner/parallel_computing/collector.hpp"
#include "runner/parallel_computing/text.hpp"
#include "runner/parallel_computing/worker_script.hpp"

namespace korvanta::date_only {

namespace {

using parallel::now_text;
using parallel::TaskParam;

// A name's position is the field number handed to the decoding callbacks, so reordering a list
// means changing the branches that test those numbers. For this list the optional-field mask in
// decode_reply depends on the positions too.
constexpr std::string_view kWrapperFields[] = {"result", "error", "values"};
constexpr std::string_view kResultFields[] = {"date", "timestamp", "records"};
constexpr std::string_view kCodeFacsFields[] = {"code", "facs"};
// A declared list length reserves at most this many records up front.
constexpr uint32_t kReserveBound = 1u << 14;

CodeFacs read_code_facs(msgpack::Reader& r) {
    CodeFacs out;
    msgpack::read_record(r, "CodeFacs", kCodeFacsFields, [&](size_t field, msgpack::Reader& rr) {
        if (field == 0) out.code = rr.read_string();
        else out.facs = rr.read_f32_list();
    });
    return out;
}

DateOnlyWorkerResult read_worker_result(msgpack::Reader& r) {
    DateOnlyWorkerResult out;
    msgpack::read_record(r, "DateOnlyWorkerResult", kResultFields, [&](size_t field, msgpack::Reader& rr) {
        switch (field) {
            case 0: out.date = rr.read_i64(); break;
            case 1: out.timestamp = rr.read_i64(); break;
            default: {
                const uint32_t n = rr.read_array_len();
                // Starts from an empty list, so should this field be read more than once, the rows
                // of the last reading stand alone.
                out.records.clear();
                // The length is only what the payload claims, so it must not decide the
                // allocation: a claim of 1,000,000 records reserves 16,384 places, and the vector
                // grows further only as records really decode.
                out.records.reserve(std::min(n, kReserveBound));
                rr.enter();
                for (uint32_t i = 0; i < n; ++i) out.records.push_back(read_code_facs(rr));
                rr.leave();
            }
        }
    });
    return out;
}

}  // namespace

std::string_view child_script() {
    // Filled once, on the first call. The static string outlives the callers, which is what keeps
    // the returned view valid.
    static const std::string text = parallel::with_child_common(embedded::date_only_worker_py);
    return text;
}

std::string encode_request(std::string_view function_code, int64_t date, uint64_t expected_result_length) {
    msgpack::Writer w;
    // A map header states how many key/value pairs follow, so a field added to the request must
    // raise the count of its own map: 3 here, 1 for the inner task map.
    w.map_header(3);
    w.str("python_code");
    w.str(function_code);
    w.str("task");
    w.map_header(1);
    w.str("date");
    w.integer(date);
    w.str("expected_result_length");
    w.uinteger(expected_result_length);
    return w.take();
}

DateOnlyWorkerResult decode_reply(std::span<const uint8_t> payload) {
    msgpack::Reader r(payload);
    DateOnlyWorkerResult out;
    std::string error;
    std::optional<uint64_t> values;
    // In the mask, bit 0 is "result" and must be present; bits 1 and 2 let "error" and "values" be
    // left out, in which case the locals keep their empty defaults.
    msgpack::read_record(
        r, "SingleDateOnlyResultWrapper", kWrapperFields,
        [&](size_t field, msgpack::Reader& rr) {
            if (field == 0) out = read_worker_result(rr);
            else if (field == 1) error = rr.read_string();
            else values = rr.read_u64();
        },
        /*optional_fields=*/0b110);
    // Set only after the whole record is read: the "result" branch assigns all of `out` and would
    // wipe an error or count stored there earlier. Holding them in locals makes the order of the
    // fields irrelevant.
    out.error = std::move(error);
    out.values = values;
    return out;
}

// ---- the collector -----------------------------------------------------------------------------

namespace {

// The date-only protocol: all records of a date come as one reply, progress
// is counted in dates, and the run ends with the last dispatched date's answer.
class DateCollecting {
public:
    static constexpr bool kCreatesLogOnEveryRecord = false;

    explicit DateCollecting(const parallel::CollectorSetup& s) : s_(s) {}

    // A date's records enter the batch together, so an append never splits a date.
    // True once every dispatched date has been answered: no result can follow.
    bool take(parallel::Answer&& answer, std::vector<backup::TaskResult>& batch) {
        // Empty answers count as well: with 3 dispatched dates of which one failed, the third
        // answer still ends the run.
        ++answered_;
        const bool all_answered = answered_ >= s_.total_tasks;
        // Raised before this answer's rows are even in the batch, so the flag means that the last
        // answer has arrived, not that its rows are stored.
        if (all_answered) s_.all_done->store(true);
        collected_ += answer.results.size();
        for (backup::TaskResult& r : answer.results) batch.push_back(std::move(r));
        return all_answered;
    }
    uint64_t collected() const { return collected_; }
    uint64_t total() const { return s_.total_tasks; }

    std::string start_line() const { return "🔄 结果收集器启动..."; }
    std::string final_line(size_t n) const {
        return parallel::stamped("💾 保存最终剩余结果: " + std::to_string(n) + " 条");
    }
    std::string stats_line(uint64_t batches) const {
        return "📊 收集器: 总收集 " + std::to_string(collected_) + " 条记录，" + std::to_string(batches) + " 次备份";
    }

    void print_progress(uint64_t batches, double elapsed) const {
        const uint64_t total = s_.total_tasks;
        const uint64_t done = completed_dates();
        const double percent = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
        uint64_t remaining = 0;
        // The estimate assumes the remaining dates take the average time so far: 20 of 100 dates
        // in 50 s is 2.5 s each, so 200 s for the other 80. It stays 0 before the first answer,
        // where the average would divide by zero, and after the last one.
        if (done > 0 && done < total)
            remaining = saturating_cast<uint64_t>(static_cast<double>(total - done) *
                                                  (elapsed / static_cast<double>(done)));
        char pct[32];
        std::snprintf(pct, sizeof pct, "%.1f", percent);
        // The leading carriage return puts the cursor back at the start of the line, so each
        // progress text is written over the one before.
        std::string line = "\r[" + now_text() + "] 💾 第 " + std::to_string(batches) + " 次备份，已完成 " +
                           std::to_string(done) + "/" + std::to_string(total) + " 日期 (" + pct + "%), 已收集 " +
                           std::to_string(collected_) + " 条记录, 已用" +
                           parallel::hms_text(static_cast<uint64_t>(elapsed), "h", "m", "s") + ", 预计剩余" +
                           parallel::hms_text(remaining, "h", "m", "s");
        parallel::print_progress_line(line);
    }

    nlohmann::json started_record() const {
        // Each inner pair begins with a string, which makes nlohmann::json build an object here
        // and not an array of arrays.
        return {{"backup_batch_size", s_.backup_batch_size}, {"status", "started"}, {"total_dates", s_.total_tasks}};
    }
    nlohmann::json batch_record(uint64_t batches, double elapsed, double interval) const {
        return {{"batch", batches},       {"collected", collected_}, {"completed_dates", completed_dates()},
                {"elapsed", elapsed},     {"interval", interval},    {"total_dates", s_.total_tasks}};
    }

private:
    // Capped so that the progress shown can't pass 100% even if more answers than dispatched dates
    // were counted.
    uint64_t completed_dates() const { return std::min(answered_, s_.total_tasks); }

    // A reference, not a copy: the setup has to outlive this object, as run_collector's own
    // parameter does.
    const parallel::CollectorSetup& s_;
    uint64_t answered_ = 0;
    uint64_t collected_ = 0;
};

}  // namespace

void run_collector(parallel::CollectorSetup setup) {
    DateCollecting protocol(setup);
    parallel::collect_in_batches(setup, protocol);
}

// ---- the run -----------------------------------------------------------------------------------

ResumePlan plan_resume(std::span<const int64_t> dates, const backup::TaskKeySet& stored) {
    boost::unordered_flat_set<int64_t> completed;
    // One stored row is enough to complete a date, and its other rows collapse into the same
    // entry. With rows stored for date 1 only, the requested dates 1, 2, 2, 3 leave 2, 2, 3
    // pending and a completed count of 1.
    for (const auto& key : stored) completed.insert(key.first);
    ResumePlan plan;
    // Counts every stored date, including those that were not requested, so it need not equal the
    // number of dates skipped below.
    plan.completed = completed.size();
    for (const int64_t d : dates)
        if (!completed.contains(d)) plan.pending.push_back(d);
    return plan;
}

namespace {

std::string date_text(const TaskParam& t) { return "date=" + std::to_string(t.date); }

// The date-only runner: one date per request (its code is empty), all
// records of the date in one reply; a reply that does not decode and a date
// given up are answered without records, so the date stays pending for the
// next call.
class DateTasks final : public parallel::RunnerProtocol {
public:
    DateTasks() : script_(child_script()) {}

    const parallel::ChildStartRule& child_start() const override { return parallel::kDateOnlyChildStart; }
    const std::string& script_text() const override { return script_; }
    bool retires_between_tasks() const override { return false; }
    std::string encode_request(const std::string& function_code, const TaskParam& task,
                               uint64_t expected) const override {
        // The namespace must be spelled out: inside the class the member of the same name hides
        // the free function.
        return date_only::encode_request(function_code, task.date, expected);
    }
    Decoded decode_reply(const TaskParam& task, std::span<const uint8_t> payload, uint64_t) const override {
        Decoded out;
        try {
            // The whole reply is decoded before any row is added below, so a malformed one gives a
            // failure with no rows instead of part of a date.
            DateOnlyWorkerResult result = date_only::decode_reply(payload);
            out.answer.results.reserve(result.records.size());
            for (CodeFacs& rec : result.records) {
                // The backup's code field cannot hold it: counted at the end of the run.
                if (rec.code.size() > backup::kV3MaxCodeBytes) {
                    // The post-increment makes the test true for the first oversized code alone:
                    // three such rows give a count of 3 and the first one's code as the sample.
                    // The date's other rows are still kept.
                    if (out.dropped_rows++ == 0) out.first_dropped_code = std::move(rec.code);
                    continue;
                }
                // The date is the one the child wrote in its reply, not `task.date`, and all rows
                // share the reply's single timestamp.
                out.answer.results.push_back({result.date, std::move(rec.code), result.timestamp, std::move(rec.facs)});
            }
            // Rows that came along with an error stay in the answer; only the count of returned
            // values is withheld when the function failed.
            out.task_error = std::move(result.error);
            if (out.task_error.empty()) out.returned_values = result.values;
        } catch (const msgpack::DecodeError& e) {
            out.failure = date_text(task) + " 反序列化失败: " + e.what();
            out.task_error = std::string("its reply could not be decoded: ") + e.what();
        }
        return out;
    }
    // The empty Answer is still counted by DateCollecting::take, which lets the run reach its
    // total without this date.
    parallel::Answer given_up_answer(const TaskParam&, uint64_t) const override { return {}; }
    // The child keeps no time-out of its own: a date it was stopped over
    // goes back to the queue and runs again on a new child.
    std::optional<parallel::Answer> timed_out_answer(const TaskParam&, uint64_t) const override {
        return std::nullopt;
    }

    std::string task_label(const TaskParam& task) const override { return date_text(task); }
    std::string restart_notice() const override { return "Worker检测到重启信号"; }
    std::string_view retire_category() const override { return "CONTROL"; }
    std::string retire_line(uint64_t, uint64_t count) const override {
        return "n_jobs下调至" + std::to_string(count) + "，Worker退出";
    }
    std::string communication_failure(Step step, const TaskParam& task, const std::string& failure,
                                      const std::string&) const override {
        // A read failure is passed on in its own words; any other step is reported as a failed
        // send that names the date and leaves out the cause.
        if (step == Step::ReadReply) return failure;
        return "发送任务失败, " + date_text(task);
    }
    std::string result_send_failure(int32_t, bool) const override {
        return std::string("发送失败: ") + channel::kSendClosedText;
    }
    std::optional<std::string> put_back_line(const TaskParam&) const override { return std::nullopt; }
    std::string given_up_record(const TaskParam& task, uint32_t attempts) const override {
        return date_text(task) + " 连续" + std::to_string(attempts) + "次失败，跳过";
    }
    std::string process_end_line(int32_t tasks) const override { return "共处理" + std::to_string(tasks) + "个任务"; }

    parallel::MonitorStyle monitor_style() const override { return parallel::MonitorStyle::DateOnly; }
    std::string start_line(uint64_t workers, uint64_t dates) const override {
        return "🚀 启动 " + std::to_string(workers) + " 个worker处理 " + std::to_string(dates) + " 个日期任务";
    }
    void collect(parallel::CollectorSetup setup) const override { run_collector(std::move(setup)); }
    bool reports_stop_steps() const override { return false; }
    void report_end(parallel::WorkerMonitorManager&) const override {}
    std::string closing_line() const override { return "✅ 任务完成"; }
    std::string_view task_unit() const override { return "dates"; }
    // The child fills the factors of missing Series.
    std::string_view padding_text() const override { return "NaN"; }
    // A failed date leaves no row: a run that stored nothing has nothing
    // to show for itself, whether its dates failed or returned no rows.
    bool fails_without_results() const override { return true; }

private:
    // An owned copy, since script_text must return a reference to a string while child_script
    // gives only a view.
    const std::string script_;
};

}  // namespace

parallel::RunOutcome run_date_only(RunConfig c) {
    std::vector<TaskParam> pending;
    pending.reserve(c.pending_dates.size());
    // Duplicate dates are not merged: each becomes a task of its own. The code stays empty because
    // a request covers the whole date.
    for (const int64_t d : c.pending_dates) pending.push_back({d, std::string(), 0});
    // DateTasks holds nothing but the script text and its methods are const, so one shared
    // instance can serve the whole run.
    return parallel::run_supervised(std::make_shared<const DateTasks>(), c.settings, std::move(pending),
                                    std::move(c.function_code), std::move(c.interpreter), std::move(c.logger),
                                    c.started, std::move(c.save), c.interrupted);
}

}  // namespace korvanta::date_only
