// Screening records of one source factor and the per-source result cache.
//
// A finished source is stored as one MessagePack document in
// "<cache_root>/task_results/<name>.msgpack" (written under
// "<name>.msgpack.tmp.XXXXXX" and renamed into place), and its name is appended to
// "<cache_root>/logs/completed_sources.txt". At the start of a run every
// result file that decodes is restored instead of screening the source again.
// Both generations share these records and this byte format.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_paths.hpp"

namespace korvanta::screening {

struct SummaryRowRecord {
    std::string factor_name;
    std::string stage;  // "rolled" or "neu"
    int32_t gap = 0;
    std::string source_factor;
    double IC_mean = 0.0;
    double IR = 0.0;
    double annualized_return = 0.0;
    double sharpe_ratio = 0.0;
    double max_drawdown = 0.0;
    int32_t date_size = 0;
    double ratio_mean = 0.0;
    double hedge_annualized_return = 0.0;
    double hedge_annualized_sharpe_ratio = 0.0;
    double hedge_max_drawdown = 0.0;
};

struct IcRecord {
    std::string factor_name;
    std::vector<int32_t> dates;
    std::vector<float> values;
};

struct TailTaskResult {
    std::string source_factor;
    std::vector<SummaryRowRecord> raw_summary_gap1;
    std::vector<SummaryRowRecord> raw_summary_gap5;
    std::vector<SummaryRowRecord> neu_summary_gap1;
    std::vector<SummaryRowRecord> neu_summary_gap5;
    std::vector<IcRecord> raw_ic_gap1;
    std::vector<IcRecord> raw_ic_gap5;
    std::vector<IcRecord> neu_ic_gap1;
    std::vector<IcRecord> neu_ic_gap5;
    uint64_t derived_factor_count = 0;
    bool passed = false;
    bool eliminated_by_raw_cover = false;
    bool any_window_passed_preflight = false;
    uint64_t preflight_maj_failed_windows = 0;
    uint64_t preflight_zero_failed_windows = 0;
    uint64_t preflight_nan_failed_windows = 0;

    bool any_summary_row() const {
        return !raw_summary_gap1.empty() || !raw_summary_gap5.empty() || !neu_summary_gap1.empty() ||
               !neu_summary_gap5.empty();
    }
};

// A summary row from the ten values of one back-test result row; the date
// count is truncated to 32 bits with saturation (NaN gives 0).
SummaryRowRecord summary_from_row(std::string factor_name, std::string stage, int32_t gap,
                                  std::string source_factor, const std::array<double, 10>& row);

// MessagePack named-map form (shortest integer/string/array headers).
std::string encode_task_result(const TailTaskResult& result);
// Decodes one record from the start of `bytes` (map or array form, read
// defaults for the trailing flags and counters); throws msgpack::DecodeError.
TailTaskResult decode_task_result(std::string_view bytes);

// A source name is used as a file stem, so it must stay inside its folder:
// the error text for an empty name, ".", "..", or one holding "/" or NUL.
std::optional<std::string> source_name_error(std::string_view name);

std::filesystem::path task_result_path(const std::filesystem::path& cache_root, std::string_view source);
std::filesystem::path completed_log_path(const std::filesystem::path& cache_root);

// Creates or truncates `path` (or appends to it), mode 0666 before the umask,
// and writes `bytes`; on failure whether opening failed, and the system error.
struct FileWriteError {
    bool at_open;
    std::string text;
};
std::optional<FileWriteError> write_file_bytes(const std::filesystem::path& path, std::string_view bytes,
                                              bool append = false);

// Creates "task_results" and then "logs" under the root; an error text on failure.
std::optional<std::string> create_cache_folders(const std::filesystem::path& cache_root);
// Refuses, before any folder is made, what would refuse the cache's writes
// later: "task_results" or "logs" (or a folder on the way) that is not a
// directory (NotADirectoryError), the completed log or a source's result file
// that is not a regular file (OSError). Names that cannot be file names are
// left to their own failure.
void refuse_unusable_cache_paths(const std::filesystem::path& cache_root, std::span<const std::string> sources);
// "task_results" swept once of the temporaries killed runs left there for the
// records of `sources`, the ones this run writes (see write_task_result).
file_paths::SweptFolder sweep_task_results(const std::filesystem::path& cache_root,
                                           std::span<const std::string> sources);
// Writes the record whole under the temporary name and renames it over the
// final file; an error text on failure (the previous final file stays). The
// temporaries killed runs left for it go first, unless `swept` covers them.
std::optional<std::string> write_task_result(const std::filesystem::path& cache_root, const TailTaskResult& result,
                                             const file_paths::SweptFolder* swept = nullptr);
// Appends "<name>\n" to the log, creating its folder and the file as needed.
std::optional<std::string> append_completed_source(const std::filesystem::path& log_path, std::string_view name);
// The record in the file, or nothing when it is missing, unreadable or does not decode.
std::optional<TailTaskResult> read_task_result(const std::filesystem::path& path);

}  // namespace korvanta::screening
