// Python entries of the LZ76 complexity.

#include <optional>
#include <vector>

#include "information/lz_complexity.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace lz = korvanta::lz_complexity;

// Both entries read the same three arguments through read_arguments and differ in the kernel they
// call and in the result: one float, or a dict filled from the kernel's key and value pairs.
constexpr char kLzComplexityDoc[] = "lz_complexity(seq, quantiles=..., normalize=...)\n--\n\n";
constexpr char kLzComplexityDetailedDoc[] = "lz_complexity_detailed(seq, quantiles=..., normalize=...)\n--\n\n";

struct LzArguments {
    // An owned copy, so nothing here refers to the NumPy array once read_arguments has returned.
    std::vector<double> values;
    std::optional<std::vector<double>> quantiles;
    bool normalize;
};

LzArguments read_arguments(const py::Args& args) {
    const auto seq = args.get<py::Array<double, 1>>("seq");
    // A braced list is evaluated from left to right, so quantiles is converted before normalize.
    return {seq.to_vector(), args.get<std::optional<std::vector<double>>>("quantiles"),
            args.get<bool>("normalize", true)};
}

double lz_complexity_impl(const py::Args& args) {
    const auto a = read_arguments(args);
    return lz::lz_complexity(a.values, a.quantiles, a.normalize);
}

py::Object lz_complexity_detailed_impl(const py::Args& args) {
    const auto a = read_arguments(args);
    py::Dict out;
    // The range-for keeps the returned container alive until the loop ends, so the references to
    // key and value stay valid.
    for (const auto& [key, value] : lz::lz_complexity_detailed(a.values, a.quantiles, a.normalize))
        out.set(key, value);
    return out.take();
}

}  // namespace

const py::Function& lz_complexity = py::fastcall<lz_complexity_impl, kLzComplexityDoc>();
const py::Function& lz_complexity_detailed = py::fastcall<lz_complexity_detailed_impl, kLzComplexityDetailedDoc>();

}  // namespace korvanta::entries
