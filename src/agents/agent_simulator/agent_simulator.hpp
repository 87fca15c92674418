// Rule-based trading agents replayed over the trades of one stock-day.
//
// The tape is built once per call from the caller's trade arrays; each agent
// family decides at a row whether to buy or sell, and the typed loop
// `run_simulation` collects one result per agent. Nothing here sorts or
// checks the tape: window searches are binary searches over the whole tape,
// and a window whose first row lies after the current row (possible only on
// a tape whose stamps decrease) is empty, so no row outside the tape is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::agents {

constexpr int32_t kBuy = 66;   // 'B'
constexpr int32_t kSell = 83;  // 'S'

struct MarketTrade {
    int64_t timestamp_ns;
    double price;
    double volume;
    double amount;  // price * volume
    int32_t flag;
};

using Tape = std::span<const MarketTrade>;

struct AgentTrade {
    int64_t timestamp_ns;
    uint64_t market_index;
    double volume;
    double price;
    int32_t side;
};

struct AgentSimulationResult {
    std::string name;
    std::vector<AgentTrade> trades;
    uint64_t n_trades = 0;
    double total_buy_volume = 0.0;
    double total_sell_volume = 0.0;
    int64_t final_position = 0;
};

// True when the stamps are milliseconds (the unit rule of the trade tape).
bool stamps_are_milliseconds(std::span<const int64_t> timestamps);

// Stamps in nanoseconds: milliseconds are multiplied by 1e6, saturating.
std::vector<int64_t> normalize_timestamps_to_ns(std::span<const int64_t> timestamps);

// The tape; ValueError for an empty or mismatched input.
std::vector<MarketTrade> build_market_trades(std::span<const int64_t> timestamps, std::span<const double> prices,
                                             std::span<const double> volumes, std::span<const int32_t> flags);

struct Turnover {
    double buy = 0.0;
    double sell = 0.0;
};

struct TwoWindowTurnover {
    Turnover recent;
    Turnover prior;
};

// Price of the last row at or below stamp(j) - window, row 0's when none is.
double reference_price(Tape tape, size_t j, int64_t window_ns);

// Active buy and sell amount over the rows of the window ending at row j.
Turnover calc_directional_turnover(Tape tape, size_t j, int64_t window_ns);

// The active amounts of the recent window (the window of w ending at row j)
// and of the prior window of the same length just before it; w <= 0 gives zeros.
TwoWindowTurnover calc_directional_turnover_two_windows(Tape tape, size_t j, int64_t window_ns);

struct Trigger {
    bool fired = false;
    int32_t side = 0;
};

// State shared by every family.
struct AgentState {
    AgentState(std::string agent_name, int64_t cooldown) : name(std::move(agent_name)), cooldown_ns(cooldown) {}

    std::string name;
    int64_t cooldown_ns = 0;
    int64_t trade_size = 100;
    int64_t last_trade_time = -1;
    std::vector<AgentTrade> trades;

    bool can_trade(int64_t now) const;
    void record_trade(int64_t timestamp_ns, size_t row, int32_t side, double price);
};

struct MomentumAgent : AgentState {
    MomentumAgent(std::string agent_name, int64_t lookback, bool percentage, int64_t size, double change_threshold,
                  int64_t cooldown, bool shorts);
    Trigger check_trigger(Tape tape, size_t j) const;
    int64_t lookback_ns;
    bool is_percentage;
    double threshold;
    bool allow_short;
};

struct BuyRatioAgent : AgentState {
    BuyRatioAgent(std::string agent_name, int64_t lookback, int64_t size, int64_t cooldown, double ratio_threshold,
                  bool shorts);
    Trigger check_trigger(Tape tape, size_t j) const;
    int64_t lookback_ns;
    double threshold;
    bool allow_short;
};

struct FollowFlowAgent : AgentState {
    FollowFlowAgent(std::string agent_name, int64_t short_window, int64_t trend_window, int64_t cooldown,
                    double threshold);
    Trigger check_trigger(Tape tape, size_t j) const;
    int64_t short_window_ns;
    int64_t trend_window_ns;
    double amount_threshold;
};

struct BottomFishingAgent : AgentState {
    BottomFishingAgent(std::string agent_name, int64_t short_window, int64_t trend_window, int64_t cooldown);
    Trigger check_trigger(Tape tape, size_t j) const;
    int64_t short_window_ns;
    int64_t trend_window_ns;
};

// Acceleration (follow the trend on a growing flow) and exhaustion (trade
// against the trend on a fading flow) share one layout; `factor` is the
// acceleration or the decay factor.
struct AccelerationFollowAgent : AgentState {
    AccelerationFollowAgent(std::string agent_name, int64_t short_window, int64_t trend_window, int64_t cooldown,
                            double threshold, double acceleration_factor);
    Trigger check_trigger(Tape tape, size_t j) const;
    int64_t short_window_ns;
    int64_t trend_window_ns;
    double amount_threshold;
    double factor;
};

struct ExhaustionReversalAgent : AccelerationFollowAgent {
    using AccelerationFollowAgent::AccelerationFollowAgent;
    Trigger check_trigger(Tape tape, size_t j) const;
};

// Any agent family behind one interface, for mixed batches.
class TradingAgent {
public:
    virtual ~TradingAgent() = default;
    virtual std::string_view name() const = 0;
    virtual Trigger check_trigger(Tape tape, size_t j) const = 0;
    virtual int64_t trade_size() const = 0;
    virtual bool can_trade(int64_t now) const = 0;
    virtual void record_trade(int64_t timestamp_ns, size_t row, int32_t side, double price) = 0;
    virtual std::span<const AgentTrade> trades() const = 0;
    virtual std::vector<AgentTrade>& trades_mut() = 0;
    virtual int64_t last_trade_time() const = 0;
    virtual void set_last_trade_time(int64_t t) = 0;
};

// A family agent held behind the interface.
template <class Agent>
class HeldAgent final : public TradingAgent {
public:
    explicit HeldAgent(Agent agent) : agent_(std::move(agent)) {}
    std::string_view name() const override { return agent_.name; }
    Trigger check_trigger(Tape tape, size_t j) const override { return agent_.check_trigger(tape, j); }
    int64_t trade_size() const override { return agent_.trade_size; }
    bool can_trade(int64_t now) const override { return agent_.can_trade(now); }
    void record_trade(int64_t timestamp_ns, size_t row, int32_t side, double price) override {
        agent_.record_trade(timestamp_ns, row, side, price);
    }
    std::span<const AgentTrade> trades() const override { return agent_.trades; }
    std::vector<AgentTrade>& trades_mut() override { return agent_.trades; }
    int64_t last_trade_time() const override { return agent_.last_trade_time; }
    void set_last_trade_time(int64_t t) override { agent_.last_trade_time = t; }

private:
    Agent agent_;
};

template <class Agent>
std::unique_ptr<TradingAgent> hold(Agent agent) {
    return std::make_unique<HeldAgent<Agent>>(std::move(agent));
}

enum class ThematicFamily { BottomFishing, FollowFlow, AccelerationFollow, ExhaustionReversal };

// The family a text names (English, Chinese or pinyin alias; surrounding
// Unicode white space and ASCII case ignored), none for any other text.
std::optional<ThematicFamily> parse_thematic_agent_type(std::string_view text);

// The replay: every row, every agent in order; the trigger is the family's.
// One typed instance per family, and one over agents behind the interface.
template <class Agent>
std::vector<AgentSimulationResult> run_simulation(Tape tape, std::vector<Agent>& agents);

std::vector<AgentSimulationResult> run_simulation_mixed(Tape tape, std::vector<std::unique_ptr<TradingAgent>>& agents);

}  // namespace korvanta::agents
