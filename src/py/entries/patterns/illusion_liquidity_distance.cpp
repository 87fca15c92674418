// Python entry of the illusion-liquidity distance factors.

#include <cstdint>
#include <utility>

#include "patterns/illusion_liquidity_distance.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

// Exposes the illusion-liquidity distance factors to Python as a pair of feature names and value
// matrix. Four arrays and a window length are read in signature order, the arrays are viewed as
// spans for the computation, and the resulting flat buffer is moved into a two-dimensional array.
constexpr char kIllusionLiquidityDistanceFactorsDoc[] =
    "illusion_liquidity_distance_factors(price, volume, turnover, timestamps_ns, window)\n--\n\n";

py::Object illusion_liquidity_distance_factors_impl(const py::Args& args) {
    const auto price = args.get<py::Array<double>>("price");
    const auto volume = args.get<py::Array<double>>("volume");
    const auto turnover = args.get<py::Array<double>>("turnover");
    const auto timestamps = args.get<py::Array<int64_t>>("timestamps_ns");
    // The window has no default, so callers must supply it.
    const auto window = args.get<uint64_t>("window");
    const auto p = price.span();
    const auto v = volume.span();
    const auto t = turnover.span();
    const auto ts = timestamps.span();
    auto table = patterns::illusion_liquidity_distance_factors(p, v, t, ts, window);
    // Names come first here, the reverse of the pairing and neighbourhood entries. The width is a
    // fixed constant, so the buffer must hold rows times kIllusionColumns values.
    return py::tuple(patterns::illusion_liquidity_feature_names(),
                     py::array(std::move(table.values), {table.rows, patterns::kIllusionColumns}));
}

}  // namespace

const py::Function& illusion_liquidity_distance_factors =
    py::fastcall<illusion_liquidity_distance_factors_impl, kIllusionLiquidityDistanceFactorsDoc>();

}  // namespace korvanta::entries
