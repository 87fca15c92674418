// Python entries of transfer entropy.

#include <cstdint>
#include <vector>

#include "information/transfer_entropy.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace te = korvanta::transfer_entropy;

// Both entries run one template that reads two series and two integers and returns the float of
// the kernel given as its template argument.
constexpr char kTransferEntropyDoc[] = "transfer_entropy(x_, y_, k, c)\n--\n\n";
constexpr char kTransferEntropySafeDoc[] = "transfer_entropy_safe(x_, y_, k, c)\n--\n\n";

// Any function with this exact signature can serve as Kernel.
template <double (*Kernel)(std::span<const double>, std::span<const double>, uint64_t, uint64_t)>
double transfer_entropy_impl(const py::Args& args) {
    // The series are owned vectors, which turn into spans at the call and live until Kernel has
    // returned.
    const auto x = args.get<std::vector<double>>("x_");
    const auto y = args.get<std::vector<double>>("y_");
    const auto k = args.get<uint64_t>("k");
    const auto c = args.get<uint64_t>("c");
    return Kernel(x, y, k, c);
}

}  // namespace

const py::Function& transfer_entropy =
    py::fastcall<transfer_entropy_impl<te::transfer_entropy>, kTransferEntropyDoc>();
const py::Function& transfer_entropy_safe =
    py::fastcall<transfer_entropy_impl<te::transfer_entropy_safe>, kTransferEntropySafeDoc>();

}  // namespace korvanta::entries
