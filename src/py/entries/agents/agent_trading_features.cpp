// Python entries of the agent trading features: one agent, a target agent
// among several, and the three lists of column names.
//
// Every argument is converted first (types and dtypes); then, in order: the
// contiguity of the seven market arrays, their length, the window and bin
// widths, the tape, the agents' lists and trades. The first failing check
// wins; everything runs on the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_trading_features/agent_trading_features.hpp"
#include "core/numeric.hpp"
#include "error.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace atf = agents::features;

// The text up to "--" follows CPython's docstring convention: inspect and help() take the call
// signature from it and show the rest as the description. The defaults stand as "...", so their
// values are found in the kDefault constants below. It is a named array because a string literal
// cannot be a template argument, and py::fastcall takes the text as one.
constexpr char kSingleDoc[] =
    "compute_agent_trading_features(market_timestamps, market_prices, market_volumes, market_turnovers, "
    "market_flags, bid_order_ids, ask_order_ids, agent_market_indices, agent_directions, agent_volumes, "
    "window_ms=..., grid_ms=...)\n--\n\n"
    "Python可调用的特征计算函数（单Agent版本）\n\n"
    "返回值：\n"
    "1) 事件级特征矩阵 + 列名\n"
    "2) 时间栅格特征矩阵 + 列名\n"
    "3) 参数轴特征矩阵 + 列名（单Agent版本为空矩阵）";
// Unlike the one-agent entry, this signature takes a list of arrays per agent field, the position
// of the target in those lists, and two further optional arguments for the parameter axis.
constexpr char kMultiDoc[] =
    "compute_agent_trading_features_multi(market_timestamps, market_prices, market_volumes, market_turnovers, "
    "market_flags, bid_order_ids, ask_order_ids, all_agent_market_indices, all_agent_directions, "
    "all_agent_volumes, target_agent_idx, window_ms=..., grid_ms=..., param_window_ms=..., "
    "all_agent_params=...)\n--\n\n"
    "Python可调用的多Agent特征计算（含同步率、参数轴特征）";
constexpr char kFeatureNamesDoc[] = "get_agent_feature_names()\n--\n\n获取事件级特征列名（Base + 快速扩展）";
constexpr char kGridNamesDoc[] = "get_agent_time_grid_feature_names()\n--\n\n获取时间栅格特征列名";
constexpr char kParamAxisNamesDoc[] = "get_agent_param_axis_feature_names()\n--\n\n获取参数轴特征列名";

// Widths used when the caller leaves the argument out: 10 s, 1 s and 2 s in milliseconds. They
// pass through positive_ms_to_ns like a caller's value, so a default of 0 would make the plain
// call fail.
constexpr int64_t kDefaultWindowMs = 10000;
constexpr int64_t kDefaultGridMs = 1000;
constexpr int64_t kDefaultParamWindowMs = 2000;

// The seven market arrays as converted.
struct MarketArgs {
    // The order of the fields is the order of the braced list in market_args. Three neighbours
    // share the type double and two share int64_t, so a swap in one place alone would compile and
    // silently exchange columns.
    py::Array<int64_t> timestamps;
    py::Array<double> prices;
    py::Array<double> volumes;
    py::Array<double> turnovers;
    py::Array<int32_t> flags;
    py::Array<int64_t> bid_order_ids;
    py::Array<int64_t> ask_order_ids;

    // Contiguity in argument order, then the length rules.
    atf::MarketArrays checked() const {
        // A braced list is evaluated from left to right, which is what makes the first
        // non-contiguous array in argument order the one reported. The spans point into the arrays
        // held by this object, so it has to outlive their use; both callers keep it as a local
        // until they return.
        atf::MarketArrays a{timestamps.span(),    prices.span(),        volumes.span(),      turnovers.span(),
                            flags.span(),         bid_order_ids.span(), ask_order_ids.span()};
        // Emptiness is tested before the lengths, so empty timestamps beside filled prices give
        // the "no market data" message and not the length mismatch. Once the lengths agree, this
        // one test covers the other six arrays too.
        if (a.timestamps.empty()) throw_value("市场数据为空");
        py::require_equal_lengths(
            {py::length("market_timestamps", a.timestamps), py::length("market_prices", a.prices),
             py::length("market_volumes", a.volumes), py::length("market_turnovers", a.turnovers),
             py::length("market_flags", a.flags), py::length("bid_order_ids", a.bid_order_ids),
             py::length("ask_order_ids", a.ask_order_ids)},
            "市场数组长度不一致：timestamps/prices/volumes/turnovers/flags/bid_order_ids/ask_order_ids 必须等长");
        return a;
    }
};

// Conversion also runs from left to right through the braced list, so with two wrong arguments the
// earlier one is reported. Nothing is checked here beyond the conversion; contiguity and lengths
// wait for checked(), after the caller has converted its remaining arguments.
MarketArgs market_args(const py::Args& args) {
    return {args.get<py::Array<int64_t>>("market_timestamps"), args.get<py::Array<double>>("market_prices"),
            args.get<py::Array<double>>("market_volumes"),     args.get<py::Array<double>>("market_turnovers"),
            args.get<py::Array<int32_t>>("market_flags"),      args.get<py::Array<int64_t>>("bid_order_ids"),
            args.get<py::Array<int64_t>>("ask_order_ids")};
}

// Milliseconds to nanoseconds, refusing a non-positive width.
int64_t positive_ms_to_ns(int64_t ms, const char* name) {
    // Zero is refused as well as negative values. `name` opens the message, so it has to be the
    // Python argument's name.
    if (ms <= 0) throw_value(std::string(name) + " 必须为正数");
    // 10000 ms become 10,000,000,000 ns. The product fits int64_t up to 9,223,372,036,854 ms;
    // beyond that a plain signed multiplication would overflow, which is undefined behaviour,
    // hence the saturating one.
    return saturating_mul<int64_t>(ms, 1'000'000);
}

// One agent's three arrays: contiguity in order, then the trade checks.
// `names` are the arguments' names: "agent_" or "all_agent_" in front, "[k]"
// behind.
std::vector<agents::AgentTrade> agent_trades(const py::Array<uint64_t>& indices, const py::Array<int32_t>& directions,
                                             const py::Array<double>& volumes, atf::Tape tape,
                                             const std::string& label, const std::string& prefix = "agent_",
                                             const std::string& suffix = "") {
    // The three spans are taken before the lengths are compared, so an array that is not
    // contiguous is reported ahead of a length mismatch.
    const auto idx = indices.span();
    const auto dir = directions.span();
    const auto vol = volumes.span();
    // The lengths are compared when there is at least one index. An agent without indices goes
    // straight on to build_agent_trades, whatever the lengths of its other two arrays.
    if (!idx.empty())
        py::require_equal_lengths({py::length(prefix + "market_indices" + suffix, idx),
                                   py::length(prefix + "directions" + suffix, dir),
                                   py::length(prefix + "volumes" + suffix, vol)},
                                  label + "的 market_indices/directions/volumes 长度必须一致");
    // `label` travels along so that the trade checks can name the same agent as the length message
    // above.
    return atf::build_agent_trades(idx, dir, vol, tape, label);
}

// The column count is passed in because it cannot be worked out from the values when there are no
// rows: an agent without trades still yields a matrix of shape (0, columns). The values must hold
// rows x columns numbers. Only `values` is moved out of `m`; the row count and the names stay
// readable.
py::Object matrix(atf::FeatureMatrix&& m, size_t columns) {
    return py::array(std::move(m.values), {m.rows, columns});
}

// The six results: event, grid and parameter-axis matrices with their names.
py::Object pack_outputs(atf::FeatureMatrix&& events, atf::FeatureMatrix&& grid, atf::FeatureMatrix&& param_axis,
                        size_t param_axis_columns) {
    // The names become Python objects before the matrices are given away, so the tuple below has
    // nothing left to do but move finished parts into place. Callers unpack the result by
    // position, so the order matrix, names, matrix, names, matrix, names is part of the interface.
    py::Object event_names = py::to_python(events.names);
    py::Object grid_names = py::to_python(grid.names);
    py::Object param_axis_names = py::to_python(param_axis.names);
    return py::tuple(matrix(std::move(events), atf::kEventColumns), std::move(event_names),
                     matrix(std::move(grid), atf::kGridColumns), std::move(grid_names),
                     matrix(std::move(param_axis), param_axis_columns), std::move(param_axis_names));
}

// Event and grid matrices of one agent's trades.
struct AgentMatrices {
    atf::FeatureMatrix events;
    atf::FeatureMatrix grid;
};

// Shared by both entries. `others` holds the trades of the remaining agents, or is null in the
// one-agent entry, where there is nobody to compare with.
AgentMatrices agent_matrices(atf::Tape tape, atf::Trades trades, int64_t window_ns, int64_t grid_ns,
                             const std::vector<std::vector<agents::AgentTrade>>* others) {
    // These per-trade rows feed both builders below, so the features are computed once and the two
    // matrices rest on the same figures.
    const auto rows = atf::compute_agent_features(tape, trades, window_ns, others);
    atf::EventFeatures events = atf::build_event_feature_array(rows, trades, tape);
    // The grid is built from the finished event features, so this must come after the event step
    // and before `events.matrix` is moved out in the return.
    atf::FeatureMatrix grid = atf::build_time_grid_feature_array(trades, rows, events, grid_ns);
    return {std::move(events.matrix), std::move(grid)};
}

// The conversions come first as a block, then the checks, then the computation. A window_ms of the
// wrong type is therefore reported even when the market arrays are empty.
py::Object single_impl(const py::Args& args) {
    const MarketArgs market = market_args(args);
    const auto indices = args.get<py::Array<uint64_t>>("agent_market_indices");
    const auto directions = args.get<py::Array<int32_t>>("agent_directions");
    const auto volumes = args.get<py::Array<double>>("agent_volumes");
    const auto window_ms = args.get<int64_t>("window_ms", kDefaultWindowMs);
    const auto grid_ms = args.get<int64_t>("grid_ms", kDefaultGridMs);

    // From here the order decides which error the caller sees: market arrays, window_ms, grid_ms,
    // tape, then the agent's trades. Moving a line changes the message for input with several
    // mistakes.
    const atf::MarketArrays arrays = market.checked();
    const int64_t window_ns = positive_ms_to_ns(window_ms, "window_ms");
    const int64_t grid_ns = positive_ms_to_ns(grid_ms, "grid_ms");
    const std::vector<atf::MarketTrade> tape = atf::build_market_trades(arrays);
    const auto trades = agent_trades(indices, directions, volumes, tape, "Agent");

    AgentMatrices m = agent_matrices(tape, trades, window_ns, grid_ns, nullptr);
    // The parameter axis has no columns here but keeps one row per trade: 25 trades give an empty
    // matrix of shape (25, 0) and an empty list of names. The result thus has six parts, as in the
    // entry for several agents.
    atf::FeatureMatrix no_param_axis{{}, trades.size(), {}};
    return pack_outputs(std::move(m.events), std::move(m.grid), std::move(no_param_axis), 0);
}

// Follows the same sequence as single_impl, with the checks on the agent lists placed between the
// tape and the individual agents' trades.
py::Object multi_impl(const py::Args& args) {
    const MarketArgs market = market_args(args);
    const auto all_indices = args.get<std::vector<py::Array<uint64_t>>>("all_agent_market_indices");
    const auto all_directions = args.get<std::vector<py::Array<int32_t>>>("all_agent_directions");
    const auto all_volumes = args.get<std::vector<py::Array<double>>>("all_agent_volumes");
    const auto target = args.get<size_t>("target_agent_idx");
    const auto window_ms = args.get<int64_t>("window_ms", kDefaultWindowMs);
    const auto grid_ms = args.get<int64_t>("grid_ms", kDefaultGridMs);
    const auto param_window_ms = args.get<int64_t>("param_window_ms", kDefaultParamWindowMs);
    const auto params = args.get<std::optional<std::vector<double>>>("all_agent_params");

    const atf::MarketArrays arrays = market.checked();
    const int64_t window_ns = positive_ms_to_ns(window_ms, "window_ms");
    const int64_t grid_ns = positive_ms_to_ns(grid_ms, "grid_ms");
    const int64_t param_window_ns = positive_ms_to_ns(param_window_ms, "param_window_ms");
    const std::vector<atf::MarketTrade> tape = atf::build_market_trades(arrays);

    const size_t agents = all_indices.size();
    // Tested before the list lengths, so an empty index list gives this message even when the
    // other two lists are filled. It also keeps `agents - 1` further down from wrapping round to a
    // huge unsigned number.
    if (agents == 0) throw_value("没有Agent数据");
    py::require_equal_lengths({py::length("all_agent_market_indices", all_indices),
                               py::length("all_agent_directions", all_directions),
                               py::length("all_agent_volumes", all_volumes)},
                              "all_agent_market_indices/all_agent_directions/all_agent_volumes 列表长度必须一致");
    // Valid targets run from 0 to agents - 1; with 3 agents, 3 is refused. The test precedes the
    // reading of the agents' arrays, so a bad target is reported ahead of a bad trade list, and
    // all_trades[target] below stays in range.
    if (target >= agents) throw_value("目标Agent索引 " + std::to_string(target) + " 超出范围");

    std::vector<std::vector<agents::AgentTrade>> all_trades;
    all_trades.reserve(agents);
    // Agents are handled in list order, so the first faulty one ends the call. The target is built
    // and checked like the rest.
    for (size_t k = 0; k < agents; ++k) {
        const std::string number = std::to_string(k);
        // For k = 2 the label is "Agent 2" and the argument names read
        // "all_agent_market_indices[2]", "all_agent_directions[2]" and "all_agent_volumes[2]",
        // which tells the caller which list element to look at.
        all_trades.push_back(agent_trades(all_indices[k], all_directions[k], all_volumes[k], tape, "Agent " + number,
                                          "all_agent_", std::string("[").append(number).append("]")));
    }

    std::vector<std::vector<agents::AgentTrade>> others;
    others.reserve(agents - 1);
    // Copies the trades of the agents that are not the target, keeping their order: with 4 agents
    // and target 1, `others` holds agents 0, 2 and 3 at positions 0, 1 and 2. They are copied, not
    // moved, because the parameter axis below needs `all_trades` complete and numbered as the
    // caller numbered it.
    for (size_t k = 0; k < agents; ++k)
        if (k != target) others.push_back(all_trades[k]);
    const atf::Trades target_trades = all_trades[target];
    // With one agent in the lists `others` is empty, yet its address is not null, so the
    // computation is told "no other agents" and not "one-agent entry".
    AgentMatrices m = agent_matrices(tape, target_trades, window_ns, grid_ns, &others);
    // This step takes the whole list plus the target's position, where the event step took the
    // list without the target. Its window is the separate param_window_ms.
    atf::FeatureMatrix param_axis =
        atf::build_param_axis_feature_array(target_trades, target, all_trades, param_window_ns, params);
    return pack_outputs(std::move(m.events), std::move(m.grid), std::move(param_axis), atf::kParamAxisColumns);
}

// The three wrappers give the name lists plain functions without parameters, the form in which
// py::noargs takes them as template arguments.
std::vector<std::string> feature_names_impl() { return atf::get_event_feature_names(); }
std::vector<std::string> grid_names_impl() { return atf::get_time_grid_feature_names(); }
std::vector<std::string> param_axis_names_impl() { return atf::get_param_axis_feature_names(); }

// Each reference ties an implementation to its docstring through template arguments. The Python
// function object itself is made later, when add() calls create() for a module.
const py::Function& compute_agent_trading_features = py::fastcall<single_impl, kSingleDoc>();
const py::Function& compute_agent_trading_features_multi = py::fastcall<multi_impl, kMultiDoc>();
const py::Function& get_agent_feature_names = py::noargs<feature_names_impl, kFeatureNamesDoc>();
const py::Function& get_agent_time_grid_feature_names = py::noargs<grid_names_impl, kGridNamesDoc>();
const py::Function& get_agent_param_axis_feature_names = py::noargs<param_axis_names_impl, kParamAxisNamesDoc>();

// Shared by the five registrations, so the name under which a function is added comes from its own
// description and cannot differ from it.
void add(PyObject* module, const py::Function& f) { py::add_to_module(module, f.name().c_str(), f.create(module)); }

}  // namespace

// Adds the five feature functions in their fixed order.
void register_agent_trading_features(PyObject* module) {
    // A new entry needs both a reference above and a line here; without the line it compiles but
    // is absent from the module.
    add(module, compute_agent_trading_features);
    add(module, compute_agent_trading_features_multi);
    add(module, get_agent_feature_names);
    add(module, get_agent_time_grid_feature_names);
    add(module, get_agent_param_axis_feature_names);
}

}  // namespace korvanta::entries
