// Python entries of the Hawkes process fit.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "dynamics/hawkes_analysis.hpp"
#include "py/binding.hpp"
#include "py/elements.hpp"

namespace korvanta::entries {
namespace {

// `initial_guess`: a tuple of three numbers (mu, alpha, beta).
struct InitialGuess {
    // Filled by position from the tuple, so the conversion below relies on HawkesParams declaring
    // its members in the order mu, alpha, beta.
    dynamics::HawkesParams params;
};

}  // namespace
}  // namespace korvanta::entries

namespace korvanta::py {
// Teaches the argument reader to build an InitialGuess. A specialization has to be declared before
// the first use that would instantiate it, which is why the entries namespace is closed here and
// reopened for read_inputs.
template <>
struct Convert<entries::InitialGuess> {
    static entries::InitialGuess from(PyObject* o) {
        // Must come first, since the PyTuple_GET_ macros below do not check the type themselves. A
        // list such as [0.1, 0.5, 1.0] is refused too.
        if (!PyTuple_Check(o)) throw_cannot_convert(o, "tuple");
        const Py_ssize_t len = PyTuple_GET_SIZE(o);
        // PyTuple_GET_ITEM does no bounds check, so this guard is what keeps the reads at indexes
        // 0 to 2 inside the tuple. A pair (0.1, 0.5) ends here with "got tuple of length 2".
        if (len != 3)
            throw_value("expected tuple of length 3, but got tuple of length " + std::to_string(len));
        // The outer braces build InitialGuess and the inner ones its params. Braced elements are
        // evaluated left to right, so the first element that fails to convert is the one reported.
        // The items are borrowed references and need no release.
        return {{Convert<double>::from(PyTuple_GET_ITEM(o, 0)), Convert<double>::from(PyTuple_GET_ITEM(o, 1)),
                 Convert<double>::from(PyTuple_GET_ITEM(o, 2))}};
    }
};
}  // namespace korvanta::py

namespace korvanta::entries {
namespace {

namespace dy = dynamics;

constexpr char kFitHawkesDoc[] =
    "fit_hawkes_process(event_times, event_volumes, initial_guess=..., max_iterations=..., tolerance=..., "
    "cluster_merge_threshold=..., max_parent_search_window=..., parent_time_threshold_factor=..., "
    "merge_search_window=..., merge_time_threshold_factor=..., relax_factor_multiplier=...)\n--\n\n"
    "拟合Hawkes自激点过程模型并计算多种指标。\n\n"
    "参数：event_times 事件时间（秒，任意顺序），event_volumes 事件成交量，initial_guess 初始 (mu, alpha, beta)，"
    "max_iterations 最大EM迭代次数，tolerance 收敛容差，其余为聚类参数。\n"
    "返回字典：mu, alpha, beta, branching_ratio, mean_intensity, exogenous_intensity, endogenous_intensity, "
    "expected_cluster_size, half_life, mean_parent_child_interval, log_likelihood, event_intensities, "
    "root_probabilities, expected_children, cluster_assignments, cluster_sizes, cluster_durations, "
    "cluster_volumes（事件级数组按时间排序）。";
constexpr char kEventIndicatorsDoc[] =
    "hawkes_event_indicators(event_times, event_volumes, event_prices, initial_guess=..., max_iterations=..., "
    "tolerance=..., cluster_merge_threshold=..., max_parent_search_window=..., parent_time_threshold_factor=..., "
    "merge_search_window=..., merge_time_threshold_factor=..., relax_factor_multiplier=...)\n--\n\n"
    "计算Hawkes过程的事件级指标（需要价格数据）。\n\n"
    "参数同 fit_hawkes_process，另有 event_prices 事件价格。\n"
    "返回字典：fit_hawkes_process 的各键，另加 cluster_price_changes（每个事件所在簇的价格变化）"
    "和 time_intervals（与上一事件的时间间隔）。";

// Holds the converted arrays for the length of one call. The spans passed to the fit point into
// these members, so an Inputs must stay alive until the fit returns. `prices` has a value only
// when read_inputs was asked for prices.
struct Inputs {
    py::Elements<double> times, volumes;
    std::optional<py::Elements<double>> prices;
    dy::HawkesOptions options;
};

// Shared by both entries so that their common arguments and defaults cannot drift apart. The
// docstrings show the defaults only as "...", so the values here are the ones to consult.
Inputs read_inputs(const py::Args& args, bool with_prices) {
    auto times = args.get<py::Elements<double>>("event_times");
    auto volumes = args.get<py::Elements<double>>("event_volumes");
    std::optional<py::Elements<double>> prices;
    if (with_prices) prices.emplace(args.get<py::Elements<double>>("event_prices"));
    dy::HawkesOptions o;
    // Without a guess, o.initial_guess keeps whatever HawkesOptions starts with.
    if (auto guess = args.get_or_none<std::optional<InitialGuess>>("initial_guess", std::nullopt))
        o.initial_guess = guess->params;
    o.max_iterations = args.get<uint64_t>("max_iterations", 1000);
    o.tolerance = args.get<double>("tolerance", 1e-6);
    o.clusters.merge_threshold = args.get<double>("cluster_merge_threshold", 0.8);
    o.clusters.max_parent_search_window = args.get<uint64_t>("max_parent_search_window", 200);
    o.clusters.parent_time_threshold_factor = args.get<double>("parent_time_threshold_factor", 10.0);
    o.clusters.merge_search_window = args.get<uint64_t>("merge_search_window", 500);
    o.clusters.merge_time_threshold_factor = args.get<double>("merge_time_threshold_factor", 20.0);
    o.clusters.relax_factor_multiplier = args.get<double>("relax_factor_multiplier", 3.0);
    return Inputs{std::move(times), std::move(volumes), std::move(prices), o};
}

// Empties the arrays of `fit` by moving them into the dict, so it can be called once per fit. The
// caller may still use the fields it leaves alone, as hawkes_event_indicators_impl does with its
// two extra arrays.
py::Dict result_dict(dy::HawkesFit& fit) {
    const auto& p = fit.params;
    const double r = p.alpha / p.beta;
    // The ratio is clamped to 0..0.95 so that the divisor never falls below about 0.05. With mu
    // 0.5, alpha 0.8 and beta 1.0, r is 0.8 and d 0.2: mean intensity 2.5, endogenous part 2.0,
    // cluster size 5. With r at 1.2, d stays 0.05 and the cluster size stops at 20.
    const double d = 1.0 - std::min(std::max(r, 0.0), 0.95);
    const double mean_intensity = p.mu / d;
    py::Dict out;
    // "branching_ratio" is the unclamped r, so at 0.95 or above it no longer matches the mean
    // intensity and cluster size beside it. The half-life is ln 2 / beta: a beta of 0.1 gives
    // about 6.93.
    out.set("mu", p.mu)
        .set("alpha", p.alpha)
        .set("beta", p.beta)
        .set("branching_ratio", r)
        .set("mean_intensity", mean_intensity)
        .set("exogenous_intensity", p.mu)
        .set("endogenous_intensity", mean_intensity - p.mu)
        .set("expected_cluster_size", 1.0 / d)
        .set("half_life", 0.6931471805599453 / p.beta)
        .set("mean_parent_child_interval", 1.0 / p.beta)
        .set("log_likelihood", fit.log_likelihood)
        .set("event_intensities", py::array(std::move(fit.intensities)))
        .set("root_probabilities", py::array(std::move(fit.clusters.root_probabilities)))
        .set("expected_children", py::array(std::move(fit.clusters.expected_children)))
        .set("cluster_assignments", py::array(std::move(fit.clusters.assignments)))
        .set("cluster_sizes", py::array(std::move(fit.clusters.sizes)))
        .set("cluster_durations", py::array(std::move(fit.clusters.durations)))
        .set("cluster_volumes", py::array(std::move(fit.clusters.volumes)));
    return out;
}

py::Object fit_hawkes_process_impl(const py::Args& args) {
    Inputs in = read_inputs(args, false);
    dy::HawkesFit fit = dy::fit_hawkes_process(in.times.span(), in.volumes.span(), in.options);
    return result_dict(fit).take();
}

py::Object hawkes_event_indicators_impl(const py::Args& args) {
    Inputs in = read_inputs(args, true);
    // Dereferencing in.prices is valid only because read_inputs was called with true just above.
    dy::HawkesFit fit =
        dy::hawkes_event_indicators(in.times.span(), in.volumes.span(), in.prices->span(), in.options);
    py::Dict out = result_dict(fit);
    out.set("cluster_price_changes", py::array(std::move(fit.cluster_price_changes)))
        .set("time_intervals", py::array(std::move(fit.time_intervals)));
    return out.take();
}

}  // namespace

const py::Function& fit_hawkes_process = py::fastcall<fit_hawkes_process_impl, kFitHawkesDoc>();
const py::Function& hawkes_event_indicators = py::fastcall<hawkes_event_indicators_impl, kEventIndicatorsDoc>();

}  // namespace korvanta::entries
