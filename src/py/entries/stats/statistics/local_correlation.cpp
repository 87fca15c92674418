// Python entry of the local correlation table.

#include <cstdint>
#include <vector>

#include "py/binding.hpp"
#include "stats/statistics/local_correlation.hpp"

namespace korvanta::entries {

namespace {

// Copies prices and volumes into vectors, computes the local correlation table for the given
// window and returns it with its list of names.
constexpr char kLocalCorrelationDoc[] = "local_correlation(prices, volumes, window_size)\n--\n\n";

py::Object local_correlation_impl(const py::Args& args) {
    const auto prices = args.get<py::Array<double, 1>>("prices").to_vector();
    const auto volumes = args.get<py::Array<double, 1>>("volumes").to_vector();
    const auto window = args.get<uint64_t>("window_size");
    const size_t n = prices.size();
    std::vector<double> table = stats::local_correlation(prices, volumes, window);
    // The kernel must return n * 12 cells to fit this shape, so 100 prices mean 1,200 doubles. The
    // 12 has to change together with the kernel's row width.
    return py::tuple(py::array(std::move(table), {n, 12}), py::to_python(stats::local_correlation_names()));
}

}  // namespace

const py::Function& local_correlation = py::fastcall<local_correlation_impl, kLocalCorrelationDoc>();

}  // namespace korvanta::entries
