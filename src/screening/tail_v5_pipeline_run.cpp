/*
 * Runs a candidate screening from set-up to written outputs. The set-up gives the shared inputs
 * and the sources still to screen, the screening phase works through them to its end, and then the
 * calling thread hands the outcomes one by one to the collector.
 */
#include "screening/tail_v5_pipeline_run.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "error.hpp"
#include "screening/tail_v4_pipeline/inputs.hpp"
#include "screening/tail_v4_pipeline/status.hpp"

namespace korvanta::screening {

CandidateCounts run_candidates_v5(const CandidateRunRequest& request, const SourceScreening& how) {
    CandidateCollector collector(request.cache_root, CandidateCollector::Clock::now());
    RunStop stop(request.stop);
    auto [inputs, pending] = start_candidate_run(request, collector, stop, refuse_unusable_source_path);

    // Every entry decides the mode, restored sources included.
    const bool store_mode = is_store_mode(request.factor_paths);
    ScreeningPhase phase;
    try {
        phase = run_screening_phase(std::move(pending), store_mode, request.n_jobs, inputs, how);
    } catch (...) {
        // The phase failed before an outcome was drained; the failure itself goes on unchanged.
        if (collector.pending() > 0) reset_status_line();
        throw;
    }
    return drain_and_finish(collector, std::move(phase), &stop);
}

CandidateCounts drain_and_finish(CandidateCollector& collector, ScreeningPhase phase, const RunStop* stop) {
    while (auto outcome = phase.outcomes.recv())
        if (auto err = collector.handle(std::move(*outcome))) throw_runtime(*err);
    if (stop) end_if_stopped_by_caller(*stop, collector);
    collector.finish_display();
    // Comes after the drain, so that outcomes which did arrive are handled, and before
    // write_outputs, so that an incomplete run writes no aggregated outputs.
    if (phase.abnormal_end) throw_runtime("Tail V4 worker 线程 join 失败");
    if (auto err = collector.write_outputs()) throw_runtime(*err);
    return collector.counts();
}

}  // namespace korvanta::screening
