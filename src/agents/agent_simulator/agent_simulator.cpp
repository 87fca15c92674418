// Trade tape, window sums, the thematic agent families and the typed loop.

#include "agents/agent_simulator/agent_simulator.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::agents {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr size_t kUnitPairLimit = 20000;
constexpr int64_t kNanosecondSpan = 99'999'999'999;
constexpr int64_t kNanosecondStep = 999'999;
constexpr double kNoFlow = 1e-9;

// First row whose stamp is at or above `start` (whole-tape binary search).
size_t first_at_or_above(Tape tape, int64_t start) {
    auto it = std::partition_point(tape.begin(), tape.end(),
                                   [start](const MarketTrade& t) { return t.timestamp_ns < start; });
    return static_cast<size_t>(it - tape.begin());
}

// Active amounts over rows [first, end); an empty or inverted range sums nothing.
Turnover sum_active(Tape tape, size_t first, size_t end) {
    Turnover sums;
    for (size_t i = first; i < end; ++i) {
        if (tape[i].flag == kBuy) sums.buy += tape[i].amount;
        else if (tape[i].flag == kSell) sums.sell += tape[i].amount;
    }
    return sums;
}

double trend_change(Tape tape, size_t j, int64_t trend_window_ns) {
    return tape[j].price - reference_price(tape, j, trend_window_ns);
}

}  // namespace

bool stamps_are_milliseconds(std::span<const int64_t> ts) {
    const size_t n = ts.size();
    if (n <= 1) return true;
    const auto [lo, hi] = std::minmax_element(ts.begin(), ts.end());
    const int64_t span = saturating_sub(*hi, *lo);
    int64_t min_step = kInt64Max;
    const size_t pairs = std::min(n - 1, kUnitPairLimit);
    for (size_t i = 1; i <= pairs; ++i) {
        const int64_t step = saturating_sub(ts[i], ts[i - 1]);
        if (step > 0 && step < min_step) min_step = step;
    }
    return !(span > kNanosecondSpan || min_step > kNanosecondStep);
}

std::vector<int64_t> normalize_timestamps_to_ns(std::span<const int64_t> ts) {
    std::vector<int64_t> out(ts.begin(), ts.end());
    if (stamps_are_milliseconds(ts))
        for (int64_t& t : out) t = saturating_mul<int64_t>(t, 1'000'000);
    return out;
}

std::vector<MarketTrade> build_market_trades(std::span<const int64_t> timestamps, std::span<const double> prices,
                                             std::span<const double> volumes, std::span<const int32_t> flags) {
    if (timestamps.empty()) throw Error(ErrorKind::Value, "市场数据为空");
    const size_t n = timestamps.size();
    if (prices.size() != n || volumes.size() != n || flags.size() != n)
        throw Error(ErrorKind::Value, "市场数组长度不一致：timestamps/prices/volumes/flags 必须等长");
    const std::vector<int64_t> ns = normalize_timestamps_to_ns(timestamps);
    std::vector<MarketTrade> tape(n);
    for (size_t i = 0; i < n; ++i) tape[i] = {ns[i], prices[i], volumes[i], prices[i] * volumes[i], flags[i]};
    return tape;
}

double reference_price(Tape tape, size_t j, int64_t window_ns) {
    const int64_t target = saturating_sub(tape[j].timestamp_ns, window_ns);
    auto it = std::partition_point(tape.begin(), tape.end(),
                                   [target](const MarketTrade& t) { return t.timestamp_ns <= target; });
    return it == tape.begin() ? tape[0].price : std::prev(it)->price;
}

Turnover calc_directional_turnover(Tape tape, size_t j, int64_t window_ns) {
    if (j >= tape.size()) return {};
    const int64_t start = saturating_sub(tape[j].timestamp_ns, std::max<int64_t>(window_ns, 0));
    return sum_active(tape, first_at_or_above(tape, start), j + 1);
}

TwoWindowTurnover calc_directional_turnover_two_windows(Tape tape, size_t j, int64_t window_ns) {
    if (j >= tape.size() || window_ns <= 0) return {};
    const int64_t now = tape[j].timestamp_ns;
    const int64_t recent_start = saturating_sub(now, window_ns);
    const int64_t prior_start = saturating_sub(now, saturating_mul<int64_t>(window_ns, 2));
    const size_t r = first_at_or_above(tape, recent_start);
    const size_t p = first_at_or_above(tape, prior_start);
    return {sum_active(tape, r, j + 1), sum_active(tape, p, std::min(r, j + 1))};
}

bool AgentState::can_trade(int64_t now) const {
    if (cooldown_ns <= 0) return true;
    const int64_t elapsed = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(last_trade_time));
    return elapsed >= cooldown_ns;
}

void AgentState::record_trade(int64_t timestamp_ns, size_t row, int32_t side, double price) {
    trades.push_back({timestamp_ns, row, static_cast<double>(trade_size), price, side});
    last_trade_time = timestamp_ns;
}

FollowFlowAgent::FollowFlowAgent(std::string agent_name, int64_t short_window, int64_t trend_window,
                                 int64_t cooldown, double threshold)
    : AgentState(std::move(agent_name), cooldown),
      short_window_ns(short_window), trend_window_ns(trend_window), amount_threshold(threshold) {}

Trigger FollowFlowAgent::check_trigger(Tape tape, size_t j) const {
    if (j >= tape.size()) return {};
    const double change = trend_change(tape, j, trend_window_ns);
    const Turnover flow = calc_directional_turnover(tape, j, short_window_ns);
    if (change < 0 && flow.sell > amount_threshold) return {true, kSell};
    if (change > 0 && flow.buy > amount_threshold) return {true, kBuy};
    return {};
}

BottomFishingAgent::BottomFishingAgent(std::string agent_name, int64_t short_window, int64_t trend_window,
                                       int64_t cooldown)
    : AgentState(std::move(agent_name), cooldown), short_window_ns(short_window), trend_window_ns(trend_window) {}

Trigger BottomFishingAgent::check_trigger(Tape tape, size_t j) const {
    if (j >= tape.size()) return {};
    const double change = trend_change(tape, j, trend_window_ns);
    const Turnover flow = calc_directional_turnover(tape, j, short_window_ns);
    if (change < 0 && flow.sell <= kNoFlow) return {true, kBuy};
    if (change > 0 && flow.buy <= kNoFlow) return {true, kSell};
    return {};
}

AccelerationFollowAgent::AccelerationFollowAgent(std::string agent_name, int64_t short_window, int64_t trend_window,
                                                 int64_t cooldown, double threshold, double acceleration_factor)
    : AgentState(std::move(agent_name), cooldown),
      short_window_ns(short_window), trend_window_ns(trend_window), amount_threshold(threshold),
      factor(acceleration_factor) {}

Trigger AccelerationFollowAgent::check_trigger(Tape tape, size_t j) const {
    if (j >= tape.size()) return {};
    const double change = trend_change(tape, j, trend_window_ns);
    const TwoWindowTurnover w = calc_directional_turnover_two_windows(tape, j, short_window_ns);
    if (w.prior.sell > kNoFlow && w.recent.sell > amount_threshold && change < 0 &&
        w.recent.sell >= w.prior.sell * factor)
        return {true, kSell};
    if (w.prior.buy > kNoFlow && w.recent.buy > amount_threshold && change > 0 &&
        w.recent.buy >= w.prior.buy * factor)
        return {true, kBuy};
    return {};
}

Trigger ExhaustionReversalAgent::check_trigger(Tape tape, size_t j) const {
    if (j >= tape.size()) return {};
    const double change = trend_change(tape, j, trend_window_ns);
    const TwoWindowTurnover w = calc_directional_turnover_two_windows(tape, j, short_window_ns);
    if (w.prior.sell > amount_threshold && change < 0 && w.recent.sell <= w.prior.sell * factor)
        return {true, kBuy};
    if (w.prior.buy > amount_threshold && change > 0 && w.recent.buy <= w.prior.buy * factor)
        return {true, kSell};
    return {};
}

template <class Agent>
std::vector<AgentSimulationResult> run_simulation(Tape tape, std::vector<Agent>& agents) {
    std::vector<AgentSimulationResult> results(agents.size());
    for (size_t a = 0; a < agents.size(); ++a) results[a].name = agents[a].name;
    for (size_t j = 0; j < tape.size(); ++j) {
        const int64_t now = tape[j].timestamp_ns;
        const double price = tape[j].price;
        for (size_t a = 0; a < agents.size(); ++a) {
            Agent& agent = agents[a];
            if (!agent.can_trade(now)) continue;
            const Trigger trigger = agent.check_trigger(tape, j);
            if (!trigger.fired) continue;
            agent.record_trade(now, j, trigger.side, price);
            const double volume = static_cast<double>(agent.trade_size);
            const int64_t delta = saturating_cast<int64_t>(volume);
            AgentSimulationResult& result = results[a];
            if (trigger.side == kBuy) {
                result.total_buy_volume += volume;
                result.final_position = static_cast<int64_t>(static_cast<uint64_t>(result.final_position) +
                                                             static_cast<uint64_t>(delta));
            } else {
                result.total_sell_volume += volume;
                result.final_position = static_cast<int64_t>(static_cast<uint64_t>(result.final_position) -
                                                             static_cast<uint64_t>(delta));
            }
            result.trades.push_back({now, j, volume, price, trigger.side});
            ++result.n_trades;
        }
    }
    return results;
}

template std::vector<AgentSimulationResult> run_simulation(Tape, std::vector<FollowFlowAgent>&);
template std::vector<AgentSimulationResult> run_simulation(Tape, std::vector<BottomFishingAgent>&);
template std::vector<AgentSimulationResult> run_simulation(Tape, std::vector<AccelerationFollowAgent>&);
template std::vector<AgentSimulationResult> run_simulation(Tape, std::vector<ExhaustionReversalAgent>&);

}  // namespace korvanta::agents
