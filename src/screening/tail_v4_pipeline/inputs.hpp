// The read-only inputs of one candidate run: axes, windows, thresholds, the
// style data and the six `.npy` arrays (returns, tradability, index), loaded
// once and shared by every screening thread of the run.
//
//   SharedInputs settings;                      // axes, windows, thresholds, ...
//   settings.dates = ...; settings.stocks = ...;
//   auto loaded = load_shared_inputs(std::move(settings), paths);
//   if (auto* err = std::get_if<std::string>(&loaded)) ...;   // the run's message
//   std::shared_ptr<const SharedInputs> in = std::get<0>(loaded);
//
// Every 2-D array is checked to be (len(dates), len(stocks)) and `index_ret`
// to hold len(dates) values, so the screening may index them by run date and
// stock without further tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "neutralization/factor_neutralization_io_optimized.hpp"
#include "screening/tail_v4_pipeline/backtest.hpp"

namespace korvanta::screening {

struct ScreeningThresholds {
    double cover_rate = 0.97;
    double ret_point_gap1 = 0.13, ret_point_gap5 = 0.1, ret_point_neu_gap1 = 0.08, ret_point_neu_gap5 = 0.055;
    double ic_point_gap1 = 0.02, ic_point_gap5 = 0.03, ic_point_neu_gap1 = 0.006, ic_point_neu_gap5 = 0.01;
    double majority_count_threshold = 200.0, zero_max_threshold = 0.01, nan_max_threshold = 0.04;
    // Carried for the callers; the screening does not read them.
    std::optional<double> ic_more_important_gap5 = 0.01, ic_more_important_gap1 = 0.006;
};

// Whether a candidate run is to stop: asked by its caller (Ctrl-C and the
// like, `caller` may be null) or by the run itself once it ends early (a
// failure): its threads take no further source and leave the one they
// screen at their next look.
class RunStop {
public:
    explicit RunStop(const std::atomic<bool>* caller = nullptr) : caller_(caller) {}
    RunStop(const RunStop&) = delete;
    RunStop& operator=(const RunStop&) = delete;
    void end_early() { ended_early_.store(true); }
    bool by_caller() const { return caller_ && caller_->load(); }
    bool requested() const { return ended_early_.load() || by_caller(); }

private:
    const std::atomic<bool>* caller_;
    std::atomic<bool> ended_early_{false};
};

// Thrown where the screening of a source looks at a requested stop: the
// source gives no outcome (it is screened again by the next run).
struct ScreeningStopped {};

// The read-only inputs of one candidate run, shared by its threads. The five
// matrices are row-major (dates x stocks) and `index_ret` holds one value per
// date once `load_shared_inputs` has built the record.
struct SharedInputs {
    std::vector<int32_t> dates;
    std::vector<std::string> stocks;
    std::vector<uint64_t> windows;
    std::shared_ptr<const io_neutralization::IOOptimizedStyleData> style;
    std::vector<float> ret_gap1, ret_sum_gap1, ret_gap5, ret_sum_gap5, restrict_mask, index_ret;
    ScreeningThresholds thresholds;
    size_t min_valid = 12;
    int32_t backtest_start = 0;
    bool fold = false;
    // The run's stop, looked at between the steps of a source (none: never).
    const RunStop* stop = nullptr;

    bool stop_requested() const { return stop && stop->requested(); }
    // Between two steps of a source: throws ScreeningStopped once asked.
    void stop_here_if_requested() const {
        if (stop_requested()) throw ScreeningStopped{};
    }

    View2<float> matrix(const std::vector<float>& m) const {
        return View2<float>::dense(m.data(), dates.size(), stocks.size());
    }
};

// Where a run's style data and arrays come from.
struct InputPaths {
    std::string style_data;
    std::string ret_gap1, ret_sum_gap1, ret_gap5, ret_sum_gap5, restrict_mask, index_ret;
};

// A float32 `.npy` array in C order.
struct NpyArrayF32 {
    std::vector<size_t> shape;
    std::vector<float> values;
};

// Reads a `.npy` file of 32-bit floats (format 1.0, 2.0 or 3.0, either byte
// order, C or Fortran order; the result is C order). The header's shape is
// checked against the file's size before anything is allocated. An error
// text on failure.
std::variant<NpyArrayF32, std::string> read_npy_f32(const std::filesystem::path& path);

// Loads the style data and the six arrays into `settings` (whose axes,
// windows, thresholds and options the caller has set) and checks the arrays'
// shapes against the axes. The error text is the run's message:
// "RuntimeError: {loader's text}" for the style data, "读取 {name}.npy 失败: {}"
// for an array that cannot be read or has the wrong shape.
// `caller_stop` (none: the load goes to its end) is looked at as the style
// data is read and converted and before each array; once it is set,
// ScreeningStopped ends the load.
std::variant<std::shared_ptr<const SharedInputs>, std::string> load_shared_inputs(
    SharedInputs settings, const InputPaths& paths, const std::atomic<bool>* caller_stop = nullptr);

// Refuses (OSError "读取 {name} 失败: not a regular file: {path}") an input
// path that exists and is not a regular file, before the run creates or
// opens anything: a pipe would be waited on, a device read without end.
// Missing inputs are left to the loaders' own messages.
void refuse_inputs_that_are_not_files(const InputPaths& paths);
// "打开因子文件失败 {path}: ": the text a factor file's open failure begins with.
std::string factor_file_prefix(const std::string& path);
// The same for one source's factor file: OSError "打开因子文件失败 {path}:
// not a regular file: {path}". A missing file stays the source's own failure.
void refuse_factor_file_that_is_not_a_file(const std::string& path);

}  // namespace korvanta::screening
