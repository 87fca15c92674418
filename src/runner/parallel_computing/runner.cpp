/*
 * Supplies the queue runner's side of a supervised run: what is sent to a child, how its reply
 * becomes a stored result, and the texts printed on the way. run_task_queue builds one QueueTasks
 * object and hands it to run_supervised with the tasks and settings. For a task, encode_request
 * packs the request and decode_reply turns the reply into an Answer with exactly one result,
 * falling back to a row of NaN values when the reply cannot be read. At the end report_end prints
 * the monitor's statistics and the table of stuck tasks, each read under its own lock.
 */
#include "runner/parallel_computing/runner.hpp"

#include <cstdio>
#include <limits>
#include <variant>

#include "core/channel.hpp"
#include "core/msgpack.hpp"
#include "core/utf8.hpp"
#include "runner/parallel_computing/reply.hpp"
#include "runner/parallel_computing/text.hpp"
#include "runner/parallel_computing/worker_script.hpp"

namespace korvanta::parallel {

namespace {

using namespace std::chrono_literals;

// Characters, not bytes: the table's widths count code points.
std::string pad_right(const std::string& s, size_t width) {
    // "任务超时" is 4 code points but 12 bytes: at width 12 it gets 8 spaces, where a byte count would
    // add none. Text wider than the column is returned uncut.
    const size_t n = utf8::code_point_count(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}
std::string pad_left(const std::string& s, size_t width) {
    const size_t n = utf8::code_point_count(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

// From one second on the text has one decimal, below that whole milliseconds, cut and not rounded:
// 1500 ms gives "1.5s" and 999.9 ms gives "999ms".
std::string runtime_text(std::chrono::nanoseconds d) {
    if (d >= 1s) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(d.count()) / 1e9);
        return buf;
    }
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// Translates the codes of stuck_reason for display only; the records keep the codes, which
// count_detection compares. An unknown code is shown as it is.
std::string reason_text(const std::string& reason) {
    if (reason == "task_timeout") return "任务超时";
    if (reason == "heartbeat_timeout") return "心跳超时";
    if (reason == "process_death") return "进程死亡";
    return reason;
}

void print_statistics(WorkerMonitorManager& m) {
    // Tries the lock without waiting, so a thread still holding it cannot hold up the end of the
    // run; the statistics are then skipped with a notice. Once taken, the lock is kept through the
    // printing, so the figures belong to one state.
    std::unique_lock lk(m.stats_mutex, std::try_to_lock);
    if (!lk.owns_lock()) return print_line("⚠️ 无法获取诊断统计锁，跳过统计输出");
    const DiagnosticStats& s = m.stats;
    if (s.total_stuck_detections == 0) return print_line(stamped("📊 监控器统计: 未检测到任何worker卡死"));
    print_line("");
    print_line("📊 监控器诊断统计:");
    print_line("   总卡死检测次数: " + std::to_string(s.total_stuck_detections));
    print_line("   任务超时导致: " + std::to_string(s.task_timeout_detections));
    print_line("   心跳超时导致: " + std::to_string(s.heartbeat_timeout_detections));
    print_line("   进程死亡导致: " + std::to_string(s.process_death_detections));
    print_line("   强制终止次数: " + std::to_string(s.force_kills));
    print_line("   重启次数: " + std::to_string(s.restarts));
}

void print_stuck_tasks(WorkerMonitorManager& m) {
    std::unique_lock lk(m.stuck_mutex, std::try_to_lock);
    if (!lk.owns_lock()) return print_line("⚠️ 无法获取卡死任务统计锁，跳过统计表打印");
    print_line("");
    if (m.stuck_tasks.empty()) return print_line("✅ 没有任务因超时被跳过");
    // The table is built from the list itself, not a copy, so the lock must stay held until the
    // lines are made.
    for (const std::string& line : stuck_task_table(m.stuck_tasks)) print_line(line);
}

std::string task_text(const TaskParam& t) { return "date=" + std::to_string(t.date) + ", code=" + t.code; }

// Builds the one result that stands for a task without usable values: an expected length of 3
// gives three NaN values, and 0 gives an empty row. The task's own date and code are the key, so
// the row is stored under the task that was asked for.
Answer nan_answer(const TaskParam& task, uint64_t length) {
    return {{{task.date, task.code, unix_millis(),
              std::vector<float>(static_cast<size_t>(length), std::numeric_limits<float>::quiet_NaN())}}};
}

// The queue runner: one (date, code) task per request, one result per
// reply; a reply that does not decode and a task given up are stored as NaN
// values.
class QueueTasks final : public RunnerProtocol {
public:
    // The time-out is written into the script text once, here. script_text() returns a reference
    // to it, valid as long as this object lives.
    explicit QueueTasks(uint64_t task_timeout) : script_(persistent_worker_script(task_timeout)) {}

    const ChildStartRule& child_start() const override { return kQueueChildStart; }
    const std::string& script_text() const override { return script_; }
    bool retires_between_tasks() const override { return true; }

    // {"python_code", "task": {"date", "code"}, "expected_result_length"}.
    std::string encode_request(const std::string& code_text, const TaskParam& task,
                               uint64_t expected) const override {
        msgpack::Writer w;
        // The header must equal the number of key and value pairs that follow. A new key without a
        // higher count would leave the reader out of step with the bytes.
        w.map_header(3);
        w.str("python_code");
        w.str(code_text);
        w.str("task");
        // This inner map is the single value of "task": its two pairs do not count towards the
        // three of the outer map.
        w.map_header(2);
        w.str("date");
        w.integer(task.date);
        w.str("code");
        w.str(task.code);
        w.str("expected_result_length");
        w.uinteger(expected);
        return w.take();
    }

    Decoded decode_reply(const TaskParam& task, std::span<const uint8_t> payload,
                         uint64_t expected) const override {
        auto decoded = decode_single_result(payload);
        Decoded out;
        // A null pointer means that the variant holds the decoder's text instead of a reply.
        auto* reply = std::get_if<SingleResult>(&decoded);
        if (!reply) {
            const std::string& error = std::get<std::string>(decoded);
            // The task still gets its one result, of the expected length. `failure` is the full
            // line naming the task, while `task_error` carries the cause alone.
            out.answer = nan_answer(task, expected);
            out.failure = "任务(" + task_text(task) + ") 结果解析失败: " + error;
            out.task_error = "its reply could not be decoded: " + error;
            return out;
        }
        // Stored under the task that was sent: a child's error reply
        // carries a placeholder key (date 0, empty code).
        reply->result.date = task.date;
        reply->result.code = task.code;
        // Must come before the result is moved out below, since the size is read from it. The
        // count is set only when the function returned a list; otherwise the row holds the child's
        // NaN values and its length says nothing about the function.
        if (reply->error.empty() && reply->returned.empty()) out.returned_values = reply->result.facs.size();
        out.answer.results.push_back(std::move(reply->result));
        out.exiting = reply->exiting;
        // Moved only after the test of `error` above, which would otherwise read a string already
        // emptied.
        out.task_error = std::move(reply->error);
        out.returned_type = std::move(reply->returned);
        out.timed_out = reply->timed_out;
        return out;
    }
    Answer given_up_answer(const TaskParam& task, uint64_t expected) const override {
        return nan_answer(task, expected);
    }
    // NaN values, as the child's own time-out answers: the task is not run again.
    std::optional<Answer> timed_out_answer(const TaskParam& task, uint64_t expected) const override {
        // An answer here, and not an empty optional, is what settles the task as timed out.
        return nan_answer(task, expected);
    }

    std::string task_label(const TaskParam& task) const override { return task_text(task); }
    std::string restart_notice() const override { return "Worker检测到重启信号，正在重启"; }
    std::string_view retire_category() const override { return "DECOMMISSION"; }
    std::string retire_line(uint64_t worker, uint64_t) const override {
        return "n_jobs下调，Worker #" + std::to_string(worker) + " 退出";
    }
    std::string communication_failure(Step step, const TaskParam&, const std::string& failure,
                                      const std::string& error) const override {
        switch (step) {
            case Step::SendLength: return "发送长度前缀失败: " + error;
            case Step::SendRequest: return "发送任务数据失败: " + error;
            // Leaves the switch for the general form below: a failure "A" with error "B" reads "A:
            // B", and with an empty error just "A". The two send steps have fixed texts and ignore
            // `failure`.
            case Step::ReadReply: break;
        }
        return error.empty() ? failure : failure + ": " + error;
    }
    std::string result_send_failure(int32_t task_number, bool substitute) const override {
        // The text for a substitute result leaves out the task number.
        if (substitute) return std::string("错误结果发送失败: ") + channel::kSendClosedText;
        return "任务#" + std::to_string(task_number) + " 结果发送失败: " + channel::kSendClosedText;
    }
    std::optional<std::string> put_back_line(const TaskParam& task) const override {
        return "任务重回队列: " + task_text(task);
    }
    std::string given_up_record(const TaskParam& task, uint32_t attempts) const override {
        return "任务(" + task_text(task) + ") 连续" + std::to_string(attempts) + "次失败，记为NaN";
    }
    std::string process_end_line(int32_t tasks) const override {
        return "Worker结束，共处理" + std::to_string(tasks) + "个任务";
    }

    MonitorStyle monitor_style() const override { return MonitorStyle::Queue; }
    std::string start_line(uint64_t workers, uint64_t tasks) const override {
        return "🚀 启动 " + std::to_string(workers) + " 个worker处理 " + std::to_string(tasks) + " 个任务";
    }
    void collect(CollectorSetup setup) const override { run_result_collector(std::move(setup)); }
    bool reports_stop_steps() const override { return true; }
    void report_end(WorkerMonitorManager& manager) const override {
        // The two reports take their locks one after the other and never hold both. If one lock is
        // busy, only that part is skipped.
        print_statistics(manager);
        print_stuck_tasks(manager);
    }
    std::string closing_line() const override { return {}; }
    std::string_view task_unit() const override { return "tasks"; }
    // The backup writer pads a short row.
    std::string_view padding_text() const override { return "0.0"; }
    // A failed task is stored as NaN values once any task has succeeded.
    bool fails_without_results() const override { return false; }

private:
    const std::string script_;
};

}  // namespace

// Takes no lock: the caller keeps the list from changing meanwhile, as print_stuck_tasks does. An
// empty list gives the frame and a count of 0.
std::vector<std::string> stuck_task_table(const std::vector<StuckTaskInfo>& tasks) {
    std::vector<std::string> out = {
        "📋 卡死任务统计表",
        "┌──────────┬──────────┬─────────┬──────────────┬──────────────┐",
        "│   Date   │   Code   │ Worker  │   Runtime    │    Reason    │",
        "├──────────┼──────────┼─────────┼──────────────┼──────────────┤",
    };
    // The padding widths 8, 8, 7, 12 and 12 plus a space on either side make the 10, 10, 9, 14 and
    // 14 strokes of the frame, so a changed width needs a changed frame. A code longer than 8
    // characters is not cut and pushes the rest of its row to the right.
    for (const StuckTaskInfo& t : tasks)
        out.push_back("│ " + pad_left(std::to_string(t.date), 8) + " │ " + pad_right(t.code, 8) + " │ " +
                      pad_left(std::to_string(t.worker_id), 7) + " │ " + pad_right(runtime_text(t.runtime), 12) +
                      " │ " + pad_right(reason_text(t.reason), 12) + " │");
    out.push_back("└──────────┴──────────┴─────────┴──────────────┴──────────────┘");
    out.push_back("共 " + std::to_string(tasks.size()) + " 个任务因超时被跳过");
    return out;
}

RunOutcome run_task_queue(const RunSettings& o, std::vector<TaskParam> pending, std::string function_code,
                          std::string interpreter, DebugLogger logger, Clock::time_point run_start, SaveBatch save,
                          const interruption::InterruptCheck& interrupted) {
    // The protocol object is shared as const and its script never changes after construction, so
    // several threads can read it without a lock.
    return run_supervised(std::make_shared<const QueueTasks>(o.task_timeout), o, std::move(pending),
                          std::move(function_code), std::move(interpreter), std::move(logger), run_start,
                          std::move(save), interrupted);
}

}  // namespace korvanta::parallel
