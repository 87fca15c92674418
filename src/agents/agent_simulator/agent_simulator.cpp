// Trade tape, window sums, the thematic agent families and the typed loop.

#include "agents/agent_simulator/agent_simulator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <limits>
#include <utility>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::agents {

namespace {

// Turns raw market arrays into a tape of trades and replays rule-based agents over it row by row.
// Stamps are first brought to nanoseconds, because windows and cooldowns are compared with them as
// plain integers. At a row j an agent weighs a price change or the traded flow of windows found by
// binary search, so the tape has to be in stamp order. A fired trigger is written both to the
// agent, whose last trade time drives its cooldown, and to its result. Agents keep that state
// after a replay, so a second run with the same agents continues from it.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Bounds the search for the smallest step to the leading pairs; the span test still covers the
// whole input.
constexpr size_t kUnitPairLimit = 20000;
constexpr int64_t kNanosecondSpan = 99'999'999'999;
constexpr int64_t kNanosecondStep = 999'999;
// Turnover at or below this counts as none, so the flow tests do not hinge on an exact zero.
constexpr double kNoFlow = 1e-9;

// First row whose stamp is at or above `start` (whole-tape binary search).
size_t first_at_or_above(Tape tape, int64_t start) {
    // Halving the range is valid only while stamps do not decrease. Rows stamped exactly `start`
    // stay inside the window.
    auto it = std::partition_point(tape.begin(), tape.end(),
                                   [start](const MarketTrade& t) { return t.timestamp_ns < start; });
    return static_cast<size_t>(it - tape.begin());
}

// Active amounts over rows [first, end); an empty or inverted range sums nothing.
Turnover sum_active(Tape tape, size_t first, size_t end) {
    Turnover sums;
    for (size_t i = first; i < end; ++i) {
        // Rows with another flag add to neither side, so buy plus sell can be less than the amount
        // traded.
        if (tape[i].flag == kBuy) sums.buy += tape[i].amount;
        else if (tape[i].flag == kSell) sums.sell += tape[i].amount;
    }
    return sums;
}

// A signed price difference, not a ratio. Row j is read unchecked, so the triggers test j against
// the tape size before calling this.
double trend_change(Tape tape, size_t j, int64_t trend_window_ns) {
    return tape[j].price - reference_price(tape, j, trend_window_ns);
}

}  // namespace

// Judges the unit from the size of the numbers: a wide total span or a large smallest step means
// nanoseconds. Stamps 0, 1000, 3000 have span 3000 and step 1000, hence milliseconds; 0 and
// 2'000'000 have a step above 999'999, hence nanoseconds.
bool stamps_are_milliseconds(std::span<const int64_t> ts) {
    const size_t n = ts.size();
    // One stamp has neither span nor step to judge by, so it counts as milliseconds.
    if (n <= 1) return true;
    const auto [lo, hi] = std::minmax_element(ts.begin(), ts.end());
    const int64_t span = saturating_sub(*hi, *lo);
    // Stays at the maximum when the scanned pairs hold no positive step, and the final test then
    // answers nanoseconds.
    int64_t min_step = kInt64Max;
    const size_t pairs = std::min(n - 1, kUnitPairLimit);
    for (size_t i = 1; i <= pairs; ++i) {
        const int64_t step = saturating_sub(ts[i], ts[i - 1]);
        // Repeated stamps and backward steps are skipped; a zero step would otherwise hide the
        // real spacing.
        if (step > 0 && step < min_step) min_step = step;
    }
    return !(span > kNanosecondSpan || min_step > kNanosecondStep);
}

// The unit is decided once for the whole array, so the rows keep a common scale and their order.
std::vector<int64_t> normalize_timestamps_to_ns(std::span<const int64_t> ts) {
    std::vector<int64_t> out(ts.begin(), ts.end());
    if (stamps_are_milliseconds(ts))
        for (int64_t& t : out) t = saturating_mul<int64_t>(t, 1'000'000);
    return out;
}

// The result owns the rows. A Tape made from it is a span, so the vector must outlive the replay.
std::vector<MarketTrade> build_market_trades(std::span<const int64_t> timestamps, std::span<const double> prices,
                                             std::span<const double> volumes, std::span<const int32_t> flags) {
    if (timestamps.empty()) throw Error(ErrorKind::Value, "市场数据为空");
    const size_t n = timestamps.size();
    // Must come before the loop, which indexes the four arrays with the length of `timestamps`.
    require_equal_lengths({named("timestamps", timestamps), named("prices", prices), named("volumes", volumes),
                           named("flags", flags)},
                          "市场数组长度不一致：timestamps/prices/volumes/flags 必须等长");
    const std::vector<int64_t> ns = normalize_timestamps_to_ns(timestamps);
    std::vector<MarketTrade> tape(n);
    for (size_t i = 0; i < n; ++i) tape[i] = {ns[i], prices[i], volumes[i], prices[i] * volumes[i], flags[i]};
    return tape;
}

double reference_price(Tape tape, size_t j, int64_t window_ns) {
    const int64_t target = saturating_sub(tape[j].timestamp_ns, window_ns);
    // The search ends one past the last row at or below the target, so the reference is the row
    // before it. With stamps 0, 10, 20 and a window of 5 at the last row, the target is 15 and the
    // price of row 1 is used.
    auto it = std::partition_point(tape.begin(), tape.end(),
                                   [target](const MarketTrade& t) { return t.timestamp_ns <= target; });
    return it == tape.begin() ? tape[0].price : std::prev(it)->price;
}

Turnover calc_directional_turnover(Tape tape, size_t j, int64_t window_ns) {
    if (j >= tape.size()) return {};
    // A negative window is treated as zero, which still covers row j and the rows before it with
    // the same stamp.
    const int64_t start = saturating_sub(tape[j].timestamp_ns, std::max<int64_t>(window_ns, 0));
    // The end is j + 1, so later rows sharing the stamp of row j are left out and an agent does
    // not see ahead.
    return sum_active(tape, first_at_or_above(tape, start), j + 1);
}

TwoWindowTurnover calc_directional_turnover_two_windows(Tape tape, size_t j, int64_t window_ns) {
    if (j >= tape.size() || window_ns <= 0) return {};
    const int64_t now = tape[j].timestamp_ns;
    // The windows meet without overlap: at stamp 100 with a window of 10, recent covers 90 to 100
    // and prior covers 80 to 89.
    const int64_t recent_start = saturating_sub(now, window_ns);
    const int64_t prior_start = saturating_sub(now, saturating_mul<int64_t>(window_ns, 2));
    const size_t r = first_at_or_above(tape, recent_start);
    const size_t p = first_at_or_above(tape, prior_start);
    // The prior range ends where the recent one starts, so no row is summed twice. The cap at j +
    // 1 holds it to rows up to j even if stamps decrease.
    return {sum_active(tape, r, j + 1), sum_active(tape, p, std::min(r, j + 1))};
}

bool AgentState::can_trade(int64_t now) const {
    if (cooldown_ns <= 0) return true;
    // Subtracting as unsigned avoids signed overflow for stamps far apart. Before the first trade
    // the last time is -1, so elapsed is now + 1 and the cooldown applies from there.
    const int64_t elapsed = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(last_trade_time));
    return elapsed >= cooldown_ns;
}

// Takes the quantity from trade_size and restarts the cooldown, so a caller should record a trade
// once, when it is taken.
void AgentState::record_trade(int64_t timestamp_ns, size_t row, int32_t side, double price) {
    trades.push_back({timestamp_ns, row, static_cast<double>(trade_size), price, side});
    last_trade_time = timestamp_ns;
}

MomentumAgent::MomentumAgent(std::string agent_name, int64_t lookback, bool percentage, int64_t size,
                             double change_threshold, int64_t cooldown, bool shorts)
    : AgentState(std::move(agent_name), cooldown),
      lookback_ns(lookback), is_percentage(percentage), threshold(change_threshold), allow_short(shorts) {
    // Set in the body because the base constructor takes just the name and cooldown; families
    // without this line keep the base default of 100.
    trade_size = size;
}

// Compares the price with the one a lookback earlier. In percentage mode the threshold is a
// fraction: from 10 to 10.2 is 0.02, which beats a threshold of 0.01. A change equal to the
// threshold does not fire.
Trigger MomentumAgent::check_trigger(Tape tape, size_t j) const {
    if (j >= tape.size()) return {};
    const double ref = reference_price(tape, j, lookback_ns);
    double change = tape[j].price - ref;
    if (is_percentage) {
        // A reference near zero gives no usable ratio, so the agent stays out instead of dividing
        // by it.
        if (std::abs(ref) < 1e-10) return {};
        change /= ref;
    }
    if (change > threshold) return {true, kBuy};
    if (change < -threshold && allow_short) return {true, kSell};
    return {};
}

BuyRatioAgent::BuyRatioAgent(std::string agent_name, int64_t lookback, int64_t size, int64_t cooldown,
                             double ratio_threshold, bool shorts)
    : AgentState(std::move(agent_name), cooldown),
      lookback_ns(lookback), threshold(ratio_threshold), allow_short(shorts) {
    trade_size = size;
}

// Measures buy volume as a share of window volume. With a threshold of 0.7, buys of 80 in 100 give
// 0.8 and a buy, while 20 in 100 is below 1 - 0.7 and gives a sell if shorts are allowed.
Trigger BuyRatioAgent::check_trigger(Tape tape, size_t j) const {
    if (j >= tape.size()) return {};
    const int64_t start = saturating_sub(tape[j].timestamp_ns, std::max<int64_t>(lookback_ns, 0));
    double total = 0.0;
    double buy = 0.0;
    bool empty = true;
    for (size_t i = first_at_or_above(tape, start); i <= j; ++i) {
        empty = false;
        // Volume of every flag enters the total, so rows that are neither buy nor sell pull the
        // ratio down.
        total += tape[i].volume;
        if (tape[i].flag == kBuy) buy += tape[i].volume;
    }
    // A window without volume gets ratio 0 to avoid a division by zero, and that value still goes
    // through both tests below.
    const double ratio = (empty || total < 1e-10) ? 0.0 : buy / total;
    if (ratio > threshold) return {true, kBuy};
    if (ratio < 1.0 - threshold && allow_short) return {true, kSell};
    return {};
}

FollowFlowAgent::FollowFlowAgent(std::string agent_name, int64_t short_window, int64_t trend_window,
                                 int64_t cooldown, double threshold)
    : AgentState(std::move(agent_name), cooldown),
      short_window_ns(short_window), trend_window_ns(trend_window), amount_threshold(threshold) {}

// Trades with the trend when the flow behind it is large. The threshold is compared with amounts,
// price times volume, over the short window, while the direction comes from the longer-term
// reference price.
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

// Trades against the trend once the flow that would drive it is absent: a fall with no active
// selling in the short window buys, a rise with no active buying sells.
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

// Asks for flow that is both large and growing: with prior sells of 1000 and a factor of 1.5,
// recent sells must reach 1500 and also exceed amount_threshold.
Trigger AccelerationFollowAgent::check_trigger(Tape tape, size_t j) const {
    if (j >= tape.size()) return {};
    const double change = trend_change(tape, j, trend_window_ns);
    const TwoWindowTurnover w = calc_directional_turnover_two_windows(tape, j, short_window_ns);
    // Without prior flow the growth test would compare with zero and pass for any recent flow.
    // This check also keeps the agent still when the short window is not positive, since both sums
    // are then zero.
    if (w.prior.sell > kNoFlow && w.recent.sell > amount_threshold && change < 0 &&
        w.recent.sell >= w.prior.sell * factor)
        return {true, kSell};
    if (w.prior.buy > kNoFlow && w.recent.buy > amount_threshold && change > 0 &&
        w.recent.buy >= w.prior.buy * factor)
        return {true, kBuy};
    return {};
}

// Here amount_threshold applies to the prior flow, not the recent one. After a fall with prior
// sells of 1000 and a factor of 0.5, recent sells of 500 or less give a buy. This hides the base
// method and is not virtual, so it runs only when the agent is used by its own type.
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

namespace {

// The loop's view of an agent: a family agent itself, or one behind the interface.
template <class Agent>
    requires std::derived_from<Agent, AgentState>
Agent& loop_agent(Agent& agent) {
    return agent;
}
// The pointer is dereferenced unchecked, so a mixed batch must hold no null entries.
TradingAgent& loop_agent(std::unique_ptr<TradingAgent>& agent) { return *agent; }
std::string_view name_of(const AgentState& agent) { return agent.name; }
std::string_view name_of(const TradingAgent& agent) { return agent.name(); }
int64_t size_of(const AgentState& agent) { return agent.trade_size; }
int64_t size_of(const TradingAgent& agent) { return agent.trade_size(); }

// Shared by the typed and the mixed run; the small overloads above hide whether an agent exposes
// fields or virtual methods. Results keep the order of the agents.
template <class Agent>
std::vector<AgentSimulationResult> replay_agents(Tape tape, std::vector<Agent>& agents) {
    std::vector<AgentSimulationResult> results(agents.size());
    // Names are filled in first so that an agent that makes no trade still has a named result.
    for (size_t a = 0; a < agents.size(); ++a) results[a].name = std::string(name_of(loop_agent(agents[a])));
    for (size_t j = 0; j < tape.size(); ++j) {
        const int64_t now = tape[j].timestamp_ns;
        const double price = tape[j].price;
        for (size_t a = 0; a < agents.size(); ++a) {
            auto& agent = loop_agent(agents[a]);
            // Agents in cooldown skip the trigger, so a signal that arrives meanwhile is dropped,
            // not delayed.
            if (!agent.can_trade(now)) continue;
            const Trigger trigger = agent.check_trigger(tape, j);
            if (!trigger.fired) continue;
            agent.record_trade(now, j, trigger.side, price);
            const double volume = static_cast<double>(size_of(agent));
            // The position moves by the same double that is recorded as volume, clamped to the
            // int64 range.
            const int64_t delta = saturating_cast<int64_t>(volume);
            AgentSimulationResult& result = results[a];
            if (trigger.side == kBuy) {
                result.total_buy_volume += volume;
                // Adding as unsigned makes a position beyond the int64 range wrap instead of being
                // undefined behavior.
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

}  // namespace

namespace {

// The code point starting at byte i of valid UTF-8 and its length in bytes.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
    // The lead byte gives the length and its low bits start the code point; six bits follow from
    // each further byte. E3 80 80 gives 3, then 0xC0, then 0x3000, the ideographic space.
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text yields its single byte, so no read passes the end.
    if (i + len > s.size()) return {b, 1};
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
    size_t first = 0;
    while (first < s.size()) {
        const auto [cp, len] = decode_at(s, first);
        if (!is_unicode_space(cp)) break;
        first += len;
    }
    size_t end = s.size();
    while (end > first) {
        // Steps back over continuation bytes, which have the form 10xxxxxx, to the lead byte, as
        // the last character may be several bytes long.
        size_t start = end - 1;
        while (start > first && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_space(decode_at(s, start).first)) break;
        end = start;
    }
    return s.substr(first, end - first);
}

struct Alias {
    std::string_view text;
    ThematicFamily family;
};

// Texts must be in ASCII lower case, because input is lowered before the comparison. Keep the size
// equal to the row count: a missing row would leave an entry with empty text that blank input
// matches.
constexpr std::array<Alias, 21> kAliases{{
    {"bottom", ThematicFamily::BottomFishing},
    {"抄底", ThematicFamily::BottomFishing},
    {"chaodi", ThematicFamily::BottomFishing},
    {"bottom_fishing", ThematicFamily::BottomFishing},
    {"bottom_fishing_agent", ThematicFamily::BottomFishing},
    {"follow", ThematicFamily::FollowFlow},
    {"跟随", ThematicFamily::FollowFlow},
    {"gensui", ThematicFamily::FollowFlow},
    {"follow_flow", ThematicFamily::FollowFlow},
    {"follow_flow_agent", ThematicFamily::FollowFlow},
    {"accel_follow", ThematicFamily::AccelerationFollow},
    {"加速跟随", ThematicFamily::AccelerationFollow},
    {"jiasu_gensui", ThematicFamily::AccelerationFollow},
    {"acceleration_follow", ThematicFamily::AccelerationFollow},
    {"acceleration_follow_agent", ThematicFamily::AccelerationFollow},
    {"exhaustion", ThematicFamily::ExhaustionReversal},
    {"衰竭抄底", ThematicFamily::ExhaustionReversal},
    {"衰竭反转", ThematicFamily::ExhaustionReversal},
    {"shuaijie_fanzhuan", ThematicFamily::ExhaustionReversal},
    {"exhaustion_reversal", ThematicFamily::ExhaustionReversal},
    {"exhaustion_reversal_agent", ThematicFamily::ExhaustionReversal},
}};

}  // namespace

std::optional<ThematicFamily> parse_thematic_agent_type(std::string_view text) {
    // Copied because the lowering below edits in place. Bytes of Chinese characters lie outside A
    // to Z and pass unchanged, and inner spaces stay, so "follow flow" matches nothing.
    std::string key(trim_unicode_space(text));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const Alias& alias : kAliases)
        if (alias.text == key) return alias.family;
    return std::nullopt;
}

template <class Agent>
std::vector<AgentSimulationResult> run_simulation(Tape tape, std::vector<Agent>& agents) {
    return replay_agents(tape, agents);
}

std::vector<AgentSimulationResult> run_simulation_mixed(Tape tape,
                                                        std::vector<std::unique_ptr<TradingAgent>>& agents) {
    return replay_agents(tape, agents);
}

// The template body lives here, so another family needs its own line below or its callers will not
// link.
template std::vector<AgentSimulationResult> run_simulation(Tape, std::vector<MomentumAgent>&);
template std::vector<AgentSimulationResult> run_simulation(Tape, std::vector<BuyRatioAgent>&);
template std::vector<AgentSimulationResult> run_simulation(Tape, std::vector<FollowFlowAgent>&);
template std::vector<AgentSimulationResult> run_simulation(Tape, std::vector<BottomFishingAgent>&);
template std::vector<AgentSimulationResult> run_simulation(Tape, std::vector<AccelerationFollowAgent>&);
template std::vector<AgentSimulationResult> run_simulation(Tape, std::vector<ExhaustionReversalAgent>&);

}  // namespace korvanta::agents
