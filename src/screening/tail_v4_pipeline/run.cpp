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

// The worker threads of a run. A run that ends early (a failure pair, a
// failed save) asks them to stop and waits for them: no thread of the run
// outlives its call, so none is still reading or computing when the
// process or the interpreter goes.
struct Workers {
    RunStop& stop;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<std::atomic<bool>>> abnormal;
    explicit Workers(RunStop& stop) : stop(stop) {}
    ~Workers() {
        stop.end_early();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

// One worker: screen tasks until the task channel is drained, the run asks
// it to stop, or nobody receives outcomes any more. An exception out of the
// screening ends the worker abnormally; the run reports it when it joins
// the worker. A source left for a stop gives no outcome.
void worker_loop(channel::Receiver<TailTask> tasks, channel::Sender<TaskOutcome> results,
                 std::shared_ptr<const SharedInputs> in, ScreenTask screen, std::shared_ptr<std::atomic<bool>> abnormal) {
    try {
        while (!in->stop_requested()) {
            auto task = tasks.recv();
            if (!task) return;
            const std::string name = task->name;
            auto out = screen(*task, *in);
            TaskOutcome outcome = std::holds_alternative<TailTaskResult>(out)
                                      ? TaskOutcome(std::move(std::get<TailTaskResult>(out)))
                                      : TaskOutcome(FailurePair{name, std::move(std::get<std::string>(out))});
            if (!results.send(std::move(outcome))) return;
        }
    } catch (const ScreeningStopped&) {
    } catch (...) {
        abnormal->store(true);
    }
}

}  // namespace

CandidateRunStart start_candidate_run(const CandidateRunRequest& request, CandidateCollector& collector,
                                      const RunStop& stop, const SourcePathCheck& refuse_source) {
    auto stop_here = [&] {
        if (stop.requested()) throw ScreeningStopped{};
    };
    refuse_inputs_that_are_not_files(request.inputs);
    for (const std::string& path : request.factor_paths) refuse_source(path);
    refuse_unusable_cache_paths(request.cache_root, request.factor_names);
    refuse_unusable_output_paths(request.cache_root);
    if (auto err = create_cache_folders(request.cache_root)) throw_runtime(*err);
    stop_here();
    SharedInputs settings = request.settings;
    settings.stop = &stop;
    auto loaded = load_shared_inputs(std::move(settings), request.inputs, request.stop);
    if (auto* err = std::get_if<std::string>(&loaded)) throw_runtime(*err);
    stop_here();
    CandidateRunStart run{std::get<0>(std::move(loaded)), {}};
    run.pending = collector.restore(request.factor_names, request.factor_paths, &stop);
    collector.show_start(request.factor_names.size());
    return run;
}

void end_if_stopped_by_caller(const RunStop& stop, CandidateCollector& collector) {
    if (!stop.by_caller()) return;
    collector.finish_display();
    throw ScreeningStopped{};
}

CandidateCounts run_candidates_v4(const CandidateRunRequest& request, const ScreenTask& screen) {
    CandidateCollector collector(request.cache_root, CandidateCollector::Clock::now());
    RunStop stop(request.stop);
    auto [inputs, pending] = start_candidate_run(request, collector, stop);

    auto [task_tx, task_rx] = channel::unbounded<TailTask>();
    auto [result_tx, result_rx] = channel::unbounded<TaskOutcome>();
    for (TailTask& t : pending)
        if (!task_tx.send(std::move(t))) {
            reset_status_line();
            throw_runtime("发送任务失败: " + std::string(channel::kSendClosedText));
        }
    task_tx.reset();

    Workers workers(stop);
    for (size_t i = 0; i < request.n_jobs; ++i) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        workers.abnormal.push_back(flag);
        try {
            workers.threads.emplace_back(worker_loop, task_rx, result_tx, inputs, screen, flag);
        } catch (const std::system_error& e) {
            // The system refused a thread (its count was checked up front): the
            // run's failure, as in generation 5, once the started workers stopped.
            reset_status_line();
            throw_runtime("创建线程失败: 筛选线程 " + std::to_string(i) + ": " + e.code().message());
        }
    }
    task_rx.reset();
    result_tx.reset();

    // The result channel closes once every worker has left: all sources
    // screened, or the stop asked.
    while (auto outcome = result_rx.recv())
        if (auto err = collector.handle(std::move(*outcome))) throw_runtime(*err);
    for (size_t i = 0; i < workers.threads.size(); ++i) {
        workers.threads[i].join();
        if (workers.abnormal[i]->load()) {
            collector.finish_display();
            throw_runtime("Tail V4 worker 线程 join 失败");
        }
    }
    end_if_stopped_by_caller(stop, collector);
    collector.finish_display();
    if (auto err = collector.write_outputs()) throw_runtime(*err);
    return collector.counts();
}

}  // namespace korvanta::screening
