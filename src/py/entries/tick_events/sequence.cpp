// Python entries of the sequence module: order-flow entropy, small series
// utilities and the brachistochrone curves.

#include <optional>
#include <vector>

#include "py/binding.hpp"
#include "py/elements.hpp"
#include "tick_events/sequence.hpp"

namespace korvanta::entries {

namespace {

namespace te = tick_events;
using Floats = py::Elements<double>;

// ---- order-flow entropy ------------------------------------------------------------------

constexpr char kCalculateBaseEntropyDoc[] =
    "calculate_base_entropy(exchtime, order, volume, index)\n--\n\n"
    "计算从第一笔成交到第 index 行（含）按订单编号累计成交量分布的香农熵（自然对数）。\n\n"
    "参数:\n  exchtime: float64 数组，成交时间戳（纳秒），只用于长度检查\n"
    "  order: int64 数组，订单编号\n  volume: float64 数组，成交量\n  index: 行号\n\n"
    "返回:\n  float，香农熵";
// By the formula in the text, order 7 alone up to the row has entropy 0. If the window then adds
// the same volume under order 9, the shares are 0.5 and 0.5 and the result is ln 2, about 0.693.
constexpr char kCalculateWindowEntropyDoc[] =
    "calculate_window_entropy(exchtime, order, volume, index, window_seconds)\n--\n\n"
    "计算第 index 行的基础分布加入其后 window_seconds 秒（整秒）内成交后的香农熵。\n\n"
    "参数:\n  exchtime: float64 数组，成交时间戳（纳秒）\n  order: int64 数组，订单编号\n"
    "  volume: float64 数组，成交量\n  index: 行号\n  window_seconds: 窗口长度（秒）\n\n"
    "返回:\n  float，窗口分布的香农熵（无窗口时为基础分布的香农熵）";
// The value is window entropy minus base entropy, so it is positive where the later trades spread
// volume over more orders. A step from one order to two equal ones gives 0.693 - 0 = 0.693.
constexpr char kCalculateShannonEntropyChangeDoc[] =
    "calculate_shannon_entropy_change(exchtime, order, volume, price, window_seconds, top_k=...)\n--\n\n"
    "在价格创日内新高的行上计算窗口熵减去基础熵。\n\n"
    "参数:\n  exchtime: float64 数组，成交时间戳（纳秒）\n  order: int64 数组，订单编号\n"
    "  volume: float64 数组，成交量\n  price: float64 数组，成交价格\n  window_seconds: 窗口长度（秒）\n"
    "  top_k: 只计算价格最高的 top_k 个新高，None 表示全部\n\n"
    "返回:\n  float64 数组，新高处为熵变化，其余为 NaN";
constexpr char kCalculateShannonEntropyChangeAtLowDoc[] =
    "calculate_shannon_entropy_change_at_low(exchtime, order, volume, price, window_seconds, "
    "bottom_k=...)\n--\n\n"
    "在价格创日内新低的行上计算窗口熵减去基础熵。\n\n"
    "参数:\n  exchtime: float64 数组，成交时间戳（纳秒）\n  order: int64 数组，订单编号\n"
    "  volume: float64 数组，成交量\n  price: float64 数组，成交价格\n  window_seconds: 窗口长度（秒）\n"
    "  bottom_k: 只计算价格最低的 bottom_k 个新低，None 表示全部\n\n"
    "返回:\n  float64 数组，新低处为熵变化，其余为 NaN";

// Holds the converted arrays of one entropy call and lends them to the kernels as spans. An object
// must therefore live as long as the EntropyInput taken from it, which is why each entry keeps it
// in a named local.
struct EntropyArrays {
    Floats exchtime;
    py::Elements<int64_t> order;
    Floats volume;
    // Stays empty for the base and window entropies, whose signatures have no price parameter.
    std::optional<Floats> price;

    // Members are initialised in the order they are declared, whatever the order of this list, so
    // exchtime is converted first, then order, then volume. Price follows in the body.
    explicit EntropyArrays(const py::Args& args, bool with_price)
        : exchtime(args.get<Floats>("exchtime")),
          order(args.get<py::Elements<int64_t>>("order")),
          volume(args.get<Floats>("volume")) {
        // Read only on request, because the entries that pass false do not declare an argument
        // called "price".
        if (with_price) price.emplace(args.get<Floats>("price"));
    }
    // Gives non-owning views. Without a price array the last span is empty, so a kernel that needs
    // prices must be called on an object built with with_price set.
    te::EntropyInput input() const {
        return {exchtime.span(), order.span(), volume.span(), price ? price->span() : std::span<const double>{}};
    }
};

double calculate_base_entropy_impl(const py::Args& args) {
    const EntropyArrays arrays(args, false);
    // Worked by the doc string: orders 7, 7, 9 with volumes 1, 1, 2 and index 2 give totals of 2
    // and 2, shares of 0.5 each and an entropy of ln 2, about 0.693. At index 1 there is only
    // order 7, and the entropy is 0.
    return te::calculate_base_entropy(arrays.input(), args.get<uint64_t>("index"));
}

double calculate_window_entropy_impl(const py::Args& args) {
    const EntropyArrays arrays(args, false);
    return te::calculate_window_entropy(arrays.input(), args.get<uint64_t>("index"),
                                        args.get<double>("window_seconds"));
}

// One body for both directions. Lows picks the name of the limit argument and is also passed to
// the kernel, so the key that is read and the side that is searched cannot disagree.
template <bool Lows>
py::Object entropy_change_impl(const py::Args& args) {
    const EntropyArrays arrays(args, true);
    const double window = args.get<double>("window_seconds");
    // An empty optional means every new extreme is evaluated. Zero is a different request from
    // None and is passed on as a number.
    const auto k = args.get<std::optional<uint64_t>>(Lows ? "bottom_k" : "top_k");
    return py::array(te::calculate_shannon_entropy_change(arrays.input(), window, k, Lows));
}

// ---- small utilities ------------------------------------------------------------------------

constexpr char kTestFunctionDoc[] = "test_function()\n--\n\n简单测试函数，确保模块导出正常工作";
constexpr char kIdentifySegmentsDoc[] =
    "identify_segments(arr)\n--\n\n"
    "Numbers the runs of equal consecutive values 1, 2, 3, ... (int32 array).";
constexpr char kFindMaxRangeProductDoc[] =
    "find_max_range_product(arr)\n--\n\n"
    "(x, y, max_product): the pair found by a two-pointer sweep and an adjacent pass that maximises "
    "min(arr[x], arr[y]) * (y - x).";
constexpr char kComputeMaxEigenvalueDoc[] =
    "compute_max_eigenvalue(matrix)\n--\n\n"
    "(eigenvalue, eigenvector) of a square matrix by power iteration.";
constexpr char kSegmentAndCorrelateDoc[] =
    "segment_and_correlate(a, b, min_length=...)\n--\n\n"
    "(a_greater_corrs, b_greater_corrs): Pearson correlations of a and b inside the stretches where a lies "
    "above b, and where it does not, of at least `min_length` positions.";

// Returns a plain C string instead of a py::Object; the registration accepts this just as it
// accepts the entries that return double.
const char* test_function_impl() { return "Hello from Zelt!"; }

// The numbering follows runs and not distinct values: 5, 5, 7, 5 gives 1, 1, 2, 3, so a value that
// returns later starts a new number.
py::Object identify_segments_impl(const py::Args& args) {
    const auto arr = args.get<Floats>("arr");
    return py::array(te::identify_segments(arr.span()));
}

// For 3, 1, 2 the pair (0, 2) scores min(3, 2) * 2 = 4, while both neighbouring pairs score 1, so
// the result is (0, 2, 4).
py::Object find_max_range_product_impl(const py::Args& args) {
    return py::to_python(te::find_max_range_product(args.get<std::vector<double>>("arr")));
}

py::Object compute_max_eigenvalue_impl(const py::Args& args) {
    const auto matrix = args.get<py::Array<double, 2>>("matrix");
    // The kernel receives a flat vector and one size, so a matrix that is not square could not be
    // told apart there and has to be stopped here.
    if (matrix.shape(0) != matrix.shape(1)) throw_value("输入必须是方阵");
    const std::vector<double> a = matrix.to_vector();
    // The vector `a` is a named local because it has to outlive the kernel call. `vector` is moved
    // into the returned array on the next line and is not used again.
    auto [value, vector] = te::compute_max_eigenvalue(a, matrix.shape(0));
    return py::tuple(value, py::array(std::move(vector)));
}

// Positions where a equals b belong to the second list, since the first covers only stretches
// where a lies above b. Stretches shorter than min_length, 10 by default, yield no correlation.
py::Object segment_and_correlate_impl(const py::Args& args) {
    const auto a = args.get<Floats>("a");
    const auto b = args.get<Floats>("b");
    return py::to_python(te::segment_and_correlate(a.span(), b.span(), args.get<uint64_t>("min_length", 10)));
}

// ---- brachistochrone ---------------------------------------------------------------------------

constexpr char kBrachistochroneCurveDoc[] =
    "brachistochrone_curve(x1, y1, x2, y2, x_series, timeout_seconds=...)\n--\n\n"
    "Heights at `x_series` of the cycloid fitted between the two points by a coordinate search "
    "(NaN outside the points).";
constexpr char kBrachistochroneCurveV2Doc[] =
    "brachistochrone_curve_v2(x1, y1, x2, y2, x_series, timeout_seconds=...)\n--\n\n"
    "Heights at `x_series` of the cycloid fitted by gradient descent from several starts; exact at both "
    "end points, degenerate pairs answered directly.";

// Shared body of both curve versions, built like the DTW pair template: the kernel is a template
// argument, so each instantiation can be registered as an ordinary function.
template <std::vector<double> (*Kernel)(const te::CurvePoints&, std::span<const double>, std::optional<double>)>
py::Object brachistochrone_impl(const py::Args& args) {
    // Four doubles filled by position, so swapped coordinates would compile. Braces evaluate from
    // left to right, so x1 is read first and y2 last.
    const te::CurvePoints pts{args.get<double>("x1"), args.get<double>("y1"), args.get<double>("x2"),
                              args.get<double>("y2")};
    const auto xs = args.get<Floats>("x_series");
    // A timeout that is left out reaches the kernel as an empty optional and not as zero seconds.
    return py::array(Kernel(pts, xs.span(), args.get<std::optional<double>>("timeout_seconds")));
}

}  // namespace

const py::Function& calculate_base_entropy = py::fastcall<calculate_base_entropy_impl, kCalculateBaseEntropyDoc>();
const py::Function& calculate_window_entropy =
    py::fastcall<calculate_window_entropy_impl, kCalculateWindowEntropyDoc>();
// The template flag and the doc string must be changed together: false reads top_k and belongs to
// the text on new highs, true reads bottom_k and belongs to the text on new lows.
const py::Function& calculate_shannon_entropy_change =
    py::fastcall<entropy_change_impl<false>, kCalculateShannonEntropyChangeDoc>();
const py::Function& calculate_shannon_entropy_change_at_low =
    py::fastcall<entropy_change_impl<true>, kCalculateShannonEntropyChangeAtLowDoc>();
const py::Function& test_function = py::noargs<test_function_impl, kTestFunctionDoc>();
const py::Function& identify_segments = py::fastcall<identify_segments_impl, kIdentifySegmentsDoc>();
const py::Function& find_max_range_product = py::fastcall<find_max_range_product_impl, kFindMaxRangeProductDoc>();
const py::Function& compute_max_eigenvalue = py::fastcall<compute_max_eigenvalue_impl, kComputeMaxEigenvalueDoc>();
const py::Function& segment_and_correlate = py::fastcall<segment_and_correlate_impl, kSegmentAndCorrelateDoc>();
const py::Function& brachistochrone_curve =
    py::fastcall<brachistochrone_impl<te::brachistochrone_curve>, kBrachistochroneCurveDoc>();
// Both versions take the same arguments, so a caller can switch by name alone, but their values
// differ: the first is NaN outside the two points, and the second is described as exact at both
// ends.
const py::Function& brachistochrone_curve_v2 =
    py::fastcall<brachistochrone_impl<te::brachistochrone_curve_v2>, kBrachistochroneCurveV2Doc>();

}  // namespace korvanta::entries
