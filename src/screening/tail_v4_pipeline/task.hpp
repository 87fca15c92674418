// Pieces of the per-source screening.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <memory>
#include <string>
#include <variant>

#include "neutralization/factor_neutralization_io_optimized.hpp"
#include "screening/tail_v4_pipeline/backtest.hpp"
#include "screening/tail_v4_pipeline/inputs.hpp"
#include "screening/tail_v4_pipeline/records.hpp"

namespace korvanta::screening {

// YYYYMMDD of the UTC calendar day holding a nanosecond time stamp (floor
// division, so 1 ns before midnight belongs to the previous day).
int32_t timestamp_ns_to_date_key(int64_t ns);

// Mean over dates of covered / tradable, counting dates with tradable stocks
// and at least 10 covered ones (a tradable stock with a factor value and a
// finite gap-1 return); 1.0 when no date counts.
double raw_cover_rate(const View2<float>& factor, const View2<float>& restrict_mask, const View2<float>& ret_gap1);

// Row by row |x - mean| over the finite values (mean summed in 64 bits,
// difference in 32 bits); NaN elsewhere. Row-major result.
std::vector<float> fold_matrix(const View2<float>& factor);

// Value-quality means of one derived factor (slice `k` of a rolled block).
struct PreflightStats {
    double majority_count_mean = 0.0;
    double zero_ratio_mean = 0.0;
    double nan_ratio_mean = 0.0;
};
PreflightStats preflight_stats(const View3<float>& block, size_t k, const View2<float>& restrict_mask);

// The factor file of one source as a row-major (dates x stocks) matrix, NaN
// where no row sets a cell; the date column is "date", stock columns are
// named by the run's codes. An error text on failure; throws ScreeningStopped
// once `stop` is requested.
std::variant<std::vector<float>, std::string> read_factor_file(const std::string& path,
                                                               std::span<const int32_t> dates,
                                                               std::span<const std::string> stocks,
                                                               const RunStop* stop = nullptr);

// One source of a candidate run: its name and its factor file (or, in
// generation 5, its store reference).
struct TailTask {
    std::string name;
    std::string path;
};

// Screens one source from its factor file: `read_factor_file` followed by
// `process_task_with_values`. An error text from the reading or the screening.
// Both look at the run's stop (`in.stop`) between their steps and throw
// ScreeningStopped once it is requested.
std::variant<TailTaskResult, std::string> process_task(const TailTask& task, const SharedInputs& in);

// Screens one source from its aligned factor matrix (row-major dates x
// stocks): raw cover, bases, rank roll, back-tests, neutralisation,
// preflight and pass rules. Prints its elimination lines to standard output.
std::variant<TailTaskResult, std::string> process_task_with_values(const std::string& name,
                                                                   std::vector<float> factor,
                                                                   const SharedInputs& in);

}  // namespace korvanta::screening
