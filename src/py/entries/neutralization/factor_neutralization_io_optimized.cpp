// Python entry of the batch Parquet neutraliser.

#include <cstdio>
#include <optional>
#include <string>

#include "neutralization/factor_neutralization_io_optimized.hpp"
#include "py/binding.hpp"
#include "py/entries/stopped_by_interrupt.hpp"

namespace korvanta::entries {
namespace {

// Runs the neutralisation of a folder of factor files from Python and returns None, the results
// being the files in the output folder. The work is passed as a callback to a helper that supplies
// a stop flag, along with a second callback that reports an interruption.
constexpr char kBatchDoc[] =
    "batch_factor_neutralization_io_optimized(style_data_path, factor_files_dir, output_dir, num_threads=..., "
    "log_detailed=...)\n--\n\nI/O优化的批量因子中性化函数";

py::Object batch_impl(const py::Args& args) {
    const auto style_data_path = args.get<std::string>("style_data_path");
    const auto factor_files_dir = args.get<std::string>("factor_files_dir");
    const auto output_dir = args.get<std::string>("output_dir");
    // Passed on as an optional, so choosing a thread count when none is given is left to the
    // neutraliser.
    const auto num_threads = args.get<std::optional<size_t>>("num_threads");
    const auto log_detailed = args.get<std::optional<bool>>("log_detailed").value_or(false);
    // The interpreter lock stays held for the whole call; Ctrl-C, SIGTERM
    // and SIGHUP stop it within moments, the files written whole.
    run_holding_the_lock_beside_work_stopped_by_interrupt(
        {ErrorKind::Runtime, "创建线程池失败: ", "the thread that runs the neutralisation"},
        [&](const std::atomic<bool>& stop) {
            // Hands over the address of the stop flag, through which the running work learns of an
            // interruption.
            return io_neutralization::batch_factor_neutralization_io_optimized(
                style_data_path, factor_files_dir, output_dir, num_threads, log_detailed, &stop);
        },
        [] {
            std::printf("⚠️ 中性化已中断: 已写出的文件完整保留，重新调用可处理其余文件\n");
            // Flushed at once, because C output to a pipe or file is buffered and the notice could
            // otherwise appear late.
            std::fflush(stdout);
        },
        "the files written before it are kept");
    return py::none();
}

}  // namespace

const py::Function& batch_factor_neutralization_io_optimized = py::fastcall<batch_impl, kBatchDoc>();

}  // namespace korvanta::entries
