// Python entry of the largest Lyapunov exponent.

#include <utility>

#include "dynamics/lyapunov.hpp"
#include "py/binding.hpp"
#include "py/elements.hpp"

namespace korvanta::entries {

namespace {

// Exposes dynamics::calculate_lyapunov_exponent to Python. The arguments fill a LyapunovSettings,
// the calculation runs on a span of the data, and its result is returned as a dict that includes
// the m, tau and method reported by the calculation.
constexpr char kLyapunovDoc[] =
    "calculate_lyapunov_exponent(data, method=..., m=..., tau=..., max_t=..., max_tau=..., max_m=..., "
    "mi_bins=..., _fnn_rtol=..., _fnn_atol=...)\n--\n\n"
    "统一的Lyapunov指数计算函数";

py::Object calculate_lyapunov_exponent_impl(const py::Args& args) {
    const auto data = args.get<py::Elements<double>>("data");
    dynamics::LyapunovSettings s;
    s.method = args.get<std::string>("method", "auto");
    // m and tau are passed on as optionals, so a missing value reaches the calculation as "not
    // given" instead of as a number chosen here.
    s.m = args.get<std::optional<uint64_t>>("m");
    s.tau = args.get<std::optional<uint64_t>>("tau");
    s.max_t = args.get<uint64_t>("max_t", 30);
    s.max_tau = args.get<uint64_t>("max_tau", 20);
    s.max_m = args.get<uint64_t>("max_m", 10);
    s.mi_bins = args.get<uint64_t>("mi_bins", 20);
    args.get<double>("_fnn_rtol", 10.0);  // accepted for compatibility, no effect
    args.get<double>("_fnn_atol", 2.0);
    dynamics::LyapunovResult r = dynamics::calculate_lyapunov_exponent(data.span(), s);
    py::Dict out;
    // The divergence sequence is moved out of `r`, so r.divergence must not be read after this
    // chain.
    out.set("lyapunov_exponent", r.exponent)
        .set("divergence_sequence", py::array(std::move(r.divergence)))
        .set("optimal_m", r.m)
        .set("optimal_tau", r.tau)
        .set("method_used", r.method)
        .set("intercept", r.intercept)
        .set("r_squared", r.r_squared)
        .set("phase_space_size", r.phase_space_size)
        .set("data_length", r.data_length);
    return out.take();
}

}  // namespace

const py::Function& calculate_lyapunov_exponent =
    py::fastcall<calculate_lyapunov_exponent_impl, kLyapunovDoc>();

}  // namespace korvanta::entries
