// Python entries of the ordinal-pattern time irreversibility.

#include <span>
#include <vector>

#include "information/time_irreversibility.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace ti = korvanta::time_irreversibility;

// Four entries pair two kinds of measure, static and transfer, with two sizes of result. Each
// calls read_input for a contiguous span and the window size m, then runs its kernel. The simple
// entries return one float; the detailed ones move the kernel's arrays into a dict. The parameter
// text is a macro shared by the four doc strings and undefined after them.
#define KORVANTA_TI_PARAMS                      \
    "参数:\n"                                   \
    "    data: 输入序列\n"                      \
    "    m: 嵌入维度（窗口大小），默认5\n\n"

constexpr char kStaticSimpleDoc[] =
    "time_irreversibility_static_simple(data, m=...)\n--\n\n"
    "静态版-简略版：只计算时间不可逆指标 I_ord\n\n" KORVANTA_TI_PARAMS
    "返回:\n    I_ord (float)";
constexpr char kStaticDetailedDoc[] =
    "time_irreversibility_static_detailed(data, m=...)\n--\n\n"
    "静态版-详细版：计算所有静态不可逆性指标\n\n" KORVANTA_TI_PARAMS
    "返回:\n    包含全部静态指标与逐点数组的字典 (dict)";
constexpr char kTransferSimpleDoc[] =
    "time_irreversibility_transfer_simple(data, m=...)\n--\n\n"
    "转移版-简略版：只计算转移不可逆指标 I_trans\n\n" KORVANTA_TI_PARAMS
    "返回:\n    I_trans (float)";
constexpr char kTransferDetailedDoc[] =
    "time_irreversibility_transfer_detailed(data, m=...)\n--\n\n"
    "转移版-详细版：计算所有转移不可逆性指标\n\n" KORVANTA_TI_PARAMS
    "返回:\n    包含全部转移指标与逐点数组的字典 (dict)";
#undef KORVANTA_TI_PARAMS

// Windows are read as contiguous runs: a strided series is copied first.
struct Input {
    // Held so that the NumPy memory stays alive while data points into it.
    py::Array<double, 1> array;
    // Stays empty for a contiguous array.
    std::vector<double> copy;
    // Points into array or into copy, so it is valid only as long as this Input. Moving an Input
    // is fine, since a moved vector keeps its buffer; a copied Input would still point into the
    // vector of the original.
    std::span<const double> data;
    uint64_t m;
};

Input read_input(const py::Args& args) {
    // The fields are filled in declaration order, so data is converted before m. copy and data
    // start empty and are set below.
    Input in{args.get<py::Array<double, 1>>("data"), {}, {}, args.get<uint64_t>("m", 5)};
    // A contiguous array is read in place. A slice such as x[::2] of ten values takes the other
    // branch: five values go into copy, and data covers those five.
    if (in.array.is_contiguous()) {
        in.data = in.array.span();
    } else {
        in.copy = in.array.to_vector();
        in.data = in.copy;
    }
    return in;
}

double static_simple_impl(const py::Args& args) {
    // Kept as a named local so that the memory behind in.data lasts through the kernel call.
    const auto in = read_input(args);
    return ti::static_simple(in.data, in.m);
}

double transfer_simple_impl(const py::Args& args) {
    const auto in = read_input(args);
    return ti::transfer_simple(in.data, in.m);
}

py::Object static_detailed_impl(const py::Args& args) {
    const auto in = read_input(args);
    // Not const, since the arrays are moved out of it below. Each one is empty afterwards and must
    // not be read again.
    auto r = ti::static_detailed(in.data, in.m);
    py::Dict d;
    d.set("i_ord", r.i_ord)
        .set("permutation_entropy", r.permutation_entropy)
        .set("normalized_permutation_entropy", r.normalized_permutation_entropy)
        .set("forbidden_count", r.forbidden_count)
        .set("forbidden_ratio", r.forbidden_ratio)
        .set("kl_divergence", r.kl_divergence)
        .set("local_irreversibility", py::array(std::move(r.local_irreversibility)))
        .set("local_irreversibility_signed", py::array(std::move(r.local_irreversibility_signed)))
        .set("relative_bias", py::array(std::move(r.relative_bias)))
        .set("pattern_frequencies", py::array(std::move(r.pattern_frequencies)))
        .set("pattern_frequency_all", py::array(std::move(r.pattern_frequency_all)));
    return d.take();
}

py::Object transfer_detailed_impl(const py::Args& args) {
    const auto in = read_input(args);
    auto r = ti::transfer_detailed(in.data, in.m);
    // The matrix arrives as a flat vector of states * states values and is given its square shape
    // below: 6 states need 36 values.
    const size_t states = r.states;
    py::Dict d;
    // entropy_rate and transition_entropy carry the same number under two keys, so a change to one
    // has to be made to both.
    d.set("i_trans", r.i_trans)
        .set("entropy_rate", r.entropy_rate)
        .set("transition_entropy", r.entropy_rate)
        .set("stationary_distribution", py::array(std::move(r.stationary_distribution)))
        .set("transition_matrix", py::array(std::move(r.transition_matrix), {states, states}))
        .set("flow_differences", py::array(std::move(r.flow_differences)))
        .set("flow_direction", py::array(std::move(r.flow_direction)));
    return d.take();
}

}  // namespace

const py::Function& time_irreversibility_static_simple = py::fastcall<static_simple_impl, kStaticSimpleDoc>();
const py::Function& time_irreversibility_static_detailed = py::fastcall<static_detailed_impl, kStaticDetailedDoc>();
const py::Function& time_irreversibility_transfer_simple = py::fastcall<transfer_simple_impl, kTransferSimpleDoc>();
const py::Function& time_irreversibility_transfer_detailed =
    py::fastcall<transfer_detailed_impl, kTransferDetailedDoc>();

}  // namespace korvanta::entries
