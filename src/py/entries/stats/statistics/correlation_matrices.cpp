// Python entries of the parallel correlation matrices and the rolling
// correlation-matrix summaries.

#include <cstdint>
#include <string>
#include <vector>

#include "core/large_vector.hpp"
#include "core/numeric.hpp"
#include "py/binding.hpp"
#include "stats/statistics/fast_correlation.hpp"
#include "stats/statistics/rolling_correlation_mean.hpp"
#include "stats/statistics/worker_pool.hpp"

namespace korvanta::entries {

namespace {

namespace st = korvanta::stats;

// Offers full correlation matrices and rolling summaries of them, each kind as one template
// instantiated twice, so paired Python functions differ only in a layout or summary constant. A
// call reads its arguments, checks the request, copies the data and runs the kernel through
// run_on_chosen_pool with the worker count and a work estimate. The result is stored in a local
// outside the lambda and wrapped for Python after the pool call returns.
constexpr char kFastCorrelationDoc[] =
    "fast_correlation_matrix(data, method=..., min_periods=..., max_workers=...)\n--\n\n";
constexpr char kFastCorrelationV2Doc[] =
    "fast_correlation_matrix_v2(data, method=..., min_periods=..., max_workers=...)\n--\n\n";

// Rows x column pairs, the work of a correlation matrix (saturating).
size_t column_pair_products(size_t rows, size_t cols) {
    // Saturation keeps a huge shape from wrapping round to a small estimate. The integer halving
    // makes this approximate: 1,000 rows and 4 columns give 1,000 * 8 = 8,000, while a single
    // column gives 0.
    return saturating_mul<size_t>(rows, saturating_mul<size_t>(cols, cols) / 2);
}

template <st::CorrelationLayout Layout>
py::Object fast_correlation_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 2>>("data");
    const auto method = args.get_or_none<std::string>("method", "pearson");
    const auto min_periods = args.get_or_none<uint64_t>("min_periods", 1);
    const auto max_workers = args.get_or_none<uint64_t>("max_workers", 10);
    const size_t n = data.shape(1);
    // Runs before the copy, so a refused request does not pay for one. The method goes no further
    // than this check; the kernel receives only the data, min_periods and the layout.
    st::check_correlation_request(method, data.shape(0), min_periods);
    const auto values = data.to_vector<memory::LargeAllocator<double>>();
    memory::LargeVector<double> out;
    // The lambda captures locals by reference and assigns out, so it must have finished by the
    // time the pool call returns.
    st::run_on_chosen_pool(max_workers, column_pair_products(data.shape(0), n), [&] {
        out = st::fast_correlation_matrix(st::MatrixView(values, data.shape(0), n), min_periods, Layout);
    });
    return py::array(std::move(out), {n, n});
}

constexpr char kRollingCorrelationMeanDoc[] =
    "rolling_correlation_mean(data, window_size, min_periods=..., max_workers=...)\n--\n\n";
constexpr char kRollingCorrelationSkewDoc[] =
    "rolling_correlation_skew(data, window_size, min_periods=..., max_workers=...)\n--\n\n";

template <st::WindowSummary Summary>
py::Object rolling_correlation_impl(const py::Args& args) {
    const auto data = args.get<py::Array<double, 2>>("data");
    const auto window_size = args.get<uint64_t>("window_size");
    // window_size must be read first because it is the default here: a window of 20 without
    // min_periods gives 20.
    const auto min_periods = args.get_or_none<uint64_t>("min_periods", window_size);
    const auto max_workers = args.get_or_none<uint64_t>("max_workers", 10);
    st::check_rolling_correlation_request(window_size, min_periods);
    std::vector<double> values = data.to_vector();
    std::vector<double> out;
    // The estimate covers rows and column pairs only; window_size does not enter it.
    st::run_on_chosen_pool(max_workers, column_pair_products(data.shape(0), data.shape(1)), [&] {
        out = st::rolling_correlation_summary(st::MatrixView(values, data.shape(0), data.shape(1)), window_size,
                                              min_periods, Summary);
    });
    // No shape is passed, unlike in the full-matrix entry, so the summary goes out as the flat
    // vector the kernel returned.
    return py::array(std::move(out));
}

}  // namespace

const py::Function& fast_correlation_matrix =
    py::fastcall<fast_correlation_impl<st::CorrelationLayout::IndexLists>, kFastCorrelationDoc>();
const py::Function& fast_correlation_matrix_v2 =
    py::fastcall<fast_correlation_impl<st::CorrelationLayout::CompactedValues>, kFastCorrelationV2Doc>();
const py::Function& rolling_correlation_mean =
    py::fastcall<rolling_correlation_impl<st::WindowSummary::Mean>, kRollingCorrelationMeanDoc>();
const py::Function& rolling_correlation_skew =
    py::fastcall<rolling_correlation_impl<st::WindowSummary::Skew>, kRollingCorrelationSkewDoc>();

}  // namespace korvanta::entries
