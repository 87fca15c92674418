// Python entry of the hidden-Markov trend prediction and its result class.

#include <string>
#include <vector>

#include "py/binding.hpp"
#include "py/result_class.hpp"
#include "stats/statistics/hmm_trend_prediction.hpp"

namespace korvanta::entries {

namespace {

namespace st = korvanta::stats;

// Runs the hidden-Markov trend prediction on a list of prices and returns the outcome as an
// instance of a Python record class. The class pairs four field names with functions that turn
// parts of the C++ prediction into nested lists. Two helpers do that conversion, one for plain
// rows and one for matrices, and hmm_impl hands the finished prediction to the class to be
// wrapped.
constexpr char kHmmDoc[] =
    "hmm_trend_prediction(prices, window=..., slope_threshold=..., r2_threshold=..., learning_rate=...)\n--\n\n"
    "主要的HMM趋势预测函数";

// Row can be any range whose elements convert to double, which lets fixed-size rows through. The
// values are copied, so the lists do not refer back to the prediction.
template <class Row>
py::Object rows_to_lists(const std::vector<Row>& rows) {
    std::vector<std::vector<double>> lists;
    lists.reserve(rows.size());
    for (const Row& r : rows) lists.emplace_back(r.begin(), r.end());
    return py::to_python(lists);
}

// Adds one level of nesting to the form above: row i, column j of matrix t ends up at [t][i][j].
py::Object matrices_to_lists(const std::vector<st::Matrix3>& ms) {
    std::vector<std::vector<std::vector<double>>> lists;
    lists.reserve(ms.size());
    for (const st::Matrix3& m : ms) {
        std::vector<std::vector<double>> rows;
        for (const auto& row : m) rows.emplace_back(row.begin(), row.end());
        lists.push_back(std::move(rows));
    }
    return py::to_python(lists);
}

const py::RecordClass<st::HmmPrediction>& result_type() {
    // A function-local static is built on the first call and reused afterwards, so predictions
    // share one Python class. C++ runs this initialisation once even if threads arrive together.
    static const py::RecordClass<st::HmmPrediction> type(
        "korvanta.HMMPredictionResult",
        {
            {"state_predictions", [](const st::HmmPrediction& r) { return rows_to_lists(r.state_predictions); }},
            {"updated_state_probs", [](const st::HmmPrediction& r) { return rows_to_lists(r.updated_state_probs); }},
            {"emission_probs", [](const st::HmmPrediction& r) { return matrices_to_lists(r.emission_probs); }},
            {"transition_probs", [](const st::HmmPrediction& r) { return matrices_to_lists(r.transition_probs); }},
        },
        [](const st::HmmPrediction& r) {
            // The step count is the length of state_predictions, so three entries read as
            // HMMPredictionResult(steps=3).
            return "HMMPredictionResult(steps=" + std::to_string(r.state_predictions.size()) + ")";
        });
    return type;
}

py::Object hmm_impl(const py::Args& args) {
    const auto prices = args.get<std::vector<double>>("prices");
    const auto window = args.get<uint64_t>("window", 30);
    const auto slope_threshold = args.get<double>("slope_threshold", 0.0003);
    const auto r2_threshold = args.get<double>("r2_threshold", 0.4);
    const auto learning_rate = args.get<double>("learning_rate", 0.1);
    return result_type().wrap(
        st::hmm_trend_prediction(prices, window, slope_threshold, r2_threshold, learning_rate));
}

}  // namespace

const py::Function& hmm_trend_prediction = py::fastcall<hmm_impl, kHmmDoc>();

}  // namespace korvanta::entries
