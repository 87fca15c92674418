#include "screening/tail_v4_pipeline/run.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/channel.hpp"
#include "error.hpp"
#include "screening/tail_v4_pipeline/status.hpp"

namespace korvanta::screening {

namespace {

// Worker threads that are detached on any way out of the run that does not
// join them: a run ended early returns without waiting for its workers.
struct Workers {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<std::atomic<bool>>> abnormal;
    ~Workers() {
        for (auto& t : threads)
            if (t.joinable()) t.detach();
    }
};

// One worker: screen tasks until the task channel is drained or nobody
// receives outcomes any more. An exception out of the screening ends the
// worker abnormally; the run reports it when it joins the worker.
void worker_loop(channel::Receiver<TailTask> tasks, channel::Sender<TaskOutcome> results,
                 std::shared_ptr<const SharedInputs> in, ScreenTask screen, std::shared_ptr<std::atomic<bool>> abnormal) {
    try {
        while (auto task = tasks.recv()) {
            const std::string name = task->name;
            auto out = screen(*task, *in);
            TaskOutcome outcome = std::holds_alternative<TailTaskResult>(out)
                                      ? TaskOutcome(std::move(std::get<TailTaskResult>(out)))
                                      : TaskOutcome(FailurePair{name, std::move(std::get<std::string>(out))});
            if (!results.send(std::move(outcome))) return;
        }
    } catch (...) {
        abnormal->store(true);
    }
}

}  // namespace

CandidateRunStart start_candidate_run(const CandidateRunRequest& request, CandidateCollector& collector,
                                      const SourcePathCheck& refuse_source) {
    refuse_inputs_that_are_not_files(request.inputs);
    for (const std::string& path : request.factor_paths) refuse_source(path);
    refuse_unusable_cache_paths(request.cache_root, request.factor_names);
    refuse_unusable_output_paths(request.cache_root);
    if (auto err = create_cache_folders(request.cache_root)) throw_runtime(*err);
    auto loaded = load_shared_inputs(request.settings, request.inputs);
    if (auto* err = std::get_if<std::string>(&loaded)) throw_runtime(*err);
    CandidateRunStart run{std::get<0>(std::move(loaded)), {}};
    run.pending = collector.restore(request.factor_names, request.factor_paths);
    collector.show_start(request.factor_names.size());
    return run;
}

CandidateCounts run_candidates_v4(const CandidateRunRequest& request, const ScreenTask& screen) {
    CandidateCollector collector(request.cache_root, CandidateCollector::Clock::now());
    auto [inputs, pending] = start_candidate_run(request, collector);

    auto [task_tx, task_rx] = channel::unbounded<TailTask>();
    auto [result_tx, result_rx] = channel::unbounded<TaskOutcome>();
    for (TailTask& t : pending)
        if (!task_tx.send(std::move(t))) {
            reset_status_line();
            throw_runtime("发送任务失败: " + std::string(channel::kSendClosedText));
        }
    task_tx.reset();

    Workers workers;
    for (size_t i = 0; i < request.n_jobs; ++i) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        workers.abnormal.push_back(flag);
        try {
            workers.threads.emplace_back(worker_loop, task_rx, result_tx, inputs, screen, flag);
        } catch (const std::system_error& e) {
            // The system refused a thread (its count was checked up front): the
            // run's failure, as in generation 5; the workers started run on.
            reset_status_line();
            throw_runtime(std::string("创建线程失败: ") + e.what());
        }
    }
    task_rx.reset();
    result_tx.reset();

    while (auto outcome = result_rx.recv())
        if (auto err = collector.handle(std::move(*outcome))) throw_runtime(*err);
    collector.finish_display();

    for (size_t i = 0; i < workers.threads.size(); ++i) {
        workers.threads[i].join();
        if (workers.abnormal[i]->load()) throw_runtime("Tail V4 worker 线程 join 失败");
    }
    if (auto err = collector.write_outputs()) throw_runtime(*err);
    return collector.counts();
}

}  // namespace korvanta::screening
