// Python entry of the interaction-validation factors of agent trades.
//
// Arguments are converted in order (TypeError naming the argument), then the
// eleven arrays and every agent array are copied (TypeError "The given array
// is not contiguous"), then the copies are checked against each other
// (ValueError naming the argument) before anything is computed.

#include <cstdint>
#include <vector>

#include "agents/agent_validation/validation_factors.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace av = agents::validation;

// The lines up to "--" form the signature that CPython's help and inspect read. None of the
// sixteen arguments has a default, so a call must give them all.
constexpr char kValidationDoc[] =
    "compute_agent_validation_factors_py(market_timestamps, market_prices, market_volumes, market_flags, "
    "ob_timestamps, ob_bid_prc1, ob_ask_prc1, ob_bid_vol1, ob_ask_vol1, bid_order_ids, ask_order_ids, "
    "per_agent_market_indices, per_agent_directions, per_agent_volumes, fwd_horizons_sec, pt_horizons_sec)"
    "\n--\n\n"
    "Python可调用的交互验证因子计算函数\n\n"
    "计算六类交互验证因子：前向验证(FV)、市场确认(MC)、盘口交互(OB)、\n"
    "交易后演化(PT)、跨Agent交互(CA)、Agent基础统计(AG)。\n\n"
    "返回值顺序与 Python _build_names() 严格一致。";

// Returns an owned copy of the same length; an empty array gives an empty vector. span() is where
// an array that is not contiguous is refused, so nothing is copied from it.
template <class T>
std::vector<T> copy_of(const py::Array<T>& array) {
    const auto s = array.span();
    return std::vector<T>(s.begin(), s.end());
}

// One owned vector per agent array, in list order.
template <class T>
std::vector<std::vector<T>> collect_agent_arrays(const std::vector<py::Array<T>>& arrays) {
    // The result keeps the list's order and length, so entry k still belongs to agent k, and an
    // agent without trades keeps its place as an empty vector. Dropping it would shift later
    // agents against the other two lists.
    std::vector<std::vector<T>> out;
    out.reserve(arrays.size());
    for (const auto& array : arrays) out.push_back(copy_of(array));
    return out;
}

// Works in four blocks whose order fixes which error comes first: conversion, copying, checking,
// computing. An argument of the wrong type near the end is thus reported ahead of a non-contiguous
// array near the start.
std::vector<double> validation_impl(const py::Args& args) {
    const auto market_timestamps = args.get<py::Array<int64_t>>("market_timestamps");
    const auto market_prices = args.get<py::Array<double>>("market_prices");
    const auto market_volumes = args.get<py::Array<double>>("market_volumes");
    const auto market_flags = args.get<py::Array<int32_t>>("market_flags");
    const auto ob_timestamps = args.get<py::Array<int64_t>>("ob_timestamps");
    const auto ob_bid_prc1 = args.get<py::Array<double>>("ob_bid_prc1");
    const auto ob_ask_prc1 = args.get<py::Array<double>>("ob_ask_prc1");
    const auto ob_bid_vol1 = args.get<py::Array<double>>("ob_bid_vol1");
    const auto ob_ask_vol1 = args.get<py::Array<double>>("ob_ask_vol1");
    const auto bid_order_ids = args.get<py::Array<int64_t>>("bid_order_ids");
    const auto ask_order_ids = args.get<py::Array<int64_t>>("ask_order_ids");
    // These arrive as lists of arrays, one per agent. The indices are signed here, so a negative
    // number can pass the conversion and is a matter for the checks on the values.
    const auto agent_indices = args.get<std::vector<py::Array<int64_t>>>("per_agent_market_indices");
    const auto agent_directions = args.get<std::vector<py::Array<int32_t>>>("per_agent_directions");
    const auto agent_volumes = args.get<std::vector<py::Array<double>>>("per_agent_volumes");
    // The horizons are converted straight into owned vectors, which is why they need no copy in
    // the block below.
    const auto fwd_horizons = args.get<std::vector<double>>("fwd_horizons_sec");
    const auto pt_horizons = args.get<std::vector<double>>("pt_horizons_sec");

    // From here on the work uses the copies and no longer the NumPy arrays, so the values that are
    // checked are the very ones computed with, even if the caller's arrays change. The price is a
    // second copy of the market data in memory for the length of the call.
    const auto ts = copy_of(market_timestamps);
    const auto prices = copy_of(market_prices);
    const auto volumes = copy_of(market_volumes);
    const auto flags = copy_of(market_flags);
    const auto ob_ts = copy_of(ob_timestamps);
    const auto bid_prc = copy_of(ob_bid_prc1);
    const auto ask_prc = copy_of(ob_ask_prc1);
    const auto bid_vol = copy_of(ob_bid_vol1);
    const auto ask_vol = copy_of(ob_ask_vol1);
    const auto bid_ids = copy_of(bid_order_ids);
    const auto ask_ids = copy_of(ask_order_ids);
    // Agent arrays are copied after the eleven market and order-book arrays, so a non-contiguous
    // market array is reported before an agent's. Within the agents, indices come first, then
    // directions, then volumes.
    const auto indices = collect_agent_arrays(agent_indices);
    const auto directions = collect_agent_arrays(agent_directions);
    const auto agent_vols = collect_agent_arrays(agent_volumes);

    // The fields are named because many neighbours share a type: a bid price and an ask price
    // vector swapped by position would still compile. C++ requires the designators in the order in
    // which the struct declares its fields, so a new field has to be inserted at its place. The
    // vectors are locals that live until the return, so the struct may refer to them.
    const av::ValidationInputs in{.market_timestamps = ts,
                                  .market_prices = prices,
                                  .market_volumes = volumes,
                                  .market_flags = flags,
                                  .ob_timestamps = ob_ts,
                                  .ob_bid_prc1 = bid_prc,
                                  .ob_ask_prc1 = ask_prc,
                                  .ob_bid_vol1 = bid_vol,
                                  .ob_ask_vol1 = ask_vol,
                                  .bid_order_ids = bid_ids,
                                  .ask_order_ids = ask_ids,
                                  .per_agent_market_indices = indices,
                                  .per_agent_directions = directions,
                                  .per_agent_volumes = agent_vols,
                                  .fwd_horizons_sec = fwd_horizons,
                                  .pt_horizons_sec = pt_horizons};
    // Must stay ahead of the computation: it throws on arguments that do not fit together, and
    // then no factor is computed.
    av::check_validation_inputs(in);
    // The factors leave as one flat list without names, so callers depend on position; inserting a
    // factor in the middle would shift those behind it.
    return av::compute_validation_factors(in);
}

}  // namespace

// Binds the implementation and its text at compile time. The implementation returns a plain C++
// vector, leaving the conversion to Python to the binding.
const py::Function& compute_agent_validation_factors_py = py::fastcall<validation_impl, kValidationDoc>();

}  // namespace korvanta::entries
