// The generation-5 candidate run: the set-up, resume and handling of each
// outcome of generation 4, around a screening phase in which the threads of
// the mode (plain or store, see tail_v5_pipeline_threads.hpp) screen every
// pending source first; the calling thread then drains all outcomes.
#pragma once

#include "screening/tail_v4_pipeline/collect.hpp"
#include "screening/tail_v4_pipeline/run.hpp"
#include "screening/tail_v5_pipeline_threads.hpp"

namespace korvanta::screening {

// Runs the candidate screening; the arguments must have passed
// `validate_candidate_arguments`. Every failure throws korvanta::Error
// (RuntimeError) with the run's message, as generation 4 does (a path
// refused before the run starts is OSError, its store references included); a thread
// that ended by an exception fails the call after the drain. A stop asked by
// the caller (request.stop) ends the screening within moments; the
// outcomes that arrived are saved, then ScreeningStopped is thrown.
CandidateCounts run_candidates_v5(const CandidateRunRequest& request,
                                  const SourceScreening& how = SourceScreening::standard());

// The drain and the end of a run: every outcome handled in arrival order,
// then the final line break, the check for a thread that ended abnormally
// ("Tail V4 worker 线程 join 失败", after the results that did arrive are
// saved) and the aggregated outputs. Throws RuntimeError as the run does. A
// run its caller stopped (`stop`) ends after the drain with ScreeningStopped.
CandidateCounts drain_and_finish(CandidateCollector& collector, ScreeningPhase phase,
                                 const RunStop* stop = nullptr);

}  // namespace korvanta::screening
