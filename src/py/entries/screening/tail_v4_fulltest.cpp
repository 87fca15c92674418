// Python entries of the full-test queue: both generations' names run the one
// operation, with the same arguments and defaults.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "py/binding.hpp"
#include "py/entries/call_signals.hpp"
#include "py/entries/stopped_by_interrupt.hpp"
#include "screening/tail_v4_fulltest.hpp"

namespace korvanta::entries {

namespace {

namespace ft = korvanta::fulltest;
using py::Object;

// Turns a Python call into one run of the full-test queue. The arguments fill a single options
// struct, the run then works under a stop flag that signals can raise, and its counts come back as
// a dict. Two Python names share this one implementation and differ only in their docstrings,
// which this macro builds so that the two signatures cannot drift apart.
#define KORVANTA_FULLTEST_SIGNATURE(name)                                                                         \
    #name "(ver, gap5_selected, gap1_selected, cache_root, temp_root, source_dir, style_data_path, min_valid=..., " \
          "start_date=..., backtest_start_date=..., end_date=..., fulltest_jobs=..., python_path=..., resume=..., "  \
          "index_name=..., verbose=...)\n--\n\n"

// CPython takes the text before the "--" line as the function's text signature, so the name
// spelled here has to match the registered one.
constexpr char kTailV4RunFulltestQueueDoc[] = KORVANTA_FULLTEST_SIGNATURE(tail_v4_run_fulltest_queue);
constexpr char kTailV5RunFulltestQueueDoc[] = KORVANTA_FULLTEST_SIGNATURE(tail_v5_run_fulltest_queue);

// The interpreter running this module, the children's default.
std::string host_interpreter() {
    PyObject* executable = PySys_GetObject("executable");  // borrowed
    // sys.executable may be None or empty when Python cannot tell its own path; both cases fall
    // through to the bare command name.
    if (executable && PyUnicode_Check(executable) && PyUnicode_GetLength(executable) > 0)
        return py::from_python<std::string>(executable);
    return "python3";
}

Object run_fulltest_queue_impl(const py::Args& args) {
    CallSignals signals("the tasks finished before it are marked, and the next call with resume=True skips them");
    ft::FulltestRunOptions o;
    // An alias into o, so filling p fills the options that the run receives.
    ft::FulltestTestParams& p = o.params;
    p.ver = args.get<std::string>("ver");
    o.gap5_selected = args.get<std::vector<std::string>>("gap5_selected");
    o.gap1_selected = args.get<std::vector<std::string>>("gap1_selected");
    o.cache_root = args.get<std::string>("cache_root");
    p.temp_root = args.get<std::string>("temp_root");
    p.source_dir = args.get<std::string>("source_dir");
    p.style_data_path = args.get<std::string>("style_data_path");
    // The fallback is the value the struct was built with, so a default is changed in the struct
    // and not here.
    p.min_valid = args.get<uint64_t>("min_valid", p.min_valid);
    p.start_date = args.get<std::string>("start_date", p.start_date);
    p.backtest_start_date = args.get<std::string>("backtest_start_date", p.backtest_start_date);
    p.end_date = args.get<std::string>("end_date", p.end_date);
    o.fulltest_jobs = args.get<uint64_t>("fulltest_jobs", o.fulltest_jobs);
    // Tested with has() so that the interpreter is looked up only when the caller named none.
    o.python_path = args.has("python_path") ? args.get<std::string>("python_path") : host_interpreter();
    o.resume = args.get<bool>("resume", o.resume);
    p.index_name = args.get<std::string>("index_name", p.index_name);
    o.verbose = args.get<bool>("verbose", o.verbose);

    // Ctrl-C, SIGTERM, SIGHUP and the interpreter's exit stop the run within
    // moments, its children with their process groups.
    const ft::FulltestRunSummary summary =
        run_until_stopped(signals, {ErrorKind::Runtime, "无法启动全量测试队列的运行线程: "},
                          [&](const std::atomic<bool>& stop) -> std::optional<ft::FulltestRunSummary> {
            // The flag exists only once run_until_stopped calls this lambda, so it is hooked in
            // here, before the queue starts.
            o.stop = &stop;
            try {
                return ft::run_fulltest_queue(o);
            } catch (const ft::FulltestStopped&) {
                // A stop becomes an empty result; other exceptions leave the lambda unchanged.
                return std::nullopt;
            }
        });
    return py::Dict()
        .set("processed_tasks", summary.processed)
        .set("restored_tasks", summary.restored)
        .set("bucket_counts", summary.bucket_counts)
        .take();
}

}  // namespace

const py::Function& tail_v4_run_fulltest_queue =
    py::fastcall<run_fulltest_queue_impl, kTailV4RunFulltestQueueDoc>();
const py::Function& tail_v5_run_fulltest_queue =
    py::fastcall<run_fulltest_queue_impl, kTailV5RunFulltestQueueDoc>();

}  // namespace korvanta::entries
