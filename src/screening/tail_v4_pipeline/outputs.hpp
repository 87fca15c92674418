// Run-wide aggregation of the screening results and the candidate output
// files: four summary JSON files under "metrics" and four IC matrices (with
// their names and dates) under "ic_ts".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "screening/tail_v4_pipeline/records.hpp"

namespace korvanta::screening {

using IcMap = boost::unordered_flat_map<std::string, IcRecord>;

struct AggregatedCandidates {
    std::vector<SummaryRowRecord> rolled_gap1_rows, rolled_gap5_rows, neu_gap1_rows, neu_gap5_rows;
    IcMap rolled_gap1_ic, rolled_gap5_ic, neu_gap1_ic, neu_gap5_ic;
};

// Appends the rows and inserts the IC records (a later record of the same name wins).
void merge_task(AggregatedCandidates& agg, TailTaskResult result);

// Shortest round-trip JSON number (plain between 1e-5 and 1e16, else with an
// exponent); NaN and infinities are null.
std::string json_number(double v);

std::optional<std::string> write_summary_json(const std::filesystem::path& path,
                                              const std::vector<SummaryRowRecord>& rows);
std::optional<std::string> write_ic_outputs(const std::filesystem::path& matrix_path,
                                            const std::filesystem::path& names_path,
                                            const std::filesystem::path& dates_path, const IcMap& ics);
// All eight outputs in order, stopping at the first failure.
std::optional<std::string> write_aggregated_outputs(const std::filesystem::path& cache_root,
                                                    const AggregatedCandidates& agg);
// Refuses, before a run makes anything, what would refuse the outputs at its
// end: "metrics" or "ic_ts" (or a folder on the way) that is not a directory
// (NotADirectoryError), an output file that is not a regular file (OSError).
void refuse_unusable_output_paths(const std::filesystem::path& cache_root);

}  // namespace korvanta::screening
