// Python entry of the round-number small-peak features.

#include <cstdint>
#include <utility>
#include <vector>

#include "patterns/integer_small_peak_features.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

// Copies seven one-dimensional columns and four two-dimensional book arrays out of Python, passes
// them to the pattern code as one input bundle, and returns a tuple of the result matrix and its
// column names. Since the values are copied, strided arrays are accepted as well as contiguous
// ones. The copies are locals of the entry function, so they stay alive until the computation has
// returned.
constexpr char kComputeIntegerSmallPeakFeaturesDoc[] =
    "compute_integer_small_peak_features(trade_exchtime, trade_price, trade_volume, trade_turnover, trade_flag, "
    "market_exchtime, market_last_prc, ask_prc, ask_vol, bid_prc, bid_vol)\n--\n\n";

// A book matrix read into C order, whatever its layout.
struct OwnedMatrix {
    // Row-major order: with 5 columns, row 2, column 3 is values[2 * 5 + 3], that is values[13].
    std::vector<double> values;
    size_t rows, cols;
    explicit OwnedMatrix(const py::Array<double, 2>& a) : values(a.to_vector()), rows(a.shape(0)), cols(a.shape(1)) {}
    // The view is built from this object's members, so keep the OwnedMatrix alive for as long as
    // the view is used.
    patterns::BookMatrix view() const { return {values, rows, cols}; }
};

py::Object compute_integer_small_peak_features_impl(const py::Args& args) {
    // Each temporary Array ends with its own statement; the vector is what remains for the
    // computation.
    const auto trade_times = args.get<py::Array<int64_t>>("trade_exchtime").to_vector();
    const auto trade_prices = args.get<py::Array<double>>("trade_price").to_vector();
    const auto trade_volumes = args.get<py::Array<double>>("trade_volume").to_vector();
    const auto trade_turnovers = args.get<py::Array<double>>("trade_turnover").to_vector();
    const auto trade_flags = args.get<py::Array<int32_t>>("trade_flag").to_vector();
    const auto market_times = args.get<py::Array<int64_t>>("market_exchtime").to_vector();
    const auto last_prices = args.get<py::Array<double>>("market_last_prc").to_vector();
    const OwnedMatrix ask_prc(args.get<py::Array<double, 2>>("ask_prc"));
    const OwnedMatrix ask_vol(args.get<py::Array<double, 2>>("ask_vol"));
    const OwnedMatrix bid_prc(args.get<py::Array<double, 2>>("bid_prc"));
    const OwnedMatrix bid_vol(args.get<py::Array<double, 2>>("bid_vol"));
    // The fields are filled by position, and several neighbours have the same type, so swapping
    // prices and volumes would still compile.
    const patterns::SmallPeakInput input{trade_times,  trade_prices,   trade_volumes,  trade_turnovers,
                                         trade_flags,  market_times,   last_prices,    ask_prc.view(),
                                         ask_vol.view(), bid_prc.view(), bid_vol.view()};
    auto table = patterns::compute_integer_small_peak_features(input);
    return py::tuple(py::array(std::move(table.values), {table.rows, patterns::kSmallPeakColumns}),
                     patterns::integer_small_peak_feature_names());
}

}  // namespace

const py::Function& compute_integer_small_peak_features =
    py::fastcall<compute_integer_small_peak_features_impl, kComputeIntegerSmallPeakFeaturesDoc>();

}  // namespace korvanta::entries
