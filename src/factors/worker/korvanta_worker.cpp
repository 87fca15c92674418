// korvanta_worker: the external worker program of the factor pipeline.
//
// Reads frames from standard input and answers on standard output: Init is
// answered with Ready, each Task with exactly one TaskResult (FailedRow when
// its data cannot be read, Error when its computation fails), and
// Shutdown (or the end of input) ends the program. Diagnostics go to
// standard error. With KORVANTA_CORE_AFFINITY_IDX set, the program pins
// itself to that entry of its list of available cores. Ctrl-C and a closed
// terminal, which reach the whole process group, are left to the host: it
// stores what has arrived and then stops its workers itself.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/numeric.hpp"
#include "factors/factor_pipeline.hpp"

namespace fp = korvanta::factors;

namespace {

void pin_from_environment() {
    const char* value = std::getenv(fp::kCoreAffinityVariable);
    if (!value) return;
    const auto index = korvanta::parse_decimal_u64(value);
    const std::vector<int> cores = fp::available_cores();
    if (!index || cores.empty()) return;
    fp::pin_current_thread(cores[*index % cores.size()]);
}

int64_t now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool answer(fp::FrameWriter& out, const fp::ResultMessage& m) {
    std::string error;
    if (out.write_frame(fp::encode(m), error)) return true;
    std::fprintf(stderr, "korvanta_worker: 写入结果失败: %s\n", error.c_str());
    return false;
}

fp::ResultMessage serve_task(const fp::TaskRequest& task, const std::optional<fp::RowConfig>& config) {
    if (!config) return fp::ErrorMessage{task.date, task.code, "worker 尚未收到 Init"};
    try {
        fp::TaskRow row = fp::compute_row(task.date, task.code, *config);
        if (!row.failure.empty()) return fp::FailedRowMessage{task.date, task.code, std::move(row.failure)};
        return korvanta::backup::TaskResult{task.date, task.code, now_millis(), std::move(row.values)};
    } catch (const std::exception& e) {
        return fp::ErrorMessage{task.date, task.code, e.what()};
    }
}

}  // namespace

int main() {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    pin_from_environment();
    fp::FrameReader in(0);
    fp::FrameWriter out(1);
    std::optional<fp::RowConfig> config;
    while (true) {
        std::string error;
        auto payload = in.read_frame(error);
        if (!payload) return 0;  // the host closed our input
        fp::TaskMessage message;
        try {
            message = fp::decode_task_message(*payload);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "korvanta_worker: 无法解码消息: %s\n", e.what());
            return 1;
        }
        if (const auto* init = std::get_if<fp::InitMessage>(&message)) {
            const auto pipeline = fp::parse_pipeline(init->pipeline);
            if (!pipeline) {
                std::fprintf(stderr, "korvanta_worker: 未知流水线: %s\n", init->pipeline.c_str());
                return 1;
            }
            config = fp::RowConfig{*pipeline, init->params, init->trading_days, init->expected_result_length};
            if (!answer(out, fp::ReadyMessage{})) return 1;
        } else if (const auto* task = std::get_if<fp::TaskRequest>(&message)) {
            if (!answer(out, serve_task(*task, config))) return 1;
        } else {
            return 0;
        }
    }
}
