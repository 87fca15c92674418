// Python entries of the cross-stock transfer regressions (plain, fast,
// weighted and peak-window forms) and of the density-peak search.

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "py/binding.hpp"
#include "py/elements.hpp"
#include "regression/cross_stock_regression.hpp"
#include "regression/cross_stock_stats.hpp"

namespace korvanta::entries {

namespace {

using regression::Panel;
using regression::TransferForm;
using regression::Variables;

// A (T, N) float64 argument in any layout: its own memory when C-contiguous,
// else a C-ordered copy.
class PanelArg {
public:
    // Only the pointer to the name is kept, so it must outlive this object; the callers here pass
    // string literals. The panel is set last, once it is settled whether a copy was needed.
    PanelArg(const py::Args& args, const char* name) : name_(name), array_(args.get<py::Array<double, 2>>(name)) {
        // A transposed array or one sliced by columns takes this path.
        if (!array_.is_contiguous()) copy_ = array_.to_vector();
        // span() is evaluated only when there is no copy, so its contiguity check cannot reject an
        // array that has been copied. Elements lie row by row: with 4 columns, row 2, column 1 is
        // data[2 * 4 + 1], that is data[9].
        panel_ = Panel{copy_ ? copy_->data() : array_.span().data(), array_.shape(0), array_.shape(1)};
    }
    const char* name() const { return name_; }
    const Panel& panel() const { return panel_; }

private:
    const char* name_;
    // Holds on to the array while panel_ may point into its memory.
    py::Array<double, 2> array_;
    // Empty for a contiguous array. When filled, panel_ points into its buffer, so it must not be
    // resized or replaced.
    std::optional<std::vector<double>> copy_;
    Panel panel_;
};

// The matrices of one call, in signature order: fitting y (and x), then
// evaluation y (and x). The first sets T and N; every other one has N columns
// and T rows (the peak-window forms: at least T rows, of which T are read).
struct Panels {
    std::vector<PanelArg> args;
    // Decides what the indexes of args mean: args[1] is the fitting x when this is true and the
    // evaluation y when it is false.
    bool crossvar;

    Panels(const py::Args& a, std::initializer_list<const char*> names) : crossvar(names.size() == 4) {
        // Reserving keeps emplace_back from relocating elements. A copied PanelArg would have a
        // panel_ that still points into the buffer of the one it was copied from.
        args.reserve(names.size());
        for (const char* name : names) args.emplace_back(a, name);
    }
    size_t cols() const { return args[0].panel().cols; }
    // What sets N, for the messages of the per-stock lists.
    std::string columns_name() const { return std::string(args[0].name()) + "'s columns"; }
    void require_shapes(bool at_least_rows = false) const {
        // Starts at 1 because matrix 0 is the reference. Two names give one comparison and four
        // give three, in signature order, so the earliest mismatch is reported.
        for (size_t i = 1; i < args.size(); ++i)
            regression::require_like(args[i].name(), args[i].panel(), args[0].name(), args[0].panel(), at_least_rows);
    }
    // With an x matrix, the result holds the address of a panel inside args, so it must not
    // outlive this Panels and args must not grow in the meantime.
    Variables fit() const { return crossvar ? Variables{args[0].panel(), &args[1].panel()} : Variables{args[0].panel()}; }
    Variables eval() const {
        // Four matrices put the evaluation pair at 2 and 3; two matrices put the evaluation y at
        // 1.
        return crossvar ? Variables{args[2].panel(), &args[3].panel()} : Variables{args[1].panel()};
    }
};

// Statistics are the rows and stocks the columns: with n = 50, statistic 2 of stock 7 is values[2
// * 50 + 7], that is values[107].
py::Object stats_table(std::vector<double>&& values, size_t n) {
    return py::array(std::move(values), {regression::kCrossStockStats, n});
}

// Common body of the forms without peak windows. All arguments are converted first, then the
// matrix shapes are checked, then the number of weights, and only then does the regression run.
py::Object transfer(const py::Args& a, std::initializer_list<const char*> names, TransferForm form,
                    bool weighted = false) {
    const Panels panels(a, names);
    const auto lags = a.get<uint64_t>("n_lags");
    // Optional because the unweighted signatures have no such argument to ask for. It is declared
    // at this level, not inside the if, because w refers to its elements until the regression
    // returns.
    std::optional<py::Elements<double>> weights;
    if (weighted) weights.emplace(a.get<py::Elements<double>>("weights"));
    panels.require_shapes();
    // Stays empty for the unweighted forms, which pass it on all the same.
    std::span<const double> w;
    if (weights) {
        // One weight per stock: matrices with 50 columns need 50 weights.
        regression::require_length("weights", weights->size(), panels.cols(), panels.columns_name());
        w = weights->span();
    }
    return stats_table(regression::cross_stock_transfer(panels.fit(), panels.eval(), lags, form, w), panels.cols());
}

// Counterpart of transfer for the peak-window forms, with one window end and one prediction start
// per stock in place of a form and weights.
py::Object transfer_peak(const py::Args& a, std::initializer_list<const char*> names) {
    const Panels panels(a, names);
    // Both lists are converted before n_lags because the peak signatures place them ahead of it.
    const auto fit_ends = a.get<py::Elements<int64_t>>("fit_ends");
    const auto pred_starts = a.get<py::Elements<int64_t>>("pred_starts");
    const auto lags = a.get<uint64_t>("n_lags");
    // The flag relaxes the row rule only: if the first matrix has 200 rows, another may have 240,
    // but the column counts must still agree.
    panels.require_shapes(true);
    regression::require_length("fit_ends", fit_ends.size(), panels.cols(), panels.columns_name());
    regression::require_length("pred_starts", pred_starts.size(), panels.cols(), panels.columns_name());
    return stats_table(regression::cross_stock_transfer_peak(panels.fit(), panels.eval(), lags, fit_ends.span(),
                                                             pred_starts.span()),
                       panels.cols());
}

constexpr char kAutoreg38Doc[] =
    "cross_stock_autoreg_38(data_prev, data_today, n_lags)\n--\n\n"
    "跨股票自回归因子（用前一日系数在今日数据上做迁移预测）\n\n"
    "data_prev: (T, N) 前一日数据（已标准化，无 NaN 行）\n"
    "data_today: (T, N) 今日数据（已标准化，无 NaN 行）\n"
    "n_lags: 滞后阶数（5 或 15）\n\n"
    "返回: (38, N) 每只股票的 38 个统计量";
constexpr char kCrossvar38Doc[] =
    "cross_stock_crossvar_38(y_prev, x_prev, y_today, x_today, n_lags)\n--\n\n"
    "跨股票交叉变量回归因子\n\n"
    "y_prev: (T, N) 前一日因变量\n"
    "x_prev: (T, N) 前一日自变量\n"
    "y_today: (T, N) 今日因变量\n"
    "x_today: (T, N) 今日自变量\n"
    "n_lags: 每变量的滞后阶数（通常为 5）\n\n"
    "模型：y ~ y_lag1..n_lags + x_lag1..n_lags\n\n"
    "返回: (38, N)";
constexpr char kAutoreg38FastDoc[] = "cross_stock_autoreg_38_fast(data_prev, data_today, n_lags)\n--\n\n";
constexpr char kCrossvar38FastDoc[] =
    "cross_stock_crossvar_38_fast(y_prev, x_prev, y_today, x_today, n_lags)\n--\n\n";
constexpr char kAutoreg38WeightedDoc[] =
    "cross_stock_autoreg_38_weighted(data_fit, data_pred, n_lags, weights)\n--\n\n"
    "跨股票自回归因子（加权版）\n"
    "weights: (N,) 正权重向量，通常为 log(总成交量)";
constexpr char kCrossvar38WeightedDoc[] =
    "cross_stock_crossvar_38_weighted(y_fit, x_fit, y_pred, x_pred, n_lags, weights)\n--\n\n"
    "跨股票交叉变量回归因子（加权版）";
constexpr char kAutoregPeakDoc[] =
    "cross_stock_autoreg_peak_38_fast(data_fit, data_pred, fit_ends, pred_starts, n_lags)\n--\n\n";
constexpr char kCrossvarPeakDoc[] =
    "cross_stock_crossvar_peak_38_fast(y_fit, x_fit, y_pred, x_pred, fit_ends, pred_starts, n_lags)\n--\n\n";
constexpr char kDensityPeaksDoc[] =
    "find_density_peaks(sell_vol, buy_vol, window=..., min_len=...)\n--\n\n"
    "对每只股票计算滚动窗口 trimmed mean 的峰值位置。\n\n"
    "- sell_vol: (T, N) 主动卖出原始成交量\n"
    "- buy_vol:  (T, N) 主动买入原始成交量\n"
    "- window:   窗口长度（默认60）\n"
    "- min_len:  最小有效窗口长度（默认10）\n\n"
    "返回 (fit_ends, pred_starts)：两个长度为 N 的 int64 数组（拟合窗口终点，预测窗口起点）";

// The entries from here to the peak forms fix just the argument names, the form and the weighting.
// Two names select the model without x and four the one with it, and the names must match the
// docstring signature and its order.
py::Object autoreg_38(const py::Args& a) {
    return transfer(a, {"data_prev", "data_today"}, TransferForm::SinglePrecision);
}
py::Object crossvar_38(const py::Args& a) {
    return transfer(a, {"y_prev", "x_prev", "y_today", "x_today"}, TransferForm::SinglePrecision);
}
// Differs from autoreg_38 only in the form it passes on.
py::Object autoreg_38_fast(const py::Args& a) {
    return transfer(a, {"data_prev", "data_today"}, TransferForm::Precomputed);
}
py::Object crossvar_38_fast(const py::Args& a) {
    return transfer(a, {"y_prev", "x_prev", "y_today", "x_today"}, TransferForm::Precomputed);
}
// The final true makes transfer ask for the weights argument, which the docstring lists last.
py::Object autoreg_38_weighted(const py::Args& a) {
    return transfer(a, {"data_fit", "data_pred"}, TransferForm::Precomputed, true);
}
py::Object crossvar_38_weighted(const py::Args& a) {
    return transfer(a, {"y_fit", "x_fit", "y_pred", "x_pred"}, TransferForm::Precomputed, true);
}
py::Object autoreg_peak(const py::Args& a) { return transfer_peak(a, {"data_fit", "data_pred"}); }
py::Object crossvar_peak(const py::Args& a) { return transfer_peak(a, {"y_fit", "x_fit", "y_pred", "x_pred"}); }

// Uses PanelArg directly, as sell and buy volumes are not a fitting and evaluation pair; arrays in
// any layout are still accepted. The two results have the names and element type that the
// peak-window entries expect for fit_ends and pred_starts.
py::Object density_peaks(const py::Args& a) {
    const PanelArg sell(a, "sell_vol");
    const PanelArg buy(a, "buy_vol");
    const auto window = a.get<uint64_t>("window", 60);
    const auto min_len = a.get<uint64_t>("min_len", 10);
    auto peaks = regression::find_density_peaks(sell.panel(), buy.panel(), window, min_len);
    return py::tuple(py::array(std::move(peaks.fit_ends)), py::array(std::move(peaks.pred_starts)));
}

}  // namespace

// The function and its docstring are template arguments. A string literal cannot be one, which is
// why each docstring is a named constexpr array.
const py::Function& cross_stock_autoreg_38 = py::fastcall<autoreg_38, kAutoreg38Doc>();
const py::Function& cross_stock_crossvar_38 = py::fastcall<crossvar_38, kCrossvar38Doc>();
const py::Function& cross_stock_autoreg_38_fast = py::fastcall<autoreg_38_fast, kAutoreg38FastDoc>();
const py::Function& cross_stock_crossvar_38_fast = py::fastcall<crossvar_38_fast, kCrossvar38FastDoc>();
const py::Function& cross_stock_autoreg_peak_38_fast = py::fastcall<autoreg_peak, kAutoregPeakDoc>();
const py::Function& cross_stock_crossvar_peak_38_fast = py::fastcall<crossvar_peak, kCrossvarPeakDoc>();
const py::Function& find_density_peaks = py::fastcall<density_peaks, kDensityPeaksDoc>();
const py::Function& cross_stock_autoreg_38_weighted = py::fastcall<autoreg_38_weighted, kAutoreg38WeightedDoc>();
const py::Function& cross_stock_crossvar_38_weighted = py::fastcall<crossvar_38_weighted, kCrossvar38WeightedDoc>();

}  // namespace korvanta::entries
