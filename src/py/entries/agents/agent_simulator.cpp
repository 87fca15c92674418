// Python entries of the agent simulator: one function per agent family and
// the mixed batch of the thematic families.
//
// Every call checks, in this order: the arguments' types, the contiguity of
// the four trade arrays, the tape, the agent lists' lengths and the family's
// range checks; only then are the agents built and replayed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_simulator/agent_simulator.hpp"
#include "core/numeric.hpp"
#include "error.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace ag = agents;

// CPython splits the "name(...)\n--\n\n" head off a builtin's docstring as its text signature;
// only the text after it shows as __doc__. The parameter names are the same strings momentum_impl
// passes to args.get, so a rename has to touch both.
constexpr char kMomentumDoc[] =
    "simulate_momentum_agents_py(timestamps, prices, volumes, flags, agent_names, lookback_ms_list, thresholds, "
    "is_percentages, fixed_trade_sizes, cooldown_ms_list, allow_shorts)\n--\n\n"
    "Python可调用的动量型Agent模拟函数";
constexpr char kBuyRatioDoc[] =
    "simulate_buy_ratio_agents_py(timestamps, prices, volumes, flags, agent_names, lookback_ms_list, thresholds, "
    "fixed_trade_sizes, cooldown_ms_list, allow_shorts)\n--\n\n"
    "Python可调用的主买占比型Agent模拟函数";
constexpr char kFollowFlowDoc[] =
    "simulate_follow_flow_agents_py(timestamps, prices, volumes, flags, agent_names, short_window_ms_list, "
    "trend_window_ms_list, amount_thresholds, cooldown_ms_list)\n--\n\n"
    "Python可调用的跟随型Agent模拟函数";
constexpr char kBottomFishingDoc[] =
    "simulate_bottom_fishing_agents_py(timestamps, prices, volumes, flags, agent_names, short_window_ms_list, "
    "trend_window_ms_list, cooldown_ms_list)\n--\n\n"
    "Python可调用的抄底型Agent模拟函数";
constexpr char kAccelerationFollowDoc[] =
    "simulate_acceleration_follow_agents_py(timestamps, prices, volumes, flags, agent_names, "
    "short_window_ms_list, trend_window_ms_list, amount_thresholds, acceleration_factors, cooldown_ms_list)"
    "\n--\n\n"
    "Python可调用的加速跟随型Agent模拟函数";
constexpr char kExhaustionReversalDoc[] =
    "simulate_exhaustion_reversal_agents_py(timestamps, prices, volumes, flags, agent_names, "
    "short_window_ms_list, trend_window_ms_list, amount_thresholds, decay_factors, cooldown_ms_list)\n--\n\n"
    "Python可调用的衰竭抄底型Agent模拟函数";

// Every list is needed on each call, whatever families the batch holds. A factor that an agent's
// family does not use still needs a placeholder number in its slot, as all lists are indexed by
// agent.
constexpr char kThematicDoc[] =
    "simulate_thematic_agents_py(timestamps, prices, volumes, flags, agent_names, agent_types, "
    "short_window_ms_list, trend_window_ms_list, amount_thresholds, acceleration_factors, decay_factors, "
    "cooldown_ms_list)\n--\n\n"
    "Python可调用的统一主题Agent模拟函数（可在同一批次混合多种agent_type）";

// Being [[noreturn]], it can end a checking branch: thematic_agent dereferences its parsed family
// right after such a branch.
[[noreturn]] void value_error(std::string message) { throw Error(ErrorKind::Value, std::move(message)); }

// The trade arrays as converted; `tape()` checks their contiguity in order,
// then builds the tape.
struct TradeArrays {
    // trade_arrays fills these four by position. Prices and volumes have the same type, so
    // swapping them here or there would still compile.
    py::Array<int64_t> timestamps;
    py::Array<double> prices;
    py::Array<double> volumes;
    py::Array<int32_t> flags;

    // The spans are taken into named locals because C++ leaves the evaluation order of function
    // arguments open. Nested in the call, a different array could be reported first when several
    // are not contiguous.
    std::vector<ag::MarketTrade> tape() const {
        const auto ts = timestamps.span();
        const auto px = prices.span();
        const auto vol = volumes.span();
        const auto fl = flags.span();
        return ag::build_market_trades(ts, px, vol, fl);
    }
};

// A braced list is evaluated left to right, so with several bad arrays the error is about the
// first in signature order.
TradeArrays trade_arrays(const py::Args& args) {
    return {args.get<py::Array<int64_t>>("timestamps"), args.get<py::Array<double>>("prices"),
            args.get<py::Array<double>>("volumes"), args.get<py::Array<int32_t>>("flags")};
}

// The name is a borrowed pointer, and the callers pass string literals, which outlive the list.
// Elements are converted through __index__: True is taken as 1, while 1.0 raises a TypeError.
struct IntList {
    const char* name;
    std::vector<int64_t> values;
    py::NamedLength length() const { return {name, values.size()}; }
};

struct FloatList {
    const char* name;
    std::vector<double> values;
    py::NamedLength length() const { return {name, values.size()}; }
};

// One name serves both to look up the argument and to head later range errors, so a message cannot
// name a different argument from the one that was read.
IntList int_list(const py::Args& args, const char* name) { return {name, args.get<std::vector<int64_t>>(name)}; }
FloatList float_list(const py::Args& args, const char* name) { return {name, args.get<std::vector<double>>(name)}; }

// `lists` opens with agent_names.
void check_lengths(const std::vector<py::NamedLength>& lists) {
    // front() needs at least one entry, which each caller provides by putting agent_names first.
    // Emptiness is tested before equality because lists that are all empty have equal lengths, 0
    // and 0, and would otherwise pass.
    if (lists.front().length == 0) value_error("agent_names 不能为空");
    // The agent builders index every list with the same i and no bounds check, so this has to
    // succeed before any agent is made.
    py::require_equal_lengths(lists, "所有配置参数列表的长度必须相同");
}

// Zero is accepted. The message names the list but not the position of the offending element.
void check_non_negative(const IntList& list) {
    for (int64_t v : list.values)
        if (v < 0) value_error(std::string(list.name) + " 不能为负数");
}

void check_non_negative(const FloatList& list) {
    for (double v : list.values)
        if (v < 0) value_error(std::string(list.name) + " 不能为负数");  // NaN passes
}

// The bound is inclusive: 1.0 passes and 0.99 raises.
void check_at_least_one(const FloatList& list) {
    for (double v : list.values)
        if (v < 1.0) value_error(std::string(list.name) + " 的每个值都必须 >= 1");
}

// Both ends belong to the range, so 0.0 and 1.0 pass while 1.01 raises.
void check_unit_interval(const FloatList& list) {
    for (double v : list.values)
        if (v < 0.0 || v > 1.0) value_error(std::string(list.name) + " 的每个值都必须在 [0, 1] 区间内");
}

// 250 ms becomes 250,000,000 ns. The largest input whose product fits in int64 is
// 9,223,372,036,854 ms; beyond that a plain multiplication would be signed overflow, which is
// undefined. Callers have already refused negative values, so only the upper end matters.
int64_t ms_to_ns(int64_t ms) { return saturating_mul<int64_t>(ms, 1'000'000); }

// Turns each result into one dict and keeps the order of the results, so entry i of the list
// belongs to entry i of the input.
py::Object convert_results_to_py(const std::vector<ag::AgentSimulationResult>& results) {
    py::Object list = py::Object::checked(PyList_New(0));
    for (const ag::AgentSimulationResult& r : results) {
        // The trades are turned from rows into four columns of equal length, where position k in
        // each column describes the same trade. The vectors live inside the loop because they are
        // moved away below, and each result needs fresh ones.
        std::vector<uint64_t> indices;
        std::vector<int32_t> directions;
        std::vector<double> volumes;
        std::vector<double> prices;
        for (const ag::AgentTrade& t : r.trades) {
            indices.push_back(t.market_index);
            directions.push_back(t.side);
            volumes.push_back(t.volume);
            prices.push_back(t.price);
        }
        py::Dict d;
        // Python dicts keep insertion order, so the order of these calls is what a caller sees
        // when iterating over the result.
        d.set("name", r.name)
            .set("n_trades", r.n_trades)
            .set("total_buy_volume", r.total_buy_volume)
            .set("total_sell_volume", r.total_sell_volume)
            .set("final_position", r.final_position)
            .set("market_indices", py::array(std::move(indices)))
            .set("directions", py::array(std::move(directions)))
            .set("volumes", py::array(std::move(volumes)))
            .set("prices", py::array(std::move(prices)));
        // take() moves the dict out of the builder, so d must not be used after this.
        py::Object item = d.take();
        // PyList_Append takes a reference of its own, unlike PyList_SET_ITEM, which steals one. So
        // item keeps its reference and drops it at the end of the iteration; releasing it here
        // would leak the dict.
        py::check_status(PyList_Append(list.get(), item.get()));
    }
    return list;
}

// The two window lists and the cooldowns every thematic family takes.
struct WindowLists {
    // All three fields have the same type and are filled by position in window_lists, so the two
    // orders must stay in step.
    IntList short_window;
    IntList trend_window;
    IntList cooldown;

    // With several negative lists, the order here decides which one the error names.
    void check() const {
        check_non_negative(short_window);
        check_non_negative(trend_window);
        check_non_negative(cooldown);
    }
};

WindowLists window_lists(const py::Args& args) {
    return {int_list(args, "short_window_ms_list"), int_list(args, "trend_window_ms_list"),
            int_list(args, "cooldown_ms_list")};
}

// Serves batches of a single family: the agents sit by value in one vector of their concrete type.
// make is called once for each index from 0 to count - 1, in order, and indexes its lists
// unchecked, so count must be the length already verified by check_lengths.
template <class Agent, class Make>
py::Object replay(const std::vector<ag::MarketTrade>& tape, size_t count, Make make) {
    std::vector<Agent> agents;
    agents.reserve(count);
    for (size_t i = 0; i < count; ++i) agents.push_back(make(i));
    return convert_results_to_py(ag::run_simulation(ag::Tape(tape), agents));
}

// The lists of the momentum and buy-ratio agents, which trade their own sizes.
struct GatedLists {
    // Only the lists with a range check carry their name along. Thresholds may have either sign
    // and the flags have no range, so both are plain vectors that get a name just for the length
    // check.
    IntList lookback;
    std::vector<double> thresholds;
    IntList sizes;
    IntList cooldown;
    // The bool conversion takes only True and False themselves; 1 or 0 in the list is a TypeError.
    std::vector<bool> shorts;

    // agents must be the agent_names length, because check_lengths tests the first entry for
    // emptiness. more holds the lengths of lists that only one family has: is_percentages for
    // momentum, nothing for buy ratio.
    void check(py::NamedLength agents, std::initializer_list<py::NamedLength> more) const {
        std::vector<py::NamedLength> lengths{agents, lookback.length(), py::length("thresholds", thresholds),
                                             sizes.length(), cooldown.length(), py::length("allow_shorts", shorts)};
        lengths.insert(lengths.end(), more.begin(), more.end());
        check_lengths(lengths);
        check_non_negative(lookback);
        check_non_negative(cooldown);
        // A size of 0 passes; only negative sizes are refused.
        check_non_negative(sizes);
    }
};

GatedLists gated_lists(const py::Args& args) {
    return {int_list(args, "lookback_ms_list"), args.get<std::vector<double>>("thresholds"),
            int_list(args, "fixed_trade_sizes"), int_list(args, "cooldown_ms_list"),
            args.get<std::vector<bool>>("allow_shorts")};
}

py::Object momentum_impl(const py::Args& args) {
    const TradeArrays arrays = trade_arrays(args);
    const auto names = args.get<std::vector<std::string>>("agent_names");
    const GatedLists g = gated_lists(args);
    // Converted after the shared lists although the signature puts it before fixed_trade_sizes, so
    // if both are of a wrong type the error names fixed_trade_sizes.
    const auto percentages = args.get<std::vector<bool>>("is_percentages");
    const auto tape = arrays.tape();
    const size_t n = names.size();
    g.check(py::length("agent_names", names), {py::length("is_percentages", percentages)});
    // Capturing by reference works because replay makes all its agents before it returns, while
    // names, g and percentages are still alive.
    return replay<ag::MomentumAgent>(tape, n, [&](size_t i) {
        // The constructor order is neither the signature's nor that of BuyRatioAgent. Several
        // parameters are integers, so a swapped pair can compile unnoticed.
        return ag::MomentumAgent(names[i], ms_to_ns(g.lookback.values[i]), percentages[i], g.sizes.values[i],
                                 g.thresholds[i], ms_to_ns(g.cooldown.values[i]), g.shorts[i]);
    });
}

py::Object buy_ratio_impl(const py::Args& args) {
    const TradeArrays arrays = trade_arrays(args);
    const auto names = args.get<std::vector<std::string>>("agent_names");
    const GatedLists g = gated_lists(args);
    const auto tape = arrays.tape();
    const size_t n = names.size();
    g.check(py::length("agent_names", names), {});
    return replay<ag::BuyRatioAgent>(tape, n, [&](size_t i) {
        // Size and cooldown are neighbours here and both int64, but only the windows and the
        // cooldown are converted from milliseconds; the size is passed as given.
        return ag::BuyRatioAgent(names[i], ms_to_ns(g.lookback.values[i]), g.sizes.values[i],
                                 ms_to_ns(g.cooldown.values[i]), g.thresholds[i], g.shorts[i]);
    });
}

py::Object follow_flow_impl(const py::Args& args) {
    const TradeArrays arrays = trade_arrays(args);
    const auto names = args.get<std::vector<std::string>>("agent_names");
    const WindowLists w = window_lists(args);
    const FloatList thresholds = float_list(args, "amount_thresholds");
    const auto tape = arrays.tape();
    const size_t n = names.size();
    check_lengths({py::length("agent_names", names), w.short_window.length(), w.trend_window.length(),
                   thresholds.length(), w.cooldown.length()});
    w.check();
    // Runs after the window checks, so a negative window is reported ahead of a negative
    // threshold. A threshold of 0 is accepted.
    check_non_negative(thresholds);
    return replay<ag::FollowFlowAgent>(tape, n, [&](size_t i) {
        return ag::FollowFlowAgent(names[i], ms_to_ns(w.short_window.values[i]), ms_to_ns(w.trend_window.values[i]),
                                   ms_to_ns(w.cooldown.values[i]), thresholds.values[i]);
    });
}

py::Object bottom_fishing_impl(const py::Args& args) {
    const TradeArrays arrays = trade_arrays(args);
    const auto names = args.get<std::vector<std::string>>("agent_names");
    const WindowLists w = window_lists(args);
    const auto tape = arrays.tape();
    const size_t n = names.size();
    // This family has no amount threshold or factor, so only the names, windows and cooldowns have
    // to agree in length.
    check_lengths(
        {py::length("agent_names", names), w.short_window.length(), w.trend_window.length(), w.cooldown.length()});
    w.check();
    return replay<ag::BottomFishingAgent>(tape, n, [&](size_t i) {
        return ag::BottomFishingAgent(names[i], ms_to_ns(w.short_window.values[i]),
                                      ms_to_ns(w.trend_window.values[i]), ms_to_ns(w.cooldown.values[i]));
    });
}

// Acceleration and exhaustion agents differ only in their factor list's
// name and range.
template <class Agent>
py::Object two_window_impl(const py::Args& args, const char* factor_name, void (*check_factor)(const FloatList&)) {
    const TradeArrays arrays = trade_arrays(args);
    const auto names = args.get<std::vector<std::string>>("agent_names");
    const WindowLists w = window_lists(args);
    const FloatList thresholds = float_list(args, "amount_thresholds");
    // factor_name is also stored in the list, so check_factor's message names the argument of the
    // family being run.
    const FloatList factors = float_list(args, factor_name);
    const auto tape = arrays.tape();
    const size_t n = names.size();
    check_lengths({py::length("agent_names", names), w.short_window.length(), w.trend_window.length(),
                   thresholds.length(), factors.length(), w.cooldown.length()});
    w.check();
    check_non_negative(thresholds);
    // The factor range comes last, after lengths, windows and thresholds. The check covers the
    // whole list before the first agent is built.
    check_factor(factors);
    return replay<Agent>(tape, n, [&](size_t i) {
        // Agent needs a constructor with exactly this order: name, short window, trend window,
        // cooldown, threshold, factor. The last two are both doubles and would swap silently.
        return Agent(names[i], ms_to_ns(w.short_window.values[i]), ms_to_ns(w.trend_window.values[i]),
                     ms_to_ns(w.cooldown.values[i]), thresholds.values[i], factors.values[i]);
    });
}

py::Object acceleration_follow_impl(const py::Args& args) {
    return two_window_impl<ag::AccelerationFollowAgent>(args, "acceleration_factors", check_at_least_one);
}

py::Object exhaustion_reversal_impl(const py::Args& args) {
    return two_window_impl<ag::ExhaustionReversalAgent>(args, "decay_factors", check_unit_interval);
}

// One agent of the mixed batch; the per-agent factor checks of its family.
std::unique_ptr<ag::TradingAgent> thematic_agent(size_t i, const std::string& name, const std::string& type,
                                                 int64_t short_ns, int64_t trend_ns, int64_t cooldown_ns,
                                                 double threshold, double acceleration, double decay) {
    // An unknown type ends in a ValueError that gives the agent's index and the text received,
    // since a mixed batch can hold many types.
    const auto family = ag::parse_thematic_agent_type(type);
    if (!family)
        value_error("agent_types[" + std::to_string(i) + "] 无效: " + type +
                    "，可选: bottom_fishing/follow_flow/acceleration_follow/exhaustion_reversal（含中英文别名）");
    switch (*family) {
        case ag::ThematicFamily::FollowFlow:
            return ag::hold(ag::FollowFlowAgent(name, short_ns, trend_ns, cooldown_ns, threshold));
        case ag::ThematicFamily::AccelerationFollow:
            // Checked only in this branch: an acceleration of 0 is fine for an agent of another
            // family, which never reads it.
            if (acceleration < 1.0) value_error("acceleration_factors[" + std::to_string(i) + "] 必须 >= 1.0");
            return ag::hold(ag::AccelerationFollowAgent(name, short_ns, trend_ns, cooldown_ns, threshold, acceleration));
        case ag::ThematicFamily::ExhaustionReversal:
            // The negated form matters. Written as decay < 0.0 || decay > 1.0 it would let NaN
            // through, as both comparisons are false for it.
            if (!(decay >= 0.0 && decay <= 1.0))  // NaN fails
                value_error("decay_factors[" + std::to_string(i) + "] 必须在 [0, 1] 区间内");
            return ag::hold(ag::ExhaustionReversalAgent(name, short_ns, trend_ns, cooldown_ns, threshold, decay));
        // Leaves the switch for the return below, which gives the function a result after the
        // switch as well. Threshold, acceleration and decay are ignored for this family.
        case ag::ThematicFamily::BottomFishing:
            break;
    }
    return ag::hold(ag::BottomFishingAgent(name, short_ns, trend_ns, cooldown_ns));
}

py::Object thematic_impl(const py::Args& args) {
    const TradeArrays arrays = trade_arrays(args);
    const auto names = args.get<std::vector<std::string>>("agent_names");
    const auto types = args.get<std::vector<std::string>>("agent_types");
    const WindowLists w = window_lists(args);
    const FloatList thresholds = float_list(args, "amount_thresholds");
    const FloatList acceleration = float_list(args, "acceleration_factors");
    const FloatList decay = float_list(args, "decay_factors");
    const auto tape = arrays.tape();
    const size_t n = names.size();
    check_lengths({py::length("agent_names", names), py::length("agent_types", types), w.short_window.length(),
                   w.trend_window.length(), thresholds.length(), acceleration.length(), decay.length(),
                   w.cooldown.length()});
    w.check();
    // Applies to the whole list, so a negative threshold is refused even for a bottom-fishing
    // agent that does not use it.
    check_non_negative(thresholds);
    // The families are different types, so the batch holds them through owning pointers to their
    // common base instead of by value as in replay.
    std::vector<std::unique_ptr<ag::TradingAgent>> agents;
    agents.reserve(n);
    // Type and factor errors surface agent by agent. If agent 1 has a bad decay and agent 2 an
    // unknown type, the error is about decay_factors[1]. The agents made so far are freed with the
    // vector, and nothing has been replayed yet.
    for (size_t i = 0; i < n; ++i)
        agents.push_back(thematic_agent(i, names[i], types[i], ms_to_ns(w.short_window.values[i]),
                                        ms_to_ns(w.trend_window.values[i]), ms_to_ns(w.cooldown.values[i]),
                                        thresholds.values[i], acceleration.values[i], decay.values[i]));
    return convert_results_to_py(ag::run_simulation_mixed(ag::Tape(tape), agents));
}

// Implementation and docstring are template arguments, which is why the docstrings are constexpr
// arrays with static storage. Nothing but these lines pairs the two, so a mismatched pair would
// still compile.
const py::Function& simulate_momentum_agents_py = py::fastcall<momentum_impl, kMomentumDoc>();
const py::Function& simulate_buy_ratio_agents_py = py::fastcall<buy_ratio_impl, kBuyRatioDoc>();
const py::Function& simulate_thematic_agents_py = py::fastcall<thematic_impl, kThematicDoc>();
const py::Function& simulate_bottom_fishing_agents_py = py::fastcall<bottom_fishing_impl, kBottomFishingDoc>();
const py::Function& simulate_follow_flow_agents_py = py::fastcall<follow_flow_impl, kFollowFlowDoc>();
const py::Function& simulate_acceleration_follow_agents_py =
    py::fastcall<acceleration_follow_impl, kAccelerationFollowDoc>();
const py::Function& simulate_exhaustion_reversal_agents_py =
    py::fastcall<exhaustion_reversal_impl, kExhaustionReversalDoc>();

// The pointer from c_str() is good until the end of this full expression, which covers the whole
// add_to_module call.
void add(PyObject* module, const py::Function& f) { py::add_to_module(module, f.name().c_str(), f.create(module)); }

}  // namespace

// Adds the simulate functions in their fixed order.
void register_agent_simulator(PyObject* module) {
    // An exception from one add skips the rest, so the functions after it are not registered.
    add(module, simulate_momentum_agents_py);
    add(module, simulate_buy_ratio_agents_py);
    add(module, simulate_thematic_agents_py);
    add(module, simulate_bottom_fishing_agents_py);
    add(module, simulate_follow_flow_agents_py);
    add(module, simulate_acceleration_follow_agents_py);
    add(module, simulate_exhaustion_reversal_agents_py);
}

}  // namespace korvanta::entries
